/*
 * Checks the operations that act on many services at once, against fake dpkg-query and systemctl
 * programs driven by files in a scratch directory. Discovery turns the package listings into an
 * ordered list of services; starting, enabling and disabling walk that list forwards, stopping
 * walks it backwards. Tests first set up the listings and the answers per unit, then run an
 * operation, then compare its error text and the log of systemctl calls. The log is what proves
 * the order and shows whether a failure ended the walk. Start and stop carry on after a failure,
 * enable and disable do not.
 */
#include "systemd/bulk_ops.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalogue_text.h"
#include "core/text.h"
#include "systemd/service_ops.h"
#include "systemd/unit_controller.h"
#include "test_support.h"

namespace systemd {
namespace {

using test_support::Count;
using test_support::FakeTools;
using test_support::StderrCapture;

using namespace std::chrono_literals;

// Keeps the order of the list, which is what the discovery test compares.
std::vector<std::string> Names(const catalog::ServiceList& l) {
  std::vector<std::string> out;
  for (const auto& s : l) out.push_back(s->Name);
  return out;
}

// The built-in catalogue over a stand-in dpkg-query and systemctl.
// dpkg-query lists what "$D/dpkg.<pattern>" holds (no file: nothing
// matches); systemctl behaves per unit and verb as files say (.out, .err,
// .exit). systemctl calls are logged.
class BulkOps : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.emplace();
    fake_->Script("systemctl", FakeTools::kSystemctl, FakeTools::Calls::kArgs);
    // The pattern is the third argument and is quoted, so its "*" is part of a file name and is
    // not expanded. An .exit file makes the query fail with that status. Without any file the
    // script answers with status 1 and "no packages found", which the code under test must read as
    // an empty result.
    fake_->Script("dpkg-query",
                  "f=\"$D/dpkg.$3\"\n"
                  "[ -f \"$f.exit\" ] && { cat \"$f\"; exit \"$(cat \"$f.exit\")\"; }\n"
                  "[ -f \"$f\" ] && { cat \"$f\"; exit 0; }\n"
                  "echo \"dpkg-query: no packages found matching $3\" >&2; exit 1\n");
    // The place of systemctl is remembered between calls, so it has to be looked up again now that
    // the fake one exists.
    ResetSystemctlLookup();
    saved_limits_ = PortWait();
    // The limits are shared by the whole process. Short ones keep a test from waiting for real on
    // a port no one opens, and TearDown puts the saved ones back.
    PortWait() = {.probes = 2, .pause = 1ms, .connect_timeout = 100ms, .shown_seconds = 300};
    auto m = catalog::NewOxaManager(catalog::kCatalogueText);
    ASSERT_TRUE(m);
    tm = std::move(*m);
  }
  void TearDown() override {
    PortWait() = saved_limits_;
    fake_.reset();  // PATH back first: the lookup below resolves against it
    ResetSystemctlLookup();
  }

  // dpkg-query's listing for a pattern: name and status per package.
  void Packages(const std::string& pattern,
                const std::vector<std::pair<std::string, std::string>>& pkgs) {
    // One line per package with tab-separated fields. Only the name and the status vary here; the
    // other fields are fixed filler.
    std::string text;
    for (const auto& [name, status] : pkgs)
      text += name + "\tall\t" + status + "\t1.0\t100\tsummary\n";
    fake_->Set("dpkg." + pattern, text);
  }
  // Sets no listing for the gateway pattern, so that query ends with status 1. Tests using this
  // helper also rely on that not being an error.
  void InstalledOnly(const std::vector<std::string>& managers) {
    std::vector<std::pair<std::string, std::string>> pkgs;
    for (const auto& n : managers) pkgs.push_back({n, "installed"});
    Packages("manager-balo*", pkgs);
  }
  // Services built by hand, without discovery and without an Order, so an operation can only
  // follow the order of the list itself.
  static catalog::ServiceList Plain(const std::vector<std::string>& names) {
    catalog::ServiceList l;
    for (const auto& n : names) {
      auto s = std::make_shared<catalog::Service>();
      s->Name = n;
      s->Unit = n + ".service";
      l.push_back(s);
    }
    return l;
  }

  // Optional, so that TearDown can destroy it at a chosen point, before the lookup is reset.
  std::optional<FakeTools> fake_;
  PortWaitLimits saved_limits_;
  std::unique_ptr<catalog::OxaManager> tm;
};

// The listing is out of order on purpose, names manager-balo-auth twice and has one package of
// which only the configuration files remain. The duplicate appears once in the result and the
// removed package not at all.
TEST_F(BulkOps, DiscoveryOrdersCatalogueServicesFirstAndAddsUnknownOnes) {
  Packages("manager-balo*", {{"manager-balo-zeta", "installed"},
                             {"manager-balo-oxa-vod", "installed"},
                             {"manager-balo-oxa-file", "config-files"},
                             {"manager-balo-auth", "installed"},
                             {"manager-balo-alpha", "installed"},
                             {"manager-balo-auth", "installed"},
                             {"manager-balo-oxa-vod-vidu", "installed"}});
  Packages("gateway-balo*",
           {{"gateway-balo-oxa-stats-api", "installed"}, {"gateway-balo-beta", "installed"}});
  StderrCapture cap;
  auto list = DiscoverInstalledOxaServices(*tm);
  ASSERT_TRUE(list) << list.error().text();
  // Catalogue services come first, in catalogue order and across both patterns. The unknown ones
  // follow by name, so gateway-balo-beta precedes manager-balo-alpha although its pattern is the
  // second one.
  EXPECT_EQ(Names(*list), (std::vector<std::string>{
                              "manager-balo-auth", "manager-balo-oxa-vod-vidu",
                              "manager-balo-oxa-vod", "gateway-balo-oxa-stats-api",
                              "gateway-balo-beta", "manager-balo-alpha", "manager-balo-zeta"}));
  // Known names are the catalogue's own records, not copies.
  EXPECT_EQ((*list)[0].get(), tm->OxaBaseServices.front().get());
  EXPECT_EQ((*list)[1].get(), tm->OptionalServices[1].get());
  EXPECT_EQ((*list)[3].get(), tm->OxaBaseServices.back().get());
  // Index 5 is manager-balo-alpha. With no catalogue record to draw on, its unit is the package
  // name plus ".service".
  const auto& unknown = *(*list)[5];
  EXPECT_EQ(unknown.Unit, "manager-balo-alpha.service");
  EXPECT_EQ(unknown.Port, 0);
  // An unknown service has order 0 and still sorts last, so the order number alone cannot decide
  // the position.
  EXPECT_EQ(unknown.Order, 0);
  auto shown = cap.Text();
  // Three lines for beta, alpha and zeta; known services are not announced.
  EXPECT_EQ(Count(shown, "Discovered unconfigured OXA service: "), 3u) << shown;
  EXPECT_NE(shown.find("Discovered unconfigured OXA service: manager-balo-zeta\n"),
            std::string::npos);
  EXPECT_EQ(fake_->Log(), "") << "discovery runs no systemctl";
}

// Status 2 is a real failure, unlike status 1 for no match. The manager query succeeds, yet its
// result is dropped: acting on half a list would silently leave out the gateways.
TEST_F(BulkOps, DiscoveryFailsWhenAQueryFails) {
  InstalledOnly({"manager-balo-auth"});
  fake_->Set("dpkg.gateway-balo*", "dpkg-query: error: cannot access archive\n");
  fake_->Set("dpkg.gateway-balo*.exit", "2");
  auto list = DiscoverInstalledOxaServices(*tm);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text(),
            "searching gateway-balo*: running dpkg-query: exit status 2 - dpkg-query: error: "
            "cannot access archive\n");
  EXPECT_FALSE(StartAllInstalled(*tm));
  // The start gave up before its first systemctl call, so manager-balo-auth was not started
  // either.
  EXPECT_EQ(fake_->Log(), "");
}

TEST_F(BulkOps, NothingInstalledIsOnlyAWarning) {
  StderrCapture cap;
  EXPECT_TRUE(StartAllInstalled(*tm));
  EXPECT_TRUE(StopAllInstalled(*tm));
  EXPECT_TRUE(EnableAllInstalled(*tm));
  EXPECT_TRUE(DisableAllInstalled(*tm));
  // One warning from each of the four calls, all of which still report success.
  EXPECT_EQ(Count(cap.Text(), "[WARN]\033[0m    No installed OXA services found\n"), 4u);
  EXPECT_EQ(fake_->Log(), "");
}

TEST_F(BulkOps, FindInstalledOxaService) {
  InstalledOnly({"manager-balo-oxa-vod-vidu", "manager-balo-oxa-vod", "manager-balo-auth"});
  // This name is also part of manager-balo-oxa-vod-vidu. An exact match wins, so it is not
  // ambiguous.
  auto exact = FindInstalledOxaService(*tm, "manager-balo-oxa-vod");
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ((*exact)->Name, "manager-balo-oxa-vod");

  // A part of a name is enough when just one installed service contains it.
  auto one = FindInstalledOxaService(*tm, "auth");
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(one->get(), tm->OxaBaseServices.front().get());

  // Discovery sorts by order: vod-vidu (optional, 2) comes before vod (4).
  auto ambiguous = FindInstalledOxaService(*tm, "vod");
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().text(),
            "ambiguous service name \"vod\", matches: manager-balo-oxa-vod-vidu, "
            "manager-balo-oxa-vod");

  // The quote in the input is escaped in the message, so the end of the name stays clear.
  auto none = FindInstalledOxaService(*tm, "we\"b");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no installed OXA service matches \"we\\\"b\"");
}

// The packages are listed as c, a, b, d but started by name. d comes after both failures, which
// shows that they do not end the walk.
TEST_F(BulkOps, StartTriesEveryServiceAndReportsEachFailure) {
  InstalledOnly({"manager-balo-c", "manager-balo-a", "manager-balo-b", "manager-balo-d"});
  fake_->Set("manager-balo-b.service.start.exit", "1");
  // The text on stderr matters: "is masked" turns the reason into "unit masked" with the output
  // appended, while b, which prints nothing, is reported by its exit status.
  fake_->Set("manager-balo-c.service.start.err",
             "Failed to start manager-balo-c.service: Unit manager-balo-c.service is masked.\n");
  fake_->Set("manager-balo-c.service.start.exit", "1");
  StderrCapture cap;
  auto r = StartAllInstalled(*tm);
  ASSERT_FALSE(r);
  // The failures are joined one after the other in the order they happened, each led by the name
  // of its service.
  EXPECT_EQ(r.error().text(),
            "start manager-balo-b: systemctl start manager-balo-b.service: exit status 1\n"
            "start manager-balo-c: systemctl start manager-balo-c.service: unit masked\n"
            "stderr: Failed to start manager-balo-c.service: Unit manager-balo-c.service is "
            "masked.\n");
  EXPECT_EQ(fake_->Log(),
            "start --system manager-balo-a.service\nstart --system manager-balo-b.service\n"
            "start --system manager-balo-c.service\nstart --system manager-balo-d.service\n");
  auto shown = cap.Text();
  EXPECT_NE(shown.find("Failed to start manager-balo-b: systemctl start manager-balo-b.service: "
                       "exit status 1\n"),
            std::string::npos);
  EXPECT_EQ(Count(shown, "[WARN]"), 2u);
}

// Each service is asked for its state first and stopped only if the answer is "active". Of the
// five, just c and a get a stop call.
TEST_F(BulkOps, StopGoesInReverseAndSkipsWhatIsNotRunning) {
  auto list = Plain({"a", "b", "c", "d", "e"});
  fake_->Set("a.service.is-active.out", "active\n");
  fake_->Set("b.service.is-active.out", "inactive\n");
  fake_->Set("b.service.is-active.exit", "3");
  fake_->Set("c.service.is-active.out", "active\n");
  fake_->Set("c.service.stop.exit", "1");
  // Neither "reloading" nor the "failed" of e below counts as active. Both are passed over without
  // a stop and without an error, even though the query for d ends with status 4.
  fake_->Set("d.service.is-active.out", "reloading\n");
  fake_->Set("d.service.is-active.exit", "4");
  fake_->Set("e.service.is-active.out", "failed\n");
  StderrCapture cap;
  auto r = StopServices(list);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "stop c: exit status 1");
  // a is still stopped after the stop of c failed, so one stuck service does not keep the others
  // running.
  EXPECT_EQ(fake_->Log(),
            "is-active --system e.service\nis-active --system d.service\n"
            "is-active --system c.service\nstop --system c.service\n"
            "is-active --system b.service\nis-active --system a.service\n"
            "stop --system a.service\n");
  EXPECT_NE(cap.Text().find("Failed to stop c: exit status 1\n"), std::string::npos);
}

// The reverse of the start order: x is unknown and would start last, so it stops first, and
// manager-balo-auth stops last.
TEST_F(BulkOps, StopAllInstalledStopsUnknownServicesFirst) {
  Packages("manager-balo*", {{"manager-balo-oxa-file", "installed"},
                             {"manager-balo-auth", "installed"},
                             {"manager-balo-x", "installed"}});
  Packages("gateway-balo*", {{"gateway-balo-oxa-stats-api", "installed"}});
  for (auto unit : {"manager-balo-oxa-file", "manager-balo-auth", "manager-balo-x",
                    "gateway-balo-oxa-stats-api"})
    fake_->Set(std::string(unit) + ".service.is-active.out", "active\n");
  StderrCapture cap;
  ASSERT_TRUE(StopAllInstalled(*tm));
  std::string stops;
  // Leaves out the is-active queries that come before each stop.
  for (const auto& line : core::Lines(fake_->Log()))
    if (line.starts_with("stop ")) stops += line + "\n";
  EXPECT_EQ(stops,
            "stop --system manager-balo-x.service\n"
            "stop --system gateway-balo-oxa-stats-api.service\n"
            "stop --system manager-balo-oxa-file.service\n"
            "stop --system manager-balo-auth.service\n");
  EXPECT_EQ(cap.Text().find("Stopping"), std::string::npos) << "the bulk stop waits for no port";
}

// Unlike start and stop, the walk ends at b: c is missing from the log, and the error holds a
// single failure.
TEST_F(BulkOps, EnableAndDisableStopAtTheFirstFailure) {
  InstalledOnly({"manager-balo-a", "manager-balo-b", "manager-balo-c"});
  fake_->Set("manager-balo-b.service.enable.err",
             "Failed to enable unit: Unit manager-balo-b.service is masked.\n");
  fake_->Set("manager-balo-b.service.enable.exit", "1");
  auto r = EnableAllInstalled(*tm);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "failed to enable service manager-balo-b: unit masked\nstderr: Failed to enable unit: "
            "Unit manager-balo-b.service is masked.\n");
  EXPECT_EQ(fake_->Log(),
            "enable --system manager-balo-a.service\nenable --system manager-balo-b.service\n");

  fake_->Set("manager-balo-a.service.disable.exit", "1");
  auto d = DisableAllInstalled(*tm);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "failed to disable service manager-balo-a: exit status 1");
  // The log still has the enable calls from above, so this looks for one call instead of comparing
  // the whole log.
  EXPECT_FALSE(core::Contains(fake_->Log(), "disable --system manager-balo-b"));
}

// These forms take the base services from the catalogue and do not ask dpkg-query, so no package
// listing is set up.
TEST_F(BulkOps, CatalogueFormsWorkOnTheBaseServicesInOrder) {
  fake_->Set("manager-balo-oxa-search.service.enable.exit", "1");
  auto r = EnableAll(*tm);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to enable service manager-balo-oxa-search: exit status 1");
  EXPECT_EQ(fake_->Log(),
            "enable --system manager-balo-auth.service\n"
            "enable --system manager-balo-oxa-file.service\n"
            "enable --system manager-balo-oxa-search.service\n");

  // Starts a new log, so that the count below covers only the calls of StopAll.
  std::filesystem::remove(fake_->File("log"));
  ASSERT_TRUE(StopAll(*tm)) << "nothing active, nothing stopped";
  auto lines = core::Lines(fake_->Log());
  // One is-active query per base service and no stop call, since no unit was set to answer
  // "active". The first and the last line show the reverse order.
  ASSERT_EQ(lines.size(), 28u);
  EXPECT_EQ(lines.front(), "is-active --system gateway-balo-oxa-stats-api.service");
  EXPECT_EQ(lines.back(), "is-active --system manager-balo-auth.service");
}

}  // namespace
}  // namespace systemd
