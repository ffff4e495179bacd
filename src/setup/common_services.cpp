/*
 * Prepares the host's nginx, Apache, RabbitMQ, MongoDB and PostgreSQL for the platform by moving
 * staged files into place, editing configuration text and calling systemd. ConfigureCommonServices
 * runs the steps in a fixed order: configuration first, then enabling and restarting the manager's
 * CommonServices, then the PostgreSQL user and databases. UpdateNginxConfigs is a separate,
 * shorter path that moves two nginx files and reloads the server. The steps share no variables,
 * only files on disk. Each returns its error, and ConfigureCommonServices decides whether that
 * ends the run or becomes a warning.
 */
#include "setup/common_services.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "console/log.h"
#include "host/files.h"
#include "host/process.h"
#include "setup/common_config_edit.h"
#include "setup/postgres.h"
#include "systemd/service_ops.h"
#include "systemd/unit_controller.h"

namespace setup {
namespace {

constexpr const char* kNginxBalo = "/etc/nginx/balo";
constexpr const char* kDefaultSite = "/etc/nginx/sites-enabled/default";
constexpr const char* kRabbitEnv = "/etc/rabbitmq/rabbitmq-env.conf";
constexpr const char* kLogrotate = "/etc/logrotate.d/oxa.conf";
// Handed separately to the active check, the stop and the disable, so it is not a budget for
// disableApache2 as a whole.
constexpr std::chrono::seconds kApacheLimit{30};

// A staged file and the place nginx configuration expects it; moving it uses up the source.
struct Move {
  const char* source;
  const char* target;
};
constexpr Move kUpstreams{"/etc/nginx/balo/balo-oxa-upstreams.conf-tmp",
                          "/etc/nginx/balo/balo-oxa-upstreams.conf"};
constexpr Move kLocations{"/etc/nginx/balo/balo-oxa-locations.conf-tmp",
                          "/etc/nginx/balo/balo-oxa-locations.conf"};
// Unlike the other two, this one lands outside kNginxBalo, which is why configureNginx checks the
// directory of each target.
constexpr Move kBundle{"/etc/nginx/balo/balo-oxa-bundle.conf-tmp",
                       "/etc/nginx/sites-enabled/balo-oxa-bundle.conf"};

// "/etc/nginx/sites-enabled/balo-oxa-bundle.conf" gives "/etc/nginx/sites-enabled". The path must
// contain a slash: without one, rfind yields npos and the whole string comes back.
std::string DirOf(const std::string& p) {
  return p.substr(0, p.rfind('/'));
}

// rename(2) replaces an existing target in one step, so a reader sees the old file or the new one,
// never half of either. It works only within one filesystem, and errno must be read before another
// call changes it.
core::Result<void> Rename(const Move& m) {
  if (::rename(m.source, m.target) != 0)
    return core::Failf("failed to move {} -> {}: {}", m.source, m.target, std::strerror(errno));
  return {};
}

}  // namespace

core::Result<void> configureNginx(catalog::OxaManager&) {
  console::Infof("Configuring Nginx...");
  if (host::ReportedMissing(kNginxBalo)) {
    if (auto r = host::MkdirAll(kNginxBalo, 0755); !r)
      return core::Wrapf(r.error(), "failed to create directory {}: {}", kNginxBalo);
  }
  // The first failure returns at once and leaves earlier moves in place; a later run finds those
  // sources gone and their targets present, and carries on.
  for (const Move& m : {kUpstreams, kLocations, kBundle}) {
    if (!host::ReportedMissing(m.source)) {
      auto dir = DirOf(m.target);
      if (host::ReportedMissing(dir)) {
        if (auto r = host::MkdirAll(dir, 0755); !r)
          return core::Wrapf(r.error(), "failed to create directory {}: {}", dir);
      }
      // A staged file wins over a target that already exists, so newly delivered configuration
      // replaces the old.
      if (auto r = Rename(m); !r) return r;
    } else if (host::ReportedMissing(m.target)) {
      // A missing source is an error only when the target is missing too. With the target present,
      // the move is taken as already done.
      return core::Failf("source file does not exist: {}", m.source);
    }
  }
  console::Successf("Nginx configured");
  return {};
}

// Apache and nginx both claim port 80 by default. A status query that fails ends the step quietly,
// just like an inactive unit; only a failed stop or disable is reported.
core::Result<void> disableApache2(catalog::OxaManager&) {
  const std::string unit = "apache2.service";
  auto active = systemd::UnitIsActive(unit, false, kApacheLimit);
  if (!active || !*active) return {};
  console::Infof("Stopping and disabling Apache2...");
  if (auto r = systemd::RunUnitVerb("stop", unit, false, kApacheLimit); !r)
    return core::Wrapf(r.error(), "failed to stop apache2: {}");
  if (auto r = systemd::RunUnitVerb("disable", unit, false, kApacheLimit); !r)
    return core::Wrapf(r.error(), "failed to disable apache2: {}");
  return {};
}

// unlink removes the entry itself, so if it is a symbolic link, the file it points to stays.
core::Result<void> removeDefaultNginxConfig(catalog::OxaManager&) {
  if (host::ReportedMissing(kDefaultSite)) return {};
  console::Infof("Removing default nginx config");
  if (::unlink(kDefaultSite) != 0)
    return core::Failf("remove {}: {}", kDefaultSite, std::strerror(errno));
  return {};
}

core::Result<void> configureRabbitMQ(catalog::OxaManager&) {
  console::Infof("Configuring RabbitMQ...");
  auto text = host::ReadFile(kRabbitEnv);
  if (!text) return core::Wrapf(text.error(), "failed to read RabbitMQ config file: {}");
  if (auto r = host::AtomicWrite(kRabbitEnv, EnableRabbitLoopback(*text)); !r)
    return core::Wrapf(r.error(), "failed to write to RabbitMQ config file: {}");
  console::Successf("RabbitMQ configured");
  return {};
}

core::Result<void> configureMongoDB(catalog::OxaManager&) {
  console::Infof("Configuring MongoDB...");
  std::string path;
  // The first path found wins; with both files present, /etc/mongodb.conf is not touched.
  for (const char* candidate : {"/etc/mongod.conf", "/etc/mongodb.conf"}) {
    if (!host::ReportedMissing(candidate)) {
      path = candidate;
      break;
    }
  }
  if (path.empty()) return core::Fail("MongoDB config file not found");
  auto text = host::ReadFile(path);
  if (!text) return core::Wrapf(text.error(), "failed to read MongoDB config file: {}");
  // The edit works on text in memory, so every outcome but kChanged leaves this function before
  // the file is written. After a successful write the text contains cacheSizeGB, and the next run
  // stops at kAlreadyConfigured.
  auto edit = AddMongoCacheBlock(*text);
  switch (edit.kind) {
    case MongoEdit::kAlreadyConfigured:
      console::Infof("MongoDB already configured with cacheSizeGB, skipping");
      return {};
    case MongoEdit::kNoStorage:
      console::Errorf("MongoDB config: storage section not found, cannot configure cacheSizeGB");
      return core::Failf("storage section not found in {}", path);
    case MongoEdit::kWouldBreakYaml:
      return core::Failf(
          "adding the cache size would break {} ({}); the file was left unchanged, "
          "set storage.wiredTiger.engineConfig.cacheSizeGB: 2 in it by hand",
          path, edit.problem);
    case MongoEdit::kChanged:
      break;
  }
  if (auto r = host::AtomicWrite(path, edit.text); !r)
    return core::Wrapf(r.error(), "failed to write to MongoDB config file: {}");
  console::Successf("MongoDB configured");
  return {};
}

// logrotate refuses configuration files that root does not own. Only owner and group are set here,
// not the mode, and a missing file counts as done.
core::Result<void> fixLogrotatePermissions(catalog::OxaManager&) {
  if (host::ReportedMissing(kLogrotate)) return {};
  if (::chown(kLogrotate, 0, 0) != 0)
    return core::Failf("chown {}: {}", kLogrotate, std::strerror(errno));
  return {};
}

core::Result<void> ConfigureCommonServices(catalog::OxaManager& tm) {
  if (auto r = configureNginx(tm); !r)
    return core::Wrapf(r.error(), "failed to configure Nginx: {}");
  if (auto r = disableApache2(tm); !r)
    console::Warnf("Failed to disable Apache2: {}", r.error().text());
  if (auto r = removeDefaultNginxConfig(tm); !r)
    console::Warnf("Failed to remove default nginx config: {}", r.error().text());
  if (auto r = configureRabbitMQ(tm); !r)
    return core::Wrapf(r.error(), "failed to configure RabbitMQ: {}");
  if (auto r = configureMongoDB(tm); !r)
    return core::Wrapf(r.error(), "failed to configure MongoDB: {}");
  if (auto r = configurePostgresConfigs(tm); !r)
    return core::Wrapf(r.error(), "failed to configure PostgreSQL: {}");
  if (auto r = fixLogrotatePermissions(tm); !r)
    console::Warnf("Failed to fix logrotate permissions: {}", r.error().text());
  // Restarting after the edits above makes daemons that were already running read their new
  // configuration. The first service that fails ends the loop, leaving the rest neither enabled
  // nor restarted.
  for (const auto& s : tm.CommonServices) {
    console::Infof("Enabling common service: {}", s->Name);
    if (auto r = systemd::Enable(*s); !r)
      return core::Wrapf(r.error(), "failed to enable service {}: {}", s->Name);
    console::Infof("Restarting common service: {}", s->Name);
    if (auto r = systemd::Restart(*s, false); !r)
      return core::Wrapf(r.error(), "failed to restart service {}: {}", s->Name);
  }
  // Creating a user and databases needs a running server, so this has to follow the restarts.
  if (auto r = createPostgresUserAndDBs(tm); !r)
    return core::Wrapf(r.error(), "failed to create PostgreSQL user/databases: {}");
  return {};
}

core::Result<void> UpdateNginxConfigs(catalog::OxaManager&) {
  console::Infof("Updating Nginx configs...");
  for (const Move& m : {kUpstreams, kLocations}) {
    // Unlike in configureNginx, a missing source is skipped even if its target is missing as well.
    if (host::ReportedMissing(m.source)) continue;
    if (auto r = Rename(m); !r) return r;
  }
  host::ProcessSpec spec;
  // A reload applies the configuration without dropping open connections. It is issued even when
  // neither file was moved.
  spec.argv = {"systemctl", "reload", "nginx.service"};
  spec.combine_output = true;
  spec.timeout = systemd::kUnitLimit;
  auto r = host::RunForOutcome(spec);
  if (!r.status)
    return core::Failf("failed to reload nginx: {} (output: {})", r.status.error().text(),
                       r.output);
  console::Successf("Nginx configs updated");
  return {};
}

}  // namespace setup
