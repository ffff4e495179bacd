// apt-get runs held to the removals an operator agreed to: each run is
// simulated first and stopped when it would remove anything else. Every
// apt-get install of this tool runs through one.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "host/process.h"
#include "packages/apt_simulation.h"

namespace packages {

// The simulation of apt-get ARGS; SimulateAptGet outside tests.
using AptSimulator =
    std::function<core::Result<std::vector<Removal>>(const std::vector<std::string>& args)>;

class RemovalGuard {
 public:
  // Removals listed in SHOWN_IN ("the update plan") before the operator's yes
  // are allowed one by one with Allow; RETRY tells how to see the list again
  // when a run would remove more.
  static RemovalGuard Shown(std::string shown_in, std::string retry,
                            AptSimulator simulate = SimulateAptGet);
  // For a step that lists no removal and asks nothing: every removal stops
  // the run. THEN says how to go on once the operator removed them.
  static RemovalGuard Refusing(std::string then, AptSimulator simulate = SimulateAptGet);

  void Allow(std::string_view name) { allowed_.emplace(name); }
  bool Allows(std::string_view name) const { return allowed_.contains(name); }
  // The removals among REMOVALS nobody agreed to.
  std::vector<Removal> Unshown(const std::vector<Removal>& removals) const;

  // Runs apt-get ARGS (C locale, no questions), unless its simulation lists a
  // removal that was not agreed to: that is the error, and nothing ran. A run
  // whose simulation lists no removal, or could not be simulated, is told to
  // remove nothing, so apt-get itself refuses if that changed meanwhile.
  core::Result<host::Outcome> Run(const std::vector<std::string>& args) const;

 private:
  RemovalGuard(AptSimulator simulate, std::string shown_in, std::string next)
      : simulate_(std::move(simulate)), shown_in_(std::move(shown_in)), next_(std::move(next)) {}
  core::Error refusal(const std::vector<Removal>& unshown) const;

  AptSimulator simulate_;
  std::string shown_in_;  // empty: a refusing guard
  std::string next_;
  std::set<std::string, std::less<>> allowed_;
};

// update's guard: the removals its plan showed.
inline RemovalGuard UpdatePlanGuard(AptSimulator simulate = SimulateAptGet) {
  return RemovalGuard::Shown("the update plan", "run 'oxa_ctl update' again to see the new plan",
                             std::move(simulate));
}

// Options that make apt-get refuse any removal.
inline const std::vector<std::string> kNoRemovalOptions = {"-o", "APT::Get::Remove=false"};

}  // namespace packages
