#include "backup/databases/mongo_names.h"

#include <gtest/gtest.h>

namespace backup {
namespace {

TEST(MongoNames, OnlyANameThatMatchesItselfAloneIsTaken) {
  struct Case {
    std::string name;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {"images", std::nullopt},
      {"content-2024_old", std::nullopt},
      {std::string(63, 'a'), std::nullopt},
      {"", "it is empty"},
      {std::string(64, 'a'), "it is longer than 63 bytes"},
      // The pattern's wildcard: "*" would restore every database.
      {"*", "it holds \"*\""},
      {"ima*", "it holds \"*\""},
      {"a.b", "it holds \".\""},
      {"a/b", "it holds \"/\""},
      {"a\\b", "it holds \"\\\\\""},
      {"a b", "it holds \" \""},
      {"a$b", "it holds \"$\""},
      {"a\"b", "it holds \"\\\"\""},
      {"a\nb", "it holds a control character"},
      {std::string("a\0b", 3), "it holds a control character"},
  };
  for (const auto& c : cases) EXPECT_EQ(mongoDBNameProblem(c.name), c.problem) << c.name;
}

TEST(MongoNames, RestoreIsLimitedToTheDatabase) {
  EXPECT_EQ(mongorestoreArgs("content"),
            (std::vector<std::string>{"mongorestore", "--gzip", "--archive", "--drop",
                                      "--nsInclude", "content.*"}));
}

TEST(MongoNames, PutBackLineDropsThenLoadsTheDumpQuotedForTheShell) {
  EXPECT_EQ(
      mongoPutBackCommandLine("mongosh", "content", "/tmp/oxa-restore-x1/safety-1.archive.gz"),
      "mongosh --quiet --eval 'db.getSiblingDB(\"content\").dropDatabase().ok' && "
      "mongorestore --gzip --archive=/tmp/oxa-restore-x1/safety-1.archive.gz --drop "
      "--nsInclude 'content.*'");
  // A database that did not exist before is only dropped.
  EXPECT_EQ(mongoPutBackCommandLine("mongo", "content", ""),
            "mongo --quiet --eval 'db.getSiblingDB(\"content\").dropDatabase().ok'");
  EXPECT_EQ(mongoPutBackCommandLine("mongosh", "it's", "/tmp/d 1/s.gz"),
            "mongosh --quiet --eval 'db.getSiblingDB(\"it'\\''s\").dropDatabase().ok' && "
            "mongorestore --gzip '--archive=/tmp/d 1/s.gz' --drop --nsInclude 'it'\\''s.*'");
}

}  // namespace
}  // namespace backup
