#pragma once

#include <string_view>

#include "core/error.h"

namespace command {

// For commands whose flow this build does not carry yet: fail honestly.
inline core::Result<void> NotAvailableYet(std::string_view command) {
  return core::Failf("the {} command is not available in this build yet", command);
}

}  // namespace command
