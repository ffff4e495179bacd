#include "packages/mongodb_upgrade.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "systemd/unit_controller.h"
#include "test_support.h"

namespace packages {
namespace {

using namespace std::chrono_literals;
using test_support::Count;
using test_support::FakeTools;
using test_support::StderrCapture;

TEST(ParseRemovals, OnlyRemvLinesNameTheirFirstWord) {
  struct Case {
    const char* output;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"Reading package lists...\nInst mongodb-org [6.0] (7.0 repo)\nConf mongodb-org (7.0)\n", {}},
      {"Remv mongodb-org-server [6.0.1]\nRemv mongodb-org [6.0.1]\n",
       {"mongodb-org-server", "mongodb-org"}},
      {"Remv libfoo [1.0]\nInst bar\nRemv mongodb-org-tools [6]", {"libfoo", "mongodb-org-tools"}},
      {"Remv \nRemv  \n", {}},                   // nothing after the prefix
      {"Remv\nRemove mongo-x\n  Remv y\n", {}},  // not the exact prefix at the line start
  };
  for (const auto& c : cases) EXPECT_EQ(parseRemovals(c.output), c.want) << c.output;
}

TEST(IsMongoDBPackageName, PrefixIsCaseSensitive) {
  EXPECT_TRUE(IsMongoDBPackageName("mongodb-org"));
  EXPECT_TRUE(IsMongoDBPackageName("mongo"));
  EXPECT_TRUE(IsMongoDBPackageName("mongosh"));
  EXPECT_FALSE(IsMongoDBPackageName("mong"));
  EXPECT_FALSE(IsMongoDBPackageName("Mongodb-org"));
  EXPECT_FALSE(IsMongoDBPackageName("libmongoc-1.0-0"));
  EXPECT_FALSE(IsMongoDBPackageName(""));
}

// apt-cache prints each package's policy from $D/inst.NAME and $D/cand.NAME
// (no files: a package APT does not know). apt-get "installs" a package by
// copying its candidate over its installed version, unless $D/held.NAME
// exists; with $D/broken every plain install fails until a fix-broken run
// happened. The dry run prints $D/dryrun.out and exits with $D/dryrun.exit.
class MongoUpgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.emplace();
    fake_->Script("apt-cache",
                  "n=$2\n"
                  "[ -f \"$D/inst.$n\" ] || exit 0\n"
                  "printf '%s:\\n  Installed: %s\\n  Candidate: %s\\n' \"$n\" "
                  "\"$(cat \"$D/inst.$n\")\" \"$(cat \"$D/cand.$n\")\"\n");
    fake_->Script("apt-get",
                  "echo \"DEBIAN_FRONTEND=$DEBIAN_FRONTEND\" > \"$D/env\"\n"
                  "if [ \"$1\" = -f ]; then\n"
                  "  case \"$*\" in *--dry-run*)\n"
                  "    [ -f \"$D/dryrun.out\" ] && cat \"$D/dryrun.out\"\n"
                  "    exit \"$(cat \"$D/dryrun.exit\" 2>/dev/null || echo 0)\" ;;\n"
                  "  esac\n"
                  "  touch \"$D/fixed\"; exit 0\n"
                  "fi\n"
                  "if [ -f \"$D/broken\" ] && [ ! -f \"$D/fixed\" ]; then\n"
                  "  echo 'E: Unmet dependencies.'; exit 100\n"
                  "fi\n"
                  "for a; do\n"
                  "  [ -f \"$D/cand.$a\" ] && [ ! -f \"$D/held.$a\" ] && "
                  "cp \"$D/cand.$a\" \"$D/inst.$a\"\n"
                  "done\n"
                  "exit 0\n",
                  FakeTools::Calls::kNamedArgs);
    fake_->Script("systemctl", FakeTools::kSystemctl, FakeTools::Calls::kNamedArgs);
    systemd::ResetSystemctlLookup();
    Active(true);
  }
  void TearDown() override {
    fake_.reset();
    systemd::ResetSystemctlLookup();
  }

  void Pkg(const std::string& name, const std::string& installed, const std::string& candidate) {
    fake_->Set("inst." + name, installed);
    fake_->Set("cand." + name, candidate);
  }
  void Active(bool active) {
    fake_->Set("mongod.service.is-active.out", active ? "active\n" : "inactive\n");
    fake_->Set("mongod.service.is-active.exit", active ? "0" : "3");
  }
  // The apt-get and systemctl calls, in order.
  std::string Calls() const { return fake_->Log(); }

  static constexpr const char* kOpts =
      "-o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold";
  static constexpr MongodWait kQuick{.attempts = 3, .pause = 1ms, .question_limit = 5s};

  std::optional<FakeTools> fake_;
};

TEST_F(MongoUpgrade, NothingInstalledRunsNoAptGet) {
  Pkg("mongodb-org", "(none)", "7.0.2");
  StderrCapture cap;
  ASSERT_TRUE(EnsureMongoDBUpgraded(kQuick));
  EXPECT_EQ(Calls(), "");
  EXPECT_NE(cap.Text().find("MongoDB is already up to date or not installed"), std::string::npos);
}

TEST_F(MongoUpgrade, ToolsAloneIsUpgradedWithoutWaitingForTheServer) {
  Pkg("mongodb-org-server", "7.0.2", "7.0.2");
  Pkg("mongodb-org-tools", "100.1", "100.2");
  StderrCapture cap;
  ASSERT_TRUE(EnsureMongoDBUpgraded(kQuick));
  EXPECT_EQ(Calls(), std::string("apt-get install -y ") + kOpts + " mongodb-org-tools\n");
  EXPECT_EQ(fake_->Read("env"), "DEBIAN_FRONTEND=noninteractive\n");
  auto log = cap.Text();
  EXPECT_NE(log.find("MongoDB package mongodb-org-tools 100.1 -> 100.2"), std::string::npos);
  EXPECT_NE(log.find("MongoDB upgraded (mongodb-org-tools)"), std::string::npos);
}

TEST_F(MongoUpgrade, ServerUpgradeWaitsForMongod) {
  Pkg("mongodb-org", "6.0.1", "7.0.2");
  Pkg("mongodb-org-server", "6.0.1", "7.0.2");
  Pkg("mongodb-org-shell", "6.0.1", "6.0.1");
  StderrCapture cap;
  ASSERT_TRUE(EnsureMongoDBUpgraded(kQuick));
  EXPECT_EQ(Calls(), std::string("apt-get install -y ") + kOpts +
                         " mongodb-org mongodb-org-server\n"
                         "systemctl is-active --system mongod.service\n");
  EXPECT_NE(cap.Text().find("MongoDB upgraded (mongodb-org, mongodb-org-server)"),
            std::string::npos);
}

TEST_F(MongoUpgrade, MongodThatStaysInactiveFailsAfterTheAttempts) {
  Pkg("mongodb-org-server", "6.0.1", "7.0.2");
  Active(false);
  StderrCapture cap;
  auto r = EnsureMongoDBUpgraded(kQuick);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "mongod.service is not active after MongoDB upgrade; check 'journalctl -u mongod' "
            "(possible data directory incompatibility after a major version jump)");
  EXPECT_EQ(Count(Calls(), "systemctl is-active"), 3u);
  EXPECT_EQ(cap.Text().find("MongoDB upgraded ("), std::string::npos);
}

TEST_F(MongoUpgrade, BrokenInstallIsRepairedWhenOnlyMongoDBWouldGo) {
  Pkg("mongodb-org", "6.0.1", "7.0.2");
  fake_->Set("broken", "");
  fake_->Set("dryrun.out", "NOTE: This is only a simulation!\nRemv mongodb-org-mongos [6.0.1]\n");
  StderrCapture cap;
  ASSERT_TRUE(EnsureMongoDBUpgraded(kQuick));
  EXPECT_EQ(Calls(), std::string("apt-get install -y ") + kOpts +
                         " mongodb-org\n"
                         "apt-get -f install -y --dry-run\n"
                         "apt-get -f install -y " +
                         kOpts + "\napt-get install -y " + kOpts + " mongodb-org\n");
  auto log = cap.Text();
  auto warn = log.find(
      "MongoDB upgrade failed, trying apt --fix-broken install: exit status 100 (output: E: Unmet "
      "dependencies.\n)");
  auto removal =
      log.find("apt --fix-broken install will remove MongoDB packages: mongodb-org-mongos");
  auto running = log.find("Running apt --fix-broken install...");
  EXPECT_NE(warn, std::string::npos) << log;
  EXPECT_LT(warn, removal);
  EXPECT_LT(removal, running);
  EXPECT_NE(running, std::string::npos);
}

TEST_F(MongoUpgrade, RepairThatWouldRemoveOtherPackagesIsRefused) {
  Pkg("mongodb-org", "6.0.1", "7.0.2");
  fake_->Set("broken", "");
  fake_->Set("dryrun.out",
             "Remv mongodb-org-mongos [6.0.1]\nRemv nginx [1.22]\nRemv libssl3 [3]\n");
  StderrCapture cap;
  auto r = EnsureMongoDBUpgraded(kQuick);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "apt --fix-broken install failed: apt --fix-broken install would remove non-MongoDB "
            "packages (nginx, libssl3); refusing to run automatically, please resolve manually");
  EXPECT_EQ(Calls(), std::string("apt-get install -y ") + kOpts +
                         " mongodb-org\napt-get -f install -y --dry-run\n");
}

TEST_F(MongoUpgrade, FailedDryRunEndsWithItsOutput) {
  Pkg("mongodb-org", "6.0.1", "7.0.2");
  fake_->Set("broken", "");
  fake_->Set("dryrun.out", "E: lock held\n");
  fake_->Set("dryrun.exit", "100");
  StderrCapture cap;
  auto r = EnsureMongoDBUpgraded(kQuick);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "apt --fix-broken install failed: apt-get -f install --dry-run: exit status 100 "
            "(output: E: lock held\n)");
}

TEST_F(MongoUpgrade, HeldPackageIsReportedWithBothVersions) {
  Pkg("mongodb-org", "6.0.1", "7.0.2");
  Pkg("mongodb-org-shell", "6.0.1", "7.0.2");
  fake_->Set("held.mongodb-org-shell", "");
  StderrCapture cap;
  auto r = EnsureMongoDBUpgraded(kQuick);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "MongoDB packages still need upgrade after fix-broken: mongodb-org-shell (installed "
            "6.0.1, candidate 7.0.2)");
}

}  // namespace
}  // namespace packages
