// The hook through which a lower layer tells how far a long step is, without
// knowing who shows it.
#pragma once

#include <cstdint>
#include <functional>

namespace core {

// Called with each piece of bytes a step moves (read, written). Empty: nobody
// is counting. Called on whatever thread does the work; must be cheap.
using CountBytes = std::function<void(uint64_t n)>;

}  // namespace core
