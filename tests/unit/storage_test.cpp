/*
 * Checks how backup locations are parsed, which file names count as archives, how old archives are
 * rotated out and how one archive is published to several places. The parsing and naming tests are
 * tables of inputs with expected results. The rotation and fan-out tests run against an in-memory
 * storage whose writers buffer data and publish it only on commit. Its failure switches and
 * operation log let a test force a refusal and then check what was undone, and in which order.
 */
#include <gtest/gtest.h>

#include <map>

#include "backup/backup.h"
#include "backup/storage/archive_names.h"
#include "backup/storage/fan_out.h"
#include "backup/storage/location.h"
#include "test_support.h"

namespace backup::storage {
namespace {

TEST(ParseLocation, PathsAndStoreAddresses) {
  struct Case {
    std::string text;
    bool s3;
    std::string dir, bucket, prefix, name;
  } cases[] = {
      {"", false, kDefaultBackupDir, "", "", ""},
      {"/srv/b.tar.gz", false, "/srv", "", "", "b.tar.gz"},
      {"b.tar.gz", false, "", "", "", "b.tar.gz"},
      {"/b.tar.gz", false, "/", "", "", "b.tar.gz"},
      {"/srv/backups/", false, "/srv/backups", "", "", ""},
      {"rel/dir/x.tar.gz.age", false, "rel/dir", "", "", "x.tar.gz.age"},
      {"s3://bak", true, "", "bak", "", ""},
      {"s3://bak/", true, "", "bak", "", ""},
      {"s3://bak/host-a/", true, "", "bak", "host-a/", ""},
      {"s3://bak/host-a/daily/x.tar.gz", true, "", "bak", "host-a/daily/", "x.tar.gz"},
      {"s3://bak/x.tar.gz.age", true, "", "bak", "", "x.tar.gz.age"},
  };
  for (const auto& c : cases) {
    auto l = ParseLocation(c.text);
    // The assertion ends the test on a failed parse, before the checks below dereference the
    // result.
    ASSERT_TRUE(l) << c.text << ": " << l.error().text();
    EXPECT_EQ(l->IsS3(), c.s3) << c.text;
    EXPECT_EQ(l->dir, c.dir) << c.text;
    EXPECT_EQ(l->bucket, c.bucket) << c.text;
    EXPECT_EQ(l->prefix, c.prefix) << c.text;
    EXPECT_EQ(l->name, c.name) << c.text;
  }
  // An address needs a bucket, and ".." is refused as a path component of the key.
  for (const char* bad : {"s3://", "s3:///x.tar.gz", "s3://bak/../x.tar.gz"})
    EXPECT_FALSE(ParseLocation(bad)) << bad;
}

TEST(ArchiveNames, WhatRotationMayTouch) {
  // The two flags differ on purpose: a name can fit the archive pattern and still yield no time.
  // "2026010-1030000" has the right length and digit count, but its hyphen sits one place early,
  // so it is not a stamp.
  struct Case {
    std::string name;
    bool archive;  // matches oxa-backup-*.tar.gz[.age]
    bool stamped;  // carries a time stamp rotation on the store reads
  } cases[] = {
      {"oxa-backup-20260101-030000.tar.gz", true, true},
      {"oxa-backup-20260101-030000.tar.gz.age", true, true},
      {"oxa-backup-20261231-235959.tar.gz", true, true},
      {"oxa-backup-mine.tar.gz", true, false},
      {"oxa-backup-20260101-030000-copy.tar.gz", true, false},
      {"oxa-backup-20260231-030000.tar.gz", true, false},  // no such day
      {"oxa-backup-20260101-250000.tar.gz", true, false},
      {"oxa-backup-2026010-1030000.tar.gz", true, false},
      {"oxa-backup-20260101-030000.tar", false, false},
      {"oxa-backup-20260101-030000.tar.gz.bak", false, false},
      {"oxa-backup-20260101-030000.tar.gz.age.part", false, false},
      {"notes.txt", false, false},
      {"sub/oxa-backup-20260101-030000.tar.gz", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsArchiveName(c.name), c.archive) << c.name;
    EXPECT_EQ(ArchiveNameTime(c.name).has_value(), c.stamped) << c.name;
  }
  time_t t = 1767236400;  // some moment; the name is in local time both ways
  for (bool encrypted : {false, true}) {
    std::string name = DefaultArchiveName(t, encrypted);
    EXPECT_EQ(name.ends_with(".age"), encrypted) << name;
    EXPECT_TRUE(IsArchiveName(name)) << name;
    // Formatting and parsing must agree to the second, with or without the .age suffix.
    EXPECT_EQ(ArchiveNameTime(name), t) << name;
  }
}

// A place in memory: names with times, and which operations fail.
class FakeStorage : public Storage {
 public:
  // What ListArchives reports. Tests fill it directly, since a commit adds only to the committed
  // map.
  std::map<std::string, Moment> archives;
  std::map<std::string, std::string> committed;  // name -> content
  bool fail_commit = false, fail_remove = false;
  // Successful commits and removals, plus aborts, in call order; a refused operation leaves no
  // entry.
  std::vector<std::string> log;

  std::string Kind() const override { return kind; }
  std::string Place() const override { return "fake"; }
  std::string Where(const std::string& name) const override { return "fake:" + name; }
  core::Result<std::unique_ptr<ArchiveWriter>> Create(const std::string& name, uint64_t) override {
    struct W : ArchiveWriter {
      // Borrowed pointer: the storage must outlive its writers and stay at the same address.
      FakeStorage* s;
      std::string name, data;
      bool aborted = false;
      core::Result<void> Write(std::string_view d) override {
        data += d;
        return {};
      }
      core::Result<void> Commit() override {
        // Refuses before touching the map or the log, so a failed commit publishes nothing.
        if (s->fail_commit) return core::Fail("store said no");
        s->committed[name] = data;
        s->log.push_back("commit " + name);
        return {};
      }
      void Abort() override {
        aborted = true;
        s->log.push_back("abort " + name);
      }
    };
    auto w = std::make_unique<W>();
    w->s = this;
    w->name = name;
    return w;
  }
  core::Result<std::unique_ptr<archive::ByteReader>> Open(const std::string&) override {
    return core::Fail("not here");
  }
  core::Result<std::vector<StoredArchive>> ListArchives() override {
    std::vector<StoredArchive> out;
    for (const auto& [name, time] : archives) out.push_back({.name = name, .time = time});
    return out;
  }
  core::Result<void> Remove(const std::string& name) override {
    if (fail_remove) return core::Failf("remove {}: refused", name);
    archives.erase(name);
    committed.erase(name);
    log.push_back("remove " + name);
    return {};
  }
  void RemoveLeftovers(const std::string&, std::vector<std::string>&) override {}
  std::string kind = "s3";
};

TEST(Rotation, OnAPlaceRemovesWhatIsOldEnoughAndNeverTheNewArchive) {
  FakeStorage place;
  int64_t now = ::time(nullptr);
  int64_t day = 24 * 3600;
  // Ages are relative to a clock read before the call, so time passing can only make entries
  // older. "exactly" is one second past seven days and must go; "young" has a full day to spare.
  // "self" is the oldest, yet stays because its name is passed as the new archive.
  place.archives = {{"old", {now - 8 * day, 0}},
                    {"exactly", {now - 7 * day - 1, 0}},
                    {"young", {now - 6 * day, 0}},
                    {"self", {now - 30 * day, 0}}};
  test_support::StderrCapture err;
  ASSERT_TRUE(rotateOldBackups(place, "self", 7));
  EXPECT_EQ(place.archives.count("old"), 0u);
  EXPECT_EQ(place.archives.count("exactly"), 0u);
  EXPECT_EQ(place.archives.count("young"), 1u);
  EXPECT_EQ(place.archives.count("self"), 1u);
  EXPECT_NE(err.Text().find("Rotated 2 old backup(s) older than 7 days"), std::string::npos);

  // Only "young" and "self" are left from the first pass, so "older" is the one candidate and its
  // refusal must reach the caller unchanged.
  place.fail_remove = true;
  place.archives["older"] = {now - 9 * day, 0};
  auto r = rotateOldBackups(place, "self", 7);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "remove older: refused");
}

// One destination refusing the archive leaves none with it.
TEST(FanOut, AFailedCommitWithdrawsWhatWasPublishedAndAbortsTheRest) {
  FakeStorage store, second, local;
  second.fail_commit = true;
  std::vector<FanOutTarget> targets;
  // Order matters: the first place commits, the second refuses, and the third has not been
  // committed yet. That covers both withdrawal and abort in one run.
  for (auto* s : {&store, &second, &local}) {
    auto w = s->Create("a.tar.gz", 0);
    ASSERT_TRUE(w);
    // The target takes ownership of the writer but only borrows the storage, which is needed later
    // to remove a published archive.
    targets.push_back({std::move(*w), s, "a.tar.gz"});
  }
  auto out = FanOut(std::move(targets));
  ASSERT_TRUE(out->Write("bytes"));
  test_support::StderrCapture err;
  auto r = out->Commit();
  ASSERT_FALSE(r);
  // The message joins the failing place's Where() text with the writer's own error.
  EXPECT_EQ(r.error().text(), "fake:a.tar.gz: store said no");
  EXPECT_TRUE(store.committed.empty());
  // The log proves the archive was really published and then removed, which the empty map alone
  // could not show.
  EXPECT_EQ(store.log, (std::vector<std::string>{"commit a.tar.gz", "remove a.tar.gz"}));
  EXPECT_EQ(local.log, (std::vector<std::string>{"abort a.tar.gz"}));
  EXPECT_TRUE(local.committed.empty());

  FakeStorage a, b;
  std::vector<FanOutTarget> both;
  // Dereferencing the temporary result lets the writer be moved straight into the target; this is
  // fine unchecked because the fake's Create cannot fail.
  for (auto* s : {&a, &b}) both.push_back({*s->Create("x", 0), s, "x"});
  auto ok = FanOut(std::move(both));
  ASSERT_TRUE(ok->Write("12"));
  ASSERT_TRUE(ok->Write("3"));
  ASSERT_TRUE(ok->Commit());
  // Both places must hold the two writes joined in order, "12" then "3".
  EXPECT_EQ(a.committed["x"], "123");
  EXPECT_EQ(b.committed["x"], "123");
}

}  // namespace
}  // namespace backup::storage
