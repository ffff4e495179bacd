#include "search/search_commands.h"

#include "cli/guards.h"
#include "cli/unavailable.h"
#include "console/log.h"

namespace search {

core::Result<void> SetupSearchCommand::Execute(const std::vector<std::string>&) {
  console::Stepf("Executing setup-search command");
  if (auto r = cli::checkRunningAsRoot(); !r) return r;
  // Unlike the other commands, the lock comes before the installed test,
  // which only chooses the flow.
  auto lock = cli::AcquireLock();
  if (!lock) return std::unexpected(lock.error());
  return cli::NotAvailableYet("setup-search");
}

core::Result<void> DoctorSearchCommand::Execute(const std::vector<std::string>&) {
  console::Stepf("Executing setup-search doctor command");
  auto lock = cli::StandardGuards(*tm);
  if (!lock) return std::unexpected(lock.error());
  return cli::NotAvailableYet("setup-search doctor");
}

}  // namespace search
