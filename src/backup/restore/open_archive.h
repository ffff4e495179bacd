// Opens the archive a restore or a check reads, wherever it lives, and
// decrypts it on the way when it is encrypted.
#pragma once

#include <memory>
#include <string>

#include "backup/archive/byte_reader.h"
#include "backup/storage/storage.h"
#include "core/error.h"

namespace backup {

struct OpenedArchive {
  std::unique_ptr<storage::Storage> place;  // outlives the reader
  std::unique_ptr<archive::ByteReader> reader;
  std::string where;  // for messages
};

// Where it went wrong: the archive cannot be reached, or it cannot be read
// as an archive (encrypted without a usable identity, say).
enum class OpenStage { kAccess, kRead };
struct OpenFailure {
  OpenStage stage;
  core::Error error;
};

// `location`: a local path or s3://BUCKET/KEY. `identity_file` (may be
// empty) opens an encrypted archive; one that is encrypted without it, or
// that the identity does not open, is refused here, before anything reads on.
std::expected<OpenedArchive, OpenFailure> OpenArchive(const std::string& location,
                                                      const std::string& identity_file);

// The error with the wording restore and verify-only have always used.
core::Error OpenFailureError(const OpenFailure& f);

}  // namespace backup
