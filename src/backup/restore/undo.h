// What a restore has made and what it still owes, in one place: the main
// thread records each step here, and an interrupt's clean-up reads it to undo
// (before the switch) or to finish (from the switch on).
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/databases/db_dump.h"
#include "backup/databases/mongo_restore.h"
#include "catalog/oxa_manager.h"
#include "core/error.h"

namespace backup::restore {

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
  core::Error Error() const;
  void Summarise() const;
};

// How far a restore has come, for the interrupt's clean-up.
// kChanged: the switch is made (or, without PostgreSQL, the services are
// stopped); from there an interrupt finishes instead of undoing.
enum class Phase { kLoading, kStopped, kSwitching, kChanged, kStarted };

// Shared with the thread that runs an interrupt's clean-up. The staging
// directory goes with this object, unless a safety dump that could not be
// put back sits in it.
class Undo {
 public:
  Undo() = default;
  ~Undo();
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;

  std::atomic<Phase> phase{Phase::kLoading};

  // Side databases made and not yet switched in or dropped.
  void Made(const std::string& side);
  std::vector<std::string> Sides();
  void Forget(const std::string& side);
  void ForgetAll();

  void Restored(const std::string& part);
  void Kept(const std::string& part, core::Error why);
  Outcome Snapshot();

  // A MongoDB database whose restore or put-back is under way.
  void Working(std::optional<MongoSafety> m);
  std::optional<MongoSafety> Mongo();

  // Where MongoDB archives and safety dumps wait for after the switch.
  void SetStaging(std::string dir);
  std::string Staging();
  void KeepStaging();
  void RemoveStaging();

  // What the switch moves, whether balo-oxa will then hold the archive's
  // device auth keys until they are reset, and the parts restored after it.
  void BeforeSwitch(std::vector<SideLoad> loads, bool reset_pending,
                    std::vector<std::string> pending);
  std::vector<SideLoad> Loads();
  bool ResetPending();
  void ResetDone();

  // A switch that committed before the command could record it.
  void SwitchCommitted();
  // The parts not reached keep their previous data; the summary and the
  // interrupt's last line.
  void ReportInterrupted();

 private:
  std::mutex mu_;
  std::vector<std::string> sides_;
  std::vector<SideLoad> loads_;
  std::optional<MongoSafety> mongo_;
  bool reset_pending_ = false;
  Outcome outcome_;
  std::vector<std::string> pending_;
  std::string staging_;
  bool keep_staging_ = false;
};

// A step that failed because an interrupt stopped its program is not the
// command's to report: the clean-up takes over from here.
void YieldToInterrupt();

// Drops the side databases in `sides`; a server that is restarting gets
// `attempts` tries. Returns the names that are still there.
std::vector<std::string> DropSides(const std::vector<std::string>& sides, int attempts);
// Drops every side database `undo` holds, with the full number of tries.
void DropSidesOf(Undo& undo);
// `cause` wrapped as "CONTEXT, nothing was changed: …", once every side
// database is gone.
core::Result<void> NothingChanged(Undo& undo, const core::Error& cause, std::string_view context);

// What an operator runs when the tool could not put a MongoDB database back.
void ExplainPutBack(const MongoSafety& m);

// The clean-up of SIGINT, SIGTERM or SIGHUP during a restore.
void OnInterrupt(Undo& undo, catalog::OxaManager& tm, int sig);

}  // namespace backup::restore
