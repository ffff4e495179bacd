// Where the operator said an archive is or goes: a local path, or an object
// store address, s3://BUCKET/PREFIX/ (the archive's default name inside the
// prefix) or s3://BUCKET/KEY.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "backup/storage/storage.h"
#include "core/error.h"

namespace backup::storage {

inline constexpr const char* kDefaultBackupDir = "/var/backups/oxa";

struct Location {
  enum class Kind { kLocal, kS3 };
  Kind kind = Kind::kLocal;
  std::string dir;     // local: the directory as given ("" for the working directory)
  std::string bucket;  // s3
  std::string prefix;  // s3: empty or ending in '/'
  std::string name;    // the archive's file name; empty: a place without one
  bool IsS3() const { return kind == Kind::kS3; }
};

// A local path ("": the default directory, no name) or an s3:// address.
// A path or address ending in '/' names a place without a file name.
core::Result<Location> ParseLocation(std::string_view text);

// The place's storage: for the store, with the settings and credentials the
// AWS conventions find (their warnings are logged).
core::Result<std::unique_ptr<Storage>> OpenStorage(const Location& where);

}  // namespace backup::storage
