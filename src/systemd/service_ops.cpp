/*
 * Starts, stops, enables and installs one service, and confirms starts and stops by probing its
 * local port. The return of systemctl is not taken as proof: Stop, and Start on request, then poll
 * the port until it reaches the wanted state. The polling goes through WaitPortState with the
 * limits in PortWait; a service with port 0 has nothing to poll and skips it.
 */
#include "systemd/service_ops.h"

#include <thread>

#include "console/log.h"
#include "host/tcp_probe.h"
#include "packages/package_query.h"
#include "systemd/unit_controller.h"

namespace systemd {
namespace {

enum class Want { kBound, kClosed };

// Pauses before every probe, so even a port already in the wanted state costs one pause.
bool WaitPortState(const catalog::Service& s, Want want, console::Spinner& spinner) {
  // The bound is a number of probes, not a clock: by default 300 pauses of 1000 ms, with the time
  // spent in the probes on top.
  const auto& lim = PortWait();
  for (int i = 0; i < lim.probes; ++i) {
    std::this_thread::sleep_for(lim.pause);
    // Any probe error counts as not bound, not just a refused connection.
    bool bound = static_cast<bool>(host::ProbeLocalPort(s.Port, lim.connect_timeout));
    if (bound == (want == Want::kBound)) {
      spinner.StopOK();
      return true;
    }
  }
  spinner.StopFail();
  return false;
}

core::Result<void> WaitBound(const catalog::Service& s, console::Spinner& spinner) {
  if (WaitPortState(s, Want::kBound, spinner)) return {};
  return core::Failf("service {}: port {} not bound after {}s", s.Name, s.Port,
                     PortWait().shown_seconds);
}

}  // namespace

PortWaitLimits& PortWait() {
  // One object per process, handed out by reference, so a change applies to later waits too.
  static PortWaitLimits limits;
  return limits;
}

core::Result<void> Enable(const catalog::Service& s) {
  return RunUnitVerb("enable", s.Unit, s.SysOpts.usermode, kUnitLimit);
}

core::Result<void> Disable(const catalog::Service& s) {
  return RunUnitVerb("disable", s.Unit, s.SysOpts.usermode, kUnitLimit);
}

core::Result<bool> IsActive(const catalog::Service& s) {
  return UnitIsActive(s.Unit, s.SysOpts.usermode, kIsActiveLimit);
}

core::Result<UnitActivity> ActiveSince(const catalog::Service& s) {
  return UnitActiveSince(s.Unit, s.SysOpts.usermode, kIsActiveLimit);
}

core::Result<void> Start(const catalog::Service& s, bool waitPort) {
  if (auto r = RunUnitVerb("start", s.Unit, s.SysOpts.usermode, kUnitLimit); !r)
    return core::Wrapf(r.error(), "systemctl start {}: {}", s.Unit);
  if (!waitPort || s.Port == 0) return {};
  console::Spinner spinner(fmt::format("Starting {}, waiting for port {}", s.Name, s.Port));
  return WaitBound(s, spinner);
}

core::Result<void> Stop(const catalog::Service& s) {
  if (auto r = RunUnitVerb("stop", s.Unit, s.SysOpts.usermode, kUnitLimit); !r)
    return core::Wrapf(r.error(), "systemctl stop {}: {}", s.Unit);
  if (s.Port == 0) return {};
  console::Spinner spinner(
      fmt::format("Stopping {}, waiting for port {} to close", s.Name, s.Port));
  if (WaitPortState(s, Want::kClosed, spinner)) return {};
  return core::Failf("service {}: port {} still open after {}s", s.Name, s.Port,
                     PortWait().shown_seconds);
}

core::Result<void> Restart(const catalog::Service& s, bool waitPort) {
  // Stop has seen the port closed before Start runs, so the wait in Start cannot be satisfied by
  // the old process still listening. A failed stop therefore ends the restart.
  if (auto r = Stop(s); !r) return core::Wrapf(r.error(), "failed to stop service {}: {}", s.Name);
  if (auto r = Start(s, waitPort); !r)
    return core::Wrapf(r.error(), "failed to start service {}: {}", s.Name);
  return {};
}

core::Result<void> Install(catalog::Service& s, const packages::RemovalGuard& guard) {
  if (!s.Package || s.Package->Name.empty())
    return core::Failf("service {} has no package to install", s.Name);
  if (auto r = packages::InstallExplained({*s.Package}, guard); !r)
    return core::Wrapf(r.error(), "failed to install service {}: {}", s.Name);
  // Set only once the install has succeeded, which is why s is not const; a failed install returns
  // before this line.
  s.Installed = true;
  return {};
}

core::Result<void> WaitForPort(const catalog::Service& s) {
  if (s.Port == 0) return {};
  console::Spinner spinner(fmt::format("Waiting for {} port {}", s.Name, s.Port));
  return WaitBound(s, spinner);
}

core::Result<void> checkBindPorts(const catalog::Service& s) {
  // A single probe, with no pause, retry or spinner.
  return host::ProbeLocalPort(s.Port, PortWait().connect_timeout);
}

}  // namespace systemd
