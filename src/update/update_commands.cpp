#include "update/update_commands.h"

#include "command/guards.h"
#include "command/unavailable.h"
#include "console/log.h"

namespace update {

core::Result<void> UpdateCommand::Execute(const std::vector<std::string>&) {
  console::Stepf("Executing update command");
  auto lock = command::StandardGuards(
      *tm, "OXA is not installed. Use 'install' command for initial installation");
  if (!lock) return std::unexpected(lock.error());
  return command::NotAvailableYet("update");
}

}  // namespace update
