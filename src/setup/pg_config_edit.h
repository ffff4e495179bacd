// Text edits of PostgreSQL's cluster files and the shell texts that create the
// platform's role and databases. Pure: text in, text out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace setup {

// The role that owns the platform's databases.
inline constexpr std::string_view kPlatformRole = "balo-oxa";

// Makes sure pg_hba.conf lets the platform role in without a password over the
// local socket and IPv4 loopback, ahead of every other rule. Only the platform
// role gets trust; every other line stays byte for byte. Idempotent.
std::string EnsurePlatformTrust(std::string_view hba);

// postgresql.conf: a connection limit of exactly 100 becomes 300, comment kept.
// Fails when the limit PostgreSQL would use is still 100 afterwards (a form the
// edit does not cover, such as a quoted value or an upper-case name), so the
// caller never reports a limit it did not set.
core::Result<std::string> RaiseMaxConnections(std::string_view conf);

// The locale for new databases from `locale -a` lines: a preferred one, else
// the first UTF-8 one in sorted order, else empty.
std::string PickDBLocale(const std::vector<std::string>& locale_a_lines);

// "-E UTF8 -T template0 --locale=L " or empty; for the log line.
std::string LocaleOption(std::string_view locale);

// Shell texts for `su -c TEXT postgres`: create the object only when missing.
std::string CreateRoleCommand();
std::string CreateDatabaseCommand(std::string_view db, std::string_view locale);

}  // namespace setup
