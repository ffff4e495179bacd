#include "toggles/toggle_commands.h"

#include "cli/guards.h"
#include "cli/unavailable.h"
#include "console/log.h"

namespace toggles {
namespace {

core::Result<void> Logging(catalog::OxaManager& tm, const std::vector<std::string>& args,
                           bool enable) {
  const char* verb = enable ? "enable" : "disable";
  console::Stepf("Executing {}-logging command", verb);
  if (args.empty())
    return core::Failf("service name is required, e.g.: oxa_ctl {}-logging manager-balo-oxa-vod",
                       verb);
  auto lock = cli::StandardGuards(tm);
  if (!lock) return std::unexpected(lock.error());
  return cli::NotAvailableYet(std::string(verb) + "-logging");
}

core::Result<void> Vod(catalog::OxaManager& tm, bool enable) {
  const char* verb = enable ? "enable" : "disable";
  console::Stepf("Executing {}-vod command", verb);
  auto lock = cli::StandardGuards(tm);
  if (!lock) return std::unexpected(lock.error());
  return cli::NotAvailableYet(std::string(verb) + "-vod");
}

}  // namespace

core::Result<void> EnableLoggingCommand::Execute(const std::vector<std::string>& args) {
  return Logging(*tm, args, true);
}
core::Result<void> DisableLoggingCommand::Execute(const std::vector<std::string>& args) {
  return Logging(*tm, args, false);
}
core::Result<void> EnableVodCommand::Execute(const std::vector<std::string>&) {
  return Vod(*tm, true);
}
core::Result<void> DisableVodCommand::Execute(const std::vector<std::string>&) {
  return Vod(*tm, false);
}

}  // namespace toggles
