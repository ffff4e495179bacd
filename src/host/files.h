// File-system facilities: whole-file reads, sorted globs, directories. Files
// are replaced through host/atomic_file.h, included here for its callers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"
#include "host/atomic_file.h"

namespace host {

// Error kind kNotFound when the file does not exist; text is strerror's.
core::Result<std::string> ReadFile(const std::string& path);

enum class Exists { kYes, kNo, kUnknown };
// kNo only when the file system says the path does not exist (lstat ENOENT).
Exists PathExists(const std::string& path);
// "Reported as not existing" checks: any other status error counts as existing.
inline bool ReportedMissing(const std::string& path) {
  return PathExists(path) == Exists::kNo;
}

// The later of the file's modification and status-change times: a content
// edit that kept its modification time still counts.
core::Result<std::chrono::system_clock::time_point> LastChanged(const std::string& path);

// Sorted (lexical) glob matches; an error only for a malformed pattern.
core::Result<std::vector<std::string>> Glob(const std::string& pattern);

core::Result<void> MkdirAll(const std::string& path, mode_t mode = 0755);

}  // namespace host
