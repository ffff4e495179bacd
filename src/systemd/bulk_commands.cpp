/*
 * Runs one systemd action over the installed OXA services for a console command. The Execute
 * methods differ only in the BulkFlow they fill in: the command name, two message texts and the
 * function from bulk_ops that does the work. RunBulk supplies the shared sequence of announcing,
 * taking the guards, running and reporting, and hands the first error back to the caller.
 */
#include "systemd/bulk_commands.h"

#include "command/guards.h"
#include "console/log.h"
#include "systemd/bulk_ops.h"

namespace systemd {
namespace {

struct BulkFlow {
  const char* command;
  const char* step;
  // A plain function pointer, so an operation has to be a free function that gets its state from
  // the manager.
  core::Result<void> (*op)(catalog::OxaManager&);
  const char* success;
};

core::Result<void> RunBulk(catalog::OxaManager& tm, const BulkFlow& f) {
  console::Stepf("Executing {} command", f.command);
  // Named so that the guards' result stays in scope until RunBulk returns and covers the whole of
  // `op`.
  auto lock = command::StandardGuards(tm);
  if (!lock) return std::unexpected(lock.error());
  console::Stepf("{}", f.step);
  if (auto r = f.op(tm); !r) return r;
  console::Successf("{}", f.success);
  return {};
}

}  // namespace

core::Result<void> StartAllServicesCommand::Execute(const std::vector<std::string>&) {
  return RunBulk(*tm, {"start-all-services", "Starting all installed OXA services",
                       StartAllInstalled, "OXA services started successfully"});
}
core::Result<void> StopAllServicesCommand::Execute(const std::vector<std::string>&) {
  return RunBulk(*tm, {"stop-all-services", "Stopping all installed OXA services", StopAllInstalled,
                       "OXA services stopped successfully"});
}
core::Result<void> EnableServicesAutostartCommand::Execute(const std::vector<std::string>&) {
  return RunBulk(*tm,
                 {"enable-services-autostart", "Enabling autostart for all installed OXA services",
                  EnableAllInstalled, "OXA services autostart enabled successfully"});
}
core::Result<void> DisableServicesAutostartCommand::Execute(const std::vector<std::string>&) {
  return RunBulk(
      *tm, {"disable-services-autostart", "Disabling autostart for all installed OXA services",
            DisableAllInstalled, "OXA services autostart disabled successfully"});
}

}  // namespace systemd
