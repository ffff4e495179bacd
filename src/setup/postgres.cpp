/*
 * Prepares PostgreSQL on the host in two independent parts: editing the cluster configuration
 * files, and creating the role and databases through shell commands run as postgres. The
 * configuration part collects new texts in one list and writes them only once all edits have
 * succeeded. The database part picks a locale from the host's list and passes it to each create
 * command. Errors come back as results, except in CreateNewDatabases, which only warns.
 */
#include "setup/postgres.h"

#include "console/log.h"
#include "core/text.h"
#include "host/files.h"
#include "host/process.h"
#include "setup/pg_config_edit.h"

namespace setup {
namespace {

// The star stands for the version directory: /etc/postgresql/14/main/pg_hba.conf matches, while a
// cluster not named main is left alone.
constexpr const char* kHbaPattern = "/etc/postgresql/*/main/pg_hba.conf";
constexpr const char* kConfPattern = "/etc/postgresql/*/main/postgresql.conf";
// Applies to each command, not to the whole setup: one role and three databases may take up to 4 x
// 10 = 40 minutes.
constexpr std::chrono::minutes kPsqlLimit{10};

core::Result<std::vector<std::string>> ListConfigs(const char* pattern, const char* what) {
  auto files = host::Glob(pattern);
  if (!files) return core::Wrapf(files.error(), "failed to find {} files: {}", what);
  // No match is an error too, so callers get at least one path.
  if (files->empty()) return core::Failf("failed to find {} files", what);
  return files;
}

struct Edited {
  std::string path, text;
};

// Reads and edits every file before writing any, so a file the edit cannot
// handle leaves all of them as they were.
template <typename Edit>
core::Result<void> EditAll(const std::vector<std::string>& files, Edit edit,
                           std::vector<Edited>& out) {
  for (const auto& f : files) {
    auto text = host::ReadFile(f);
    if (!text) return core::Wrapf(text.error(), "failed to read {}: {}", f);
    auto edited = edit(f, *text);
    // Passed on unwrapped: an edit that can fail names the file itself.
    if (!edited) return std::unexpected(edited.error());
    out.push_back({f, std::move(*edited)});
  }
  return {};
}

}  // namespace

host::Outcome RunAsPostgres(const std::string& command_text) {
  host::ProcessSpec spec;
  // The text stays one argument and the postgres account's shell splits it, so callers must quote
  // it for a shell.
  spec.argv = {"su", "-c", command_text, "postgres"};
  spec.combine_output = true;
  spec.timeout = kPsqlLimit;
  return host::RunForOutcome(spec);
}

core::Result<void> configurePostgresConfigs(catalog::OxaManager&) {
  console::Infof("Configuring PostgreSQL configs...");
  auto hba = ListConfigs(kHbaPattern, "pg_hba.conf");
  if (!hba) return std::unexpected(hba.error());
  auto conf = ListConfigs(kConfPattern, "postgresql.conf");
  if (!conf) return std::unexpected(conf.error());
  std::vector<Edited> edits;
  // Cannot fail; the Result return type only gives it the shape EditAll checks.
  auto trust = [](const std::string&, const std::string& text) -> core::Result<std::string> {
    return EnsurePlatformTrust(text);
  };
  auto raise = [](const std::string& f, const std::string& text) -> core::Result<std::string> {
    auto r = RaiseMaxConnections(text);
    if (!r) return core::Wrapf(r.error(), "failed to raise max_connections in {}: {}", f);
    return r;
  };
  // Both calls append to the same list, so a postgresql.conf that cannot be edited stops the run
  // before any pg_hba.conf is written.
  if (auto r = EditAll(*hba, trust, edits); !r) return r;
  if (auto r = EditAll(*conf, raise, edits); !r) return r;
  for (const auto& e : edits)
    if (auto r = host::AtomicWrite(e.path, e.text); !r)
      return core::Wrapf(r.error(), "failed to write to {}: {}", e.path);
  console::Successf("PostgreSQL configs updated");
  return {};
}

// A listing that cannot run or fails yields an empty string, not an error, so database creation
// still goes ahead.
std::string pickDBLocale() {
  host::ProcessSpec spec;
  spec.argv = {"locale", "-a"};
  spec.timeout = std::chrono::seconds(30);
  spec.whole_output_limit = host::kListingLimit;
  auto r = host::Run(spec);
  if (!r || !host::RunStatus(*r)) return {};
  return PickDBLocale(core::Lines(r->out));
}

core::Result<void> createPostgresUserAndDBs(catalog::OxaManager&) {
  console::Infof("Creating PostgreSQL user and databases...");
  auto role = RunAsPostgres(CreateRoleCommand());
  if (!role.status)
    return core::Failf("failed to create user: {} (output: {})", role.status.error().text(),
                       role.output);
  std::string locale = pickDBLocale();
  // Used only for the message; the create commands take the locale itself.
  std::string option = LocaleOption(locale);
  if (!option.empty())
    console::Infof("Creating databases with {}", core::TrimBlanks(option));
  else
    console::Warnf(
        "No UTF-8 locale available on host; new databases will inherit cluster locale "
        "(typically C/SQL_ASCII)");
  // Stops at the first failure, leaving later databases uncreated.
  for (const char* db : {"balo-oxa", "balo-oxa-audit", "balo-oxa-vod"}) {
    auto r = RunAsPostgres(CreateDatabaseCommand(db, locale));
    if (!r.status)
      return core::Failf("failed to create database {}: {} (output: {})", db,
                         r.status.error().text(), r.output);
  }
  console::Successf("PostgreSQL user and databases ready");
  return {};
}

// A failed database is logged and the loop goes on, so the result is success even if neither was
// created.
core::Result<void> CreateNewDatabases(catalog::OxaManager&) {
  std::string locale = pickDBLocale();
  for (const char* db : {"balo-oxa-audit", "balo-oxa-vod"}) {
    auto r = RunAsPostgres(CreateDatabaseCommand(db, locale));
    if (!r.status)
      console::LogBlock(console::Level::kWarn,
                        fmt::format("Failed to create database {}: {} (output: {})", db,
                                    r.status.error().text(), core::TrimChars(r.output, "\n")));
  }
  return {};
}

}  // namespace setup
