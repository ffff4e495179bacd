// The root of the command line: every command record, and the table that
// binds their options for the parser, help and completion.
#pragma once

#include "backup/backup_commands.h"
#include "cli/command.h"
#include "search/search_commands.h"
#include "setup/install_command.h"
#include "status/status_command.h"
#include "systemd/bulk_commands.h"
#include "toggles/toggle_commands.h"
#include "update/add_service.h"
#include "update/update_commands.h"

namespace cli {

struct Opts {
  setup::InstallCommand Install;
  update::UpdateCommand Update;
  update::AddServiceCommand AddService;
  systemd::StartAllServicesCommand StartAllServices;
  systemd::StopAllServicesCommand StopAllServices;
  systemd::EnableServicesAutostartCommand EnableServicesAutostart;
  systemd::DisableServicesAutostartCommand DisableServicesAutostart;
  toggles::EnableLoggingCommand EnableLogging;
  toggles::DisableLoggingCommand DisableLogging;
  toggles::EnableVodCommand EnableVod;
  toggles::DisableVodCommand DisableVod;
  backup::BackupCommand Backup;
  backup::RestoreCommand Restore;
  search::SetupSearchCommand SetupSearch;
  status::StatusCommand Status;
};

// The table over a fresh Opts; the specs point into `opts`.
CommandSpec BuildCommandTable(Opts& opts);

// Parses, dispatches and prints as the program does; returns the exit status.
int RunCommandLine(const std::vector<std::string>& args, const std::string& prog,
                   catalog::OxaManager& manager, const std::string& version);

}  // namespace cli
