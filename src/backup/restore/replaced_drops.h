// The databases a switch replaced hold the data as it was before the
// restore; once the restore is done nothing uses them.
#pragma once

#include <string>
#include <thread>
#include <vector>

#include "backup/databases/db_dump.h"
#include "core/error.h"

namespace backup::restore {

// Drops the replaced databases of `loads` on a thread of its own, while the
// services start: PostgreSQL's drop waits for a checkpoint that writes out
// what the loads left in memory, seconds per GiB that need not add to the
// restore. Prints nothing until Report.
class ReplacedDrops {
 public:
  explicit ReplacedDrops(const std::vector<SideLoad>& loads);
  ReplacedDrops(const ReplacedDrops&) = delete;
  ReplacedDrops& operator=(const ReplacedDrops&) = delete;

  // Waits for the drops and says how each went.
  void Report();

 private:
  std::vector<std::string> retired_;
  std::vector<core::Result<void>> dropped_;
  std::jthread thread_;  // last: joined before what it writes goes
};

}  // namespace backup::restore
