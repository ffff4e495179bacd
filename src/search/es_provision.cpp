/*
 * Brings the local node from package to usable endpoint in one fixed sequence: install if needed,
 * edit the configuration files, enable and start the unit, create the platform user, wait, then
 * set the shard limit. Each step is noted in the caller's SetupChanges before it begins and after
 * it succeeds, so that record tells how far a run got. The first error ends the sequence and
 * leaves earlier steps in place, apart from a user this run created, which is removed if the wait
 * or the shard limit fails.
 */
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
void rollBackUser(bool createdByThisRun, SetupChanges& changes) {
  if (!createdByThisRun) return;
  console::Stepf("Rolling back: removing Elasticsearch user {}", core::Quote(kEsPlatformUser));
  // A failed removal is only a warning, so the caller still returns the error that led here. The
  // record then keeps the user as created, because it still exists.
  if (auto r = DeleteElasticsearchUser(); !r) {
    console::Warnf("Failed to remove the user: {}", r.error().text());
  } else {
    changes.UserCreated(false);
    console::Infof("User removed — run setup-search again to retry from a clean state");
  }
}

// The result says whether this run created the user, and later decides if rollBackUser may delete
// it. An existing user gives false, whether or not its password was reset.
core::Result<bool> createOrResetUser(const std::string& password, SetupChanges& changes) {
  console::Stepf("Creating Elasticsearch user {}", core::Quote(kEsPlatformUser));
  changes.Begin(fmt::format("creating the Elasticsearch user {}", core::Quote(kEsPlatformUser)));
  // Noted before the tool runs, because until it returns nobody knows if the user exists.
  // UserCreated below settles it either way.
  changes.UserCreating();
  auto created = CreateElasticsearchUser(password);
  // A useradd stopped by a signal may or may not have written the user: the
  // interrupt's report says so.
  if (!created && host::interrupt::Requested()) return std::unexpected(created.error());
  changes.UserCreated(created.has_value());
  if (created) {
    changes.Done();
    return true;
  }
  if (!created.error().is(core::ErrorKind::kEsUserExists)) return std::unexpected(created.error());
  if (console::askYesNo(fmt::format(
          "Elasticsearch user {} already exists. Reset its password to the one you just entered?",
          core::Quote(kEsPlatformUser)))) {
    changes.Begin(fmt::format("resetting the password of the Elasticsearch user {}",
                              core::Quote(kEsPlatformUser)));
    if (auto r = ResetElasticsearchUserPassword(password); !r) return std::unexpected(r.error());
    changes.Done(fmt::format("the password of the Elasticsearch user {} reset",
                             core::Quote(kEsPlatformUser)));
  } else {
    changes.Done();
    // The connection built afterwards carries the entered password, so a different kept one would
    // be rejected while waiting for the node.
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
  SetupChanges& changes = *req.changes;
  if (!req.alreadyInstalled) {
    console::Stepf("Installing Elasticsearch {}", req.es.Candidate);
    changes.Begin(fmt::format("installing Elasticsearch{}", kDpkgHint));
    auto guard = packages::RemovalGuard::Shown(
        "the setup summary",
        fmt::format("run 'oxa_ctl setup-search{}' again to see the new summary",
                    req.remote ? " --prepare-db" : ""));
    // Only removals the operator has already seen are allowed. The guard is told about each by
    // name.
    for (const auto& name : req.shownRemovals) guard.Allow(name);
    auto outcome = packages::Install({packages::Package{.Name = "elasticsearch"}}, guard);
    if (!outcome.status)
      return core::Wrapf(outcome.status.error(), "failed to install elasticsearch: {}");
    changes.Done(fmt::format("Elasticsearch {} installed", req.es.Candidate));
  }

  console::Stepf("Configuring {}", kEsYmlPath);
  changes.Begin(fmt::format("editing {}", kEsYmlPath));
  auto yml = ConfigureElasticsearchYml(req.remote);
  if (!yml) return std::unexpected(yml.error());
  // An edit that left the file as it was reports an empty text, so the record does not claim a
  // change.
  changes.Done(*yml ? fmt::format("{} edited", kEsYmlPath) : "");

  if (req.heapGB > 0) {
    console::Stepf("Setting JVM heap to {}g", req.heapGB);
    changes.Begin(fmt::format("editing {}", kJvmOptionsPath));
    auto heap = SetElasticsearchHeap(req.heapGB);
    if (!heap) return std::unexpected(heap.error());
    changes.Done(*heap ? fmt::format("{} edited", kJvmOptionsPath) : "");
  }

  auto unit = ElasticsearchService();
  changes.Begin(fmt::format("enabling {}", unit.Unit));
  if (auto r = systemd::Enable(unit); !r)
    return core::Wrapf(r.error(), "failed to enable elasticsearch: {}");
  changes.Done(fmt::format("{} enabled", unit.Unit));
  auto active = systemd::IsActive(unit);
  // A failed state query counts as not active and leads to Start. A running node is restarted even
  // if neither file changed.
  if (active && *active) {
    console::Stepf("Restarting Elasticsearch to apply configuration");
    changes.Begin("restarting Elasticsearch");
    if (auto r = systemd::Restart(unit, false); !r) return std::unexpected(r.error());
    changes.Done("Elasticsearch restarted");
  } else {
    console::Stepf("Starting Elasticsearch");
    changes.Begin("starting Elasticsearch");
    if (auto r = systemd::Start(unit, false); !r) return std::unexpected(r.error());
    changes.Done("Elasticsearch started");
  }

  auto created = createOrResetUser(req.password, changes);
  if (!created) return std::unexpected(created.error());

  // A database node too is provisioned through its loopback interface.
  EsConnection local{"127.0.0.1", 9200, std::string(kEsPlatformUser), req.password};
  changes.Begin("waiting for Elasticsearch to become ready");
  if (auto r = WaitForElasticsearch(local, req.readyLimit, req.waitTiming); !r) {
    // The wait's error is what the caller gets, whatever comes of the roll-back.
    rollBackUser(*created, changes);
    return std::unexpected(r.error());
  }
  changes.Done();
  console::Stepf("Applying the search database shard limit ({})", req.maxShards);
  changes.Begin("applying the shard limit");
  if (auto r = TuneClusterMaxShards(local, req.maxShards); !r) {
    rollBackUser(*created, changes);
    return std::unexpected(r.error());
  }
  changes.Done(fmt::format("the shard limit set to {}", req.maxShards));
  return local;
}

}  // namespace search
