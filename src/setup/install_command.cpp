#include "setup/install_command.h"

#include <functional>

#include "command/guards.h"
#include "console/log.h"
#include "packages/package_query.h"
#include "packages/repository.h"
#include "setup/common_services.h"
#include "setup/install_steps.h"
#include "setup/locale.h"
#include "setup/tokens.h"
#include "systemd/bulk_ops.h"

namespace setup {
namespace {

// No platform package is in yet, so the whole install can run again.
packages::RemovalGuard installGuard() {
  return packages::RemovalGuard::Refusing("run 'oxa_ctl install' again");
}

core::Result<void> installCommonPackages() {
  auto out = packages::CheckForUpdates();
  if (!out) return core::Wrapf(out.error(), "failed to check updates from repos: {}");
  console::Infof("Repository refreshed ({} bytes)", out->size());
  auto utils = packages::GetCommonUtils();
  if (!utils) return core::Wrapf(utils.error(), "failed to get common utils: {}");
  if (auto r = packages::PackageManager{*utils}.Install(installGuard()); !r)
    return core::Wrapf(r.error(), "failed to install common packages: {}");
  return {};
}

core::Result<void> installRepository() {
  if (auto r = packages::PlatformRepository().AddRepository(); !r)
    return core::Wrapf(r.error(), "failed to add repository: {}");
  return {};
}

core::Result<void> installOxaStandalone() {
  auto pkg = packages::PackageFromName("balo-oxa-standalone");
  if (!pkg) return core::Wrapf(pkg.error(), "failed to get OXA Standalone package: {}");
  if (auto r = packages::PackageManager{{*pkg}}.Install(installGuard()); !r)
    return core::Wrapf(r.error(), "failed to install OXA Standalone package: {}");
  return {};
}

// Drops the returned text so that the function fits MainStep::run. The refresh in
// installCommonPackages ran before the repository was added, so the lists must be fetched again
// for its packages to be found.
core::Result<void> refreshPackages() {
  if (auto r = packages::CheckForUpdates(); !r) return std::unexpected(r.error());
  return {};
}

// One row of Execute's table; run takes no arguments, so steps that need the manager are wrapped
// in lambdas.
struct MainStep {
  const char* heading;
  std::function<core::Result<void>()> run;
  const char* failure;  // wraps the cause
};

}  // namespace

core::Result<void> InstallCommand::Execute(const std::vector<std::string>&) {
  console::Stepf("Executing install command");
  if (auto r = command::checkRunningAsRoot(); !r) return r;
  if (command::IsAlreadyInstalled(*tm))
    return core::Fail("OXA is already installed. Use 'update' command to update");
  // Held in a local until Execute returns, so the lock spans all the steps below.
  auto lock = command::AcquireLock();
  if (!lock) return std::unexpected(lock.error());

  if (auto r = reconfigureLocales(); !r)
    console::Warnf("Failed to reconfigure locales: {}", r.error().text());

  auto& m = *tm;
  // The order matters: the repository is added before the refresh, the refresh comes before the
  // standalone package, and the common services are configured before the base services are
  // installed. The lambdas capture m by reference, which is fine because the table does not
  // outlive this call.
  const MainStep steps[] = {
      {"Installing common packages", installCommonPackages, "failed to install common packages"},
      {"Adding repository", installRepository, "failed to install repository"},
      {"Refreshing package list after adding repository", refreshPackages,
       "failed to refresh packages"},
      {"Installing OXA Standalone package", installOxaStandalone,
       "failed to install OXA Standalone"},
      {"Configuring common services", [&] { return ConfigureCommonServices(m); },
       "failed to configure common services"},
      {"Installing base OXA services", [&] { return InstallPackages(m); },
       "failed to install base OXA services"},
  };
  for (const auto& step : steps) {
    console::Stepf("{}", step.heading);
    if (auto r = step.run(); !r) return std::unexpected(r.error().wrap(step.failure));
  }

  // Installing a package can start its service, which would then be running without its tokens.
  // Stopping first means StartAll launches it with the tokens in place.
  console::Stepf("Stopping auto-started services before token injection");
  if (auto r = systemd::StopAll(m); !r)
    console::Warnf("Failed to stop services: {}", r.error().text());

  console::Stepf("Configuring OXA tokens");
  if (auto r = ConfigureOxaTokens(m); !r)
    return std::unexpected(r.error().wrap("failed to configure tokens"));
  // Enabling only arranges the start at boot, so StartAll is still needed to run the services now.
  if (auto r = systemd::EnableAll(m); !r)
    return std::unexpected(r.error().wrap("failed to enable services"));
  console::Stepf("Starting OXA services");
  if (auto r = systemd::StartAll(m); !r)
    return std::unexpected(r.error().wrap("failed to start services"));
  console::Successf("OXA installation completed successfully");
  return {};
}

}  // namespace setup
