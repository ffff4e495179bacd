/*
 * Renders one StatusReport in two forms, a JSON document for scripts and levelled text lines for
 * the console. Both take each service's verdict from Evaluate and the totals from Summarise, so
 * they agree on what is up or down. The helpers in the unnamed namespace turn single facts into
 * words or JSON; a missing value becomes null in JSON and mostly "unknown" in text. TextLines goes
 * over the services twice, first to measure the columns and then to print them.
 */
#include "status/status_report.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.h"

namespace status {
namespace {

using json = nlohmann::ordered_json;

// An empty string stands for unknown in these rows, so scripts get null and need not treat "" as a
// value.
json TextOrNull(const std::string& s) {
  return s.empty() ? json(nullptr) : json(s);
}

std::string BackupResultName(const BackupMetrics& m) {
  if (!m.last_ok) return {};
  return *m.last_ok ? "success" : "failure";
}

// " (to local /var/backups/oxa and s3 bucket)", or "" for a file that does
// not say.
std::string DestinationsText(const BackupMetrics& m) {
  if (m.destinations.empty()) return "";
  std::vector<std::string> parts;
  for (const auto& d : m.destinations) {
    // With two destinations, local /a and an unwritten s3 b, the result is " (to local /a and
    // object store bucket b (not written))".
    std::string what = d.kind == "s3" ? "object store bucket" : d.kind;
    parts.push_back(fmt::format("{} {}{}", what, d.place, d.ok ? "" : " (not written)"));
  }
  return " (to " + core::Join(parts, " and ") + ")";
}

json DestinationsJson(const BackupMetrics& m) {
  // Starting from an array makes an empty list print as [] rather than null.
  json out = json::array();
  for (const auto& d : m.destinations)
    out.push_back({{"kind", d.kind}, {"place", d.place}, {"reached", d.ok}});
  return out;
}

// "Last backup: …" or "Last rehearsal: …"; unknown unless the file says.
ReportLine LastRunLine(std::string_view what, const BackupMetricsFile& f,
                       std::string (*local_time)(int64_t)) {
  const BackupMetrics& m = f.metrics;
  // Only kRead goes on to the metrics; the other two states return at once with the path and, for
  // kUnreadable, the error.
  switch (f.state) {
    case BackupMetricsFile::State::kMissing:
      return {console::Level::kInfo,
              fmt::format("Last {}: unknown (no metrics file {})", what, f.path)};
    case BackupMetricsFile::State::kUnreadable:
      return {console::Level::kWarn,
              fmt::format("Last {}: unknown (cannot read {}: {})", what, f.path, f.error)};
    case BackupMetricsFile::State::kRead:
      break;
  }
  std::string success = m.last_success ? local_time(*m.last_success) : std::string("never");
  // A rehearsal names the archive it proved; a backup where its archive went.
  std::string proved =
      m.archive_created ? fmt::format(" (archive of {})", local_time(*m.archive_created)) : "";
  std::string where = DestinationsText(m);
  // Both optionals are dereferenced below, so a file lacking either one ends here as a warning.
  if (!m.last_attempt || !m.last_ok)
    return {console::Level::kWarn,
            fmt::format("Last {}: unknown (incomplete metrics in {}); last success: {}", what,
                        f.path, success)};
  if (*m.last_ok)
    return {console::Level::kSuccess, fmt::format("Last {}: {}, succeeded{}{}", what,
                                                  local_time(*m.last_attempt), where, proved)};
  // A failed run also shows the last good one: "Last backup: 2026-08-01 03:00:12, failed; last
  // success: never".
  return {console::Level::kError, fmt::format("Last {}: {}, failed{}; last success: {}{}", what,
                                              local_time(*m.last_attempt), where, success, proved)};
}

std::string_view FileStateName(BackupMetricsFile::State s) {
  switch (s) {
    case BackupMetricsFile::State::kRead:
      return "read";
    case BackupMetricsFile::State::kMissing:
      return "missing";
    case BackupMetricsFile::State::kUnreadable:
      return "unreadable";
  }
  return "unreadable";
}

json OptionalTime(const std::optional<int64_t>& t) {
  return t ? json(*t) : json(nullptr);
}

std::string StateText(const ServiceStatus& s) {
  if (s.active.empty()) return "unknown";
  // Tested before the active word is used because systemd reports a unit it cannot find as
  // inactive, which would read like a stopped service.
  if (s.load == "not-found") return "no unit";
  return s.sub.empty() ? s.active : fmt::format("{} ({})", s.active, s.sub);
}

// The version, and dpkg's state while it has not finished the package.
std::string VersionText(const ServiceStatus& s) {
  // A package half way through gives "1.4.2 (half-configured)"; with no version known it is
  // "unknown (half-configured)".
  std::string v = s.version.empty() ? "unknown" : s.version;
  if (auto state = UnfinishedPackage(s); !state.empty()) v += " (" + state + ")";
  return v;
}

std::string PortText(const ServiceStatus& s) {
  switch (s.port_state) {
    case PortState::kNone:
      return "";
    case PortState::kUnknown:
      return "port unknown";
    case PortState::kAnswers:
      return fmt::format("port {} answers", s.port);
    case PortState::kRefused:
      return fmt::format("port {} refused", s.port);
    case PortState::kNoAnswer:
      return fmt::format("port {} no answer", s.port);
    case PortState::kFailed:
      return fmt::format("port {} not checked: {}", s.port, s.port_error);
  }
  return "";
}

console::Level LevelOf(Health h) {
  switch (h) {
    case Health::kUp:
      return console::Level::kSuccess;
    case Health::kDown:
      return console::Level::kError;
    case Health::kUnknown:
      return console::Level::kWarn;
    case Health::kNotInstalled:
    case Health::kUnused:
      return console::Level::kInfo;
  }
  return console::Level::kWarn;
}

std::string Plural(int n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

std::string LocalTime(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  // A year that does not fit struct tm makes the conversion fail; the raw seconds are then
  // returned instead.
  if (!::localtime_r(&t, &tm)) return std::to_string(unix_seconds);
  char buf[32];
  // A four-digit year takes 19 characters plus the terminator. Zero means the text did not fit,
  // and buf must not be read then.
  if (::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0)
    return std::to_string(unix_seconds);
  return buf;
}

json ToJson(const StatusReport& r) {
  Summary sum = Summarise(r.services);
  json services = json::array();
  for (const auto& s : r.services) {
    // installed is null only when nothing could tell, and port is null when it is not positive.
    // package_state is dpkg's word even for a fully installed package, whereas the text form shows
    // it only while the package is unfinished.
    services.push_back({
        {"name", s.name},
        {"kind", KindName(s.kind)},
        {"unit", s.unit},
        {"installed", s.installed_known || s.installed ? json(s.installed) : json(nullptr)},
        {"version", TextOrNull(s.version)},
        {"package_state", s.package ? json(s.package->Status) : json(nullptr)},
        {"health", HealthName(Evaluate(s))},
        {"load", TextOrNull(s.load)},
        {"active", TextOrNull(s.active)},
        {"sub", TextOrNull(s.sub)},
        {"enabled", TextOrNull(s.enabled)},
        {"port", s.port > 0 ? json(s.port) : json(nullptr)},
        {"port_state", PortStateName(s.port_state)},
    });
  }
  const BackupMetrics& m = r.backup.metrics;
  // Without the package database healthy stays false even if systemd reports every service as
  // active, because unfinished packages would go unseen.
  const bool installed = r.platform_installed.value_or(false) && r.packages_known;
  // ordered_json keeps insertion order, so moving an entry here changes the order scripts see.
  return {
      {"shape", kJsonShapeVersion},
      {"healthy", installed && sum.healthy()},
      {"platform_installed", r.platform_installed ? json(*r.platform_installed) : json(nullptr)},
      {"summary",
       {{"installed", sum.installed},
        {"up", sum.up},
        {"down", sum.down},
        {"unknown", sum.unknown},
        {"not_installed", sum.not_installed},
        {"unused", sum.unused},
        {"ports_checked", sum.ports_checked},
        {"ports_answering", sum.ports_answering}}},
      {"services", std::move(services)},
      {"backup",
       {{"metrics_file", r.backup.path},
        {"state", FileStateName(r.backup.state)},
        {"last_attempt", OptionalTime(m.last_attempt)},
        {"last_success", OptionalTime(m.last_success)},
        {"last_result", TextOrNull(BackupResultName(m))},
        {"destinations", DestinationsJson(m)}}},
      {"rehearsal",
       {{"metrics_file", r.rehearsal.path},
        {"state", FileStateName(r.rehearsal.state)},
        {"last_attempt", OptionalTime(r.rehearsal.metrics.last_attempt)},
        {"last_success", OptionalTime(r.rehearsal.metrics.last_success)},
        {"last_result", TextOrNull(BackupResultName(r.rehearsal.metrics))},
        {"archive_created", OptionalTime(r.rehearsal.metrics.archive_created)}}},
  };
}

std::vector<ReportLine> TextLines(const StatusReport& r, std::string (*local_time)(int64_t)) {
  if (!local_time) local_time = LocalTime;
  std::vector<ReportLine> out;
  size_t wname = 0, wversion = 0, wstate = 0, wenabled = 0;
  for (const auto& s : r.services) {
    wname = std::max(wname, s.name.size());
    // Rows not marked installed print no version, state or enabled text, so they widen only the
    // name column.
    if (!s.installed) continue;
    wversion = std::max(wversion, VersionText(s).size());
    wstate = std::max(wstate, StateText(s).size());
    // 7 is the length of "unknown", the word printed for an empty value.
    wenabled = std::max(wenabled, s.enabled.empty() ? 7 : s.enabled.size());
  }
  for (const auto& s : r.services) {
    Health h = Evaluate(s);
    std::string text;
    if (h == Health::kNotInstalled) {
      text = fmt::format("{:<{}}  not installed", s.name, wname);
    } else if (!s.installed) {
      // Reached when the row is not marked installed and installed_known is false, so Evaluate
      // gave kUnknown rather than kNotInstalled.
      text = fmt::format("{:<{}}  unknown", s.name, wname);
    } else {
      // Each "{:<{}}" takes a value and then its width, left-aligned. An empty port text would
      // leave padding at the end of the line, which the loop below strips.
      text = fmt::format("{:<{}}  {:<{}}  {:<{}}  {:<{}}  {}", s.name, wname, VersionText(s),
                         wversion, StateText(s), wstate, s.enabled.empty() ? "unknown" : s.enabled,
                         wenabled, h == Health::kUnused ? "not used here" : PortText(s));
      while (!text.empty() && text.back() == ' ') text.pop_back();
    }
    out.push_back({LevelOf(h), std::move(text)});
  }

  Summary sum = Summarise(r.services);
  // Plural follows the checked count, not the answering one: "2 of 3 ports answering", "0 of 1
  // port answering".
  std::string ports = sum.ports_checked ? fmt::format(", {} of {} answering", sum.ports_answering,
                                                      Plural(sum.ports_checked, "port", "ports"))
                                        : "";
  std::string missing =
      sum.not_installed ? fmt::format(", {} not installed", sum.not_installed) : "";
  if (sum.unused) missing += fmt::format(", {} not used here", sum.unused);
  // The order matters: the optional may be dereferenced only after the empty case is ruled out,
  // and the package check precedes healthy() so that rows judged without dpkg are not reported as
  // a success.
  if (!r.platform_installed) {
    out.push_back({console::Level::kError, "Whether OXA is installed is unknown"});
  } else if (!*r.platform_installed) {
    out.push_back({console::Level::kError, "OXA is not installed"});
  } else if (!r.packages_known) {
    out.push_back({console::Level::kWarn,
                   fmt::format("{} of {} services up as systemd sees them; package versions and "
                               "states unknown{}{}",
                               sum.up, sum.installed, ports, missing)});
  } else if (sum.healthy()) {
    out.push_back({console::Level::kSuccess, fmt::format("All {} installed services are up{}{}",
                                                         sum.installed, ports, missing)});
  } else {
    // This branch also takes rows that are unknown but not down: 5 installed with 2 unknown gives
    // "0 of 5 installed services down, 2 unknown".
    std::string unknown = sum.unknown ? fmt::format(", {} unknown", sum.unknown) : "";
    out.push_back(
        {console::Level::kError, fmt::format("{} of {} installed services down{}{}{}", sum.down,
                                             sum.installed, unknown, ports, missing)});
  }

  out.push_back(LastRunLine("backup", r.backup, local_time));
  out.push_back(LastRunLine("rehearsal", r.rehearsal, local_time));
  return out;
}

}  // namespace status
