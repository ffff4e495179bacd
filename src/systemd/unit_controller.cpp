/*
 * Runs systemctl and turns its output and error text into typed results. Every call goes through
 * RunSystemctl, which sets the environment, time limit and output limit and keeps two outcomes
 * apart: systemctl could not be run, or it ran and ended badly. ClassifyOutcome then maps known
 * stderr phrases to short causes for the callers other than ShowUnits, which judges by the exit
 * status. The parse functions take plain text and run nothing themselves.
 */
#include "systemd/unit_controller.h"

#include <fmt/format.h>
#include <time.h>

#include <charconv>
#include <cstdio>
#include <map>

#include "core/text.h"
#include "host/process.h"

namespace systemd {
namespace {

// Looked up once per process (again only through ResetSystemctlLookup).
std::string& SystemctlSlot() {
  static std::string path = host::LookPath("systemctl");
  return path;
}
const std::string& SystemctlPath() {
  return SystemctlSlot();
}

struct Phrase {
  std::string_view phrase, cls;
};
// The first match wins, so specific phrases stand before the catch-all "Failed": "Failed to start
// x.service: Unit x.service not found." matches both and must read as "unit does not exist".
constexpr Phrase kPhrases[] = {
    {"does not exist", "unit does not exist"},
    {"not found.", "unit does not exist"},
    {"not loaded.", "unit not loaded"},
    {"No such file or directory", "unit does not exist"},
    {"Interactive authentication required", "insufficient permissions"},
    {"Access denied", "insufficient permissions"},
    {"DBUS_SESSION_BUS_ADDRESS", "bus connection failure"},
    {"is masked", "unit masked"},
    {"Failed", "unknown systemctl error"},
};

// status holds the verdict on the exit and result the output, so a caller can still read what a
// failing systemctl printed.
struct Run {
  host::ProcessResult result;
  core::Result<void> status;
};

core::Result<Run> RunSystemctl(std::vector<std::string> args, seconds limit,
                               std::vector<std::string> env = {}) {
  if (SystemctlPath().empty()) return core::Fail("systemctl not in $PATH");
  host::ProcessSpec spec;
  spec.argv.push_back(SystemctlPath());
  for (auto& a : args) spec.argv.push_back(std::move(a));
  // kPhrases is English, so systemctl must not answer in the host's language.
  spec.extra_env = host::CLocaleEnv();
  for (auto& e : env) spec.extra_env.push_back(std::move(e));
  spec.timeout = limit;
  spec.whole_output_limit = host::kListingLimit;  // properties and unit lists are parsed
  auto r = host::Run(spec);
  if (!r) return std::unexpected(r.error());
  Run run{*r, host::RunStatus(*r)};
  if (r->timed_out)
    run.status = core::Fail(
        fmt::format(
            "time limit of {} exceeded, systemctl killed",
            core::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(limit))),
        core::ErrorKind::kTimeout);
  return run;
}

const char* Scope(bool usermode) {
  return usermode ? "--user" : "--system";
}

// "Thu 2024-01-04 12:34:56 UTC": whole seconds, as systemctl prints a
// timestamp under TZ=UTC.
std::optional<std::chrono::system_clock::time_point> parseUtcTimestamp(std::string_view text) {
  auto f = core::Fields(text);
  // Weekday, date, time and zone; an empty value or another zone yields no time.
  if (f.size() != 4 || f[3] != "UTC") return std::nullopt;
  struct tm tm {};
  char end = 0;
  // The trailing %c catches leftovers: "2024-01-04" converts three items, "2024-01-04x" four, and
  // only exactly three passes.
  if (std::sscanf(f[1].c_str(), "%4d-%2d-%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &end) != 3 ||
      std::sscanf(f[2].c_str(), "%2d:%2d:%2d%c", &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &end) != 3)
    return std::nullopt;
  // struct tm counts years from 1900 and months from 0, so 2024-01 becomes 124 and 0.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC; mktime would apply the host's zone.
  time_t t = ::timegm(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

}  // namespace

void ResetSystemctlLookup() {
  // Overwrites the string that SystemctlPath hands out by reference, so it must not run while
  // another thread uses that path.
  SystemctlSlot() = host::LookPath("systemctl");
}

core::Result<void> ClassifyOutcome(const std::string& err, const core::Result<void>& run) {
  // Phrases are tested before the exit status, so a matching stderr is an error even after exit 0.
  // Stderr that matches nothing counts only if the run failed.
  for (const auto& p : kPhrases)
    if (core::Contains(err, p.phrase)) return core::Failf("{}\nstderr: {}", p.cls, err);
  if (run) return {};
  if (!err.empty()) return core::Failf("{}\nstderr: {}", run.error().text(), err);
  return run;
}

core::Result<void> RunUnitVerb(const std::string& verb, const std::string& unit, bool usermode,
                               seconds limit) {
  auto r = RunSystemctl({verb, Scope(usermode), unit}, limit);
  if (!r) return std::unexpected(r.error());
  return ClassifyOutcome(r->result.err, r->status);
}

core::Result<bool> parseIsActive(std::string_view out, const core::Result<void>& run) {
  if (out.ends_with('\n')) out.remove_suffix(1);
  // is-active exits non-zero for a unit that is not active, so the printed word is read before the
  // run's outcome: "inactive" with a failed run is false, not an error. An unlisted word with a
  // failed run returns the error.
  if (out == "active") return true;
  if (out == "failed" || out == "inactive" || out == "activating") return false;
  if (!run) return std::unexpected(run.error());
  return false;
}

core::Result<bool> UnitIsActive(const std::string& unit, bool usermode, seconds limit) {
  auto r = RunSystemctl({"is-active", Scope(usermode), unit}, limit);
  if (!r) return std::unexpected(r.error());
  return parseIsActive(r->result.out, ClassifyOutcome(r->result.err, r->status));
}

UnitActivity parseActiveSince(std::string_view out, const ClockPair& now) {
  std::map<std::string, std::string, std::less<>> props;
  for (const auto& line : core::Lines(out)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) props[line.substr(0, eq)] = line.substr(eq + 1);
  }
  UnitActivity a;
  a.active = props["ActiveState"] == "active";
  if (!a.active) return a;
  // A std::map reference stays valid when the lookup below inserts a key. A missing property reads
  // as an empty string and fails the parse.
  const std::string& mono = props["ActiveEnterTimestampMonotonic"];
  int64_t enteredUs = 0;
  auto [p, ec] = std::from_chars(mono.data(), mono.data() + mono.size(), enteredUs);
  // The whole value must be a positive number; otherwise the unit is reported active without a
  // computed since.
  if (ec != std::errc() || p != mono.data() + mono.size() || enteredUs <= 0) return a;
  auto wall = parseUtcTimestamp(props["ActiveEnterTimestamp"]);
  if (!wall) return a;
  // The monotonic stamp gives the precision, the wall-clock one bounds it:
  // time spent suspended does not count on the monotonic clock, so an
  // estimate beyond the printed second falls back to that second's start.
  auto estimate = now.realtime - (now.monotonic - std::chrono::microseconds(enteredUs));
  // Say the unit became active at 12:34:56.7, printed as 12:34:56. After 3.8 s awake the estimate
  // is 12:34:56.7, below 12:34:57, and is kept; with 60 s of suspend in between it becomes
  // 12:35:56.7, and 12:34:56 is used.
  a.since = estimate < *wall + std::chrono::seconds(1) ? estimate : *wall;
  return a;
}

core::Result<UnitActivity> UnitActiveSince(const std::string& unit, bool usermode, seconds limit) {
  auto r = RunSystemctl({"show", Scope(usermode),
                         "--property=ActiveState,ActiveEnterTimestamp,"
                         "ActiveEnterTimestampMonotonic",
                         unit},
                        limit, {"TZ=UTC"});
  if (!r) return std::unexpected(r.error());
  // Both clocks are read together so that their difference maps a monotonic stamp to wall time. On
  // Linux steady_clock is the monotonic clock that systemd's stamp uses.
  ClockPair now{std::chrono::system_clock::now(),
                std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())};
  if (auto st = ClassifyOutcome(r->result.err, r->status); !st) return std::unexpected(st.error());
  return parseActiveSince(r->result.out, now);
}

std::vector<UnitInfo> parseListUnits(std::string_view out) {
  std::vector<UnitInfo> units;
  for (const auto& line : core::Lines(out)) {
    auto f = core::Fields(line);
    // Failed units carry a status marker in front of their name.
    if (!f.empty() && f[0] == "\u25cf") f.erase(f.begin());
    // Name, load, active and sub must be there; the words from the fifth on are the description,
    // which may be empty.
    if (f.size() < 4) continue;
    std::vector<std::string> desc(f.begin() + 4, f.end());
    units.push_back({f[0], f[1], f[2], f[3], core::Join(desc, " ")});
  }
  return units;
}

core::Result<std::vector<UnitInfo>> ListUnits(bool usermode, seconds limit) {
  std::vector<std::string> args = {"list-units", "--all", "--no-legend", "--full", "--no-pager"};
  if (usermode) args.push_back("--user");
  auto r = RunSystemctl(std::move(args), limit);
  if (!r) return std::unexpected(r.error());
  if (auto st = ClassifyOutcome(r->result.err, r->status); !st) return std::unexpected(st.error());
  return parseListUnits(r->result.out);
}

std::vector<UnitState> parseShowOutput(std::string_view out,
                                       const std::vector<std::string>& units) {
  std::vector<UnitState> blocks;
  bool open = false;
  for (const auto& line : core::Lines(out)) {
    if (line.empty()) {
      open = false;
      continue;
    }
    if (!open) {
      blocks.emplace_back();
      open = true;
    }
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string_view key(line.data(), eq);
    std::string value = line.substr(eq + 1);
    UnitState& u = blocks.back();
    if (key == "Id")
      u.Id = std::move(value);
    else if (key == "LoadState")
      u.LoadState = std::move(value);
    else if (key == "ActiveState")
      u.ActiveState = std::move(value);
    else if (key == "SubState")
      u.SubState = std::move(value);
    else if (key == "UnitFileState")
      u.UnitFileState = std::move(value);
  }
  // With equal counts the blocks are taken in request order, so an alias whose Id differs from the
  // requested name keeps its place. Otherwise they are matched by Id: a, b, c requested with
  // blocks a and c leaves the second state empty.
  if (blocks.size() == units.size()) return blocks;
  std::vector<UnitState> out_states(units.size());
  for (size_t i = 0; i < units.size(); ++i)
    for (const auto& b : blocks)
      if (b.Id == units[i]) {
        out_states[i] = b;
        break;
      }
  return out_states;
}

core::Result<std::vector<UnitState>> ShowUnits(const std::vector<std::string>& units, bool usermode,
                                               seconds limit) {
  // systemctl show without a unit name prints the manager's own properties, so an empty list must
  // not reach it.
  if (units.empty()) return std::vector<UnitState>{};
  std::vector<std::string> args = {"show", Scope(usermode), "--no-pager",
                                   "--property=" + core::Join(kShowProperties, ",")};
  args.insert(args.end(), units.begin(), units.end());
  auto r = RunSystemctl(std::move(args), limit);
  if (!r) return std::unexpected(r.error());
  // A unit systemd does not know is a block with LoadState=not-found, not a
  // failure; anything on stderr with a failed exit is.
  if (!r->status) {
    if (!r->result.err.empty())
      return core::Failf("{}\nstderr: {}", r->status.error().text(), core::Trim(r->result.err));
    return std::unexpected(r->status.error());
  }
  return parseShowOutput(r->result.out, units);
}

}  // namespace systemd
