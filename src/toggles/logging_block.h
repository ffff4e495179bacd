// The debug-logging block of a service configuration, edited as text so that
// everything else in the file stays byte for byte as it was.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace toggles {

// A configuration text after an edit; `changed` is false when it already had
// the wanted form, in which case `text` is the input unchanged.
struct EditResult {
  std::string text;
  bool changed;
};

// Appends the managed block unless a `logging:` key with an indented `config:`
// line is already there (any value, even with further keys after it). Refuses a
// `logging:` section of any other shape. `path` only names the file in errors.
core::Result<EditResult> EnableLoggingBlock(std::string_view text, std::string_view path);

// Removes every managed block, line ends included. A file without one is
// returned unchanged. Refuses when a block is followed by further indented keys,
// which would otherwise end up under the preceding top-level key.
core::Result<EditResult> DisableLoggingBlock(std::string_view text, std::string_view path);

}  // namespace toggles
