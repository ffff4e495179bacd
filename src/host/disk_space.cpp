/*
 * Measures the free space on the file system under an existing path, and climbs from a path not
 * yet created to an ancestor that can be measured.
 */
#include "host/disk_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace host {

core::Result<DiskSpace> SpaceOf(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0)
    return core::Failf("statvfs {}: {}", path, std::strerror(errno));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::Failf("stat {}: {}", path, std::strerror(errno));
  // Widened before multiplying, since blocks times fragment size can pass 32 bits.
  return DiskSpace{.available = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize,
                   .device = static_cast<uint64_t>(st.st_dev)};
}

std::string NearestExisting(const std::string& path) {
  std::filesystem::path p = path.empty() ? "." : path;
  std::error_code ec;
  while (!std::filesystem::exists(p, ec)) {
    auto parent = p.parent_path();
    // a/b becomes a, then an empty parent, which stands for the working directory.
    if (parent.empty()) return ".";
    if (parent == p) break;
    p = parent;
  }
  return p.string();
}

}  // namespace host
