// The archive's one pass before a restore (manifest and verification) on a
// thread of its own, so that the loads into the side databases can start as
// soon as the plan is made: nothing is switched before the check has passed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <optional>
#include <thread>

#include "backup/archive/file_reader.h"
#include "backup/format/archive.h"

namespace backup {

class BackgroundCheck {
 public:
  // Starts CheckArchive on `archive`, which must outlive this object.
  BackgroundCheck(archive::ByteReader& archive, PlanParts plan);
  // Stops the pass where it is and waits for its thread.
  ~BackgroundCheck();
  BackgroundCheck(const BackgroundCheck&) = delete;
  BackgroundCheck& operator=(const BackgroundCheck&) = delete;

  // Waits until `plan` has returned successfully (true) or the pass ended
  // before that (false; Result() says why).
  bool WaitForPlan();
  // Waits for the end of the pass.
  const std::expected<backupManifest, CheckFailure>& Result();
  // The pass has ended with a failure (does not wait).
  bool Failed() const { return failed_.load(); }
  // Ends the pass early; Result() then fails unless it had already ended.
  void Stop() { stop_ = true; }
  // The pass was ended by Stop rather than by what it found.
  bool Stopped() const { return hit_stop_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool planned_ = false;
  bool done_ = false;
  std::atomic<bool> failed_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> hit_stop_{false};
  std::optional<std::expected<backupManifest, CheckFailure>> result_;
  std::thread thread_;
};

}  // namespace backup
