/*
 * Installs one optional service, named by the first argument or picked from a numbered menu.
 * Control passes from the guards to the choice, then to a check that ends early when the package
 * is already there, then to a package list refresh and the install. A cancelled menu ends the
 * command as a success, while an unknown name or an invalid number is an error.
 */
#include "update/add_service.h"

#include "command/guards.h"
#include "console/log.h"
#include "host/terminal.h"
#include "packages/package_query.h"
#include "update/optional_service.h"
#include "update/service_menu.h"

namespace update {

core::Result<void> AddServiceCommand::Execute(const std::vector<std::string>& args) {
  console::Stepf("Executing add-service command");
  auto lock = command::StandardGuards(*tm);
  if (!lock) return std::unexpected(lock.error());

  catalog::ServicePtr service;
  if (!args.empty()) {
    service = findOptionalService(*tm, args.front());
    if (!service) return core::Failf("unknown optional service: {}", args.front());
  } else {
    auto chosen = selectService();
    if (!chosen) return std::unexpected(chosen.error());
    // Two layers: the result itself carries an error such as an invalid number, while a null
    // pointer inside it means the operator cancelled.
    if (!*chosen) {
      console::Infof("No service selected");
      return {};
    }
    service = *chosen;
  }

  // A failed query only means we cannot tell; installing again is harmless.
  if (auto v = packages::GetVersionInfo(service->Name); v && v->IsInstalled()) {
    console::Infof("Service {} is already installed (version {})", service->Name, v->Installed);
    return {};
  }

  // The refresh waits until a service is chosen and known to need installing, so a cancel does not
  // trigger it.
  console::Stepf("Refreshing package list");
  if (auto r = packages::CheckForUpdates(); !r)
    return core::Wrapf(r.error(), "failed to refresh packages: {}");

  console::Stepf("Installing optional service: {}", service->Name);
  if (auto r = InstallOptionalService(*tm, *service); !r) return r;

  console::Successf("Service {} installed and started successfully", service->Name);
  return {};
}

core::Result<catalog::ServicePtr> AddServiceCommand::selectService() {
  auto visible = tm->GetVisibleOptionalServices();
  if (visible.empty()) return core::Fail("no optional services available for installation");

  std::vector<MenuEntry> entries;
  for (const auto& s : visible) {
    auto v = packages::GetVersionInfo(s->Name);
    // A failed version query shows the service without the installed mark instead of hiding it.
    entries.push_back({s->Name, v && v->IsInstalled()});
  }
  console::WriteStderr(renderServiceMenu(entries));

  // End of input, a read error or an over-long line: treat as cancel.
  auto line = host::ReadStdinLine();
  if (!line) return catalog::ServicePtr{};
  auto pick = parseSelection(*line, visible.size());
  if (!pick) return std::unexpected(pick.error());
  if (!*pick) return catalog::ServicePtr{};
  // parseSelection has limited the number to 1 up to visible.size(), and the menu lists the
  // services in this order, so answer 2 picks visible[1].
  return visible[**pick - 1];
}

}  // namespace update
