/*
 * Simulates an apt-get run and lets the real one start only if nobody would be surprised by a
 * removal. Both factories fill the same fields, and an empty shown_in_ selects the wording for a
 * command that removes nothing. Names must be allowed before Run, which compares them with a fresh
 * simulation each time.
 */
#include "packages/removal_guard.h"

#include "core/text.h"

namespace packages {

RemovalGuard RemovalGuard::Shown(std::string shown_in, std::string retry, AptSimulator simulate) {
  return RemovalGuard(std::move(simulate), std::move(shown_in), std::move(retry));
}

RemovalGuard RemovalGuard::Refusing(std::string then, AptSimulator simulate) {
  return RemovalGuard(std::move(simulate), "", std::move(then));
}

std::vector<Removal> RemovalGuard::Unshown(const std::vector<Removal>& removals) const {
  std::vector<Removal> out;
  for (const auto& r : removals)
    if (!Allows(r.Name)) out.push_back(r);
  return out;
}

core::Error RemovalGuard::refusal(const std::vector<Removal>& unshown) const {
  if (!shown_in_.empty())
    return core::Error(fmt::format(
        "apt-get would now remove {}, which {} did not show; stopped before apt-get ran: {}",
        describeRemovals(unshown), shown_in_, next_));
  std::vector<std::string> names;
  for (const auto& r : unshown) names.push_back(r.Name);
  const bool one = unshown.size() == 1;
  return core::Error(fmt::format(
      "apt-get would remove {}; stopped before apt-get ran, as this command removes no installed "
      "package: if {} may go, remove {} with 'apt-get remove {}', then {}",
      describeRemovals(unshown), one ? "it" : "they", one ? "it" : "them", core::Join(names, " "),
      next_));
}

core::Result<host::Outcome> RemovalGuard::Run(const std::vector<std::string>& args) const {
  auto removals = simulate_(args);
  if (removals) {
    if (auto unshown = Unshown(*removals); !unshown.empty())
      return std::unexpected(refusal(unshown));
  }
  host::ProcessSpec spec;
  spec.argv = {"apt-get"};
  // Once agreed removals are in the simulation these options must stay out, or apt-get would
  // refuse the very removals the operator accepted. A failed simulation does not stop the run but
  // does get them.
  if (!removals || removals->empty())
    spec.argv.insert(spec.argv.end(), kNoRemovalOptions.begin(), kNoRemovalOptions.end());
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // This assignment replaces the whole list, so further variables have to be appended after it.
  spec.extra_env = host::CLocaleEnv();
  // Never let a package's configuration questions wait for an answer.
  spec.extra_env.push_back("DEBIAN_FRONTEND=noninteractive");
  spec.combine_output = true;
  return host::RunForOutcome(spec);
}

}  // namespace packages
