// Installing (or taking over) the local Elasticsearch node: package, node
// configuration, unit, platform user and shard limit, with the roll-back of a
// user this run created.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "catalog/service.h"
#include "core/error.h"
#include "packages/apt_simulation.h"
#include "packages/package.h"
#include "search/es_client.h"
#include "search/setup_changes.h"

namespace search {

inline constexpr std::chrono::seconds kEsReadyLimit{300};

// Not a catalogue service: the node is managed only here.
catalog::Service ElasticsearchService();

struct ProvisionRequest {
  packages::VersionInfo es;
  bool alreadyInstalled = false;
  std::string password;
  int heapGB = 0;  // 0: leave jvm.options alone
  int64_t maxShards = 0;
  bool remote = false;  // the node serves a platform on another host
  // Packages the install may remove: the summary showed them before the yes.
  std::vector<std::string> shownRemovals;
  SetupChanges* changes = nullptr;  // where each step is noted; required
  std::chrono::milliseconds readyLimit = kEsReadyLimit;
  EsWaitTiming waitTiming;
};

// What installing the node's package would remove, to be shown before the
// question whose yes allows it.
core::Result<std::vector<packages::Removal>> SimulateElasticsearchInstall();

// Returns the loopback endpoint of the node with the platform user.
core::Result<EsConnection> provisionElasticsearch(const ProvisionRequest& req);

}  // namespace search
