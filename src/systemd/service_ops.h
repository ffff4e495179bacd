// Operations of one Service on the host: unit control and port waits.
#pragma once

#include <chrono>

#include "catalog/service.h"
#include "core/error.h"
#include "packages/removal_guard.h"
#include "systemd/unit_controller.h"

namespace systemd {

// The bounds of a port wait; tests shrink them.
struct PortWaitLimits {
  int probes = 300;
  std::chrono::milliseconds pause{1000};
  std::chrono::milliseconds connect_timeout{1000};
  int shown_seconds = 300;  // the figure the timeout messages name
};
PortWaitLimits& PortWait();

inline constexpr std::chrono::seconds kUnitLimit{100};
inline constexpr std::chrono::seconds kIsActiveLimit{30};

core::Result<void> Enable(const catalog::Service& s);
core::Result<void> Disable(const catalog::Service& s);
core::Result<bool> IsActive(const catalog::Service& s);
core::Result<UnitActivity> ActiveSince(const catalog::Service& s);
core::Result<void> Start(const catalog::Service& s, bool waitPort);
core::Result<void> Stop(const catalog::Service& s);
core::Result<void> Restart(const catalog::Service& s, bool waitPort);
// apt-get install of the service's package, through GUARD.
core::Result<void> Install(catalog::Service& s, const packages::RemovalGuard& guard);
core::Result<void> WaitForPort(const catalog::Service& s);
core::Result<void> checkBindPorts(const catalog::Service& s);

}  // namespace systemd
