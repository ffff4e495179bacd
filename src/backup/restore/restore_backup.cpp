#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "backup/backup.h"
#include "backup/databases/db_dump.h"
#include "backup/databases/mongo_names.h"
#include "backup/databases/mongo_restore.h"
#include "backup/databases/space_check.h"
#include "backup/restore/background_check.h"
#include "console/log.h"
#include "core/text.h"
#include "host/files.h"
#include "host/output_file.h"
#include "host/temp_dir.h"
#include "setup/token_text.h"
#include "setup/tokens.h"
#include "systemd/bulk_ops.h"

namespace backup {
namespace {

// A token store is two short lines; anything bigger is not one.
constexpr size_t kMaxTokenFile = 64 * 1024;
// A side database that cannot be dropped because the server is restarting
// gets this many tries, a second apart.
constexpr int kDropAttempts = 10;
constexpr std::chrono::seconds kDropPause{1};
// A MongoDB put-back after an interrupt may take this long before it is
// given up and left to the operator.
constexpr std::chrono::minutes kPutBackLimit{30};

core::Result<std::string> ReadSmall(const ByteSource& src, size_t limit) {
  std::string out;
  char buf[4096];
  while (true) {
    auto n = src(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
    if (out.size() > limit) return core::Failf("token file is larger than {} bytes", limit);
  }
}

core::Result<void> CopyToFile(const ByteSource& src, const std::string& path) {
  auto file = host::OutputFile::Create(path, 0600);
  if (!file) return std::unexpected(file.error());
  char buf[64 * 1024];
  while (true) {
    auto n = src(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (auto r = file->Write(std::string_view(buf, *n)); !r) return r;
  }
  return file->Complete();
}

// What became of each selected part, for the end of the run.
struct Outcome {
  std::vector<std::string> restored, kept;
  std::vector<core::Error> failures;

  void Restored(std::string part) { restored.push_back(std::move(part)); }
  void Kept(std::string part, core::Error why) {
    kept.push_back(std::move(part));
    failures.push_back(std::move(why));
  }
  bool Complete() const { return kept.empty(); }
  core::Error Error() const {
    std::vector<std::string> texts;
    for (const auto& f : failures) texts.push_back(f.text());
    return core::Error("not every part was restored: " + core::Join(texts, "; "));
  }
  void Summarise() const {
    if (!restored.empty()) console::Infof("Restored: {}", core::Join(restored, ", "));
    if (!kept.empty()) console::Warnf("Kept their previous data: {}", core::Join(kept, ", "));
  }
};

// How far a restore has come, for the interrupt's clean-up.
// kChanged: the switch is made (or, without PostgreSQL, the services are
// stopped); from there an interrupt finishes instead of undoing.
enum class Phase { kLoading, kStopped, kSwitching, kChanged, kStarted };

// What the clean-up of an interrupt must undo or finish; shared with the
// thread that runs it.
struct Undo {
  std::mutex mu;
  std::atomic<Phase> phase{Phase::kLoading};
  std::vector<std::string> sides;    // side databases made and not yet switched in or dropped
  std::vector<SideLoad> loads;       // what the switch moves
  std::optional<MongoSafety> mongo;  // a MongoDB database whose restore or put-back is under way
  bool reset_pending = false;        // once switched, balo-oxa still holds the archive's keys
  Outcome outcome;
  std::vector<std::string> pending;  // parts after the switch not restored or kept yet
  std::string staging;
  bool keep_staging = false;

  void Made(const std::string& side) {
    std::lock_guard lk(mu);
    sides.push_back(side);
  }
  std::vector<std::string> Sides() {
    std::lock_guard lk(mu);
    return sides;
  }
  void Forget(const std::string& side) {
    std::lock_guard lk(mu);
    std::erase(sides, side);
  }
  void ForgetAll() {
    std::lock_guard lk(mu);
    sides.clear();
  }
  void Restored(const std::string& part) {
    std::lock_guard lk(mu);
    std::erase(pending, part);
    outcome.Restored(part);
  }
  void Kept(const std::string& part, core::Error why) {
    std::lock_guard lk(mu);
    std::erase(pending, part);
    outcome.Kept(part, std::move(why));
  }
  void Working(std::optional<MongoSafety> m) {
    std::lock_guard lk(mu);
    mongo = std::move(m);
  }
  void KeepStaging() {
    std::lock_guard lk(mu);
    keep_staging = true;
  }
  Outcome Snapshot() {
    std::lock_guard lk(mu);
    return outcome;
  }
};

// A step that failed because an interrupt stopped its program is not the
// command's to report: the clean-up takes over from here.
void YieldToInterrupt() {
  host::interrupt::ParkIfInterrupted();
}

// Drops what this run made; a server that is restarting gets a few tries.
// Returns the names that are still there.
std::vector<std::string> DropSides(const std::vector<std::string>& sides, int attempts) {
  std::vector<std::string> left = sides;
  std::optional<core::Error> last;
  for (int i = 0; i < attempts && !left.empty(); ++i) {
    if (i > 0) std::this_thread::sleep_for(kDropPause);
    std::vector<std::string> still;
    for (const auto& db : left)
      if (auto r = dropPostgresDB(db); !r) {
        still.push_back(db);
        last = r.error();
      }
    left = std::move(still);
  }
  if (!left.empty()) {
    console::Warnf("Could not drop the side database{} {}: {}; the next restore removes {}",
                   left.size() == 1 ? "" : "s", core::ListV(left), last->text(),
                   left.size() == 1 ? "it" : "them");
    return left;
  }
  // With its side databases gone the load role owns nothing, and goes too.
  if (auto r = dropLoadRole(); !r)
    console::Warnf("Could not drop the role {}: {}; the next restore removes it",
                   core::Quote(std::string(kLoadRole)), r.error().text());
  return left;
}

void DropSidesOf(Undo& undo) {
  auto sides = undo.Sides();
  if (sides.empty()) return;
  DropSides(sides, kDropAttempts);
  undo.ForgetAll();
}

// "nothing was changed" once every side database is gone.
core::Result<void> NothingChanged(Undo& undo, const core::Error& cause, std::string_view context) {
  DropSidesOf(undo);
  return std::unexpected(
      cause.wrapped_as(fmt::format("{}, nothing was changed: {}", context, cause.text())));
}

// The parts the operator asked for, narrowed to what the archive holds.
struct Plan {
  bool postgres, mongo, tokens;
};

core::Result<VerifyParts> MakePlan(const backupManifest& m, Plan& plan) {
  console::Infof("Archive created at {} (oxa_ctl {})", m.CreatedAt, m.OxaCtlVersion);
  console::Infof("Archive contents: postgres_dbs={} mongo_dbs={} tokens={}",
                 core::ListV(m.PostgresDBs), core::ListV(m.MongoDBs), m.HasTokens);
  if (plan.postgres && m.PostgresDBs.empty()) {
    console::Warnf("Archive contains no postgres dumps — skipping postgres restore");
    plan.postgres = false;
  }
  if (plan.mongo && m.MongoDBs.empty()) {
    console::Warnf("Archive contains no mongo dumps — skipping mongo restore");
    plan.mongo = false;
  }
  if (plan.tokens && !m.HasTokens) {
    console::Warnf("Archive contains no tokens file — skipping tokens restore");
    plan.tokens = false;
  }
  if (!plan.postgres && !plan.mongo && !plan.tokens)
    return core::Fail("nothing to restore — archive is empty or all parts excluded");
  // A database whose side copy could not be named is refused before
  // anything is changed. So is any but the platform's own two: the switch
  // drops what it replaces (an operator's database, template1), and a side
  // copy of another name would be no leftover the next run knows.
  if (plan.postgres)
    for (const auto& db : m.PostgresDBs) {
      if (db != kMainDB && db != kVodDB)
        return core::Failf(
            "archive holds a dump of PostgreSQL database {}, which is not one of the platform's "
            "({}, {}); nothing was changed",
            core::Quote(db), kMainDB, kVodDB);
      if (auto side = sideDBName(db); !side) return std::unexpected(side.error());
      if (auto retired = retiredDBName(db); !retired) return std::unexpected(retired.error());
    }
  // Each MongoDB archive restores the one database it is named for; a name
  // mongorestore would read as a pattern, or that no database can have, is
  // refused before anything is changed.
  if (plan.mongo)
    for (const auto& db : m.MongoDBs) {
      if (auto why = mongoDBNameProblem(db))
        return core::Failf(
            "archive names MongoDB database {}, which cannot be restored alone: {}; nothing was "
            "changed",
            core::Quote(db), *why);
      // Nor another database of the server (admin holds its users).
      if (db != kImagesDB && db != kContentDB)
        return core::Failf(
            "archive holds a dump of MongoDB database {}, which is not one of the platform's "
            "({}, {}); nothing was changed",
            core::Quote(db), kImagesDB, kContentDB);
    }
  console::Infof("Restore plan: postgres={} mongo={} tokens={}", plan.postgres, plan.mongo,
                 plan.tokens);
  return VerifyParts{.postgres = plan.postgres,
                     .mongo = plan.mongo,
                     .tokens = plan.tokens,
                     .postgres_read_by_loads = true};
}

core::Error CheckError(const CheckFailure& f) {
  switch (f.stage) {
    case CheckStage::kManifest:
      return f.error.wrap("failed to read manifest");
    case CheckStage::kPlan:
      return f.error;
    case CheckStage::kVerify:
      break;
  }
  return f.error.wrap("archive verification failed, nothing was changed");
}

// A staged MongoDB archive, restored after the switch.
struct StagedMongo {
  std::string label, path;
};

// Removed with its content on every way out, unless a safety dump that
// could not be put back sits in it.
class Staging {
 public:
  explicit Staging(Undo& undo) : undo_(undo) {}
  ~Staging() {
    std::lock_guard lk(undo_.mu);
    if (!undo_.staging.empty() && !undo_.keep_staging) (void)host::RemoveAll(undo_.staging);
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

 private:
  Undo& undo_;
};

void RemoveStaging(Undo& undo) {
  std::lock_guard lk(undo.mu);
  if (!undo.staging.empty() && !undo.keep_staging) (void)host::RemoveAll(undo.staging);
}

std::string ShellName() {
  auto shell = mongoShellBinary();
  return shell ? *shell : "mongosh";
}

// What an operator runs when the tool could not put a MongoDB database back.
void ExplainPutBack(const MongoSafety& m) {
  std::string line = mongoPutBackCommandLine(ShellName(), m.db, m.dump);
  if (m.existed)
    console::Errorf("Its previous content is in the safety dump {}, kept; load it with: {}", m.dump,
                    line);
  else
    console::Errorf("It did not exist before this restore; drop it with: {}", line);
}

// The database whose restore the interrupt cut short gets its previous
// content back. The one step an interrupt does not cut: the signals that
// follow are not handled any more, and its programs get a time limit instead.
void FinishMongoPutBack(Undo& undo) {
  std::optional<MongoSafety> m;
  {
    std::lock_guard lk(undo.mu);
    m = undo.mongo;
  }
  if (!m) return;
  console::Infof(
      "Putting back the previous content of mongo {} (at most {}; a second interrupt "
      "does not stop this)",
      m->db, core::FormatDuration(kPutBackLimit));
  if (auto r = putBackMongo(*m, kPutBackLimit); !r) {
    undo.KeepStaging();
    console::Errorf("Could not put back mongo {}: {}", m->db, r.error().text());
    ExplainPutBack(*m);
    return;
  }
  if (m->existed)
    console::Warnf("Put back the previous content of mongo {}", m->db);
  else
    console::Warnf("Dropped mongo {} again, as it did not exist before", m->db);
}

// Whether the switch's transaction committed before the interrupt stopped
// it: its side databases are gone once it did. When PostgreSQL cannot say,
// the switch counts as made, so the services wait for the key reset.
bool SwitchCommitted(const std::vector<SideLoad>& loads) {
  if (loads.empty()) return false;
  auto side = postgresDBExists(loads.front().side);
  return !side || !*side;
}

// The archive's device auth keys never reach started services. Returns
// whether the services may start.
bool FinishKeyReset(Undo& undo) {
  {
    std::lock_guard lk(undo.mu);
    if (!undo.reset_pending) return true;
  }
  if (auto r = resetAuthKeys(); !r) {
    console::Errorf("Failed to reset authkeys: {}", r.error().text());
    console::Errorf(
        "The services stay stopped: {} holds the device auth keys of the archive. Clear them, "
        "then start the services: runuser -u postgres -- {} && oxa_ctl start-all-services",
        kMainDB, pgResetAuthKeysCommand());
    return false;
  }
  {
    std::lock_guard lk(undo.mu);
    undo.reset_pending = false;
  }
  console::Successf("Reset device authkeys");
  return true;
}

// Each restored database dropped, and the replaced one renamed back.
std::string GoBackCommandLine(const std::vector<SideLoad>& kept) {
  std::string psql = "psql -X -v ON_ERROR_STOP=1 -d postgres";
  for (const auto& l : kept) {
    psql += " -c " +
            core::ShellQuote(fmt::format("DROP DATABASE {} WITH (FORCE)", sqlIdentifier(l.db)));
    psql += " -c " + core::ShellQuote(fmt::format("ALTER DATABASE {} RENAME TO {}",
                                                  sqlIdentifier(l.retired), sqlIdentifier(l.db)));
  }
  return "oxa_ctl stop-all-services && runuser -u postgres -- " + psql +
         " && oxa_ctl start-all-services";
}

// The replaced databases are the data as it was before this restore: an
// interrupt keeps those not dropped yet, names them and says how to return.
void ReportReplaced(const std::vector<SideLoad>& loads) {
  std::vector<SideLoad> kept;
  std::vector<std::string> names;
  for (const auto& l : loads) {
    if (!l.live_exists) continue;
    auto there = postgresDBExists(l.retired);
    if (there && !*there) continue;
    kept.push_back(l);
    names.push_back(core::Quote(l.retired));
  }
  if (kept.empty()) return;
  bool one = kept.size() == 1;
  console::Warnf(
      "Kept the replaced database{} {}, with the data as it was before this restore; "
      "the next restore drops {}",
      one ? "" : "s", core::Join(names, ", "), one ? "it" : "them");
  console::Infof("To go back to {}: {}", one ? "it" : "them", GoBackCommandLine(kept));
}

// Before the switch nothing has changed: the side databases go and the
// services start again. From the switch on, the clean-up finishes what makes
// the switched data safe (the MongoDB put-back, the auth-key reset), keeps
// the replaced databases, and reports like the end of a run; the parts not
// reached keep their previous data.
void OnInterrupt(Undo& undo, catalog::OxaManager& tm, int sig) {
  Phase phase = undo.phase.load();
  auto name = host::interrupt::SignalName(sig);
  if (phase == Phase::kLoading)
    console::Errorf("Received {}, stopping the restore before it changes anything...", name);
  else
    console::Errorf("Received {}, attempting to start services back...", name);
  std::vector<SideLoad> loads;
  {
    std::lock_guard lk(undo.mu);
    loads = undo.loads;
  }
  bool changed = phase == Phase::kChanged || phase == Phase::kStarted ||
                 (phase == Phase::kSwitching && SwitchCommitted(loads));
  if (!changed) {
    DropSides(undo.Sides(), kDropAttempts);
    RemoveStaging(undo);
    if (phase != Phase::kLoading)
      if (auto r = systemd::StartAllInstalled(tm); !r)
        console::Errorf("Failed to start services after interrupt: {}", r.error().text());
    console::Errorf("Restore interrupted: nothing was changed");
    return;
  }
  if (phase == Phase::kSwitching) {
    // Committed, but the command did not get to record it.
    std::lock_guard lk(undo.mu);
    undo.sides.clear();
    for (const auto& l : loads)
      if (std::ranges::find(undo.outcome.restored, "postgres " + l.db) ==
          undo.outcome.restored.end())
        undo.outcome.Restored("postgres " + l.db);
  }
  FinishMongoPutBack(undo);
  bool may_start = FinishKeyReset(undo);
  ReportReplaced(loads);
  RemoveStaging(undo);
  if (phase != Phase::kStarted && may_start)
    if (auto r = systemd::StartAllInstalled(tm); !r)
      console::Errorf("Failed to start services after interrupt: {}", r.error().text());
  {
    std::lock_guard lk(undo.mu);
    for (const auto& part : undo.pending) undo.outcome.Kept(part, core::Error("interrupted"));
    undo.pending.clear();
    undo.outcome.Summarise();
    if (undo.outcome.Complete())
      console::Errorf("Restore interrupted after every part was restored");
    else
      console::Errorf("Restore interrupted: the parts it kept still hold their previous data");
  }
}

// A MongoDB database is dumped (its safety dump), then restored; when that
// fails, the dump is put back.
void RestoreStagedMongo(Undo& undo, const StagedMongo& s, size_t n) {
  std::string part = "mongo " + s.label;
  console::Stepf("Restoring MongoDB database {}", s.label);
  auto safety = takeMongoSafety(s.label, fmt::format("{}/safety-{}.archive.gz", undo.staging, n));
  YieldToInterrupt();
  if (!safety) {
    console::Warnf("Failed to restore mongo {}: {} — keeping its current data", s.label,
                   safety.error().text());
    undo.Kept(part, safety.error().wrap("failed to restore " + part));
    return;
  }
  // Until it is restored or put back, an interrupt puts it back.
  undo.Working(*safety);
  auto restored = restoreMongoFromFile(s.label, s.path);
  YieldToInterrupt();
  if (restored) {
    undo.Working(std::nullopt);
    console::Successf("Restored mongo {}", s.label);
    undo.Restored(part);
    return;
  }
  std::string kept_how;
  auto back = putBackMongo(*safety);
  YieldToInterrupt();
  if (back) {
    console::Warnf("Failed to restore mongo {}: {} — {}", s.label, restored.error().text(),
                   safety->existed ? "put its previous content back"
                                   : "dropped it again, as it did not exist before");
    kept_how = safety->existed ? "its previous content was put back"
                               : "it was dropped again, as it did not exist before";
  } else {
    undo.KeepStaging();
    console::Errorf(
        "Failed to restore mongo {}: {}; putting its previous content back failed "
        "too: {}",
        s.label, restored.error().text(), back.error().text());
    ExplainPutBack(*safety);
    kept_how = "putting its previous content back failed: " + back.error().text() +
               (safety->existed ? "; its safety dump is " + safety->dump : "");
  }
  undo.Working(std::nullopt);
  undo.Kept(part, restored.error().wrapped_as(fmt::format("failed to restore {}: {}; {}", part,
                                                          restored.error().text(), kept_how)));
}

void RestoreTokenText(Undo& undo, catalog::OxaManager& tm, const std::string& text) {
  console::Stepf("Restoring tokens file");
  auto r = restoreTokens(tm, text);
  YieldToInterrupt();
  if (!r) {
    console::Warnf("Failed to restore tokens: {}", r.error().text());
    undo.Kept("tokens", r.error().wrap("failed to restore tokens"));
    return;
  }
  console::Successf("Tokens file restored");
  undo.Restored("tokens");
}

void ResetKeysOfRestoredMain(Undo& undo, bool reset_auth_keys) {
  if (!reset_auth_keys) {
    console::Infof("Skipping authkey reset (--no-reset-authkeys)");
    return;
  }
  auto r = resetAuthKeys();
  YieldToInterrupt();
  {
    std::lock_guard lk(undo.mu);
    undo.reset_pending = false;
  }
  if (!r)
    console::Warnf("Failed to reset authkeys: {}", r.error().text());
  else
    console::Successf("Reset device authkeys");
}

}  // namespace

core::Result<void> restoreTokens(catalog::OxaManager& tm, const std::string& text) {
  // Refused before anything is written: the store and the configurations
  // stay as they are when the archived values could not be written safely.
  auto refused = [](const core::Error& e) {
    return std::unexpected(
        e.wrapped_as(fmt::format("{}; {}", e.text(), setup::kTokensLeftAsTheyWere)));
  };
  auto pair = setup::ParseTokenStore(text);
  if (pair.Access.empty() || pair.Refresh.empty())
    return refused(core::Error("archived token file lacks the access or the refresh token"));
  if (auto r = setup::CheckTokenPair(pair, "archived token file"); !r) return refused(r.error());
  // The store and every configuration as one change: all of them or none.
  return setup::insertTokens(tm, pair, setup::StoreUpdate{text, true});
}

core::Result<void> RestoreBackup(catalog::OxaManager& tm, archive::ByteReader& archive,
                                 bool restore_postgres, bool restore_mongo, bool restore_tokens,
                                 bool reset_auth_keys) {
  // One opened archive, read twice at once: the check below and the loads.
  // An archive replaced at its place meanwhile cannot slip in between.
  auto second = archive.CloneReader();
  if (!second) return core::Wrapf(second.error(), "failed to read manifest: {}");

  console::Stepf("Verifying archive");
  Plan plan{restore_postgres, restore_mongo, restore_tokens};
  std::vector<std::string> postgres_dbs;
  BackgroundCheck check(**second, [&](const backupManifest& m) -> core::Result<VerifyParts> {
    postgres_dbs = m.PostgresDBs;
    return MakePlan(m, plan);
  });
  if (!check.WaitForPlan()) return std::unexpected(CheckError(check.Result().error()));

  // A server that is down would fail its part after the other parts were
  // already replaced: each one the plan needs must answer first.
  console::Stepf("Checking the database servers");
  std::vector<std::string> down;
  if (plan.postgres) {
    if (auto r = checkPostgresReady(); !r)
      down.push_back(r.error().text());
    else
      console::Successf("PostgreSQL answers");
  }
  if (plan.mongo) {
    if (auto r = checkMongoReady(); !r)
      down.push_back(r.error().text());
    else
      console::Successf("MongoDB answers");
  }
  if (!down.empty())
    return core::Failf("database servers not ready, nothing was changed: {}",
                       core::Join(down, "; "));

  if (plan.postgres) {
    // A run killed outright (SIGKILL, power loss) leaves its side or retired
    // databases; they would stand in the way of this run's names.
    auto leftovers = findRestoreLeftovers();
    if (!leftovers)
      return core::Wrapf(leftovers.error(),
                         "cannot look for databases an interrupted restore left, nothing was "
                         "changed: {}");
    for (const auto& db : *leftovers) {
      if (auto r = dropPostgresDB(db); !r)
        return core::Wrapf(r.error(),
                           "cannot drop database {} that an interrupted restore left, nothing "
                           "was changed: {}",
                           core::Quote(db));
      console::Warnf("Dropped database {}, left by an interrupted restore", core::Quote(db));
    }
    if (auto r = dropLoadRole(); !r)
      return core::Wrapf(r.error(),
                         "cannot drop the role {} that an interrupted restore left, nothing was "
                         "changed: {}",
                         core::Quote(std::string(kLoadRole)));
    WarnIfSideSpaceShort(postgres_dbs);
  }

  Undo undo;
  Staging staging_guard(undo);

  auto cleanup = installSignalCleanup([&undo, &tm](int sig) { OnInterrupt(undo, tm, sig); });

  if (plan.mongo) {
    auto dir = host::MakeTempDir("oxa-restore-");
    if (!dir) return core::Wrapf(dir.error(), "failed to create temp dir: {}");
    std::lock_guard lk(undo.mu);
    undo.staging = *dir;
  }

  // The loads, while the platform keeps running. Each dump goes into a side
  // database; MongoDB archives are staged for after the switch, the token
  // file is read.
  std::vector<SideLoad> loads;
  std::vector<StagedMongo> staged;
  std::optional<std::string> token_text;
  bool damaged = false;  // the archive broke under a load: the check says where
  auto walked = WalkArchive(archive, [&](ArchiveEntry& e) -> core::Result<void> {
    auto cls = ClassifyEntry(e.name, e.regular);
    // The check runs beside the loads: once it has failed, the load in
    // progress stops.
    ByteSource read = [&](char* buf, size_t cap) -> core::Result<size_t> {
      if (check.Failed()) return core::Fail("archive verification failed");
      auto n = e.read(buf, cap);
      if (!n) damaged = true;
      return n;
    };
    switch (cls.kind) {
      case EntryKind::kPostgresDump: {
        if (!plan.postgres) return {};
        console::Stepf("Loading PostgreSQL database {} beside the live one", cls.label);
        bool broken = false;
        auto load = loadPostgresSide(
            cls.label, read, [&](const std::string& side) { undo.Made(side); }, &broken,
            e.size > 0 ? static_cast<uint64_t>(e.size) : 0);
        if (!load && broken) {
          // A dump that cannot be read to its end is a damaged archive,
          // whichever database it holds: nothing is switched.
          damaged = true;
          return core::Wrapf(load.error(), "archive entry {} is damaged: {}", core::Quote(e.name));
        }
        if (!load) {
          if (cls.label == kMainDB)
            return core::Wrapf(load.error(), "failed to restore postgres {}: {}", cls.label);
          auto side = sideDBName(cls.label);
          console::Warnf("Failed to restore postgres {}: {} — keeping the current {}", cls.label,
                         load.error().text(), cls.label);
          if (side && DropSides({*side}, 1).empty()) undo.Forget(*side);
          undo.Kept("postgres " + cls.label,
                    load.error().wrap("failed to restore postgres " + cls.label));
          return {};
        }
        console::Successf("Loaded {} into {}", cls.label, load->side);
        loads.push_back(*load);
        return {};
      }
      case EntryKind::kMongoArchive: {
        if (!plan.mongo) return {};
        std::string path = fmt::format("{}/mongo-{}.archive.gz", undo.staging, staged.size() + 1);
        if (auto r = CopyToFile(read, path); !r)
          return core::Wrapf(r.error(), "failed to stage mongo {}: {}", cls.label);
        console::Infof("Staged mongo {} for after the switch", cls.label);
        staged.push_back({cls.label, path});
        return {};
      }
      case EntryKind::kTokens: {
        if (!plan.tokens) return {};
        auto text = ReadSmall(read, kMaxTokenFile);
        if (!text) return core::Wrapf(text.error(), "failed to read tokens: {}");
        token_text = std::move(*text);
        return {};
      }
      case EntryKind::kOther:
        return {};
    }
    return {};
  });

  // A load that failed on its own need not wait for the rest of the check.
  if (!walked && !damaged) check.Stop();
  // Nothing is switched unless the whole archive passed.
  const auto& checked = check.Result();
  if (!checked && !check.Stopped())
    return NothingChanged(undo, checked.error().error, "archive verification failed");
  if (!walked && damaged)
    return NothingChanged(undo, walked.error(), "archive verification failed");
  if (!walked) {
    // The loads' own words: a failed main database says which one.
    DropSidesOf(undo);
    const core::Error& e = walked.error();
    return std::unexpected(e.wrapped_as(fmt::format("{}; nothing was changed", e.text())));
  }
  console::Successf("Archive verified");

  if (loads.empty() && staged.empty() && !token_text) {
    // Every selected part failed to load: nothing to switch, nothing to stop.
    auto outcome = undo.Snapshot();
    outcome.Summarise();
    return std::unexpected(outcome.Error());
  }

  {
    std::lock_guard lk(undo.mu);
    undo.loads = loads;
    undo.reset_pending = reset_auth_keys && std::ranges::any_of(loads, [](const SideLoad& l) {
                           return l.db == kMainDB;
                         });
    for (const auto& m : staged) undo.pending.push_back("mongo " + m.label);
    if (token_text) undo.pending.push_back("tokens");
  }
  undo.phase = Phase::kStopped;
  console::Stepf("Stopping OXA services");
  auto stopped = systemd::StopAllInstalled(tm);
  YieldToInterrupt();
  if (!stopped) console::Warnf("Failed to stop some services: {}", stopped.error().text());

  bool main_restored = false;
  if (!loads.empty()) {
    undo.phase = Phase::kSwitching;
    console::Stepf("Switching PostgreSQL databases");
    auto switched = switchPostgresDBs(loads);
    YieldToInterrupt();
    if (!switched) {
      // One transaction: it either renamed them all or none.
      undo.phase = Phase::kStopped;
      DropSidesOf(undo);
      console::Stepf("Starting OXA services");
      if (auto s = systemd::StartAllInstalled(tm); !s)
        console::Errorf("Failed to start services after restore error: {}", s.error().text());
      undo.phase = Phase::kStarted;
      return core::Wrapf(switched.error(),
                         "failed to switch the PostgreSQL databases, nothing was changed: {}");
    }
    undo.ForgetAll();
    for (const auto& l : loads) {
      console::Successf("Restored {}", l.db);
      undo.Restored("postgres " + l.db);
      if (l.db == kMainDB) main_restored = true;
    }
  }
  undo.phase = Phase::kChanged;

  for (size_t i = 0; i < staged.size(); ++i) RestoreStagedMongo(undo, staged[i], i + 1);
  if (token_text) RestoreTokenText(undo, tm, *token_text);
  if (main_restored) ResetKeysOfRestoredMain(undo, reset_auth_keys);
  if (undo.Snapshot().Complete()) console::Successf("Restore completed");

  // The databases the switch replaced are dropped while the services start:
  // nothing uses them now, and PostgreSQL's drop waits for a checkpoint that
  // writes out what the loads left in memory, seconds per GiB that need not
  // add to the restore. The drops print nothing until the start is done.
  std::vector<std::string> retired;
  for (const auto& l : loads)
    if (l.live_exists) retired.push_back(l.retired);
  std::vector<core::Result<void>> dropped(retired.size());
  std::jthread dropper;
  if (!retired.empty())
    dropper = std::jthread([&retired, &dropped] {
      for (size_t i = 0; i < retired.size(); ++i) dropped[i] = dropPostgresDB(retired[i]);
    });

  console::Stepf("Starting OXA services");
  auto started = systemd::StartAllInstalled(tm);
  undo.phase = Phase::kStarted;

  if (!retired.empty()) {
    console::Stepf("Dropping the replaced databases");
    dropper.join();
    for (size_t i = 0; i < retired.size(); ++i) {
      if (!dropped[i])
        console::Warnf("Could not drop the replaced database {}: {}; the next restore removes it",
                       core::Quote(retired[i]), dropped[i].error().text());
      else
        console::Successf("Dropped {}", retired[i]);
    }
  }

  auto outcome = undo.Snapshot();
  if (!started) {
    if (!outcome.Complete()) {
      console::Errorf("Failed to start services after restore error: {}", started.error().text());
      outcome.Summarise();
      return std::unexpected(outcome.Error());
    }
    return core::Wrapf(started.error(), "failed to start services: {}");
  }
  if (!outcome.Complete()) {
    outcome.Summarise();
    return std::unexpected(outcome.Error());
  }
  return {};
}

}  // namespace backup
