#include "setup/token_text.h"

#include <re2/re2.h>

#include "core/regex.h"
#include "core/text.h"

namespace setup {
namespace {

std::string StripQuotes(std::string_view s) {
  return std::string(core::TrimChars(s, "\"'"));
}

}  // namespace

std::string FormatTokenStore(const TokenPair& tokens) {
  return "access=" + tokens.Access + "\nrefresh=" + tokens.Refresh + "\n";
}

TokenPair ParseTokenStore(std::string_view text) {
  TokenPair out;
  for (const auto& line : core::SplitKeep(text, '\n')) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string_view key(line.data(), eq);
    std::string_view value(line.data() + eq + 1, line.size() - eq - 1);
    if (key == "access") out.Access = StripQuotes(value);
    if (key == "refresh") out.Refresh = StripQuotes(value);
  }
  return out;
}

// After a YAML key only blanks and tabs count as the gap before its value:
// RE2's \s would take the next line's first word for the value of an empty key.
TokenPair ReadTokensFromConfigText(std::string_view text) {
  static const RE2 access(R"(access-token-secret:[ \t]+(\S+))");
  static const RE2 refresh(R"(refresh-token-secret:[ \t]+(\S+))");
  return {StripQuotes(core::FirstCapture(text, access)),
          StripQuotes(core::FirstCapture(text, refresh))};
}

std::string ReplaceTokens(std::string_view text, const TokenPair& tokens) {
  static const RE2 yaml_access(R"((access-token-secret:[ \t]+)(?:'[^']*'|"[^"]*"|\S+))");
  static const RE2 yaml_refresh(R"((refresh-token-secret:[ \t]+)(?:'[^']*'|"[^"]*"|\S+))");
  static const RE2 json_access(R"re(("access_token_secret"\s*:\s*)"[^"]*")re");
  static const RE2 json_refresh(R"re(("refresh_token_secret"\s*:\s*)"[^"]*")re");
  auto access = core::LiteralRewrite(tokens.Access);
  auto refresh = core::LiteralRewrite(tokens.Refresh);
  std::string out(text);
  core::ReplaceAllRe(out, yaml_access, R"(\1')" + access + "'");
  core::ReplaceAllRe(out, yaml_refresh, R"(\1')" + refresh + "'");
  core::ReplaceAllRe(out, json_access, R"(\1")" + access + "\"");
  core::ReplaceAllRe(out, json_refresh, R"(\1")" + refresh + "\"");
  return out;
}

std::string TokenFromBytes(std::span<const unsigned char, 32> bytes) {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char b : bytes) out += kAlphabet[b % kAlphabet.size()];
  return out;
}

}  // namespace setup
