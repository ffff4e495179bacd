// restore --verify-only: the verification pass of a restore on its own.
#include "backup/backup.h"
#include "console/log.h"
#include "console/progress.h"
#include "core/text.h"

namespace backup {
namespace {

// Manifest values come from the archive: anything that could break the line
// or blur a list is shown quoted with escapes.
std::string Shown(std::string_view s) {
  if (s.empty()) return "unknown";
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '[' || c == ']') return core::Quote(s);
  return std::string(s);
}

std::string Databases(const std::vector<std::string>& dbs) {
  if (dbs.empty()) return "none";
  std::vector<std::string> names;
  for (const auto& db : dbs) names.push_back(Shown(db));
  return fmt::format("{} database{} {}", dbs.size(), dbs.size() == 1 ? "" : "s",
                     core::ListV(names));
}

// The same pass a restore makes, of every part whatever a later restore may
// leave out, with a spinner that shows how far the check of each dump is.
std::expected<backupManifest, CheckFailure> CheckShowingProgress(archive::ByteReader& archive) {
  console::Spinner spin("Reading the whole archive");
  console::ByteMeter meter("read");
  bool shown = false;
  auto r = CheckArchive(
      archive, [](const backupManifest&) -> core::Result<VerifyParts> { return VerifyParts{}; },
      nullptr,
      [&](const std::string& entry, int64_t size) {
        meter.Restart(entry, size > 0 ? static_cast<uint64_t>(size) : 0);
        if (!shown) {
          shown = true;
          spin.SetProgress([&meter](auto now) { return meter.Describe(now); });
        }
        return meter.Counter();
      });
  // Stopped before the meter it reads goes.
  if (r)
    spin.StopOK();
  else
    spin.StopFail();
  return r;
}

}  // namespace

std::string VerifySummary(const std::string& archive_path, const backupManifest& m, uint64_t size) {
  return fmt::format(
      "Archive verified: {} ({}), created {} by oxa_ctl {}; postgres: {}; mongo: {}; tokens: {}",
      archive_path, core::SizeText(size), Shown(m.CreatedAt), Shown(m.OxaCtlVersion),
      Databases(m.PostgresDBs), Databases(m.MongoDBs), m.HasTokens ? "included" : "not included");
}

core::Result<std::string> VerifyBackup(archive::ByteReader& archive,
                                       const std::string& archive_path) {
  auto manifest = CheckShowingProgress(archive);
  if (!manifest) {
    if (manifest.error().stage == CheckStage::kManifest)
      return core::Wrapf(manifest.error().error, "failed to read manifest: {}");
    return std::unexpected(manifest.error().error);
  }
  auto size = archive.Size();
  if (!size) return std::unexpected(size.error());
  return VerifySummary(archive_path, *manifest, *size);
}

}  // namespace backup
