#include "setup/install_command.h"

#include "cli/guards.h"
#include "cli/unavailable.h"
#include "console/log.h"

namespace setup {

core::Result<void> InstallCommand::Execute(const std::vector<std::string>&) {
  console::Stepf("Executing install command");
  if (auto r = cli::checkRunningAsRoot(); !r) return r;
  if (cli::IsAlreadyInstalled(*tm))
    return core::Fail("OXA is already installed. Use 'update' command to update");
  auto lock = cli::AcquireLock();
  if (!lock) return std::unexpected(lock.error());
  return cli::NotAvailableYet("install");
}

}  // namespace setup
