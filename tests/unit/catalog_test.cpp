/*
 * Pins down the built-in service catalogue from two sides: the records NewOxaManager builds from
 * kCatalogueText, and the text itself. The fixture loads a fresh manager for each of its tests, so
 * a record changed in one test does not reach the next. The NewOxaManager tests feed small
 * hand-written texts instead, to show sorting, defaults and errors apart from the real data. The
 * CatalogueText tests never load the catalogue: they walk its lines and check layout and key
 * order, which the parsed records cannot show.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "catalog/catalogue_text.h"
#include "catalog/oxa_manager.h"
#include "core/text.h"

namespace catalog {
namespace {

// Keeps the order of the list, so comparing the result with a vector checks sequence as well as
// content.
std::vector<std::string> Names(const ServiceList& l) {
  std::vector<std::string> out;
  for (const auto& s : l) out.push_back(s->Name);
  return out;
}

class BuiltInCatalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = NewOxaManager(kCatalogueText);
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use tm without
    // checking it for null.
    ASSERT_TRUE(m) << m.error().text();
    tm = std::move(*m);
  }
  std::unique_ptr<OxaManager> tm;
};

TEST_F(BuiltInCatalogue, BaseServicesInStartOrder) {
  const auto& base = tm->OxaBaseServices;
  // Must stop the test on a mismatch, because the rows below index as far as 27.
  ASSERT_EQ(base.size(), 28u);
  // Spot checks by zero-based position. Order counts from one, so the row with index 18 is the
  // record whose Order is 19.
  struct Want {
    size_t index;
    std::string name;
    int port;
  } wants[] = {
      {0, "manager-balo-auth", 8300},
      {1, "manager-balo-oxa-file", 8662},
      {2, "manager-balo-oxa-search", 8671},
      {3, "manager-balo-oxa-vod", 8678},
      {7, "manager-balo-oxa-finite-state", 8686},
      {8, "manager-balo-oxa-balo-api", 8674},
      {10, "manager-balo-oxa-epg", 8659},
      {12, "manager-balo-oxa-admin-api", 8650},
      {17, "manager-balo-oxa-report", 8668},
      {18, "gateway-balo-oxa-admin-api", 8600},
      {27, "gateway-balo-oxa-stats-api", 8623},
  };
  for (const auto& w : wants) {
    EXPECT_EQ(base[w.index]->Name, w.name) << w.index;
    EXPECT_EQ(base[w.index]->Port, w.port) << w.name;
  }
  for (size_t i = 0; i < base.size(); ++i) {
    const auto& s = *base[i];
    // The orders run from 1 to 28 without gaps or repeats; inserting a service means renumbering
    // the ones after it.
    EXPECT_EQ(s.Order, static_cast<int>(i + 1)) << s.Name;
    EXPECT_EQ(s.Unit, s.Name + ".service");
    EXPECT_TRUE(s.DefaultEnabled);
    EXPECT_FALSE(s.Installed || s.Visible || s.NeedsTokens || s.SysOpts.usermode) << s.Name;
    // Managers fill positions 0 to 17 and the other ten services follow. Rows 17 and 18 above sit
    // on both sides of that border.
    EXPECT_EQ(s.Name.starts_with("manager-balo"), i < 18) << s.Name;
  }
}

TEST_F(BuiltInCatalogue, OptionalAndCommonServices) {
  EXPECT_EQ(Names(tm->OptionalServices),
            (std::vector<std::string>{"oxa-web-player", "manager-balo-oxa-vod-vidu",
                                      "manager-balo-oxa-vod-start"}));
  for (const auto& s : tm->OptionalServices) {
    EXPECT_EQ(s->Port, 0) << s->Name;
    EXPECT_EQ(s->Unit, s->Name + ".service");
    // Comparing two booleans tests both directions: the web player must not need tokens, and the
    // other two must.
    EXPECT_EQ(s->NeedsTokens, s->Name != "oxa-web-player");
  }
  EXPECT_EQ(Names(tm->GetVisibleOptionalServices()), std::vector<std::string>{"oxa-web-player"});

  EXPECT_EQ(Names(tm->CommonServices),
            (std::vector<std::string>{"nginx", "rabbitmq-server", "postgresql", "mongodb"}));
  // The one unit here that does not follow from the service name, so it has to come from the
  // catalogue and cannot be built as Name plus ".service".
  EXPECT_EQ(tm->CommonServices[3]->Unit, "mongod.service");
  EXPECT_EQ(tm->CommonServices[0]->Unit, "nginx.service");
  for (const auto& s : tm->CommonServices) {
    EXPECT_EQ(s->Port, 0);
    // All four share Order 0, so the sequence expected above cannot come from their Order values.
    EXPECT_EQ(s->Order, 0);
    EXPECT_TRUE(s->DefaultEnabled);
    EXPECT_FALSE(s->Active || s->Enabled || s->Installed);
  }
}

TEST_F(BuiltInCatalogue, ManagerAndConfigServiceShareTheirRecords) {
  const auto& source = *tm->configService;
  ASSERT_EQ(source.GetOXAServices().size(), 28u);
  // Copies the pointer, not the record, so the write on the next line changes the record the
  // manager holds.
  auto vod = tm->OxaBaseServices[3];
  vod->Installed = true;
  int seen = 0;
  for (const auto& s : source.GetOXAServices())
    if (s->Name == "manager-balo-oxa-vod") seen += s->Installed ? 1 : 0;
  // One means that the name occurs once with the flag set. Had the config service kept its own
  // copy, the flag would still be false there and the sum 0.
  EXPECT_EQ(seen, 1);
  // Compares addresses, since two equal but separate records would drift apart after the first
  // change.
  EXPECT_EQ(source.GetOptionalServices().front().get(), tm->OptionalServices.front().get());
  EXPECT_EQ(source.GetCommonServices().back().get(), tm->CommonServices.back().get());
}

// The input lists c, a, b with orders 3, 1, 2 and must come out as a, b, c. It also leaves out the
// common_service section, which has to give an empty list and not an error, and mixes block and
// flow style entries.
TEST(NewOxaManager, SortsByOrderAndReadsEveryKey) {
  auto m = NewOxaManager(R"(oxa_base_services:
  - name: "c"
    order: 3
  - name: "a"
    order: 1
    port: 81
    unknown_key: ignored
  - name: "b"
    order: 2
    sysctl_opts:
      usermode: true
oxa_optional_services:
  - {name: "y", order: 2, visible: true}
  - {name: "x", order: 1, visible: true, needs_tokens: true}
# comments are skipped
)");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(Names((*m)->OxaBaseServices), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ((*m)->OxaBaseServices[0]->Port, 81);
  // Indexes refer to the sorted list: position 1 is "b", although it is written last in its
  // section.
  EXPECT_TRUE((*m)->OxaBaseServices[1]->SysOpts.usermode);
  EXPECT_EQ(Names((*m)->GetVisibleOptionalServices()), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE((*m)->OptionalServices[0]->NeedsTokens);
  EXPECT_TRUE((*m)->CommonServices.empty());
}

TEST(NewOxaManager, ReportsTextThatIsNotTheCatalogue) {
  // The same wrapping is expected whether the text fails as YAML or parses but has the wrong
  // shape.
  const std::string prefix = "creating config service: failed to unmarshal config data: ";
  const char* bad[] = {
      "common_service: [",                                    // not YAML
      "oxa_base_services:\n  - name: a\n    port: eighty\n",  // wrong kind of value
      "oxa_base_services: just-a-word\n",                     // a list expected
      "- a\n- b\n",                                           // a mapping expected
      "oxa_base_services:\n  - plain\n",
  };
  for (const char* text : bad) {
    auto m = NewOxaManager(text);
    ASSERT_FALSE(m) << text;
    EXPECT_TRUE(m.error().text().starts_with(prefix)) << m.error().text();
    EXPECT_GT(m.error().text().size(), prefix.size()) << "the parser's reason follows";
  }
}

// The built-in text is read by people too; keep its layout regular.
TEST(CatalogueText, Layout) {
  const std::string text(kCatalogueText);
  // Must hold before the loop, which cuts the last character as the newline. It also rules out
  // empty text, where size() - 1 would wrap around.
  ASSERT_TRUE(text.ends_with("\n"));
  EXPECT_EQ(text.find('\t'), std::string::npos);

  std::vector<std::string> top_keys;
  std::string section;
  int blank_run = 0, comments = 0;
  for (const auto& line : core::SplitKeep(text.substr(0, text.size() - 1))) {
    if (line.empty()) {
      // Only a section header resets this count. A single blank line between two entries therefore
      // passes here but is caught by the zero check at the next indented line.
      ++blank_run;
      EXPECT_EQ(blank_run, 1) << "one blank line between sections";
      continue;
    }
    if (!line.starts_with(" ")) {
      EXPECT_TRUE(line.ends_with(":")) << line;
      // The first section needs no blank line before it; each later one needs exactly one.
      EXPECT_TRUE(top_keys.empty() || blank_run == 1) << line;
      section = line.substr(0, line.size() - 1);
      top_keys.push_back(section);
      blank_run = 0;
      continue;
    }
    EXPECT_EQ(blank_run, 0) << "no blank line inside a section: " << line;
    if (line.starts_with("  #")) {
      ++comments;
      EXPECT_EQ(section, "oxa_base_services") << line;
      continue;
    }
    // Allows two shapes: an entry opening with a quoted name, or a four-space property with a
    // quoted string, a number or a boolean. "    port: 8300" passes, while a nested mapping fails
    // because its key has no value on the line.
    EXPECT_TRUE(RE2::FullMatch(
        line, R"(  - name: "[a-z0-9-]+"|    [a-z_]+: ("[a-z0-9.-]+"|\d+|true|false))"))
        << line;
  }
  EXPECT_EQ(top_keys, (std::vector<std::string>{"common_service", "oxa_base_services",
                                                "oxa_optional_services"}));
  EXPECT_GE(comments, 3);
  // The gateway banner stands right before the first gateway.
  auto gateway = text.find("  - name: \"gateway-balo");
  auto banner = text.rfind("  #", gateway);
  ASSERT_NE(banner, std::string::npos);
  // gateway points at the two spaces before the dash, so the newline ahead of them is at gateway -
  // 1. If another entry stood in between, the search from the banner would stop earlier.
  EXPECT_EQ(text.find("\n  - ", banner), gateway - 1) << "nothing between banner and gateway";
  EXPECT_NE(text.find("file, search, vod, finite-state, balo-api"), std::string::npos);
}

TEST(CatalogueText, KeyOrderPerKindOfEntry) {
  // Collect each entry's keys in order, per section.
  std::string text(kCatalogueText);
  std::string section;
  std::vector<std::pair<std::string, std::vector<std::string>>> entries;
  for (const auto& line : core::Lines(text)) {
    std::string key;
    if (!line.starts_with(" ") && line.ends_with(":")) {
      // Keeps the trailing colon, which is why the section names compared below carry one.
      section = line;
    } else if (RE2::PartialMatch(line, R"(^  - ([a-z_]+):)", &key)) {
      entries.push_back({section, {key}});
    } else if (RE2::PartialMatch(line, R"(^    ([a-z_]+):)", &key)) {
      // A property line belongs to the entry opened last.
      entries.back().second.push_back(key);
    }
  }
  // 4 common, 28 base and 3 optional entries.
  ASSERT_EQ(entries.size(), 35u);
  const std::vector<std::string> common = {
      "name", "unit", "active", "enabled", "default_enabled", "installed"};
  const std::vector<std::string> base = {"name", "unit", "port", "order", "default_enabled"};
  const std::vector<std::string> optional = {"name",    "unit",        "order", "default_enabled",
                                             "visible", "needs_tokens"};
  for (const auto& [sec, keys] : entries) {
    // Any section other than the first two counts as optional; the Layout test makes sure that
    // only three exist.
    const auto& want = sec == "common_service:"      ? common
                       : sec == "oxa_base_services:" ? base
                                                     : optional;
    // Whole vectors are compared, so a missing, extra or moved key fails. A new property has to be
    // added to every entry of its section and to the list above.
    EXPECT_EQ(keys, want) << sec << " " << keys.front();
  }
}

}  // namespace
}  // namespace catalog
