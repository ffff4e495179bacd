// RE2 helpers: the patterns we use are RE2 syntax with RE2 semantics.
#pragma once

#include <re2/re2.h>

#include <string>
#include <string_view>

namespace core {

// Options matching bytes rather than UTF-8: configuration files of other
// software may hold stray non-UTF-8 bytes, and those must not hide a match.
RE2::Options ByteOptions();

// Escapes a text so RE2's rewrite inserts it literally (only '\' is special).
std::string LiteralRewrite(std::string_view text);

// Replaces every match; returns the number of replacements.
int ReplaceAllRe(std::string& text, const RE2& re, std::string_view rewrite);

// First capture group of the first match, or empty.
std::string FirstCapture(std::string_view text, const RE2& re);

}  // namespace core
