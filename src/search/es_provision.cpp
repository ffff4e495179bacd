#include "search/es_provision.h"

#include "console/log.h"
#include "console/prompt.h"
#include "core/text.h"
#include "packages/package_query.h"
#include "search/es_node_config.h"
#include "systemd/service_ops.h"

namespace search {
namespace {

// Only a user this run created is removed: an existing one may hold the
// password another platform host already uses.
void rollBackUser(bool createdByThisRun) {
  if (!createdByThisRun) return;
  console::Stepf("Rolling back: removing Elasticsearch user {}", core::Quote(kEsPlatformUser));
  if (auto r = DeleteElasticsearchUser(); !r)
    console::Warnf("Failed to remove the user: {}", r.error().text());
  else
    console::Infof("User removed — run setup-search again to retry from a clean state");
}

core::Result<bool> createOrResetUser(const std::string& password) {
  console::Stepf("Creating Elasticsearch user {}", core::Quote(kEsPlatformUser));
  auto created = CreateElasticsearchUser(password);
  if (created) return true;
  if (!created.error().is(core::ErrorKind::kEsUserExists)) return std::unexpected(created.error());
  if (console::askYesNo(fmt::format(
          "Elasticsearch user {} already exists. Reset its password to the one you just entered?",
          core::Quote(kEsPlatformUser)))) {
    if (auto r = ResetElasticsearchUserPassword(password); !r) return std::unexpected(r.error());
  } else {
    console::Infof("Keeping the existing password — make sure it matches what you entered");
  }
  return false;
}

}  // namespace

core::Result<std::vector<packages::Removal>> SimulateElasticsearchInstall() {
  return packages::SimulateAptGet(packages::InstallArgs({"elasticsearch"}));
}

catalog::Service ElasticsearchService() {
  catalog::Service s;
  s.Name = "elasticsearch";
  s.Unit = "elasticsearch.service";
  s.Port = 9200;
  return s;
}

core::Result<EsConnection> provisionElasticsearch(const ProvisionRequest& req) {
  if (!req.alreadyInstalled) {
    console::Stepf("Installing Elasticsearch {}", req.es.Candidate);
    auto guard = packages::RemovalGuard::Shown(
        "the setup summary",
        fmt::format("run 'oxa_ctl setup-search{}' again to see the new summary",
                    req.remote ? " --prepare-db" : ""));
    for (const auto& name : req.shownRemovals) guard.Allow(name);
    auto outcome = packages::Install({packages::Package{.Name = "elasticsearch"}}, guard);
    if (!outcome.status)
      return core::Wrapf(outcome.status.error(), "failed to install elasticsearch: {}");
  }

  console::Stepf("Configuring {}", kEsYmlPath);
  if (auto r = ConfigureElasticsearchYml(req.remote); !r) return std::unexpected(r.error());

  if (req.heapGB > 0) {
    console::Stepf("Setting JVM heap to {}g", req.heapGB);
    if (auto r = SetElasticsearchHeap(req.heapGB); !r) return std::unexpected(r.error());
  }

  auto unit = ElasticsearchService();
  if (auto r = systemd::Enable(unit); !r)
    return core::Wrapf(r.error(), "failed to enable elasticsearch: {}");
  auto active = systemd::IsActive(unit);
  if (active && *active) {
    console::Stepf("Restarting Elasticsearch to apply configuration");
    if (auto r = systemd::Restart(unit, false); !r) return std::unexpected(r.error());
  } else {
    console::Stepf("Starting Elasticsearch");
    if (auto r = systemd::Start(unit, false); !r) return std::unexpected(r.error());
  }

  auto created = createOrResetUser(req.password);
  if (!created) return std::unexpected(created.error());

  // A database node too is provisioned through its loopback interface.
  EsConnection local{"127.0.0.1", 9200, std::string(kEsPlatformUser), req.password};
  if (auto r = WaitForElasticsearch(local, req.readyLimit, req.waitTiming); !r) {
    rollBackUser(*created);
    return std::unexpected(r.error());
  }
  console::Stepf("Applying the search database shard limit ({})", req.maxShards);
  if (auto r = TuneClusterMaxShards(local, req.maxShards); !r) {
    rollBackUser(*created);
    return std::unexpected(r.error());
  }
  return local;
}

}  // namespace search
