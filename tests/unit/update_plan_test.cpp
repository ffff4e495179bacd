/*
 * Tests the path of a service update from version lookups to package commands. BuildUpdatePlan
 * sorts catalogue services into upgrades, installs, held and unfinished packages, SimulatePlan
 * records what dry runs would remove, SummaryLines and RemovalLines put the plan into words, and
 * ExecuteUpdates carries it out under a RemovalGuard. The planning tests replace the package tools
 * with lambdas over lookup tables, where a missing entry stands for a failed query or simulation.
 * The execution tests put scripts in place of apt-get and systemctl, compare the logged commands,
 * and shorten the shared port wait while they run.
 */
#include "update/update_plan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>

#include "core/text.h"
#include "systemd/service_ops.h"
#include "systemd/unit_controller.h"
#include "test_support.h"

namespace update {
namespace {

using namespace std::chrono_literals;
using console::Level;
using test_support::FakeTools;
using test_support::StderrCapture;

// The unit name is derived, so Svc("new-c") has the unit new-c.service that the enable command is
// later expected to name. Most tests leave the port at 0; a test that wants the wait for a port
// passes one.
catalog::ServicePtr Svc(const std::string& name, int port = 0) {
  auto s = std::make_shared<catalog::Service>();
  s->Name = name;
  s->Unit = name + ".service";
  s->Port = port;
  return s;
}

// Versions by package name: {installed, candidate}; a missing name fails the query.
VersionQuery Versions(std::map<std::string, std::pair<std::string, std::string>> table) {
  // The table is captured by value, because the argument is usually a temporary that is gone by
  // the time the plan calls the query.
  return [table](const std::string& name) -> core::Result<packages::VersionInfo> {
    auto it = table.find(name);
    if (it == table.end()) return core::Failf("apt-cache policy {}: exit status 100", name);
    return packages::VersionInfo{name, it->second.first, it->second.second};
  };
}

std::vector<std::string> Names(const catalog::ServiceList& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s->Name);
  return out;
}

TEST(BuildUpdatePlan, SortsEachServiceByItsVersions) {
  catalog::OxaManager tm;
  tm.OxaBaseServices = {Svc("b-current"), Svc("b-older"),        Svc("b-none"),
                        Svc("b-unknown"), Svc("b-no-candidate"), Svc("b-newer")};
  // An optional service that is not installed is left alone: o-absent has a candidate, yet lands
  // in no list and no count, whereas the base service b-none with the same "(none)" is installed.
  tm.OptionalServices = {Svc("o-absent"), Svc("o-upgrade"), Svc("o-current")};
  StderrCapture cap;
  auto plan = BuildUpdatePlan(tm, Versions({
                                      {"b-current", {"1.0.0", "1.0.0"}},
                                      {"b-older", {"1.0.0", "1.1.0"}},
                                      {"b-none", {"(none)", "1.0.0"}},
                                      {"b-unknown", {"", ""}},
                                      {"b-no-candidate", {"1.0.0", ""}},
                                      // text comparison: a lower candidate is an upgrade too
                                      {"b-newer", {"2.0", "1.9"}},
                                      {"o-absent", {"(none)", "1.1.0"}},
                                      {"o-upgrade", {"1.0.0", "1.1.0"}},
                                      {"o-current", {"1.0.0", "1.0.0"}},
                                  }));
  ASSERT_TRUE(plan) << plan.error().text();
  std::vector<std::string> upgrades;
  for (const auto& u : plan->ToUpgrade)
    upgrades.push_back(u.Service->Name + " " + u.OldVersion + " " + u.NewVersion);
  // Base services come before optional ones, and each group keeps its catalogue order.
  EXPECT_EQ(upgrades, (std::vector<std::string>{"b-older 1.0.0 1.1.0", "b-newer 2.0 1.9",
                                                "o-upgrade 1.0.0 1.1.0"}));
  // An empty installed version is treated like "(none)": b-unknown is planned as an install
  // although it has no candidate either.
  EXPECT_EQ(Names(plan->ToInstall), (std::vector<std::string>{"b-none", "b-unknown"}));
  EXPECT_EQ(plan->UpToDate, 3);  // b-current, b-no-candidate, o-current; o-absent not counted
  EXPECT_TRUE(plan->HasWork());
  // The plan shares the catalogue's records.
  EXPECT_EQ(plan->ToInstall[0].get(), tm.OxaBaseServices[2].get());
}

// The same query failure has two outcomes: for an optional service it becomes a warning and the
// service is skipped, for a base service it ends planning with an error.
TEST(BuildUpdatePlan, FailedBaseQueryAbortsFailedOptionalQueryWarns) {
  catalog::OxaManager tm;
  tm.OxaBaseServices = {Svc("b-one")};
  tm.OptionalServices = {Svc("o-broken"), Svc("o-fine")};
  StderrCapture cap;
  auto plan = BuildUpdatePlan(
      tm, Versions({{"b-one", {"1.0.0", "1.0.0"}}, {"o-fine", {"1.0.0", "1.0.0"}}}));
  ASSERT_TRUE(plan);
  // b-one and o-fine; the service whose query failed is not counted as up to date.
  EXPECT_EQ(plan->UpToDate, 2);
  EXPECT_FALSE(plan->HasWork());
  EXPECT_NE(cap.Text().find("Cannot check version for optional service o-broken: apt-cache policy "
                            "o-broken: exit status 100"),
            std::string::npos);

  // The second table knows neither b-broken nor the optional services, and the error that comes
  // back is the one for the base service.
  tm.OxaBaseServices.push_back(Svc("b-broken"));
  auto failed = BuildUpdatePlan(tm, Versions({{"b-one", {"1.0.0", "1.0.0"}}}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "checking version for b-broken: apt-cache policy b-broken: exit status 100");
}

TEST(UpdatePlan, SummaryLines) {
  UpdatePlan plan;
  plan.ToUpgrade = {{Svc("manager-balo-auth"), "1.0.0", "1.1.0"},
                    {Svc("oxa-web-player"), "2.0~rc1", "2.0"}};
  plan.ToInstall = {Svc("gateway-balo-oxa-command")};
  plan.UpToDate = 26;
  using Line = std::pair<Level, std::string>;
  EXPECT_EQ(
      plan.SummaryLines(),
      (std::vector<Line>{
          {Level::kInfo, "Update plan: 2 to upgrade, 1 new to install, 26 already up-to-date"},
          {Level::kUpgrade, "manager-balo-auth  1.0.0 -> 1.1.0"},
          {Level::kUpgrade, "oxa-web-player  2.0~rc1 -> 2.0"},
          {Level::kNew, "gateway-balo-oxa-command"},
      }));
  // The line with the counts is present even when there is no work, and then it is the whole
  // summary.
  EXPECT_EQ(
      UpdatePlan{.UpToDate = 28}.SummaryLines(),
      (std::vector<Line>{
          {Level::kInfo, "Update plan: 0 to upgrade, 0 new to install, 28 already up-to-date"}}));
}

using packages::DpkgState;
using packages::Removal;

// dpkg's view by name: "WANT FLAG STATUS".
packages::DpkgStates States(std::map<std::string, std::string> table) {
  packages::DpkgStates out;
  for (const auto& [name, status] : table) {
    // Each status must hold three words, since w[0] to w[2] are read without looking at the size.
    // The version is fixed at 1.0.0, which is enough for tests that look at the state.
    auto w = core::Fields(status);
    out[name] = DpkgState{name, w[0], w[1], w[2], "1.0.0"};
  }
  return out;
}

TEST(BuildUpdatePlan, HeldAndUnfinishedPackages) {
  struct Case {
    const char* dpkg;  // empty: dpkg does not know it
    std::pair<std::string, std::string> versions;
    const char* lands;  // upgrade, install, held, finish, finish+held, current
  };
  // A hold matters when there is something to hold back: with 1.0.0 and candidate 1.1.0 the
  // package is held, with equal versions it is simply current. An unfinished state takes a package
  // out of the current count even if the versions match or no candidate exists.
  const Case cases[] = {
      {"hold ok installed", {"1.0.0", "1.1.0"}, "held"},
      {"hold ok installed", {"1.0.0", "1.0.0"}, "current"},
      {"hold ok not-installed", {"(none)", "1.0.0"}, "held"},
      {"install ok half-configured", {"1.0.0", "1.0.0"}, "finish"},
      {"install ok unpacked", {"1.0.0", ""}, "finish"},
      {"install ok triggers-pending", {"1.0.0", "1.0.0"}, "finish"},
      {"install reinstreq half-installed", {"1.0.0", "1.0.0"}, "finish"},
      // the new version's install finishes the old one
      {"install ok half-configured", {"1.0.0", "1.1.0"}, "upgrade"},
      {"hold ok half-configured", {"1.0.0", "1.1.0"}, "finish+held"},
      {"install ok config-files", {"(none)", "1.0.0"}, "install"},
      {"", {"(none)", "1.0.0"}, "install"},
      {"install ok installed", {"1.0.0", "1.0.0"}, "current"},
  };
  for (const auto& c : cases) {
    catalog::OxaManager tm;
    tm.OxaBaseServices = {Svc("b")};
    // With an empty string the state map itself is empty, so the plan has to rely on the versions
    // alone.
    auto states = *c.dpkg ? States({{"b", c.dpkg}}) : packages::DpkgStates{};
    auto plan = BuildUpdatePlan(tm, Versions({{"b", c.versions}}), states);
    ASSERT_TRUE(plan);
    // One service per plan means a non-empty list tells where it landed. All lists are checked, so
    // landing in one too many fails the case, and finish is pushed before held to give
    // "finish+held".
    std::vector<std::string> lands;
    if (!plan->ToUpgrade.empty()) lands.push_back("upgrade");
    if (!plan->ToInstall.empty()) lands.push_back("install");
    if (!plan->ToFinish.empty()) lands.push_back("finish");
    if (!plan->Held.empty()) lands.push_back("held");
    if (plan->UpToDate) lands.push_back("current");
    EXPECT_EQ(core::Join(lands, "+"), c.lands) << c.dpkg << " " << c.versions.first;
  }
}

// Of the four packages one remains: mongodb-org-server is unfinished but has a pending upgrade,
// mongodb-org-tools is properly installed, and unrelated is not among the names passed in.
TEST(AddUnfinished, LeavesWhatAnUpgradeFinishes) {
  UpdatePlan plan;
  auto states = States({{"mongodb-org", "install ok unpacked"},
                        {"mongodb-org-server", "install ok half-configured"},
                        {"mongodb-org-tools", "install ok installed"},
                        {"unrelated", "install ok half-configured"}});
  AddUnfinished(plan, states, {"mongodb-org", "mongodb-org-server", "mongodb-org-tools"},
                {{"mongodb-org-server", "6.0.1", "7.0.2"}});
  ASSERT_EQ(plan.ToFinish.size(), 1u);
  EXPECT_EQ(plan.ToFinish[0].Name, "mongodb-org");
  EXPECT_TRUE(plan.HasWork());
}

TEST(UpdatePlan, HeldAndUnfinishedLines) {
  UpdatePlan plan;
  plan.UpToDate = 26;
  // The flag in the third field decides the wording: "ok" leads to dpkg --configure, "reinstreq"
  // to a new installation.
  plan.ToFinish = {{"manager-balo-auth", "install", "ok", "half-configured", "1.1.0"},
                   {"mongodb-org-tools", "install", "reinstreq", "half-installed", "7.0.2"}};
  // An old version of "(none)" is left out of the text, which therefore says "stays uninstalled"
  // instead of naming a version to stay at.
  plan.Held = {{"gateway-balo-oxa-command", "1.0.0", "1.1.0"},
               {"manager-balo-oxa-epg", "(none)", "1.0.0"}};
  using Line = std::pair<Level, std::string>;
  EXPECT_EQ(
      plan.SummaryLines(),
      (std::vector<Line>{
          {Level::kInfo, "Update plan: 0 to upgrade, 0 new to install, 26 already up-to-date"},
          {Level::kUpgrade,
           "manager-balo-auth  1.1.0 half-configured: to be finished with dpkg --configure"},
          {Level::kUpgrade,
           "mongodb-org-tools  7.0.2 half-installed, reinstall required: to be installed again"},
          {Level::kWarn,
           "gateway-balo-oxa-command  1.0.0 is held: stays at this version (1.1.0 is available)"},
          {Level::kWarn, "manager-balo-oxa-epg  is held: stays uninstalled (1.0.0 is available)"},
      }));
}

// Simulations by the package the run installs (its last argument), or "-f"
// for the repair; a missing entry is a failed simulation.
packages::AptSimulator Simulations(std::map<std::string, std::vector<Removal>> table,
                                   std::vector<std::string>* asked = nullptr) {
  // The table is copied into the lambda, but asked is a plain pointer: the vector must outlive the
  // simulator.
  return
      [table, asked](const std::vector<std::string>& args) -> core::Result<std::vector<Removal>> {
        // Reads the first and last argument, so the argument list must not be empty. "install -y
        // ... up-a" gives the key up-a.
        std::string key = args.front() == "-f" ? "-f" : args.back();
        // Recorded before the lookup, so that a simulation that fails is listed too.
        if (asked) asked->push_back(core::Join(args, " "));
        auto it = table.find(key);
        if (it == table.end())
          return core::Fail("apt-get --dry-run: exit status 100 (E: Unmet dependencies.)");
        return it->second;
      };
}

TEST(SimulatePlan, EveryRunIsSimulatedInOrderAndItsRemovalsShown) {
  UpdatePlan plan;
  plan.ToUpgrade = {{Svc("up-a"), "1", "2"}};
  plan.ToInstall = {Svc("new-b")};
  // Only fin-c needs an apt-get run, because it must be reinstalled. fin-d is unpacked and can be
  // configured by dpkg, so no simulation is expected for it below.
  plan.ToFinish = {{"fin-c", "install", "reinstreq", "half-installed", "1"},
                   {"fin-d", "install", "ok", "unpacked", "1"}};
  std::vector<std::string> asked;
  SimulatePlan(
      plan, {{"mongodb-org-tools", "1", "2"}},
      Simulations({{"fin-c", {}},
                   {"mongodb-org-tools", {}},
                   {"up-a",
                    {{"victim", "1.0", false, "upgrade is not an option for up-a:amd64 (2)"},
                     {"user", "3", true, "rather than change victim:amd64"}}},
                   {"new-b", {{"victim", "1.0", false, ""}}}},
                  &asked));
  const std::string opts = "-o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold";
  // The order is repairs, the MongoDB packages, service upgrades, then new services.
  EXPECT_EQ(asked, (std::vector<std::string>{"install -y --reinstall " + opts + " fin-c",
                                             "install -y " + opts + " mongodb-org-tools",
                                             "install -y " + opts + " up-a",
                                             "install -y " + opts + " new-b"}));
  using Line = std::pair<Level, std::string>;
  // victim turns up in the simulations of both up-a and new-b but is listed once, under the first
  // run that removes it. That leaves victim and user, hence "these 2 removals".
  EXPECT_EQ(plan.RemovalLines(),
            (std::vector<Line>{
                {Level::kWarn,
                 "victim 1.0 will be removed by the upgrade of up-a (apt: upgrade is not an "
                 "option for up-a:amd64 (2))"},
                {Level::kWarn,
                 "user 3 will be purged (configuration files too) by the upgrade of up-a (apt: "
                 "rather than change victim:amd64)"},
                {Level::kInfo, "Answering yes allows these 2 removals and no others"},
            }));
  // The guard allows the names of the listed removals; up-a is the package being upgraded, and
  // being part of the plan does not make it removable.
  auto guard = plan.Guard();
  EXPECT_TRUE(guard.Allows("victim"));
  EXPECT_TRUE(guard.Allows("user"));
  EXPECT_FALSE(guard.Allows("up-a"));
}

TEST(SimulatePlan, UnplannableMongoDBUpgradePlansTheRepair) {
  UpdatePlan plan;
  plan.ToUpgrade = {{Svc("up-a"), "1", "2"}};
  plan.ToInstall = {Svc("new-b"), Svc("new-c")};
  // The table has no entry for mongodb-org-tools, up-a or new-c, so those three simulations fail.
  // The failed MongoDB one is what brings in the "-f" simulation of the repair, while new-b
  // succeeds and stays out of the warning.
  SimulatePlan(plan, {{"mongodb-org-tools", "1", "2"}},
               Simulations({{"-f",
                             {{"mongodb-org-extras", "1", false, "because I can't find x:amd64"},
                              {"oxa-helper", "2", false, ""}}},
                            {"new-b", {}}}));
  using Line = std::pair<Level, std::string>;
  EXPECT_EQ(
      plan.RemovalLines(),
      (std::vector<Line>{
          {Level::kWarn,
           "apt --fix-broken install would remove oxa-helper 2, which is not a MongoDB package: "
           "the repair will be refused"},
          // One line for every run the broken state keeps from being simulated.
          {Level::kWarn,
           "Could not simulate the MongoDB upgrade, the upgrade of up-a, the install of new-c: "
           "apt-get --dry-run: exit status 100 (E: Unmet dependencies.); they will run with "
           "every removal refused"},
          {Level::kWarn,
           "mongodb-org-extras 1 will be removed by apt --fix-broken install, if the MongoDB "
           "upgrade fails (apt: because I can't find x:amd64)"},
          {Level::kInfo, "Answering yes allows this removal and no other"},
      }));
  // Showing a removal is not the same as allowing it: oxa-helper appears in the warning, but as it
  // is no MongoDB package the guard refuses it, and the closing line counts one removal.
  auto guard = plan.Guard();
  EXPECT_TRUE(guard.Allows("mongodb-org-extras"));
  EXPECT_FALSE(guard.Allows("oxa-helper"));
}

// apt-get fails for the package named in $D/fail; every call is logged.
class ExecuteUpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.emplace();
    // Without a fail file the command substitution is empty and matches no package name, so
    // apt-get succeeds until a test sets one.
    fake_->Script("apt-get",
                  "for a; do [ \"$a\" = \"$(cat \"$D/fail\" 2>/dev/null)\" ] && "
                  "{ echo \"E: Unable to locate package $a\"; exit 100; }; done\nexit 0\n",
                  FakeTools::Calls::kNamedArgs);
    fake_->Script("systemctl", FakeTools::kSystemctl, FakeTools::Calls::kNamedArgs);
    systemd::ResetSystemctlLookup();
    // PortWait() hands out a reference to shared limits, so the old values are kept here and put
    // back in TearDown; otherwise the short wait would leak into later tests.
    saved_ = systemd::PortWait();
    // Two probes a millisecond apart keep the wait short. shown_seconds is what the message
    // reports, which is why a test that waits milliseconds expects "after 300s".
    systemd::PortWait() = {
        .probes = 2, .pause = 1ms, .connect_timeout = 50ms, .shown_seconds = 300};
  }
  // The fake tools go before the lookup is reset, so that nothing found while they existed is
  // carried over.
  void TearDown() override {
    systemd::PortWait() = saved_;
    fake_.reset();
    systemd::ResetSystemctlLookup();
  }
  // Installs whose simulation listed no removal: apt-get may remove nothing.
  static constexpr const char* kInstall =
      "apt-get -o APT::Get::Remove=false install -y -o Dpkg::Options::=--force-confdef -o "
      "Dpkg::Options::=--force-confold ";
  // A guard whose simulations list nothing.
  packages::RemovalGuard guard_ = packages::UpdatePlanGuard([](const std::vector<std::string>&) {
    // A default-made result is a success holding an empty list, not an error: the simulation
    // worked and found nothing to remove.
    return core::Result<std::vector<packages::Removal>>{};
  });

  // Optional, so that SetUp decides when the fakes appear and TearDown can drop them before its
  // last step.
  std::optional<FakeTools> fake_;
  systemd::PortWaitLimits saved_;
};

TEST_F(ExecuteUpdatesTest, UpgradesThenInstallsAndEnablesNewOnes) {
  catalog::OxaManager tm;
  UpdatePlan plan;
  plan.ToUpgrade = {{Svc("up-a"), "1", "2"}, {Svc("up-b"), "1", "2"}};
  plan.ToInstall = {Svc("new-c", 1)};  // port 1 never binds: a warning only
  StderrCapture cap;
  ASSERT_TRUE(ExecuteUpdates(tm, plan, guard_));
  // Upgrades run apt-get alone; the enable call follows the install of a new service.
  EXPECT_EQ(fake_->Log(), std::string(kInstall) + "up-a\n" + kInstall + "up-b\n" + kInstall +
                              "new-c\nsystemctl enable --system new-c.service\n");
  auto log = cap.Text();
  for (const char* want :
       {"up-a (1 -> 2)...", "Upgraded up-a", "Upgraded up-b", "Installing new-c...",
        "new-c port 1 did not bind after install: service new-c: port 1 not "
        "bound after 300s",
        "Installed new-c"})
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  // The port warning does not undo the install: the run succeeds and the shared service record is
  // marked as installed.
  EXPECT_TRUE(plan.ToInstall[0]->Installed);
}

TEST_F(ExecuteUpdatesTest, FirstFailureEndsExecution) {
  catalog::OxaManager tm;
  UpdatePlan plan;
  plan.ToUpgrade = {{Svc("up-a"), "1", "2"}, {Svc("up-b"), "1", "2"}, {Svc("up-c"), "1", "2"}};
  plan.ToInstall = {Svc("new-d")};
  fake_->Set("fail", "up-b");
  StderrCapture cap;
  auto r = ExecuteUpdates(tm, plan, guard_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "failed to upgrade up-b: exit status 100 (output: E: Unable to locate package up-b\n)");
  // Neither up-c nor new-d reaches apt-get after up-b fails, while up-a stays upgraded.
  EXPECT_EQ(fake_->Log(), std::string(kInstall) + "up-a\n" + kInstall + "up-b\n");
  EXPECT_NE(cap.Text().find("Upgraded up-a"), std::string::npos);

  fake_->Set("fail", "new-d");
  // With the upgrades gone the run goes straight to the install, which is now the one set to fail.
  plan.ToUpgrade.clear();
  auto install = ExecuteUpdates(tm, plan, guard_);
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error().text(),
            "failed to install new-d: exit status 100 (output: E: Unable to locate package "
            "new-d\n)");
  // A service whose install failed must not be enabled, so the word may not occur in the log.
  EXPECT_EQ(fake_->Log().find("enable"), std::string::npos);
}

TEST_F(ExecuteUpdatesTest, RemovalThePlanDidNotShowStopsBeforeApt) {
  catalog::OxaManager tm;
  UpdatePlan plan;
  plan.ToUpgrade = {{Svc("up-a"), "1", "2"}, {Svc("up-b"), "1", "2"}};
  plan.Removals = {{{"shown", "1", false, ""}, "the upgrade of up-a"}};
  // This simulator answers for the moment of execution. For up-a it reports "shown", which the
  // plan lists, and for anything else "late", which it does not, as if the package state had
  // changed since the plan was made.
  auto guard = plan.Guard([](const std::vector<std::string>& args) {
    return std::vector<Removal>{{args.back() == "up-a" ? "shown" : "late", "1", false, ""}};
  });
  StderrCapture cap;
  auto r = ExecuteUpdates(tm, plan, guard);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "failed to upgrade up-b: apt-get would now remove late 1, which the update plan did "
            "not show; stopped before apt-get ran: run 'oxa_ctl update' again to see the new "
            "plan");
  // The shown removal lets apt-get remove; up-b never reached it.
  EXPECT_EQ(fake_->Log(),
            "apt-get install -y -o Dpkg::Options::=--force-confdef -o "
            "Dpkg::Options::=--force-confold up-a\n");
}

}  // namespace
}  // namespace update
