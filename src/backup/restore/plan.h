// A restore's first step: the archive's one pass starts on a second reader
// of it, and the plan is made from its manifest as soon as the pass meets it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/archive/byte_reader.h"
#include "backup/restore/background_check.h"
#include "core/error.h"

namespace backup::restore {

// The parts the operator asked for, narrowed to what the archive holds.
struct RestoreParts {
  bool postgres, mongo, tokens;
};

// The running check and the plan it made. The check goes on while the loads
// read the archive; nothing may be switched before it has passed.
class CheckedPlan {
 public:
  CheckedPlan(std::unique_ptr<archive::ByteReader> second, RestoreParts wanted);
  CheckedPlan(const CheckedPlan&) = delete;
  CheckedPlan& operator=(const CheckedPlan&) = delete;

  const RestoreParts& parts() const { return parts_; }
  // Every PostgreSQL database the archive holds, selected or not.
  const std::vector<std::string>& postgres_dbs() const { return postgres_dbs_; }
  BackgroundCheck& check() { return *check_; }

 private:
  // Declared before the check, which reads it until it is gone.
  std::unique_ptr<archive::ByteReader> second_;
  RestoreParts parts_;
  std::vector<std::string> postgres_dbs_;
  std::optional<BackgroundCheck> check_;
};

// Starts the check of `archive` (which must outlive the result) and waits
// for its plan. An error means nothing was changed.
core::Result<std::unique_ptr<CheckedPlan>> CheckAndPlan(archive::ByteReader& archive,
                                                        RestoreParts wanted);

}  // namespace backup::restore
