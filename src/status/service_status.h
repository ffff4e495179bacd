// One row per service of the status report, the rule that says whether it is
// up, and the report's summary. Pure: the facts are gathered elsewhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

struct ServiceStatus {
  std::string name;
  ServiceKind kind = ServiceKind::kPlatform;
  std::string unit;
  bool installed = false;
  std::string version;  // installed package version; empty: unknown
  // systemd's words (ActiveState, SubState, LoadState, UnitFileState); empty:
  // unknown, because systemctl could not be asked.
  std::string active, sub, load, enabled;
  std::string address;  // where the port is probed
  int port = 0;
  PortState port_state = PortState::kNone;
  std::string port_error;
};

enum class Health { kUp, kDown, kUnknown, kNotInstalled };

// Not installed rows count for nothing. An installed service is down when
// systemd says it is not active or its port does not answer; unknown when
// systemd could not be asked. A port that could not be learned is no fault.
Health Evaluate(const ServiceStatus& s);

struct Summary {
  int installed = 0, up = 0, down = 0, unknown = 0, not_installed = 0;
  int ports_checked = 0, ports_answering = 0;
  bool healthy() const { return installed > 0 && down == 0 && unknown == 0; }
};
Summary Summarise(const std::vector<ServiceStatus>& rows);

std::string_view KindName(ServiceKind k);
std::string_view PortStateName(PortState p);
std::string_view HealthName(Health h);

}  // namespace status
