/*
 * Checks how the printed properties of a unit become an active flag and a start time. Show builds
 * the text, and kNow fixes both clocks, so the results are exact and do not depend on when the
 * test runs. The flag comes from the state alone, while the start time needs both stamps to be
 * readable.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "systemd/unit_controller.h"

namespace systemd {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2024-01-04 12:34:56 UTC, and a monotonic clock that reads 1000 s then.
const system_clock::time_point kWall = system_clock::from_time_t(1704371696);
// Both clocks stand a quarter second past the full second, so a result that lost the fraction
// would not match.
const ClockPair kNow{kWall + 250ms, 1000s + 250ms};

std::string Show(std::string_view state, std::string_view wall, std::string_view mono) {
  return "ActiveState=" + std::string(state) + "\nActiveEnterTimestamp=" + std::string(wall) +
         "\nActiveEnterTimestampMonotonic=" + std::string(mono) + "\n";
}

TEST(ParseActiveSince, TakesTheMonotonicStampBoundedByTheWallClockSecond) {
  struct Case {
    const char* name;
    std::string out;
    bool active;
    // nullopt has two meanings, told apart by the flag: the unit is not active, or it is active
    // but its start cannot be worked out.
    std::optional<system_clock::time_point> since;
  } cases[] = {
      // Entered 10 s before the query: 12:34:46.25 by the monotonic clock.
      {"active", Show("active", "Thu 2024-01-04 12:34:46 UTC", "990250000"), true, kWall - 9750ms},
      {"properties in another order",
       "ActiveEnterTimestampMonotonic=990250000\nActiveEnterTimestamp=Thu 2024-01-04 12:34:46 "
       "UTC\nActiveState=active\n",
       true, kWall - 9750ms},
      // Suspended for a minute after the start: the monotonic estimate lands
      // past the printed second, which then counts from its start.
      {"suspend after the start", Show("active", "Thu 2024-01-04 12:33:46 UTC", "990250000"), true,
       kWall - 70s},
      {"inactive keeps its old stamps",
       Show("inactive", "Thu 2024-01-04 12:34:46 UTC", "990250000"), false, std::nullopt},
      {"failed", Show("failed", "Thu 2024-01-04 12:34:46 UTC", "990250000"), false, std::nullopt},
      {"activating", Show("activating", "", "0"), false, std::nullopt},
      {"reloading", Show("reloading", "Thu 2024-01-04 12:34:46 UTC", "990250000"), false,
       std::nullopt},
      {"active without stamps", Show("active", "", "0"), true, std::nullopt},
      {"wall clock in a local zone", Show("active", "Thu 2024-01-04 13:34:46 CET", "990250000"),
       true, std::nullopt},
      {"garbled monotonic stamp", Show("active", "Thu 2024-01-04 12:34:46 UTC", "99025x"), true,
       std::nullopt},
      {"garbled date", Show("active", "Thu 2024-01-04T12:34:46 UTC", "990250000"), true,
       std::nullopt},
      {"nothing printed", "", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseActiveSince(c.out, kNow);
    EXPECT_EQ(got.active, c.active) << c.name;
    EXPECT_EQ(got.since, c.since) << c.name;
  }
}

}  // namespace
}  // namespace systemd
