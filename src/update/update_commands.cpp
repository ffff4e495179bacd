#include "update/update_commands.h"

#include "cli/guards.h"
#include "cli/unavailable.h"
#include "console/log.h"

namespace update {

core::Result<void> UpdateCommand::Execute(const std::vector<std::string>&) {
  console::Stepf("Executing update command");
  auto lock = cli::StandardGuards(
      *tm, "OXA is not installed. Use 'install' command for initial installation");
  if (!lock) return std::unexpected(lock.error());
  return cli::NotAvailableYet("update");
}

core::Result<void> AddServiceCommand::Execute(const std::vector<std::string>&) {
  console::Stepf("Executing add-service command");
  auto lock = cli::StandardGuards(*tm);
  if (!lock) return std::unexpected(lock.error());
  return cli::NotAvailableYet("add-service");
}

}  // namespace update
