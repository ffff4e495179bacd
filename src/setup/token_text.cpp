#include "setup/token_text.h"

#include <re2/re2.h>

#include "core/regex.h"
#include "core/text.h"

namespace setup {
namespace {

std::string StripQuotes(std::string_view s) {
  return std::string(core::TrimChars(s, "\"'"));
}

// What makes a value unusable, or empty when it is fine.
std::string_view UnsafeReason(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\'' || c == '"') return "holds a quote";
    if (c == '\\') return "holds a backslash";
    if (c < 0x20 || c == 0x7F) return "holds a control character";
  }
  if (!core::ValidUtf8(v)) return "holds bytes that are not valid UTF-8";
  // C1 controls (U+0080..U+009F): YAML does not allow them unescaped.
  for (size_t i = 0; i + 1 < v.size(); ++i)
    if (static_cast<unsigned char>(v[i]) == 0xC2 && static_cast<unsigned char>(v[i + 1]) < 0xA0)
      return "holds a control character";
  return {};
}

enum class Presence { kOptional, kRequired };

core::Result<void> CheckValue(std::string_view value, std::string_view name,
                              std::string_view source, Presence presence) {
  if (value.empty()) {
    if (presence == Presence::kOptional) return {};
    return core::Failf("missing token value in {}: {} is empty", source, name);
  }
  if (auto why = UnsafeReason(value); !why.empty())
    return core::Failf("unsafe token value in {}: {} {}", source, name, why);
  return {};
}

core::Result<void> CheckBoth(const TokenPair& t, std::string_view source, Presence presence) {
  if (auto r = CheckValue(t.Access, "access token", source, presence); !r) return r;
  return CheckValue(t.Refresh, "refresh token", source, presence);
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
    // A store edited on Windows: the CR belongs to the line end, not the secret.
    if (value.ends_with('\r')) value.remove_suffix(1);
    if (key == "access") out.Access = StripQuotes(value);
    if (key == "refresh") out.Refresh = StripQuotes(value);
  }
  return out;
}

core::Result<void> CheckTokenValues(const TokenPair& t, std::string_view source) {
  return CheckBoth(t, source, Presence::kOptional);
}

core::Result<void> CheckTokenPair(const TokenPair& t, std::string_view source) {
  return CheckBoth(t, source, Presence::kRequired);
}

// After a YAML key only blanks and tabs count as the gap before its value:
// RE2's \s would take the next line's first word for the value of an empty key.
TokenPair ReadTokensFromConfigText(std::string_view text) {
  static const RE2 access(R"(access-token-secret:[ \t]+(\S+))", core::ByteOptions());
  static const RE2 refresh(R"(refresh-token-secret:[ \t]+(\S+))", core::ByteOptions());
  return {StripQuotes(core::FirstCapture(text, access)),
          StripQuotes(core::FirstCapture(text, refresh))};
}

// Old values are matched whole with their escapes (YAML's '' inside single
// quotes, a backslash escape inside double quotes), so no fragment of an old
// value is left behind after the new one.
std::string ReplaceTokens(std::string_view text, const TokenPair& tokens) {
  static const RE2 yaml_access(
      R"re((access-token-secret:[ \t]+)(?:'(?:[^']|'')*'|"(?:[^"\\]|\\.)*"|\S+))re",
      core::ByteOptions());
  static const RE2 yaml_refresh(
      R"re((refresh-token-secret:[ \t]+)(?:'(?:[^']|'')*'|"(?:[^"\\]|\\.)*"|\S+))re",
      core::ByteOptions());
  static const RE2 json_access(R"re(("access_token_secret"\s*:\s*)"(?:[^"\\]|\\.)*")re",
                               core::ByteOptions());
  static const RE2 json_refresh(R"re(("refresh_token_secret"\s*:\s*)"(?:[^"\\]|\\.)*")re",
                                core::ByteOptions());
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
