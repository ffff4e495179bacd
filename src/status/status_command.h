#pragma once

#include <string>

#include "backup/metrics/backup_metrics_names.h"
#include "command/command.h"

namespace status {

// `status [--json] [--metrics-file PATH]`: what is installed, running and answering, and the last
// backup. Exit 1 unless every installed service is up.
class StatusCommand : public command::CommonOptionsCommander {
 public:
  bool Json = false;
  std::string MetricsFile{backup::metrics::kDefaultFile};
  core::Result<void> Execute(const std::vector<std::string>& args) override;
};

}  // namespace status
