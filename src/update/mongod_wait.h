// After its package was upgraded, the MongoDB server must come back before
// the update goes on: a step of the update, asked of the service manager.
#pragma once

#include <chrono>

#include "core/error.h"

namespace update {

inline constexpr const char* kMongodUnit = "mongod.service";

// How long the server gets to come back after its package was upgraded.
struct MongodWait {
  int attempts = 60;
  std::chrono::milliseconds pause{1000};
  std::chrono::seconds question_limit{5};
};

core::Result<void> waitForMongod(const MongodWait& wait = {});

}  // namespace update
