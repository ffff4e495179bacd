// Gathers the facts of the status report from the host: one dpkg-query run,
// one systemctl show run, the port probes in parallel with them, the search
// service's configuration and the backup metrics file. Reads only.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/oxa_manager.h"
#include "core/error.h"
#include "status/status_report.h"

namespace status {

struct CollectLimits {
  std::chrono::milliseconds probe{1000};   // all port probes together
  std::chrono::milliseconds query{10000};  // each of dpkg-query and systemctl
};

struct Collected {
  StatusReport report;
  std::vector<std::string> problems;  // facts that could not be read, for warnings
};

// Fails only when the package database cannot be read: without it nothing
// says which services are installed.
core::Result<Collected> CollectStatus(const catalog::OxaManager& tm,
                                      const std::string& metrics_path,
                                      const CollectLimits& limits = {});

// The address to probe when `host` (the search service's Elasticsearch host)
// is this machine: a loopback or local interface address, or "localhost".
std::optional<std::string> LocalProbeAddress(std::string_view host,
                                             const std::vector<std::string>& local_addresses);

}  // namespace status
