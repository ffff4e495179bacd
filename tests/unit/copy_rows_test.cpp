#include "backup/databases/copy_rows.h"

#include <gtest/gtest.h>

#include <string>

#include "backup/databases/db_commands.h"

namespace backup {
namespace {

// A dump as pg_dump writes it: a table with rows whose data holds what
// looks like markers, an empty table, a quoted name, and COPY text outside
// a block (a function body).
const std::string kDump =
    "\\restrict abc\n"
    "SET client_encoding = 'UTF8';\n"
    "CREATE FUNCTION public.f() RETURNS text AS $$ SELECT 'COPY public.x (a) FROM stdin;' $$;\n"
    "COPY public.items (id, note) FROM stdin;\n"
    "1\tplain\n"
    "2\t\\\\.\n"
    "3\ta\\nnewline escaped\n"
    "4\t\\.x\n"
    "5\t\n"
    "\\.\n"
    "COPY public.empty (id) FROM stdin;\n"
    "\\.\n"
    "COPY \"Odd Schema\".\"My \"\"T\"\"\" (id) FROM stdin;\n"
    "\n"
    "\\N\n"
    "\\.\n"
    "\n"
    "SELECT pg_catalog.setval('public.items_id_seq', 5, true);\n";

const TableRows kRows = {
    {"public.items", 5}, {"public.empty", 0}, {"\"Odd Schema\".\"My \"\"T\"\"\"", 2}};

TEST(CopyRowCounterTest, CountsRowsOfEachBlockHoweverTheStreamIsCut) {
  for (size_t piece : {kDump.size(), size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}}) {
    SCOPED_TRACE(piece);
    CopyRowCounter c;
    for (size_t i = 0; i < kDump.size(); i += piece)
      c.Feed(std::string_view(kDump).substr(i, piece));
    EXPECT_EQ(c.Rows(), kRows);
  }
}

// A line reading exactly like a COPY line, at the start of a line inside a
// multi-line string, function body or comment, is no block: taking it for one
// would count the statements after it as rows and lose the real table's count.
TEST(CopyRowCounterTest, IgnoresCopyLinesInsideQuotesAndComments) {
  const char* kFake = "\nCOPY public.fake (a) FROM stdin;\nSELECT 1;\n";
  const std::string kReal = "COPY public.real (a) FROM stdin;\n1\n2\n\\.\n";
  const std::string wraps[][2] = {
      {"CREATE FUNCTION public.f() RETURNS void LANGUAGE plpgsql AS $_$\nBEGIN", "END\n$_$;\n"},
      {"CREATE FUNCTION public.g() RETURNS int AS $$ SELECT 1 $$;\nDO $body$", "$body$;\n"},
      {"COMMENT ON TABLE public.real IS 'it''s", "';\n"},
      {"COMMENT ON TABLE public.real IS E'a \\' b", "';\n"},
      {"/* outer /* inner */", "*/\n"},
      {"CREATE VIEW public.\"v", "\" AS SELECT 1;\n"},
  };
  for (const auto& w : wraps) {
    SCOPED_TRACE(w[0]);
    std::string dump = w[0] + kFake + w[1] + kReal;
    for (size_t piece : {dump.size(), size_t{1}, size_t{5}}) {
      CopyRowCounter c;
      for (size_t i = 0; i < dump.size(); i += piece)
        c.Feed(std::string_view(dump).substr(i, piece));
      EXPECT_EQ(c.Rows(), (TableRows{{"public.real", 2}})) << piece;
    }
  }
  // Comments and quotes that close on their line leave the next COPY alone.
  CopyRowCounter c;
  c.Feed("-- it's a comment with $$ and /*\nSELECT '$1', a$b$ FROM t; -- \"\n" + kReal);
  EXPECT_EQ(c.Rows(), (TableRows{{"public.real", 2}}));
}

TEST(CopyRowCounterTest, RecognisesOnlyCopyFromStdinLines) {
  struct Case {
    const char* line;
    const char* target;
  };
  const Case cases[] = {
      {"COPY public.t (a, b) FROM stdin;", "public.t"},
      {"COPY public.t FROM stdin;", "public.t"},
      {"COPY \"a.b\".\"c d\" (x) FROM stdin;", "\"a.b\".\"c d\""},
      {"COPY public.t (a) FROM '/etc/passwd';", ""},
      {"COPY t (a) FROM stdin;", ""},
      {"COPY public.t (a) FROM stdin", ""},
      {"COPY public.\"unclosed (a) FROM stdin;", ""},
      {"copy public.t (a) FROM stdin;", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(CopyTarget(c.line), c.target);
  }
}

}  // namespace
}  // namespace backup

namespace backup {
namespace {

TEST(CountsTest, ReadsOnlyAnObjectOfNonNegativeCounts) {
  auto c = parseCounts("{\"public.t\": 3, \"public.\\\"Odd\\\"\": 0}\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (TableRows{{"public.t", 3}, {"public.\"Odd\"", 0}}));
  ASSERT_TRUE(parseCounts("{}"));
  for (const char* bad : {"", "[]", "{\"t\": -1}", "{\"t\": 1.5}", "{\"t\": \"3\"}", "ERROR"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseCounts(bad));
  }
}

}  // namespace
}  // namespace backup
