// replaceTokensInFile on real files: written only when something changes, and
// then atomically with the old owner and mode.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "host/files.h"
#include "setup/tokens.h"

namespace setup {
namespace {

// Gives each test a fresh directory holding at most one config file, so a leftover temporary file
// can be found by counting entries.
class TokensFile : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("oxa-tokens-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "application-prod.yml").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const std::string& text, mode_t mode) {
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the mode is set.
    std::ofstream(path_) << text;
    ::chmod(path_.c_str(), mode);
  }
  struct stat Stat() const {
    struct stat st {};
    ::stat(path_.c_str(), &st);
    return st;
  }
  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(TokensFile, CurrentFileIsNotWrittenAtAll) {
  Write("jwt:\n  access-token-secret: 'A$1'\n  refresh-token-secret: 'R\\2'\n", 0640);
  auto before = Stat();
  // Lets the clock move on, so that a rewrite would show as a different modification time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(replaceTokensInFile(path_, {"A$1", "R\\2"}));
  auto after = Stat();
  // A replacement by rename would bring a new inode even if the timestamps were copied.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
}

TEST_F(TokensFile, ChangedFileKeepsModeAndGetsTokensLiterally) {
  Write("jwt:\n  access-token-secret: unsetPrimaryValue\n  refresh-token-secret: \"old\"\n", 0640);
  ASSERT_TRUE(replaceTokensInFile(path_, {"A$1x", "R\\0y"}));
  auto text = host::ReadFile(path_);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "jwt:\n  access-token-secret: 'A$1x'\n  refresh-token-secret: 'R\\0y'\n");
  // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
  EXPECT_EQ(Stat().st_mode & 07777, 0640u);
  // No temporary file left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

TEST_F(TokensFile, MissingFileIsAnError) {
  EXPECT_FALSE(replaceTokensInFile((dir_ / "nope.yml").string(), {"a", "b"}));
}

}  // namespace
}  // namespace setup
