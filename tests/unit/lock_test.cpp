/*
 * Exercises a lock file through its whole life: taking it, being refused, releasing it by hand, by
 * destructor and by the end of the process. Each test gets a fresh directory, so the locks of one
 * test cannot meet those of another. Contention is tried both inside one process and across a
 * fork, and the refusal must read the same in both.
 */
#include "host/lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace host {
namespace {

constexpr const char* kBusy = "another instance of oxa_ctl is already running";

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/oxa-lock-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/oxa_ctl.lock";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_, path_;
};

TEST_F(LockTest, SecondLockFailsUntilTheFirstIsReleased) {
  auto first = TryLockFile(path_);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->held());

  // The refusal must hold within one process too. A lock owned by the process as a whole, such as
  // a POSIX record lock, would be granted a second time here.
  auto second = TryLockFile(path_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), kBusy);

  first->Release();
  EXPECT_FALSE(first->held());
  first->Release();  // releasing twice is harmless
  EXPECT_TRUE(std::filesystem::exists(path_)) << "the lock file stays on disk";

  auto third = TryLockFile(path_);
  ASSERT_TRUE(third) << third.error().text();
}

TEST_F(LockTest, OtherProcessSeesTheLockAndItEndsWithTheHolder) {
  auto held = TryLockFile(path_);
  ASSERT_TRUE(held);
  pid_t child = ::fork();
  if (child == 0) {
    // The child reports through its exit status. It leaves with _exit, so neither the inherited
    // handle's destructor nor the fixture's TearDown runs in it and removes the directory under
    // the parent.
    auto r = TryLockFile(path_);
    ::_exit(!r && r.error().text() == kBusy ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // A lock left by a process that ended does not block the next one.
  held->Release();
  child = ::fork();
  if (child == 0) {
    auto r = TryLockFile(path_);
    ::_exit(r ? 0 : 1);  // exits holding it
  }
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child ended without releasing, so success here shows that the lock went with the process
  // although the file is still there.
  EXPECT_TRUE(TryLockFile(path_));
}

TEST_F(LockTest, MovingAndDestroyingTheHandle) {
  {
    auto a = TryLockFile(path_);
    ASSERT_TRUE(a);
    // Ownership passes to moved. The emptied handle a is destroyed later in the same scope and
    // must not release anything.
    FileLock moved = std::move(*a);
    EXPECT_FALSE(a->held());
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(TryLockFile(path_)) << "moving must not release";
  }
  EXPECT_TRUE(TryLockFile(path_)) << "the destructor releases";
}

TEST_F(LockTest, CreatedWithMode0600AndNeverTruncated) {
  // A fixed umask makes the mode check independent of the caller's. Under 022 a file created with
  // 0666 would show up as 0644 and fail the test.
  mode_t old = ::umask(022);
  {
    auto l = TryLockFile(path_);
    ASSERT_TRUE(l);
  }
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Whatever the file holds is left alone.
  { std::ofstream(path_) << "pid 42\n"; }
  ASSERT_TRUE(TryLockFile(path_));
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // "pid 42" and its line feed are 7 bytes; opening with truncation would leave 0.
  EXPECT_EQ(st.st_size, 7);
}

TEST_F(LockTest, OpenFailureNamesTheCause) {
  auto r = TryLockFile(dir_ + "/missing/oxa_ctl.lock");
  // The parent directory does not exist, so the open itself fails, and the error must differ from
  // the busy message.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("failed to open lock file: ")) << r.error().text();
  EXPECT_NE(r.error().text().find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace host
