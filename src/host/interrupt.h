// SIGINT, SIGTERM and SIGHUP (a closed terminal, a dropped ssh session): a
// waiter thread takes them instead of letting them kill the process, asks the
// running child's process group to stop, waits (bounded) until that child is
// gone, removes registered temporary files, runs the command's clean-up and
// only then exits with 128 + the signal. The instance lock, held until exit,
// is therefore released only after the child is gone. A signal the process
// was started with ignored (nohup) stays ignored.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>

namespace host::interrupt {

// Called once by main before any other thread starts.
void Install();

// True once one of the signals arrived (and its handling has begun).
bool Requested();

// The signal's name as the log prints it: "interrupt", "terminated", "hangup".
std::string SignalName(int sig);

// A command's clean-up is armed with Arm; the latest armed one runs.
class Cleanup {
 public:
  Cleanup() = default;
  explicit Cleanup(int id) : id_(id) {}
  Cleanup(Cleanup&& o) noexcept : id_(o.id_) { o.id_ = 0; }
  Cleanup& operator=(Cleanup&& o) noexcept;
  ~Cleanup() { Withdraw(); }
  // Removes the action; after this a signal no longer runs it. Once a signal
  // is being handled it waits instead (the action then ends the process).
  void Withdraw();

 private:
  int id_ = 0;
};
[[nodiscard]] Cleanup Arm(std::function<void(int sig)> action);

// For the process runner: take the returned lock, spawn, then ChildStarted
// while still holding it, so a signal cannot fall between the two. Parks the
// calling thread for good (the waiter thread ends the process) when an
// interrupt is being handled, unless called from the clean-up itself.
std::unique_lock<std::mutex> LockForSpawn();
void ChildStarted(pid_t pgid);  // call with the lock of LockForSpawn held
void ChildReaped(pid_t pgid);

// Parks the calling thread for good while an interrupt is handled (no-op on
// the waiter thread and when no interrupt came). main calls it before
// returning, so a finished command cannot exit under a running clean-up.
void ParkIfInterrupted();

// Temporary files removed on interrupt before the clean-up runs.
void RegisterTemp(const std::string& path);
void UnregisterTemp(const std::string& path);
// Runs `commit` (a rename that publishes a file) unless an interrupt is being
// handled, atomically with respect to the waiter's removal of temporaries.
// Returns false when it did not run.
bool CommitUnlessInterrupted(const std::function<void()>& commit);

}  // namespace host::interrupt
