// Where an archive lives: a directory on this host or a prefix in an object
// store. Create, read, list and remove speak of archives by their file name
// within that place; nothing above this knows which kind it is.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backup/archive/byte_reader.h"
#include "core/error.h"

namespace backup::storage {

// An archive being written. Nothing is visible at its place until Commit
// succeeds; destroyed before that, it is aborted.
class ArchiveWriter {
 public:
  virtual ~ArchiveWriter() = default;
  virtual core::Result<void> Write(std::string_view data) = 0;
  // Publishes the archive whole.
  virtual core::Result<void> Commit() = 0;
  // Safe from the interrupt clean-up's thread while Write or Commit runs:
  // whatever was written is withdrawn and never appears.
  virtual void Abort() = 0;
};

// When an archive was made, for the "N days or older" rule of rotation.
struct Moment {
  int64_t sec = 0;
  int64_t nsec = 0;
  auto operator<=>(const Moment&) const = default;
};

struct StoredArchive {
  std::string name;
  Moment time;
  std::string problem;  // why its time could not be read; empty when it could
};

class Storage {
 public:
  virtual ~Storage() = default;

  // "local" or "s3", and the place as monitoring shows it (the directory or
  // the bucket).
  virtual std::string Kind() const = 0;
  virtual std::string Place() const = 0;
  // The archive's full address, for messages: a path or an s3:// URL.
  virtual std::string Where(const std::string& name) const = 0;

  // `estimated_size` (0: unknown) sizes the transfer where that matters.
  virtual core::Result<std::unique_ptr<ArchiveWriter>> Create(const std::string& name,
                                                              uint64_t estimated_size) = 0;
  virtual core::Result<std::unique_ptr<archive::ByteReader>> Open(const std::string& name) = 0;
  // The backup archives directly at the place (not below it), named
  // oxa-backup-*.tar.gz or oxa-backup-*.tar.gz.age, in name order.
  virtual core::Result<std::vector<StoredArchive>> ListArchives() = 0;
  virtual core::Result<void> Remove(const std::string& name) = 0;
  // What earlier runs killed outright (power loss, SIGKILL) left behind
  // beside `name`; each failure is added to `problems`.
  virtual void RemoveLeftovers(const std::string& name, std::vector<std::string>& problems) = 0;
};

}  // namespace backup::storage
