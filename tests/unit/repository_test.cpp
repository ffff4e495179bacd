// The platform repository entry and the release check that widens it.
#include "packages/repository.h"

#include <gtest/gtest.h>

namespace packages {
namespace {

TEST(Repository, ExpectedEntryUsesBuildSettings) {
  auto repo = PlatformRepository();
  EXPECT_EQ(repo.ExpectedEntry(),
            "deb [signed-by=/usr/share/keyrings/balo-archive-keyring.gpg] "
            "http://repo.balo.example/oxa/ xenial main\n");
  EXPECT_EQ(repo.ConfigFile, "/etc/apt/sources.list.d/oxa.list");
}

// The key has to start its line, so " VERSION_ID=1" gives an empty string, just as a missing key
// does. Double or single quotes around the value are dropped, and the last line counts even
// without a line break: "VERSION_ID=12" gives 12.
TEST(Repository, VersionIdQuotesAreStripped) {
  struct Case {
    const char* os_release;
    const char* want;
  };
  for (auto c :
       {Case{"NAME=Ubuntu\nVERSION_ID=\"20.04\"\n", "20.04"}, Case{"VERSION_ID='20.04'\n", "20.04"},
        Case{"VERSION_ID=12", "12"}, Case{"ID=debian\n", ""}, Case{" VERSION_ID=1\n", ""}}) {
    EXPECT_EQ(parseVersionID(c.os_release), c.want) << c.os_release;
  }
}

}  // namespace
}  // namespace packages
