/*
 * Packs a staging directory into a gzip-compressed tar, and reads such an archive back for its
 * manifest, for a caller's visitor or for a full check. Packing stacks tar on parallel gzip on an
 * atomic file and finishes them in that order. Reading goes through Walk, which streams the
 * archive and hands each entry to a visitor; its failures carry a stage, which the public
 * functions turn into their own wording. Each pass rewinds first, so one open reader can serve the
 * manifest read and then the verification that needs that manifest.
 */
#include "backup/archive.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "core/text.h"
#include "host/atomic_file.h"
#include "host/file_reader.h"
#include "host/gzip.h"
#include "host/parallel_gzip.h"
#include "host/tar_stream.h"
#include "host/tree_walk.h"

namespace backup {
namespace {

constexpr size_t kCopyBuffer = 64 * 1024;
// A manifest is a few hundred bytes; anything near this is not one.
constexpr size_t kMaxManifest = 1024 * 1024;

// Where a walk failed, so each caller can word it its own way.
enum class Stage { kOpen, kGzipStart, kStream, kVisitor };
// `entry` is filled in only when reading an entry's content fails. It stays empty for a bad header
// or a break after the last entry, and VerifyArchive chooses its message by that.
struct WalkFailure {
  Stage stage;
  core::Error error;
  std::string entry = {};  // the entry whose content the stream broke in
};
using WalkResult = std::expected<void, WalkFailure>;

// kStop ends the walk at once as a success, even with `whole`: the rest of the entry and the gzip
// trailer are then not read.
enum class Next { kContinue, kStop };
using Visitor = std::function<core::Result<Next>(ArchiveEntry&)>;

// One pass over the archive. A failure of the outer stream while a visitor
// reads an entry is reported as a stream failure even when the visitor
// passes it on as its own error. With `whole`, what a visitor leaves unread
// of an entry is read here (so damage there is put down to that entry), and
// the gzip stream is read past the tar end to its trailer so its checksum is
// checked.
WalkResult Walk(host::FileReader& file, const Visitor& visit, bool whole) {
  if (auto r = file.Rewind(); !r) return std::unexpected(WalkFailure{Stage::kOpen, r.error()});
  host::GzipReader gz([&](char* buf, size_t cap) { return file.Read(buf, cap); });
  if (auto r = gz.Open(); !r) return std::unexpected(WalkFailure{Stage::kGzipStart, r.error()});
  auto tar = host::TarReader::Open([&](char* buf, size_t cap) { return gz.Read(buf, cap); });
  if (!tar) return std::unexpected(WalkFailure{Stage::kStream, tar.error()});

  std::optional<core::Error> stream_error;
  while (true) {
    auto h = (*tar)->Next();
    if (!h) return std::unexpected(WalkFailure{Stage::kStream, h.error()});
    if (!*h) break;
    // A visitor can copy the read function and keep it past its turn, while it refers to locals of
    // Walk. The flag is shared by value, so a late call finds it false and returns before touching
    // them.
    auto valid = std::make_shared<bool>(true);
    ArchiveEntry entry;
    entry.name = (*h)->name;
    entry.regular = (*h)->type == host::TarHeader::Type::kRegular;
    entry.size = (*h)->size;
    entry.read = [&, valid](char* buf, size_t cap) -> core::Result<size_t> {
      if (!*valid) return core::Fail("archive entry read after its turn");
      auto n = (*tar)->Read(buf, cap);
      // Noted here as well as returned, so a visitor that rewords or drops the error cannot hide
      // that the outer stream broke.
      if (!n) stream_error = n.error();
      return n;
    };
    auto r = visit(entry);
    *valid = false;
    // Must come before the visitor's own result: when the outer stream breaks inside a dump, the
    // inner gzip reader in VerifyArchive fails too, and the dump would be blamed.
    if (stream_error)
      return std::unexpected(WalkFailure{Stage::kStream, *stream_error, entry.name});
    if (!r) return std::unexpected(WalkFailure{Stage::kVisitor, r.error()});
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

// Reads a source to its end, discarding the bytes.
core::Result<void> Drain(host::GzipReader& gz) {
  char buf[kCopyBuffer];
  while (true) {
    auto n = gz.Read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
  }
}

}  // namespace

// Each sink holds a reference to the layer below it, so file, gz and tar are declared in that
// order and destroyed in reverse.
core::Result<void> packArchive(const std::string& staging_dir, const std::string& archive_path) {
  auto file = host::AtomicFile::Create(archive_path, 0600);
  if (!file) return std::unexpected(file.error());
  host::ParallelGzipWriter gz([&](std::string_view d) { return file->Write(d); }, 6);
  auto tar = host::TarWriter::Open([&](std::string_view d) { return gz.Write(d); });
  if (!tar) return std::unexpected(tar.error());

  std::vector<char> buf(kCopyBuffer);
  auto walked = host::WalkTreeSorted(
      staging_dir, [&](const std::string& path, const std::string& rel) -> core::Result<void> {
        auto h = host::TarHeaderFromFile(path, rel);
        if (!h) return std::unexpected(h.error());
        if (h->type == host::TarHeader::Type::kOther)
          return core::Failf("{}: not a regular file or directory", path);
        if (auto r = (*tar)->WriteHeader(*h); !r) return r;
        if (h->type != host::TarHeader::Type::kRegular) return {};
        auto in = host::FileReader::Open(path);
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
        // Catches a change either way. With 100 bytes in the header, a file grown to 150 leaves
        // the loop before the excess chunk is written, and one cut to 60 ends with copied at 60;
        // both fail the pack.
        if (copied != h->size) return core::Failf("{}: file changed while it was packed", path);
        return {};
      });
  if (!walked) return walked;
  // The order matters: the tar end blocks still pass through gz, and the gzip trailer still passes
  // into the file. Commit comes last, so a failure in either step returns without it.
  if (auto r = (*tar)->Finish(); !r) return r;
  if (auto r = gz.Finish(); !r) return r;
  return file->Commit();
}

// Stops at the first manifest.yaml, so nothing after it is examined; a second one, or a bad outer
// checksum, is left for VerifyArchive to find.
core::Result<backupManifest> readManifestFromArchive(host::FileReader& archive) {
  std::optional<std::string> text;
  bool reading = false;
  auto walked = Walk(
      archive,
      [&](ArchiveEntry& e) -> core::Result<Next> {
        if (CleanEntryName(e.name) != "manifest.yaml") return Next::kContinue;
        // From here on a failure is worded as "read manifest"; a stream failure during the search
        // is passed on as it is.
        reading = true;
        std::string content;
        char buf[16 * 1024];
        while (true) {
          auto n = e.read(buf, sizeof buf);
          if (!n) return std::unexpected(n.error());
          if (*n == 0) break;
          // Tested before appending, so the text never outgrows the limit: exactly 1048576 bytes
          // pass, one more fails.
          if (content.size() + *n > kMaxManifest)
            return core::Failf("larger than {} bytes", kMaxManifest);
          content.append(buf, *n);
        }
        text = std::move(content);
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
  auto archive = host::FileReader::OpenRegular(archive_path);
  if (!archive) return std::unexpected(archive.error());
  return readManifestFromArchive(*archive);
}

core::Result<void> copyFile(const std::string& src, const std::string& dst, mode_t mode) {
  return host::CopyFileTo(src, dst, mode);
}

// The visitor may leave content unread, since the walk reads the rest. The outer checksum is
// reached only after the last entry, so an error can still follow visits that all succeeded.
core::Result<void> WalkArchive(host::FileReader& archive,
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
  auto archive = host::FileReader::OpenRegular(archive_path);
  if (!archive) return core::Wrapf(archive.error(), "open archive: {}");
  return WalkArchive(*archive, visit);
}

// VerifyArchive puts this under the inner gzip reader, so it counts a dump's compressed bytes.
// Errors and the final 0 pass through uncounted, and an empty `count` adds no wrapper.
ByteSource CountingSource(ByteSource source, core::CountBytes count) {
  if (!count) return source;
  return [source = std::move(source), count = std::move(count)](
             char* buf, size_t cap) -> core::Result<size_t> {
    auto n = source(buf, cap);
    if (n && *n > 0) count(*n);
    return n;
  };
}

// Works in two halves: during the walk entries are matched against the manifest and the chosen
// dumps decompressed, and afterwards the manifest is matched against the entries met. `parts`
// limits both, but the outer stream is read in full whatever it says.
core::Result<void> VerifyArchive(host::FileReader& archive, const backupManifest& manifest,
                                 VerifyParts parts, const CheckHook& on_check) {
  const std::set<std::string> listed_postgres(manifest.PostgresDBs.begin(),
                                              manifest.PostgresDBs.end());
  const std::set<std::string> listed_mongo(manifest.MongoDBs.begin(), manifest.MongoDBs.end());
  std::set<std::string> postgres, mongo;
  std::map<std::string, std::string> seen;  // cleaned name -> name as stored
  bool tokens = false;
  // A restore acts on each entry it meets: one the manifest does not list,
  // or a second one under the same name, would change what was verified.
  auto unlisted = [](const ArchiveEntry& e) {
    return core::Failf("archive entry {} is not listed in the manifest", core::Quote(e.name));
  };
  auto walked = Walk(
      archive,
      [&](ArchiveEntry& e) -> core::Result<Next> {
        std::string clean = CleanEntryName(e.name);
        // Keyed by the cleaned name, so two spellings that clean to the same path collide,
        // whatever their kind and whether or not their part was chosen.
        if (auto [it, fresh] = seen.emplace(clean, e.name); !fresh)
          return core::Failf("archive holds two entries named {}: {} and {}", core::Quote(clean),
                             core::Quote(it->second), core::Quote(e.name));
        EntryClass c = ClassifyEntry(e.name, e.regular);
        bool check = false;
        switch (c.kind) {
          case EntryKind::kPostgresDump:
            if (parts.postgres && !listed_postgres.contains(c.label)) return unlisted(e);
            postgres.insert(c.label);
            check = parts.postgres;
            break;
          case EntryKind::kMongoArchive:
            if (parts.mongo && !listed_mongo.contains(c.label)) return unlisted(e);
            mongo.insert(c.label);
            check = parts.mongo;
            break;
          case EntryKind::kTokens:
            tokens = true;
            break;
          case EntryKind::kOther:
            break;
        }
        // An entry passed over here is still read by Walk, which covers the outer stream but does
        // not decompress a dump inside it.
        if (!check) return Next::kContinue;
        host::GzipReader inner(
            CountingSource(e.read, on_check ? on_check(e.name, e.size) : core::CountBytes()));
        // Open checks only the header; reading to the end is what makes the reader compare the
        // dump's own checksum and length.
        auto r = inner.Open();
        if (r) r = Drain(inner);
        if (!r)
          return core::Wrapf(r.error(), "archive entry {} is damaged: {}", core::Quote(e.name));
        return Next::kContinue;
      },
      /*whole=*/true);
  if (!walked) {
    const auto& f = walked.error();
    switch (f.stage) {
      case Stage::kOpen:
        return core::Wrapf(f.error, "open archive: {}");
      case Stage::kGzipStart:
        return core::Wrapf(f.error, "archive is not gzip-compressed: {}");
      case Stage::kStream:
        if (!f.entry.empty())
          return core::Wrapf(f.error, "archive is truncated or damaged in entry {}: {}",
                             core::Quote(f.entry));
        return core::Wrapf(f.error, "archive is truncated or damaged: {}");
      case Stage::kVisitor:
        return std::unexpected(f.error);
    }
  }
  // Only after the walk are the sets complete, as a listed database may be stored anywhere in the
  // archive. With a and b listed and only a stored, the walk passes and b is reported here.
  if (parts.postgres)
    for (const auto& db : manifest.PostgresDBs)
      if (!postgres.contains(db))
        return core::Failf("manifest lists postgres database {} but the archive has no entry {}",
                           core::Quote(db), core::Quote("postgres/" + db + ".sql.gz"));
  if (parts.mongo)
    for (const auto& db : manifest.MongoDBs)
      if (!mongo.contains(db))
        return core::Failf("manifest lists mongo database {} but the archive has no entry {}",
                           core::Quote(db), core::Quote("mongo/" + db + ".archive.gz"));
  if (parts.tokens && manifest.HasTokens && !tokens)
    return core::Failf("manifest lists a tokens file but the archive has no entry {}",
                       core::Quote(TokensEntryName()));
  return {};
}

core::Result<void> VerifyArchive(const std::string& archive_path, const backupManifest& manifest,
                                 VerifyParts parts) {
  auto archive = host::FileReader::OpenRegular(archive_path);
  if (!archive) return core::Wrapf(archive.error(), "open archive: {}");
  return VerifyArchive(*archive, manifest, parts);
}

}  // namespace backup
