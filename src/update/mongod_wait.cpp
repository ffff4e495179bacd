/*
 * Polls the service manager until the MongoDB unit is active and fails once the attempts run out;
 * a failed query counts as not active yet and is asked again.
 */
#include "update/mongod_wait.h"

#include <thread>

#include "console/log.h"
#include "systemd/unit_controller.h"

namespace update {

core::Result<void> waitForMongod(const MongodWait& wait) {
  console::Spinner spinner(fmt::format("Waiting for {} to become active", kMongodUnit));
  for (int i = 0; i < wait.attempts; ++i) {
    auto active = systemd::UnitIsActive(kMongodUnit, false, wait.question_limit);
    if (active && *active) {
      spinner.StopOK();
      return {};
    }
    // No pause follows the last attempt: with the defaults, 60 queries have 59 one-second pauses
    // between them.
    if (i + 1 < wait.attempts) std::this_thread::sleep_for(wait.pause);
  }
  spinner.StopFail();
  return core::Fail(
      "mongod.service is not active after MongoDB upgrade; check 'journalctl -u mongod' "
      "(possible data directory incompatibility after a major version jump)");
}

}  // namespace update
