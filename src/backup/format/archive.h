// The backup archive: one gzip member holding a POSIX USTAR stream whose
// first entry is manifest.yaml. Both directions stream; only the manifest is
// ever held in memory.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/archive/file_reader.h"
#include "backup/storage/storage.h"
#include "core/error.h"
#include "core/progress.h"

namespace backup {

struct backupManifest {
  std::string CreatedAt;
  std::string OxaCtlVersion;
  std::vector<std::string> PostgresDBs;
  std::vector<std::string> MongoDBs;
  bool HasTokens = false;
  bool RequestedPostgres = false;
  bool RequestedMongo = false;
  bool RequestedTokens = false;
  // Per PostgreSQL database, the data rows of each table (as the dump names
  // it) counted while it was dumped. Absent in archives of older versions.
  std::optional<std::map<std::string, std::map<std::string, uint64_t>>> PostgresRows;
};

// Block mapping in key order, "[]" for empty lists, created_at double-quoted.
std::string RenderManifest(const backupManifest& m);
// Any YAML mapping: unknown keys ignored, missing ones empty/false.
core::Result<backupManifest> ParseManifest(std::string_view yaml);

// Lexical clean: repeated separators folded, "." dropped, ".." resolved.
std::string CleanEntryName(std::string_view name);

enum class EntryKind { kOther, kPostgresDump, kMongoArchive, kTokens };
struct EntryClass {
  EntryKind kind = EntryKind::kOther;
  std::string label;  // database name / mongo label; empty otherwise
};
// "tokens/" followed by the token store's base name.
std::string TokensEntryName();
// Only regular files count; `name` is cleaned first.
EntryClass ClassifyEntry(std::string_view name, bool regular_file);

// Packs the staging directory (sorted depth-first walk) into `out`, up to
// the gzip trailer; the caller commits it.
core::Result<void> packArchive(const std::string& staging_dir, storage::ArchiveWriter& out);
// The same into a local file, written atomically: nothing appears at the
// path unless complete.
core::Result<void> packArchive(const std::string& staging_dir, const std::string& archive_path);

// A restore or a check opens the archive once (archive::FileReader::OpenRegular)
// and makes every pass below on that descriptor, each from its first byte:
// a file replaced between verification and restore cannot slip past.
core::Result<backupManifest> readManifestFromArchive(archive::ByteReader& archive);
core::Result<backupManifest> readManifestFromArchive(const std::string& archive_path);

// Copies one file; the destination is created with `mode` or truncated.
core::Result<void> copyFile(const std::string& src, const std::string& dst, mode_t mode);

// Pulls the next bytes of an entry's content: how many were put in `buf`,
// 0 at the end of the entry.
using ByteSource = std::function<core::Result<size_t>(char* buf, size_t cap)>;
// `source`, telling `count` how many bytes each read yields.
ByteSource CountingSource(ByteSource source, core::CountBytes count);

struct ArchiveEntry {
  std::string name;  // as stored
  bool regular = false;
  int64_t size = 0;
  ByteSource read;  // valid during the visit only
};

// Streams the archive once in order. The visitor may read an entry's content
// wholly, partly or not at all. Errors: "open archive: %w",
// "gzip reader: %w", "tar walk: %w", or the visitor's own error unchanged.
core::Result<void> WalkArchive(archive::ByteReader& archive,
                               const std::function<core::Result<void>(ArchiveEntry&)>& visit);
core::Result<void> WalkArchive(const std::string& archive_path,
                               const std::function<core::Result<void>(ArchiveEntry&)>& visit);

struct VerifyParts {
  bool postgres = true, mongo = true, tokens = true;
  // A restore's loads read each PostgreSQL dump to its end through a gzip
  // reader of their own, which checks the dump's checksum: the pass then
  // checks those entries' names and listing, not their content.
  bool postgres_read_by_loads = false;
};
// The whole archive read once before anything is changed: gzip stream and
// its checksum, tar structure, every selected dump decompressed to its end
// (its own gzip checksum checked), the manifest's databases and the selected
// dump entries naming exactly each other, no two entries under one cleaned
// name. The error names the entry. `on_check`, when set, is told each dump
// entry before it is checked (name, size in its header) and returns the
// counter of its bytes as they are read.
using CheckHook = std::function<core::CountBytes(const std::string& entry, int64_t size)>;
core::Result<void> VerifyArchive(archive::ByteReader& archive, const backupManifest& manifest,
                                 VerifyParts parts, const CheckHook& on_check = {});
core::Result<void> VerifyArchive(const std::string& archive_path, const backupManifest& manifest,
                                 VerifyParts parts);

// Where a check of the archive stopped: its manifest could not be read, the
// plan made from the manifest refused, or the verification failed.
enum class CheckStage { kManifest, kPlan, kVerify };
struct CheckFailure {
  CheckStage stage;
  core::Error error;
};
// Which parts to verify, decided from the manifest; an error ends the check.
using PlanParts = std::function<core::Result<VerifyParts>(const backupManifest&)>;
// The manifest and the verification in one pass: the manifest is read when
// the pass meets it (first, in the archives this program writes), `plan`
// is called with it at once, and the rest of the archive is verified as
// VerifyArchive does (entries met before the manifest all of them). A set
// `stop` ends the pass early; `on_check` is as for VerifyArchive.
std::expected<backupManifest, CheckFailure> CheckArchive(archive::ByteReader& archive,
                                                         const PlanParts& plan,
                                                         const std::atomic<bool>* stop = nullptr,
                                                         const CheckHook& on_check = {});

}  // namespace backup
