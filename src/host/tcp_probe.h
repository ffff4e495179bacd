#pragma once

#include <chrono>

#include "core/error.h"

namespace host {

// One TCP connect to 127.0.0.1:port; closes at once and sends nothing.
core::Result<void> ProbeLocalPort(int port, std::chrono::milliseconds timeout);

}  // namespace host
