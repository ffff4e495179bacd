/*
 * Four commands that announce themselves and hand the work to the shared config-change flow. The
 * logging pair passes its arguments on with a flag for the direction. The VOD pair ignores its
 * arguments, since it edits one fixed service and supplies the edit as a function.
 */
#include "toggles/toggle_commands.h"

#include "console/log.h"
#include "toggles/config_change.h"

namespace toggles {
namespace {

// Shared by both VOD commands, so that disabling edits the same service's configuration that
// enabling did.
constexpr const char* kVodGateway = "gateway-balo-oxa-balo-api";

}  // namespace

core::Result<void> EnableLoggingCommand::Execute(const std::vector<std::string>& args) {
  console::Stepf("Executing enable-logging command");
  return toggleServiceLogging(*tm, args, true);
}

core::Result<void> DisableLoggingCommand::Execute(const std::vector<std::string>& args) {
  console::Stepf("Executing disable-logging command");
  return toggleServiceLogging(*tm, args, false);
}

core::Result<void> EnableVodCommand::Execute(const std::vector<std::string>&) {
  console::Stepf("Executing enable-vod command");
  return confirmAndApplyConfigChange(*tm, kVodGateway, "enable VOD", EnableVod);
}

core::Result<void> DisableVodCommand::Execute(const std::vector<std::string>&) {
  console::Stepf("Executing disable-vod command");
  return confirmAndApplyConfigChange(*tm, kVodGateway, "disable VOD", DisableVod);
}

}  // namespace toggles
