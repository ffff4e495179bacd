/*
 * Installs one optional service in a fixed order: package, tokens where needed, then enabling and
 * starting the unit. The first step that fails ends the run, and what earlier steps did stays in
 * place.
 */
#include "update/optional_service.h"

#include "console/log.h"
#include "packages/package_query.h"
#include "setup/tokens.h"
#include "systemd/service_ops.h"

namespace update {

// An unknown name gives nullptr, so check the result before using it.
catalog::ServicePtr findOptionalService(const catalog::OxaManager& tm, std::string_view name) {
  for (const auto& s : tm.OptionalServices)
    if (s->Name == name) return s;
  return nullptr;
}

core::Result<void> InstallOptionalService(catalog::OxaManager& tm, catalog::Service& s) {
  // add-service asks nothing once the service is named: it removes nothing.
  auto guard =
      packages::RemovalGuard::Refusing(fmt::format("run 'oxa_ctl add-service {}' again", s.Name));
  if (auto r = packages::InstallExplained({packages::Package{.Name = s.Name}}, guard); !r)
    return core::Wrapf(r.error(), "failed to install {}: {}", s.Name);
  // Set once the package is in, so it stays true even when a later step fails.
  s.Installed = true;

  if (s.NeedsTokens) {
    console::Stepf("Injecting tokens for {}", s.Name);
    if (auto r = setup::ConfigureOxaTokens(tm); !r)
      return core::Wrapf(r.error(), "failed to inject tokens for {}: {}", s.Name);
  }
  if (auto r = systemd::Enable(s); !r)
    return core::Wrapf(r.error(), "failed to enable {}: {}", s.Name);
  if (auto r = systemd::Start(s, false); !r)
    return core::Wrapf(r.error(), "failed to start {}: {}", s.Name);
  return {};
}

}  // namespace update
