/*
 * Changes a setting in a service's application-prod.yml and restarts the service so that it takes
 * effect. confirmAndApplyConfigChange drives the sequence of guards, service look-up, user
 * consent, change and restart, with the change itself passed in as a function. Those functions go
 * through EditServiceConfig, which works on the file as text and returns whether it was rewritten.
 * That bool decides about the restart: false means the setting was already as wanted.
 */
#include "toggles/config_change.h"

#include "command/guards.h"
#include "console/log.h"
#include "console/prompt.h"
#include "host/files.h"
#include "systemd/bulk_ops.h"
#include "systemd/service_ops.h"
#include "toggles/logging_block.h"
#include "toggles/vod_editor.h"

namespace toggles {
namespace {

using Editor =
    std::function<core::Result<EditResult>(std::string_view text, const std::string& path)>;

// Reads the service's file, edits it in memory and writes it back only when
// the edit changed something.
core::Result<bool> EditServiceConfig(const catalog::Service& s, const Editor& edit) {
  auto path = serviceConfigPath(s.Name);
  if (!path) return std::unexpected(path.error());
  auto text = host::ReadFile(*path);
  if (!text) return core::Wrapf(text.error(), "failed to read {}: {}", *path);
  // The edit runs on a copy in memory, so when it fails the file has not been touched.
  auto edited = edit(*text, *path);
  if (!edited) return std::unexpected(edited.error());
  if (!edited->changed) return false;
  if (auto r = host::AtomicWrite(*path, edited->text); !r)
    return core::Wrapf(r.error(), "failed to write {}: {}", *path);
  return true;
}

}  // namespace

// Builds the path from the name alone and does not check that the file exists. "gateway-balo-x"
// gives /opt/balo-oxa/gateway/gateway-balo-x/application-prod.yml; a name without either prefix is
// an error.
core::Result<std::string> serviceConfigPath(const std::string& name) {
  std::string kind;
  if (name.starts_with("manager-"))
    kind = "manager";
  else if (name.starts_with("gateway-"))
    kind = "gateway";
  else
    return core::Failf("service {} is neither a manager nor a gateway", name);
  return "/opt/balo-oxa/" + kind + "/" + name + "/application-prod.yml";
}

// The manager is not used, but the parameter is needed for the function to be passed as a
// ChangeOperation.
core::Result<bool> EnableServiceLogging(catalog::OxaManager&, catalog::Service& s) {
  return EditServiceConfig(
      s, [](std::string_view t, const std::string& p) { return EnableLoggingBlock(t, p); });
}

core::Result<bool> DisableServiceLogging(catalog::OxaManager&, catalog::Service& s) {
  return EditServiceConfig(
      s, [](std::string_view t, const std::string& p) { return DisableLoggingBlock(t, p); });
}

core::Result<bool> rewriteVodKey(catalog::OxaManager&, catalog::Service& s, bool enable) {
  return EditServiceConfig(
      s, [enable](std::string_view t, const std::string& p) -> core::Result<EditResult> {
        // SetVodKey is not given the path, so it is added to the error here.
        auto r = SetVodKey(t, enable);
        if (!r) return core::Wrapf(r.error(), "{}: {}", p);
        return r;
      });
}

core::Result<bool> EnableVod(catalog::OxaManager& tm, catalog::Service& s) {
  return rewriteVodKey(tm, s, true);
}
core::Result<bool> DisableVod(catalog::OxaManager& tm, catalog::Service& s) {
  return rewriteVodKey(tm, s, false);
}

core::Result<void> confirmAndApplyConfigChange(catalog::OxaManager& tm, const std::string& name,
                                               const std::string& action,
                                               const ChangeOperation& change) {
  // Held until the function returns, so the guards also cover the prompt, the edit and the
  // restart.
  auto lock = command::StandardGuards(tm);
  if (!lock) return std::unexpected(lock.error());
  // `name` may be just a part of a service's name, which is why the messages and the prompt below
  // show the full s.Name that was found.
  auto service = systemd::FindInstalledOxaService(tm, name);
  if (!service) return std::unexpected(service.error());
  // Refers to the object that `service` keeps alive, so `service` must outlive the uses of `s`.
  auto& s = **service;
  console::Warnf("Service {} will be restarted to apply the change", s.Name);
  if (!console::confirm(fmt::format("Proceed to {} for {}?", action, s.Name))) {
    console::Infof("Aborted, nothing changed");
    // Declining counts as success, and nothing has been written at this point.
    return {};
  }
  auto changed = change(tm, s);
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) {
    console::Infof("{}: {} is already in the desired state, restart skipped", s.Name, action);
    return {};
  }
  console::Stepf("Restarting {}", s.Name);
  // Waits for the port, so the success message appears once the service listens again, if it has a
  // port.
  if (auto r = systemd::Restart(s, true); !r) return r;
  console::Successf("Done: {} for {}", action, s.Name);
  return {};
}

core::Result<void> toggleServiceLogging(catalog::OxaManager& tm,
                                        const std::vector<std::string>& args, bool enable) {
  const char* verb = enable ? "enable" : "disable";
  // An empty name would match every service as a part of its name.
  if (args.empty() || args[0].empty())
    return core::Failf("service name is required, e.g.: oxa_ctl {}-logging manager-balo-oxa-vod",
                       verb);
  // The action text is put into the prompt and the messages, e.g. "Proceed to enable logging for
  // manager-balo-x?".
  return confirmAndApplyConfigChange(tm, args[0], std::string(verb) + " logging",
                                     enable ? EnableServiceLogging : DisableServiceLogging);
}

}  // namespace toggles
