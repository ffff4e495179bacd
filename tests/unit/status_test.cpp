// The pure parts of `status`: systemctl show output, the backup metrics file,
// the rule for up and down, the JSON shape; and the parallel port probe.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "backup/metrics/backup_metrics_names.h"
#include "backup/metrics/backup_metrics_reader.h"
#include "host/tcp_probe.h"
#include "packages/package_query.h"
#include "status/collect_status.h"
#include "status/service_status.h"
#include "status/status_report.h"
#include "systemd/unit_controller.h"
#include "test_support.h"

namespace status {
namespace {

using json = nlohmann::ordered_json;
using backup::metrics::parseBackupMetrics;
using backup::metrics::ReadBackupMetrics;

// The result follows the order of the names asked, with one state per name. Properties are found
// by key within a block, and blank lines separate blocks. The extra Description line, whose value
// holds an equals sign, must not disturb the fields before it.
TEST(ParseShowOutput, BlocksInArgumentOrderWhateverThePropertyOrder) {
  // systemd prints properties in its own order and a not-found unit as a block too.
  auto states = systemd::parseShowOutput(
      "Id=a.service\nLoadState=loaded\nActiveState=active\nSubState=running\n"
      "UnitFileState=enabled\n\n"
      "ActiveState=inactive\nId=b.service\nLoadState=not-found\nSubState=dead\nUnitFileState=\n\n"
      "Id=mongod.service\nLoadState=loaded\nActiveState=failed\nSubState=failed\n"
      "UnitFileState=disabled\nDescription=x=y\n",
      {"a.service", "b.service", "mongodb.service"});
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].ActiveState, "active");
  EXPECT_EQ(states[0].SubState, "running");
  EXPECT_EQ(states[0].UnitFileState, "enabled");
  EXPECT_EQ(states[1].LoadState, "not-found");
  // An empty value after the equals sign is valid and stays an empty string.
  EXPECT_EQ(states[1].UnitFileState, "");
  // An alias answers under its unit's Id; position still ties it to the name asked.
  EXPECT_EQ(states[2].Id, "mongod.service");
  EXPECT_EQ(states[2].ActiveState, "failed");
}

TEST(ParseShowOutput, ABlockMissingFromTheOutputLeavesOnlyThatUnitUnknown) {
  // The Ids decide here: c comes first in the text but lands in the third slot, and extra blank
  // lines create no empty blocks.
  auto states = systemd::parseShowOutput(
      "\nId=c.service\nActiveState=active\n\n\nId=a.service\nActiveState=inactive\n",
      {"a.service", "b.service", "c.service"});
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].ActiveState, "inactive");
  EXPECT_EQ(states[1].ActiveState, "") << "no block for b: unknown, not inactive";
  EXPECT_EQ(states[2].ActiveState, "active");
  // Even empty output yields an entry per name, so indexing the result by the position of the name
  // holds.
  EXPECT_EQ(systemd::parseShowOutput("", {"a.service"})[0].ActiveState, "");
}

TEST(ShowUnits, OneRunForAllUnitsAndAFailedRunIsAnError) {
  test_support::FakeTools fake;
  // The script fails with a bus error as soon as a file named "exit" exists; otherwise it prints
  // two blocks, whatever units were asked.
  fake.Script(
      "systemctl",
      "[ -f \"$D/exit\" ] && { echo 'Failed to connect to bus: Host is down' >&2; exit 1; }\n"
      "printf 'Id=a.service\\nActiveState=active\\n\\nId=b.service\\nActiveState=failed\\n'\n",
      test_support::FakeTools::Calls::kArgs);
  // Forces systemctl to be looked up again now that the scripted one is on PATH.
  systemd::ResetSystemctlLookup();
  auto r = systemd::ShowUnits({"a.service", "b.service"}, false, std::chrono::seconds(5));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)[1].ActiveState, "failed");
  // One log line for two units shows that they share a single systemctl run, which the 5s limit
  // then covers as a whole.
  EXPECT_EQ(fake.Log(),
            "show --system --no-pager --property=Id,LoadState,ActiveState,SubState,UnitFileState "
            "a.service b.service\n");
  // The content does not matter: the script tests just for the file's existence.
  fake.Set("exit", "");
  r = systemd::ShowUnits({"a.service"}, false, std::chrono::seconds(5));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("Failed to connect to bus"), std::string::npos);
  systemd::ResetSystemctlLookup();
}

TEST(QueryDpkgStates, PatternsThatMatchNothingAreNoFailureButOtherErrorsAre) {
  test_support::FakeTools fake;
  // The script exits with 1 in every run that does not hang, as dpkg-query does when a pattern
  // matches nothing. The stderr text must therefore tell the harmless case from a real error. It
  // also prints nginx twice, to check that duplicates collapse into one entry.
  fake.Script("dpkg-query",
              "printf 'nginx\\tinstall ok installed\\t1.22\\nnginx\\tinstall ok installed\\t1.22\\n"
              "x\\tdeinstall ok config-files\\t1\\n'\n"
              "echo 'dpkg-query: no packages found matching elasticsearch' >&2\n"
              "[ -f \"$D/broken\" ] && echo 'dpkg-query: error: parsing file status' >&2\n"
              "[ -f \"$D/hang\" ] && exec sleep 30\n"
              "exit 1\n",
              test_support::FakeTools::Calls::kArgs);
  auto r = packages::QueryDpkgStates({"nginx", "x", "elasticsearch"}, std::chrono::seconds(5));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 2u) << "each package once";
  EXPECT_EQ(r->at("nginx").Version, "1.22");
  // A removed package whose configuration files remain has an entry, but does not count as
  // present.
  EXPECT_FALSE(r->at("x").Present());
  // The double dash ends the options, so a package name cannot be taken for one.
  EXPECT_NE(fake.Log().find(" -- nginx x elasticsearch"), std::string::npos) << fake.Log();
  // This adds a second stderr line that is not about an unmatched name; it must turn the same exit
  // status into an error, even though package lines were printed.
  fake.Set("broken", "");
  r = packages::QueryDpkgStates({"nginx"}, std::chrono::seconds(5));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("parsing file status"), std::string::npos) << r.error().text();
  // The exec replaces the shell with sleep, so stopping the child on timeout leaves no sleeping
  // grandchild holding the output pipes open.
  fake.Set("hang", "");
  auto start = std::chrono::steady_clock::now();
  r = packages::QueryDpkgStates({"nginx"}, std::chrono::milliseconds(300));
  EXPECT_FALSE(r);
  // The bound lies well above the 300ms limit and well below the 30s sleep, so it tells a working
  // timeout from a full wait even on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// An empty optional in the expected fields means the file gave no usable value, which differs from
// an explicit 0 or false.
struct MetricsCase {
  const char* name;
  std::string text;
  std::optional<int64_t> attempt, success;
  std::optional<bool> ok;
};

TEST(ParseBackupMetrics, Table) {
  namespace n = backup::metrics;
  // Nothing is put between name and rest, so a case can attach a label set, a tab or a name suffix
  // directly to the metric name.
  auto line = [](std::string_view name, std::string_view rest) {
    return std::string(name) + std::string(rest) + "\n";
  };
  // The attempt is in exponent form, and 1.7234567e+09 must come out as 1723456700. The comment
  // lines and the labelled part sample are there to be passed over.
  const std::string full =
      "# HELP " + std::string(n::kLastResult) + " 1 ok\n# TYPE " + std::string(n::kLastResult) +
      " gauge\n" + line(n::kLastAttemptTimestamp, " 1.7234567e+09") +
      line(n::kLastSuccessTimestamp, " 1723456000") + line(n::kLastResult, " 1") +
      line(n::kLastSizeBytes, " 12345") + line(n::kLastPartIncluded, "{part=\"postgres\"} 1");
  // The label value "a}b" holds a brace inside quotes, so a scan for the first closing brace would
  // end too early. A number after the value is the sample's own timestamp: "+17 1723456700000"
  // gives 17. A negative time or a result of 0.5 is dropped, while a time of 0 is kept. 1e300 is
  // finite but does not fit in 64 bits, so it has to be rejected before conversion. Malformed
  // samples do not count as the first one, so the good line after them still wins.
  const std::vector<MetricsCase> cases = {
      {"complete file", full, 1723456700, 1723456000, true},
      {"failed run keeps the last success",
       line(n::kLastAttemptTimestamp, " 1723460000") + line(n::kLastResult, " 0") +
           line(n::kLastSuccessTimestamp, " 1723456000"),
       1723460000, 1723456000, false},
      {"never succeeded",
       line(n::kLastAttemptTimestamp, " 5") + line(n::kLastSuccessTimestamp, " 0") +
           line(n::kLastResult, " 0"),
       5, 0, false},
      {"empty file", "", {}, {}, {}},
      {"labelled samples and look-alike names are not ours",
       line(n::kLastResult, "{host=\"a}b\"} 1") + line(n::kLastResult, "_total 1") +
           line(n::kLastAttemptTimestamp, "x 5"),
       {},
       {},
       {}},
      {"first sample wins", line(n::kLastResult, " 1") + line(n::kLastResult, " 0"), {}, {}, true},
      {"timestamps after the value, tabs, CRLF and a plus sign",
       line(n::kLastAttemptTimestamp, "\t+17 1723456700000\r") + line(n::kLastResult, " 1\r"),
       17,
       {},
       true},
      {"not a time or a result",
       line(n::kLastAttemptTimestamp, " NaN") + line(n::kLastSuccessTimestamp, " -1") +
           line(n::kLastResult, " 0.5"),
       {},
       {},
       {}},
      {"infinite and absurd values",
       line(n::kLastAttemptTimestamp, " +Inf") + line(n::kLastSuccessTimestamp, " 1e300"),
       {},
       {},
       {}},
      {"garbage lines are passed over",
       "\x1b[31m\n{}\n" + line(n::kLastResult, "") + line(n::kLastResult, " 1 2 3") +
           line(n::kLastResult, " one") + line(n::kLastResult, " 1"),
       {},
       {},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = parseBackupMetrics(c.text);
    EXPECT_EQ(m.last_attempt, c.attempt);
    EXPECT_EQ(m.last_success, c.success);
    EXPECT_EQ(m.last_ok, c.ok);
  }
}

TEST(ReadBackupMetrics, MissingUnreadableAndRead) {
  test_support::FakeTools dir;  // a scratch directory
  EXPECT_EQ(ReadBackupMetrics(dir.File("none.prom")).state, BackupMetricsFile::State::kMissing);
  // FakeTools keeps its scripts in "bin", which serves here as a path that exists but is no
  // regular file.
  EXPECT_EQ(ReadBackupMetrics(dir.File("bin")).state, BackupMetricsFile::State::kUnreadable)
      << "a directory";
  std::string fifo = dir.File("fifo.prom");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here; a
  // plain open would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto f = ReadBackupMetrics(fifo);  // must not block
  EXPECT_EQ(f.state, BackupMetricsFile::State::kUnreadable);
  dir.Set("ok.prom", std::string(backup::metrics::kLastResult) + " 0\n");
  f = ReadBackupMetrics(dir.File("ok.prom"));
  EXPECT_EQ(f.state, BackupMetricsFile::State::kRead);
  // The comparison with an optional passes only if a value is present and false; a missing result
  // would fail it.
  EXPECT_EQ(f.metrics.last_ok, false);
}

// Builds a consistent row from a few facts. An empty active state means systemd gave no answer, so
// sub, load and enabled are empty as well. Callers change single fields afterwards for the odd
// cases.
ServiceStatus Row(std::string name, std::string active, PortState port = PortState::kNone,
                  bool installed = true) {
  ServiceStatus s;
  s.name = std::move(name);
  s.unit = s.name + ".service";
  s.installed = installed;
  s.version = installed ? "1.0.0" : "";
  s.active = std::move(active);
  // Reads s.active, since the parameter was moved from on the line before.
  s.sub = s.active == "active" ? "running" : s.active.empty() ? "" : "dead";
  s.load = s.active.empty() ? "" : "loaded";
  s.enabled = s.active.empty() ? "" : "enabled";
  s.port_state = port;
  // The port number is filled in only for states that come from a probe; with kNone or kUnknown it
  // stays unset.
  if (port != PortState::kNone && port != PortState::kUnknown) s.port = 8300;
  return s;
}

// An active unit is up unless its port was probed and did not answer; a port that could not be
// determined does not count against it. An answering port cannot rescue an inactive unit, as
// something else may hold the port, nor can it settle a unit systemd said nothing about.
// "activating" is not yet up, and a missing package outranks both unit and port.
TEST(Evaluate, UpDownUnknownAndNotInstalled) {
  struct Case {
    ServiceStatus row;
    Health want;
  };
  const std::vector<Case> cases = {
      {Row("a", "active"), Health::kUp},
      {Row("a", "active", PortState::kAnswers), Health::kUp},
      {Row("a", "active", PortState::kUnknown), Health::kUp},
      {Row("a", "active", PortState::kRefused), Health::kDown},
      {Row("a", "active", PortState::kNoAnswer), Health::kDown},
      {Row("a", "active", PortState::kFailed), Health::kDown},
      {Row("a", "inactive", PortState::kAnswers), Health::kDown},
      {Row("a", "activating"), Health::kDown},
      {Row("a", "failed"), Health::kDown},
      {Row("a", "", PortState::kAnswers), Health::kUnknown},
      {Row("a", "inactive", PortState::kRefused, false), Health::kNotInstalled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row.active + " " + std::string(PortStateName(c.row.port_state)));
    EXPECT_EQ(Evaluate(c.row), c.want);
  }
}

// Goes through the real dpkg parser with a tab-separated line of name, status and version, so
// these tests also depend on how it splits the status. at() throws if the parser drops the line.
ServiceStatus WithPackage(ServiceStatus s, const std::string& dpkg_status) {
  s.package = packages::parseDpkgStates(s.name + "\t" + dpkg_status + "\t1.0.0\n").at(s.name);
  return s;
}

ServiceStatus Used(ServiceStatus s, Use use) {
  s.use = use;
  return s;
}

TEST(Evaluate, UnfinishedPackagesUseAndWhatCouldNotBeRead) {
  ServiceStatus unknown_row = Row("a", "", PortState::kNone, false);
  // With this flag false, the installed value of false is no evidence, so the row must come out
  // unknown instead of not installed.
  unknown_row.installed_known = false;
  // The dpkg status has three words: wanted action, error flag, state. "hold" changes just the
  // first and does no harm, while a state other than installed makes even a running service down.
  // An unused service stays unused whatever its package state, yet that state is still shown. If
  // the use could not be read, a running unit counts as up and a stopped one as unknown, because
  // the stop may be intended.
  struct Case {
    const char* name;
    ServiceStatus row;
    Health want;
    std::string shown;  // dpkg's state shown beside the version
  } cases[] = {
      {"fully installed", WithPackage(Row("a", "active"), "install ok installed"), Health::kUp, ""},
      {"held, fully installed", WithPackage(Row("a", "active"), "hold ok installed"), Health::kUp,
       ""},
      {"postinst failed", WithPackage(Row("a", "inactive"), "install ok half-configured"),
       Health::kDown, "half-configured"},
      {"half-configured yet running",
       WithPackage(Row("a", "active", PortState::kAnswers), "install ok half-configured"),
       Health::kDown, "half-configured"},
      {"unpacked", WithPackage(Row("a", "active"), "install ok unpacked"), Health::kDown,
       "unpacked"},
      {"triggers pending", WithPackage(Row("a", "active"), "install ok triggers-pending"),
       Health::kDown, "triggers-pending"},
      {"triggers awaited", WithPackage(Row("a", "active"), "install ok triggers-awaited"),
       Health::kDown, "triggers-awaited"},
      {"reinstall required", WithPackage(Row("a", "active"), "install reinstreq half-installed"),
       Health::kDown, "half-installed, reinstall required"},
      {"not used here, stopped", Used(Row("a", "inactive"), Use::kUnused), Health::kUnused, ""},
      {"not used here, unfinished",
       Used(WithPackage(Row("a", "inactive"), "install ok unpacked"), Use::kUnused),
       Health::kUnused, "unpacked"},
      {"use unreadable, stopped", Used(Row("a", "inactive"), Use::kUnknown), Health::kUnknown, ""},
      {"use unreadable, running", Used(Row("a", "active", PortState::kUnknown), Use::kUnknown),
       Health::kUp, ""},
      {"use unreadable, systemd unknown", Used(Row("a", ""), Use::kUnknown), Health::kUnknown, ""},
      {"neither dpkg nor systemd answered", unknown_row, Health::kUnknown, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Evaluate(c.row), c.want) << c.name;
    EXPECT_EQ(UnfinishedPackage(c.row), c.shown) << c.name;
  }
}

TEST(StatusJson, UnfinishedUnusedAndUnknownRows) {
  StatusReport r;
  // nullopt means that the check itself failed; it must appear as JSON null and not as false.
  r.platform_installed = std::nullopt;
  r.packages_known = false;
  ServiceStatus unknown_row = Row("manager-balo-auth", "", PortState::kNone, false);
  unknown_row.installed_known = false;
  // One row for each summary count checked below: unused, down and unknown.
  r.services = {Used(Row("elasticsearch", "inactive"), Use::kUnused),
                WithPackage(Row("manager-balo-x", "inactive"), "install ok half-configured"),
                unknown_row};
  json j = ToJson(r);
  EXPECT_TRUE(j["platform_installed"].is_null());
  EXPECT_EQ(j["healthy"], false);
  EXPECT_EQ(j["services"][0]["health"], "unused");
  EXPECT_EQ(j["services"][1]["health"], "down");
  // A half-configured package still counts as installed; the state appears separately in
  // package_state.
  EXPECT_EQ(j["services"][1]["installed"], true);
  EXPECT_EQ(j["services"][1]["package_state"], "half-configured");
  EXPECT_TRUE(j["services"][2]["installed"].is_null());
  EXPECT_EQ(j["services"][2]["health"], "unknown");
  EXPECT_EQ(j["summary"]["unused"], 1);
  EXPECT_EQ(j["summary"]["down"], 1);
  EXPECT_EQ(j["summary"]["unknown"], 1);
  // The time formatter is passed in, which keeps the expected text independent of time zone and
  // locale.
  auto lines = TextLines(r, [](int64_t t) { return std::to_string(t); });
  EXPECT_EQ(lines[0].level, console::Level::kInfo);
  EXPECT_TRUE(lines[0].text.ends_with("not used here")) << lines[0].text;
  EXPECT_NE(lines[1].text.find("1.0.0 (half-configured)"), std::string::npos) << lines[1].text;
  // For an unknown row the text stops after the health word: no version, unit state or port is
  // invented.
  EXPECT_EQ(lines[2].text, "manager-balo-auth  unknown");
  EXPECT_EQ(lines[3].text, "Whether OXA is installed is unknown");

  // Every unit up, but dpkg unread: not healthy.
  r.platform_installed = true;
  r.services = {Row("manager-balo-auth", "active")};
  // packages_known is still false from above, and this alone keeps the report from being healthy
  // although its single service is up.
  EXPECT_EQ(ToJson(r)["healthy"], false);
  lines = TextLines(r, [](int64_t t) { return std::to_string(t); });
  EXPECT_EQ(lines[1].level, console::Level::kWarn);
  EXPECT_EQ(lines[1].text,
            "1 of 1 services up as systemd sees them; package versions and states unknown");
}

// The documented shape: every key in its order, its type, and null where a fact is unknown.
TEST(StatusJson, ShapeAndSummary) {
  StatusReport r;
  r.platform_installed = true;
  // These five rows feed the summary: the first four are installed, nginx and auth are up, vod is
  // down for want of an answer, cas-api is unknown without a systemd state, and vnc is not
  // installed.
  r.services = {Row("nginx", "active"), Row("manager-balo-auth", "active", PortState::kAnswers),
                Row("manager-balo-oxa-vod", "active", PortState::kNoAnswer),
                Row("gateway-balo-cas-api", "", PortState::kAnswers),
                Row("manager-balo-oxa-vnc", "", PortState::kNone, false)};
  r.services[0].kind = ServiceKind::kCommon;
  r.backup.path = "/m.prom";
  r.backup.state = BackupMetricsFile::State::kRead;
  // The values are the last attempt, the last success and whether the last run went well; false
  // becomes "failure" in the JSON.
  r.backup.metrics = {1723460000, 1723456000, false};
  json j = ToJson(r);

  std::vector<std::string> keys;
  // ordered_json keeps insertion order, so this loop sees the keys as ToJson wrote them and the
  // comparison also pins their order.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"shape", "healthy", "platform_installed", "summary",
                                            "services", "backup", "rehearsal"}));
  EXPECT_EQ(j["shape"], 1);
  EXPECT_EQ(j["healthy"], false);
  // Three rows carry a probed port and two of those answered. The cas-api port counts although the
  // health of its service is unknown.
  EXPECT_EQ(j["summary"], json::parse(R"({"installed": 4, "up": 2, "down": 1, "unknown": 1,
      "not_installed": 1, "unused": 0, "ports_checked": 3, "ports_answering": 2})"));
  // Facts that do not apply are null rather than left out, so a reader finds the same keys in a
  // row without a port or package state.
  EXPECT_EQ(j["services"][0], json::parse(R"({"name": "nginx", "kind": "common",
      "unit": "nginx.service", "installed": true, "version": "1.0.0", "package_state": null,
      "health": "up", "load": "loaded", "active": "active", "sub": "running", "enabled": "enabled",
      "port": null, "port_state": "none"})"));
  EXPECT_EQ(j["services"][2]["health"], "down");
  EXPECT_EQ(j["services"][2]["port"], 8300);
  EXPECT_EQ(j["services"][2]["port_state"], "no-answer");
  EXPECT_EQ(j["services"][3]["health"], "unknown");
  EXPECT_TRUE(j["services"][3]["active"].is_null()) << "unknown is null, not a guess";
  EXPECT_TRUE(j["services"][3]["enabled"].is_null());
  EXPECT_EQ(j["services"][4]["health"], "not-installed");
  EXPECT_TRUE(j["services"][4]["version"].is_null());
  EXPECT_EQ(j["backup"], json::parse(R"({"metrics_file": "/m.prom", "state": "read",
      "last_attempt": 1723460000, "last_success": 1723456000, "last_result": "failure", "destinations": []})"));

  // Removes the down and the unknown row, leaving two services up and one not installed. The
  // report turns healthy, so neither a package that is absent nor a missing backup metrics file
  // spoils it.
  r.services.erase(r.services.begin() + 2, r.services.begin() + 4);
  r.backup = {"/m.prom", BackupMetricsFile::State::kMissing, "", {}};
  j = ToJson(r);
  EXPECT_EQ(j["healthy"], true);
  EXPECT_EQ(j["backup"]["state"], "missing");
  EXPECT_TRUE(j["backup"]["last_result"].is_null());
  // With the same rows, a platform known not to be installed is enough to make the report
  // unhealthy.
  r.platform_installed = false;
  EXPECT_EQ(ToJson(r)["healthy"], false);
}

TEST(StatusJson, TextFromOutsideCannotBreakTheDocument) {
  StatusReport r;
  r.platform_installed = true;
  r.services = {Row("x", "active")};
  // Holds a newline, a quote and a brace that could end the string early, a terminal escape, and
  // 0xff, which is not valid UTF-8.
  r.services[0].version = "1.0\n\"}\x1b[2J\xff";
  // The default error handler would throw on the invalid byte; with replace, dump writes a
  // substitute character, so a document always results.
  std::string doc = ToJson(r).dump(2, ' ', false, json::error_handler_t::replace);
  auto back = json::parse(doc);
  // Only the first six characters are compared, up to the brace; the tail contains the replaced
  // byte and does not return unchanged.
  EXPECT_EQ(back["services"][0]["version"].get<std::string>().substr(0, 6), "1.0\n\"}");
  EXPECT_EQ(doc.find('\x1b'), std::string::npos);
}

// Names are padded to the longest one, here 20 characters, plus two spaces, so the versions start
// in the same column.
TEST(TextLines, AlignedRowsSummaryAndBackupLine) {
  StatusReport r;
  r.platform_installed = true;
  r.services = {Row("nginx", "active"), Row("manager-balo-auth", "active", PortState::kRefused),
                Row("manager-balo-oxa-vnc", "", PortState::kNone, false)};
  r.backup = {"/m.prom", BackupMetricsFile::State::kRead, "", {1723460000, 1723456000, false}};
  auto lines = TextLines(r, [](int64_t t) { return "T" + std::to_string(t); });
  // Three service rows, then the summary, the backup and the rehearsal.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].level, console::Level::kSuccess);
  EXPECT_EQ(lines[0].text, "nginx                 1.0.0  active (running)  enabled");
  EXPECT_EQ(lines[1].level, console::Level::kError);
  // The unit is active and enabled, yet the row is an error because its port refused; the reason
  // stands at the end of the line.
  EXPECT_EQ(lines[1].text,
            "manager-balo-auth     1.0.0  active (running)  enabled  port 8300 refused");
  EXPECT_EQ(lines[2].level, console::Level::kInfo);
  EXPECT_EQ(lines[2].text, "manager-balo-oxa-vnc  not installed");
  EXPECT_EQ(lines[3].level, console::Level::kError);
  // The share counts installed services only, so the third row is left out of "1 of 2" and named
  // separately.
  EXPECT_EQ(lines[3].text,
            "1 of 2 installed services down, 0 of 1 port answering, 1 not installed");
  EXPECT_EQ(lines[4].text, "Last backup: T1723460000, failed; last success: T1723456000");
  EXPECT_EQ(lines[5].text, "Last rehearsal: unknown (no metrics file )");
}

// The rehearsal's line under the backup's: unknown unless its file says.
TEST(TextLines, LastRehearsal) {
  // Builds a report without services and returns its last line, which relies on the rehearsal
  // being printed after everything else.
  auto line = [](BackupMetricsFile f) {
    StatusReport r;
    r.platform_installed = true;
    r.rehearsal = std::move(f);
    auto lines = TextLines(r, [](int64_t t) { return "T" + std::to_string(t); });
    return lines.back();
  };
  using S = BackupMetricsFile::State;
  // The distinct small times show which field lands where: 200 and 300 are runs, 100 is the
  // creation time of the archive that was rehearsed.
  BackupMetrics passed{.last_attempt = 200, .last_success = 200, .last_ok = true};
  passed.archive_created = 100;
  BackupMetrics failed{.last_attempt = 300, .last_success = 200, .last_ok = false};
  failed.archive_created = 100;
  // Neither last_success nor archive_created is set, so the text must say "never" and leave out
  // the archive.
  BackupMetrics never{.last_attempt = 300, .last_ok = false};
  // The level follows what is known: a missing file is mere information, an unreadable or
  // incomplete one a warning, and a recorded failure an error. The archive is named after a
  // success, even when the latest run failed.
  struct Case {
    BackupMetricsFile file;
    console::Level level;
    std::string text;
  } cases[] = {
      {{"/r.prom", S::kRead, "", passed},
       console::Level::kSuccess,
       "Last rehearsal: T200, succeeded (archive of T100)"},
      {{"/r.prom", S::kRead, "", failed},
       console::Level::kError,
       "Last rehearsal: T300, failed; last success: T200 (archive of T100)"},
      {{"/r.prom", S::kRead, "", never},
       console::Level::kError,
       "Last rehearsal: T300, failed; last success: never"},
      {{"/r.prom", S::kRead, "", {}},
       console::Level::kWarn,
       "Last rehearsal: unknown (incomplete metrics in /r.prom); last success: never"},
      {{"/r.prom", S::kMissing, "", {}},
       console::Level::kInfo,
       "Last rehearsal: unknown (no metrics file /r.prom)"},
      {{"/r.prom", S::kUnreadable, "Permission denied", {}},
       console::Level::kWarn,
       "Last rehearsal: unknown (cannot read /r.prom: Permission denied)"},
  };
  for (const auto& c : cases) {
    auto l = line(c.file);
    EXPECT_EQ(l.text, c.text);
    EXPECT_EQ(l.level, c.level) << c.text;
  }
}

TEST(LocalProbeAddress, ThisHostOnly) {
  // The host's own addresses are handed in, so the result does not depend on the machine running
  // the test.
  const std::vector<std::string> local = {"10.1.2.3", "fe80::1", "2001:db8::5"};
  struct Case {
    const char* host;
    std::optional<std::string> want;
  };
  // Loopback covers the whole 127 range and ::1, with or without brackets, and localhost in either
  // case. IPv6 is compared by value and returned in its short form: "2001:DB8:0::5" matches
  // "2001:db8::5". An address that is not in the list, another name or an empty host yields
  // nothing, so the caller does not probe a different machine.
  const std::vector<Case> cases = {
      {"localhost", "127.0.0.1"},
      {"LOCALHOST", "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1"},
      {"127.1.2.3", "127.1.2.3"},
      {"::1", "::1"},
      {"[::1]", "::1"},
      {"10.1.2.3", "10.1.2.3"},
      {"2001:DB8:0::5", "2001:db8::5"},
      {"10.1.2.4", std::nullopt},
      {"es.example", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(LocalProbeAddress(c.host, local), c.want);
  }
}

// A listener whose queue is full drops further connection requests: the
// way a port hangs on loopback.
struct Listener {
  int fd = -1, port = 0;
  std::vector<int> fillers;
  // Without fill the queue stays empty and the kernel completes a client's handshake by itself;
  // nothing here ever calls accept.
  explicit Listener(bool fill) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (!fill) return;
    // Queue length 0 still admits one; a second completes too on some kernels.
    for (int i = 0; i < 2; ++i) {
      // The sockets are non-blocking because a connect that meets the full queue would otherwise
      // hold up the constructor.
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      // The fillers stay open until the destructor, since the queue has to remain full for the
      // whole probe.
      fillers.push_back(c);
    }
    ::usleep(100'000);
  }
  ~Listener() {
    for (int c : fillers) ::close(c);
    ::close(fd);
  }
};

// Probes seven endpoints in one call and expects the results in the order they were given,
// whatever order they finish in.
TEST(ProbeTcpEndpoints, AnswersRefusalsAndOneBoundForEveryHangingPort) {
  using Outcome = host::TcpProbeResult::Outcome;
  Listener open(false), hang1(true), hang2(true);
  Listener closed(false);
  // The number is saved first; after the close, nothing listens on that port and a connection to
  // it is refused.
  int closed_port = closed.port;
  ::close(closed.fd);
  // Keeps the destructor from closing this descriptor number again, as a socket opened later may
  // have been given it.
  closed.fd = -1;
  const auto limit = std::chrono::milliseconds(700);
  auto t0 = std::chrono::steady_clock::now();
  // Besides the open, hanging and closed ports, the list holds text that is no address and port 0.
  // These two must fail on their own without spoiling the other results.
  auto r = host::ProbeTcpEndpoints({{"127.0.0.1", open.port},
                                    {"127.0.0.1", hang1.port},
                                    {"127.0.0.1", closed_port},
                                    {"127.0.0.1", hang2.port},
                                    {"::1", closed_port},
                                    {"not-an-address", 1},
                                    {"127.0.0.1", 0}},
                                   limit);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(r.size(), 7u);
  EXPECT_EQ(r[0].outcome, Outcome::kAnswered);
  EXPECT_EQ(r[1].outcome, Outcome::kNoAnswer) << r[1].error;
  // The error of a hanging port names its address and the timeout, so it can be told from a
  // refusal by text as well.
  EXPECT_EQ(r[1].error, "dial tcp 127.0.0.1:" + std::to_string(hang1.port) + ": i/o timeout");
  EXPECT_EQ(r[2].outcome, Outcome::kRefused);
  EXPECT_EQ(r[3].outcome, Outcome::kNoAnswer);
  // ::1 may be missing where IPv6 is off; either way it is not an answer.
  EXPECT_NE(r[4].outcome, Outcome::kAnswered);
  EXPECT_EQ(r[5].outcome, Outcome::kFailed);
  EXPECT_EQ(r[6].outcome, Outcome::kFailed);
  // The hanging ports must get the full limit. Probed one after the other they would take at least
  // 1400ms, which the upper bound of 1200ms rules out.
  EXPECT_GE(took, limit);
  EXPECT_LT(took, limit + std::chrono::milliseconds(500)) << "the hanging ports share one bound";
}

}  // namespace
}  // namespace status
