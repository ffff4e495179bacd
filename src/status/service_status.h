// One row per service of the status report, the rule that says whether it is
// up, and the report's summary. Pure: the facts are gathered elsewhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/dpkg_state.h"

namespace status {

enum class ServiceKind { kCommon, kPlatform, kOptional };

enum class PortState {
  kNone,      // the service has no port to check
  kUnknown,   // it has one, but which could not be learned
  kAnswers,   // a connection was accepted
  kRefused,   // nothing listens there
  kNoAnswer,  // the connection request went unanswered within the bound
  kFailed,    // the probe itself failed
};

// Whether the platform relies on this service on this host.
enum class Use {
  kUsed,
  kUnused,   // installed, but the search service uses a database elsewhere
  kUnknown,  // the search service's configuration could not be read
};

struct ServiceStatus {
  std::string name;
  ServiceKind kind = ServiceKind::kPlatform;
  std::string unit;
  bool installed = false;
  bool installed_known = true;  // false: neither dpkg nor systemd could say
  std::string version;          // installed package version; empty: unknown
  // The row's package as dpkg lists it; none: no package, or dpkg unreadable.
  std::optional<packages::DpkgState> package;
  Use use = Use::kUsed;
  // systemd's words (ActiveState, SubState, LoadState, UnitFileState); empty:
  // unknown, because systemctl could not be asked.
  std::string active, sub, load, enabled;
  std::string address;  // where the port is probed
  int port = 0;
  PortState port_state = PortState::kNone;
  std::string port_error;
};

enum class Health { kUp, kDown, kUnknown, kNotInstalled, kUnused };

// Not installed and unused rows count for nothing. An installed service is
// down when dpkg has not finished installing its package, or systemd says it
// is not active, or its port does not answer; unknown when systemd could not
// be asked, or when it is stopped and nothing says whether it is used. A port
// that could not be learned is no fault.
Health Evaluate(const ServiceStatus& s);

struct Summary {
  int installed = 0, up = 0, down = 0, unknown = 0, not_installed = 0, unused = 0;
  int ports_checked = 0, ports_answering = 0;
  bool healthy() const { return installed > 0 && down == 0 && unknown == 0; }
};
Summary Summarise(const std::vector<ServiceStatus>& rows);

std::string_view KindName(ServiceKind k);
std::string_view PortStateName(PortState p);
std::string_view HealthName(Health h);
// dpkg's state of the row's package unless it is fully installed ("unpacked",
// "half-configured, reinstall required"); empty otherwise.
std::string UnfinishedPackage(const ServiceStatus& s);

}  // namespace status
