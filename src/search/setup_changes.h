// What a setup-search run has changed on this host so far, noted as it
// happens on the command's thread and read by its interrupt clean-up on the
// signal thread: the clean-up undoes what the failure path undoes (the user
// this run created) and tells what stays changed.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/interrupt.h"

namespace search {

// Where a step runs apt-get: a signal can stop dpkg half-way.
inline constexpr std::string_view kDpkgHint =
    " (if dpkg was stopped half-way, run 'dpkg --configure -a' first)";

class SetupChanges {
 public:
  // A step is under way: DOING reads "restarting Elasticsearch".
  void Begin(std::string doing);
  // The step is over; CHANGED says what it left ("Elasticsearch restarted"),
  // empty when it found nothing to change.
  void Done(std::string changed = {});

  // The platform user: useradd is running, then whether it created the user.
  void UserCreating();
  void UserCreated(bool created);

  // The one message an interrupt ends the run with, after undoing what it
  // can (the user this run created). Called on the signal thread.
  std::string Interrupted(int sig, const std::string& rerun);

 private:
  enum class User { kUntouched, kCreating, kCreated };
  std::mutex mu_;
  std::vector<std::string> changed_;
  std::string doing_;
  User user_ = User::kUntouched;
};

// Arms the clean-up for one run; RERUN is the command that finishes the
// work ("oxa_ctl setup-search").
[[nodiscard]] host::interrupt::Cleanup ArmSetupInterrupt(SetupChanges& changes, std::string rerun);

}  // namespace search
