#include "host/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace host {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/oxa-atomic-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Get(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  size_t Entries() { return std::distance(fs::directory_iterator(dir_), {}); }
  std::string dir_;
};

TEST_F(AtomicFileTest, AppearsOnlyOnCommitWithItsMode) {
  std::string path = dir_ + "/a.tar.gz";
  std::ofstream(path) << "older archive";
  {
    auto f = AtomicFile::Create(path, 0600);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write("new "));
    ASSERT_TRUE(f->Write("content"));
    EXPECT_EQ(Get(path), "older archive");  // untouched until complete
    ASSERT_TRUE(f->Commit());
  }
  EXPECT_EQ(Get(path), "new content");
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(AtomicFileTest, NeverCommittedLeavesNothingAndKeepsTheOldFile) {
  std::string fresh = dir_ + "/fresh";
  std::string old = dir_ + "/old";
  std::ofstream(old) << "keep me";
  for (const auto& path : {fresh, old}) {
    auto f = AtomicFile::Create(path, 0600);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write("partial"));
  }
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(Get(old), "keep me");
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(AtomicFileTest, MissingDirectoryIsAnError) {
  auto f = AtomicFile::Create(dir_ + "/no/such/dir/x", 0600);
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().text().find("create temporary file in"), std::string::npos);
}

// An archive path that is a symlink (onto a mounted share, say): the target is
// written, from a temporary file in the target's directory, and the link stays.
TEST_F(AtomicFileTest, SymlinkIsWrittenThroughToItsTarget) {
  fs::create_directories(dir_ + "/share");
  std::ofstream(dir_ + "/share/b.tar.gz") << "older archive";
  fs::create_symlink("share/b.tar.gz", dir_ + "/b.tar.gz");
  fs::create_symlink(dir_ + "/b.tar.gz", dir_ + "/chain.tar.gz");
  fs::create_symlink("share/new.tar.gz", dir_ + "/dangling.tar.gz");
  struct Case {
    std::string path, target;
  } cases[] = {
      {dir_ + "/b.tar.gz", dir_ + "/share/b.tar.gz"},
      {dir_ + "/chain.tar.gz", dir_ + "/share/b.tar.gz"},
      {dir_ + "/dangling.tar.gz", dir_ + "/share/new.tar.gz"},
  };
  for (const auto& c : cases) {
    auto f = AtomicFile::Create(c.path, 0600);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->path(), c.target);
    EXPECT_EQ(fs::path(f->temp_path()).parent_path(), dir_ + "/share");
    ASSERT_TRUE(f->Write(c.path));
    ASSERT_TRUE(f->Commit());
    EXPECT_TRUE(fs::is_symlink(c.path));
    EXPECT_EQ(Get(c.path), c.path);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/share"), {}), 2);
}

// Resolving the link ourselves skips the kernel's protection of sticky
// directories, so it is applied here: another user's link in /tmp must not
// send our write to a file of its choosing.
TEST_F(AtomicFileTest, ForeignSymlinkInAStickyDirectoryIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a link as another user";
  std::string tmp = dir_ + "/tmp";
  fs::create_directories(tmp);
  ::chmod(tmp.c_str(), 01777);
  std::ofstream(dir_ + "/precious") << "keep me";
  std::string link = tmp + "/b.tar.gz";
  fs::create_symlink(dir_ + "/precious", link);
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  auto f = AtomicFile::Create(link, 0600);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "refusing to follow " + link +
                                  ": a symlink of another user (uid 65534) in a directory anyone "
                                  "can write to");
  EXPECT_EQ(Get(dir_ + "/precious"), "keep me");
  // Our own link there, or one in a directory that is not sticky, is followed.
  ASSERT_EQ(::lchown(link.c_str(), 0, 0), 0);
  EXPECT_TRUE(AtomicFile::Create(link, 0600));
  ::chmod(tmp.c_str(), 0777);
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  EXPECT_TRUE(AtomicFile::Create(link, 0600));
}

}  // namespace
}  // namespace host
