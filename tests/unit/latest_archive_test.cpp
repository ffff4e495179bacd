#include "backup/restore/latest_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class LatestArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/oxa-latest-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Put(const std::string& name) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "x";
    return path;
  }
  std::string dir_;
};

// A newer-looking name another account planted, or one that is not a file,
// must neither be loaded as root nor hide the real newest archive.
TEST_F(LatestArchiveTest, SkipsNamesThatAreNotOurArchives) {
  std::string real = Put("oxa-backup-20260101-000000.tar.gz");
  fs::create_directory(dir_ + "/oxa-backup-29990101-000000.tar.gz");
  fs::create_symlink("/nonexistent", dir_ + "/oxa-backup-29990102-000000.tar.gz");
  ::mkfifo((dir_ + "/oxa-backup-29990103-000000.tar.gz").c_str(), 0600);
  if (::geteuid() == 0) {
    std::string foreign = Put("oxa-backup-29990104-000000.tar.gz.age");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    std::string target = Put("planted");
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    fs::create_symlink(target, dir_ + "/oxa-backup-29990105-000000.tar.gz");
  }
  auto got = backup::LatestArchive(dir_);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, real);
}

TEST_F(LatestArchiveTest, OnlyUnfitNamesIsAnError) {
  fs::create_directory(dir_ + "/oxa-backup-29990101-000000.tar.gz");
  EXPECT_FALSE(backup::LatestArchive(dir_));
}

}  // namespace
