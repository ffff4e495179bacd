/*
 * Packs a staging directory into a gzip-compressed tar and reads such archives back in streaming
 * passes. Reading goes through Walk, which pulls bytes through the gzip and tar readers and hands
 * entries to a visitor in archive order. Reading the manifest stops at its entry; the public walk
 * and the check go on to the end of the gzip stream. The check notes what it meets and completes
 * the comparison after the pass, since dumps may come before the manifest.
 */
#include "backup/format/archive.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "backup/archive/file_reader.h"
#include "backup/archive/gzip.h"
#include "backup/archive/parallel_gzip.h"
#include "backup/archive/tar_stream.h"
#include "backup/archive/tree_walk.h"
#include "backup/storage/local/local_storage.h"
#include "core/text.h"

namespace backup {
namespace {

constexpr size_t kCopyBuffer = 64 * 1024;
// A manifest is a few hundred bytes; anything near this is not one.
constexpr size_t kMaxManifest = 1024 * 1024;

// Where a walk failed, so each caller can word it its own way.
enum class Stage { kOpen, kGzipStart, kStream, kVisitor };
struct WalkFailure {
  Stage stage;
  core::Error error;
  std::string entry = {};  // the entry whose content the stream broke in
};
using WalkResult = std::expected<void, WalkFailure>;

enum class Next { kContinue, kStop };
using Visitor = std::function<core::Result<Next>(ArchiveEntry&)>;

// One pass over the archive. A failure of the outer stream while a visitor
// reads an entry is reported as a stream failure even when the visitor
// passes it on as its own error. With `whole`, what a visitor leaves unread
// of an entry is read here (so damage there is put down to that entry), and
// the gzip stream is read past the tar end to its trailer so its checksum is
// checked.
WalkResult Walk(archive::ByteReader& file, const Visitor& visit, bool whole,
                const std::atomic<bool>* stop = nullptr) {
  if (auto r = file.Rewind(); !r) return std::unexpected(WalkFailure{Stage::kOpen, r.error()});
  archive::GzipReader gz([&](char* buf, size_t cap) -> core::Result<size_t> {
    // Polled before reads of the compressed file, so a stop surfaces as a failure of the stage
    // under way, not as a separate result.
    if (stop && stop->load()) return core::Fail("stopped");
    return file.Read(buf, cap);
  });
  if (auto r = gz.Open(); !r) return std::unexpected(WalkFailure{Stage::kGzipStart, r.error()});
  auto tar = archive::TarReader::Open([&](char* buf, size_t cap) { return gz.Read(buf, cap); });
  if (!tar) return std::unexpected(WalkFailure{Stage::kStream, tar.error()});

  std::optional<core::Error> stream_error;
  while (true) {
    auto h = (*tar)->Next();
    if (!h) return std::unexpected(WalkFailure{Stage::kStream, h.error()});
    if (!*h) break;
    // Shared with the entry's `read`, so that a copy of it kept past the visit fails before
    // touching the tar reader; without this it could return bytes of a later entry.
    auto valid = std::make_shared<bool>(true);
    ArchiveEntry entry;
    entry.name = (*h)->name;
    entry.regular = (*h)->type == archive::TarHeader::Type::kRegular;
    entry.size = (*h)->size;
    entry.read = [&, valid](char* buf, size_t cap) -> core::Result<size_t> {
      if (!*valid) return core::Fail("archive entry read after its turn");
      auto n = (*tar)->Read(buf, cap);
      if (!n) stream_error = n.error();
      return n;
    };
    auto r = visit(entry);
    *valid = false;
    // Looked at before `r`, so a read error the visitor swallowed still ends the walk.
    if (stream_error)
      return std::unexpected(WalkFailure{Stage::kStream, *stream_error, entry.name});
    if (!r) return std::unexpected(WalkFailure{Stage::kVisitor, r.error()});
    // Nothing after this entry is read, so damage further on goes unnoticed, even with `whole`.
    if (*r == Next::kStop) return {};
    if (whole) {
      char buf[kCopyBuffer];
      while (true) {
        auto n = (*tar)->Read(buf, sizeof buf);
        if (!n) return std::unexpected(WalkFailure{Stage::kStream, n.error(), entry.name});
        if (*n == 0) break;
      }
    }
  }
  if (whole) {
    char buf[kCopyBuffer];
    while (true) {
      auto n = gz.Read(buf, sizeof buf);
      if (!n) return std::unexpected(WalkFailure{Stage::kStream, n.error()});
      if (*n == 0) break;
    }
  }
  return {};
}

// The manifest entry's content, bounded.
core::Result<std::string> ReadManifestEntry(ArchiveEntry& e) {
  // The bound is applied to the bytes read, before they are appended, so `content` stays within 1
  // MiB whatever size the header states; exactly 1 MiB still passes.
  std::string content;
  char buf[16 * 1024];
  while (true) {
    auto n = e.read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return content;
    if (content.size() + *n > kMaxManifest)
      return core::Failf("larger than {} bytes", kMaxManifest);
    content.append(buf, *n);
  }
}

// Reads a source to its end, discarding the bytes.
core::Result<void> Drain(archive::GzipReader& gz) {
  char buf[kCopyBuffer];
  while (true) {
    auto n = gz.Read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
  }
}

}  // namespace

// File data passes through the tar and gzip writers into `out`. Committing `out` is left to the
// caller, on success too, so an archive cut short by an error is not committed from here.
core::Result<void> packArchive(const std::string& staging_dir, storage::ArchiveWriter& out) {
  archive::ParallelGzipWriter gz([&](std::string_view d) { return out.Write(d); }, 6);
  auto tar = archive::TarWriter::Open([&](std::string_view d) { return gz.Write(d); });
  if (!tar) return std::unexpected(tar.error());

  std::vector<char> buf(kCopyBuffer);
  auto walked = archive::WalkTreeSorted(
      staging_dir, [&](const std::string& path, const std::string& rel) -> core::Result<void> {
        auto h = archive::TarHeaderFromFile(path, rel);
        if (!h) return std::unexpected(h.error());
        if (h->type == archive::TarHeader::Type::kOther)
          return core::Failf("{}: not a regular file or directory", path);
        if (auto r = (*tar)->WriteHeader(*h); !r) return r;
        if (h->type != archive::TarHeader::Type::kRegular) return {};
        auto in = archive::FileReader::Open(path);
        if (!in) return std::unexpected(in.error());
        int64_t copied = 0;
        while (true) {
          auto n = in->Read(buf.data(), buf.size());
          if (!n) return std::unexpected(n.error());
          if (*n == 0) break;
          copied += static_cast<int64_t>(*n);
          // Past the size in the header the entry would be cut short.
          if (copied > h->size) break;
          if (auto r = (*tar)->WriteData(std::string_view(buf.data(), *n)); !r) return r;
        }
        // The header with its size is already written and cannot be corrected. With 100 bytes
        // stated, a file grown to 150 leaves the loop before the surplus is written, and one
        // shrunk to 80 ends early; both fail here rather than leave an entry that disagrees with
        // its header.
        if (copied != h->size) return core::Failf("{}: file changed while it was packed", path);
        return {};
      });
  if (!walked) return walked;
  // Inner layer first: the end of the tar goes through the gzip writer, which must still be open
  // for it.
  if (auto r = (*tar)->Finish(); !r) return r;
  return gz.Finish();
}

core::Result<void> packArchive(const std::string& staging_dir, const std::string& archive_path) {
  auto dir = std::filesystem::path(archive_path).parent_path().string();
  storage::LocalStorage place(dir);
  auto out = place.Create(std::filesystem::path(archive_path).filename().string(), 0);
  if (!out) return std::unexpected(out.error());
  if (auto r = packArchive(staging_dir, **out); !r) return r;
  return (*out)->Commit();
}

// Entries before the manifest are passed over and the walk stops once it is read, so success says
// nothing about the state of the dumps.
core::Result<backupManifest> readManifestFromArchive(archive::ByteReader& archive) {
  std::optional<std::string> text;
  bool reading = false;
  auto walked = Walk(
      archive,
      [&](ArchiveEntry& e) -> core::Result<Next> {
        if (CleanEntryName(e.name) != "manifest.yaml") return Next::kContinue;
        // From here on a failure is one of reading the manifest, whether the stream broke or the
        // size bound was hit; earlier ones lack that prefix.
        reading = true;
        auto content = ReadManifestEntry(e);
        if (!content) return std::unexpected(content.error());
        text = std::move(*content);
        return Next::kStop;
      },
      /*whole=*/false);
  if (!walked) {
    const auto& f = walked.error();
    if (f.stage == Stage::kGzipStart) return core::Wrapf(f.error, "gzip reader: {}");
    if (reading) return core::Wrapf(f.error, "read manifest: {}");
    return std::unexpected(f.error);
  }
  if (!text) return core::Fail("manifest.yaml not found in archive");
  auto m = ParseManifest(*text);
  if (!m) return core::Wrapf(m.error(), "parse manifest: {}");
  return m;
}

core::Result<backupManifest> readManifestFromArchive(const std::string& archive_path) {
  auto archive = archive::FileReader::OpenRegular(archive_path);
  if (!archive) return std::unexpected(archive.error());
  return readManifestFromArchive(*archive);
}

core::Result<void> copyFile(const std::string& src, const std::string& dst, mode_t mode) {
  return archive::CopyFileTo(src, dst, mode);
}

// Errors of the archive get a prefix naming the step that failed, while the visitor's own come
// back as it made them. Damage after the last entry is found when the visitor has already seen
// everything, so its work should not be taken as final until this returns.
core::Result<void> WalkArchive(archive::ByteReader& archive,
                               const std::function<core::Result<void>(ArchiveEntry&)>& visit) {
  auto walked = Walk(
      archive,
      [&](ArchiveEntry& e) -> core::Result<Next> {
        if (auto r = visit(e); !r) return std::unexpected(r.error());
        return Next::kContinue;
      },
      /*whole=*/true);
  if (walked) return {};
  const auto& f = walked.error();
  switch (f.stage) {
    case Stage::kOpen:
      return core::Wrapf(f.error, "open archive: {}");
    case Stage::kGzipStart:
      return core::Wrapf(f.error, "gzip reader: {}");
    case Stage::kStream:
      return core::Wrapf(f.error, "tar walk: {}");
    case Stage::kVisitor:
      break;
  }
  return std::unexpected(f.error);
}

core::Result<void> WalkArchive(const std::string& archive_path,
                               const std::function<core::Result<void>(ArchiveEntry&)>& visit) {
  auto archive = archive::FileReader::OpenRegular(archive_path);
  if (!archive) return core::Wrapf(archive.error(), "open archive: {}");
  return WalkArchive(*archive, visit);
}

ByteSource CountingSource(ByteSource source, core::CountBytes count) {
  if (!count) return source;
  return [source = std::move(source), count = std::move(count)](
             char* buf, size_t cap) -> core::Result<size_t> {
    auto n = source(buf, cap);
    if (n && *n > 0) count(*n);
    return n;
  };
}

namespace {

// One pass that verifies the archive; with no manifest given, it reads the
// archive's own on the way and asks `plan` which parts to verify.
std::expected<backupManifest, CheckFailure> Check(archive::ByteReader& archive,
                                                  std::optional<backupManifest> manifest,
                                                  VerifyParts parts, const PlanParts* plan,
                                                  const std::atomic<bool>* stop,
                                                  const CheckHook& on_check) {
  // Labels of the dumps met, for the comparison after the walk: `listed` catches dumps the
  // manifest lacks, the loops at the end catch those the archive lacks.
  std::set<std::string> postgres, mongo;
  std::map<std::string, std::string> seen;  // cleaned name -> name as stored
  bool tokens = false;
  bool reading_manifest = false;
  // Entries met before the manifest, checked against it once it is known.
  std::vector<std::pair<EntryClass, std::string>> early;
  // Walk's failure carries no CheckStage, so the visitor leaves the staged failure here and
  // returns the bare error merely to end the walk.
  std::optional<CheckFailure> own;  // a manifest or plan failure inside the visitor

  // A restore acts on each entry it meets: one the manifest does not list,
  // or a second one under the same name, would change what was verified.
  auto listed = [&](const EntryClass& c, const std::string& name) -> core::Result<void> {
    // Needs `manifest` to be set and `c` to be one of the two dump kinds: whatever is not
    // PostgreSQL is looked up among the MongoDB names. A dump of a part not asked for passes even
    // when unlisted.
    const auto& dbs =
        c.kind == EntryKind::kPostgresDump ? manifest->PostgresDBs : manifest->MongoDBs;
    bool wanted = c.kind == EntryKind::kPostgresDump ? parts.postgres : parts.mongo;
    if (!wanted || std::find(dbs.begin(), dbs.end(), c.label) != dbs.end()) return {};
    return core::Failf("archive entry {} is not listed in the manifest", core::Quote(name));
  };
  auto walked = Walk(
      archive,
      [&](ArchiveEntry& e) -> core::Result<Next> {
        std::string clean = CleanEntryName(e.name);
        // Names are compared in cleaned form, so two spellings that clean to one name collide. On
        // a collision emplace leaves the map alone and `it` points at the first entry, which lets
        // the message show both stored names.
        if (auto [it, fresh] = seen.emplace(clean, e.name); !fresh)
          return core::Failf("archive holds two entries named {}: {} and {}", core::Quote(clean),
                             core::Quote(it->second), core::Quote(e.name));
        if (!manifest && clean == "manifest.yaml") {
          reading_manifest = true;
          auto text = ReadManifestEntry(e);
          reading_manifest = false;
          if (!text) {
            own = CheckFailure{CheckStage::kManifest, text.error().wrap("read manifest")};
            return std::unexpected(own->error);
          }
          auto m = ParseManifest(*text);
          if (!m) {
            own = CheckFailure{CheckStage::kManifest, m.error().wrap("parse manifest")};
            return std::unexpected(own->error);
          }
          manifest = std::move(*m);
          // `plan` is null when the caller passed a manifest, but then this branch is not entered;
          // CheckArchive, which passes none, supplies it.
          auto chosen = (*plan)(*manifest);
          if (!chosen) {
            own = CheckFailure{CheckStage::kPlan, chosen.error()};
            return std::unexpected(own->error);
          }
          parts = *chosen;
          // The entries held back can be judged now that both the manifest and the chosen parts
          // are known; later ones are judged as they come.
          for (const auto& [c, name] : early)
            if (auto r = listed(c, name); !r) return std::unexpected(r.error());
          return Next::kContinue;
        }
        EntryClass c = ClassifyEntry(e.name, e.regular);
        bool check = false;
        switch (c.kind) {
          case EntryKind::kPostgresDump:
            postgres.insert(c.label);
            // Before the manifest there is no telling which parts count, so a dump is tested
            // anyway. After it, PostgreSQL dumps are skipped when `postgres_read_by_loads` is set;
            // their bytes still pass through the outer gzip stream and its checksum.
            check = !manifest || (parts.postgres && !parts.postgres_read_by_loads);
            break;
          case EntryKind::kMongoArchive:
            mongo.insert(c.label);
            check = !manifest || parts.mongo;
            break;
          case EntryKind::kTokens:
            tokens = true;
            break;
          case EntryKind::kOther:
            break;
        }
        if (c.kind == EntryKind::kPostgresDump || c.kind == EntryKind::kMongoArchive) {
          if (!manifest)
            early.emplace_back(c, e.name);
          else if (auto r = listed(c, e.name); !r)
            return std::unexpected(r.error());
        }
        if (!check) return Next::kContinue;
        // A dump is a gzip stream inside the gzip stream. The outer checksum shows that the bytes
        // are as packed; reading the inner stream to its end shows whether the dump was whole when
        // it was packed. The counter sits on the compressed side, in the same unit as `e.size`.
        archive::GzipReader inner(
            CountingSource(e.read, on_check ? on_check(e.name, e.size) : core::CountBytes()));
        auto r = inner.Open();
        if (r) r = Drain(inner);
        // When the outer stream broke rather than this dump, Walk replaces this error with a
        // stream failure naming the entry.
        if (!r)
          return core::Wrapf(r.error(), "archive entry {} is damaged: {}", core::Quote(e.name));
        return Next::kContinue;
      },
      /*whole=*/true, stop);
  auto verify = [](core::Error e) {
    return std::unexpected(CheckFailure{CheckStage::kVerify, std::move(e)});
  };
  if (!walked) {
    if (own) return std::unexpected(*own);
    const auto& f = walked.error();
    // Before the manifest is known, damage reads as a manifest that cannot be read.
    if (!manifest || reading_manifest) {
      // A file that is not gzip at all ends up here, as "gzip reader" at the manifest stage, when
      // the manifest was to come from the archive; with a manifest given, the same file is worded
      // below as not gzip-compressed.
      core::Error e = f.error;
      if (f.stage == Stage::kGzipStart) e = f.error.wrap("gzip reader");
      return std::unexpected(CheckFailure{CheckStage::kManifest, e});
    }
    switch (f.stage) {
      case Stage::kOpen:
        return verify(f.error.wrap("open archive"));
      case Stage::kGzipStart:
        return verify(f.error.wrap("archive is not gzip-compressed"));
      case Stage::kStream:
        // The name is empty when the break came at a header or after the tar end, where there is
        // no entry to blame.
        if (!f.entry.empty())
          return verify(
              f.error.wrapped_as(fmt::format("archive is truncated or damaged in entry {}: {}",
                                             core::Quote(f.entry), f.error.text())));
        return verify(f.error.wrap("archive is truncated or damaged"));
      case Stage::kVisitor:
        return verify(f.error);
    }
  }
  if (!manifest)
    return std::unexpected(
        CheckFailure{CheckStage::kManifest, core::Error("manifest.yaml not found in archive")});
  // The other direction: what the manifest lists must have been met. With databases a and b listed
  // and only a's dump in the archive, the error names postgres/b.sql.gz. This waits for the end of
  // the walk, since a missing entry could still have come until then.
  if (parts.postgres)
    for (const auto& db : manifest->PostgresDBs)
      if (!postgres.contains(db))
        return verify(core::Error(
            fmt::format("manifest lists postgres database {} but the archive has no entry {}",
                        core::Quote(db), core::Quote("postgres/" + db + ".sql.gz"))));
  if (parts.mongo)
    for (const auto& db : manifest->MongoDBs)
      if (!mongo.contains(db))
        return verify(core::Error(
            fmt::format("manifest lists mongo database {} but the archive has no entry {}",
                        core::Quote(db), core::Quote("mongo/" + db + ".archive.gz"))));
  // Presence is what counts here: the content of the tokens entry is not tested beyond the outer
  // stream, and one the manifest does not mention is let pass.
  if (parts.tokens && manifest->HasTokens && !tokens)
    return verify(
        core::Error(fmt::format("manifest lists a tokens file but the archive has no entry {}",
                                core::Quote(TokensEntryName()))));
  return *manifest;
}

}  // namespace

core::Result<void> VerifyArchive(archive::ByteReader& archive, const backupManifest& manifest,
                                 VerifyParts parts, const CheckHook& on_check) {
  // With the manifest given no plan is needed, and the failure's stage is dropped because callers
  // get a plain error.
  auto r = Check(archive, manifest, parts, nullptr, nullptr, on_check);
  if (!r) return std::unexpected(r.error().error);
  return {};
}

std::expected<backupManifest, CheckFailure> CheckArchive(archive::ByteReader& archive,
                                                         const PlanParts& plan,
                                                         const std::atomic<bool>* stop,
                                                         const CheckHook& on_check) {
  // No manifest yet: Check takes it from the archive and then replaces the empty parts with what
  // `plan` returns.
  return Check(archive, std::nullopt, {}, &plan, stop, on_check);
}

core::Result<void> VerifyArchive(const std::string& archive_path, const backupManifest& manifest,
                                 VerifyParts parts) {
  auto archive = archive::FileReader::OpenRegular(archive_path);
  if (!archive) return core::Wrapf(archive.error(), "open archive: {}");
  return VerifyArchive(*archive, manifest, parts);
}

}  // namespace backup
