/*
 * Checks how leftover multipart uploads in an S3 store are picked for aborting. StoreTime turns
 * the store's time text into seconds, and StaleUploads uses such times, the key and the current
 * time to choose. A time that can't be read keeps an upload off the list, so doubt means it is
 * left alone.
 */
#include <gtest/gtest.h>

#include "backup/storage/s3/s3_storage.h"

namespace backup::storage {
namespace {

// Only UTC with a "Z" is accepted. A fraction needs digits and is cut off, not rounded:
// 23:59:59.123456 stays at second 59.
TEST(StoreTime, ReadsTheStoresTimesAndRefusesOthers) {
  EXPECT_EQ(StoreTime("2027-01-01T00:00:00.000Z"), 1798761600);
  EXPECT_EQ(StoreTime("2027-01-01T00:00:01Z"), 1798761601);
  EXPECT_EQ(StoreTime("2026-12-31T23:59:59.123456Z"), 1798761599);
  for (const char* bad : {"", "2027-01-01", "2027-01-01T00:00:00", "2027-01-01T00:00:00+01:00",
                          "2027-13-01T00:00:00Z", "2027-01-01T24:00:00Z", "2027-01-01T00:00:00.Z",
                          "2027-01-01T00:00:00.1xZ", "Fri, 01 Jan 2027 00:00:00 GMT"})
    EXPECT_FALSE(StoreTime(bad)) << bad;
}

TEST(StaleUploads, OnlyDayOldUploadsOfOurArchivesDirectlyInThePrefix) {
  const time_t now = *StoreTime("2027-01-10T12:00:00Z");
  // One second either side of the 24-hour limit, which falls at 12:00:00 on 9 January.
  const std::string old = "2027-01-09T11:59:59.000Z", young = "2027-01-09T12:00:01.000Z";
  struct Case {
    std::string key, initiated;
    bool aborted;
  } cases[] = {
      {"p/oxa-backup-20270101-000000.tar.gz", old, true},
      {"p/oxa-backup-20270101-000000.tar.gz.age", old, true},
      {"p/nightly.tar.gz", old, true},                        // the name this run writes
      {"p/oxa-backup-20270101-000000.tar.gz", young, false},  // may be a run under way
      {"p/oxa-backup-mine.tar.gz", old, false},               // no time stamp
      {"p/notes.txt", old, false},
      {"p/below/oxa-backup-20270101-000000.tar.gz", old, false},
      {"other/oxa-backup-20270101-000000.tar.gz", old, false},
      {"p/oxa-backup-20270101-000000.tar.gz", "yesterday", false},
  };
  std::vector<objstore::MultipartUpload> uploads;
  for (size_t i = 0; i < std::size(cases); ++i)
    uploads.push_back({cases[i].key, "id" + std::to_string(i), cases[i].initiated});
  // Ids number the cases, so a mismatch points to its row; order counts too.
  std::vector<std::string> got;
  for (const auto& u : StaleUploads(uploads, "p/", "nightly.tar.gz", now))
    got.push_back(u.upload_id);
  std::vector<std::string> want;
  for (size_t i = 0; i < std::size(cases); ++i)
    if (cases[i].aborted) want.push_back("id" + std::to_string(i));
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace backup::storage
