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
