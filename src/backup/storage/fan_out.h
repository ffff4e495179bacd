// One archive written to several places at once (a backup with --copy-to):
// all of them get it, or none keeps it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backup/storage/storage.h"

namespace backup::storage {

struct FanOutTarget {
  std::unique_ptr<ArchiveWriter> writer;
  Storage* place = nullptr;
  std::string name;
};

// Every byte goes to every target. Commit publishes them in the given order;
// when one fails, those already published are removed again and the rest
// aborted, so no place holds an archive the backup reports as failed. Put
// the target whose commit is likeliest to fail (the store) first.
std::unique_ptr<ArchiveWriter> FanOut(std::vector<FanOutTarget> targets);

}  // namespace backup::storage
