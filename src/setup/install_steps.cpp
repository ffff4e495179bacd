#include "setup/install_steps.h"

#include <algorithm>

#include "console/log.h"
#include "packages/package_query.h"
#include "systemd/service_ops.h"
#include "systemd/unit_controller.h"

namespace setup {

core::Result<void> checkInstalled(catalog::OxaManager& tm) {
  auto units = systemd::ListUnits(false, systemd::kIsActiveLimit);
  if (!units) return std::unexpected(units.error());
  for (const auto& u : *units) {
    for (const auto& s : tm.OxaBaseServices) {
      if (s->Unit == u.Name) {
        s->Installed = true;
        break;
      }
    }
  }
  return {};
}

namespace {

// Once a platform service is in, install refuses to run again: update then
// installs the missing services (and shows what that removes).
packages::RemovalGuard baseServiceGuard(const catalog::OxaManager& tm) {
  bool some = std::ranges::any_of(tm.OxaBaseServices, [](const auto& s) { return s->Installed; });
  return packages::RemovalGuard::Refusing(some ? "run 'oxa_ctl update' to install the rest, then "
                                                 "'oxa_ctl start-all-services'"
                                               : "run 'oxa_ctl install' again");
}

}  // namespace

core::Result<void> InstallPackages(catalog::OxaManager& tm) {
  if (auto r = checkInstalled(tm); !r) return r;
  auto total =
      std::ranges::count_if(tm.OxaBaseServices, [](const auto& s) { return !s->Installed; });
  long done = 0;
  for (const auto& s : tm.OxaBaseServices) {
    if (s->Installed) continue;
    auto pkg = packages::PackageFromName(s->Name);
    if (!pkg) return core::Wrapf(pkg.error(), "failed to get package for service {}: {}", s->Name);
    s->Package = std::make_shared<packages::Package>(*pkg);
    console::Spinner spin(fmt::format("Installing {} (package {} of {})", s->Name, ++done, total));
    if (auto r = systemd::Install(*s, baseServiceGuard(tm)); !r) {
      spin.StopFail();
      return core::Wrapf(r.error(), "failed to install service {}: {}", s->Name);
    }
    spin.StopOK();
    console::Successf("Installed package: {}", s->Name);
  }
  return {};
}

}  // namespace setup
