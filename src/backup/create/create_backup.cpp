/*
 * Builds one backup archive: dumps the databases and the tokens into a staging directory, writes a
 * manifest of what got in, packs the directory through a chain of writers and commits it at every
 * target. The optional dumps add to the manifest only when they succeed, so the manifest decides
 * whether there is anything to pack. OutputSlot is shared with the interrupt clean-up: under its
 * mutex the archive ends up either kept or aborted, not both. Success is announced after it is
 * kept, and rotation of old archives comes last.
 */
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "backup/backup.h"
#include "backup/databases/db_dump.h"
#include "backup/databases/space_check.h"
#include "backup/storage/encrypted.h"
#include "backup/storage/fan_out.h"
#include "console/log.h"
#include "core/text.h"
#include "host/files.h"
#include "host/temp_dir.h"
#include "setup/tokens.h"

namespace backup {
namespace {

// backup.tar.gz gives "." and /srv/b/backup.tar.gz gives /srv/b; the result is never empty, as
// creating the directory needs a path.
std::string DirOf(const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir + "/" + name;
}

// A directory that already exists counts as success. Only the last component is made, so the
// parent must be there already.
core::Result<void> MakeSubdir(const std::string& path) {
  // 0755 before the umask, like every directory of the archive.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
    return core::Failf("mkdir {}: {}", path, std::strerror(errno));
  return {};
}

// Why the archive would hold no part, or "" when it holds one.
std::string NothingToBackUp(const backupManifest& m) {
  // One part of any kind is enough. The Requested flags only shape the message, telling a part the
  // operator excluded from one that was asked for but yielded nothing.
  if (!m.PostgresDBs.empty() || !m.MongoDBs.empty() || m.HasTokens) return "";
  return fmt::format(
      "nothing to back up: {}, {}, {}; no archive was written",
      m.RequestedPostgres ? "no PostgreSQL database was dumped" : "PostgreSQL is excluded",
      m.RequestedMongo ? "no MongoDB database was dumped" : "MongoDB is excluded",
      m.RequestedTokens ? "the tokens could not be included" : "the tokens are excluded");
}

}  // namespace

std::string RFC3339Local(time_t t) {
  struct tm tm {};
  ::localtime_r(&t, &tm);
  char buf[64];
  ::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // The offset is in seconds east of UTC. 19800 gives 5 hours and 30 minutes, so "+05:30"; -12600
  // is made positive first and gives "-03:30", as dividing a negative would put a minus on both
  // fields. Zero is written as "Z".
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

host::interrupt::Cleanup installSignalCleanup(std::function<void(int)> action) {
  return host::interrupt::Arm(std::move(action));
}

// Adds a database that the backup can do without: a failed existence check, a missing database and
// a failed dump each return with a message and leave the manifest untouched.
void dumpOptionalPostgres(const std::string& db, const std::string& out, backupManifest& manifest) {
  auto exists = postgresDBExists(db);
  if (!exists) {
    console::Warnf("Cannot check {} existence: {}", db, exists.error().text());
    return;
  }
  if (!*exists) {
    console::Infof("Database {} does not exist, skipping", db);
    return;
  }
  TableRows rows;
  if (auto r = dumpPostgresDB(db, out, &rows); !r) {
    console::Warnf("Failed to dump {}: {} — skipping", db, r.error().text());
    return;
  }
  manifest.PostgresDBs.push_back(db);
  // Created only when absent, since emplace on a filled map would throw away the counts of the
  // main database.
  if (!manifest.PostgresRows) manifest.PostgresRows.emplace();
  (*manifest.PostgresRows)[db] = std::move(rows);
  console::Successf("Dumped {}", db);
}

// Same rules as dumpOptionalPostgres, except that no row counts are recorded for MongoDB.
void dumpOptionalMongo(const std::string& db, const std::string& out, backupManifest& manifest) {
  auto exists = mongoDBExists(db);
  if (!exists) {
    console::Warnf("Cannot check mongo {} existence: {}", db, exists.error().text());
    return;
  }
  if (!*exists) {
    console::Infof("Mongo database {} does not exist, skipping", db);
    return;
  }
  if (auto r = dumpMongoDB(db, out); !r) {
    console::Warnf("Failed to dump mongo {}: {} — skipping", db, r.error().text());
    return;
  }
  manifest.MongoDBs.push_back(db);
  console::Successf("Dumped mongo {}", db);
}

// Prefers the token store file and copies it. Without it, the tokens are read from the auth config
// and written in the store's format under the same file name, so the archive is laid out alike
// either way. Empty or placeholder values count as an error, which CreateBackup turns into a
// warning.
core::Result<void> backupTokens(catalog::OxaManager& tm, const std::string& tokens_dir) {
  std::string store = setup::kTokenStorePath;
  std::string staged = Join(tokens_dir, std::filesystem::path(store).filename().string());
  // Only a definite kYes takes the copy; any other answer goes on to the config.
  if (host::PathExists(store) == host::Exists::kYes) {
    if (auto r = MakeSubdir(tokens_dir); !r) return core::Wrapf(r.error(), "create tokens dir: {}");
    if (auto r = copyFile(store, staged, 0600); !r)
      return core::Wrapf(r.error(), "copy tokens file: {}");
    console::Successf("Tokens file included");
    return {};
  }
  std::string config = setup::kAuthConfigPath;
  auto t = setup::readTokensFromConfig(tm, config);
  if (!t) return core::Wrapf(t.error(), "read tokens from {}: {}", config);
  if (t->Access.empty() || t->Refresh.empty() || t->Access == setup::kAccessPlaceholder ||
      t->Refresh == setup::kRefreshPlaceholder)
    return core::Failf("no usable tokens found in {}", config);
  if (auto r = MakeSubdir(tokens_dir); !r) return core::Wrapf(r.error(), "create tokens dir: {}");
  if (auto r = host::AtomicWrite(staged, setup::FormatTokenStore(*t),
                                 {.new_mode = 0600, .force_mode = true});
      !r)
    return core::Wrapf(r.error(), "write tokens fallback: {}");
  console::Successf("Tokens file synthesized from {}", config);
  return {};
}

namespace {

// The writer the interrupt clean-up aborts: set once packing begins, read
// from the clean-up's thread.
class OutputSlot {
 public:
  void Set(std::unique_ptr<storage::ArchiveWriter> w) {
    std::lock_guard lock(mu_);
    writer_ = std::move(w);
  }
  storage::ArchiveWriter& operator*() { return *writer_; }
  // Once committed and announced, the archive stays whatever stops the run
  // later (rotation). False when the clean-up has already withdrawn it.
  bool Keep() {
    std::lock_guard lock(mu_);
    if (aborted_) return false;
    kept_ = true;
    return true;
  }
  // False when the archive was kept instead.
  bool Abort() {
    std::lock_guard lock(mu_);
    if (kept_) return false;
    aborted_ = true;
    // No writer exists when the interrupt comes during the dumps; aborted_ is still set, so Keep
    // refuses later.
    if (writer_) writer_->Abort();
    return true;
  }

 private:
  std::mutex mu_;
  std::unique_ptr<storage::ArchiveWriter> writer_;
  bool aborted_ = false, kept_ = false;
};

// Counts what reaches the places (the ciphertext when encrypting).
class CountingWriter : public storage::ArchiveWriter {
 public:
  explicit CountingWriter(std::unique_ptr<storage::ArchiveWriter> inner)
      : inner_(std::move(inner)) {}
  core::Result<void> Write(std::string_view d) override {
    count_ += d.size();
    return inner_->Write(d);
  }
  core::Result<void> Commit() override { return inner_->Commit(); }
  void Abort() override { inner_->Abort(); }
  const std::atomic<uint64_t>& count() const { return count_; }

 private:
  std::unique_ptr<storage::ArchiveWriter> inner_;
  std::atomic<uint64_t> count_{0};
};

// The store first: its commit is the one likely to fail, and a local file
// renamed over an older one could not be taken back.
std::vector<const BackupTarget*> CommitOrder(const BackupRequest& req) {
  // Two passes keep the request's order within each group: local A, store B becomes B, A.
  std::vector<const BackupTarget*> order;
  for (const auto& t : req.targets)
    if (t.place->Kind() != "local") order.push_back(&t);
  for (const auto& t : req.targets)
    if (t.place->Kind() == "local") order.push_back(&t);
  return order;
}

// The chain packing writes into: encryption, then the count, then every place.
core::Result<std::unique_ptr<storage::ArchiveWriter>> OpenOutput(
    const BackupRequest& req, uint64_t estimate, const std::atomic<uint64_t>** count) {
  std::vector<storage::FanOutTarget> targets;
  for (const BackupTarget* t : CommitOrder(req)) {
    auto w = t->place->Create(t->name, estimate);
    if (!w) return core::Wrapf(w.error(), "{}: {}", t->place->Where(t->name));
    targets.push_back({std::move(*w), t->place, t->name});
  }
  std::unique_ptr<storage::ArchiveWriter> out =
      targets.size() == 1 ? std::move(targets[0].writer) : storage::FanOut(std::move(targets));
  // The counter sits above the fan-out, so an archive of 10 MB sent to two places counts as 10,
  // not 20. The pointer handed out leads into the counter itself and is good only while the
  // returned chain lives.
  auto counting = std::make_unique<CountingWriter>(std::move(out));
  *count = &counting->count();
  if (req.recipients.empty()) return counting;
  return storage::EncryptingWriter(req.recipients, std::move(counting));
}

}  // namespace

// Returns an error if the main PostgreSQL database cannot be dumped, but carries on without the
// optional databases or the tokens. Once the archive is kept, nothing below turns the run into a
// failure.
core::Result<CreatedBackup> CreateBackup(catalog::OxaManager& tm, const BackupRequest& req,
                                         std::function<void()> on_interrupt) {
  const bool include_postgres = req.include_postgres, include_mongo = req.include_mongo,
             include_tokens = req.include_tokens;
  console::Infof("Backup plan: postgres={} mongo={} tokens={}", include_postgres, include_mongo,
                 include_tokens);
  // A symlinked path is written through to its target: the space that counts
  // is there, and a link that may not be followed fails before any dump.
  std::vector<std::string> local_paths;
  for (const auto& t : req.targets) {
    if (t.place->Kind() != "local") continue;
    auto target = host::ResolveWriteTarget(t.place->Where(t.name));
    if (!target) return core::Wrapf(target.error(), "archive path: {}");
    local_paths.push_back(*target);
  }
  // Measured on the resolved paths and before the output directories are created; the estimate is
  // later handed to each Create call.
  uint64_t estimate = WarnIfSpaceShort(local_paths, include_postgres, include_mongo);
  for (const auto& t : req.targets)
    if (t.place->Kind() == "local")
      if (auto r = host::MkdirAll(DirOf(t.place->Where(t.name)), 0755); !r)
        return core::Wrapf(r.error(), "failed to create output directory: {}");
  auto staging_path = host::MakeTempDir("oxa-backup-");
  if (!staging_path) return core::Wrapf(staging_path.error(), "failed to create temp dir: {}");
  // The guard covers normal and error returns, while the interrupt clean-up removes the directory
  // itself from its own copy of the path.
  host::TempDirGuard staging(*staging_path);

  // Declared before the clean-up, so the clean-up is withdrawn before the
  // writers go. A local archive is written to a temporary file that the
  // interrupt handling removes, an upload is aborted: nothing partial ever
  // appears at a destination.
  OutputSlot output;
  auto cleanup = installSignalCleanup([dir = *staging_path, on_interrupt, &output](int sig) {
    console::Errorf("Received {}, cleaning up backup artifacts...",
                    host::interrupt::SignalName(sig));
    if (!output.Abort())
      console::Infof("The archive was complete before the interrupt and is kept");
    (void)host::RemoveAll(dir);
    if (on_interrupt) on_interrupt();
  });

  backupManifest manifest;
  manifest.CreatedAt = RFC3339Local(::time(nullptr));
  manifest.OxaCtlVersion = catalog::Version;
  manifest.RequestedPostgres = include_postgres;
  manifest.RequestedMongo = include_mongo;
  manifest.RequestedTokens = include_tokens;

  if (include_postgres) {
    console::Stepf("Dumping PostgreSQL databases");
    std::string dir = Join(staging.path(), "postgres");
    if (auto r = MakeSubdir(dir); !r)
      return core::Wrapf(r.error(), "failed to create postgres dir: {}");
    manifest.PostgresRows.emplace();
    TableRows rows;
    if (auto r = dumpPostgresDB(kMainDB, Join(dir, std::string(kMainDB) + ".sql.gz"), &rows); !r)
      return core::Wrapf(r.error(), "failed to dump {}: {}", kMainDB);
    (*manifest.PostgresRows)[kMainDB] = std::move(rows);
    manifest.PostgresDBs.push_back(kMainDB);
    console::Successf("Dumped {}", kMainDB);
    dumpOptionalPostgres(kVodDB, Join(dir, std::string(kVodDB) + ".sql.gz"), manifest);
  }
  if (include_mongo) {
    console::Stepf("Dumping MongoDB databases");
    std::string dir = Join(staging.path(), "mongo");
    if (auto r = MakeSubdir(dir); !r)
      return core::Wrapf(r.error(), "failed to create mongo dir: {}");
    dumpOptionalMongo("images", Join(dir, "images.archive.gz"), manifest);
    dumpOptionalMongo("content", Join(dir, "content.archive.gz"), manifest);
  }
  if (include_tokens) {
    console::Stepf("Copying tokens file");
    if (auto r = backupTokens(tm, Join(staging.path(), "tokens")); !r)
      console::Warnf("Tokens not included: {}", r.error().text());
    else
      manifest.HasTokens = true;
  }
  // An archive without any part would only fail later, at restore.
  if (auto why = NothingToBackUp(manifest); !why.empty()) return core::Fail(why);

  // Written after the dumps, because it lists only those that succeeded, and before packing, so
  // that it goes into the archive.
  if (auto r = host::AtomicWrite(Join(staging.path(), "manifest.yaml"), RenderManifest(manifest),
                                 {.new_mode = 0644});
      !r)
    return core::Wrapf(r.error(), "failed to write manifest: {}");

  console::Stepf("Packing archive");
  const std::atomic<uint64_t>* written = nullptr;
  // The destinations' writers are opened only now, after the dumps, so a run that fails earlier
  // has no writer to abort.
  auto out = OpenOutput(req, estimate, &written);
  if (!out) return core::Wrapf(out.error(), "failed to pack archive: {}");
  output.Set(std::move(*out));
  if (auto r = packArchive(staging.path(), *output); !r) {
    output.Abort();
    return core::Wrapf(r.error(), "failed to pack archive: {}");
  }
  if (auto r = (*output).Commit(); !r) {
    output.Abort();
    return core::Wrapf(r.error(), "failed to pack archive: {}");
  }
  // The deciding point against the interrupt: whichever of Keep and Abort takes the mutex first
  // wins. False means the clean-up has withdrawn the archive, so neither success nor rotation may
  // follow.
  if (!output.Keep()) return core::Fail("interrupted");

  // Read after Commit, so bytes the chain writes while finishing are included; output still owns
  // the counter here.
  CreatedBackup created{.size_bytes = written->load(),
                        .postgres = !manifest.PostgresDBs.empty(),
                        .mongo = !manifest.MongoDBs.empty(),
                        .tokens = manifest.HasTokens};
  if (req.on_created) req.on_created(created);
  // The size is shown in units of 1048576 bytes: 1572864 bytes come out as 1.5.
  for (const auto& t : req.targets)
    console::Successf("Backup archive created: {} ({} MB)", t.place->Where(t.name),
                      core::OneDecimal(static_cast<double>(created.size_bytes) / 1048576.0));

  // A rotation error only warns, because the new archive is already in place. With keep_days 0 old
  // archives stay.
  if (req.keep_days > 0)
    for (const auto& t : req.targets)
      if (auto r = rotateOldBackups(*t.place, t.name, req.keep_days); !r)
        console::Warnf("Rotation had errors: {}", r.error().text());
  return created;
}

}  // namespace backup
