#include "status/status_command.h"

#include <cstdio>
#include <string>

#include "command/guards.h"
#include "console/log.h"
#include "status/collect_status.h"

namespace status {

// No root guard, no installed guard, no lock: the command only reads, so a
// monitoring account may run it, and it runs beside any other command
// (a backup or an update in progress is exactly when an operator asks).
// What an ordinary user cannot read is reported as unknown, not as down.
core::Result<void> StatusCommand::Execute(const std::vector<std::string>&) {
  // The JSON form is for scripts: standard error carries only what went wrong.
  if (!Json) console::Stepf("Executing status command");
  const Collected collected = CollectStatus(*tm, MetricsFile);
  for (const auto& p : collected.problems) console::Warnf("{}", p);
  const StatusReport& report = collected.report;

  if (Json) {
    std::string doc =
        ToJson(report).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    if (std::fwrite(doc.data(), 1, doc.size(), stdout) != doc.size() || std::fflush(stdout) != 0)
      return core::Fail("writing the status to standard output failed");
  } else {
    for (const auto& line : TextLines(report)) console::Log(line.level, line.text);
  }

  // Printed whatever could be read; the exit status tells what could not.
  if (collected.package_error)
    return core::Wrapf(*collected.package_error, "reading the package database: {}");
  if (!report.platform_installed.value_or(false)) return core::Fail(command::kNotInstalledMsg);
  Summary sum = Summarise(report.services);
  if (!sum.healthy()) {
    if (sum.unknown > 0)
      return core::Failf("not every installed OXA service is up: {} down, {} unknown", sum.down,
                         sum.unknown);
    return core::Failf("not every installed OXA service is up: {} down", sum.down);
  }
  return {};
}

}  // namespace status
