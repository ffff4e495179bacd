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
    auto r = writer_->Commit();
    if (!r) return r;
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
    if (!IsArchiveName(name)) continue;
    auto when = ArchiveNameTime(name);
    if (!when) continue;
    out.push_back({.name = name, .time = {static_cast<int64_t>(*when), 0}});
  }
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.name < b.name; });
  return out;
}

core::Result<void> S3Storage::Remove(const std::string& name) {
  return client_->DeleteObject(bucket_, prefix_ + name);
}

}  // namespace backup::storage
