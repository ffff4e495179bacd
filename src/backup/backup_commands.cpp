/*
 * Turns the options of the backup and restore commands into checked requests and hands them to the
 * code that dumps, loads, verifies or schedules. Both Execute methods settle contradictory flags,
 * then branch to one mode: installing or removing a cron line, a backup, a restore, a rehearsal or
 * a verification. A backup resolves its recipients before its destinations, because whether the
 * archive is encrypted feeds the default name. Installing a schedule makes many of the checks a
 * run would make, so a bad option is refused at the terminal. Backup and rehearsal runs also carry
 * a metrics object that is told how they ended.
 */
#include "backup/backup_commands.h"

#include <ctime>
#include <filesystem>
#include <optional>

#include "backup/backup.h"
#include "backup/crypt/age_program.h"
#include "backup/crypt/age_stream.h"
#include "backup/crypt/identity.h"
#include "backup/crypt/recipients.h"
#include "backup/metrics/backup_metrics_writer.h"
#include "backup/metrics/rehearsal_metrics.h"
#include "backup/restore/latest_archive.h"
#include "backup/restore/open_archive.h"
#include "backup/restore/rehearse.h"
#include "backup/schedule/cron.h"
#include "backup/storage/archive_names.h"
#include "backup/storage/location.h"
#include "command/guards.h"
#include "console/log.h"
#include "core/text.h"
#include "objstore/aws_settings.h"
#include "objstore/s3_url.h"

namespace backup {
namespace {

// cron runs the line from root's home directory: a relative path there would
// name another file than the one the operator meant.
core::Result<std::string> AbsoluteForCron(const std::string& what, const std::string& path) {
  // Empty means "not given" and has to stay empty, since callers test for it, and an object store
  // address is no file path. Anything else is joined to the current directory without needing to
  // exist: backup.tar.gz typed in /srv becomes /srv/backup.tar.gz.
  if (path.empty() || objstore::IsS3Url(path)) return path;
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return core::Failf("{} {}: {}", what, core::Quote(path), ec.message());
  return abs.string();
}

// Keeps order and count, and gives up at the first path that cannot be made absolute, so a caller
// never gets a partial list.
core::Result<std::vector<std::string>> AbsoluteAllForCron(const std::string& what,
                                                          const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    auto abs = AbsoluteForCron(what, p);
    if (!abs) return std::unexpected(abs.error());
    out.push_back(*abs);
  }
  return out;
}

// Where this run's archive goes: the positional path or address, and the
// store prefix of --copy-to.
struct Destinations {
  storage::Location primary;
  // Set only beside a local primary; it is then an object store location carrying the primary's
  // file name.
  std::optional<storage::Location> copy;
  bool UsesStore() const { return primary.IsS3() || copy.has_value(); }
};

// `announce`: say so when the default path is taken (not when a schedule
// is installed: each run chooses its own).
core::Result<Destinations> PlanDestinations(const std::string& path, const std::string& copy_to,
                                            bool encrypted, bool announce = true) {
  Destinations d;
  auto primary = storage::ParseLocation(path);
  if (!primary) return core::Wrapf(primary.error(), "backup destination: {}");
  d.primary = *primary;
  // Kept before the default is filled in, so the suffix warning below judges only a name the
  // operator typed.
  std::string given_name = d.primary.name;
  if (d.primary.name.empty())
    d.primary.name = storage::DefaultArchiveName(::time(nullptr), encrypted);
  if (path.empty() && announce) {
    console::Warnf("No path specified, using default: {}/{}", d.primary.dir, d.primary.name);
    console::Infof("To specify a custom path, run: oxa_ctl backup /path/to/backup.tar.gz");
  } else if (encrypted && announce && !given_name.empty() &&
             !given_name.ends_with(crypt::kEncryptedSuffix)) {
    console::Warnf(
        "The archive is encrypted but its name {} does not end in {}: keep the name as given, "
        "but remember that it needs --identity to restore",
        core::Quote(given_name), crypt::kEncryptedSuffix);
  }
  if (copy_to.empty()) return d;
  auto copy = storage::ParseLocation(copy_to);
  if (!copy) return core::Wrapf(copy.error(), "--copy-to: {}");
  if (!copy->IsS3())
    return core::Failf("--copy-to takes an object store prefix, s3://BUCKET/PREFIX/, got: {}",
                       core::Quote(copy_to));
  if (!copy->name.empty())
    return core::Failf(
        "--copy-to names a prefix (end it with '/'): the object gets the local archive's name, "
        "got: {}",
        core::Quote(copy_to));
  if (d.primary.IsS3())
    return core::Fail(
        "--copy-to copies a local archive to the object store; this backup already "
        "goes to the store");
  // Must come after the default name is filled in: both places then hold the archive under one
  // name.
  copy->name = d.primary.name;
  d.copy = *copy;
  return d;
}

// Only warns, so the run goes on. UsesStore covers a store address as primary as well as a
// --copy-to prefix beside a local archive.
void WarnIfClearInStore(const Destinations& d, bool encrypted) {
  if (encrypted || !d.UsesStore()) return;
  console::Warnf(
      "The archive goes to the object store unencrypted: it holds the platform's secrets (the "
      "token store) and every database row in clear for anyone who can read the bucket; use "
      "--encrypt-to RECIPIENT to encrypt it");
}

// The recipients of an encrypted backup, checked, with age there to use them.
core::Result<std::vector<std::string>> Recipients(const std::vector<std::string>& keys,
                                                  const std::vector<std::string>& files) {
  auto recipients = crypt::CollectRecipients(keys, files);
  if (!recipients) return std::unexpected(recipients.error());
  // No recipients means a clear archive, which does not need age; the program is looked for only
  // when something will be encrypted.
  if (!recipients->empty())
    if (auto r = crypt::CheckAgeAvailable(); !r) return std::unexpected(r.error());
  return recipients;
}

// Under cron the store's settings come from root's ~/.aws files alone.
core::Result<void> CheckStoreSettingsForCron() {
  auto settings = objstore::LoadAwsSettings();
  if (!settings) return core::Wrapf(settings.error(), "object store settings: {}");
  for (const auto& w : settings->warnings) console::Warnf("{}", w);
  if (settings->needs_environment)
    return core::Fail(
        "the object store's credentials or endpoint come only from AWS_* environment variables, "
        "which a cron job does not have; put them into root's ~/.aws/credentials and "
        "~/.aws/config and install the schedule again");
  return {};
}

// Labels a destination by bucket or directory, leaving out the archive name, which may change with
// every run. A bare file name has an empty directory and is shown as ".".
metrics::Destination MetricsDestination(const storage::Location& l) {
  if (l.IsS3()) return {.kind = "s3", .place = l.bucket};
  return {.kind = "local", .place = l.dir.empty() ? "." : l.dir};
}

}  // namespace

// Removing or installing a schedule returns before the metrics object exists, so neither counts as
// a backup run. The root check and the option checks come earlier still, so a run they refuse is
// not recorded in the metrics.
core::Result<void> BackupCommand::Execute(const std::vector<std::string>&) {
  console::Stepf("Executing backup command");
  if (auto r = command::checkRunningAsRoot(); !r) return r;
  if (InstallCron && UninstallCron)
    return core::Fail("--install-cron and --uninstall-cron are mutually exclusive");
  // Zero is allowed and means no rotation: CreateBackup rotates only when the value is above zero.
  if (KeepDays < 0) return core::Fail("--keep-days must be >= 0");
  if (UninstallCron) return UninstallBackupCron();
  if (InstallCron) return InstallCronRun();

  // From here on this is a backup run: whatever ends it, the metrics say so,
  // so that monitoring sees a failed scheduled backup the night it fails.
  metrics::RunMetrics run(metrics::MetricsPathFor(MetricsFile));
  auto created = BackupRun(run);
  // On success CreateBackup has already reported the same figures through on_created; this second
  // report comes after rotation. Every error BackupRun returns ends in Failed, including those
  // raised before any dump.
  if (created)
    run.Succeeded({.size_bytes = created->size_bytes,
                   .postgres = created->postgres,
                   .mongo = created->mongo,
                   .tokens = created->tokens});
  else
    run.Failed();
  if (!created) return std::unexpected(created.error());
  return {};
}

// Nothing is installed until the last line: each check returns first, so a refused option leaves
// the present schedule as it was.
core::Result<void> BackupCommand::InstallCronRun() {
  if (!command::IsAlreadyInstalled(*tm)) return core::Fail(command::kNotInstalledMsg);
  if (auto r = validateSchedule(Schedule); !r) return r;
  auto path = AbsoluteForCron("backup path", Args.Path);
  if (!path) return std::unexpected(path.error());
  auto metrics_file = AbsoluteForCron("--metrics-file", MetricsFile);
  if (!metrics_file) return std::unexpected(metrics_file.error());
  if (!metrics_file->empty())
    if (auto why = metrics::MetricsPathProblem(*metrics_file); !why.empty())
      return core::Failf("--metrics-file {}: {}", core::Quote(*metrics_file), why);
  auto recipient_files = AbsoluteAllForCron("--encrypt-to-file", EncryptToFiles);
  if (!recipient_files) return std::unexpected(recipient_files.error());
  // What each night's run would refuse is refused now.
  auto recipients = Recipients(EncryptTo, *recipient_files);
  if (!recipients) return std::unexpected(recipients.error());
  // A purely local backup skips this block. With a store involved, the plan is built just for its
  // checks and dropped; its default name would hold today's time, so the cron line gets the path
  // as given, made absolute.
  if (!CopyTo.empty() || objstore::IsS3Url(*path)) {
    auto d = PlanDestinations(*path, CopyTo, !recipients->empty(), /*announce=*/false);
    if (!d) return std::unexpected(d.error());
    WarnIfClearInStore(*d, !recipients->empty());
    if (auto r = CheckStoreSettingsForCron(); !r) return r;
  }
  auto line = buildCronLine({.schedule = Schedule,
                             .path = *path,
                             .no_postgres = NoPostgres,
                             .no_mongo = NoMongo,
                             .no_tokens = NoTokens,
                             .keep_days = KeepDays,
                             .metrics_file = *metrics_file,
                             .copy_to = CopyTo,
                             .encrypt_to = EncryptTo,
                             .encrypt_to_files = *recipient_files});
  if (!line) return std::unexpected(line.error());
  return InstallBackupCron(*line);
}

// Does the guarded part of a backup: checks, plan, storage, then CreateBackup. The lock lives
// until this method returns, so it covers rotation too.
core::Result<CreatedBackup> BackupCommand::BackupRun(metrics::RunMetrics& run) {
  if (!command::IsAlreadyInstalled(*tm)) return core::Fail(command::kNotInstalledMsg);
  auto lock = command::AcquireLock();
  if (!lock) return std::unexpected(lock.error());
  auto recipients = Recipients(EncryptTo, EncryptToFiles);
  if (!recipients) return std::unexpected(recipients.error());
  auto d = PlanDestinations(Args.Path, CopyTo, !recipients->empty());
  if (!d) return std::unexpected(d.error());
  std::vector<metrics::Destination> shown = {MetricsDestination(d->primary)};
  if (d->copy) shown.push_back(MetricsDestination(*d->copy));
  // Told to the metrics as soon as they are known, so a failure further down is still reported
  // with its destinations.
  run.SetDestinations(shown);
  if (NoPostgres && NoMongo && NoTokens)
    return core::Fail("all parts are excluded, nothing to back up");
  WarnIfClearInStore(*d, !recipients->empty());

  // Owns the opened storages, while req.targets holds bare pointers to them; it must outlive the
  // CreateBackup call. Growing the vector moves the owners, not the storages, so earlier pointers
  // stay valid.
  std::vector<std::unique_ptr<storage::Storage>> places;
  BackupRequest req{.recipients = *recipients,
                    .include_postgres = !NoPostgres,
                    .include_mongo = !NoMongo,
                    .include_tokens = !NoTokens,
                    .keep_days = KeepDays,
                    .on_created = [&run](const CreatedBackup& c) {
                      // Called by CreateBackup after the commit and before rotation, so the
                      // metrics have the success before old archives are touched.
                      run.Succeeded({.size_bytes = c.size_bytes,
                                     .postgres = c.postgres,
                                     .mongo = c.mongo,
                                     .tokens = c.tokens});
                    }};
  // The primary goes first and the copy, when there is one, second; a null entry stands for no
  // copy. CreateBackup chooses its own commit order from this list.
  for (const auto* l : {&d->primary, d->copy ? &*d->copy : nullptr}) {
    if (!l) continue;
    auto place = storage::OpenStorage(*l);
    if (!place) return core::Wrapf(place.error(), "backup failed: {}");
    req.targets.push_back({place->get(), l->name});
    places.push_back(std::move(*place));
  }
  // The callback is for the interrupt clean-up, which reports the failure itself rather than
  // relying on this call to return.
  auto created = CreateBackup(*tm, req, [&run] { run.Failed(); });
  if (!created) return core::Wrapf(created.error(), "backup failed: {}");
  return created;
}

// Flag conflicts are settled before any guard or file access, so a bad combination is refused at
// once. The order below then matters: schedules come before the path check, because installing one
// may use the default directory, and verification comes before the lock, which it does not take.
core::Result<void> RestoreCommand::Execute(const std::vector<std::string>&) {
  console::Stepf("Executing restore command");
  if (VerifyOnly && Rehearse)
    return core::Fail("--verify-only and --rehearse are mutually exclusive");
  if (Latest && !Rehearse)
    return core::Fail("--latest picks the archive a rehearsal proves; use it with --rehearse");
  if ((InstallCron || UninstallCron) && !Rehearse)
    return core::Fail(
        "restore schedules only rehearsals: use --install-cron with --rehearse --latest "
        "(scheduled backups: 'oxa_ctl backup --install-cron')");
  if (InstallCron && UninstallCron)
    return core::Fail("--install-cron and --uninstall-cron are mutually exclusive");
  if (!MetricsFile.empty() && !Rehearse)
    return core::Fail("--metrics-file names the rehearsal's metrics file; use it with --rehearse");
  if (UninstallCron) {
    if (auto r = command::checkRunningAsRoot(); !r) return r;
    return UninstallRehearseCron();
  }
  if (InstallCron) return InstallRehearseCronRun();
  if (Args.Path.empty())
    return core::Fail(
        "give the archive's path or s3://BUCKET/KEY (with --rehearse --latest: a directory or "
        "s3://BUCKET/PREFIX/)");
  if (VerifyOnly) return VerifyOnlyRun();
  if (Rehearse) return RehearseRun();
  auto lock = command::StandardGuards(
      *tm, "OXA is not installed. Use 'install' command first, then retry restore");
  if (!lock) return std::unexpected(lock.error());
  if (NoPostgres && NoMongo && NoTokens)
    return core::Fail("all parts are excluded, nothing to restore");
  auto archive = OpenArchive(Args.Path, Identity);
  if (!archive) return core::Wrapf(OpenFailureError(archive.error()), "restore failed: {}");
  // The options say what to leave out, while RestoreBackup takes what to include, hence the
  // negations; with none of them given all four arguments are true.
  if (auto r =
          RestoreBackup(*tm, *archive->reader, !NoPostgres, !NoMongo, !NoTokens, !NoResetAuthkeys);
      !r)
    return core::Wrapf(r.error(), "restore failed: {}");
  return {};
}

// Whatever ends a rehearsal that got past its guards, the metrics say so, so
// that monitoring sees a scheduled one fail the night it fails.
core::Result<void> RestoreCommand::RehearseRun() {
  auto lock = command::StandardGuards(
      *tm, "OXA is not installed. Use 'install' command first, then retry the rehearsal");
  if (!lock) return std::unexpected(lock.error());
  // Created after the guards, so a refusal there is not recorded as a failed rehearsal.
  metrics::RehearsalRun run(metrics::RehearsalMetricsPathFor(MetricsFile));
  RehearsalReport report{.on_interrupt = [&run] { run.Failed(); }};
  auto r = RehearseArchive(report);
  // The report is filled in by reference, so whatever it holds of the archive's date and the row
  // figure is passed on even after a failure. The date is set before the outcome is recorded.
  run.SetArchiveCreated(metrics::ParseCreatedAt(report.created_at));
  if (r)
    run.Succeeded(report.rows_compared);
  else
    run.Failed(report.rows_compared);
  return r;
}

// Under the caller's instance lock: the side copies compete with a backup or
// a restore for the disk and the database servers.
core::Result<void> RestoreCommand::RehearseArchive(RehearsalReport& report) {
  // Tokens are not rehearsed, so leaving out both databases leaves nothing to do, whatever
  // NoTokens says.
  if (NoPostgres && NoMongo) return core::Fail("all parts are excluded, nothing to rehearse");
  std::string path = Args.Path;
  // With --latest the argument names a directory or prefix, and the archive is looked up at each
  // run; otherwise it names the archive itself.
  if (Latest) {
    auto newest = LatestArchive(Args.Path);
    if (!newest) return core::Wrapf(newest.error(), "rehearsal failed: {}");
    console::Infof("Newest archive: {}", *newest);
    path = *newest;
  }
  console::Stepf("Rehearsing a restore: loading beside the live data, counting, dropping");
  auto archive = OpenArchive(path, Identity);
  if (!archive) return core::Wrapf(OpenFailureError(archive.error()), "rehearsal failed: {}");
  if (auto r = RehearseRestore(*archive->reader, !NoPostgres, !NoMongo, &report); !r)
    return core::Wrapf(r.error(), "rehearsal failed: {}");
  return {};
}

// What each scheduled run would refuse is refused now: an identity that
// cannot be read, store settings cron cannot see.
core::Result<void> RestoreCommand::InstallRehearseCronRun() {
  if (auto r = command::checkRunningAsRoot(); !r) return r;
  if (!command::IsAlreadyInstalled(*tm)) return core::Fail(command::kNotInstalledMsg);
  if (!Latest)
    return core::Fail(
        "a scheduled rehearsal proves the newest archive of a place: add --latest and give a "
        "directory or s3://BUCKET/PREFIX/");
  if (NoPostgres && NoMongo) return core::Fail("all parts are excluded, nothing to rehearse");
  if (auto r = validateSchedule(Schedule); !r) return r;
  // An empty path falls back to the default backup directory here, unlike a rehearsal run by hand,
  // which Execute refuses without a path.
  auto place = AbsoluteForCron("rehearsal place",
                               Args.Path.empty() ? storage::kDefaultBackupDir : Args.Path);
  if (!place) return std::unexpected(place.error());
  auto identity = AbsoluteForCron("--identity", Identity);
  if (!identity) return std::unexpected(identity.error());
  if (!identity->empty())
    if (auto r = crypt::CheckIdentityFile(*identity); !r) return r;
  auto metrics_file = AbsoluteForCron("--metrics-file", MetricsFile);
  if (!metrics_file) return std::unexpected(metrics_file.error());
  if (!metrics_file->empty())
    if (auto why = metrics::MetricsPathProblem(*metrics_file); !why.empty())
      return core::Failf("--metrics-file {}: {}", core::Quote(*metrics_file), why);
  if (objstore::IsS3Url(*place))
    if (auto r = CheckStoreSettingsForCron(); !r) return r;
  // Installing both schedules before the first backup is normal: say it, go on.
  if (auto newest = LatestArchive(*place); !newest)
    console::Warnf("{}; the scheduled rehearsal fails until there is one", newest.error().text());
  auto program = RunningProgram();
  if (!program) return std::unexpected(program.error());
  auto line = RehearseCronLineFor({.schedule = Schedule,
                                   .program = *program,
                                   .place = *place,
                                   .no_postgres = NoPostgres,
                                   .no_mongo = NoMongo,
                                   .identity_file = *identity,
                                   .metrics_file = *metrics_file});
  if (!line) return std::unexpected(line.error());
  return InstallRehearseCron(*line);
}

// No root guard, no installed check, no lock: the check only reads the
// archive, so whoever may read it may check it (a monitoring account from
// cron, with its own credentials for the store), and it runs beside a backup
// or restore in progress. An archive at its final path is always complete
// (backups rename it into place, uploads complete last), so there is no
// half-written one to trip over.
core::Result<void> RestoreCommand::VerifyOnlyRun() {
  // Refuses these options rather than ignoring them, so nobody takes a success for a check of just
  // some parts.
  if (NoPostgres || NoMongo || NoTokens || NoResetAuthkeys)
    return core::Fail(
        "--verify-only checks the whole archive and restores nothing; it cannot be combined with "
        "--no-postgres, --no-mongo, --no-tokens or --no-reset-authkeys");
  console::Stepf("Verifying archive");
  auto archive = OpenArchive(Args.Path, Identity);
  if (!archive)
    return core::Wrapf(OpenFailureError(archive.error()), "archive verification failed: {}");
  auto summary = VerifyBackup(*archive->reader, archive->where);
  if (!summary) return core::Wrapf(summary.error(), "archive verification failed: {}");
  console::Successf("{}", *summary);
  return {};
}

}  // namespace backup
