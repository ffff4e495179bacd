// File-system facilities: whole-file reads, atomic replacement keeping owner,
// group, mode and extended attributes, sorted globs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"

namespace host {

// Error kind kNotFound when the file does not exist; text is strerror's.
core::Result<std::string> ReadFile(const std::string& path);

struct WriteOptions {
  mode_t new_mode = 0644;   // used only when the file does not exist yet
  bool force_mode = false;  // apply new_mode even to an existing file (secrets)
};

// Writes `content` to a temporary file beside `path`, fsyncs and renames it
// over `path`. An existing file keeps its owner, group, mode and extended
// attributes (POSIX ACLs included); a symlink is followed and its target
// replaced. A file mounted over its path (a bind mount) cannot be replaced and
// is rewritten in place instead. Nothing is left behind on failure; fails with
// "interrupted" when SIGINT/SIGTERM handling began before the rename.
core::Result<void> AtomicWrite(const std::string& path, std::string_view content,
                               WriteOptions opts = {});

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
