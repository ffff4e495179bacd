/*
 * Checks the escaping that keeps roff from reading help text as markup, for running text and for
 * macro arguments.
 */
#include "docgen/roff.h"

#include <gtest/gtest.h>

namespace docgen {
namespace {

TEST(Roff, TextPrintsAsWritten) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Show this help message", "Show this help message"},
      // A line starting with a control character would be read as a request.
      {".hidden request", "\\&.hidden request"},
      {"'quoted start", "\\&'quoted start"},
      {"first\n.second\n'third", "first\n\\&.second\n\\&'third"},
      {"a.b 'c'", "a.b 'c'"},
      {"C:\\path\\n", "C:\\epath\\en"},
      {"\\fBbold?", "\\efBbold?"},
      {"--keep-days=N", "\\-\\-keep\\-days=N"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RoffText(c.in), c.want) << c.in;
}

TEST(Roff, MacroArgumentIsOneQuotedWord) {
  EXPECT_EQ(RoffArg("setup-search doctor"), "\"setup\\-search doctor\"");
  // A plain double quote would end the argument early, so it is written as \(dq.
  EXPECT_EQ(RoffArg("say \"hi\""), "\"say \\(dqhi\\(dq\"");
  // A line break would end the macro call and becomes a blank.
  EXPECT_EQ(RoffArg(".x\ny"), "\"\\&.x y\"");
}

}  // namespace
}  // namespace docgen
