/*
 * Describes the program's commands as a table of specs and runs one command line through it. The
 * specs hold plain pointers to the command records in an Opts and to their fields, so that Opts
 * must stay in place for as long as the table is used. RunCommandLine keeps both as locals, gives
 * Parse the table with a callback that executes the chosen command, and turns the outcome into
 * output and an exit status.
 */
#include "cli/opts.h"

#include <iostream>

#include "backup/metrics/backup_metrics_names.h"
#include "cli/parser.h"
#include "console/log.h"
#include "host/interrupt.h"

namespace cli {
namespace {

using Kind = OptionSpec::Kind;

// Keeps the address of `target`, not its value. Fields not named here take OptionSpec's defaults:
// no short letter, no default text and no completion.
OptionSpec Flag(std::string name, std::string desc, bool* target) {
  return {.long_name = std::move(name),
          .description = std::move(desc),
          .kind = Kind::kFlag,
          .flag = target};
}

}  // namespace

// Each command with options or positionals is built in a local, filled in and then moved into
// root, so changes to a local after its push_back would not reach the table. Returning root by
// value is fine for the bound pointers, because they lead into `o` and not into the table itself.
CommandSpec BuildCommandTable(Opts& o) {
  CommandSpec root;
  root.name = "oxa_ctl";
  // A kAction option binds no target. It shows up as the outcome kVersion, which RunCommandLine
  // answers by printing its `version` argument.
  root.options.push_back({.long_name = "version",
                          .short_name = 'v',
                          .description = "Print version and exit",
                          .kind = Kind::kAction});
  // Makes a spec with no options, positionals or subcommands; callers add those afterwards.
  // Passing &o.Install and the like converts to a base pointer, so a new command record must
  // derive from CommonOptionsCommander.
  auto simple = [](std::string name, std::string desc, CommonOptionsCommander* c) {
    CommandSpec s;
    s.name = std::move(name);
    s.description = std::move(desc);
    s.command = c;
    return s;
  };
  root.subcommands.push_back(simple("install", "Install OXA from scratch", &o.Install));
  root.subcommands.push_back(simple("update", "Update installed OXA services", &o.Update));
  auto add_service = simple("add-service", "Install an optional OXA service", &o.AddService);
  // With no target, the word isn't bound by the parser: the command finds it in the arguments
  // passed to Execute. It is optional, since leaving it out leads to the menu.
  add_service.positionals = {
      {.name = "service",
       .description = "Optional service to install (default: choose from a menu)",
       .completes = ValueKind::kOptionalService}};
  root.subcommands.push_back(std::move(add_service));
  auto status = simple("status",
                       "Show installed OXA services, whether they run and answer on their ports, "
                       "and the last backup (read-only)",
                       &o.Status);
  status.options = {
      Flag("json", "Print one JSON document on standard output", &o.Status.Json),
      {.long_name = "metrics-file",
       .description = "Read the last backup from this metrics file",
       .kind = Kind::kText,
       .default_text = std::string(backup::metrics::kDefaultFile),
       .text = &o.Status.MetricsFile,
       .completes = ValueKind::kFile},
  };
  root.subcommands.push_back(std::move(status));
  root.subcommands.push_back(
      simple("start-all-services", "Start all installed OXA services", &o.StartAllServices));
  root.subcommands.push_back(
      simple("stop-all-services", "Stop all installed OXA services", &o.StopAllServices));
  root.subcommands.push_back(simple("enable-services-autostart",
                                    "Enable autostart for all OXA services",
                                    &o.EnableServicesAutostart));
  root.subcommands.push_back(simple("disable-services-autostart",
                                    "Disable autostart for all OXA services",
                                    &o.DisableServicesAutostart));
  // One spec copied into both logging commands, so their help and completion can't drift apart. As
  // target is null, `required` only documents the word here; noticing that it is missing is up to
  // the commands.
  const PositionalSpec logging_service = {
      .name = "service",
      .description = "Service name, or a unique part of an installed service's name",
      .required = true,
      .completes = ValueKind::kPlatformService};
  auto enable_logging =
      simple("enable-logging", "Enable debug logging for a OXA service (restarts the service)",
             &o.EnableLogging);
  enable_logging.positionals = {logging_service};
  root.subcommands.push_back(std::move(enable_logging));
  auto disable_logging =
      simple("disable-logging", "Disable debug logging for a OXA service (restarts the service)",
             &o.DisableLogging);
  disable_logging.positionals = {logging_service};
  root.subcommands.push_back(std::move(disable_logging));
  root.subcommands.push_back(
      simple("enable-vod", "Enable VOD in the balo-api gateway config (restarts the gateway)",
             &o.EnableVod));
  root.subcommands.push_back(
      simple("disable-vod", "Disable VOD in the balo-api gateway config (restarts the gateway)",
             &o.DisableVod));

  auto backup =
      simple("backup", "Create a backup of OXA data (PostgreSQL, MongoDB, tokens)", &o.Backup);
  backup.options = {
      Flag("no-postgres", "Skip PostgreSQL databases (default: included)", &o.Backup.NoPostgres),
      Flag("no-mongo", "Skip MongoDB databases (default: included)", &o.Backup.NoMongo),
      Flag("no-tokens", "Skip tokens file (default: included)", &o.Backup.NoTokens),
      {.long_name = "keep-days",
       .description =
           "Rotate old oxa-backup-*.tar.gz (and .tar.gz.age) older than N days in the output dir "
           "or store prefix (0 = disabled)",
       .kind = Kind::kInt,
       .default_text = "0",
       .integer = &o.Backup.KeepDays},
      {.long_name = "schedule",
       .description = "Cron schedule used with --install-cron",
       .kind = Kind::kText,
       .default_text = "0 3 * * *",
       .text = &o.Backup.Schedule},
      Flag("install-cron",
           "Install /etc/cron.d/oxa_ctl-backup with the given flags and exit (does not run backup)",
           &o.Backup.InstallCron),
      Flag("uninstall-cron", "Remove /etc/cron.d/oxa_ctl-backup and exit", &o.Backup.UninstallCron),
      {.long_name = "metrics-file",
       .description = "Write the backup metrics (Prometheus text format) to PATH (default: "
                      "/var/lib/prometheus/node-exporter/oxa_ctl_backup.prom when that directory "
                      "exists)",
       .kind = Kind::kText,
       .text = &o.Backup.MetricsFile,
       .completes = ValueKind::kFile},
      {.long_name = "copy-to",
       .description = "Also upload the same archive to the object store, under its file name in "
                      "this prefix (s3://BUCKET/PREFIX/); both get it or the backup fails",
       .kind = Kind::kText,
       .text = &o.Backup.CopyTo},
      {.long_name = "encrypt-to",
       .description = "Encrypt the archive with age for this recipient (an age1... public key; "
                      "repeatable); the archive is named .tar.gz.age",
       .kind = Kind::kText,
       .texts = &o.Backup.EncryptTo},
      {.long_name = "encrypt-to-file",
       .description = "Encrypt for the recipients listed in FILE, one public key a line "
                      "(repeatable)",
       .kind = Kind::kText,
       .texts = &o.Backup.EncryptToFiles,
       .completes = ValueKind::kFile},
  };
  // Filled by position, not by field name: name, description, required, target, completes.
  // Reordering PositionalSpec's members would change what these values mean or stop them
  // compiling. Here target is set, so the parser binds the word to Args.Path, and `false` lets the
  // command run without it.
  backup.positionals = {{"path",
                         "Output archive path, or s3://BUCKET/PREFIX/ or s3://BUCKET/KEY in an "
                         "object store (default: "
                         "/var/backups/oxa/oxa-backup-<timestamp>.tar.gz)",
                         false, &o.Backup.Args.Path, ValueKind::kFile}};
  root.subcommands.push_back(std::move(backup));

  auto restore = simple("restore", "Restore OXA data from a backup archive", &o.Restore);
  // OptionSpec can't express that one option needs another, so "With --rehearse" in these
  // descriptions is information for the user and nothing the table enforces. The default schedules
  // are staggered: backup's "0 3 * * *" means 03:00 each day and this "30 5 * * *" means 05:30,
  // which leaves a backup two and a half hours before the rehearsal starts.
  restore.options = {
      Flag("no-postgres", "Skip PostgreSQL databases (default: restored if present in archive)",
           &o.Restore.NoPostgres),
      Flag("no-mongo", "Skip MongoDB databases (default: restored if present in archive)",
           &o.Restore.NoMongo),
      Flag("no-tokens", "Skip tokens file (default: restored if present in archive)",
           &o.Restore.NoTokens),
      Flag("no-reset-authkeys", "Do not clear device auth keys after restoring the main database",
           &o.Restore.NoResetAuthkeys),
      Flag("verify-only",
           "Only verify the archive (structure, checksums, manifest) and exit; changes nothing",
           &o.Restore.VerifyOnly),
      Flag("rehearse",
           "Load the archive beside the live data, compare each table's rows with the backup's "
           "counts, drop the copies; stops nothing and changes no live data",
           &o.Restore.Rehearse),
      Flag("latest",
           "With --rehearse: PATH is a directory or s3://BUCKET/PREFIX/; rehearse its newest "
           "oxa-backup-* archive (by the time stamp in its name)",
           &o.Restore.Latest),
      Flag("install-cron",
           "With --rehearse --latest: install /etc/cron.d/oxa_ctl-rehearse with the given flags "
           "and exit (does not rehearse)",
           &o.Restore.InstallCron),
      Flag("uninstall-cron", "With --rehearse: remove /etc/cron.d/oxa_ctl-rehearse and exit",
           &o.Restore.UninstallCron),
      {.long_name = "schedule",
       .description = "Cron schedule of the rehearsal, with --install-cron",
       .kind = Kind::kText,
       .default_text = "30 5 * * *",
       .text = &o.Restore.Schedule},
      {.long_name = "identity",
       .description = "age identity file (the secret key) that decrypts an encrypted archive",
       .kind = Kind::kText,
       .text = &o.Restore.Identity,
       .completes = ValueKind::kFile},
      {.long_name = "metrics-file",
       .description = "With --rehearse: write the rehearsal metrics (Prometheus text format) to "
                      "PATH (default: oxa_ctl_rehearse.prom in /var/lib/prometheus/node-exporter "
                      "when that directory exists)",
       .kind = Kind::kText,
       .text = &o.Restore.MetricsFile,
       .completes = ValueKind::kFile},
  };
  // The path is required, except when one of the two cron flags is given: a bare `restore` lacks
  // its path, while `restore --rehearse --uninstall-cron` may go without. The exceptions are
  // pointers because the table is built before parsing, when the flags don't yet hold what the
  // user typed.
  restore.positionals = {{"path",
                          "Path to backup archive, or s3://BUCKET/KEY in an object store (with "
                          "--latest: a directory or s3://BUCKET/PREFIX/)",
                          true,
                          &o.Restore.Args.Path,
                          ValueKind::kFile,
                          // The schedule's place defaults to the backups' directory.
                          {&o.Restore.InstallCron, &o.Restore.UninstallCron}}};
  root.subcommands.push_back(std::move(restore));

  auto search = simple(
      "setup-search",
      "Configure OXA search: install or connect Elasticsearch (restarts manager-balo-oxa-search)",
      &o.SetupSearch);
  search.options = {Flag("prepare-db",
                         "Prepare this host as a search database (Elasticsearch) for a OXA "
                         "installed on another host",
                         &o.SetupSearch.PrepareDb)};
  // setup-search has work of its own as well as a subcommand, so it may be given alone;
  // `setup-search doctor` selects the DoctorCommand record held inside SetupSearch. Root leaves
  // this false, having no command to run by itself.
  search.subcommands_optional = true;
  search.subcommands.push_back(
      simple("doctor",
             "Diagnose OXA search: configuration, Elasticsearch connectivity and service health "
             "(read-only)",
             &o.SetupSearch.DoctorCommand));
  root.subcommands.push_back(std::move(search));
  return root;
}

int RunCommandLine(const std::vector<std::string>& raw_args, const std::string& prog,
                   catalog::OxaManager& manager, const std::string& version) {
  // A copy, since the first word may be rewritten below and the caller's vector is const.
  std::vector<std::string> args = raw_args;
  // Only a leading `help` is translated: `help backup` becomes `--help backup`, but `backup help`
  // stays as typed. The empty check must come first, as args[0] doesn't exist without arguments.
  if (!args.empty() && args[0] == "help") args[0] = "--help";
  // Declared before the table that points into it and alive until the function returns, so the
  // pointers hold through parsing and dispatch.
  Opts opts;
  CommandSpec root = BuildCommandTable(opts);
  auto dispatch = [&](CommonOptionsCommander* cmd,
                      const std::vector<std::string>& rest) -> core::Result<void> {
    // Root's command is null, so this check has to precede the calls through the pointer.
    if (cmd == nullptr) return core::Fail("command does not implement CommonOptionsCommander");
    // The manager is set before Execute so that the command has it from its first step.
    cmd->SetOxaManager(manager);
    // The result is kept rather than returned at once, so that the interrupt check runs after
    // success and failure alike.
    auto r = cmd->Execute(rest);
    // An interrupted command ends through its clean-up, not here.
    host::interrupt::ParkIfInterrupted();
    return r;
  };
  auto out = Parse(root, args, prog, dispatch);
  // Only the outcome decides the exit status. The result of dispatch goes to Parse, so a failed
  // command gives 1 here only when Parse reports it as kError.
  switch (out.kind) {
    case ParseOutcome::Kind::kDispatched:
      return 0;
    case ParseOutcome::Kind::kVersion:
      std::cout << version << "\n" << std::flush;
      return 0;
    case ParseOutcome::Kind::kHelp:
      std::cout << out.text << "\n" << std::flush;
      return 0;
    case ParseOutcome::Kind::kError:
      // Errors go to standard error, which keeps them out of output that a script reads, such as
      // the document from `status --json`.
      console::WriteStderr(out.text + "\n");
      return 1;
  }
  // Each case above returns, so this is reached only with a kind outside them, which counts as
  // failure. Leaving out a default case lets compilers warn when a new kind isn't handled.
  return 1;
}

}  // namespace cli
