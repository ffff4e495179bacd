#include "update/optional_service.h"

#include "console/log.h"
#include "packages/package_query.h"
#include "setup/tokens.h"
#include "systemd/service_ops.h"

namespace update {

catalog::ServicePtr findOptionalService(const catalog::OxaManager& tm, std::string_view name) {
  for (const auto& s : tm.OptionalServices)
    if (s->Name == name) return s;
  return nullptr;
}

core::Result<void> InstallOptionalService(catalog::OxaManager& tm, catalog::Service& s) {
  auto outcome = packages::Install({packages::Package{.Name = s.Name}});
  if (!outcome.status) {
    // apt-get's own words are the operator's best clue to what went wrong.
    const auto& e = outcome.status.error();
    return core::Wrapf(
        outcome.output.empty() ? e : e.wrapped_as(e.text() + " (output: " + outcome.output + ")"),
        "failed to install {}: {}", s.Name);
  }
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
