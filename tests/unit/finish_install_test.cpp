/*
 * Checks FinishInstalls and CheckFinished against scripted dpkg, dpkg-query and apt-get, without
 * touching the host's packages. The fakes share one state: a file per package, which the query
 * script prints and the install scripts rewrite. A test seeds it through Unfinished, passes the
 * parsed states to FinishInstalls, then compares the logged command lines or the exact error text.
 */
#include "packages/finish_install.h"

#include <gtest/gtest.h>

#include <optional>

#include "test_support.h"

namespace packages {
namespace {

using test_support::FakeTools;
using test_support::StderrCapture;

// dpkg-query lists "$D/dpkg.NAME" ("WANT FLAG STATUS"); dpkg --configure and
// apt-get mark what they were given installed, unless $D/fail.NAME holds the
// maintainer script's complaint.
class FinishInstallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.emplace();
    fake_->Script("dpkg-query",
                  "for f in \"$D\"/dpkg.*; do [ -f \"$f\" ] || continue\n"
                  "  printf '%s\\t%s\\t1.0\\n' \"${f##*/dpkg.}\" \"$(cat \"$f\")\"\n"
                  "done\n");
    // Options need no parsing here: a word such as --configure has no dpkg.* file and is skipped.
    // A package with a fail file keeps its old status, the loop goes on to the next one, and the
    // script exits 1 at the end.
    const char* finish =
        "rc=0\n"
        "for a; do [ -f \"$D/dpkg.$a\" ] || continue\n"
        "  if [ -f \"$D/fail.$a\" ]; then cat \"$D/fail.$a\"; rc=1\n"
        "  else echo 'install ok installed' > \"$D/dpkg.$a\"; fi\n"
        "done\nexit $rc\n";
    fake_->Script("dpkg", finish, FakeTools::Calls::kNamedArgs);
    fake_->Script("apt-get", finish, FakeTools::Calls::kNamedArgs);
  }
  void TearDown() override { fake_.reset(); }

  std::vector<DpkgState> Unfinished(std::map<std::string, std::string> table) {
    std::vector<DpkgState> out;
    for (const auto& [name, status] : table) {
      fake_->Set("dpkg." + name, status);
      // Parses the same tab-separated line the fake dpkg-query prints, so the returned states
      // agree with the seeded files. The map hands out names in sorted order, whatever order the
      // test wrote them in.
      out.push_back(parseDpkgStates(name + "\t" + status + "\t1.0\n").at(name));
    }
    return out;
  }

  RemovalGuard guard_ = UpdatePlanGuard(
      [](const std::vector<std::string>&) { return core::Result<std::vector<Removal>>{}; });
  std::optional<FakeTools> fake_;
};

TEST_F(FinishInstallsTest, ConfiguresWhatDpkgCanAndInstallsTheRestAgain) {
  auto todo = Unfinished({{"a", "install ok half-configured"},
                          {"b", "install reinstreq half-installed"},
                          {"c", "install ok triggers-pending"}});
  StderrCapture cap;
  ASSERT_TRUE(FinishInstalls(todo, guard_));
  // The half-configured and triggers-pending packages share one dpkg call; b, flagged reinstreq,
  // goes to apt-get with --reinstall instead.
  EXPECT_EQ(fake_->Log(),
            "dpkg --force-confdef --force-confold --configure a c\n"
            "apt-get -o APT::Get::Remove=false install -y --reinstall -o "
            "Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold b\n");
  EXPECT_NE(cap.Text().find("Finished a, b, c"), std::string::npos);
  EXPECT_TRUE(CheckFinished({"a", "b", "c"}));
}

TEST_F(FinishInstallsTest, AScriptThatStillFailsIsTheError) {
  auto todo = Unfinished({{"a", "install ok half-configured"}});
  fake_->Set("fail.a", "dpkg: error processing package a (--configure):\n");
  StderrCapture cap;
  auto r = FinishInstalls(todo, guard_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "dpkg --configure a: exit status 1 (output: dpkg: error processing package a "
            "(--configure):\n)");
  // No dpkg.z file exists, so the query does not list z, and the error names a alone.
  auto left = CheckFinished({"a", "z"});
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().text(),
            "dpkg has not finished installing a 1.0 (half-configured); see 'dpkg --audit', mend "
            "the cause and run 'oxa_ctl update' again");
}

TEST_F(FinishInstallsTest, SuccessOfDpkgIsCheckedAgainstItsDatabase) {
  // dpkg said yes, yet the package is still unpacked: no success over it.
  fake_->Script("dpkg", "exit 0\n");
  auto todo = Unfinished({{"a", "install ok unpacked"}});
  StderrCapture cap;
  // The error comes from FinishInstalls itself, although the command exited 0.
  auto r = FinishInstalls(todo, guard_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "dpkg has not finished installing a 1.0 (unpacked); see 'dpkg --audit', mend the "
            "cause and run 'oxa_ctl update' again");
}

}  // namespace
}  // namespace packages
