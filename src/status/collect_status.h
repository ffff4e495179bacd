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
  std::chrono::milliseconds query{10000};  // dpkg-query and systemctl together
};

struct Collected {
  StatusReport report;
  std::vector<std::string> problems;  // facts that could not be read, for warnings
  // Set when the package database could not be read: the report then says
  // only what systemd knows, and the rest is unknown.
  std::optional<core::Error> package_error;
};

Collected CollectStatus(const catalog::OxaManager& tm, const std::string& metrics_path,
                        const CollectLimits& limits = {});

// The address to probe when `host` (the search service's Elasticsearch host)
// is this machine: a loopback or local interface address, or "localhost".
std::optional<std::string> LocalProbeAddress(std::string_view host,
                                             const std::vector<std::string>& local_addresses);

}  // namespace status
