/*
 * Upgrades the installed MongoDB packages with apt-get and allows for one repair on the way.
 * EnsureMongoDBUpgraded lists what needs an upgrade, installs it through the guard and, if apt
 * fails, may call FixBrokenInstall and install once more. It then lists again to verify the result
 * and waits for the server if that package was among them. FixBrokenInstall starts with a dry run
 * of its own and goes no further if a planned removal is not a MongoDB package or not allowed by
 * the guard.
 */
#include "packages/mongodb_upgrade.h"

#include <algorithm>

#include "console/log.h"
#include "core/text.h"
#include "packages/apt_simulation.h"
#include "packages/dpkg_state.h"
#include "packages/package_query.h"

namespace packages {
namespace {

// Parsed output and no configuration questions: dpkg must never wait on a
// terminal nobody watches.
host::ProcessSpec AptGet(std::vector<std::string> args) {
  host::ProcessSpec spec;
  spec.argv = {"apt-get"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.extra_env = host::CLocaleEnv();
  spec.extra_env.push_back("DEBIAN_FRONTEND=noninteractive");
  // Puts stderr into the same output, so the errors built by WithOutput quote apt's own messages.
  spec.combine_output = true;
  return spec;
}

core::Error WithOutput(const core::Error& cause, std::string_view context,
                       std::string_view output) {
  return cause.wrapped_as(fmt::format("{}: {} (output: {})", context, cause.text(), output));
}

}  // namespace

core::Result<std::vector<VersionInfo>> GetMongoDBUpgradeInfo(std::vector<VersionInfo>* held) {
  auto states = QueryDpkgStates();
  if (!states) return std::unexpected(states.error());
  std::vector<VersionInfo> out;
  for (const auto& name : kMongoDBPackages) {
    auto v = GetVersionInfo(name);
    if (!v) return std::unexpected(v.error());
    if (!v->NeedsUpgrade()) continue;
    auto it = states->find(name);
    // A held package is kept out of the result and handed over through held if the caller passed a
    // list; with a null pointer it is left out without a word. A package dpkg does not list counts
    // as not held.
    if (it == states->end() || !it->second.Held())
      out.push_back(*v);
    else if (held)
      held->push_back(*v);
  }
  return out;
}

std::vector<std::string> parseRemovals(std::string_view text) {
  std::vector<std::string> names;
  // No trace is passed and just the names are kept, so purges and plain removals look alike to the
  // caller.
  for (const auto& r : parseSimulatedRemovals(text)) names.push_back(r.Name);
  return names;
}

bool IsMongoDBPackageName(std::string_view name) {
  // A prefix test, so "mongosh" and "mongodb-org-server" both pass, as does any other name that
  // begins with "mongo".
  return name.starts_with("mongo");
}

core::Result<std::vector<std::string>> fixBrokenRemovals() {
  auto spec = AptGet({"-f", "install", "-y", "--dry-run"});
  spec.whole_output_limit = host::kListingLimit;
  auto r = host::RunForOutcome(spec);
  if (!r.status)
    return std::unexpected(WithOutput(r.status.error(), "apt-get -f install --dry-run", r.output));
  return parseRemovals(r.output);
}

core::Result<void> FixBrokenInstall(const RemovalGuard& guard) {
  // The plan has to be known before the real run, because that run is not meant to ask the
  // operator. If the dry run fails, nothing is repaired.
  auto removals = fixBrokenRemovals();
  if (!removals) return std::unexpected(removals.error());
  std::vector<std::string> foreign, unshown;
  // Tested ahead of the guard and apart from it: a package outside MongoDB stops the repair even
  // if the guard would allow its removal.
  std::ranges::copy_if(*removals, std::back_inserter(foreign),
                       [](const std::string& n) { return !IsMongoDBPackageName(n); });
  if (!foreign.empty())
    return core::Failf(
        "apt --fix-broken install would remove non-MongoDB packages ({}); refusing to run "
        "automatically, please resolve manually",
        core::Join(foreign, ", "));
  // What is left are MongoDB packages; these may go if the guard allows them by name. One refused
  // name stops the whole repair.
  std::ranges::copy_if(*removals, std::back_inserter(unshown),
                       [&guard](const std::string& n) { return !guard.Allows(n); });
  if (!unshown.empty())
    return core::Failf(
        "apt --fix-broken install would remove {}, which the update plan did not show; "
        "refusing to run automatically: run 'oxa_ctl update' again to see the new plan",
        core::Join(unshown, ", "));
  if (!removals->empty())
    console::Warnf("apt --fix-broken install will remove MongoDB packages: {}",
                   core::Join(*removals, ", "));
  console::Infof("Running apt --fix-broken install...");
  std::vector<std::string> args;
  // What the dry run did not list, the repair must not remove either.
  if (removals->empty()) args = kNoRemovalOptions;
  args.insert(args.end(), kFixBrokenArgs.begin(), kFixBrokenArgs.end());
  args.insert(args.end(), kDpkgKeepConfigOptions.begin(), kDpkgKeepConfigOptions.end());
  auto r = host::RunForOutcome(AptGet(std::move(args)));
  if (!r.status)
    return std::unexpected(WithOutput(r.status.error(), "apt-get -f install", r.output));
  return {};
}

std::string describePending(const std::vector<VersionInfo>& pending) {
  std::vector<std::string> parts;
  for (const auto& v : pending)
    parts.push_back(
        fmt::format("{} (installed {}, candidate {})", v.Name, v.Installed, v.Candidate));
  return core::Join(parts, ", ");
}

core::Result<void> EnsureMongoDBUpgraded(
    const RemovalGuard& guard, const std::function<core::Result<void>()>& wait_for_server) {
  // Called without a list for held packages, so those do not show up here. If they are the only
  // ones with a newer version, the upgrade ends below as up to date.
  auto info = GetMongoDBUpgradeInfo();
  if (!info) return core::Wrapf(info.error(), "checking MongoDB version: {}");
  if (info->empty()) {
    console::Infof("MongoDB is already up to date or not installed");
    return {};
  }
  std::vector<std::string> names;
  bool server = false;
  for (const auto& v : *info) {
    console::Upgradingf("MongoDB package {} {} -> {}", v.Name, v.Installed, v.Candidate);
    names.push_back(v.Name);
    // True if the server package itself is upgraded. With just a shell or tools package in the
    // list, the wait at the end is skipped.
    server = server || v.Name == kMongoServerPackage;
  }

  // Failure has two levels. An error in first itself means there is no result to look at and ends
  // the upgrade; a result with a failed status is apt's own failure, and its output decides below
  // whether a repair is tried.
  auto first = guard.Run(InstallArgs(names));
  if (!first) return std::unexpected(first.error());
  if (!first->status) {
    // A hold is the operator's decision and a refused removal the guard's:
    // neither is a broken install that fix-broken could mend.
    if (core::Contains(first->output, "E: Held packages were changed"))
      return std::unexpected(
          WithOutput(first->status.error(),
                     "MongoDB upgrade needs a held package changed (see 'apt-mark showhold'); apt "
                     "--fix-broken install was not run",
                     first->output));
    if (core::Contains(first->output, "E: Packages need to be removed but remove is disabled"))
      return std::unexpected(
          WithOutput(first->status.error(),
                     "MongoDB upgrade would now remove packages the update plan did not show; run "
                     "'oxa_ctl update' again to see the new plan",
                     first->output));
    console::LogBlock(
        console::Level::kWarn,
        fmt::format("MongoDB upgrade failed, trying apt --fix-broken install: {} "
                    "(output: {})",
                    first->status.error().text(), core::TrimChars(first->output, "\n")));
    // The repair mends broken dependencies but does not replace the upgrade, so the same install
    // runs again after it. A second failure is final, with no further repair.
    if (auto r = FixBrokenInstall(guard); !r)
      return core::Wrapf(r.error(), "apt --fix-broken install failed: {}");
    auto ran = guard.Run(InstallArgs(names));
    if (!ran) return std::unexpected(ran.error());
    const auto& second = *ran;
    if (!second.status)
      return std::unexpected(WithOutput(
          second.status.error(), "failed to upgrade MongoDB after fix-broken", second.output));
  }
  // What dpkg changed is on record before the checks below can fail.
  console::Successf("MongoDB packages installed: {}", core::Join(names, ", "));

  // A successful exit of apt-get does not prove that the candidate versions are in place, so the
  // installed ones are read again. Held packages are left out here as well, so a hold does not
  // make this check fail.
  auto after = GetMongoDBUpgradeInfo();
  if (!after) return core::Wrapf(after.error(), "verifying MongoDB version after upgrade: {}");
  if (!after->empty())
    return core::Failf("MongoDB packages still need upgrade after fix-broken: {}",
                       describePending(*after));
  if (server) {
    // Runs last, when the packages are already verified; an error here means the server did not
    // come through the wait, not that the packages are missing.
    if (auto r = wait_for_server(); !r) return r;
  }
  console::Successf("MongoDB upgraded ({})", core::Join(names, ", "));
  return {};
}

}  // namespace packages
