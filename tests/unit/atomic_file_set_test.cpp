// AtomicFileSet: several files replaced as one change. A failure while
// preparing changes nothing; a failure while publishing puts back what was
// already published, also for files rewritten in place under a bind mount.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "host/atomic_file.h"

namespace host {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 4;
constexpr int kMissing = 2;  // this one does not exist before the change

class AtomicFileSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/oxa-atomic-set-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(int i) const { return dir_ + "/f" + std::to_string(i) + ".yml"; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static std::string Get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void Put(const std::string& path, const std::string& text, mode_t mode = 0640) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }
  void PutOldFiles() const {
    for (int i = 0; i < kFiles; ++i)
      if (i != kMissing) Put(Path(i), "old " + std::to_string(i) + "\n");
  }
  // The old state exactly: old contents and modes, the missing file still
  // missing, no temporary file left.
  void ExpectOldFiles() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"f0.yml", "f1.yml", "f3.yml"}));
    for (int i = 0; i < kFiles; ++i) {
      if (i == kMissing) continue;
      EXPECT_EQ(Get(Path(i)), "old " + std::to_string(i) + "\n") << i;
      EXPECT_EQ(Mode(Path(i)), 0640u) << i;
    }
  }
  std::string TempOf(int i) const {
    std::string prefix = ".f" + std::to_string(i) + ".yml.tmp";
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().starts_with(prefix)) return e.path();
    return "";
  }

  std::string dir_;
};

TEST_F(AtomicFileSetTest, CommitReplacesEveryFileKeepingModes) {
  PutOldFiles();
  AtomicFileSet set;
  for (int i = 0; i < kFiles; ++i)
    ASSERT_TRUE(set.Add(Path(i), "new " + std::to_string(i) + "\n", {.new_mode = 0600}));
  for (int i = 0; i < kFiles; ++i) {
    if (i != kMissing) {
      EXPECT_EQ(Get(Path(i)), "old " + std::to_string(i) + "\n");
    }
  }
  EXPECT_FALSE(fs::exists(Path(kMissing))) << "nothing is published before Commit";
  ASSERT_TRUE(set.Commit());
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(Get(Path(i)), "new " + std::to_string(i) + "\n");
    EXPECT_EQ(Mode(Path(i)), i == kMissing ? 0600u : 0640u);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), kFiles);
}

// Each k: files before k were prepared, file k cannot be. Nothing changes.
TEST_F(AtomicFileSetTest, FailureWhilePreparingFileKChangesNothing) {
  for (int k = 0; k < kFiles; ++k) {
    SCOPED_TRACE(k);
    PutOldFiles();
    std::string bad = dir_ + "/no-such-dir/f.yml";
    {
      AtomicFileSet set;
      for (int i = 0; i < k; ++i) ASSERT_TRUE(set.Add(Path(i), "new\n"));
      auto r = set.Add(bad, "new\n");
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text().find("create temporary file in " + dir_ + "/no-such-dir"),
                std::string::npos)
          << r.error().text();
    }
    ExpectOldFiles();
  }
}

// Each k: every file was prepared, the rename of file k fails (its temporary
// file vanished). The files published before it are put back, the new one
// removed again.
TEST_F(AtomicFileSetTest, FailureWhilePublishingFileKPutsBackTheOthers) {
  for (int k = 0; k < kFiles; ++k) {
    SCOPED_TRACE(k);
    PutOldFiles();
    {
      AtomicFileSet set;
      for (int i = 0; i < kFiles; ++i) ASSERT_TRUE(set.Add(Path(i), "new\n"));
      std::string temp = TempOf(k);
      ASSERT_FALSE(temp.empty());
      ASSERT_EQ(::unlink(temp.c_str()), 0);
      auto r = set.Commit();
      ASSERT_FALSE(r);
      EXPECT_EQ(set.FailedPath(), Path(k));
      EXPECT_FALSE(set.PutBackFailed());
      EXPECT_NE(r.error().text().find("rename " + temp + " " + Path(k)), std::string::npos)
          << r.error().text();
    }
    ExpectOldFiles();
  }
}

TEST_F(AtomicFileSetTest, RefusesADirectoryAndTheSameFileTwice) {
  PutOldFiles();
  fs::create_directory(Path("d"));
  AtomicFileSet set;
  auto dir = set.Add(Path("d"), "x");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), Path("d") + " is not a regular file");
  ASSERT_TRUE(set.Add(Path(0), "x"));
  fs::create_symlink("f0.yml", Path("link.yml"));
  auto twice = set.Add(Path("link.yml"), "y");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), Path("link.yml") + " is already part of this change");
  fs::remove(Path("link.yml"));
  fs::remove(Path("d"));
}

// Bind mounts over files, in a mount namespace of a child of our own so that
// nothing outlives the test. The child reports the first failed check by its
// exit status.
class AtomicFileSetMountTest : public AtomicFileSetTest {
 protected:
  void SetUp() override {
    AtomicFileSetTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
  }
  // Runs `body` in the child; skips when no private bind mount can be made.
  void InNamespace(const std::function<int()>& body) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::unshare(CLONE_NEWNS) != 0) ::_exit(100);
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(101);
      ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) >= 100)
      GTEST_SKIP() << "cannot make a private bind mount here (" << WEXITSTATUS(status) << ")";
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the check that failed in the child";
  }
  bool Bind(const std::string& source, const std::string& target, bool read_only = false) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    return !read_only || ::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                                 nullptr) == 0;
  }
};

TEST_F(AtomicFileSetMountTest, ReadOnlyMountFailsWhilePreparing) {
  PutOldFiles();
  Put(Path("src1"), "mounted old\n");
  InNamespace([&] {
    if (!Bind(Path("src1"), Path(1), /*read_only=*/true)) return 102;
    AtomicFileSet set;
    if (!set.Add(Path(0), "new\n")) return 1;
    auto r = set.Add(Path(1), "new\n");
    if (r) return 2;
    if (r.error().text() != "open " + Path(1) + ": Read-only file system") return 3;
    return 0;
  });
  EXPECT_EQ(Get(Path("src1")), "mounted old\n");
  fs::remove(Path("src1"));
  ExpectOldFiles();
}

// The mounted files are rewritten after every rename. The second one fails
// half way (the file size limit stops its larger content): it and the first
// get their old content again, and the renamed files are swapped back.
TEST_F(AtomicFileSetMountTest, InPlaceRewriteThatFailsPutsBackEverything) {
  PutOldFiles();
  Put(Path("src1"), "mounted one\n");
  Put(Path("src3"), "mounted three\n");
  std::string big(64 * 1024, 'x');
  InNamespace([&] {
    if (!Bind(Path("src1"), Path(1)) || !Bind(Path("src3"), Path(3))) return 102;
    AtomicFileSet set;
    if (!set.Add(Path(0), "new 0\n")) return 1;
    if (!set.Add(Path(1), "new 1\n", {.new_mode = 0600, .force_mode = true})) return 2;
    if (!set.Add(Path(2), "new 2\n")) return 3;
    if (!set.Add(Path(3), big)) return 4;
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
      16 * 1024, 16 * 1024
    };
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 5;
    auto r = set.Commit();
    if (r) return 6;
    if (set.FailedPath() != Path(3) || set.PutBackFailed()) return 7;
    if (r.error().text().find("write " + Path(3)) == std::string::npos) return 8;
    if (Get(Path(1)) != "mounted one\n" || Get(Path(3)) != "mounted three\n") return 9;
    if (Mode(Path(1)) != 0640) return 10;
    if (Get(Path(0)) != "old 0\n" || fs::exists(Path(2))) return 11;
    return 0;
  });
  EXPECT_EQ(Get(Path("src1")), "mounted one\n");
  EXPECT_EQ(Get(Path("src3")), "mounted three\n");
  fs::remove(Path("src1"));
  fs::remove(Path("src3"));
  ExpectOldFiles();
}

}  // namespace
}  // namespace host
