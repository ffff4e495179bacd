// restore --rehearse: the restore's own check and side loads, then each side
// copy counted against the backup's row counts and dropped. Nothing live is
// stopped, switched or touched.
#pragma once

#include "backup/archive/byte_reader.h"
#include "core/error.h"

namespace backup {

// Succeeds only when every selected part loaded and every count matched (or
// the archive has no counts to match, which it says).
core::Result<void> RehearseRestore(archive::ByteReader& archive, bool postgres, bool mongo);

}  // namespace backup
