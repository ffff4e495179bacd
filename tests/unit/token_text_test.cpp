/*
 * Checks the pure text side of the token pair: parsing and writing the key=value store, reading
 * and replacing the two values inside YAML or JSON config text, judging whether values may be
 * used, and building a token from raw bytes. Everything works on strings in memory, so no file is
 * touched and the tests are independent. The recurring rule is that a value written by one
 * function must come back unchanged from its reader, and that text around a replaced value stays
 * byte for byte.
 */
#include "setup/token_text.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace setup {
namespace {

// A line is split at its first '=', so "access=a=b==" yields "a=b==". Keys must match exactly,
// with no trimming and no case folding. Quote characters are stripped from both ends without
// having to pair up: the three characters "'" leave nothing, where removing one matching pair
// would leave the inner quote.
TEST(TokenStore, ParsesTheReadForm) {
  struct Case {
    const char* name;
    std::string in, access, refresh;
  } cases[] = {
      {"written form", "access=abc\nrefresh=def\n", "abc", "def"},
      {"quotes at the ends", "access=\"abc\"\nrefresh='def'\n", "abc", "def"},
      {"only quotes", "access=\"'\"\n", "", ""},
      {"value keeps its '='", "access=a=b==\n", "a=b==", ""},
      {"last line of a key wins", "access=old\naccess=new\nrefresh=r", "new", "r"},
      {"CR of a CRLF line is the line end", "access=abc\r\nrefresh='def'\r\n", "abc", "def"},
      {"only one CR goes", "access=abc\r\r\n", "abc\r", ""},
      {"blanks around '=' make another key", "access = abc\n refresh=def\n", "", ""},
      {"keys are case-sensitive", "Access=abc\nREFRESH=def\n", "", ""},
      {"lines without '=' ignored", "access\nrefresh=def\n", "", "def"},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) {
    // Names the table row in a failure message, since the two comparisons below look the same for
    // all rows.
    SCOPED_TRACE(c.name);
    auto t = ParseTokenStore(c.in);
    EXPECT_EQ(t.Access, c.access);
    EXPECT_EQ(t.Refresh, c.refresh);
  }
}

// The store is written without quotes or escapes, which works because the parser cuts at the first
// '=' and leaves '$' and a backslash alone. The literal c\\d holds a single backslash.
TEST(TokenStore, WrittenFormReadsBack) {
  TokenPair t{"a$b=c\\d", "Zz09"};
  EXPECT_EQ(FormatTokenStore(t), "access=a$b=c\\d\nrefresh=Zz09\n");
  auto back = ParseTokenStore(FormatTokenStore(t));
  EXPECT_EQ(back.Access, t.Access);
  EXPECT_EQ(back.Refresh, t.Refresh);
}

// Here the first occurrence of a key wins, the opposite of ParseTokenStore, where the last line
// wins. The value must stand on the same line as its key: if the search ran across the line feed,
// an empty access value would pick up the following refresh line as its value.
TEST(TokenConfig, ReadsFirstValueOnTheKeysOwnLine) {
  struct Case {
    const char* name;
    std::string in, access, refresh;
  } cases[] = {
      {"bare", "jwt:\n  access-token-secret: abc\n  refresh-token-secret: def\n", "abc", "def"},
      {"quoted", "access-token-secret: 'abc'\nrefresh-token-secret:\t\"def\"\n", "abc", "def"},
      {"first occurrence", "access-token-secret: one\naccess-token-secret: two\n", "one", ""},
      {"comment after the value", "access-token-secret: abc # keep secret\n", "abc", ""},
      {"empty value does not take the next line",
       "access-token-secret:\nrefresh-token-secret: def\n", "", "def"},
      {"blank value does not take the next line",
       "access-token-secret:   \n  other: x\nrefresh-token-secret: \n", "", ""},
      {"no keys", "server:\n  port: 8080\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = ReadTokensFromConfigText(c.in);
    EXPECT_EQ(t.Access, c.access);
    EXPECT_EQ(t.Refresh, c.refresh);
  }
}

// The key's spelling goes with the quoting: hyphenated YAML keys get a single-quoted value
// whatever stood there before, and underscored JSON keys keep double quotes. Unlike reading,
// replacing covers repeated keys too. Spacing, comments and a key without a value are left as they
// were, whereas an empty JSON string counts as a value and is filled.
TEST(TokenConfig, ReplacesYamlAndJsonValues) {
  const TokenPair t{"NEWacc", "NEWref"};
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"bare and double-quoted become single-quoted",
       "  access-token-secret: unsetPrimaryValue\n  refresh-token-secret: \"old ref\"\n",
       "  access-token-secret: 'NEWacc'\n  refresh-token-secret: 'NEWref'\n"},
      {"single-quoted value with blanks", "access-token-secret:  'a b c'  # note\n",
       "access-token-secret:  'NEWacc'  # note\n"},
      {"every occurrence", "access-token-secret: x\nnested:\n  access-token-secret: y\n",
       "access-token-secret: 'NEWacc'\nnested:\n  access-token-secret: 'NEWacc'\n"},
      {"key without a value keeps the next line",
       "access-token-secret:\nrefresh-token-secret: old\n",
       "access-token-secret:\nrefresh-token-secret: 'NEWref'\n"},
      {"JSON, any spacing around ':'",
       "{\n  \"access_token_secret\" :\n    \"old\",\n  \"refresh_token_secret\":\"\"\n}\n",
       "{\n  \"access_token_secret\" :\n    \"NEWacc\",\n  "
       "\"refresh_token_secret\":\"NEWref\"\n}\n"},
      {"no keys", "server:\n  port: 8080\n", "server:\n  port: 8080\n"},
      // Old values are taken whole, escapes included: no fragment stays behind.
      {"JSON value with escaped quotes and backslashes",
       R"({"access_token_secret": "a\"b\\", "refresh_token_secret": "\\\"x\""})",
       R"({"access_token_secret": "NEWacc", "refresh_token_secret": "NEWref"})"},
      {"YAML double-quoted value with an escaped quote", "access-token-secret: \"a\\\"b\" # c\n",
       "access-token-secret: 'NEWacc' # c\n"},
      {"YAML single-quoted value with a doubled quote", "access-token-secret: 'it''s' # c\n",
       "access-token-secret: 'NEWacc' # c\n"},
      // Bytes that are not UTF-8 belong to the value like any other.
      {"Latin-1 byte in a bare YAML value", "access-token-secret: caf\xe9 # c\n",
       "access-token-secret: 'NEWacc' # c\n"},
      {"Latin-1 byte in a JSON value", "{\"access_token_secret\": \"caf\xe9\"}",
       "{\"access_token_secret\": \"NEWacc\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReplaceTokens(c.in, t), c.want);
  }
}

TEST(TokenCheck, OnlyValuesSafeInYamlAndJsonPass) {
  // Just a label for the messages: the expected texts repeat it so that a user can tell which
  // source held the bad value.
  const std::string src = "token store /opt/balo-oxa/.oxa_ctl_tokens";
  // The two checks agree on the content of a value and differ on emptiness: CheckTokenPair demands
  // both tokens, while CheckTokenValues lets an empty one pass. That is why the last two rows have
  // an error in the first column alone.
  struct Case {
    const char* name;
    TokenPair t;
    std::string pair_error;    // CheckTokenPair; empty: passes
    std::string values_error;  // CheckTokenValues; empty: passes
  } cases[] = {
      {"generated tokens", {"aZ09aZ09aZ09aZ09aZ09aZ09aZ09aZ09", "x"}, "", ""},
      {"symbols and UTF-8 are fine", {"a$b=c#d:e f&\xc3\xa9", "\xe2\x82\xac"}, "", ""},
      {"double quote",
       {"ab\"c", "x"},
       "unsafe token value in " + src + ": access token holds a quote",
       "unsafe token value in " + src + ": access token holds a quote"},
      {"single quote",
       {"x", "it's"},
       "unsafe token value in " + src + ": refresh token holds a quote",
       "unsafe token value in " + src + ": refresh token holds a quote"},
      {"backslash",
       {"a\\b", "x"},
       "unsafe token value in " + src + ": access token holds a backslash",
       "unsafe token value in " + src + ": access token holds a backslash"},
      {"carriage return",
       {"x", "abc\r"},
       "unsafe token value in " + src + ": refresh token holds a control character",
       "unsafe token value in " + src + ": refresh token holds a control character"},
      {"tab",
       {"a\tb", "x"},
       "unsafe token value in " + src + ": access token holds a control character",
       "unsafe token value in " + src + ": access token holds a control character"},
      {"DEL",
       {"a\x7f", "x"},
       "unsafe token value in " + src + ": access token holds a control character",
       "unsafe token value in " + src + ": access token holds a control character"},
      {"C1 control",
       {"a\xc2\x85", "x"},
       "unsafe token value in " + src + ": access token holds a control character",
       "unsafe token value in " + src + ": access token holds a control character"},
      {"Latin-1 byte",
       {"caf\xe9", "x"},
       "unsafe token value in " + src + ": access token holds bytes that are not valid UTF-8",
       "unsafe token value in " + src + ": access token holds bytes that are not valid UTF-8"},
      {"empty access", {"", "x"}, "missing token value in " + src + ": access token is empty", ""},
      {"empty refresh",
       {"x", ""},
       "missing token value in " + src + ": refresh token is empty",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = CheckTokenPair(c.t, src);
    // A pass is turned into the empty string, so one comparison covers both outcomes and error()
    // is read just on a failed result.
    EXPECT_EQ(pair ? "" : pair.error().text(), c.pair_error);
    auto values = CheckTokenValues(c.t, src);
    EXPECT_EQ(values ? "" : values.error().text(), c.values_error);
  }
}

TEST(TokenConfig, CurrentValuesLeaveTextIdenticalAndTokensAreLiteral) {
  // $1, \1, \0 and $& are references in common regex replacement syntaxes. If a token were handed
  // over as such a pattern, parts of it would vanish or be swapped for matched text. ReplaceTokens
  // inserts the characters as they are; refusing a backslash is the job of CheckTokenValues.
  const TokenPair t{R"(a$1\1b)", R"(\0$&)"};
  const std::string yaml = "access-token-secret: old\nrefresh-token-secret: old\n";
  const std::string json = R"({"access_token_secret": "x", "refresh_token_secret": "y"})";
  auto y = ReplaceTokens(yaml, t);
  auto j = ReplaceTokens(json, t);
  EXPECT_EQ(y, "access-token-secret: 'a$1\\1b'\nrefresh-token-secret: '\\0$&'\n");
  EXPECT_EQ(j, R"({"access_token_secret": "a$1\1b", "refresh_token_secret": "\0$&"})");
  // Replacing a second time with the same pair must return identical text. Comparing old and new
  // text can then tell whether a file needs writing.
  EXPECT_EQ(ReplaceTokens(y, t), y);
  EXPECT_EQ(ReplaceTokens(j, t), j);
  auto read = ReadTokensFromConfigText(y);
  EXPECT_EQ(read.Access, t.Access);
  EXPECT_EQ(read.Refresh, t.Refresh);
}

// The alphabet is a-z, A-Z, 0-9, and the probes sit on its edges: 25 is z, 26 is A, 51 is Z, 52 is
// 0, 61 is 9. 62 wraps to a, and 255 = 4 * 62 + 7 gives h.
TEST(TokenGenerate, MapsEachByteModulo62) {
  // Zero-filled, so the 24 bytes after the probes map to 'a', as the last check expects.
  std::array<unsigned char, 32> bytes{};
  const unsigned char probes[] = {0, 25, 26, 51, 52, 61, 62, 255};
  for (size_t i = 0; i < std::size(probes); ++i) bytes[i] = probes[i];
  auto token = TokenFromBytes(bytes);
  // Must stop the test on failure: substr(8) throws if the token is shorter than 8 characters.
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(token.substr(0, 8), "azAZ09ah");
  EXPECT_EQ(token.substr(8), std::string(24, 'a'));
}

}  // namespace
}  // namespace setup
