/*
 * Finishes packages in two passes: dpkg --configure for those already unpacked, then a guarded
 * apt-get reinstall for the rest. A failed pass ends the work at once. After both, the dpkg
 * database is read afresh, and success is reported only when none of the names is still
 * unfinished.
 */
#include "packages/finish_install.h"

#include "console/log.h"
#include "core/text.h"
#include "host/process.h"
#include "packages/package_query.h"

namespace packages {

std::vector<std::string> ReinstallArgs(const std::vector<std::string>& names) {
  auto args = InstallArgs(names);
  // Position 2 lies just behind "install", "-y", the first two words of InstallArgs, so the result
  // reads: install -y --reinstall, the dpkg options, the names.
  args.insert(args.begin() + 2, "--reinstall");
  return args;
}

core::Result<void> FinishInstalls(const std::vector<DpkgState>& unfinished,
                                  const RemovalGuard& guard) {
  std::vector<std::string> configure, reinstall, names;
  // "ok half-configured" goes to dpkg --configure, while "reinstreq half-configured" goes to the
  // reinstall.
  for (const auto& s : unfinished) {
    (s.NeedsReinstall() ? reinstall : configure).push_back(s.Name);
    names.push_back(s.Name);
  }
  if (!configure.empty()) {
    console::Infof("Configuring {}...", core::Join(configure, ", "));
    host::ProcessSpec spec;
    // The same answers to changed configuration files as every install.
    spec.argv = {"dpkg", "--force-confdef", "--force-confold", "--configure"};
    spec.argv.insert(spec.argv.end(), configure.begin(), configure.end());
    spec.extra_env = host::CLocaleEnv();
    spec.extra_env.push_back("DEBIAN_FRONTEND=noninteractive");
    spec.combine_output = true;
    auto r = host::RunForOutcome(spec);
    if (!r.status)
      return core::Failf("dpkg --configure {}: {} (output: {})", core::Join(configure, " "),
                         r.status.error().text(), r.output);
  }
  if (!reinstall.empty()) {
    console::Infof("Installing {} again...", core::Join(reinstall, ", "));
    auto r = guard.Run(ReinstallArgs(reinstall));
    // An error here means the guard stopped the run; a failure of apt-get itself is in the
    // outcome's status, which Explained turns into an error with the output.
    if (!r) return std::unexpected(r.error());
    if (auto e = Explained(*r); !e)
      return core::Wrapf(e.error(), "apt-get install --reinstall {}: {}",
                         core::Join(reinstall, " "));
  }
  if (auto r = CheckFinished(names); !r) return r;
  console::Successf("Finished {}", core::Join(names, ", "));
  return {};
}

core::Result<void> CheckFinished(const std::vector<std::string>& names) {
  auto states = QueryDpkgStates();
  if (!states) return std::unexpected(states.error());
  // A name the database does not list counts as finished, since describeUnfinished skips it.
  auto left = describeUnfinished(*states, names);
  if (left.empty()) return {};
  return core::Failf(
      "dpkg has not finished installing {}; see 'dpkg --audit', mend the cause and run "
      "'oxa_ctl update' again",
      core::Join(left, ", "));
}

}  // namespace packages
