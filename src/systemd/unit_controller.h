// Runs `systemctl` for one unit under a time limit and classifies failures
// by the phrases systemctl writes to standard error.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace systemd {

using std::chrono::seconds;

struct UnitInfo {
  std::string Name, Load, Active, Sub, Description;
};

// The outcome rule on its own, for a finished run: a phrase in stderr
// decides first, whatever the exit status.
core::Result<void> ClassifyOutcome(const std::string& stderr_text, const core::Result<void>& run);

// Repeats the PATH look-up of systemctl, which otherwise happens once per
// process; for tests that put a stand-in on PATH.
void ResetSystemctlLookup();

core::Result<void> RunUnitVerb(const std::string& verb, const std::string& unit, bool usermode,
                               seconds limit);
// "active" → true; "failed"/"inactive"/"activating" → false, no error.
core::Result<bool> UnitIsActive(const std::string& unit, bool usermode, seconds limit);
core::Result<std::vector<UnitInfo>> ListUnits(bool usermode, seconds limit);

// Whether a unit is active and since when (systemd's ActiveEnterTimestamp).
// `since` is empty when the time cannot be told.
struct UnitActivity {
  bool active = false;
  std::optional<std::chrono::system_clock::time_point> since;
};
core::Result<UnitActivity> UnitActiveSince(const std::string& unit, bool usermode, seconds limit);

// The clocks at the moment of the query: the monotonic one is systemd's.
struct ClockPair {
  std::chrono::system_clock::time_point realtime;
  std::chrono::microseconds monotonic;
};
// `systemctl show` output of ActiveState, ActiveEnterTimestamp (printed in
// UTC) and ActiveEnterTimestampMonotonic, in any order.
UnitActivity parseActiveSince(std::string_view out, const ClockPair& now);

// What `systemctl show` reports of one unit; a property it did not print
// stays empty (unknown).
struct UnitState {
  std::string Id, LoadState, ActiveState, SubState, UnitFileState;
};
inline const std::vector<std::string> kShowProperties = {"Id", "LoadState", "ActiveState",
                                                         "SubState", "UnitFileState"};
// One `systemctl show` run for all `units`; the states in the same order.
core::Result<std::vector<UnitState>> ShowUnits(const std::vector<std::string>& units, bool usermode,
                                               seconds limit);

std::vector<UnitInfo> parseListUnits(std::string_view out);
// Blocks of KEY=VALUE lines separated by blank lines, one per unit in the
// order asked. When the count of blocks differs, blocks are matched by Id and
// units without one stay unknown.
std::vector<UnitState> parseShowOutput(std::string_view out, const std::vector<std::string>& units);
core::Result<bool> parseIsActive(std::string_view out, const core::Result<void>& run);

}  // namespace systemd
