// Backup creation and restore of the platform's data: the PostgreSQL
// databases, the MongoDB databases and the token store.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "backup/archive/byte_reader.h"
#include "backup/format/archive.h"
#include "backup/storage/storage.h"
#include "catalog/oxa_manager.h"
#include "core/error.h"
#include "host/interrupt.h"

namespace backup {

inline constexpr const char* kMainDB = "balo-oxa";
inline constexpr const char* kVodDB = "balo-oxa-vod";
inline constexpr const char* kImagesDB = "images";
inline constexpr const char* kContentDB = "content";

// What a backup put into its archive.
struct CreatedBackup {
  uint64_t size_bytes = 0;
  bool postgres = false, mongo = false, tokens = false;
};

// One place the archive goes to, under `name`.
struct BackupTarget {
  storage::Storage* place = nullptr;
  std::string name;
};

struct BackupRequest {
  // Every target gets the same archive, or none keeps it.
  std::vector<BackupTarget> targets;
  // age public keys; empty: the archive is not encrypted.
  std::vector<std::string> recipients;
  bool include_postgres = true, include_mongo = true, include_tokens = true;
  int keep_days = 0;
  // Runs once the archive is complete at every target, before rotation: an
  // interrupt from then on keeps the archive, and what monitoring reads must
  // say it exists.
  std::function<void(const CreatedBackup&)> on_created;
};

// `on_interrupt` runs in the interrupt clean-up, after the staging directory
// is gone and before the process exits.
core::Result<CreatedBackup> CreateBackup(catalog::OxaManager& tm, const BackupRequest& request,
                                         std::function<void()> on_interrupt = {});

// `archive` is opened by the caller from wherever it lives.
core::Result<void> RestoreBackup(catalog::OxaManager& tm, archive::ByteReader& archive,
                                 bool restore_postgres, bool restore_mongo, bool restore_tokens,
                                 bool reset_auth_keys);

// The verification pass of a restore on its own (gzip and tar structure,
// every dump's checksum, manifest against entries): reads the archive and
// changes nothing. On success, a one-line summary of what it holds;
// `archive_path` names it there.
core::Result<std::string> VerifyBackup(archive::ByteReader& archive,
                                       const std::string& archive_path);
std::string VerifySummary(const std::string& archive_path, const backupManifest& m, uint64_t size);

// Arms `action` for SIGINT, SIGTERM and SIGHUP; the process then exits with
// 128 + the signal (130 for Ctrl-C).
// The returned object withdraws it when it goes.
[[nodiscard]] host::interrupt::Cleanup installSignalCleanup(std::function<void(int sig)> action);

void dumpOptionalPostgres(const std::string& db, const std::string& out, backupManifest& manifest);
void dumpOptionalMongo(const std::string& db, const std::string& out, backupManifest& manifest);
core::Result<void> backupTokens(catalog::OxaManager& tm, const std::string& tokens_dir);
// Removes the archives at `place` that are `days` days old or older, except
// `self` (the one just written), then what killed runs left there.
core::Result<void> rotateOldBackups(storage::Storage& place, const std::string& self, int days);
// The same for the directory of a local archive.
core::Result<void> rotateOldBackups(const std::string& archive_path, int days);

// Writes the token store from an archived token file and injects the secrets,
// all files or none.
core::Result<void> restoreTokens(catalog::OxaManager& tm, const std::string& text);

// RFC 3339 with seconds and the local offset ("Z" for UTC).
std::string RFC3339Local(time_t t);

}  // namespace backup
