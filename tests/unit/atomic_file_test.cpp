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

// Root must not write where another account points it: a symlink is followed
// only when it is ours and sits in a directory no other account can change
// (in a sticky one, only its owner can). Links among the directories count
// as much as the file's own.
TEST_F(AtomicFileTest, SymlinkAnotherAccountCouldHavePlantedIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
  constexpr uid_t kNobody = 65534;
  std::string precious = dir_ + "/precious";
  std::ofstream(precious) << "keep me";
  struct Case {
    std::string name;
    mode_t mode;
    uid_t dir_owner, link_owner;
    gid_t dir_group;
    std::string refusal;  // empty: followed
  } cases[] = {
      {"sticky-foreign-link", 01777, 0, kNobody, 0,
       "a symlink of uid 65534 (nobody) in a directory anyone can write to"},
      {"sticky-own-link", 01777, 0, 0, 0, ""},
      {"world-writable", 0777, 0, 0, 0, "a symlink in a directory every account can write to"},
      {"group-writable", 0775, 0, 0, kNobody,
       "a symlink in a directory group 65534 (nogroup) can write to"},
      {"foreign-directory", 0755, kNobody, 0, 0,
       "a symlink in a directory owned by uid 65534 (nobody)"},
      {"foreign-link", 0755, 0, kNobody, 0, "a symlink of uid 65534 (nobody)"},
      {"own-directory", 0755, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string d = dir_ + "/" + c.name;
    fs::create_directories(d + "/real");
    std::string link = d + "/out.prom", dir_link = d + "/sub";
    fs::create_symlink(precious, link);
    fs::create_symlink(d + "/real", dir_link);
    ASSERT_EQ(::lchown(link.c_str(), c.link_owner, c.link_owner), 0);
    ASSERT_EQ(::lchown(dir_link.c_str(), c.link_owner, c.link_owner), 0);
    ASSERT_EQ(::chown(d.c_str(), c.dir_owner, c.dir_group), 0);
    ASSERT_EQ(::chmod(d.c_str(), c.mode), 0);
    for (const auto& [path, shown] : {std::pair{link, link}, {dir_link + "/x.prom", dir_link}}) {
      SCOPED_TRACE(path);
      auto f = AtomicFile::Create(path, 0644);
      if (c.refusal.empty()) {
        ASSERT_TRUE(f) << f.error().text();
        continue;
      }
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().text(), "refusing to follow " + shown + ": " + c.refusal +
                                      "; remove the link, or give a path whose directories only "
                                      "root can change");
      auto resolved = ResolveWriteTarget(path);
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error().text(), f.error().text());
      EXPECT_FALSE(AtomicWrite(path, "metrics"));
    }
    EXPECT_EQ(Get(precious), "keep me");
    EXPECT_TRUE(fs::is_empty(d + "/real"));
  }
}

// A directory another account owns still gets our file, never through its
// names: the temporary file is ours (O_EXCL) and the rename replaces the
// entry, a planted hard link or link to another file included.
TEST_F(AtomicFileTest, ForeignDirectoryGetsAFileOfOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
  std::string d = dir_ + "/exporter";
  fs::create_directories(d);
  std::ofstream(dir_ + "/precious") << "keep me";
  ASSERT_EQ(::link((dir_ + "/precious").c_str(), (d + "/out.prom").c_str()), 0);
  ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(AtomicWrite(d + "/out.prom", "metrics\n", {.new_mode = 0644}));
  EXPECT_EQ(Get(d + "/out.prom"), "metrics\n");
  EXPECT_EQ(Get(dir_ + "/precious"), "keep me");
  struct stat st {};
  ASSERT_EQ(::lstat((d + "/out.prom").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
}

}  // namespace
}  // namespace host
