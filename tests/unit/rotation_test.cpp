/*
 * Runs rotateOldBackups on real files in a fresh temporary directory and looks at which ones are
 * left. The path handed in is that of the new archive: its directory is the one searched, and the
 * file need not exist. Age is taken from the modification time, not from the stamp in the name, so
 * each test sets file times back before the call.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>

#include "backup/backup.h"
#include "test_support.h"

namespace backup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

class RotationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/oxa-rotation-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Writes a one-byte file whose access and modification times lie `age` before now. The stream is
  // a temporary and is closed before the times are set; a later flush would move the modification
  // time back to now.
  std::string Make(const std::string& name, seconds age) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << "x";
    auto t = system_clock::now() - age;
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    struct timespec ts[2] = {{ns / 1000000000, ns % 1000000000},
                             {ns / 1000000000, ns % 1000000000}};
    ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
    return p;
  }
  std::string dir_;
};

TEST_F(RotationTest, RemovesOnlyOldMatchingFilesButNeverTheNewArchive) {
  auto day = hours(24);
  // Looks 30 days old, yet stays because it is the archive passed to the call.
  std::string self = Make("oxa-backup-00000000-000000.tar.gz", 30 * day);  // clock set back
  std::string old = Make("oxa-backup-20200101-000000.tar.gz", 8 * day);
  // A few seconds past the cut-off by the time rotation runs.
  std::string at_cutoff = Make("oxa-backup-20200102-000000.tar.gz", 7 * day + seconds(2));
  std::string young = Make("oxa-backup-20200103-000000.tar.gz", 7 * day - minutes(1));
  std::string other = Make("other-backup.tar.gz", 30 * day);
  std::string wrong_ext = Make("oxa-backup-1.tar", 30 * day);

  ASSERT_TRUE(rotateOldBackups(self, 7));
  EXPECT_TRUE(fs::exists(self));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(at_cutoff));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(wrong_ext));
}

TEST_F(RotationTest, DirectoryNameIsNotAPattern) {
  // "b[ac]k" as a pattern would also match the sibling "bak".
  fs::create_directories(dir_ + "/b[ac]k");
  fs::create_directories(dir_ + "/bak");
  std::string sibling = dir_ + "/bak/oxa-backup-1.tar.gz";
  std::ofstream(sibling) << "x";
  ::utimensat(AT_FDCWD, sibling.c_str(), nullptr, 0);
  // A time near 1970 makes the sibling old enough to go, so only the literal reading of the
  // brackets keeps it.
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ::utimensat(AT_FDCWD, sibling.c_str(), old, 0);
  ASSERT_TRUE(rotateOldBackups(dir_ + "/b[ac]k/oxa-backup-new.tar.gz", 1));
  EXPECT_TRUE(fs::exists(sibling));
}

// A directory with a matching name and an old time makes the call fail with an error naming its
// path. The old archive is gone all the same.
TEST_F(RotationTest, FailuresAreCollected) {
  std::string a = Make("oxa-backup-a.tar.gz", hours(24 * 10));
  fs::create_directories(dir_ + "/oxa-backup-dir.tar.gz");
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ::utimensat(AT_FDCWD, (dir_ + "/oxa-backup-dir.tar.gz").c_str(), old, 0);
  auto r = rotateOldBackups(dir_ + "/new.tar.gz", 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("remove " + dir_ + "/oxa-backup-dir.tar.gz: "))
      << r.error().text();
  EXPECT_FALSE(fs::exists(a));
}

// "Keep practically forever" must keep everything: a cut-off computed on the
// nanosecond clock overflowed and landed in the future.
TEST_F(RotationTest, HugeKeepDaysKeepsEveryArchive) {
  // 20000 days end on a cut-off after 1970 once the clock is past October 2024, so the file from
  // 1970 goes. 200000 days are about 547 years, more than the 292 or so that a signed 64-bit count
  // of nanoseconds can hold, and the cut-off lies long before 1970.
  struct Case {
    int days;
    bool removes;
  } cases[] = {{1, true},       {20000, true},   {200000, false},
               {365000, false}, {999999, false}, {INT_MAX, false}};
  for (const auto& c : cases) {
    // Both files are made anew in each round, because a case that removes them would leave the
    // next one nothing to check.
    std::string day_old = Make("oxa-backup-day.tar.gz", hours(24) + minutes(1));
    std::string from_1970 = Make("oxa-backup-1970.tar.gz", seconds(0));
    struct timespec ts[2] = {{1000, 0}, {1000, 0}};
    ::utimensat(AT_FDCWD, from_1970.c_str(), ts, 0);
    ASSERT_TRUE(rotateOldBackups(dir_ + "/oxa-backup-new.tar.gz", c.days)) << c.days;
    EXPECT_EQ(fs::exists(from_1970), !c.removes) << c.days;
    // The file is one day and one minute old, so only the case that keeps a single day removes it.
    EXPECT_EQ(fs::exists(day_old), c.days > 1) << c.days;
  }
}

// A packing killed outright (SIGKILL, power loss) leaves its temporary file.
TEST_F(RotationTest, RemovesTemporariesOfInterruptedPackingsOlderThanADay) {
  auto old = hours(24) + minutes(1);
  fs::create_directories(dir_ + "/share");
  // The link dangles, since its target is never created; leftovers beside the target must be found
  // even so.
  fs::create_symlink("share/real.tar.gz", dir_ + "/link.tar.gz");
  std::string gone[] = {
      Make(".oxa-backup-20200101-000000.tar.gz.tmpAb3xY9", old),
      Make(".link.tar.gz.tmpQwErTy", old),        // the archive's own name
      Make("share/.real.tar.gz.tmpZzZzZz", old),  // beside the link's target
  };
  // Near misses: one is under a day old, one carries another name, one has five characters after
  // .tmp where six are needed, and one lacks the leading dot.
  std::string kept[] = {
      Make(".oxa-backup-20200102-000000.tar.gz.tmpAb3xY9", hours(23)),  // may still be packing
      Make(".other.tar.gz.tmpQwErTy", old),
      Make(".oxa-backup-1.tar.gz.tmp12345", old),
      Make("oxa-backup-1.tar.gz.tmp123456", old),
  };
  fs::create_directories(dir_ + "/.oxa-backup-d.tar.gz.tmp123456");
  test_support::StderrCapture err;
  // The seven days apply to archives; the leftovers above go although they are barely older than
  // one day.
  ASSERT_TRUE(rotateOldBackups(dir_ + "/link.tar.gz", 7));
  for (const auto& f : gone) {
    EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_NE(err.Text().find("Removed the temporary file of an interrupted backup: " + f + "\n"),
              std::string::npos)
        << err.Text();
  }
  for (const auto& f : kept) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::exists(dir_ + "/.oxa-backup-d.tar.gz.tmp123456"));
}

}  // namespace
}  // namespace backup
