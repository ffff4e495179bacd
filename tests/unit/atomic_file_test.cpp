#include "host/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace host
