// What an apt-get run would remove, read from its simulation (--dry-run).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace packages {

struct Removal {
  std::string Name;
  std::string Version;  // the installed version the simulation names; may be empty
  bool Purge = false;   // its configuration files go too
  std::string Reason;   // apt's own explanation, when it gives one
};

// Every "Remv NAME [VERSION]" and "Purg NAME [VERSION]" line of a simulation,
// in order; apt prints both untranslated whatever the locale. TRACE is apt's
// resolver trace, whose "Removing" lines give the reasons.
std::vector<Removal> parseSimulatedRemovals(std::string_view simulation,
                                            std::string_view trace = {});

// apt-get ARGS --dry-run, in the C locale and with the resolver traced so the
// removals come with apt's reasons. A failed simulation is an error that
// carries apt's "E:" lines.
core::Result<std::vector<Removal>> SimulateAptGet(const std::vector<std::string>& args);

// "NAME VERSION" of each removal, joined by ", ".
std::string describeRemovals(const std::vector<Removal>& removals);

// A removal as the operator is shown it before the question that allows it:
// "NAME VERSION will be removed by BY (apt: REASON)".
std::string removalNotice(const Removal& r, std::string_view by);
// What a yes allows once N removals were shown.
std::string allowanceNotice(size_t n);

}  // namespace packages
