/*
 * Pins the exact output of the core text and error helpers on small literal inputs. The table
 * tests compare in a loop with EXPECT, so one wrong row does not hide the rows after it. The tests
 * share no state and need no order. ShellQuote alone goes beyond string work: it starts a real
 * /bin/sh per input to read the quoted word back.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "host/process.h"

namespace core {
namespace {

using std::chrono::milliseconds;

TEST(Quote, EscapesLikeTheMessageVerb) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\path)", R"("C:\\path")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[31mred", R"("\x1b[31mred")"},
      {"del\x7f", R"("del\x7f")"},
      // Valid UTF-8 is printed as it is.
      {"héllo ⠋ 日本", R"("héllo ⠋ 日本")"},
      // Stray, truncated, overlong and surrogate sequences are escaped byte by byte.
      {"bad\xff", R"("bad\xff")"},
      {"cut\xc3", R"("cut\xc3")"},
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf5\x80\x80\x80", R"("\xf5\x80\x80\x80")"},
      // C1 controls are as invisible as C0 ones.
      {"nel\xc2\x85", R"("nel\u0085")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(ListV, RendersAsBracketedWords) {
  EXPECT_EQ(ListV({}), "[]");
  EXPECT_EQ(ListV({"a"}), "[a]");
  // Words are joined with one space and not quoted: "b c" reads like two words, and the empty last
  // word shows just as the space before the bracket.
  EXPECT_EQ(ListV({"a", "b c", ""}), "[a b c ]");
}

// 100'000 ms is 100 s = 1 * 60 + 40, hence 1m40s. Zero lower units stay once a higher one is shown
// (1h0m0s), and a negative value gets a single leading sign.
TEST(FormatDuration, MatchesTheMessageTexts) {
  struct Case {
    long long ms;
    std::string want;
  } cases[] = {
      {60'000, "1m0s"},      {300'000, "5m0s"},     {120'000, "2m0s"},   {15'000, "15s"},
      {100'000, "1m40s"},    {1'500, "1.5s"},       {200, "200ms"},      {0, "0s"},
      {3'600'000, "1h0m0s"}, {3'723'000, "1h2m3s"}, {-90'000, "-1m30s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(milliseconds(c.ms)), c.want) << c.ms;
}

TEST(Trim, RemovesAsciiAndUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},                  // NBSP, ideographic space
      {"\xe2\x80\x83x\xe2\x80\xaf\xe2\x81\x9f", "x"},  // em space, narrow NBSP, math space
      {"\xe1\x9a\x80x\xc2\x85", "x"},                  // ogham space mark, NEL
      {"\xe2\x80\xa8x\xe2\x80\xa9", "x"},              // line and paragraph separators
      {"é", "é"},                                      // a letter's bytes are not cut
      {"x\xc3\xa0", "x\xc3\xa0"},                      // à ends in 0xa0, like NBSP's last byte
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},              // zero-width space is not white space
      {"a\xc2\xa0"
       "b",
       "a\xc2\xa0"
       "b"},  // inner spaces stay
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.in), c.want) << Quote(c.in);
}

TEST(Lines, DropsLineFeedsAndTheCarriageReturnBeforeThem) {
  EXPECT_EQ(Lines(""), std::vector<std::string>{});
  EXPECT_EQ(Lines("a\r\nb\n\nc"), (std::vector<std::string>{"a", "b", "", "c"}));
  // A line feed ends a line and opens no new one, so no empty entry follows; SplitKeep does return
  // that empty piece.
  EXPECT_EQ(Lines("a\n"), std::vector<std::string>{"a"});
  EXPECT_EQ(SplitKeep("a\n"), (std::vector<std::string>{"a", ""}));
}

TEST(Levenshtein, CountsEdits) {
  EXPECT_EQ(Levenshtein("", "abc"), 3u);
  EXPECT_EQ(Levenshtein("instal", "install"), 1u);
  EXPECT_EQ(Levenshtein("kitten", "sitting"), 3u);
  EXPECT_EQ(Levenshtein("same", "same"), 0u);
}

TEST(JoinErrors, OneTextPerLineInOrder) {
  EXPECT_EQ(Join(std::vector<Error>{Error("a"), Error("b\nc"), Error("d")}).text(), "a\nb\nc\nd");
  EXPECT_EQ(Join({}).text(), "");
}

TEST(ErrorWrap, KeepsTheCauseKindInspectable) {
  Error cause("deadline", ErrorKind::kTimeout);
  // Two placeholders but one argument: the cause's text fills the last one.
  auto wrapped = Wrapf(cause, "waiting for {}: {}", "x");
  EXPECT_EQ(wrapped.error().text(), "waiting for x: deadline");
  EXPECT_TRUE(wrapped.error().is(ErrorKind::kTimeout));
  EXPECT_FALSE(Error("plain").is(ErrorKind::kTimeout));
}

// The shell must read each quoted word back byte for byte.
TEST(ShellQuote, RoundTripsThroughTheShell) {
  const std::string inputs[] = {
      "",      "plain",       "with space", "it's",       "''",       "$HOME", "`id`",
      "$(id)", "a;b|c&d",     "*",          "~",          "~root",    "-n",    "back\\slash",
      "dq\"x", "line\nbreak", "tab\tx",     "!hist",      "#comment", "a=b",   "100%",
      "{a,b}", "[x]",         "héllo",      "trailing\n",
  };
  EXPECT_EQ(ShellQuote("/var/backups/a-1.tar.gz"), "/var/backups/a-1.tar.gz");
  // The loop below cannot notice a lost empty word, because printf %s prints nothing with or
  // without an argument, so the form is pinned here.
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellQuote("it's"), R"('it'\''s')");
  for (const auto& in : inputs) {
    host::ProcessSpec spec;
    // The word is an argument and not the format, so "100%" prints literally, and %s adds no line
    // feed that could mask a lost one.
    spec.argv = {"/bin/sh", "-c", "printf %s " + ShellQuote(in)};
    auto r = host::RunChecked(spec);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->out, in) << Quote(in);
  }
}

}  // namespace
}  // namespace core
