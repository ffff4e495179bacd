// The names backups give their archives, and what rotation reads from them.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace backup::storage {

inline constexpr std::string_view kArchivePrefix = "oxa-backup-";
inline constexpr std::string_view kArchiveSuffix = ".tar.gz";
inline constexpr std::string_view kEncryptedArchiveSuffix = ".tar.gz.age";

// "oxa-backup-YYYYmmdd-HHMMSS.tar.gz", with ".age" when encrypted, in local time.
std::string DefaultArchiveName(time_t when, bool encrypted);

// oxa-backup-*.tar.gz or oxa-backup-*.tar.gz.age (a plain file name).
bool IsArchiveName(std::string_view name);

// The time stamp of a name in the default form (local time), or none: a
// name without one, or with an impossible date, is never rotated by name.
std::optional<time_t> ArchiveNameTime(std::string_view name);

}  // namespace backup::storage
