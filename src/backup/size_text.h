// Byte counts as operators read them in log lines.
#pragma once

#include <cstdint>
#include <string>

namespace backup {

// One decimal in the largest of KB, MB and GB (units of 1024) that keeps the
// number at 1 or more: "512.0 KB", "1.5 MB", "2.0 GB".
std::string SizeText(uint64_t bytes);

}  // namespace backup
