// The age program, which does the encryption: archives stay readable with
// the standard tool alone.
#pragma once

#include <string>

#include "core/error.h"

namespace backup::crypt {

inline constexpr const char* kAgeProgram = "age";

// A clear error, before anything is written, when age is not installed.
core::Result<void> CheckAgeAvailable();

}  // namespace backup::crypt
