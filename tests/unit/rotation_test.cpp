#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "backup/backup.h"

namespace backup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

class RotationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/oxa-rotation-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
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
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ::utimensat(AT_FDCWD, sibling.c_str(), old, 0);
  ASSERT_TRUE(rotateOldBackups(dir_ + "/b[ac]k/oxa-backup-new.tar.gz", 1));
  EXPECT_TRUE(fs::exists(sibling));
}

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

}  // namespace
}  // namespace backup
