// The platform's shared token pair as text: the token store's format, the
// token keys in service configurations, and the token alphabet. Pure.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace setup {

struct TokenPair {
  std::string Access, Refresh;
};

// The store as written: "access=A\nrefresh=R\n".
std::string FormatTokenStore(const TokenPair& tokens);
// The store as read: "key=value" lines with exactly these keys, value quotes
// stripped at both ends, the last line of a key counts. Never fails.
TokenPair ParseTokenStore(std::string_view text);

// The first access-token-secret and refresh-token-secret values of a YAML
// configuration, quotes stripped; empty where a key has no value on its line.
TokenPair ReadTokensFromConfigText(std::string_view text);

// Writes the pair over every token key of a YAML or JSON configuration: YAML
// values single-quoted, JSON values double-quoted, tokens taken literally.
std::string ReplaceTokens(std::string_view text, const TokenPair& tokens);

// 32 random bytes as a token of a-z, A-Z, 0-9.
std::string TokenFromBytes(std::span<const unsigned char, 32> bytes);

}  // namespace setup
