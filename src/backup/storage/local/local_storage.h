// Archives in a directory of this host.
#pragma once

#include "backup/storage/storage.h"

namespace backup::storage {

class LocalStorage : public Storage {
 public:
  // `dir` as the operator named it ("" for the working directory).
  explicit LocalStorage(std::string dir) : dir_(std::move(dir)) {}

  std::string Kind() const override { return "local"; }
  std::string Place() const override;
  std::string Where(const std::string& name) const override;
  core::Result<std::unique_ptr<ArchiveWriter>> Create(const std::string& name,
                                                      uint64_t estimated_size) override;
  core::Result<std::unique_ptr<archive::ByteReader>> Open(const std::string& name) override;
  core::Result<std::vector<StoredArchive>> ListArchives() override;
  core::Result<void> Remove(const std::string& name) override;
  void RemoveLeftovers(const std::string& name, std::vector<std::string>& problems) override;

 private:
  std::string dir_;
};

}  // namespace backup::storage
