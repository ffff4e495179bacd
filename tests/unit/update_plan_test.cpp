#include "update/update_plan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>

#include "systemd/service_ops.h"
#include "systemd/unit_controller.h"
#include "test_support.h"

namespace update {
namespace {

using namespace std::chrono_literals;
using console::Level;
using test_support::FakeTools;
using test_support::StderrCapture;

catalog::ServicePtr Svc(const std::string& name, int port = 0) {
  auto s = std::make_shared<catalog::Service>();
  s->Name = name;
  s->Unit = name + ".service";
  s->Port = port;
  return s;
}

// Versions by package name: {installed, candidate}; a missing name fails the query.
VersionQuery Versions(std::map<std::string, std::pair<std::string, std::string>> table) {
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
  EXPECT_EQ(upgrades, (std::vector<std::string>{"b-older 1.0.0 1.1.0", "b-newer 2.0 1.9",
                                                "o-upgrade 1.0.0 1.1.0"}));
  EXPECT_EQ(Names(plan->ToInstall), (std::vector<std::string>{"b-none", "b-unknown"}));
  EXPECT_EQ(plan->UpToDate, 3);  // b-current, b-no-candidate, o-current; o-absent not counted
  EXPECT_TRUE(plan->HasWork());
  // The plan shares the catalogue's records.
  EXPECT_EQ(plan->ToInstall[0].get(), tm.OxaBaseServices[2].get());
}

TEST(BuildUpdatePlan, FailedBaseQueryAbortsFailedOptionalQueryWarns) {
  catalog::OxaManager tm;
  tm.OxaBaseServices = {Svc("b-one")};
  tm.OptionalServices = {Svc("o-broken"), Svc("o-fine")};
  StderrCapture cap;
  auto plan = BuildUpdatePlan(
      tm, Versions({{"b-one", {"1.0.0", "1.0.0"}}, {"o-fine", {"1.0.0", "1.0.0"}}}));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->UpToDate, 2);
  EXPECT_FALSE(plan->HasWork());
  EXPECT_NE(cap.Text().find("Cannot check version for optional service o-broken: apt-cache policy "
                            "o-broken: exit status 100"),
            std::string::npos);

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
  EXPECT_EQ(
      UpdatePlan{.UpToDate = 28}.SummaryLines(),
      (std::vector<Line>{
          {Level::kInfo, "Update plan: 0 to upgrade, 0 new to install, 28 already up-to-date"}}));
}

// apt-get fails for the package named in $D/fail; every call is logged.
class ExecuteUpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.emplace();
    fake_->Script("apt-get",
                  "for a; do [ \"$a\" = \"$(cat \"$D/fail\" 2>/dev/null)\" ] && "
                  "{ echo \"E: Unable to locate package $a\"; exit 100; }; done\nexit 0\n",
                  FakeTools::Calls::kNamedArgs);
    fake_->Script("systemctl", FakeTools::kSystemctl, FakeTools::Calls::kNamedArgs);
    systemd::ResetSystemctlLookup();
    saved_ = systemd::PortWait();
    systemd::PortWait() = {
        .probes = 2, .pause = 1ms, .connect_timeout = 50ms, .shown_seconds = 300};
  }
  void TearDown() override {
    systemd::PortWait() = saved_;
    fake_.reset();
    systemd::ResetSystemctlLookup();
  }
  static constexpr const char* kInstall =
      "apt-get install -y -o Dpkg::Options::=--force-confdef -o "
      "Dpkg::Options::=--force-confold ";

  std::optional<FakeTools> fake_;
  systemd::PortWaitLimits saved_;
};

TEST_F(ExecuteUpdatesTest, UpgradesThenInstallsAndEnablesNewOnes) {
  catalog::OxaManager tm;
  UpdatePlan plan;
  plan.ToUpgrade = {{Svc("up-a"), "1", "2"}, {Svc("up-b"), "1", "2"}};
  plan.ToInstall = {Svc("new-c", 1)};  // port 1 never binds: a warning only
  StderrCapture cap;
  ASSERT_TRUE(ExecuteUpdates(tm, plan));
  EXPECT_EQ(fake_->Log(), std::string(kInstall) + "up-a\n" + kInstall + "up-b\n" + kInstall +
                              "new-c\nsystemctl enable --system new-c.service\n");
  auto log = cap.Text();
  for (const char* want :
       {"up-a (1 -> 2)...", "Upgraded up-a", "Upgraded up-b", "Installing new-c...",
        "new-c port 1 did not bind after install: service new-c: port 1 not "
        "bound after 300s",
        "Installed new-c"})
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  EXPECT_TRUE(plan.ToInstall[0]->Installed);
}

TEST_F(ExecuteUpdatesTest, FirstFailureEndsExecution) {
  catalog::OxaManager tm;
  UpdatePlan plan;
  plan.ToUpgrade = {{Svc("up-a"), "1", "2"}, {Svc("up-b"), "1", "2"}, {Svc("up-c"), "1", "2"}};
  plan.ToInstall = {Svc("new-d")};
  fake_->Set("fail", "up-b");
  StderrCapture cap;
  auto r = ExecuteUpdates(tm, plan);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "failed to upgrade up-b: exit status 100 (output: E: Unable to locate package up-b\n)");
  EXPECT_EQ(fake_->Log(), std::string(kInstall) + "up-a\n" + kInstall + "up-b\n");
  EXPECT_NE(cap.Text().find("Upgraded up-a"), std::string::npos);

  fake_->Set("fail", "new-d");
  plan.ToUpgrade.clear();
  auto install = ExecuteUpdates(tm, plan);
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error().text(),
            "failed to install new-d: exit status 100 (output: E: Unable to locate package "
            "new-d\n)");
  EXPECT_EQ(fake_->Log().find("enable"), std::string::npos);
}

}  // namespace
}  // namespace update
