/*
 * Keeps archives as objects under one bucket and prefix: a name handed in is appended to the
 * prefix, and listing strips it again. Writers and readers share ownership of the client, so it
 * lives on while they need it. An archive's age is taken from the stamp in its name, an unfinished
 * upload's from the start time the store reports. The clean-up of leftovers aborts only uploads
 * that match a backup's name and began at least a day ago.
 */
#include "backup/storage/s3/s3_storage.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "backup/storage/archive_names.h"
#include "console/log.h"
#include "objstore/object_reader.h"
#include "objstore/object_writer.h"

namespace backup::storage {
namespace {

// A multipart upload that completes only on Commit. Aborted once it has
// completed (the interrupt clean-up came too late to stop it), the object
// is deleted again: a run that exits as interrupted leaves nothing.
class S3Writer : public ArchiveWriter {
 public:
  S3Writer(std::shared_ptr<objstore::S3Client> client, std::string bucket, std::string key,
           std::unique_ptr<objstore::ObjectWriter> writer)
      : client_(std::move(client)),
        bucket_(std::move(bucket)),
        key_(std::move(key)),
        writer_(std::move(writer)) {}
  core::Result<void> Write(std::string_view data) override { return writer_->Write(data); }
  core::Result<void> Commit() override {
    if (aborted_) return core::Fail("aborted");
    // Runs without the lock, so an Abort arriving meanwhile does not wait on mu_ for the
    // completion to end.
    auto r = writer_->Commit();
    if (!r) return r;
    // Abort sets aborted_ before it takes the lock, and committed_ changes only under it, so
    // whichever side locks second sees the other's mark and has the object deleted.
    std::lock_guard lock(mu_);
    committed_ = true;
    if (aborted_) {
      DeleteCommitted();
      return core::Fail("aborted");
    }
    return {};
  }
  void Abort() override {
    aborted_ = true;
    writer_->Abort();
    std::lock_guard lock(mu_);
    if (committed_) DeleteCommitted();
  }

 private:
  // Called with mu_ held. Both Commit and Abort can get here; deleted_ is set before the request,
  // so a failed delete is logged once and not tried again.
  void DeleteCommitted() {
    if (deleted_) return;
    deleted_ = true;
    if (auto r = client_->DeleteObject(bucket_, key_); !r)
      console::Errorf("Failed to remove s3://{}/{} after the backup was stopped: {}", bucket_, key_,
                      r.error().text());
  }

  std::shared_ptr<objstore::S3Client> client_;
  std::string bucket_, key_;
  std::unique_ptr<objstore::ObjectWriter> writer_;
  std::atomic<bool> aborted_{false};
  std::mutex mu_;
  bool committed_ = false, deleted_ = false;
};

class S3Reader : public archive::ByteReader {
 public:
  S3Reader(std::shared_ptr<objstore::S3Client> client, objstore::ObjectReader reader)
      : client_(std::move(client)), reader_(std::move(reader)) {}
  core::Result<size_t> Read(char* buf, size_t cap) override { return reader_.Read(buf, cap); }
  core::Result<void> Rewind() override { return reader_.Rewind(); }
  core::Result<std::unique_ptr<ByteReader>> CloneReader() const override {
    auto clone = reader_.Clone();
    if (!clone) return std::unexpected(clone.error());
    return std::make_unique<S3Reader>(client_, std::move(*clone));
  }
  core::Result<uint64_t> Size() const override { return reader_.Size(); }

 private:
  std::shared_ptr<objstore::S3Client> client_;  // outlives the reader
  objstore::ObjectReader reader_;
};

}  // namespace

std::string S3Storage::Where(const std::string& name) const {
  return "s3://" + bucket_ + "/" + prefix_ + name;
}

core::Result<std::unique_ptr<ArchiveWriter>> S3Storage::Create(const std::string& name,
                                                               uint64_t estimated_size) {
  objstore::WriterOptions options;
  // The part size is fixed before the first byte, from the estimate alone.
  options.part_size = objstore::ChoosePartSize(estimated_size);
  auto writer = objstore::ObjectWriter::Start(*client_, bucket_, prefix_ + name, options);
  if (!writer) return std::unexpected(writer.error());
  return std::make_unique<S3Writer>(client_, bucket_, prefix_ + name, std::move(*writer));
}

core::Result<std::unique_ptr<archive::ByteReader>> S3Storage::Open(const std::string& name) {
  auto reader = objstore::ObjectReader::Open(*client_, bucket_, prefix_ + name);
  if (!reader) return std::unexpected(reader.error());
  return std::make_unique<S3Reader>(client_, std::move(*reader));
}

core::Result<std::vector<StoredArchive>> S3Storage::ListArchives() {
  auto objects = client_->ListObjects(bucket_, prefix_);
  if (!objects) return std::unexpected(objects.error());
  std::vector<StoredArchive> out;
  for (const auto& o : *objects) {
    if (!o.key.starts_with(prefix_)) continue;
    std::string name = o.key.substr(prefix_.size());
    // This also drops deeper levels, as a name with '/' is refused: prefix a/ and key
    // a/b/oxa-backup-x.tar.gz leave b/oxa-backup-x.tar.gz.
    if (!IsArchiveName(name)) continue;
    auto when = ArchiveNameTime(name);
    // A name without a valid stamp, such as oxa-backup-manual.tar.gz, is left out because the time
    // reported here comes from the name.
    if (!when) continue;
    out.push_back({.name = name, .time = {static_cast<int64_t>(*when), 0}});
  }
  // Stamps have a fixed width, so name order is also the order of their dates.
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.name < b.name; });
  return out;
}

core::Result<void> S3Storage::Remove(const std::string& name) {
  return client_->DeleteObject(bucket_, prefix_ + name);
}

void S3Storage::RemoveLeftovers(const std::string& name, std::vector<std::string>& problems) {
  auto uploads = client_->ListMultipartUploads(bucket_, prefix_);
  if (!uploads) {
    problems.push_back(uploads.error().text());
    return;
  }
  for (const auto& u : StaleUploads(*uploads, prefix_, name, ::time(nullptr))) {
    if (auto r = client_->AbortMultipartUpload(bucket_, u.key, u.upload_id); !r) {
      problems.push_back(r.error().text());
      continue;
    }
    console::Infof("Aborted the unfinished upload of an interrupted backup: s3://{}/{} (upload {})",
                   bucket_, u.key, u.upload_id);
  }
}

// Gives none if a character is out of place. The shortest form, as in 2026-02-03T04:05:06Z, has 20
// characters, and checking that length first keeps the fixed indexes in range.
std::optional<time_t> StoreTime(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS, then optional fractions, then Z.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text.back() != 'Z')
    return std::nullopt;
  auto number = [&](size_t at, size_t len) -> std::optional<int> {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  auto year = number(0, 4), mon = number(5, 2), day = number(8, 2), hour = number(11, 2),
       min = number(14, 2), sec = number(17, 2);
  if (!year || !mon || !day || !hour || !min || !sec) return std::nullopt;
  // What lies between the seconds and the Z: 2026-02-03T04:05:06.123Z has 24 characters, so this
  // takes four, .123. They are checked, then dropped.
  std::string_view rest = text.substr(19, text.size() - 20);
  if (!rest.empty() &&
      (rest[0] != '.' || rest.size() == 1 ||
       !std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; })))
    return std::nullopt;
  if (*mon < 1 || *mon > 12 || *day < 1 || *day > 31 || *hour > 23 || *min > 59 || *sec > 60)
    return std::nullopt;
  struct tm tm {};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *mon - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *min;
  tm.tm_sec = *sec;
  // timegm and not mktime: the Z means UTC, while archive names carry local time.
  return ::timegm(&tm);
}

std::vector<objstore::MultipartUpload> StaleUploads(
    const std::vector<objstore::MultipartUpload>& uploads, const std::string& prefix,
    const std::string& name, time_t now) {
  constexpr time_t kDay = 24 * 60 * 60;
  std::vector<objstore::MultipartUpload> out;
  for (const auto& u : uploads) {
    if (!u.key.starts_with(prefix)) continue;
    std::string own = u.key.substr(prefix.size());
    // An upload qualifies by having exactly the given name or a default name with a valid stamp;
    // others under the prefix are left alone.
    if (own != name && !(IsArchiveName(own) && ArchiveNameTime(own))) continue;
    auto began = StoreTime(u.initiated);
    // An unreadable start time spares the upload, and a younger one may still be in progress. With
    // now at 200000 the limit is 113600: a start at 113600 is taken, one at 113601 is not.
    if (!began || *began > now - kDay) continue;
    out.push_back(u);
  }
  return out;
}

}  // namespace backup::storage
