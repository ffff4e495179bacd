/*
 * Collects the retired names of the loads that replaced a live database, drops them one after
 * another in the background, and leaves the printing to Report.
 */
#include "backup/restore/replaced_drops.h"

#include "console/log.h"
#include "core/text.h"

namespace backup::restore {

ReplacedDrops::ReplacedDrops(const std::vector<SideLoad>& loads) {
  for (const auto& l : loads)
    if (l.live_exists) retired_.push_back(l.retired);
  // Sized before the thread starts: it fills the slots by index, and Report reads them only after
  // the join.
  dropped_.resize(retired_.size());
  if (!retired_.empty())
    thread_ = std::jthread([this] {
      for (size_t i = 0; i < retired_.size(); ++i) dropped_[i] = dropPostgresDB(retired_[i]);
    });
}

void ReplacedDrops::Report() {
  if (retired_.empty()) return;
  console::Stepf("Dropping the replaced databases");
  thread_.join();
  for (size_t i = 0; i < retired_.size(); ++i) {
    if (!dropped_[i])
      console::Warnf("Could not drop the replaced database {}: {}; the next restore removes it",
                     core::Quote(retired_[i]), dropped_[i].error().text());
    else
      console::Successf("Dropped {}", retired_[i]);
  }
}

}  // namespace backup::restore
