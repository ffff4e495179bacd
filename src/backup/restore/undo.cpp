#include "backup/restore/undo.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "backup/backup.h"
#include "backup/databases/mongo_names.h"
#include "console/log.h"
#include "core/text.h"
#include "host/interrupt.h"
#include "host/temp_dir.h"
#include "systemd/bulk_ops.h"

namespace backup::restore {
namespace {

// A side database that cannot be dropped because the server is restarting
// gets this many tries, a second apart.
constexpr int kDropAttempts = 10;
constexpr std::chrono::seconds kDropPause{1};
// A MongoDB put-back after an interrupt may take this long before it is
// given up and left to the operator.
constexpr std::chrono::minutes kPutBackLimit{30};

std::string ShellName() {
  auto shell = mongoShellBinary();
  return shell ? *shell : "mongosh";
}

// The database whose restore the interrupt cut short gets its previous
// content back. The one step an interrupt does not cut: the signals that
// follow are not handled any more, and its programs get a time limit instead.
void FinishMongoPutBack(Undo& undo) {
  std::optional<MongoSafety> m = undo.Mongo();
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
  if (!undo.ResetPending()) return true;
  if (auto r = resetAuthKeys(); !r) {
    console::Errorf("Failed to reset authkeys: {}", r.error().text());
    console::Errorf(
        "The services stay stopped: {} holds the device auth keys of the archive. Clear them, "
        "then start the services: runuser -u postgres -- {} && oxa_ctl start-all-services",
        kMainDB, pgResetAuthKeysCommand());
    return false;
  }
  undo.ResetDone();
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

}  // namespace

core::Error Outcome::Error() const {
  std::vector<std::string> texts;
  for (const auto& f : failures) texts.push_back(f.text());
  return core::Error("not every part was restored: " + core::Join(texts, "; "));
}

void Outcome::Summarise() const {
  if (!restored.empty()) console::Infof("Restored: {}", core::Join(restored, ", "));
  if (!kept.empty()) console::Warnf("Kept their previous data: {}", core::Join(kept, ", "));
}

Undo::~Undo() {
  RemoveStaging();
}

void Undo::Made(const std::string& side) {
  std::lock_guard lk(mu_);
  sides_.push_back(side);
}

std::vector<std::string> Undo::Sides() {
  std::lock_guard lk(mu_);
  return sides_;
}

void Undo::Forget(const std::string& side) {
  std::lock_guard lk(mu_);
  std::erase(sides_, side);
}

void Undo::ForgetAll() {
  std::lock_guard lk(mu_);
  sides_.clear();
}

void Undo::Restored(const std::string& part) {
  std::lock_guard lk(mu_);
  std::erase(pending_, part);
  outcome_.Restored(part);
}

void Undo::Kept(const std::string& part, core::Error why) {
  std::lock_guard lk(mu_);
  std::erase(pending_, part);
  outcome_.Kept(part, std::move(why));
}

Outcome Undo::Snapshot() {
  std::lock_guard lk(mu_);
  return outcome_;
}

void Undo::Working(std::optional<MongoSafety> m) {
  std::lock_guard lk(mu_);
  mongo_ = std::move(m);
}

std::optional<MongoSafety> Undo::Mongo() {
  std::lock_guard lk(mu_);
  return mongo_;
}

void Undo::SetStaging(std::string dir) {
  std::lock_guard lk(mu_);
  staging_ = std::move(dir);
}

std::string Undo::Staging() {
  std::lock_guard lk(mu_);
  return staging_;
}

void Undo::KeepStaging() {
  std::lock_guard lk(mu_);
  keep_staging_ = true;
}

void Undo::RemoveStaging() {
  std::lock_guard lk(mu_);
  if (!staging_.empty() && !keep_staging_) (void)host::RemoveAll(staging_);
}

void Undo::BeforeSwitch(std::vector<SideLoad> loads, bool reset_pending,
                        std::vector<std::string> pending) {
  std::lock_guard lk(mu_);
  loads_ = std::move(loads);
  reset_pending_ = reset_pending;
  for (auto& part : pending) pending_.push_back(std::move(part));
}

std::vector<SideLoad> Undo::Loads() {
  std::lock_guard lk(mu_);
  return loads_;
}

bool Undo::ResetPending() {
  std::lock_guard lk(mu_);
  return reset_pending_;
}

void Undo::ResetDone() {
  std::lock_guard lk(mu_);
  reset_pending_ = false;
}

void Undo::SwitchCommitted() {
  std::lock_guard lk(mu_);
  sides_.clear();
  for (const auto& l : loads_)
    if (std::ranges::find(outcome_.restored, "postgres " + l.db) == outcome_.restored.end())
      outcome_.Restored("postgres " + l.db);
}

void Undo::ReportInterrupted() {
  std::lock_guard lk(mu_);
  for (const auto& part : pending_) outcome_.Kept(part, core::Error("interrupted"));
  pending_.clear();
  outcome_.Summarise();
  if (outcome_.Complete())
    console::Errorf("Restore interrupted after every part was restored");
  else
    console::Errorf("Restore interrupted: the parts it kept still hold their previous data");
}

void YieldToInterrupt() {
  host::interrupt::ParkIfInterrupted();
}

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

core::Result<void> NothingChanged(Undo& undo, const core::Error& cause, std::string_view context) {
  DropSidesOf(undo);
  return std::unexpected(
      cause.wrapped_as(fmt::format("{}, nothing was changed: {}", context, cause.text())));
}

void ExplainPutBack(const MongoSafety& m) {
  std::string line = mongoPutBackCommandLine(ShellName(), m.db, m.dump);
  if (m.existed)
    console::Errorf("Its previous content is in the safety dump {}, kept; load it with: {}", m.dump,
                    line);
  else
    console::Errorf("It did not exist before this restore; drop it with: {}", line);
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
  std::vector<SideLoad> loads = undo.Loads();
  bool changed = phase == Phase::kChanged || phase == Phase::kStarted ||
                 (phase == Phase::kSwitching && SwitchCommitted(loads));
  if (!changed) {
    DropSides(undo.Sides(), kDropAttempts);
    undo.RemoveStaging();
    if (phase != Phase::kLoading)
      if (auto r = systemd::StartAllInstalled(tm); !r)
        console::Errorf("Failed to start services after interrupt: {}", r.error().text());
    console::Errorf("Restore interrupted: nothing was changed");
    return;
  }
  // Committed, but the command did not get to record it.
  if (phase == Phase::kSwitching) undo.SwitchCommitted();
  FinishMongoPutBack(undo);
  bool may_start = FinishKeyReset(undo);
  ReportReplaced(loads);
  undo.RemoveStaging();
  if (phase != Phase::kStarted && may_start)
    if (auto r = systemd::StartAllInstalled(tm); !r)
      console::Errorf("Failed to start services after interrupt: {}", r.error().text());
  undo.ReportInterrupted();
}

}  // namespace backup::restore
