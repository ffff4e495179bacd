// restore --rehearse: the restore's own check and side loads, then each side
// copy counted against the backup's row counts and dropped. Nothing live is
// stopped, switched or touched.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "backup/archive/byte_reader.h"
#include "core/error.h"

namespace backup {

// Succeeds only when every selected part loaded and every count matched (or
// the archive has no counts to match, which it says).
// What the caller's metrics need, filled in as far as the rehearsal got.
struct RehearsalReport {
  std::string created_at;              // the manifest's, once the plan was read
  uint64_t rows_compared = 0;          // archived rows of the tables compared
  std::function<void()> on_interrupt;  // run by the interrupt's clean-up, last
};
core::Result<void> RehearseRestore(archive::ByteReader& archive, bool postgres, bool mongo,
                                   RehearsalReport* report = nullptr);

}  // namespace backup
