// Private temporary directories and recursive removal.
#pragma once

#include <string>

#include "core/error.h"

namespace host {

// $TMPDIR when set and not empty, else /tmp.
std::string TempRoot();

// A new directory (mode 0700) named PREFIX + random suffix in TempRoot().
core::Result<std::string> MakeTempDir(const std::string& prefix);

// Removes a file or a directory with everything in it; a missing path is fine.
core::Result<void> RemoveAll(const std::string& path);

// A directory removed with its content when the object goes.
class TempDirGuard {
 public:
  explicit TempDirGuard(std::string path) : path_(std::move(path)) {}
  ~TempDirGuard() { (void)RemoveAll(path_); }
  TempDirGuard(const TempDirGuard&) = delete;
  TempDirGuard& operator=(const TempDirGuard&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace host
