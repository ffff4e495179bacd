// Archives as objects directly under a prefix of a bucket in an S3 store.
#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "backup/storage/storage.h"
#include "objstore/s3_client.h"

namespace backup::storage {

class S3Storage : public Storage {
 public:
  // `prefix` is empty or ends in '/'.
  S3Storage(std::shared_ptr<objstore::S3Client> client, std::string bucket, std::string prefix)
      : client_(std::move(client)), bucket_(std::move(bucket)), prefix_(std::move(prefix)) {}

  std::string Kind() const override { return "s3"; }
  std::string Place() const override { return bucket_; }
  std::string Where(const std::string& name) const override;
  core::Result<std::unique_ptr<ArchiveWriter>> Create(const std::string& name,
                                                      uint64_t estimated_size) override;
  core::Result<std::unique_ptr<archive::ByteReader>> Open(const std::string& name) override;
  // Only names with a time stamp (oxa-backup-YYYYmmdd-HHMMSS…), timed by it:
  // the store's own dates change when an object is copied.
  core::Result<std::vector<StoredArchive>> ListArchives() override;
  core::Result<void> Remove(const std::string& name) override;
  // Aborts the uploads that runs killed outright left open (see StaleUploads).
  void RemoveLeftovers(const std::string&, std::vector<std::string>& problems) override;

 private:
  std::shared_ptr<objstore::S3Client> client_;
  std::string bucket_, prefix_;
};

// A time as the store writes it, 2027-01-01T00:18:45.123Z (UTC).
std::optional<time_t> StoreTime(std::string_view text);

// Of the unfinished uploads under `prefix`, those of a time-stamped archive
// name directly in it, or of `name`, that began a day or more before `now`:
// a younger one may belong to a run still under way, on this host or another
// sharing the prefix.
std::vector<objstore::MultipartUpload> StaleUploads(
    const std::vector<objstore::MultipartUpload>& uploads, const std::string& prefix,
    const std::string& name, time_t now);

}  // namespace backup::storage
