// The newest backup archive at a place: what a scheduled rehearsal proves.
#pragma once

#include <string>

#include "core/error.h"

namespace backup {

// `place`: a directory or s3://BUCKET/PREFIX/ (a trailing '/' is implied).
// Returns the address of the oxa-backup-* archive (plain or .age) whose name
// carries the latest time stamp; a place with none is an error.
core::Result<std::string> LatestArchive(const std::string& place);

}  // namespace backup
