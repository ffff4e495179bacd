/*
 * Checks the editing and the validation of the elasticsearch block in the search service's YAML
 * configuration. SetElasticsearchBlock takes the file's text and a connection and returns new text
 * with a changed flag, or an error when the result would not be read as intended.
 * parseSearchEsConfig goes the other way, from text to a connection plus lists of problems and
 * warnings. Several tests feed the first one's output to the second, so that what is written is
 * also what is read. Everything works on strings in memory; no service is contacted.
 */
#include "search/search_config.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "catalog/catalogue_text.h"
#include "core/text.h"
#include "test_support.h"

namespace search {
namespace {

// Names each parameterised case after its own name field, so a failure shows the case and not an
// index. GoogleTest wants these names unique within a suite and made of letters, digits and
// underscores only, so no spaces or dashes in them.
template <typename T>
std::string CaseName(const testing::TestParamInfo<T>& info) {
  return info.param.name;
}

// The values here must match those spelled out in kBlock below; change both together.
const EsConnection kConn{"10.0.0.5", 9200, "oxa", "pw"};
// The exact text the editor writes for kConn, eight lines long. It has no final line break, so
// that each case can say for itself what follows the block: a line break, a blank line or the end
// of the file.
const std::string kBlock =
    "elasticsearch:\n  host: \"10.0.0.5\"\n  port: 9200\n  scheme: http\n  username: \"oxa\"\n"
    "  password: \"pw\"\n  refresh-interval: 60s\n  number-of-shards: 1";

// One edit: the file's text before it and the whole text expected after it. Equal input and want
// mean that the edit must report no change.
struct BlockCase {
  const char* name;
  std::string input;
  std::string want;
};
// GoogleTest finds this through the argument's namespace and uses it to print a parameter. Without
// it a failure would show the raw bytes of the struct.
void PrintTo(const BlockCase& c, std::ostream* os) {
  *os << c.name;
}

// Carries the parameter for TEST_P. Those tests are registered as "Cases/SetBlock", apart from the
// plain TEST(SetBlock, ...) ones below, so both kinds can use the name.
class SetBlock : public testing::TestWithParam<BlockCase> {};

TEST_P(SetBlock, ProducesExpectedText) {
  const BlockCase& c = GetParam();
  auto r = SetElasticsearchBlock(c.input, kConn);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->text, c.want);
  // The flag must be exact in both directions: true for any difference in the text, false when the
  // block already stands there as written.
  EXPECT_EQ(r->changed, c.want != c.input);
  // Running the edit on its own output must change nothing. This catches an edit that adds a
  // second block or another line break on each run, which a single pass might not show.
  auto again = SetElasticsearchBlock(r->text, kConn);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->changed) << again->text;
}

// A block runs from its header through the indented lines, comments among them. In
// ReplacedInPlaceBlankLineAndNextKeyStay the header, "host: old", "# note" and "port: 1" go, while
// the blank line and "server:" stay. An unindented comment ends the block. Without a block, the
// new one goes at the end of the last document, after a line break if the text lacks one. The new
// lines end in "\n" even among "\r\n" lines, and a byte order mark stays in front.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetBlock,
    testing::Values(
        BlockCase{"EmptyFile", "", kBlock + "\n"},
        BlockCase{"AppendedAtEnd", "server:\n  port: 8671\n",
                  "server:\n  port: 8671\n" + kBlock + "\n"},
        BlockCase{"AppendedAfterMissingLineBreak", "server: 1", "server: 1\n" + kBlock + "\n"},
        BlockCase{"AlreadyWritten", "a: 1\n" + kBlock + "\nb: 2\n", "a: 1\n" + kBlock + "\nb: 2\n"},
        BlockCase{"ReplacedInPlaceBlankLineAndNextKeyStay",
                  "a: 1\nelasticsearch:   # old cluster\n  host: old\n  # note\n  port: 1\n\n"
                  "server:\n  port: 8671\n",
                  "a: 1\n" + kBlock + "\n\nserver:\n  port: 8671\n"},
        BlockCase{"TabIndentedBlock", "elasticsearch:\n\thost: old\n\tport: 1\nb: 2\n",
                  kBlock + "\nb: 2\n"},
        BlockCase{"TopLevelCommentEndsBlock", "elasticsearch:\n  host: old\n# server below\nb: 2\n",
                  kBlock + "\n# server below\nb: 2\n"},
        BlockCase{"BlockAtEndKeepsFinalLineBreak", "a: 1\nelasticsearch:\n  host: old\n\n\n",
                  "a: 1\n" + kBlock + "\n\n\n"},
        BlockCase{"BlockAtEndWithoutLineBreak", "a: 1\nelasticsearch:\n  host: old",
                  "a: 1\n" + kBlock},
        BlockCase{"CarriageReturnsCountAsBlanks",
                  "a: 1\r\nelasticsearch:\r\n  host: old\r\n\r\nb: 2\r\n",
                  "a: 1\r\n" + kBlock + "\n\r\nb: 2\r\n"},
        // A nested key of the same name is not the top-level block.
        BlockCase{"NestedKeyIgnored", "spring:\n  elasticsearch:\n    uris: x\n",
                  "spring:\n  elasticsearch:\n    uris: x\n" + kBlock + "\n"},
        BlockCase{"BomKept",
                  "\xEF\xBB\xBF"
                  "elasticsearch:\n  host: old\n",
                  "\xEF\xBB\xBF" + kBlock + "\n"},
        // The service reads every document: the block may live in any of them.
        BlockCase{"ReplacedInSecondDocument",
                  "server:\n  port: 8671\n---\nelasticsearch:\n  host: old\n---\nb: 2\n",
                  "server:\n  port: 8671\n---\n" + kBlock + "\n---\nb: 2\n"},
        BlockCase{"AppendedToLastDocument", "a: 1\n---\nb: 2\n",
                  "a: 1\n---\nb: 2\n" + kBlock + "\n"},
        // The merged values are written out; the anchor others may use stays.
        BlockCase{"MergeKeyBlockReplaced",
                  "es: &es\n  host: old\n  port: 1\nelasticsearch:\n  <<: *es\n  scheme: http\n",
                  "es: &es\n  host: old\n  port: 1\n" + kBlock + "\n"}),
    CaseName<BlockCase>);

// An edit the search service would not read as written is not made.
TEST(SetBlock, RefusesWhatTheServiceWouldNotReadBack) {
  // The start shared by all these errors; the reason in the brackets is what the read-back found
  // wrong.
  const std::string prefix = "the search service would not read the block oxa_ctl writes (";
  struct Case {
    const char* name;
    std::string input;
    std::string reason;
  };
  const Case cases[] = {
      {"LaterDocumentOverrides", "elasticsearch:\n  host: old\n---\nelasticsearch:\n  host: b\n",
       "elasticsearch.host is set again by a later document of the file"},
      {"LaterDocumentOverridesPassword",
       "elasticsearch:\n  host: old\n---\nelasticsearch:\n  password: other\n",
       "elasticsearch.password is set again by a later document of the file"},
      {"AppendedIntoAProfileDocument",
       "a: 1\n---\nspring:\n  config:\n    activate:\n      on-profile: dev\n",
       "the elasticsearch block at line 7 is in a document that the search service reads only "
       "when spring.config.activate.on-profile is dev; oxa_ctl cannot tell whether it does: move "
       "the block into a document without that condition"},
      {"FileThatIsNoConfiguration", "- a\n- b\n",
       "configuration is not valid YAML: line 3, column 1: did not find expected '-' indicator "
       "(while parsing a block collection that starts at line 1, column 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SetElasticsearchBlock(c.input, kConn);
    ASSERT_FALSE(r.has_value()) << r->text;
    EXPECT_EQ(r.error().text(), prefix + c.reason + "); edit the file by hand");
    // Looks for the password with its closing quote, the form in which the block holds it, so a
    // message that quoted the edited line would be caught.
    EXPECT_FALSE(core::Contains(r.error().text(), "pw\"")) << "no password in the text";
  }
}

// A top-level elasticsearch key in a form the editor can't replace line by line is refused with an
// error. Appending a block beside it would define the same key twice.
TEST(SetBlock, Refusals) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {"a: 1\nelasticsearch: {}\n",
       "existing elasticsearch: entry uses an inline value, refusing to modify it"},
      {"elasticsearch: http://x:9200\n",
       "existing elasticsearch: entry uses an inline value, refusing to modify it"},
      {"\"elasticsearch\":\n  host: x\n",
       "existing elasticsearch entry is written in a form oxa_ctl does not edit, refusing to "
       "modify it"},
      {"elasticsearch :\n  host: x\n",
       "existing elasticsearch entry is written in a form oxa_ctl does not edit, refusing to "
       "modify it"},
  };
  for (const auto& c : cases) {
    auto r = SetElasticsearchBlock(c.input, kConn);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().text(), c.error);
  }
  // Only lines before the first header are looked at for inline values; a
  // second key after the block is a file the service cannot read at all.
  auto later = SetElasticsearchBlock("elasticsearch:\n  host: x\nelasticsearch: {}\n", kConn);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().text(),
            "the search service would not read the block oxa_ctl writes (configuration is not "
            "valid YAML: line 9, column 1: mapping key \"elasticsearch\" already defined at line "
            "1, column 1); edit the file by hand");
}

// A host is a name or an address only, without scheme, port, blanks or YAML characters. "x:1" is
// refused as it has a port, yet "::1" and "fe80::1:2" pass, so colons alone don't decide.
TEST(SetBlock, HostThatIsNotAPlainNameIsRefused) {
  for (const char* host : {"a\nmalicious: 1", "x #c", "http://x", "a b", "-x", "{x}", "", "x:1"}) {
    // Each round starts from a fresh copy of kConn, so only the host differs from a connection
    // known to be accepted.
    EsConnection c = kConn;
    c.Host = host;
    auto r = SetElasticsearchBlock("a: 1\n", c);
    ASSERT_FALSE(r.has_value()) << host;
    EXPECT_EQ(r.error().text(), "refusing to write elasticsearch host " + core::Quote(host) +
                                    ": not a plain host name or IP address");
  }
  for (const char* host : {"localhost", "es-1.example.org", "10.0.0.5", "::1", "fe80::1:2"}) {
    EsConnection c = kConn;
    c.Host = host;
    auto r = SetElasticsearchBlock("", c);
    ASSERT_TRUE(r.has_value()) << host;
    // What the editor accepts the validator must accept too, or setup would write a file that the
    // later check rejects.
    auto parsed = parseSearchEsConfig(r->text);
    ASSERT_TRUE(parsed.config.has_value()) << host << core::ListV(parsed.problems);
    EXPECT_EQ(parsed.config->Host, host);
  }
}

// Quotes and backslashes get a backslash in front. The other texts hold what would break a plain
// YAML value: ": ", " #", a line break, a tab and the indicator characters.
TEST(QuoteYAML, RoundTripsThroughTheValidator) {
  EXPECT_EQ(quoteYAML(R"(a"b\c)"), R"("a\"b\\c")");
  for (std::string pw :
       {std::string(R"(p"w\x)"), std::string("it's: #1"), std::string("line\nbreak"),
        std::string("tab\there"), std::string("{[*&!|>%@`]}")}) {
    EsConnection c = kConn;
    c.Password = pw;
    // The username gets a quote and a backslash of its own, so both fields are tested with
    // escapes, and with different values that would show a mix-up.
    c.Username = "u\"\\" + pw;
    auto r = SetElasticsearchBlock("", c);
    ASSERT_TRUE(r.has_value());
    auto parsed = parseSearchEsConfig(r->text);
    ASSERT_TRUE(parsed.config.has_value()) << r->text;
    EXPECT_EQ(parsed.config->Password, pw);
    EXPECT_EQ(parsed.config->Username, c.Username);
    // A line break in the password must be written as an escape. Written raw, "line\nbreak" would
    // add lines to the block, and a later edit could no longer find its end by the indentation.
    EXPECT_EQ(test_support::Count(r->text, "\n"), 8u) << "the block keeps its eight lines";
  }
}

// The name and port come from the built-in catalogue, so a change of either there has to be made
// here as well.
TEST(SearchService, FoundInTheCatalogue) {
  auto tm = catalog::NewOxaManager(catalog::kCatalogueText);
  ASSERT_TRUE(tm.has_value());
  auto s = SearchService(**tm);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Name, "manager-balo-oxa-search");
  EXPECT_EQ(s->Port, 8671);
  (*tm)->OxaBaseServices.clear();
  // The same manager is asked again after its list was emptied, so the lookup has to go by the
  // list as it is now and report the missing service as an error.
  auto none = SearchService(**tm);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(),
            "service manager-balo-oxa-search is not present in the embedded config");
}

// ---- validator ----

struct ParseCase {
  // A text with the exact messages it must give. Problems withhold the configuration; warnings
  // leave it usable.
  const char* name;
  std::string content;
  std::vector<std::string> problems;
  std::vector<std::string> warnings;
};
// Prints the name alone, as for BlockCase, and keeps whole files out of the failure output.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.name;
}

std::string Block(std::string_view body) {
  return "server:\n  port: 8671\nelasticsearch:\n" + std::string(body);
}
// All seven keys with values that give neither a problem nor a warning, so a case that alters one
// of them sees the effect of that one alone. The final line break lets cases append further keys,
// and the two-space indentation lets the same lines stand under an anchor.
const std::string kGood =
    "  host: 10.0.0.5\n  port: 9200\n  scheme: http\n  username: oxa\n  password: \"pw\"\n"
    "  refresh-interval: 60s\n  number-of-shards: 1\n";
std::string GoodWith(std::string_view from, std::string_view to) {
  std::string s = core::ReplaceAll(kGood, from, to);
  // A "from" that no longer occurs in kGood would leave the text as it was, and the case would
  // test the good block without anyone noticing.
  EXPECT_NE(s, kGood) << from;
  return Block(s);
}

class Validate : public testing::TestWithParam<ParseCase> {};

// The lists are compared whole, so a missing, extra or reordered message fails. The order is fixed
// by the checks and not by the file.
TEST_P(Validate, FindsProblemsAndWarningsInOrder) {
  const ParseCase& c = GetParam();
  auto r = parseSearchEsConfig(c.content);
  EXPECT_EQ(r.problems, c.problems);
  EXPECT_EQ(r.warnings, c.warnings);
  // The configuration is present exactly when there are no problems, whatever the warnings say.
  EXPECT_EQ(r.config.has_value(), c.problems.empty());
}

const char* kHttpsWarning =
    "elasticsearch.scheme is https — the search service may support it, but oxa_ctl cannot "
    "verify the connection";

INSTANTIATE_TEST_SUITE_P(
    Cases, Validate,
    testing::Values(
        ParseCase{"Complete", Block(kGood), {}, {}},
        ParseCase{
            "QuotedPortAndTrimmedTexts", GoodWith("port: 9200\n", "port: \" 9200 \"\n"), {}, {}},
        ParseCase{
            "Empty", "", {"the elasticsearch block is missing — run 'oxa_ctl setup-search'"}, {}},
        ParseCase{"NoBlock",
                  "server:\n  port: 1\n",
                  {"the elasticsearch block is missing — run 'oxa_ctl setup-search'"},
                  {}},
        ParseCase{"NotAMapping",
                  "- a\n- b\n",
                  {"configuration is not valid YAML: the document is not a mapping of keys to "
                   "values"},
                  {}},
        ParseCase{"BlockEmpty",
                  "elasticsearch:\n",
                  {"the elasticsearch block has an unexpected format"},
                  {}},
        ParseCase{"BlockScalar",
                  "elasticsearch: x\n",
                  {"the elasticsearch block has an unexpected format"},
                  {}},
        ParseCase{"BlockList",
                  "elasticsearch:\n  - a\n",
                  {"the elasticsearch block has an unexpected format"},
                  {}},
        ParseCase{"OnlyTheFiveKeys",
                  Block("  host: h\n  port: 9200\n  scheme: http\n  username: u\n  password: p\n"),
                  {},
                  {"elasticsearch.refresh-interval is missing (recommended: 60s)",
                   "elasticsearch.number-of-shards is missing (recommended: 1)"}},
        ParseCase{"EverythingWrongInOrder",
                  Block("  host: \"  \"\n  port: 0\n  scheme: HTTP\n  username: 12\n"
                        "  password:\n  refresh-interval: 60\n  number-of-shards: 0\n"),
                  {"elasticsearch.host is missing or empty", "elasticsearch.port 0 is out of range",
                   "elasticsearch.scheme must be http or https, got \"HTTP\"",
                   "elasticsearch.username is missing or empty",
                   "elasticsearch.password is missing or empty"},
                  {"elasticsearch.refresh-interval has an unexpected value: 60",
                   "elasticsearch.number-of-shards has an unexpected value: 0"}},
        ParseCase{
            "HttpsAndPlaceholderWarnings",
            Block("  host: h\n  port: 9200\n  scheme: https\n  username: u\n"
                  "  password: fill_me_in_ok\n  refresh-interval: 1m\n  number-of-shards: 2\n"),
            {},
            {kHttpsWarning,
             "elasticsearch.password looks like the placeholder from the documentation "
             "example"}},
        ParseCase{"PortAboveRange",
                  GoodWith("9200", "65536"),
                  {"elasticsearch.port 65536 is out of range"},
                  {}},
        ParseCase{"PortNotANumber",
                  GoodWith("port: 9200", "port: \"92 00\""),
                  {"elasticsearch.port is not a number: \"92 00\""},
                  {}},
        ParseCase{"PortPlainText",
                  GoodWith("port: 9200", "port: nine"),
                  {"elasticsearch.port is not a number: \"nine\""},
                  {}},
        ParseCase{
            "PortMissing", GoodWith("  port: 9200\n", ""), {"elasticsearch.port is missing"}, {}},
        ParseCase{
            "PortEmpty", GoodWith("port: 9200", "port:"), {"elasticsearch.port is missing"}, {}},
        ParseCase{"PortFloat",
                  GoodWith("port: 9200", "port: 92.5"),
                  {"elasticsearch.port has an unexpected value"},
                  {}},
        ParseCase{"PortList",
                  GoodWith("port: 9200", "port: [9200]"),
                  {"elasticsearch.port has an unexpected value"},
                  {}},
        ParseCase{"SchemeMissing",
                  GoodWith("  scheme: http\n", ""),
                  {"elasticsearch.scheme is missing (expected http)"},
                  {}},
        ParseCase{"HostWithKeysInIt",
                  GoodWith("host: 10.0.0.5", "host: \"x\\nrole: admin\""),
                  {"elasticsearch.host \"x\\nrole: admin\" is not a plain host name or IP address"},
                  {}},
        ParseCase{"HostWithScheme",
                  GoodWith("host: 10.0.0.5", "host: http://10.0.0.5"),
                  {"elasticsearch.host \"http://10.0.0.5\" is not a plain host name or IP address"},
                  {}},
        ParseCase{"PasswordNumberIsNotText",
                  GoodWith("password: \"pw\"", "password: 123456"),
                  {"elasticsearch.password is missing or empty"},
                  {}},
        ParseCase{"RefreshNotAllowed",
                  GoodWith("60s", "1.5s"),
                  {},
                  {"elasticsearch.refresh-interval has an unexpected value: 1.5s"}},
        ParseCase{"RefreshEmpty",
                  GoodWith("refresh-interval: 60s", "refresh-interval:"),
                  {},
                  {"elasticsearch.refresh-interval has an unexpected value: <nil>"}},
        ParseCase{"RefreshMs", GoodWith("60s", "\" 250ms \""), {}, {}},
        ParseCase{"ShardsAsText",
                  GoodWith("number-of-shards: 1", "number-of-shards: \"1\""),
                  {},
                  {"elasticsearch.number-of-shards has an unexpected value: 1"}},
        // Merge keys, as the service's YAML reader resolves them: the
        // mapping's own keys win, then the merged mappings in order.
        ParseCase{"MergeKey", "es: &es\n" + kGood + "elasticsearch:\n  <<: *es\n", {}, {}},
        ParseCase{"MergeKeyOwnKeyWins",
                  "es: &es\n" + kGood + "elasticsearch:\n  <<: *es\n  port: 70000\n",
                  {"elasticsearch.port 70000 is out of range"},
                  {}},
        ParseCase{"MergeKeyListFirstWins",
                  "a: &a {port: 0}\nb: &b\n" + kGood + "elasticsearch:\n  <<: [*a, *b]\n",
                  {"elasticsearch.port 0 is out of range"},
                  {}},
        ParseCase{"MergeKeyNested",
                  "base: &base\n" + kGood + "site: &site\n  <<: *base\n  host: es.example\n" +
                      "elasticsearch: {<<: *site, number-of-shards: 0}\n",
                  {},
                  {"elasticsearch.number-of-shards has an unexpected value: 0"}},
        ParseCase{"MergeKeyNotAMapping",
                  "elasticsearch:\n  <<: 5\n",
                  {"configuration is not valid YAML: line 2, column 7: the value of a merge key "
                   "<< must be a mapping or a list of mappings"},
                  {}},
        ParseCase{"QuotedMergeKeyIsAKey", Block(kGood + "  \"<<\": {port: 0}\n"), {}, {}},
        // Every document, a later one overriding an earlier one key by key.
        ParseCase{"BlockInSecondDocument", "server:\n  port: 8671\n---\n" + Block(kGood), {}, {}},
        ParseCase{"LaterDocumentOverridesKeyByKey",
                  Block(kGood) + "---\nelasticsearch:\n  port: 0\n---\n",
                  {"elasticsearch.port 0 is out of range"},
                  {}},
        ParseCase{"EmptyLaterBlockLeavesTheFirst", Block(kGood) + "---\nelasticsearch:\n", {}, {}},
        ParseCase{"ProfileDocumentWithoutBlockIgnored",
                  Block(kGood) + "---\nspring.config.activate.on-profile: dev\nlogging: {}\n",
                  {},
                  {}},
        ParseCase{"BlockInProfileDocument",
                  Block(kGood) + "---\nspring:\n  config.activate:\n    on-profile: [dev, qa]\n" +
                      "elasticsearch:\n  host: dev.example\n",
                  {"the elasticsearch block at line 15 is in a document that the search service "
                   "reads only when spring.config.activate.on-profile is [dev qa]; oxa_ctl cannot "
                   "tell whether it does: move the block into a document without that condition"},
                  {}},
        ParseCase{"BlockInLegacyProfileDocument",
                  "spring:\n  profiles: prod\n" + Block(kGood),
                  {"the elasticsearch block at line 5 is in a document that the search service "
                   "reads only when spring.profiles is prod; oxa_ctl cannot tell whether it does: "
                   "move the block into a document without that condition"},
                  {}},
        ParseCase{"SecondDocumentNotAMapping",
                  Block(kGood) + "---\n- a\n",
                  {"configuration is not valid YAML: the document is not a mapping of keys to "
                   "values (document 2)"},
                  {}},
        ParseCase{"DuplicateKey",
                  Block(kGood + "  host: other\n"),
                  {"configuration is not valid YAML: line 11, column 3: mapping key \"host\" "
                   "already defined at line 4, column 3"},
                  {}},
        ParseCase{"ShardsMapping",
                  GoodWith("number-of-shards: 1", "number-of-shards: {b: 2, a: 1}"),
                  {},
                  {"elasticsearch.number-of-shards has an unexpected value: map[a:1 b:2]"}}),
    CaseName<ParseCase>);

// Hosts that a YAML reader would take for another type when written plain.
TEST(HostRoundTrip, WrittenQuotedAndReadBackAsText) {
  // Written plain, "null" would be read as no value, "1e3" as a number, and "on", "no" or "y" as a
  // truth value by readers that follow YAML 1.1.
  for (std::string host :
       {"null", "Null", "1e3", "on", "no", "off", "y", "true", "0x1f", "1:2:3:4:5:6:7:8", "::1",
        "fe80::1", "2001:db8::1.2.3.4", "10.0.0.5", "es-1.example"}) {
    SCOPED_TRACE(host);
    auto edit = SetElasticsearchBlock("server:\n  port: 8671\n", {host, 9200, "oxa", "pw"});
    ASSERT_TRUE(edit) << edit.error().text();
    EXPECT_TRUE(core::Contains(edit->text, "\n  host: \"" + host + "\"\n")) << edit->text;
    auto back = parseSearchEsConfig(edit->text);
    EXPECT_TRUE(back.problems.empty()) << core::Join(back.problems, "; ");
    // Stops here if there is no configuration, since the next line looks inside it.
    ASSERT_TRUE(back.config.has_value());
    EXPECT_EQ(back.config->Host, host);
  }
}

// Text that can't be parsed gives one problem and nothing else: no complaints about missing keys,
// which could not be judged anyway.
TEST(Validate, BrokenYamlStopsEverything) {
  auto r = parseSearchEsConfig("elasticsearch:\n  host: [unclosed\n");
  // Must be an ASSERT, as the next line reads the first element.
  ASSERT_EQ(r.problems.size(), 1u);
  // Only the fixed start is compared; the rest is the YAML parser's own account of the error.
  EXPECT_TRUE(r.problems[0].starts_with("configuration is not valid YAML: ")) << r.problems[0];
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_FALSE(r.config.has_value());
}

// Two routes to a message are tried. The unclosed bracket makes the parsing itself fail, where an
// error could quote the source, and the second body parses but has a bad port and scheme, so the
// messages come from the checks on single keys.
TEST(Validate, NoTextNamesThePassword) {
  for (std::string body : {std::string("  password: s3cr3t-value\n  port: [\n"),
                           std::string("  password: s3cr3t-value\n  port: x\n  scheme: ftp\n")}) {
    auto r = parseSearchEsConfig(Block(body));
    // Searches for the first part of the password only, so a message that cut the value short
    // would be caught too.
    for (const auto& t : r.problems) EXPECT_FALSE(core::Contains(t, "s3cr3t")) << t;
    for (const auto& t : r.warnings) EXPECT_FALSE(core::Contains(t, "s3cr3t")) << t;
  }
}

}  // namespace
}  // namespace search
