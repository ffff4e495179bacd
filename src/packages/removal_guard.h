// apt-get runs held to the removals an operator agreed to: each run is
// simulated first and stopped when it would remove anything else.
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
  explicit RemovalGuard(AptSimulator simulate = SimulateAptGet) : simulate_(std::move(simulate)) {}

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
  AptSimulator simulate_;
  std::set<std::string, std::less<>> allowed_;
};

// Options that make apt-get refuse any removal.
inline const std::vector<std::string> kNoRemovalOptions = {"-o", "APT::Get::Remove=false"};

}  // namespace packages
