// Archives as objects directly under a prefix of a bucket in an S3 store.
#pragma once

#include <memory>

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
  void RemoveLeftovers(const std::string&, std::vector<std::string>&) override {}

 private:
  std::shared_ptr<objstore::S3Client> client_;
  std::string bucket_, prefix_;
};

}  // namespace backup::storage
