// Escaping of plain text for man pages written in roff.
#pragma once

#include <string>
#include <string_view>

namespace docgen {

// Body text: backslashes and hyphen-minus signs print as themselves, and a
// line that would begin with a control character ('.' or '\'') stays text.
std::string RoffText(std::string_view text);

// One argument of a macro line: RoffText, in double quotes, inner quotes escaped.
std::string RoffArg(std::string_view text);

}  // namespace docgen
