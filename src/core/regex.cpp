/*
 * Thin wrappers over RE2 that take standard string views, plus the escaping that lets a text pass
 * through a rewrite unchanged.
 */
#include "core/regex.h"

namespace core {

RE2::Options ByteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

std::string LiteralRewrite(std::string_view text) {
  std::string r;
  r.reserve(text.size());
  for (char c : text) {
    // RE2 reads \1 in a rewrite as a group, so C:\1 must become C:\\1.
    if (c == '\\') r += '\\';
    r += c;
  }
  return r;
}

int ReplaceAllRe(std::string& text, const RE2& re, std::string_view rewrite) {
  return RE2::GlobalReplace(&text, re, re2::StringPiece(rewrite.data(), rewrite.size()));
}

std::string FirstCapture(std::string_view text, const RE2& re) {
  std::string cap;
  if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &cap)) return cap;
  return {};
}

}  // namespace core
