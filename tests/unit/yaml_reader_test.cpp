#include "core/yaml_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "backup/format/archive.h"
#include "catalog/oxa_manager.h"
#include "core/text.h"
#include "search/search_config.h"
#include "setup/common_config_edit.h"

namespace core {
namespace {

std::string Repeat(std::string_view s, size_t n, std::string_view sep = "") {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += sep;
    out += s;
  }
  return out;
}

// A hostile value: `defs` are top-level lines that come first, `value` stands
// where the reader looks.
struct Bomb {
  const char* name;
  std::string defs;
  std::string value;
  bool has_alias;
  const char* bounded_error;  // with aliases allowed
};

// Nine levels of nine aliases: about 387 million nodes once expanded.
std::string Laughs() {
  std::string out = "l0: &l0 \"" + std::string(10, 'x') + "\"\n";
  for (int i = 1; i <= 8; ++i)
    out += fmt::format("l{}: &l{} [{}]\n", i, i, Repeat(fmt::format("*l{}", i - 1), 9, ","));
  return out;
}

const std::vector<Bomb>& Bombs() {
  static const std::vector<Bomb> bombs{
      {"BillionLaughs", Laughs(), "[" + Repeat("*l8", 9, ",") + "]", true,
       "aliases expand it to more than 400000 nodes"},
      // 20 KB of aliases to a 10 KiB string: 20 MB of text for a walker.
      {"LongStringRepeated", "s: &s " + std::string(10240, 'x') + "\n",
       "[" + Repeat("*s", 2000, ",") + "]", true, "aliases expand it to more than 16 MiB of text"},
      {"SelfReferenceInList", "", "&r [*r]", true, "alias *r at line"},
      {"SelfReferenceInMap", "", "&m {a: [1, {b: *m}]}", true, "refers to a node that contains it"},
      {"DeepNesting", "", Repeat("[", 100000) + Repeat("]", 100000), false,
       "nested deeper than 64 levels"},
      {"ManyNodes", "", "[" + Repeat("a", 150000, ",") + "]", false, "more than 100000 nodes"},
  };
  return bombs;
}

// Every reader of outside YAML, with the text of its refusal (empty when it
// accepted the document).
struct Reader {
  const char* name;
  bool refuses_aliases;
  std::function<std::string(const Bomb&)> read;
};

const std::vector<Reader>& Readers() {
  static const std::vector<Reader> readers{
      {"Manifest", true,
       [](const Bomb& b) {
         auto m = backup::ParseManifest(b.defs + "postgres_dbs: " + b.value + "\n");
         return m ? std::string() : m.error().text();
       }},
      {"SearchConfig", false,
       [](const Bomb& b) {
         // Under the one value the doctor renders whole when it is unexpected.
         auto r = search::parseSearchEsConfig(
             b.defs +
             "elasticsearch:\n  host: h\n  port: 9200\n  scheme: http\n  username: u\n"
             "  password: p\n  number-of-shards: 1\n  refresh-interval: " +
             b.value + "\n");
         EXPECT_EQ(r.problems.size(), 1u);
         EXPECT_FALSE(r.config.has_value());
         if (r.problems.empty()) return std::string();
         EXPECT_TRUE(r.problems[0].starts_with("configuration is refused: ")) << r.problems[0];
         return r.problems[0];
       }},
      {"Catalogue", true,
       [](const Bomb& b) {
         auto cs = catalog::NewConfigService(b.defs + "oxa_base_services: " + b.value + "\n");
         return cs ? std::string() : cs.error().text();
       }},
  };
  return readers;
}

TEST(YamlBombs, EveryReaderRefusesEveryBomb) {
  for (const auto& reader : Readers()) {
    for (const auto& bomb : Bombs()) {
      SCOPED_TRACE(std::string(reader.name) + " / " + bomb.name);
      std::string err = reader.read(bomb);
      std::string want = reader.refuses_aliases && bomb.has_alias
                             ? "aliases are not allowed in this file (alias *"
                             : bomb.bounded_error;
      EXPECT_TRUE(Contains(err, want)) << err;
    }
  }
}

// libyaml ends a line at U+2028, U+2029 and U+0085 as YAML 1.1 says. A
// document start hidden behind one starts a document for every reader: one
// that expects a single document refuses it, one that reads all reads it
// with the bounds.
TEST(YamlBombs, LineBreaksBeyondAsciiHideNothing) {
  const Bomb& bomb = Bombs()[1];  // the long string repeated
  for (const char* lb : {"\u2028", "\u2029", "\u0085"}) {
    SCOPED_TRACE(fmt::format("{:02x}", static_cast<unsigned char>(lb[1])));
    const std::string hidden = std::string("note: x") + lb + "---\n" + bomb.defs;

    auto m = backup::ParseManifest("created_at: \"c\"\n" + hidden + "postgres_dbs: " + bomb.value +
                                   "\n");
    ASSERT_FALSE(m) << m->PostgresDBs.size();
    EXPECT_EQ(m.error().text(),
              "a second YAML document starts at line 3, column 1: a file of this kind holds one");

    // The search service reads every document, and so does its reader.
    auto r = search::parseSearchEsConfig(
        "elasticsearch:\n  host: h\n  port: 9200\n  scheme: http\n  username: u\n"
        "  password: p\n" +
        hidden + "bomb: " + bomb.value + "\n");
    EXPECT_EQ(r.problems, (std::vector<std::string>{
                              "configuration is refused: aliases expand it to more than 16 MiB "
                              "of text (at line 10, column 4922)"}));

    auto split = LoadYaml(std::string("a: x") + lb + "b: y\n", kConfigYaml);
    ASSERT_TRUE(split) << split.error().text();
    EXPECT_EQ((*split)["a"].Scalar(), "x");
    EXPECT_EQ((*split)["b"].Scalar(), "y");
  }
}

// The edit of mongod.conf is checked by reading the result back; a file the
// reader refuses is edited as text, like one that does not parse.
TEST(YamlBombs, MongodConfEditFinishesOnEveryBomb) {
  for (const auto& bomb : Bombs()) {
    SCOPED_TRACE(bomb.name);
    auto r = setup::AddMongoCacheBlock(bomb.defs + "net: " + bomb.value +
                                       "\nstorage:\n  dbPath: /var/lib/mongodb\n");
    EXPECT_EQ(r.kind, setup::MongoEdit::kChanged) << r.problem;
    EXPECT_TRUE(Contains(r.text, setup::kMongoCacheBlock));
  }
}

TEST(YamlReader, RefusalsAreMarkedAndSayWhere) {
  auto self = LoadYaml("a: 1\nb: &r [*r]\n", kConfigYaml);
  ASSERT_FALSE(self);
  EXPECT_TRUE(self.error().is(ErrorKind::kYamlRefused));
  EXPECT_EQ(self.error().text(),
            "alias *r at line 2, column 8 refers to a node that contains it: write the value "
            "out instead");

  auto own = LoadYaml("a: &x 1\nb: *x\n", kOwnYaml);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().text(),
            "aliases are not allowed in this file (alias *x at line 2, column 4)");

  auto big = LoadYaml(std::string((1 << 20) + 1, '#'), kOwnYaml);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().is(ErrorKind::kYamlRefused));
  EXPECT_EQ(big.error().text(), "larger than 1 MiB, more than a file of this kind holds");

  // A syntax error keeps the parser's own words and is no refusal.
  auto broken = LoadYaml("a: [unclosed\n", kConfigYaml);
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().is(ErrorKind::kYamlRefused));
  EXPECT_TRUE(Contains(broken.error().text(), "line")) << broken.error().text();
}

TEST(YamlReader, DocumentsOfAStream) {
  auto all = LoadYamlDocuments("a: 1\n---\nb: 2\n--- 3\n...\n", kConfigYaml);
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[1]["b"].Scalar(), "2");
  EXPECT_EQ((*all)[2].Scalar(), "3");
  EXPECT_TRUE(LoadYamlDocuments("# nothing\n", kConfigYaml)->empty());

  // Where one document is expected, a second one is refused before it is read.
  auto one = LoadYaml("a: 1\n---\n[unclosed\n", kOwnYaml);
  ASSERT_FALSE(one);
  EXPECT_TRUE(one.error().is(ErrorKind::kYamlRefused));
  EXPECT_EQ(one.error().text(),
            "a second YAML document starts at line 2, column 1: a file of this kind holds one");
  EXPECT_TRUE(LoadYaml("a: 1\n...\n", kOwnYaml));
  EXPECT_TRUE(LoadYaml("", kOwnYaml)->IsNull());

  // Anchors belong to their document; the bounds hold for all together.
  auto cross = LoadYamlDocuments("a: &x 1\n---\nb: *x\n", kConfigYaml);
  ASSERT_FALSE(cross);
  EXPECT_EQ(cross.error().text(), "line 3, column 4: alias *x names no anchor before it");
  const YamlLimits three{.max_nodes = 3};
  EXPECT_TRUE(LoadYamlDocuments("a\n---\nb\n---\nc\n", three));
  EXPECT_FALSE(LoadYamlDocuments("a\n---\nb\n---\nc\n---\nd\n", three));
}

// What each scalar is before any caller types it.
TEST(YamlReader, ScalarsNullsTagsAndKeys) {
  struct Case {
    const char* text;  // the value of key v
    YamlNode::Type type;
    const char* scalar;
    const char* tag;
  };
  using T = YamlNode::Type;
  const Case cases[] = {
      {"v:", T::kNull, "", ""},
      {"v: ~", T::kNull, "", ""},
      {"v: Null", T::kNull, "", ""},
      {"v: !!null x", T::kNull, "", "tag:yaml.org,2002:null"},
      {"v: \"null\"", T::kScalar, "null", "!"},
      {"v: ''", T::kScalar, "", "!"},
      {"v: !!str 12", T::kScalar, "12", "tag:yaml.org,2002:str"},
      {"v: 12", T::kScalar, "12", ""},
      {"v: |\n  two\n  lines\n", T::kScalar, "two\nlines\n", "!"},
      // A stray byte is one replacement character: lines and columns stay.
      {"v: caf\xe9", T::kScalar, "caf\xef\xbf\xbd", ""},
      {"v: [a]", T::kSequence, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = LoadYaml(c.text, kConfigYaml);
    ASSERT_TRUE(r) << r.error().text();
    YamlNode v = (*r)["v"];
    EXPECT_EQ(v.type(), c.type);
    EXPECT_EQ(v.Scalar(), c.scalar);
    EXPECT_EQ(v.Tag(), c.tag);
  }
  auto stray = LoadYaml("a: [\xff\xfe, b\n", kConfigYaml);
  ASSERT_FALSE(stray);
  EXPECT_EQ(stray.error().text(),
            "line 2, column 1: did not find expected ',' or ']' (while parsing a flow sequence "
            "that starts at line 1, column 4)");

  // Two equal keys: readers disagree on which counts, so the file is refused.
  for (const char* dup : {"a: 1\nb: 2\na: 3\n", "a: 1\nb: 2\n\"a\": 3\n"}) {
    auto r = LoadYaml(dup, kConfigYaml);
    ASSERT_FALSE(r) << dup;
    EXPECT_EQ(r.error().text(),
              "line 3, column 1: mapping key \"a\" already defined at line 1, column 1");
  }
}

TEST(YamlReader, MergeKeysOnlyWhereAsked) {
  const std::string text = "b: &b {x: 1, y: 2}\nm:\n  <<: *b\n  y: 3\n";
  auto kept = LoadYaml(text, kConfigYaml);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_TRUE((*kept)["m"]["<<"].IsMap());
  EXPECT_FALSE((*kept)["m"]["x"]);

  auto merged = LoadYaml(text, kSpringYaml);
  ASSERT_TRUE(merged) << merged.error().text();
  YamlNode m = (*merged)["m"];
  EXPECT_FALSE(m["<<"]);
  EXPECT_EQ(m["x"].Scalar(), "1");
  EXPECT_EQ(m["y"].Scalar(), "3");
  EXPECT_EQ(m.Members().size(), 2u);
  // The anchored mapping itself is not changed by the merge.
  EXPECT_EQ((*merged)["b"]["y"].Scalar(), "2");
}

TEST(YamlReader, OverlayMergesMappingsKeyByKey) {
  auto docs = LoadYamlDocuments(
      "e: {a: 1, n: {x: 1, y: 1}, l: [1, 2]}\n---\ne: {n: {y: 2}, l: [3], z: 9}\n---\ne:\n",
      kConfigYaml);
  ASSERT_TRUE(docs) << docs.error().text();
  YamlNode e;
  for (const auto& d : *docs) e = YamlOverlay(e, d["e"]);
  EXPECT_EQ(e["a"].Scalar(), "1");
  EXPECT_EQ(e["n"]["x"].Scalar(), "1");
  EXPECT_EQ(e["n"]["y"].Scalar(), "2");
  ASSERT_EQ(e["l"].Items().size(), 1u);  // a list is replaced whole
  EXPECT_EQ(e["z"].Scalar(), "9");
}

TEST(YamlReader, EachBoundHoldsAtItsEdge) {
  const YamlLimits small{.max_bytes = 100,
                         .max_nodes = 8,
                         .max_depth = 3,
                         .max_expanded_nodes = 12,
                         .max_expanded_bytes = 10};
  struct Case {
    std::string text;
    const char* error;  // empty: accepted
  };
  const std::vector<Case> cases{
      {"[[[a]]]", ""},
      {"[[[[a]]]]", "nested deeper than 3 levels (at line 1, column 4)"},
      {"[a, b, c, d, e, f, g]", ""},
      {"[a, b, c, d, e, f, g, h]", "more than 8 nodes (at line 1, column 23)"},
      // An alias costs what its anchor holds: 1 + 3 + 2 x 3 + 2 = 12 nodes.
      {"[&a [x, y], *a, *a, z, w]", ""},
      {"[&a [x, y], *a, *a, *a]", "aliases expand it to more than 12 nodes (at line 1, column 21)"},
      {"[&s abcde, *s]", ""},
      {"[&s abcde, *s, q]", "aliases expand it to more than 10 bytes of text"},
      // A redefined anchor: an alias means the newest one (the first would be 14 nodes).
      {"[&a [x, y, z], &a q, *a, *a]", ""},
      {"[&a [&a x, *a], *a, *a, *a]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = LoadYaml(c.text, small);
    if (c.error[0] == '\0') {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
    }
  }
}

// A large Spring configuration with the anchors such files use passes the
// bounds for configurations and reads back with its aliases resolved.
TEST(YamlReader, RealConfigurationsPass) {
  std::string text =
      "defaults: &pool\n  maximum-pool-size: 10\n  minimum-idle: 2\n  idle-timeout: 30000\n";
  for (int i = 0; text.size() < 400 * 1024; ++i)
    text += fmt::format(
        "tenant{}:\n  datasource:\n    url: jdbc:postgresql://db{}.example:5432/oxa_{}\n"
        "    username: oxa\n    password: \"secret-{}\"\n    hikari: *pool\n"
        "  features: [search, vod, logging]  # per tenant\n",
        i, i, i, i);
  auto r = LoadYaml(text, kConfigYaml);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["tenant7"]["datasource"]["hikari"]["minimum-idle"].Scalar(), "2");
}

}  // namespace
}  // namespace core
