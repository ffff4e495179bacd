#include "packages/mongodb_upgrade.h"

#include <algorithm>
#include <thread>

#include "console/log.h"
#include "core/text.h"
#include "packages/package_query.h"
#include "systemd/unit_controller.h"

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
  spec.combine_output = true;
  return spec;
}

core::Error WithOutput(const core::Error& cause, std::string_view context,
                       std::string_view output) {
  return cause.wrapped_as(fmt::format("{}: {} (output: {})", context, cause.text(), output));
}

}  // namespace

core::Result<std::vector<VersionInfo>> GetMongoDBUpgradeInfo() {
  std::vector<VersionInfo> out;
  for (const auto& name : kMongoDBPackages) {
    auto v = GetVersionInfo(name);
    if (!v) return std::unexpected(v.error());
    if (v->NeedsUpgrade()) out.push_back(*v);
  }
  return out;
}

host::Outcome installMongoDB(const std::vector<std::string>& names) {
  std::vector<std::string> args = {"install", "-y"};
  args.insert(args.end(), kDpkgKeepConfigOptions.begin(), kDpkgKeepConfigOptions.end());
  args.insert(args.end(), names.begin(), names.end());
  return host::RunForOutcome(AptGet(std::move(args)));
}

std::vector<std::string> parseRemovals(std::string_view text) {
  std::vector<std::string> names;
  for (auto line : core::SplitKeep(text, '\n')) {
    std::string_view l = line;
    if (!l.starts_with("Remv ")) continue;
    l.remove_prefix(5);
    auto start = l.find_first_not_of(' ');
    if (start == std::string_view::npos) continue;
    l.remove_prefix(start);
    names.emplace_back(l.substr(0, l.find(' ')));
  }
  return names;
}

bool IsMongoDBPackageName(std::string_view name) {
  return name.starts_with("mongo");
}

core::Result<std::vector<std::string>> fixBrokenRemovals() {
  auto r = host::RunForOutcome(AptGet({"-f", "install", "-y", "--dry-run"}));
  if (!r.status)
    return std::unexpected(WithOutput(r.status.error(), "apt-get -f install --dry-run", r.output));
  return parseRemovals(r.output);
}

core::Result<void> FixBrokenInstall() {
  auto removals = fixBrokenRemovals();
  if (!removals) return std::unexpected(removals.error());
  std::vector<std::string> foreign;
  std::ranges::copy_if(*removals, std::back_inserter(foreign),
                       [](const std::string& n) { return !IsMongoDBPackageName(n); });
  if (!foreign.empty())
    return core::Failf(
        "apt --fix-broken install would remove non-MongoDB packages ({}); refusing to run "
        "automatically, please resolve manually",
        core::Join(foreign, ", "));
  if (!removals->empty())
    console::Warnf("apt --fix-broken install will remove MongoDB packages: {}",
                   core::Join(*removals, ", "));
  console::Infof("Running apt --fix-broken install...");
  std::vector<std::string> args = {"-f", "install", "-y"};
  args.insert(args.end(), kDpkgKeepConfigOptions.begin(), kDpkgKeepConfigOptions.end());
  auto r = host::RunForOutcome(AptGet(std::move(args)));
  if (!r.status)
    return std::unexpected(WithOutput(r.status.error(), "apt-get -f install", r.output));
  return {};
}

core::Result<void> waitForMongod(const MongodWait& wait) {
  console::Spinner spinner(fmt::format("Waiting for {} to become active", kMongodUnit));
  for (int i = 0; i < wait.attempts; ++i) {
    auto active = systemd::UnitIsActive(kMongodUnit, false, wait.question_limit);
    if (active && *active) {
      spinner.StopOK();
      return {};
    }
    if (i + 1 < wait.attempts) std::this_thread::sleep_for(wait.pause);
  }
  spinner.StopFail();
  return core::Fail(
      "mongod.service is not active after MongoDB upgrade; check 'journalctl -u mongod' "
      "(possible data directory incompatibility after a major version jump)");
}

std::string describePending(const std::vector<VersionInfo>& pending) {
  std::vector<std::string> parts;
  for (const auto& v : pending)
    parts.push_back(
        fmt::format("{} (installed {}, candidate {})", v.Name, v.Installed, v.Candidate));
  return core::Join(parts, ", ");
}

core::Result<void> EnsureMongoDBUpgraded(const MongodWait& wait) {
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
    server = server || v.Name == kMongoServerPackage;
  }

  auto first = installMongoDB(names);
  if (!first.status) {
    console::Warnf("MongoDB upgrade failed, trying apt --fix-broken install: {} (output: {})",
                   first.status.error().text(), first.output);
    if (auto r = FixBrokenInstall(); !r)
      return core::Wrapf(r.error(), "apt --fix-broken install failed: {}");
    auto second = installMongoDB(names);
    if (!second.status)
      return std::unexpected(WithOutput(
          second.status.error(), "failed to upgrade MongoDB after fix-broken", second.output));
  }
  // What dpkg changed is on record before the checks below can fail.
  console::Successf("MongoDB packages installed: {}", core::Join(names, ", "));

  auto after = GetMongoDBUpgradeInfo();
  if (!after) return core::Wrapf(after.error(), "verifying MongoDB version after upgrade: {}");
  if (!after->empty())
    return core::Failf("MongoDB packages still need upgrade after fix-broken: {}",
                       describePending(*after));
  if (server) {
    if (auto r = waitForMongod(wait); !r) return r;
  }
  console::Successf("MongoDB upgraded ({})", core::Join(names, ", "));
  return {};
}

}  // namespace packages
