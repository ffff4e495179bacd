/*
 * Checks SetVodKey, which switches the application.features.vod key of a YAML text on or off by
 * editing lines and leaves the rest of the text as it was. Each table row gives an input and the
 * exact text expected back, and one parameterised test per table runs them all. Switching on
 * writes or inserts the key, switching off removes it together with sections that become empty.
 * The last table holds layouts that can't be edited line by line, for which an error is expected
 * in place of a text.
 */
#include "toggles/vod_editor.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace toggles {
namespace {

// The block added at the end of a text without an application section. There is no existing
// indentation to follow, so each level is four spaces deep.
constexpr const char* kAppended = "application:\n    features:\n        vod: true\n";

// The table of the worked example: child indentation 2, grandchild 4.
constexpr const char* kExample =
    "application:\n  name: x\n  features:\n    search: true\nserver:\n";
// Differs from kExample by the vod line alone, placed directly under the features header. The pair
// is used in both directions, which shows that switching on and then off gives back the original
// text.
constexpr const char* kExampleOn =
    "application:\n  name: x\n  features:\n    vod: true\n    search: true\nserver:\n";

// Shared by the enable and disable tables; the direction is chosen by the test body, not by the
// row.
struct VodCase {
  const char* name;
  std::string input;
  std::string want;
  // Checked separately from the text, so a caller can rely on it to tell whether there is anything
  // to write.
  bool changed;
};

// GoogleTest builds the test name from this, so row names have to be unique within a table and
// consist of letters and digits.
std::string CaseName(const testing::TestParamInfo<VodCase>& info) {
  return info.param.name;
}
// GoogleTest finds this overload through the argument's namespace and uses it in its output, which
// keeps multi-line texts out of the test listings.
void PrintTo(const VodCase& c, std::ostream* os) {
  *os << c.name;
}

// An empty class of its own, because values are attached to a suite: sharing one class would run
// the enable rows through the disable test too.
class EnableVod : public testing::TestWithParam<VodCase> {};

// A refusal ends the test with its message before the result is dereferenced.
TEST_P(EnableVod, ProducesExpectedText) {
  const VodCase& c = GetParam();
  auto r = SetVodKey(c.input, true);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->text, c.want);
  // False requires the line to be written exactly as SetVodKey would write it, apart from a
  // carriage return. "vod:   true" or a quoted key already means true, yet it is rewritten and
  // reported as a change.
  EXPECT_EQ(r->changed, c.changed);
}

// New lines go directly below their header and copy the indentation of the first child that is not
// a comment. With "name" indented by two spaces, features gets two and vod four; with a tab they
// get one and two tabs. An application section without children falls back to four and eight
// spaces. An existing vod line is replaced where it stands, which drops its quotes and trailing
// comment. A text without a final line feed gets one before the block is appended, or the new
// header would join the last line.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnableVod,
    testing::Values(
        VodCase{"EmptyFile", "", kAppended, true},
        VodCase{"NoApplicationNoFinalLineFeed", "server:\n  port: 1",
                std::string("server:\n  port: 1\n") + kAppended, true},
        // Only a key at column 0 is the application section.
        VodCase{"NestedApplicationKeyIgnored", "spring:\n  application:\n    name: x\n",
                std::string("spring:\n  application:\n    name: x\n") + kAppended, true},
        VodCase{"HeaderIsLastLine", "server: 1\napplication:\n",
                "server: 1\napplication:\n    features:\n        vod: true\n", true},
        VodCase{"HeaderWithComment", "application: # main\n  name: 'x'  # c \n",
                "application: # main\n  features:\n    vod: true\n  name: 'x'  # c \n", true},
        VodCase{"TabIndentation", "application:\n\tname: x\n",
                "application:\n\tfeatures:\n\t\tvod: true\n\tname: x\n", true},
        VodCase{"EmptyApplicationBlock", "application:\n\nserver:\n  port: 1\n",
                "application:\n    features:\n        vod: true\n\nserver:\n  port: 1\n", true},
        VodCase{"WorkedExample", kExample, kExampleOn, true},
        VodCase{"WorkedExampleAgain", kExampleOn, kExampleOn, false},
        VodCase{"EmptyFeaturesBlock", "application:\n  features:\n  name: x\n",
                "application:\n  features:\n    vod: true\n  name: x\n", true},
        VodCase{"ReplacesFalse", "application:\n  features:\n    a: 1\n    vod: false\n    b: 2\n",
                "application:\n  features:\n    a: 1\n    vod: true\n    b: 2\n", true},
        VodCase{"NormalisesSpacing", "application:\n  features:\n    vod:   true\n",
                "application:\n  features:\n    vod: true\n", true},
        VodCase{"ReplacesCommentedValue", "application:\n  features:\n    vod: true # on\n",
                "application:\n  features:\n    vod: true\n", true},
        VodCase{"CrlfAlreadyOn", "application:\r\n  features:\r\n    vod: true\r\n",
                "application:\r\n  features:\r\n    vod: true\r\n", false},
        // Untouched lines keep their carriage return; the rewritten one has none.
        VodCase{"CrlfReplaced", "application:\r\n  features:\r\n    vod: false\r\nx: 1\r\n",
                "application:\r\n  features:\r\n    vod: true\nx: 1\r\n", true},
        // A vod key nested deeper belongs to another map.
        VodCase{"DeeperVodIsNotTheKey", "application:\n  features:\n    search:\n      vod: no\n",
                "application:\n  features:\n    vod: true\n    search:\n      vod: no\n", true},
        // Same width, other characters: not a key of the features block.
        VodCase{"GrandchildIndentMustMatchExactly",
                "application:\n  features:\n    a: 1\n  \t vod: false\n",
                "application:\n  features:\n    vod: true\n    a: 1\n  \t vod: false\n", true},
        // A column-0 comment ends the section, so the later features is not seen.
        VodCase{
            "TopLevelCommentEndsSection",
            "application:\n  name: x\n# note\n  features:\n    a: 1\n",
            "application:\n  features:\n    vod: true\n  name: x\n# note\n  features:\n    a: 1\n",
            true},
        // An odd-indented comment must not set the level new keys are written at.
        VodCase{"CommentDoesNotFixIndentation", "application:\n      # settings\n  name: x\n",
                "application:\n  features:\n    vod: true\n      # settings\n  name: x\n", true},
        VodCase{"CommentDoesNotFixGrandchild",
                "application:\n  features:\n        # list\n    a: 1\n",
                "application:\n  features:\n    vod: true\n        # list\n    a: 1\n", true},
        // Every plain spelling of a key is that key: never a second one beside it.
        VodCase{"DoubleQuotedVodKey", "application:\n  features:\n    \"vod\": false\n",
                "application:\n  features:\n    vod: true\n", true},
        VodCase{"SingleQuotedVodKey", "application:\n  features:\n    'vod':false\n    a: 1\n",
                "application:\n  features:\n    vod: true\n    a: 1\n", true},
        VodCase{"BlanksBeforeColon", "application:\n  features:\n    vod \t: false # off\n",
                "application:\n  features:\n    vod: true\n", true},
        VodCase{"QuotedTrueIsRewritten", "application:\n  features:\n    \"vod\" : true\n",
                "application:\n  features:\n    vod: true\n", true},
        VodCase{"QuotedFeaturesAndApplication",
                "\"application\":\n  'features' :\n    search: true\n",
                "\"application\":\n  'features' :\n    vod: true\n    search: true\n", true},
        VodCase{"OtherKeyStartingWithVod", "application:\n  features:\n    vodka: 1\n",
                "application:\n  features:\n    vod: true\n    vodka: 1\n", true},
        // A byte-order mark stays in front and does not hide the first line.
        VodCase{"BomBeforeApplication",
                "\xEF\xBB\xBF"
                "application:\n  features:\n    a: 1\n",
                "\xEF\xBB\xBF"
                "application:\n  features:\n    vod: true\n    a: 1\n",
                true},
        VodCase{"BomAlreadyOn",
                "\xEF\xBB\xBF"
                "application:\n  features:\n    vod: true\n",
                "\xEF\xBB\xBF"
                "application:\n  features:\n    vod: true\n",
                false},
        VodCase{"BomOnly", "\xEF\xBB\xBF", std::string("\xEF\xBB\xBF") + kAppended, true}),
    CaseName);

// Kept apart from EnableVod so that its rows can expect removal, including rows that reuse the
// same names.
class DisableVod : public testing::TestWithParam<VodCase> {};

// Removal doesn't look at the value: "vod: false" is taken out just like "vod: true". A text
// without the key comes back as it was and counts as unchanged.
TEST_P(DisableVod, ProducesExpectedText) {
  const VodCase& c = GetParam();
  auto r = SetVodKey(c.input, false);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->text, c.want);
  EXPECT_EQ(r->changed, c.changed);
}

// Removal works upwards. Once the vod line is gone, a features header without other keys goes too,
// and then an application header in the same position; a remaining "name" or "search" key stops it
// at that level. Blank lines are not keys, so they don't keep a section alive, but they stay in
// the text: the three around the removed lines in KeepsBlankLinesBetween are all still there. A
// text that held nothing but the appended block ends up empty, and "server: 1" doesn't gain a
// final line feed.
INSTANTIATE_TEST_SUITE_P(
    Cases, DisableVod,
    testing::Values(
        VodCase{"WorkedExample", kExampleOn, kExample, true},
        VodCase{"RemovesEmptiedSection",
                "application:\n  features:\n    vod: true\nserver:\n  port: 1\n",
                "server:\n  port: 1\n", true},
        VodCase{"KeepsApplicationWithOtherKeys",
                "application:\n  name: x\n  features:\n    vod: false\nserver: 1\n",
                "application:\n  name: x\nserver: 1\n", true},
        VodCase{"AppendedBlockLeavesEmptyFile", kAppended, "", true},
        VodCase{"KeepsBlankLinesBetween",
                "application:\n\n  features:\n\n    vod: false\n\nserver: 1\n", "\n\n\nserver: 1\n",
                true},
        VodCase{"Crlf", "application:\r\n  features:\r\n    vod: true\r\n    search: true\r\n",
                "application:\r\n  features:\r\n    search: true\r\n", true},
        VodCase{"NoVodLine", "application:\n  features:\n    a: 1\n",
                "application:\n  features:\n    a: 1\n", false},
        VodCase{"NoFeatures", "application:\n  name: x\n", "application:\n  name: x\n", false},
        VodCase{"NoApplication", "server: 1", "server: 1", false},
        VodCase{"DeeperVodIsNotTheKey", "application:\n  features:\n    a:\n      vod: no\n",
                "application:\n  features:\n    a:\n      vod: no\n", false},
        VodCase{"BlanksBeforeColon", "application:\n  features:\n    vod : true\n    a: 1\n",
                "application:\n  features:\n    a: 1\n", true},
        VodCase{"DoubleQuotedKey", "application:\n  x: 1\n  features:\n    \"vod\": true\n",
                "application:\n  x: 1\n", true},
        VodCase{"BomKeptWhenSectionGoes",
                "\xEF\xBB\xBF"
                "application:\n  features:\n    vod: true\nserver: 1\n",
                "\xEF\xBB\xBFserver: 1\n", true}),
    CaseName);

// Carries the direction in the row, unlike VodCase, because the same layouts have to be refused
// whether the key is being set or removed.
struct VodError {
  const char* name;
  std::string input;
  bool enable;
  // The whole message, compared for equality, so each row also proves which of the checks refused
  // the text.
  std::string error;
};

// Separate from CaseName because the parameter type differs; the same naming rules apply.
std::string ErrorName(const testing::TestParamInfo<VodError>& info) {
  return info.param.name;
}
void PrintTo(const VodError& c, std::ostream* os) {
  *os << c.name;
}

class VodRefusal : public testing::TestWithParam<VodError> {};

// If the call succeeds against expectation, the text it produced is printed, which shows what edit
// was made.
TEST_P(VodRefusal, FailsWithMessage) {
  const VodError& c = GetParam();
  auto r = SetVodKey(c.input, c.enable);
  ASSERT_FALSE(r.has_value()) << r->text;
  EXPECT_EQ(r.error().text(), c.error);
}

// Expected when something other than a comment follows the features colon, such as {vod: false} or
// [vod]. The keys then have no lines of their own that could be inserted or removed.
constexpr const char* kInlineFeatures =
    "application.features uses an inline value, refusing to modify it";
// The same rule one level up. It covers an empty map and a plain scalar too, because adding
// indented children below "application: {}" would give the key two values.
constexpr const char* kInlineApplication =
    "application uses an inline value, refusing to modify it";
// Expected when the value of vod continues on deeper lines. Replacing or deleting the vod line
// alone would leave those lines behind without a parent.
constexpr const char* kMultiLine =
    "application.features.vod spans several lines, refusing to modify it";

// Both directions appear, since removing a key from an inline map is as impossible for a line
// editor as adding one. "application: x # c" is refused for its x, whereas the enable table
// accepts "application: # main", where a comment is all that follows the colon. Quoted keys and
// blanks before the colon must not hide an inline value. In BlockScalarVodDisable, dropping "vod:
// |" would leave the line "true" at six spaces, above "a: 1" at four.
INSTANTIATE_TEST_SUITE_P(
    Cases, VodRefusal,
    testing::Values(
        VodError{"InlineFeaturesEnable", "application:\n  features: {vod: false}\n", true,
                 kInlineFeatures},
        VodError{"InlineFeaturesDisable", "application:\n  name: x\n  features: [vod]\n", false,
                 kInlineFeatures},
        VodError{"InlineEmptyApplication", "server: 1\napplication: {}\n", true,
                 kInlineApplication},
        VodError{"InlineApplicationScalar", "application: x # c\n", true, kInlineApplication},
        VodError{"InlineApplicationDisable", "application: {features: {vod: true}}\n", false,
                 kInlineApplication},
        VodError{"NestedVodValueEnable", "application:\n  features:\n    vod:\n      on: 1\n", true,
                 kMultiLine},
        VodError{"InlineFeaturesBlanksBeforeColon", "application:\n  features : {vod: true}\n",
                 false, kInlineFeatures},
        VodError{"InlineQuotedApplication", "\"application\": {features: {vod: true}}\n", true,
                 kInlineApplication},
        VodError{"BlockScalarVodDisable",
                 "application:\n  features:\n    vod: |\n      true\n    a: 1\n", false,
                 kMultiLine}),
    ErrorName);

}  // namespace
}  // namespace toggles
