// The platform's shared token pair as text: the token store's format, the
// token keys in service configurations, and the token alphabet. Pure.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace setup {

struct TokenPair {
  std::string Access, Refresh;
};

// The store as written: "access=A\nrefresh=R\n".
std::string FormatTokenStore(const TokenPair& tokens);
// The store as read: "key=value" lines with exactly these keys, the carriage
// return of a CRLF line and value quotes stripped at both ends, the last line
// of a key counts. Never fails.
TokenPair ParseTokenStore(std::string_view text);

// The first access-token-secret and refresh-token-secret values of a YAML
// configuration, quotes stripped; empty where a key has no value on its line.
TokenPair ReadTokensFromConfigText(std::string_view text);

// Every value goes into a single-quoted YAML scalar and a JSON string as it
// is, so a quote, backslash, control character or invalid UTF-8 would break
// (or change) the file it lands in. The errors name the value and the source
// ("unsafe token value in <source>: access token holds a quote"), never the
// secret itself.
// CheckTokenValues lets an empty value pass (the caller fills it elsewhere);
// CheckTokenPair wants both, as a token store that will be used as it is.
core::Result<void> CheckTokenValues(const TokenPair& t, std::string_view source);
core::Result<void> CheckTokenPair(const TokenPair& t, std::string_view source);

// Writes the pair over every token key of a YAML or JSON configuration: YAML
// values single-quoted, JSON values double-quoted, tokens taken literally.
std::string ReplaceTokens(std::string_view text, const TokenPair& tokens);

// 32 random bytes as a token of a-z, A-Z, 0-9.
std::string TokenFromBytes(std::span<const unsigned char, 32> bytes);

}  // namespace setup
