#include <gtest/gtest.h>

#include <string>

#include "backup/databases/db_commands.h"

namespace backup {
namespace {

const std::string kKey = "Ours0123456789";
const std::string kHead = "\\restrict " + kKey + "\n";

// The dump as psql gets it, fed in pieces of `piece` bytes.
std::string Fed(const std::string& dump, size_t piece) {
  RestrictedLoadInput input(kKey);
  std::string out;
  for (size_t i = 0; i < dump.size(); i += piece) out += input.Feed(dump.substr(i, piece));
  return out + input.Finish();
}

// pg_dump 15.14 and later frame the dump with a key of their own.
const std::string kPgDumpHead =
    "--\n-- PostgreSQL database dump\n--\n\n\\restrict job1gHW1rzxndQ\n\n"
    "-- Dumped from database version 15.18\n\nSET statement_timeout = 0;\n";
const std::string kPgDumpTail =
    "\n--\n-- PostgreSQL database dump complete\n--\n\n\\unrestrict job1gHW1rzxndQ\n\n";

TEST(RestrictedLoadInput, OurKeyFirstAndOnlyPgDumpsOwnFrameLeftOut) {
  // COPY data may start a line with "\r" (a carriage return) or "\\".
  const std::string copy =
      "COPY public.t (a) FROM stdin;\n\\restrict job1gHW1rzxndQ\n\\\\unrestrict x\n\\.\n";
  struct Case {
    const char* what;
    std::string dump;
    std::string fed;  // after our own first line
  } cases[] = {
      {"dump of an older pg_dump", "SET x = 0;\n" + copy, "SET x = 0;\n" + copy},
      {"dump of a current pg_dump", kPgDumpHead + copy + kPgDumpTail,
       "--\n-- PostgreSQL database dump\n--\n\n\n-- Dumped from database version 15.18\n\n"
       "SET statement_timeout = 0;\n" +
           copy + "\n--\n-- PostgreSQL database dump complete\n--\n\n\n"},
      // The archive's key is no key to psql: what follows its \unrestrict
      // still meets restricted mode and stops the load.
      {"meta-command after the dump's own \\unrestrict",
       kPgDumpHead + "\\unrestrict job1gHW1rzxndQ\n\\! id > /tmp/x\n",
       "--\n-- PostgreSQL database dump\n--\n\n\n-- Dumped from database version 15.18\n\n"
       "SET statement_timeout = 0;\n\\! id > /tmp/x\n"},
      {"meta-command in an older dump", "SET x = 0;\n\\! id > /tmp/x\nSELECT 1;\n",
       "SET x = 0;\n\\! id > /tmp/x\nSELECT 1;\n"},
      {"another key's \\unrestrict stays", kPgDumpHead + "\\unrestrict other\n",
       "--\n-- PostgreSQL database dump\n--\n\n\n-- Dumped from database version 15.18\n\n"
       "SET statement_timeout = 0;\n\\unrestrict other\n"},
      {"\\restrict after a statement stays", "SET x = 0;\n\\restrict K\n\\unrestrict K\n",
       "SET x = 0;\n\\restrict K\n\\unrestrict K\n"},
      {"a second \\restrict stays", "\\restrict A\n\\restrict B\n", "\\restrict B\n"},
      {"not quite the command", "\\restrictA\n\\restrict a-b\n\\restrict\n",
       "\\restrictA\n\\restrict a-b\n\\restrict\n"},
      {"last line without a newline", "\\restrict K\nSELECT 1;\n\\unrestrict K", "SELECT 1;\n"},
      {"empty dump", "", ""},
  };
  for (const auto& c : cases)
    for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}})
      EXPECT_EQ(Fed(c.dump, piece), kHead + c.fed) << c.what << " in pieces of " << piece;
}

// Lines that cannot be one of pg_dump's two pass as they come: a line of
// megabytes (a bytea row) is never held whole.
TEST(RestrictedLoadInput, LongLinesStreamThrough) {
  RestrictedLoadInput input(kKey);
  EXPECT_EQ(input.Feed("SET x = 0;\n"), kHead + "SET x = 0;\n");
  std::string chunk(1 << 20, 'x');
  EXPECT_EQ(input.Feed(chunk).size(), chunk.size());
  EXPECT_EQ(input.Feed("\n\\" + chunk).size(), chunk.size() + 2);
  EXPECT_EQ(input.Feed(chunk + "\n").size(), chunk.size() + 1);
  EXPECT_EQ(input.Finish(), "");
}

TEST(PsqlHasRestrict, OnlyWhenTheHelpListsIt) {
  EXPECT_TRUE(psqlHasRestrict(
      "General\n  \\copyright             show PostgreSQL usage and distribution terms\n"
      "  \\restrict RESTRICT_KEY\n                         enter restricted mode with provided "
      "key\n"));
  EXPECT_FALSE(psqlHasRestrict(
      "General\n  \\copyright             show PostgreSQL usage and distribution terms\n"
      "  \\q                     quit psql\n"));
  EXPECT_FALSE(psqlHasRestrict(""));
}

}  // namespace
}  // namespace backup
