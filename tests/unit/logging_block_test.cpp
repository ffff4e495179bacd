/*
 * Checks the pair of text edits that add a two-line logging block to a YAML file and take it out
 * again. Both get the file's text and its path and return the new text with a changed flag, or an
 * error when the section is not one they may touch. Tables of input and expected text drive the
 * successful edits; separate tests cover the refusals and the round trip. Nothing is read from or
 * written to disk here.
 */
#include "toggles/logging_block.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace toggles {
namespace {

// Only passed along as text: the refusal messages must begin with it.
constexpr const char* kPath = "/opt/balo-oxa/manager/manager-x/application-prod.yml";
// The exact block that enabling writes, with four blanks of indent. Recognizing a block is looser
// and accepts other indents and values.
constexpr const char* kBlock = "logging:\n    config: log4j2-example.yml\n";

// One row of either table. Where changed is false, want repeats the input, so an edit that altered
// bytes but reported no change would fail as well.
struct EditCase {
  const char* name;
  std::string input;
  std::string want;
  bool changed;
};

// Turns the row's name into the test name's suffix. GoogleTest needs such names to be unique
// within a suite and accepts only letters, digits and underscores.
std::string CaseName(const testing::TestParamInfo<EditCase>& info) {
  return info.param.name;
}
// GoogleTest finds this by argument type when it prints a parameter. Without it a failure would
// show the raw bytes of the struct.
void PrintTo(const EditCase& c, std::ostream* os) {
  *os << c.name;
}

// The two edits have separate fixture classes because their tables reuse names such as
// BomBeforeBlock, which would clash in one suite.
class EnableLogging : public testing::TestWithParam<EditCase> {};

TEST_P(EnableLogging, ProducesExpectedText) {
  const EditCase& c = GetParam();
  auto r = EnableLoggingBlock(c.input, kPath);
  // Stops the test on an error, since r->text below may be read only when there is a value.
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->text, c.want);
  EXPECT_EQ(r->changed, c.changed);
}

// The rows fall into two groups: no top-level section, so the block is appended, or a block
// already there, so the text stays byte for byte. A last line without a line feed gets one first;
// otherwise "port: 1" would run into "logging:". Some byte-order mark literals are split before
// "a: 1" because a is a hex digit and would be read as part of the \xBF escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnableLogging,
    testing::Values(EditCase{"EmptyFile", "", kBlock, true},
                    EditCase{"AppendsAfterLastLine", "server:\n  port: 1\n",
                             std::string("server:\n  port: 1\n") + kBlock, true},
                    EditCase{"AddsMissingFinalLineFeed", "server:\n  port: 1",
                             std::string("server:\n  port: 1\n") + kBlock, true},
                    EditCase{"NestedLoggingKeyIsNotASection", "spring:\n  logging:\n    level: x\n",
                             std::string("spring:\n  logging:\n    level: x\n") + kBlock, true},
                    EditCase{"AnyConfigValueCounts", "a: 1\nlogging:\n  config: other.xml\nb: 2\n",
                             "a: 1\nlogging:\n  config: other.xml\nb: 2\n", false},
                    EditCase{"TabsAndCarriageReturns", "logging: \r\n\tconfig:\tx.yml \r\n",
                             "logging: \r\n\tconfig:\tx.yml \r\n", false},
                    EditCase{"BlockAtEndWithoutLineFeed", "a: 1\nlogging:\n  config: x",
                             "a: 1\nlogging:\n  config: x", false},
                    EditCase{"TrailingCommentOnConfigLine", "logging:\n  config: x # debug\n",
                             "logging:\n  config: x # debug\n", false},
                    // The managed pair is there; the extra key is the operator's business.
                    EditCase{"BlockWithFurtherKeys", "logging:\n  config: x\n  level: debug\n",
                             "logging:\n  config: x\n  level: debug\n", false},
                    // A byte-order mark does not hide a first-line block.
                    EditCase{"BomBeforeBlock", "\xEF\xBB\xBFlogging:\n  config: x\n",
                             "\xEF\xBB\xBFlogging:\n  config: x\n", false},
                    EditCase{"BomKeptInFront",
                             "\xEF\xBB\xBF"
                             "a: 1\n",
                             std::string("\xEF\xBB\xBF"
                                         "a: 1\n") +
                                 kBlock,
                             true},
                    EditCase{"BomOnly", "\xEF\xBB\xBF", std::string("\xEF\xBB\xBF") + kBlock,
                             true}),
    CaseName);

class DisableLogging : public testing::TestWithParam<EditCase> {};

TEST_P(DisableLogging, ProducesExpectedText) {
  const EditCase& c = GetParam();
  auto r = DisableLoggingBlock(c.input, kPath);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->text, c.want);
  EXPECT_EQ(r->changed, c.changed);
}

// Only the two lines of a block go, with whatever line ends and trailing comment they carry, and
// neighbouring text keeps its bytes. In RemovesEveryBlock both blocks disappear and just "b: 2" is
// left. A section that is not a recognized block is no error here: the text comes back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, DisableLogging,
    testing::Values(
        EditCase{"RemovesWrittenBlock", std::string("a: 1\n") + kBlock + "b: 'x'  # keep \n",
                 "a: 1\nb: 'x'  # keep \n", true},
        EditCase{"RemovesCarriageReturns", "a: 1\r\nlogging:\r\n    config: x\r\nb: 2\r\n",
                 "a: 1\r\nb: 2\r\n", true},
        EditCase{"BlockAtEndWithoutLineFeed", "a: 1\nlogging:\n  config: x", "a: 1\n", true},
        EditCase{"RemovesEveryBlock", "logging:\n  config: a\nb: 2\nlogging:\n\tconfig: c\n",
                 "b: 2\n", true},
        EditCase{"TrailingCommentGoesWithLine", "logging:\n  config: x # debug\nb: 2\n", "b: 2\n",
                 true},
        // Comments and blank lines are not keys of the section.
        EditCase{"IndentedCommentAfterBlock", "logging:\n  config: x\n\n  # note\nb: 2\n",
                 "\n  # note\nb: 2\n", true},
        EditCase{"NoBlock", "a: 1\n", "a: 1\n", false},
        EditCase{"ForeignSectionLeftAlone", "logging:\n  level: debug\n",
                 "logging:\n  level: debug\n", false},
        // Only part of this line would match; it must not be cut in two.
        EditCase{"ValueWithBlankIsNotABlock", "logging:\n  config: a b\nc: 1\n",
                 "logging:\n  config: a b\nc: 1\n", false},
        EditCase{"BomBeforeBlock", std::string("\xEF\xBB\xBF") + kBlock + "a: 1\n",
                 "\xEF\xBB\xBF"
                 "a: 1\n",
                 true}),
    CaseName);

// Appending to these texts would give the file a second top-level logging key. The section must
// therefore be noticed in spellings that do not match the block: a flow mapping, a quoted key, a
// blank before the colon, an empty line before config, or a value with a blank in it.
TEST(LoggingBlock, EnableRefusesForeignSection) {
  for (const char* text : {"logging:\n  level:\n    root: debug\n", "a: 1\nlogging: {config: x}\n",
                           "\xEF\xBB\xBFlogging:\n  level: debug\n", "\"logging\":\n  config: x\n",
                           "a: 1\nlogging :\n  level: debug\n", "logging:\n\n  config: x\n",
                           "logging:\n  config: a b\n"}) {
    auto r = EnableLoggingBlock(text, kPath);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().text(), std::string(kPath) +
                                    " already contains a logging section not managed by "
                                    "oxa_ctl, refusing to modify it");
  }
}

// Enabling accepts such a section as already done, but disabling cannot: removing the two lines
// would leave "  level: debug" without its parent key. The second input shows that an empty line
// and a change to tab indent do not end the section.
TEST(LoggingBlock, DisableRefusesSectionWithFurtherKeys) {
  for (const char* text : {"logging:\n  config: x\n  level: debug\n",
                           "logging:\n  config: x\n\n\tlevel: debug\nb: 2\n",
                           // The first block alone would be fine; nothing is removed.
                           "logging:\n  config: a\nb: 2\nlogging:\n  config: c\n  file: f\n"}) {
    auto r = DisableLoggingBlock(text, kPath);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().text(), std::string(kPath) +
                                    " has a logging section with keys not managed by oxa_ctl, "
                                    "refusing to modify it");
  }
}

// The output of each step is the input of the next, so this checks that the two edits agree on
// what a block is. The original has carriage returns and ends in a comment, and all of it must
// come back exactly.
TEST(LoggingBlock, EnableThenDisableRestoresFile) {
  const std::string original = "server:\r\n  port: 8080\r\n# trailing comment\r\n";
  auto on = EnableLoggingBlock(original, kPath);
  ASSERT_TRUE(on.has_value());
  // Enabling must recognize its own output, or repeated runs would stack up blocks.
  auto again = EnableLoggingBlock(on->text, kPath);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->changed);

  auto off = DisableLoggingBlock(on->text, kPath);
  ASSERT_TRUE(off.has_value());
  EXPECT_TRUE(off->changed);
  EXPECT_EQ(off->text, original);
  auto off_again = DisableLoggingBlock(off->text, kPath);
  ASSERT_TRUE(off_again.has_value());
  EXPECT_FALSE(off_again->changed);
}

}  // namespace
}  // namespace toggles
