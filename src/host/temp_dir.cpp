/*
 * Picks the directory for temporary files, creates uniquely named directories in it and removes
 * whole trees; a failed creation or removal comes back as an error naming the path.
 */
#include "host/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace host {

std::string TempRoot() {
  const char* env = std::getenv("TMPDIR");
  return env && *env ? env : "/tmp";
}

core::Result<std::string> MakeTempDir(const std::string& prefix) {
  std::string dir = TempRoot();
  std::string tmpl = dir + "/" + prefix + "XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable, null-terminated copy; tmpl
  // keeps the pattern for the error text.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr)
    return core::Failf("mkdirtemp {}: {}", tmpl, std::strerror(errno));
  return std::string(name.data());
}

core::Result<void> RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return core::Failf("remove {}: {}", path, ec.message());
  return {};
}

}  // namespace host
