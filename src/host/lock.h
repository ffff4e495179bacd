// The instance lock: an exclusive, non-blocking advisory lock on a file.
#pragma once

#include <string>

#include "core/error.h"

namespace host {

class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  ~FileLock() { Release(); }
  void Release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens (creating 0600) and locks `path` without waiting.
// Errors: "failed to open lock file: %w"; "another instance of oxa_ctl is already running".
core::Result<FileLock> TryLockFile(const std::string& path);

}  // namespace host
