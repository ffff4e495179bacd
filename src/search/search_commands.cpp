/*
 * Runs the two search commands: the set-up, which picks one of three flows, and the diagnosis,
 * which turns counted findings into a result. The set-up takes the lock and arms the interrupt
 * handling before it asks or changes anything, then hands one SetupChanges to the chosen flow.
 * Declining a question ends the command as a success with nothing changed.
 */
#include "search/search_commands.h"

#include "command/guards.h"
#include "console/log.h"
#include "console/prompt.h"
#include "packages/package_query.h"
#include "search/doctor.h"
#include "search/search_config.h"
#include "search/setup_search.h"

namespace search {

core::Result<void> SetupSearchCommand::Execute(const std::vector<std::string>&) {
  console::Stepf("Executing setup-search command");
  if (auto r = command::checkRunningAsRoot(); !r) return r;
  // Unlike the other commands, the lock comes before the installed test,
  // which only chooses the flow.
  auto lock = command::AcquireLock();
  if (!lock) return std::unexpected(lock.error());
  SetupChanges changes;
  // Declared after the lock and the changes it refers to, so it is destroyed before both of them.
  auto cleanup = ArmSetupInterrupt(
      changes, PrepareDb ? "oxa_ctl setup-search --prepare-db" : "oxa_ctl setup-search");

  bool installed = command::IsAlreadyInstalled(*tm);
  if (PrepareDb) {
    // An installed OXA does not rule out this flow, but the operator must confirm, since the node
    // would serve another installation.
    if (installed) {
      console::Warnf(
          "OXA is installed on this host — to configure search for THIS OXA run 'setup-search' "
          "without --prepare-db.");
      if (!console::askYesNo(
              "This host will serve search for a DIFFERENT OXA installation. Continue?")) {
        console::Infof("Aborted, nothing changed");
        return {};
      }
    }
    return setupDbNode(changes);
  }
  if (!installed)
    return core::Fail(
        "OXA is not installed. To prepare this host as a search database for a OXA running on "
        "another host, use 'setup-search --prepare-db'; to install OXA, use 'install'");

  // Both the installed search service and the repository's Elasticsearch version are checked
  // before the question, so a host that can't go on fails without asking.
  auto searchSvc = SearchService(*tm);
  if (!searchSvc) return std::unexpected(searchSvc.error());
  auto info = packages::GetVersionInfo(searchSvc->Name);
  if (!info || !info->IsInstalled())
    return core::Failf("{} is not installed on this host", searchSvc->Name);
  auto es = checkRepoEsVersion();
  if (!es) return std::unexpected(es.error());

  auto choice = console::promptChoice(
      "Where is Elasticsearch running?",
      {"Install Elasticsearch on THIS host", "Use an existing Elasticsearch on ANOTHER host"});
  if (!choice) return std::unexpected(choice.error());
  // Choices count from 1 in the order listed. Any other value is taken as a refusal.
  switch (*choice) {
    case 1:
      return setupLocal(*tm, *searchSvc, *es, changes);
    case 2:
      return setupRemote(*tm, *searchSvc, *es, changes);
    default:
      console::Infof("Aborted, nothing changed");
      return {};
  }
}

core::Result<void> DoctorSearchCommand::Execute(const std::vector<std::string>&) {
  console::Stepf("Executing setup-search doctor command");
  auto lock = command::StandardGuards(*tm);
  if (!lock) return std::unexpected(lock.error());
  console::Stepf("Running search diagnostics");
  auto [problems, warnings] = DiagnoseSearch(*tm);
  // Only problems make the command fail. With 0 problems and 2 warnings it prints a warning and
  // still succeeds.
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
