#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "backup/background_check.h"
#include "backup/backup.h"
#include "backup/db_dump.h"
#include "backup/mongo_restore.h"
#include "backup/space_check.h"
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

// How far a restore has come, for the interrupt's clean-up.
enum class Phase { kLoading, kStopped, kStarted };

// What the clean-up of an interrupt must undo; shared with the thread that
// runs it.
struct Undo {
  std::mutex mu;
  std::atomic<Phase> phase{Phase::kLoading};
  std::vector<std::string> sides;    // side databases made and not yet switched in or dropped
  std::optional<MongoSafety> mongo;  // a MongoDB restore under way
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
};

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
  // anything is changed.
  if (plan.postgres)
    for (const auto& db : m.PostgresDBs) {
      if (auto side = sideDBName(db); !side) return std::unexpected(side.error());
      if (auto retired = retiredDBName(db); !retired) return std::unexpected(retired.error());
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
    console::Warnf("Kept their previous data: {}", core::Join(kept, ", "));
  }
};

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

core::Result<void> RestoreBackup(catalog::OxaManager& tm, const std::string& archive_path,
                                 bool restore_postgres, bool restore_mongo, bool restore_tokens,
                                 bool reset_auth_keys) {
  if (auto r = archive::CheckRegularFile(archive_path); !r)
    return core::Wrapf(r.error(), "archive not accessible: {}");
  // One open file, read twice at once: the check below and the loads. A file
  // replaced at the path meanwhile cannot slip in between.
  auto archive = archive::FileReader::OpenRegular(archive_path);
  if (!archive) return core::Wrapf(archive.error(), "failed to read manifest: {}");
  auto second = archive->Clone();
  if (!second) return core::Wrapf(second.error(), "failed to read manifest: {}");

  console::Stepf("Verifying archive");
  Plan plan{restore_postgres, restore_mongo, restore_tokens};
  std::vector<std::string> postgres_dbs;
  BackgroundCheck check(*second, [&](const backupManifest& m) -> core::Result<VerifyParts> {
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

  auto cleanup = installSignalCleanup([&undo, &tm](int sig) {
    Phase phase = undo.phase.load();
    if (phase == Phase::kLoading)
      console::Errorf("Received {}, stopping the restore before it changes anything...",
                      host::interrupt::SignalName(sig));
    else
      console::Errorf("Received {}, attempting to start services back...",
                      host::interrupt::SignalName(sig));
    std::optional<MongoSafety> mongo;
    {
      std::lock_guard lk(undo.mu);
      mongo = undo.mongo;
    }
    if (mongo) {
      if (auto r = putBackMongo(*mongo); !r) {
        console::Errorf("Could not put back mongo {}: {}; its safety dump stays in {}", mongo->db,
                        r.error().text(), undo.staging);
        std::lock_guard lk(undo.mu);
        undo.keep_staging = true;
      } else {
        console::Warnf("Put back the previous content of mongo {}", mongo->db);
      }
    }
    DropSides(undo.Sides(), kDropAttempts);
    {
      std::lock_guard lk(undo.mu);
      if (!undo.staging.empty() && !undo.keep_staging) (void)host::RemoveAll(undo.staging);
    }
    if (phase == Phase::kStopped) {
      if (auto r = systemd::StartAllInstalled(tm); !r)
        console::Errorf("Failed to start services after interrupt: {}", r.error().text());
    }
    if (phase == Phase::kLoading) console::Errorf("Restore interrupted: nothing was changed");
  });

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
  Outcome outcome;
  bool damaged = false;  // the archive broke under a load: the check says where
  auto walked = WalkArchive(*archive, [&](ArchiveEntry& e) -> core::Result<void> {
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
          outcome.Kept("postgres " + cls.label,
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
    outcome.Summarise();
    return std::unexpected(outcome.Error());
  }

  undo.phase = Phase::kStopped;
  console::Stepf("Stopping OXA services");
  if (auto r = systemd::StopAllInstalled(tm); !r)
    console::Warnf("Failed to stop some services: {}", r.error().text());

  bool main_restored = false;
  if (!loads.empty()) {
    console::Stepf("Switching PostgreSQL databases");
    if (auto r = switchPostgresDBs(loads); !r) {
      // One transaction: it either renamed them all or none.
      DropSidesOf(undo);
      console::Stepf("Starting OXA services");
      if (auto s = systemd::StartAllInstalled(tm); !s)
        console::Errorf("Failed to start services after restore error: {}", s.error().text());
      undo.phase = Phase::kStarted;
      return core::Wrapf(r.error(),
                         "failed to switch the PostgreSQL databases, nothing was changed: {}");
    }
    undo.ForgetAll();
    for (const auto& l : loads) {
      console::Successf("Restored {}", l.db);
      outcome.Restored("postgres " + l.db);
      if (l.db == kMainDB) main_restored = true;
    }
  }

  for (size_t i = 0; i < staged.size(); ++i) {
    const auto& s = staged[i];
    console::Stepf("Restoring MongoDB database {}", s.label);
    auto safety =
        takeMongoSafety(s.label, fmt::format("{}/safety-{}.archive.gz", undo.staging, i + 1));
    if (!safety) {
      console::Warnf("Failed to restore mongo {}: {} — keeping its current data", s.label,
                     safety.error().text());
      outcome.Kept("mongo " + s.label, safety.error().wrap("failed to restore mongo " + s.label));
      continue;
    }
    {
      std::lock_guard lk(undo.mu);
      undo.mongo = *safety;
    }
    auto restored = restoreMongoFromFile(s.path);
    std::string kept_how;
    if (!restored) {
      if (auto back = putBackMongo(*safety); back) {
        console::Warnf("Failed to restore mongo {}: {} — {}", s.label, restored.error().text(),
                       safety->existed ? "put its previous content back"
                                       : "dropped it again, as it did not exist before");
        kept_how = safety->existed ? "its previous content was put back"
                                   : "it was dropped again, as it did not exist before";
      } else {
        {
          std::lock_guard lk(undo.mu);
          undo.keep_staging = true;
        }
        console::Errorf(
            "Failed to restore mongo {}: {}; putting its previous content back failed "
            "too: {}; the safety dump stays at {}",
            s.label, restored.error().text(), back.error().text(), safety->dump);
        kept_how = "putting its previous content back failed: " + back.error().text() +
                   "; its safety dump is " + safety->dump;
      }
    }
    {
      std::lock_guard lk(undo.mu);
      undo.mongo.reset();
    }
    if (!restored) {
      outcome.Kept("mongo " + s.label, restored.error().wrapped_as(fmt::format(
                                           "failed to restore mongo {}: {}; {}", s.label,
                                           restored.error().text(), kept_how)));
      continue;
    }
    console::Successf("Restored mongo {}", s.label);
    outcome.Restored("mongo " + s.label);
  }

  if (token_text) {
    console::Stepf("Restoring tokens file");
    if (auto r = restoreTokens(tm, *token_text); !r) {
      console::Warnf("Failed to restore tokens: {}", r.error().text());
      outcome.Kept("tokens", r.error().wrap("failed to restore tokens"));
    } else {
      console::Successf("Tokens file restored");
      outcome.Restored("tokens");
    }
  }

  if (main_restored) {
    if (reset_auth_keys) {
      if (auto r = resetAuthKeys(); !r)
        console::Warnf("Failed to reset authkeys: {}", r.error().text());
      else
        console::Successf("Reset device authkeys");
    } else {
      console::Infof("Skipping authkey reset (--no-reset-authkeys)");
    }
  }
  if (outcome.Complete()) console::Successf("Restore completed");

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
