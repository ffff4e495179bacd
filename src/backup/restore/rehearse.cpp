/*
 * Proves an archive by loading it into copies beside the live databases, counting what arrived and
 * dropping the copies again. RehearseRestore goes through the restore's own plan, clean-up and
 * loads, after which the PostgreSQL sides exist together and the MongoDB archives are only staged
 * files, restored one at a time. Undo and MongoCopy record what an interrupt has to drop, so they
 * are updated as copies come and go. Problems with single databases gather in Findings, and its
 * verdict is given after the last one.
 */
#include "backup/restore/rehearse.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "backup/databases/db_dump.h"
#include "backup/databases/mongo_restore.h"
#include "backup/databases/space_check.h"
#include "backup/restore/before_loads.h"
#include "backup/restore/plan.h"
#include "backup/restore/side_loads.h"
#include "backup/restore/undo.h"
#include "console/log.h"
#include "core/text.h"
#include "host/interrupt.h"

namespace backup {
namespace {

constexpr int kDropAttempts = 10;
using Clock = std::chrono::steady_clock;

// The MongoDB copy being made or counted, for the interrupt's clean-up.
class MongoCopy {
 public:
  void Set(std::optional<std::string> db) {
    std::lock_guard lk(mu_);
    db_ = std::move(db);
  }
  // Returns its own copy of the name, so the clean-up can go on using it after the lock is
  // released, whatever Set does meanwhile.
  std::optional<std::string> Get() {
    std::lock_guard lk(mu_);
    return db_;
  }

 private:
  std::mutex mu_;
  std::optional<std::string> db_;
};

// A drop that fails does not end the clean-up: the MongoDB copy gets a warning, and the staging
// directory is still removed.
void OnInterrupt(restore::Undo& undo, MongoCopy& copy, int sig) {
  console::Errorf("Received {}, stopping the rehearsal and dropping its copies...",
                  host::interrupt::SignalName(sig));
  restore::DropSides(undo.Sides(), kDropAttempts);
  if (auto db = copy.Get())
    if (auto r = dropMongoDB(*db); !r)
      console::Warnf("Could not drop the MongoDB copy {}: {}; the next rehearsal removes it",
                     core::Quote(*db), r.error().text());
  undo.RemoveStaging();
  console::Errorf("Rehearsal interrupted: the live data was not touched");
}

// The size is for the log only: a failed measurement becomes part of the text and does not fail
// the rehearsal. 1572864 bytes give 1.5 MB.
std::string SizeText(const core::Result<uint64_t>& size) {
  if (!size) return "unknown (" + size.error().text() + ")";
  return core::OneDecimal(static_cast<double>(*size) / 1048576.0) + " MB";
}

// What the rehearsal found; it fails unless every part loaded and matched.
struct Findings {
  std::vector<std::string> differ;    // "DB TABLE"
  std::vector<core::Error> failures;  // parts that did not load or count
  bool uncompared = false;
  uint64_t rows_compared = 0;  // archived rows of the tables whose counts were compared

  // Missing counts are no failure: they add a warning before the success, and go unmentioned when
  // something else already failed the rehearsal.
  core::Result<void> Verdict() const {
    std::vector<std::string> why;
    for (const auto& e : failures) why.push_back(e.text());
    if (!differ.empty())
      why.push_back("row counts differ from the backup's in " + core::Join(differ, ", "));
    if (!why.empty()) return core::Fail(core::Join(why, "; "));
    if (uncompared)
      console::Warnf(
          "This archive holds no row counts (an older version made it): the loads succeeded, "
          "but the counts could not be compared with the backup's");
    console::Successf("Rehearsal passed: the archive restores");
    return {};
  }
};

// Each table's loaded rows against the archived ones.
void Compare(const std::string& db, const TableRows& loaded, const TableRows* archived,
             Findings& f) {
  if (!archived) {
    f.uncompared = true;
    for (const auto& [table, n] : loaded)
      console::Infof("  {} {}: archived ?, loaded {}", db, table, n);
    return;
  }
  // Going by the archived tables finds those the copy lacks: such a table differs even when its
  // archived count is 0. With 120 rows archived and 118 loaded, rows_compared grows by 120 and the
  // table joins `differ`.
  for (const auto& [table, want] : *archived) {
    auto it = loaded.find(table);
    std::string got = it == loaded.end() ? "none (no such table)" : std::to_string(it->second);
    bool same = it != loaded.end() && it->second == want;
    f.rows_compared += want;
    if (same) {
      console::Infof("  {} {}: archived {}, loaded {}", db, table, want, got);
    } else {
      console::Errorf("  {} {}: archived {}, loaded {}: DIFFERENT", db, table, want, got);
      // The final error keeps its line breaks: a name from the archive must
      // not start a line of its own there.
      f.differ.push_back(db + " " + console::Printable(table, console::Breaks::kEscape));
    }
  }
  // Tables found only in the copy are logged and do not count as a difference.
  for (const auto& [table, n] : loaded)
    if (!archived->contains(table))
      console::Infof("  {} {}: not in the backup's counts, loaded {}", db, table, n);
}

// Null means that the manifest has no counts at all, or none for this database. Otherwise the
// pointer leads into `m`, which must outlive its use.
const TableRows* ArchivedRows(const backupManifest& m, const std::string& db) {
  if (!m.PostgresRows) return nullptr;
  auto it = m.PostgresRows->find(db);
  return it == m.PostgresRows->end() ? nullptr : &it->second;
}

// One side database: counted, measured, dropped.
void CheckPostgres(restore::Undo& undo, const SideLoad& load, const backupManifest& m,
                   Findings& f) {
  console::Stepf("Counting the rows of {} in its side copy", load.db);
  // Size and counts are taken while the side exists, and their errors are looked at only after the
  // drop, so that a failed count does not leave the side behind. It is forgotten only once
  // dropped; until then the interrupt's clean-up must know of it.
  auto size = postgresDatabasesSize({load.side});
  auto counts = countPostgresRows(load.side);
  if (restore::DropSides({load.side}, kDropAttempts).empty()) undo.Forget(load.side);
  if (!counts) {
    // An interrupt's clean-up drops the sides too and can make the count fail, so it gets its turn
    // before this is recorded as a failure of the archive.
    restore::YieldToInterrupt();
    f.failures.push_back(counts.error().wrap("count the rows of postgres " + load.db));
    return;
  }
  Compare(load.db, *counts, ArchivedRows(m, load.db), f);
  console::Infof("postgres {}: {} on disk, loaded in {}", load.db, SizeText(size),
                 core::FormatDuration(load.took));
}

void CheckMongo(MongoCopy& copy, const restore::StagedMongo& staged, Findings& f) {
  std::string side = staged.label + std::string(kRehearsalSuffix);
  console::Stepf("Restoring MongoDB {} into {}", staged.label, side);
  // Recorded before the restore begins, so that an interrupt halfway through finds the partial
  // copy.
  copy.Set(side);
  auto start = Clock::now();
  auto restored = restoreMongoCopyFromFile(staged.label, side, staged.path);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  // Both stay errors unless the restore succeeds; further down `restored` is tested first, so this
  // placeholder text is not what gets reported.
  core::Result<TableRows> counts = std::unexpected(core::Error("not restored"));
  core::Result<uint64_t> size = std::unexpected(core::Error("not restored"));
  if (restored) {
    counts = countMongoDocuments(side);
    size = mongoDatabasesSize({side});
  }
  // Runs after a failed restore as well, since that can leave a partial copy. The name is cleared
  // only when the drop worked.
  if (auto r = dropMongoDB(side); !r)
    console::Warnf("Could not drop the MongoDB copy {}: {}; the next rehearsal removes it",
                   core::Quote(side), r.error().text());
  else
    copy.Set(std::nullopt);
  if (!restored || !counts) {
    restore::YieldToInterrupt();
    auto e = restored ? counts.error() : restored.error();
    f.failures.push_back(e.wrap("mongo " + staged.label));
    return;
  }
  // The documents are listed, not compared: a MongoDB part passes once it has been restored and
  // counted.
  for (const auto& [coll, n] : *counts)
    console::Infof("  {} {}: loaded {} documents", staged.label, coll, n);
  console::Infof("mongo {}: {} on disk, loaded in {}", staged.label, SizeText(size),
                 core::FormatDuration(took));
}

}  // namespace

core::Result<void> RehearseRestore(archive::ByteReader& archive, bool postgres, bool mongo,
                                   RehearsalReport* report) {
  // Stands in when the caller wants no report. It is declared ahead of the clean-up, whose handler
  // keeps the pointer.
  RehearsalReport ignored;
  if (!report) report = &ignored;
  // The token file is never read: a rehearsal leaves the token store alone.
  auto checked = restore::CheckAndPlan(archive, {postgres, mongo, false});
  if (!checked) return std::unexpected(checked.error());
  restore::CheckedPlan& plan = **checked;

  if (auto r = restore::CheckServersReady(plan.parts()); !r) return r;
  if (plan.parts().postgres) {
    if (auto r = restore::DropLeftovers(); !r) return r;
    WarnIfSideSpaceShort(plan.postgres_dbs());
  }
  if (plan.parts().mongo)
    if (auto r = restore::DropMongoLeftovers(); !r) return r;

  // Both are declared before `cleanup`, which refers to them and so is destroyed first. The
  // handler is in place before the first copy is made.
  restore::Undo undo;
  MongoCopy copy;
  auto cleanup = installSignalCleanup([&undo, &copy, report](int sig) {
    OnInterrupt(undo, copy, sig);
    if (report->on_interrupt) report->on_interrupt();
  });

  auto loads = restore::LoadBesideLive(archive, plan, undo);
  if (!loads) return std::unexpected(loads.error());
  // The loads returned only once the whole archive passed its check.
  const backupManifest& manifest = *plan.check().Result();
  report->created_at = manifest.CreatedAt;

  Findings found;
  // A database other than the main one can fail to load without ending LoadBesideLive; its failure
  // is known only to `undo`, and without this step the rehearsal could pass.
  for (const auto& e : undo.Snapshot().failures) found.failures.push_back(e);
  for (const auto& load : loads->postgres) CheckPostgres(undo, load, manifest, found);
  for (const auto& staged : loads->mongo) CheckMongo(copy, staged, found);
  // CheckMongo restores from the staged files, so they go only after the last one.
  undo.RemoveStaging();
  // Set before the verdict, so the caller has the number even when the rehearsal fails.
  report->rows_compared = found.rows_compared;
  return found.Verdict();
}

}  // namespace backup
