// What backup and restore tell the operator about sizes: the summary of a
// verified archive and the free-space warnings.
#include <gtest/gtest.h>

#include "backup/backup.h"
#include "backup/databases/space_check.h"
#include "core/text.h"

namespace backup {
namespace {

// The unit is picked from the exact byte count before rounding. 1048575 bytes is one short of a
// megabyte, so it stays in KB and rounds up to 1024.0 instead of turning into 1.0 MB. KB is the
// smallest unit and GB the largest, so two terabytes read as 2048.0 GB.
TEST(SizeTextTest, LargestUnitThatKeepsOneOrMore) {
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0.0 KB"},
      {512, "0.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1572864, "1.5 MB"},
      {1073741824ull * 3 / 2, "1.5 GB"},
      {1099511627776ull * 2, "2048.0 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::SizeText(c.bytes), c.text) << c.bytes;
}

TEST(VerifySummaryTest, OneLineOfWhatTheArchiveHolds) {
  backupManifest full{.CreatedAt = "2026-08-01T03:00:00+02:00",
                      .OxaCtlVersion = "26.08.1",
                      .PostgresDBs = {"balo-oxa", "balo-oxa-vod"},
                      .MongoDBs = {"images"},
                      .HasTokens = true};
  // With no field set, the summary must still be one whole line: the missing texts read "unknown",
  // the empty lists "none", the tokens "not included".
  backupManifest empty;
  // Each value holds a character that the summary itself uses as structure: a newline ends the
  // line, a space separates list names, and a bracket closes the list. Such values are expected in
  // quotes, with the newline spelled out, while plain names stay bare.
  backupManifest hostile{.CreatedAt = "today\nArchive verified: fake",
                         .OxaCtlVersion = "1 2",
                         .PostgresDBs = {"a b", "x]"}};
  struct Case {
    const backupManifest* m;
    // Sizes go through the same rounding as above: 700 / 1024 is 0.68, shown as 0.7 KB.
    uint64_t size;
    std::string text;
  } cases[] = {
      {&full, 3 << 20,
       "Archive verified: /b.tar.gz (3.0 MB), created 2026-08-01T03:00:00+02:00 by oxa_ctl "
       "26.08.1; postgres: 2 databases [balo-oxa balo-oxa-vod]; mongo: 1 database [images]; "
       "tokens: included"},
      {&empty, 700,
       "Archive verified: /b.tar.gz (0.7 KB), created unknown by oxa_ctl unknown; postgres: "
       "none; mongo: none; tokens: not included"},
      // Values from the archive can neither break the line nor blur a list.
      {&hostile, 0,
       "Archive verified: /b.tar.gz (0.0 KB), created \"today\\nArchive verified: fake\" by "
       "oxa_ctl \"1 2\"; postgres: 2 databases [\"a b\" \"x]\"]; mongo: none; tokens: not "
       "included"},
  };
  for (const auto& c : cases) EXPECT_EQ(VerifySummary("/b.tar.gz", *c.m, c.size), c.text);
}

TEST(SpaceShortfallsTest, WarnsPerFileSystemBelowTheNeed) {
  const uint64_t mb = 1 << 20;
  // The third value is the free space and the last one identifies the file system; places with
  // equal numbers are judged together.
  SpacePlace roomy{"archive", "/srv/b", 100 * mb, 1};
  SpacePlace small{"archive", "/srv/small", mb / 2, 2};
  SpacePlace staging_roomy{"staging directory", "/tmp", 100 * mb, 3};
  SpacePlace staging_small{"staging directory", "/tmp", 2 * mb, 3};
  // This place shares number 2 with the small archive place. The pair yields one warning that
  // names both labels but takes the path from the first, and the need stays 10.0 MB instead of
  // being doubled.
  SpacePlace staging_beside_small{"staging directory", "/srv/small/tmp", mb / 2, 2};
  struct Case {
    uint64_t need;
    std::vector<SpacePlace> places;
    std::vector<std::string> warnings;
  } cases[] = {
      {10 * mb, {roomy, staging_roomy}, {}},
      {100 * mb, {roomy, staging_roomy}, {}},  // exactly enough
      {10 * mb,
       {small, staging_roomy},
       {"Free space may be short for the archive: /srv/small has 512.0 KB free, the databases "
        "to back up take 10.0 MB"}},
      {10 * mb,
       {roomy, staging_small},
       {"Free space may be short for the staging directory: /tmp has 2.0 MB free, the "
        "databases to back up take 10.0 MB"}},
      {10 * mb,
       {small, staging_beside_small},
       {"Free space may be short for the archive and the staging directory: /srv/small has "
        "512.0 KB free, the databases to back up take 10.0 MB"}},
      {10 * mb, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SpaceShortfalls(c.need, c.places), c.warnings);
}

// Side copies on one file system add up; each file system is judged apart.
TEST(SideSpaceShortfallsTest, SumsTheSideCopiesPerFileSystem) {
  const uint64_t mb = 1 << 20;
  const std::string tail = " now, and the restore loads a second copy beside them";
  // The second value is what the place adds to the need, the third is the free space. This entry
  // adds 0, so alone it can't cause a warning.
  SidePlace data{"/var/lib/postgresql/15/main", 0, 30 * mb, 1};
  SidePlace main_db{"/var/lib/postgresql/15/main", 20 * mb, 30 * mb, 1};
  SidePlace vod_db{"/var/lib/postgresql/15/main", 15 * mb, 30 * mb, 1};
  // On file system 2 only these 15 MB count against 10 MB free, while the 20 MB on file system 1
  // still fit into 30. Moved to file system 1, as vod_db is, they make 20 + 15 = 35 MB and exceed
  // it.
  SidePlace vod_elsewhere{"/srv/pg", 15 * mb, 10 * mb, 2};
  struct Case {
    std::vector<SidePlace> places;
    std::vector<std::string> warnings;
  } cases[] = {
      {{data, main_db}, {}},
      {{data, main_db, vod_db},
       {"Free space may be short for the side databases: /var/lib/postgresql/15/main has 30.0 "
        "MB free, the databases to restore take 35.0 MB" +
        tail}},
      {{data, main_db, vod_elsewhere},
       {"Free space may be short for the side databases: /srv/pg has 10.0 MB free, the "
        "databases to restore take 15.0 MB" +
        tail}},
      {{data}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SideSpaceShortfalls(c.places), c.warnings);
}

}  // namespace
}  // namespace backup
