#include "backup/restore/side_loads.h"

#include "backup/backup.h"
#include "console/log.h"
#include "core/text.h"
#include "host/output_file.h"
#include "host/temp_dir.h"

namespace backup::restore {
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

core::Result<void> CopyToFile(const ByteSource& src, const std::string& path) {
  auto file = host::OutputFile::Create(path, 0600);
  if (!file) return std::unexpected(file.error());
  char buf[64 * 1024];
  while (true) {
    auto n = src(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (auto r = file->Write(std::string_view(buf, *n)); !r) return r;
  }
  return file->Complete();
}

// One walk of the archive, entry by entry, into `loads`.
class Loader {
 public:
  Loader(const RestoreParts& parts, BackgroundCheck& check, Undo& undo, std::string staging)
      : parts_(parts), check_(check), undo_(undo), staging_(std::move(staging)) {}

  core::Result<void> Visit(ArchiveEntry& e) {
    auto cls = ClassifyEntry(e.name, e.regular);
    // The check runs beside the loads: once it has failed, the load in
    // progress stops.
    ByteSource read = [&](char* buf, size_t cap) -> core::Result<size_t> {
      if (check_.Failed()) return core::Fail("archive verification failed");
      auto n = e.read(buf, cap);
      if (!n) damaged_ = true;
      return n;
    };
    switch (cls.kind) {
      case EntryKind::kPostgresDump:
        if (!parts_.postgres) return {};
        return LoadPostgres(e, cls.label, read);
      case EntryKind::kMongoArchive:
        if (!parts_.mongo) return {};
        return StageMongo(cls.label, read);
      case EntryKind::kTokens:
        if (!parts_.tokens) return {};
        return ReadTokens(read);
      case EntryKind::kOther:
        return {};
    }
    return {};
  }

  // The archive broke under a load: the check says where.
  bool damaged() const { return damaged_; }
  SideLoads& loads() { return loads_; }

 private:
  core::Result<void> LoadPostgres(const ArchiveEntry& e, const std::string& db,
                                  const ByteSource& read) {
    console::Stepf("Loading PostgreSQL database {} beside the live one", db);
    bool broken = false;
    auto load = loadPostgresSide(
        db, read, [&](const std::string& side) { undo_.Made(side); }, &broken,
        e.size > 0 ? static_cast<uint64_t>(e.size) : 0);
    if (!load && broken) {
      // A dump that cannot be read to its end is a damaged archive,
      // whichever database it holds: nothing is switched.
      damaged_ = true;
      return core::Wrapf(load.error(), "archive entry {} is damaged: {}", core::Quote(e.name));
    }
    if (!load) {
      if (db == kMainDB) return core::Wrapf(load.error(), "failed to restore postgres {}: {}", db);
      auto side = sideDBName(db);
      console::Warnf("Failed to restore postgres {}: {} — keeping the current {}", db,
                     load.error().text(), db);
      if (side && DropSides({*side}, 1).empty()) undo_.Forget(*side);
      undo_.Kept("postgres " + db, load.error().wrap("failed to restore postgres " + db));
      return {};
    }
    console::Successf("Loaded {} into {}", db, load->side);
    loads_.postgres.push_back(*load);
    return {};
  }

  core::Result<void> StageMongo(const std::string& db, const ByteSource& read) {
    std::string path = fmt::format("{}/mongo-{}.archive.gz", staging_, loads_.mongo.size() + 1);
    if (auto r = CopyToFile(read, path); !r)
      return core::Wrapf(r.error(), "failed to stage mongo {}: {}", db);
    console::Infof("Staged mongo {} for after the switch", db);
    loads_.mongo.push_back({db, path});
    return {};
  }

  core::Result<void> ReadTokens(const ByteSource& read) {
    auto text = ReadSmall(read, kMaxTokenFile);
    if (!text) return core::Wrapf(text.error(), "failed to read tokens: {}");
    loads_.tokens = std::move(*text);
    return {};
  }

  const RestoreParts& parts_;
  BackgroundCheck& check_;
  Undo& undo_;
  std::string staging_;
  SideLoads loads_;
  bool damaged_ = false;
};

// Nothing is switched unless the whole archive passed; the loads' own
// failure otherwise.
core::Result<void> Verdict(const core::Result<void>& walked, bool damaged, BackgroundCheck& check,
                           Undo& undo) {
  // A load that failed on its own need not wait for the rest of the check.
  if (!walked && !damaged) check.Stop();
  const auto& checked = check.Result();
  if (!checked && !check.Stopped())
    return NothingChanged(undo, checked.error().error, "archive verification failed");
  if (!walked && damaged)
    return NothingChanged(undo, walked.error(), "archive verification failed");
  if (!walked) {
    // The loads' own words: a failed main database says which one.
    DropSidesOf(undo);
    const core::Error& e = walked.error();
    return std::unexpected(e.wrapped_as(fmt::format("{}; nothing was changed", e.text())));
  }
  console::Successf("Archive verified");
  return {};
}

}  // namespace

core::Result<SideLoads> LoadBesideLive(archive::ByteReader& archive, CheckedPlan& plan,
                                       Undo& undo) {
  if (plan.parts().mongo) {
    auto dir = host::MakeTempDir("oxa-restore-");
    if (!dir) return core::Wrapf(dir.error(), "failed to create temp dir: {}");
    undo.SetStaging(*dir);
  }
  Loader loader(plan.parts(), plan.check(), undo, undo.Staging());
  auto walked = WalkArchive(archive, [&](ArchiveEntry& e) { return loader.Visit(e); });
  if (auto r = Verdict(walked, loader.damaged(), plan.check(), undo); !r)
    return std::unexpected(r.error());
  return std::move(loader.loads());
}

}  // namespace backup::restore
