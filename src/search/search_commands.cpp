/*
 * Runs the two search commands. Each announces itself, obtains the lock and keeps it in a local
 * until it returns; the doctor then turns the counts of its diagnosis into the command's result.
 */
#include "search/search_commands.h"

#include "command/guards.h"
#include "command/unavailable.h"
#include "console/log.h"
#include "search/doctor.h"

namespace search {

core::Result<void> SetupSearchCommand::Execute(const std::vector<std::string>&) {
  console::Stepf("Executing setup-search command");
  if (auto r = command::checkRunningAsRoot(); !r) return r;
  // Unlike the other commands, the lock comes before the installed test,
  // which only chooses the flow.
  auto lock = command::AcquireLock();
  if (!lock) return std::unexpected(lock.error());
  return command::NotAvailableYet("setup-search");
}

core::Result<void> DoctorSearchCommand::Execute(const std::vector<std::string>&) {
  console::Stepf("Executing setup-search doctor command");
  auto lock = command::StandardGuards(*tm);
  if (!lock) return std::unexpected(lock.error());
  console::Stepf("Running search diagnostics");
  auto [problems, warnings] = DiagnoseSearch(*tm);
  // Problems alone fail the command: 0 problems with 3 warnings still returns success, while 1
  // problem returns an error carrying both counts.
  if (problems > 0)
    return core::Failf("search diagnostics found {} problem(s) and {} warning(s)", problems,
                       warnings);
  if (warnings > 0)
    console::Warnf("Search diagnostics finished with {} warning(s), no problems found", warnings);
  else
    console::Successf("Search diagnostics finished: no problems found");
  return {};
}

}  // namespace search
