#include "packages/mongodb_upgrade.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "systemd/unit_controller.h"
#include "test_support.h"
#include "update/mongod_wait.h"

namespace packages {
namespace {

using namespace std::chrono_literals;
using test_support::Count;
using test_support::FakeTools;
using test_support::StderrCapture;

// The result keeps the order of the output. The last line counts even without a line feed or a
// closing bracket.
TEST(ParseRemovals, RemvAndPurgLinesNameTheirFirstWord) {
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
      // APT::Get::Purge turns every removal into a purge
      {"Purg oxa-helper [1.0]\nRemv mongodb-org-mongos [6]\n",
       {"oxa-helper", "mongodb-org-mongos"}},
      {"Purg\nPurge x\n Purg y\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRemovals(c.output), c.want) << c.output;
}

// The whole prefix is "mongo": "mong" is one letter short, and "libmongoc-1.0-0" contains it but
// does not start with it.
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
// copying its candidate over its installed version, unless $D/stuck.NAME
// exists; with $D/broken every plain install fails until a fix-broken run
// happened, with $D/refuse every one prints that file and fails. The
// fix-broken dry run prints $D/dryrun.out and exits with $D/dryrun.exit.
class MongoUpgrade : public ::testing::Test {
 protected:
  // The systemctl lookup is reset once the fake is in place, and again in TearDown once it is
  // gone, so no test works with a lookup made for another one's directory.
  void SetUp() override {
    fake_.emplace();
    // The package name is the second argument, after the sub-command. An unknown package prints
    // nothing and still exits with 0, so it is told apart by the empty output alone.
    fake_->Script("apt-cache",
                  "n=$2\n"
                  "[ -f \"$D/inst.$n\" ] || exit 0\n"
                  "printf '%s:\\n  Installed: %s\\n  Candidate: %s\\n' \"$n\" "
                  "\"$(cat \"$D/inst.$n\")\" \"$(cat \"$D/cand.$n\")\"\n");
    // The order of the branches matters. The fix-broken form is handled first, so neither
    // $D/refuse nor $D/broken can stop a repair, and its dry run exits before $D/fixed is touched,
    // so simulating repairs nothing. The final loop tries each argument as a package name; options
    // have no candidate file and fall through.
    fake_->Script("apt-get",
                  "echo \"DEBIAN_FRONTEND=$DEBIAN_FRONTEND\" > \"$D/env\"\n"
                  "case \"$*\" in *'-f install'*)\n"
                  "  case \"$*\" in *--dry-run*)\n"
                  "    [ -f \"$D/dryrun.out\" ] && cat \"$D/dryrun.out\"\n"
                  "    exit \"$(cat \"$D/dryrun.exit\" 2>/dev/null || echo 0)\" ;;\n"
                  "  esac\n"
                  "  touch \"$D/fixed\"; exit 0 ;;\n"
                  "esac\n"
                  "[ -f \"$D/refuse\" ] && { cat \"$D/refuse\"; exit 100; }\n"
                  "if [ -f \"$D/broken\" ] && [ ! -f \"$D/fixed\" ]; then\n"
                  "  echo 'E: Unmet dependencies.'; exit 100\n"
                  "fi\n"
                  "for a; do\n"
                  "  [ -f \"$D/cand.$a\" ] && [ ! -f \"$D/stuck.$a\" ] && "
                  "cp \"$D/cand.$a\" \"$D/inst.$a\"\n"
                  "done\n"
                  "exit 0\n",
                  FakeTools::Calls::kNamedArgs);
    // The dpkg database: one "WANT FLAG STATUS" per $D/dpkg.NAME.
    fake_->Script("dpkg-query",
                  "for f in \"$D\"/dpkg.*; do [ -f \"$f\" ] || continue\n"
                  "  printf '%s\\t%s\\t1\\n' \"${f##*/dpkg.}\" \"$(cat \"$f\")\"\n"
                  "done\n");
    fake_->Script("systemctl", FakeTools::kSystemctl, FakeTools::Calls::kNamedArgs);
    systemd::ResetSystemctlLookup();
    // A running server is the default, so only the test about a failed start has to say otherwise.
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
  void Held(const std::string& name) { fake_->Set("dpkg." + name, "hold ok installed"); }
  // A guard whose simulations list SIMULATED, allowing ALLOWED.
  static RemovalGuard Guard(std::vector<Removal> simulated = {},
                            std::vector<std::string> allowed = {}) {
    auto guard =
        UpdatePlanGuard([simulated](const std::vector<std::string>&) { return simulated; });
    for (const auto& a : allowed) guard.Allow(a);
    return guard;
  }

  // Together these keep dpkg from asking about changed configuration files: it takes the default
  // action where there is one and otherwise keeps the installed file.
  static constexpr const char* kOpts =
      "-o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold";
  // An install whose simulation listed no removal: apt-get may remove nothing.
  static constexpr const char* kInstall =
      "apt-get -o APT::Get::Remove=false install -y -o Dpkg::Options::=--force-confdef -o "
      "Dpkg::Options::=--force-confold ";
  // The update's own wait for the server, quick.
  static core::Result<void> Quick() {
    // Three attempts with a pause of 1 ms let the inactive case fail at once, and they fix the
    // number of is-active calls a test can expect.
    return update::waitForMongod({.attempts = 3, .pause = 1ms, .question_limit = 5s});
  }

  // Optional so that TearDown can destroy the scripts before it resets the lookup.
  std::optional<FakeTools> fake_;
};

// Without an installed version there is nothing to upgrade, although a candidate exists. The empty
// call log also rules out a wait for the server.
TEST_F(MongoUpgrade, NothingInstalledRunsNoAptGet) {
  Pkg("mongodb-org", "(none)", "7.0.2");
  StderrCapture cap;
  ASSERT_TRUE(EnsureMongoDBUpgraded(Guard(), Quick));
  EXPECT_EQ(Calls(), "");
  EXPECT_NE(cap.Text().find("MongoDB is already up to date or not installed"), std::string::npos);
}

// The server's two versions are equal, so only the tools are passed to apt-get. Comparing the
// whole log shows that systemctl was not asked.
TEST_F(MongoUpgrade, ToolsAloneIsUpgradedWithoutWaitingForTheServer) {
  Pkg("mongodb-org-server", "7.0.2", "7.0.2");
  Pkg("mongodb-org-tools", "100.1", "100.2");
  StderrCapture cap;
  ASSERT_TRUE(EnsureMongoDBUpgraded(Guard(), Quick));
  EXPECT_EQ(Calls(), std::string(kInstall) + "mongodb-org-tools\n");
  EXPECT_EQ(fake_->Read("env"), "DEBIAN_FRONTEND=noninteractive\n");
  auto log = cap.Text();
  EXPECT_NE(log.find("MongoDB package mongodb-org-tools 100.1 -> 100.2"), std::string::npos);
  EXPECT_NE(log.find("MongoDB upgraded (mongodb-org-tools)"), std::string::npos);
}

// Both outdated packages go into one apt-get call, and the shell is left out because its versions
// match. The server was among those upgraded, so its state is asked for, and one question is
// enough since it is active.
TEST_F(MongoUpgrade, ServerUpgradeWaitsForMongod) {
  Pkg("mongodb-org", "6.0.1", "7.0.2");
  Pkg("mongodb-org-server", "6.0.1", "7.0.2");
  Pkg("mongodb-org-shell", "6.0.1", "6.0.1");
  StderrCapture cap;
  ASSERT_TRUE(EnsureMongoDBUpgraded(Guard(), Quick));
  EXPECT_EQ(Calls(), std::string(kInstall) +
                         "mongodb-org mongodb-org-server\n"
                         "systemctl is-active --system mongod.service\n");
  EXPECT_NE(cap.Text().find("MongoDB upgraded (mongodb-org, mongodb-org-server)"),
            std::string::npos);
}

// Here apt-get succeeds and only the server fails to come up, which must still fail the upgrade.
TEST_F(MongoUpgrade, MongodThatStaysInactiveFailsAfterTheAttempts) {
  Pkg("mongodb-org-server", "6.0.1", "7.0.2");
  Active(false);
  StderrCapture cap;
  auto r = EnsureMongoDBUpgraded(Guard(), Quick);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "mongod.service is not active after MongoDB upgrade; check 'journalctl -u mongod' "
            "(possible data directory incompatibility after a major version jump)");
  EXPECT_EQ(Count(Calls(), "systemctl is-active"), 3u);
  // The success line must not appear before the server has answered.
  EXPECT_EQ(cap.Text().find("MongoDB upgraded ("), std::string::npos);
}

TEST_F(MongoUpgrade, BrokenInstallIsRepairedWhenOnlyMongoDBWouldGo) {
  Pkg("mongodb-org", "6.0.1", "7.0.2");
  fake_->Set("broken", "");
  fake_->Set("dryrun.out", "NOTE: This is only a simulation!\nRemv mongodb-org-mongos [6.0.1]\n");
  StderrCapture cap;
  // The plan showed the repair's removal; the simulations before each install
  // list none.
  ASSERT_TRUE(EnsureMongoDBUpgraded(Guard({}, {"mongodb-org-mongos"}), Quick));
  EXPECT_EQ(Calls(), std::string(kInstall) +
                         "mongodb-org\n"
                         "apt-get -f install -y --dry-run\n"
                         "apt-get -f install -y " +
                         kOpts + "\n" + kInstall + "mongodb-org\n");
  auto log = cap.Text();
  auto warn = log.find(
      "MongoDB upgrade failed, trying apt --fix-broken install: exit status 100 (output: E: Unmet "
      "dependencies.)");
  auto removal =
      log.find("apt --fix-broken install will remove MongoDB packages: mongodb-org-mongos");
  auto running = log.find("Running apt --fix-broken install...");
  EXPECT_NE(warn, std::string::npos) << log;
  EXPECT_LT(warn, removal);
  EXPECT_LT(removal, running);
  EXPECT_NE(running, std::string::npos);
}

// One foreign package is enough to refuse the whole repair. The error lists nginx and libssl3 but
// not the MongoDB package, and the log ends at the dry run: no repair and no second install.
TEST_F(MongoUpgrade, RepairThatWouldRemoveOtherPackagesIsRefused) {
  Pkg("mongodb-org", "6.0.1", "7.0.2");
  fake_->Set("broken", "");
  fake_->Set("dryrun.out",
             "Remv mongodb-org-mongos [6.0.1]\nRemv nginx [1.22]\nRemv libssl3 [3]\n");
  StderrCapture cap;
  auto r = EnsureMongoDBUpgraded(Guard(), Quick);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "apt --fix-broken install failed: apt --fix-broken install would remove non-MongoDB "
            "packages (nginx, libssl3); refusing to run automatically, please resolve manually");
  EXPECT_EQ(Calls(), std::string(kInstall) + "mongodb-org\napt-get -f install -y --dry-run\n");
}

// When the dry run itself fails there is no list of removals to judge, so the upgrade ends with an
// error that carries the status and the output.
TEST_F(MongoUpgrade, FailedDryRunEndsWithItsOutput) {
  Pkg("mongodb-org", "6.0.1", "7.0.2");
  fake_->Set("broken", "");
  fake_->Set("dryrun.out", "E: lock held\n");
  fake_->Set("dryrun.exit", "100");
  StderrCapture cap;
  auto r = EnsureMongoDBUpgraded(Guard(), Quick);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "apt --fix-broken install failed: apt-get -f install --dry-run: exit status 100 "
            "(output: E: lock held\n)");
}

// For the stuck package apt-get exits with 0 and changes nothing, so its status alone would look
// like success. Only a second comparison of versions after the install finds it.
TEST_F(MongoUpgrade, PackageLeftBehindIsReportedWithBothVersions) {
  Pkg("mongodb-org", "6.0.1", "7.0.2");
  Pkg("mongodb-org-shell", "6.0.1", "7.0.2");
  fake_->Set("stuck.mongodb-org-shell", "");
  StderrCapture cap;
  auto r = EnsureMongoDBUpgraded(Guard(), Quick);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "MongoDB packages still need upgrade after fix-broken: mongodb-org-shell (installed "
            "6.0.1, candidate 7.0.2)");
}

TEST_F(MongoUpgrade, HeldPackageIsLeftAtItsVersion) {
  Pkg("mongodb-org", "6.0.1", "7.0.2");
  Pkg("mongodb-org-server", "6.0.1", "7.0.2");
  Held("mongodb-org-server");
  std::vector<VersionInfo> held;
  // Outdated packages are split in two: those that may be upgraded are returned, and those on hold
  // go into the optional output argument.
  auto info = GetMongoDBUpgradeInfo(&held);
  ASSERT_TRUE(info);
  ASSERT_EQ(info->size(), 1u);
  EXPECT_EQ((*info)[0].Name, "mongodb-org");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].Name, "mongodb-org-server");

  StderrCapture cap;
  ASSERT_TRUE(EnsureMongoDBUpgraded(Guard(), Quick));
  // The server stays: no wait for it, and its old version is no failure.
  EXPECT_EQ(Calls(), std::string(kInstall) + "mongodb-org\n");
  // The fake copies the candidate over this file for each package named to apt-get, so the old
  // version confirms that the server was not among them.
  EXPECT_EQ(fake_->Read("inst.mongodb-org-server"), "6.0.1");
}

// Both refusals exit with 100, just as unmet dependencies do, so they can be told apart only by
// the text. A repair would not change either outcome, which is why the log must hold the single
// install and not even a dry run.
TEST_F(MongoUpgrade, RefusalsFixBrokenCannotMendAreNotRepaired) {
  struct Case {
    const char* apt_says;
    const char* error;
  };
  const Case cases[] = {
      {"E: Held packages were changed and -y was used without --allow-change-held-packages.",
       "MongoDB upgrade needs a held package changed (see 'apt-mark showhold'); apt "
       "--fix-broken install was not run"},
      {"E: Packages need to be removed but remove is disabled.",
       "MongoDB upgrade would now remove packages the update plan did not show; run 'oxa_ctl "
       "update' again to see the new plan"},
  };
  Pkg("mongodb-org", "6.0.1", "7.0.2");
  for (const auto& c : cases) {
    fake_->Set("refuse", std::string(c.apt_says) + "\n");
    // The fake lives for the whole test, so the log is emptied to hold the calls of this case
    // alone.
    fake_->Set("log", "");
    StderrCapture cap;
    auto r = EnsureMongoDBUpgraded(Guard(), Quick);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              std::string(c.error) + ": exit status 100 (output: " + c.apt_says + "\n)");
    EXPECT_EQ(Calls(), std::string(kInstall) + "mongodb-org\n");
  }
}

// Two checks apply to each removal the dry run lists. A package outside MongoDB is refused even if
// the plan showed it, as nginx is here, and a MongoDB package is refused unless the plan showed
// it. In the third case the first package passes and the second does not, so the error names only
// mongodb-org-tools. Purges count like removals.
TEST_F(MongoUpgrade, RepairRemovesOnlyWhatThePlanShowedPurgesIncluded) {
  struct Case {
    const char* dry_run;
    std::vector<std::string> shown;
    const char* error;  // empty: the repair runs
  };
  const Case cases[] = {
      {"Purg nginx [1.22]\n",
       {"nginx"},
       "apt --fix-broken install failed: apt --fix-broken install would remove non-MongoDB "
       "packages (nginx); refusing to run automatically, please resolve manually"},
      {"Purg mongodb-org-mongos [6.0.1]\n",
       {},
       "apt --fix-broken install failed: apt --fix-broken install would remove "
       "mongodb-org-mongos, which the update plan did not show; refusing to run automatically: "
       "run 'oxa_ctl update' again to see the new plan"},
      {"Remv mongodb-org-mongos [6.0.1]\nPurg mongodb-org-tools [6.0.1]\n",
       {"mongodb-org-mongos"},
       "apt --fix-broken install failed: apt --fix-broken install would remove "
       "mongodb-org-tools, which the update plan did not show; refusing to run automatically: "
       "run 'oxa_ctl update' again to see the new plan"},
      {"Purg mongodb-org-mongos [6.0.1]\n", {"mongodb-org-mongos"}, ""},
  };
  Pkg("mongodb-org", "6.0.1", "7.0.2");
  fake_->Set("broken", "");
  for (const auto& c : cases) {
    fake_->Set("dryrun.out", c.dry_run);
    // A repair that ran leaves $D/fixed and a raised version behind. Both are put back so that
    // each case starts with a broken, outdated package, whatever the order of the table.
    std::filesystem::remove(fake_->File("fixed"));
    fake_->Set("inst.mongodb-org", "6.0.1");
    fake_->Set("log", "");
    StderrCapture cap;
    auto r = EnsureMongoDBUpgraded(Guard({}, c.shown), Quick);
    if (*c.error) {
      ASSERT_FALSE(r) << c.dry_run;
      EXPECT_EQ(r.error().text(), c.error);
      // The text searched for ends in "-y -o", which matches the real repair but not the dry run,
      // whose command goes on with "--dry-run".
      EXPECT_EQ(Count(Calls(), "apt-get -f install -y -o"), 0u) << "the repair ran";
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(Count(Calls(), "apt-get -f install -y -o"), 1u);
    }
  }
}

TEST_F(MongoUpgrade, InstallRemovingWhatThePlanDidNotShowNeverRuns) {
  Pkg("mongodb-org", "6.0.1", "7.0.2");
  StderrCapture cap;
  // The guard's simulation reports a removal that nothing allowed, so the refusal comes before
  // apt-get is started. Nothing has changed on disk, and the second call below can begin from the
  // same state.
  auto r = EnsureMongoDBUpgraded(Guard({{.Name = "oxa-victim", .Version = "1.0"}}), Quick);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "apt-get would now remove oxa-victim 1.0, which the update plan did not show; "
            "stopped before apt-get ran: run 'oxa_ctl update' again to see the new plan");
  EXPECT_EQ(Calls(), "");

  // Shown in the plan: apt-get runs, and may remove it.
  ASSERT_TRUE(EnsureMongoDBUpgraded(
      Guard({{.Name = "oxa-victim", .Version = "1.0"}}, {"oxa-victim"}), Quick));
  // The removal was announced, so the option APT::Get::Remove=false is left out of the command.
  // With it, apt-get would refuse the very removal that the plan had shown.
  EXPECT_EQ(Calls(), std::string("apt-get install -y ") + kOpts + " mongodb-org\n");
}

}  // namespace
}  // namespace packages
