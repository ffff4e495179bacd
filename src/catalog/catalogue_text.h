#pragma once

#include <string_view>

namespace catalog {

// The built-in service catalogue.
extern const std::string_view kCatalogueText;

}  // namespace catalog
