/*
 * Runs the interactive flows that give OXA search its Elasticsearch node: a node reached over the
 * network, one set up on this host together with the search service, or one set up here to serve
 * another host. Questions and checks come before provisioning, and an operator's "no" ends a flow
 * with a success result, not an error. The first two flows finish in applySearchConfig, which
 * rewrites the search service configuration and restarts the service; the third touches no search
 * service. One SetupChanges object passes through them all, and steps are bracketed by its Begin
 * and Done so that an interrupt can report what was under way and what stays changed.
 */
#include "search/setup_search.h"

#include "console/log.h"
#include "console/prompt.h"
#include "core/text.h"
#include "host/files.h"
#include "packages/package_query.h"
#include "packages/repository.h"
#include "search/es_node_config.h"
#include "search/es_provision.h"
#include "search/host_addresses.h"
#include "search/search_config.h"
#include "search/search_prompts.h"
#include "systemd/service_ops.h"

namespace search {
namespace {

constexpr const char* kAborted = "Aborted, nothing changed";

// A failed refresh is only a warning, because the version lookup and installs that follow can
// still work from the index already on disk.
void refreshPackageList() {
  console::Stepf("Refreshing package list");
  if (auto r = packages::CheckForUpdates(); !r)
    console::Warnf("apt-get update failed: {} — continuing with the cached package index",
                   r.error().text());
}

void showRepoVersion(const packages::VersionInfo& es) {
  console::Infof(
      "OXA search requires an Elasticsearch database of the exact version published in the BALO "
      "repository.");
  console::Infof("Version available from APT: {}", es.Candidate);
}

// nullopt: the operator declined. Otherwise whether an installed node is
// taken over.
std::optional<bool> askExistingInstallation(const packages::VersionInfo& es) {
  // False here means a fresh install, which differs from nullopt, the operator's refusal. Callers
  // must test the optional itself before its value: an empty result aborts, while a contained
  // false goes on to install.
  if (!es.IsInstalled()) return false;
  console::Warnf("Elasticsearch {} is already installed on this host", es.Installed);
  if (es.NeedsUpgrade())
    console::Warnf(
        "Candidate in the repository is {}; this command will not upgrade it (use apt-get install "
        "elasticsearch)",
        es.Candidate);
  if (!console::askYesNo("Continue and (re)configure the existing installation?"))
    return std::nullopt;
  return true;
}

// What the operator chose for the node, kept together until the last question is answered. A
// heapGB of 0 leaves the memory line out of the summary.
struct NodeAnswers {
  std::string password;
  int heapGB = 0;
  int64_t maxShards = 0;
};

// Asks in a fixed order and stops at the first prompt that fails, returning that prompt's error
// and dropping the earlier answers. It only collects values, so the callers can still show a
// summary and take a refusal before acting on them.
core::Result<NodeAnswers> askNodeQuestions() {
  NodeAnswers a;
  auto password = promptNewPassword();
  if (!password) return std::unexpected(password.error());
  a.password = std::move(*password);
  auto heap = promptHeapSize();
  if (!heap) return std::unexpected(heap.error());
  a.heapGB = *heap;
  auto shards = promptMaxShards();
  if (!shards) return std::unexpected(shards.error());
  a.maxShards = *shards;
  return a;
}

// Prints only; nothing is applied here. The lines cover what both node flows share, and setupLocal
// adds its own line about the search service after the call.
void showNodeSummary(const packages::VersionInfo& es, bool alreadyInstalled, const NodeAnswers& a,
                     bool remote) {
  console::Infof("Setup summary:");
  if (alreadyInstalled)
    console::Infof("  - use already installed Elasticsearch {}", es.Installed);
  else
    console::Infof("  - install Elasticsearch {} from the BALO repository", es.Candidate);
  console::Infof("  - apply the recommended Elasticsearch configuration");
  if (remote) {
    console::Infof("  - accept search connections from other hosts");
    console::Infof(
        "  - keep the node's transport port ({}) on 127.0.0.1: a cluster of one needs no peer",
        9300);
  } else
    console::Infof("  - accept search connections from this host only (127.0.0.1)");
  if (a.heapGB > 0) console::Infof("  - limit Elasticsearch memory usage to {} GB", a.heapGB);
  console::Infof("  - create Elasticsearch user {} for OXA", core::Quote(kEsPlatformUser));
  console::Infof("  - allow the search database to hold up to {} indices (shards)", a.maxShards);
  // The node speaks plain HTTP: Basic credentials and data cross the wire readable.
  if (remote)
    console::Warnf(
        "Search traffic to this host is not encrypted (plain HTTP, the password included): keep "
        "port {} on a private network",
        9200);
}

// What installing the node would remove, listed just before the last
// question, whose yes allows these and no other. Nothing to install when
// the node is taken over.
std::vector<std::string> showInstallRemovals(bool alreadyInstalled) {
  if (alreadyInstalled) return {};
  auto removals = SimulateElasticsearchInstall();
  if (!removals) {
    console::Warnf(
        "Could not simulate the install of elasticsearch: {}; it will run with every removal "
        "refused",
        removals.error().text());
    // An empty list permits no removals, so a failed simulation does not stop the set-up but
    // leaves the install with nothing it may remove. The result looks the same as when the
    // simulation found nothing to remove.
    return {};
  }
  std::vector<std::string> names;
  for (const auto& r : *removals) {
    console::Warnf("{}", packages::removalNotice(r, "the install of elasticsearch"));
    // The names collected are exactly those just printed. The caller hands them on as
    // shownRemovals, which ties the operator's yes to what was on the screen.
    names.push_back(r.Name);
  }
  if (!names.empty()) console::Infof("{}", packages::allowanceNotice(names.size()));
  return names;
}

// An unchanged file needs no restart only when the running service has read
// it: an earlier run may have written it and then failed to restart.
// Nothing when it has; otherwise why it may not have.
std::optional<std::string> whyNotRunningCurrentConfig(const catalog::Service& svc) {
  auto activity = systemd::ActiveSince(svc);
  if (!activity)
    return fmt::format("whether the service runs it cannot be told ({})", activity.error().text());
  // A stopped service has no running process that could have read the file, so the timestamps need
  // no comparing.
  if (!activity->active) return std::string("the service is not running");
  auto changedAt = host::LastChanged(std::string(kSearchConfigPath));
  if (!changedAt)
    return fmt::format("whether the service runs it cannot be told ({})", changedAt.error().text());
  if (!activity->since) return std::string("the time the service started cannot be told");
  // Equal times count as stale, since they cannot show which came first. With the file changed at
  // 12:00:05, a service started at 12:00:05 or earlier gives a reason to restart, and one started
  // at 12:00:06 gives nullopt.
  if (*activity->since <= *changedAt)
    return std::string("the service has not been restarted since the file last changed");
  return std::nullopt;
}

}  // namespace

// Refreshes the index first, so the candidate reflects the repositories configured at this moment.
// A failed query, an empty candidate and apt's "(none)" all end in the same error, so a caller
// that gets a value can rely on a non-empty Candidate.
core::Result<packages::VersionInfo> checkRepoEsVersion() {
  refreshPackageList();
  auto info = packages::GetVersionInfo("elasticsearch");
  if (info && !info->Candidate.empty() && info->Candidate != "(none)") return *info;
  return core::Fail(
      "elasticsearch package is not available from the configured APT repositories. OXA search "
      "requires the Elasticsearch build published in the BALO repository (check "
      "/etc/apt/sources.list.d/oxa.list)");
}

// Nothing is recorded in changes until applySearchConfig runs, so an interrupt during these
// questions reports that nothing was changed. From es only the Candidate version is used, as the
// version to check the server against.
core::Result<void> setupRemote(catalog::OxaManager& tm, const catalog::Service& searchSvc,
                               const packages::VersionInfo& es, SetupChanges& changes) {
  auto conn = promptEsAddress();
  if (!conn) return std::unexpected(conn.error());
  auto user = console::promptLine(fmt::format("Username [{}]: ", kEsPlatformUser));
  // The typed address carries host and port only, so the credentials are filled in here. Pressing
  // Enter selects the platform user offered in the brackets.
  conn->Username = user.empty() ? std::string(kEsPlatformUser) : user;
  auto password = console::promptPassword("Password: ");
  if (!password) return std::unexpected(password.error());
  // This password belongs to an account that already exists on the server, so only an empty one is
  // refused and no rule for new passwords is applied.
  if (password->empty()) return core::Fail("password must not be empty");
  conn->Password = std::move(*password);

  console::Stepf("Verifying Elasticsearch at {}", conn->BaseURL());
  // The check comes before any rewrite, so a server that fails it leaves the search configuration
  // as it was. An error ends the flow, while warnings leave the choice to the operator.
  auto warnings = CheckElasticsearch(*conn, es.Candidate);
  if (!warnings) return std::unexpected(warnings.error());
  console::Successf("Elasticsearch at {} is reachable, credentials accepted", conn->BaseURL());
  if (!warnings->empty()) {
    for (const auto& w : *warnings) console::Warnf("{}", w);
    console::Warnf("The server does not fully match the recommended configuration for OXA search");
    if (!console::askYesNo("Continue anyway?")) {
      console::Infof("{}", kAborted);
      return {};
    }
  }
  return applySearchConfig(tm, searchSvc, *conn, changes);
}

// Provisioning must come before applySearchConfig, which needs the connection it returns. That
// function asks a question of its own, so a refusal there still returns success with the node
// already provisioned.
core::Result<void> setupLocal(catalog::OxaManager& tm, const catalog::Service& searchSvc,
                              const packages::VersionInfo& es, SetupChanges& changes) {
  showRepoVersion(es);
  if (!console::askYesNo("Continue with search setup?")) {
    console::Infof("{}", kAborted);
    return {};
  }
  auto already = askExistingInstallation(es);
  if (!already) {
    console::Infof("{}", kAborted);
    return {};
  }
  auto answers = askNodeQuestions();
  if (!answers) return std::unexpected(answers.error());

  showNodeSummary(es, *already, *answers, false);
  console::Infof("  - rewrite the search service configuration");
  auto removals = showInstallRemovals(*already);
  console::Warnf("Services elasticsearch and {} will be (re)started", searchSvc.Name);
  if (!console::askYesNo("Proceed with local Elasticsearch setup?")) {
    console::Infof("{}", kAborted);
    return {};
  }
  // The request holds a plain pointer to changes, so the object must outlive the provisioning
  // call.
  ProvisionRequest req{.es = es,
                       .alreadyInstalled = *already,
                       .password = answers->password,
                       .heapGB = answers->heapGB,
                       .maxShards = answers->maxShards,
                       .remote = false,
                       .shownRemovals = std::move(removals),
                       .changes = &changes};
  auto conn = provisionElasticsearch(req);
  if (!conn) return std::unexpected(conn.error());
  return applySearchConfig(tm, searchSvc, *conn, changes);
}

// The prerequisites and the repository come before the first question because the version shown to
// the operator is read from that repository.
core::Result<void> setupDbNode(SetupChanges& changes) {
  refreshPackageList();
  console::Stepf("Installing prerequisites (gnupg, ca-certificates)");
  // Begin comes before the work so that an interrupt can name the step. If the install fails, Done
  // is not reached and the step is never listed as completed.
  changes.Begin(fmt::format("installing gnupg and ca-certificates{}", kDpkgHint));
  // Asked nothing yet: this install removes nothing.
  auto prereq = packages::Install(
      {packages::Package{.Name = "gnupg"}, packages::Package{.Name = "ca-certificates"}},
      packages::RemovalGuard::Refusing("run 'oxa_ctl setup-search --prepare-db' again"));
  if (!prereq.status)
    return core::Wrapf(prereq.status.error(), "failed to install prerequisites: {}");
  changes.Done("gnupg and ca-certificates installed");

  console::Stepf("Configuring the BALO package repository");
  changes.Begin("configuring the BALO package repository");
  if (auto r = packages::PlatformRepository().AddRepository(); !r)
    return core::Wrapf(r.error(), "failed to add the BALO repository: {}");
  changes.Done("the BALO repository configured");

  // This refreshes the package list a second time. The first refresh ran before the repository was
  // added, so its index could lack the elasticsearch package published there.
  auto es = checkRepoEsVersion();
  if (!es) return std::unexpected(es.error());
  showRepoVersion(*es);
  if (!console::askYesNo("Continue with search database setup?")) {
    console::Infof("{}", kAborted);
    return {};
  }
  auto already = askExistingInstallation(*es);
  if (!already) {
    console::Infof("{}", kAborted);
    return {};
  }
  auto answers = askNodeQuestions();
  if (!answers) return std::unexpected(answers.error());

  showNodeSummary(*es, *already, *answers, true);
  auto removals = showInstallRemovals(*already);
  console::Warnf("Service elasticsearch will be (re)started");
  if (!console::askYesNo("Proceed with search database setup?")) {
    console::Infof("{}", kAborted);
    return {};
  }
  ProvisionRequest req{.es = *es,
                       .alreadyInstalled = *already,
                       .password = answers->password,
                       .heapGB = answers->heapGB,
                       .maxShards = answers->maxShards,
                       .remote = true,
                       .shownRemovals = std::move(removals),
                       .changes = &changes};
  auto conn = provisionElasticsearch(req);
  // Only success matters here: the connection is not used further, because the search service is
  // configured by a separate run on the OXA host.
  if (!conn) return std::unexpected(conn.error());

  console::Successf("This host is ready to serve OXA search");
  if (auto addrs = hostIPv4Addresses(); !addrs.empty())
    console::Infof("This host's addresses: {}", core::Join(addrs, ", "));
  console::Infof(
      "Next step: on the OXA host run 'oxa_ctl setup-search', choose 'Use an existing "
      "Elasticsearch on ANOTHER host'");
  console::Infof("and enter http://<this-host>:{} with user {} and the password you just set", 9200,
                 core::Quote(kEsPlatformUser));
  return {};
}

// Writes the configuration, decides whether a restart is needed, then waits for the service to
// report healthy. Both flows that configure the search service end here, so the final confirmation
// lives here too.
core::Result<void> applySearchConfig(catalog::OxaManager& tm, const catalog::Service& searchSvc,
                                     const EsConnection& c, SetupChanges& changes) {
  console::Warnf("Service {} will be restarted to apply the change", searchSvc.Name);
  if (!console::askYesNo("Rewrite the search service configuration and restart it?")) {
    // The wording is narrower than kAborted because setupLocal has already provisioned a node by
    // this point; only the search service configuration is sure to be untouched.
    console::Infof("Aborted, search service configuration not changed");
    return {};
  }
  changes.Begin("rewriting the search service configuration");
  auto changed = WriteSearchElasticsearchConfig(tm, c);
  if (!changed) return std::unexpected(changed.error());
  // An empty text closes the step without recording a change, so a later interrupt does not list a
  // file that was already right.
  changes.Done(*changed ? fmt::format("{} rewritten", kSearchConfigPath) : "");
  // An unchanged file alone does not justify skipping the restart; the service must also have
  // started after the file last changed. If that cannot be established, the reason is printed and
  // the restart goes ahead.
  if (!*changed) {
    auto stale = whyNotRunningCurrentConfig(searchSvc);
    if (!stale) {
      console::Infof("{} is already configured for this Elasticsearch, restart skipped",
                     searchSvc.Name);
      return {};
    }
    console::Infof("{} is already configured for this Elasticsearch, but {}", searchSvc.Name,
                   *stale);
  }
  console::Stepf("Restarting {}", searchSvc.Name);
  changes.Begin(fmt::format("restarting {}", searchSvc.Name));
  if (auto r = systemd::Restart(searchSvc, true); !r) return r;
  changes.Done(fmt::format("{} restarted", searchSvc.Name));
  // A port of 0 gives nothing to query, so the health wait is skipped.
  if (searchSvc.Port != 0) {
    changes.Begin(fmt::format("waiting for {} to report healthy", searchSvc.Name));
    // A restart that succeeded does not prove the service works, so an unhealthy one still fails
    // the run. In the message {0} is the unit name and {1} the health error.
    if (auto r = CheckSearchManagerHealth(searchSvc.Port, kSearchHealthLimit); !r)
      return core::Wrapf(
          r.error(),
          "search service restarted but is not healthy: {1} (check 'journalctl -u {0} -n 100')",
          searchSvc.Unit);
    // Waiting leaves nothing behind on the host, so the step is closed with no text.
    changes.Done();
  }
  console::Successf("Search configured and healthy: {} uses Elasticsearch at {}", searchSvc.Name,
                    c.BaseURL());
  console::Infof(
      "Note: the search manager indicator in the OXA web panel may stay red for up to 5 minutes "
      "before turning green");
  return {};
}

}  // namespace search
