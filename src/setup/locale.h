// Making sure the host has a usable locale before anything else is installed.
#pragma once

#include <string>

#include "core/error.h"

namespace setup {

core::Result<void> reconfigureLocales();
std::string systemDefaultLocale();

}  // namespace setup
