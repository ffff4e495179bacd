/*
 * Derives one health value per service row from facts already gathered, then totals the rows and
 * turns enum values into report words. Summarise calls Evaluate for each row, so the totals follow
 * the same rule as a single verdict. The functions keep no state and only read their arguments.
 */
#include "status/service_status.h"

namespace status {

// The first matching test decides, so the order of the tests is the precedence: an unused service
// whose package is half configured is unused, not down.
Health Evaluate(const ServiceStatus& s) {
  if (!s.installed) return s.installed_known ? Health::kNotInstalled : Health::kUnknown;
  if (s.use == Use::kUnused) return Health::kUnused;
  if (s.package && !s.package->FullyInstalled()) return Health::kDown;
  if (s.active.empty()) return Health::kUnknown;
  // Every word but "active" fails here, "activating" included.
  if (s.active != "active") return s.use == Use::kUnknown ? Health::kUnknown : Health::kDown;
  switch (s.port_state) {
    case PortState::kNone:
    case PortState::kUnknown:
    case PortState::kAnswers:
      return Health::kUp;
    case PortState::kRefused:
    case PortState::kNoAnswer:
    case PortState::kFailed:
      return Health::kDown;
  }
  return Health::kDown;
}

Summary Summarise(const std::vector<ServiceStatus>& rows) {
  Summary sum;
  for (const auto& r : rows) {
    Health h = Evaluate(r);
    if (h == Health::kNotInstalled) {
      ++sum.not_installed;
      continue;
    }
    if (h == Health::kUnused) {
      ++sum.unused;
      continue;
    }
    // A row whose installation could not be determined also gets here, as unknown, so installed
    // equals up + down + unknown.
    ++sum.installed;
    if (h == Health::kUp) ++sum.up;
    if (h == Health::kDown) ++sum.down;
    if (h == Health::kUnknown) ++sum.unknown;
    // Counted whatever the health: an active service with a refused port adds to ports_checked but
    // not to ports_answering.
    if (r.port_state != PortState::kNone && r.port_state != PortState::kUnknown) {
      ++sum.ports_checked;
      if (r.port_state == PortState::kAnswers) ++sum.ports_answering;
    }
  }
  return sum;
}

std::string_view KindName(ServiceKind k) {
  switch (k) {
    case ServiceKind::kCommon:
      return "common";
    case ServiceKind::kPlatform:
      return "platform";
    case ServiceKind::kOptional:
      return "optional";
  }
  return "platform";
}

std::string_view PortStateName(PortState p) {
  switch (p) {
    case PortState::kNone:
      return "none";
    case PortState::kUnknown:
      return "unknown";
    case PortState::kAnswers:
      return "answers";
    case PortState::kRefused:
      return "refused";
    case PortState::kNoAnswer:
      return "no-answer";
    case PortState::kFailed:
      return "failed";
  }
  return "unknown";
}

std::string_view HealthName(Health h) {
  switch (h) {
    case Health::kUp:
      return "up";
    case Health::kDown:
      return "down";
    case Health::kUnknown:
      return "unknown";
    case Health::kNotInstalled:
      return "not-installed";
    case Health::kUnused:
      return "unused";
  }
  return "unknown";
}

std::string UnfinishedPackage(const ServiceStatus& s) {
  if (!s.package || s.package->FullyInstalled()) return {};
  if (s.package->Flag == "reinstreq") return s.package->Status + ", reinstall required";
  return s.package->Status;
}

}  // namespace status
