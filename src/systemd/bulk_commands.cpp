#include "systemd/bulk_commands.h"

#include "cli/guards.h"
#include "cli/unavailable.h"
#include "console/log.h"

namespace systemd {
namespace {

core::Result<void> Guarded(catalog::OxaManager& tm, const char* name) {
  console::Stepf("Executing {} command", name);
  auto lock = cli::StandardGuards(tm);
  if (!lock) return std::unexpected(lock.error());
  return cli::NotAvailableYet(name);
}

}  // namespace

core::Result<void> StartAllServicesCommand::Execute(const std::vector<std::string>&) {
  return Guarded(*tm, "start-all-services");
}
core::Result<void> StopAllServicesCommand::Execute(const std::vector<std::string>&) {
  return Guarded(*tm, "stop-all-services");
}
core::Result<void> EnableServicesAutostartCommand::Execute(const std::vector<std::string>&) {
  return Guarded(*tm, "enable-services-autostart");
}
core::Result<void> DisableServicesAutostartCommand::Execute(const std::vector<std::string>&) {
  return Guarded(*tm, "disable-services-autostart");
}

}  // namespace systemd
