// What the dpkg database holds of each package: the operator's selection
// (a hold), and whether dpkg finished installing it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace packages {

struct DpkgState {
  std::string Name;
  std::string Want;    // selection: install, hold, deinstall, purge, unknown
  std::string Flag;    // ok, reinstreq
  std::string Status;  // installed, half-configured, unpacked, ...
  std::string Version;

  bool Held() const { return Want == "hold"; }
  // On the host in some form: dpkg holds more than a wish or the leftover
  // configuration files.
  bool Present() const;
  // Unpacked, configured and its triggers run ("install ok installed", or
  // the same held).
  bool FullyInstalled() const { return Flag == "ok" && Status == "installed"; }
  // Installed only in part: dpkg stopped before the package was configured,
  // or its triggers have not run yet.
  bool Unfinished() const;
  // dpkg cannot configure what it has not unpacked whole; installing it again
  // is what finishes it.
  bool NeedsReinstall() const;
};

using DpkgStates = std::map<std::string, DpkgState, std::less<>>;

// Lines of "NAME<TAB>WANT FLAG STATUS<TAB>VERSION"; malformed ones are skipped.
// A name listed twice (one per architecture) keeps the entry that needs
// attention.
DpkgStates parseDpkgStates(std::string_view text);
// Every package the dpkg database knows, held uninstalled ones included.
core::Result<DpkgStates> QueryDpkgStates();
// The packages matching any of PATTERNS (names or dpkg-query patterns), in
// one run bounded by LIMIT; a pattern that matches nothing is no failure.
core::Result<DpkgStates> QueryDpkgStates(const std::vector<std::string>& patterns,
                                         std::chrono::milliseconds limit);

// The names among NAMES that dpkg has not finished, as "NAME VERSION (STATUS)".
std::vector<std::string> describeUnfinished(const DpkgStates& states,
                                            const std::vector<std::string>& names);

}  // namespace packages
