/*
 * Divides by the largest 1024-based unit the count reaches; anything under 1 MiB falls to KB, so
 * 512 bytes gives 0.5.
 */
#include "backup/size_text.h"

#include "core/text.h"

namespace backup {

std::string SizeText(uint64_t bytes) {
  constexpr double kKiB = 1024.0, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  double b = static_cast<double>(bytes);
  if (b >= kGiB) return core::OneDecimal(b / kGiB) + " GB";
  if (b >= kMiB) return core::OneDecimal(b / kMiB) + " MB";
  return core::OneDecimal(b / kKiB) + " KB";
}

}  // namespace backup
