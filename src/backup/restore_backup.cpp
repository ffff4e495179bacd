#include <filesystem>
#include <vector>

#include "backup/backup.h"
#include "backup/db_dump.h"
#include "console/log.h"
#include "core/text.h"
#include "host/file_reader.h"
#include "host/files.h"
#include "setup/token_text.h"
#include "setup/tokens.h"
#include "systemd/bulk_ops.h"

namespace backup {
namespace {

// A token store is two short lines; anything bigger is not one.
constexpr size_t kMaxTokenFile = 64 * 1024;

core::Result<std::string> ReadSmall(const ByteSource& src, size_t limit) {
  std::string out;
  char buf[4096];
  while (true) {
    auto n = src(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
    if (out.size() > limit) return core::Failf("token file is larger than {} bytes", limit);
  }
}

}  // namespace

core::Result<void> restoreTokens(catalog::OxaManager& tm, const ByteSource& content) {
  // Refused before anything is written: the store and the configurations
  // stay as they are when the archived values could not be written safely.
  auto refused = [](const core::Error& e) {
    return std::unexpected(
        e.wrapped_as(fmt::format("{}; {}", e.text(), setup::kTokensLeftAsTheyWere)));
  };
  auto text = ReadSmall(content, kMaxTokenFile);
  if (!text) return refused(text.error().wrap("read tokens file"));
  auto pair = setup::ParseTokenStore(*text);
  if (pair.Access.empty() || pair.Refresh.empty())
    return refused(core::Error("archived token file lacks the access or the refresh token"));
  if (auto r = setup::CheckTokenPair(pair, "archived token file"); !r) return refused(r.error());
  // The store and every configuration as one change: all of them or none.
  return setup::insertTokens(tm, pair, setup::StoreUpdate{*text, true});
}

core::Result<void> RestoreBackup(catalog::OxaManager& tm, const std::string& archive_path,
                                 bool restore_postgres, bool restore_mongo, bool restore_tokens,
                                 bool reset_auth_keys) {
  if (auto r = host::CheckRegularFile(archive_path); !r)
    return core::Wrapf(r.error(), "archive not accessible: {}");
  auto archive = host::FileReader::OpenRegular(archive_path);
  if (!archive) return core::Wrapf(archive.error(), "failed to read manifest: {}");
  auto manifest = readManifestFromArchive(*archive);
  if (!manifest) return core::Wrapf(manifest.error(), "failed to read manifest: {}");
  console::Infof("Archive created at {} (oxa_ctl {})", manifest->CreatedAt,
                 manifest->OxaCtlVersion);
  console::Infof("Archive contents: postgres_dbs={} mongo_dbs={} tokens={}",
                 core::ListV(manifest->PostgresDBs), core::ListV(manifest->MongoDBs),
                 manifest->HasTokens);

  if (restore_postgres && manifest->PostgresDBs.empty()) {
    console::Warnf("Archive contains no postgres dumps — skipping postgres restore");
    restore_postgres = false;
  }
  if (restore_mongo && manifest->MongoDBs.empty()) {
    console::Warnf("Archive contains no mongo dumps — skipping mongo restore");
    restore_mongo = false;
  }
  if (restore_tokens && !manifest->HasTokens) {
    console::Warnf("Archive contains no tokens file — skipping tokens restore");
    restore_tokens = false;
  }
  if (!restore_postgres && !restore_mongo && !restore_tokens)
    return core::Fail("nothing to restore — archive is empty or all parts excluded");
  console::Infof("Restore plan: postgres={} mongo={} tokens={}", restore_postgres, restore_mongo,
                 restore_tokens);

  // Nothing is stopped or dropped before the whole archive is known to be
  // readable: a damaged archive leaves the host as it was.
  console::Stepf("Verifying archive");
  if (auto r = VerifyArchiveShowingProgress(
          *archive, *manifest,
          {.postgres = restore_postgres, .mongo = restore_mongo, .tokens = restore_tokens});
      !r)
    return core::Wrapf(r.error(), "archive verification failed, nothing was changed: {}");
  console::Successf("Archive verified");

  // A server that is down would fail its part after the other parts were
  // already replaced: each one the plan needs must answer first.
  console::Stepf("Checking the database servers");
  std::vector<std::string> down;
  if (restore_postgres) {
    if (auto r = checkPostgresReady(); !r)
      down.push_back(r.error().text());
    else
      console::Successf("PostgreSQL answers");
  }
  if (restore_mongo) {
    if (auto r = checkMongoReady(); !r)
      down.push_back(r.error().text());
    else
      console::Successf("MongoDB answers");
  }
  if (!down.empty())
    return core::Failf("database servers not ready, nothing was changed: {}",
                       core::Join(down, "; "));

  auto cleanup = installSignalCleanup([&tm](int sig) {
    console::Errorf("Received {}, attempting to start services back...",
                    host::interrupt::SignalName(sig));
    if (auto r = systemd::StartAllInstalled(tm); !r)
      console::Errorf("Failed to start services after interrupt: {}", r.error().text());
  });

  console::Stepf("Stopping OXA services");
  if (auto r = systemd::StopAllInstalled(tm); !r)
    console::Warnf("Failed to stop some services: {}", r.error().text());

  bool main_restored = false;
  std::optional<core::Error> tokens_failed;
  auto walked = WalkArchive(*archive, [&](ArchiveEntry& e) -> core::Result<void> {
    auto cls = ClassifyEntry(e.name, e.regular);
    switch (cls.kind) {
      case EntryKind::kPostgresDump: {
        if (!restore_postgres) return {};
        console::Stepf("Restoring PostgreSQL database {}", cls.label);
        if (auto r = restorePostgresDBStream(cls.label, e.read, e.size); !r) {
          if (cls.label == kMainDB)
            return core::Wrapf(r.error(), "failed to restore postgres {}: {}", cls.label);
          console::Warnf("Failed to restore postgres {}: {} — skipping", cls.label,
                         r.error().text());
          return {};
        }
        console::Successf("Restored {}", cls.label);
        if (cls.label == kMainDB) main_restored = true;
        return {};
      }
      case EntryKind::kMongoArchive: {
        if (!restore_mongo) return {};
        console::Stepf("Restoring MongoDB database {}", cls.label);
        if (auto r = restoreMongoDBStream(e.read, e.size); !r) {
          console::Warnf("Failed to restore mongo {}: {} — skipping", cls.label, r.error().text());
          return {};
        }
        console::Successf("Restored mongo {}", cls.label);
        return {};
      }
      case EntryKind::kTokens: {
        if (!restore_tokens) return {};
        console::Stepf("Restoring tokens file");
        if (auto r = restoreTokens(tm, e.read); !r) {
          // Fails the restore, once the databases have had theirs.
          tokens_failed = r.error().wrap("failed to restore tokens");
          return {};
        }
        console::Successf("Tokens file restored");
        return {};
      }
      case EntryKind::kOther:
        return {};
    }
    return {};
  });

  if (walked && main_restored) {
    if (reset_auth_keys) {
      if (auto r = resetAuthKeys(); !r)
        console::Warnf("Failed to reset authkeys: {}", r.error().text());
      else
        console::Successf("Reset device authkeys");
    } else {
      console::Infof("Skipping authkey reset (--no-reset-authkeys)");
    }
  }
  if (walked && tokens_failed) walked = std::unexpected(*tokens_failed);
  if (walked) console::Successf("Restore completed");

  console::Stepf("Starting OXA services");
  auto started = systemd::StartAllInstalled(tm);
  if (!walked) {
    if (!started)
      console::Errorf("Failed to start services after restore error: {}", started.error().text());
    return walked;
  }
  if (!started) return core::Wrapf(started.error(), "failed to start services: {}");
  return {};
}

}  // namespace backup
