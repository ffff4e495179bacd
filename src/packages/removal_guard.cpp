/*
 * Simulates an apt-get command, compares its removals with the agreed names, and runs it only when
 * none falls outside them.
 */
#include "packages/removal_guard.h"

#include "core/text.h"

namespace packages {

std::vector<Removal> RemovalGuard::Unshown(const std::vector<Removal>& removals) const {
  std::vector<Removal> out;
  for (const auto& r : removals)
    if (!Allows(r.Name)) out.push_back(r);
  return out;
}

core::Result<host::Outcome> RemovalGuard::Run(const std::vector<std::string>& args) const {
  auto removals = simulate_(args);
  // A failed simulation does not stop the run; it goes ahead with removals switched off below.
  if (removals) {
    if (auto unshown = Unshown(*removals); !unshown.empty())
      return core::Failf(
          "apt-get would now remove {}, which the update plan did not show; stopped before "
          "apt-get ran: run 'oxa_ctl update' again to see the new plan",
          describeRemovals(unshown));
  }
  host::ProcessSpec spec;
  spec.argv = {"apt-get"};
  // Only a simulation that succeeded and listed nothing but agreed removals leaves apt-get free to
  // remove packages.
  if (!removals || removals->empty())
    spec.argv.insert(spec.argv.end(), kNoRemovalOptions.begin(), kNoRemovalOptions.end());
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.extra_env = host::CLocaleEnv();
  // Never let a package's configuration questions wait for an answer.
  spec.extra_env.push_back("DEBIAN_FRONTEND=noninteractive");
  spec.combine_output = true;
  return host::RunForOutcome(spec);
}

}  // namespace packages
