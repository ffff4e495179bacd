// File-system facilities: whole-file reads, atomic replacement keeping owner,
// group, mode and extended attributes, sorted globs.
#pragma once

#include <sys/types.h>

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

// Where a write that replaces `path` must land: `path` itself, or, when it is
// a symlink (a chain of them), the file it finally points to, also when that
// does not exist yet. The temporary file and the rename belong in that file's
// directory, so the link stays a link. Like the kernel, refuses a link in a
// sticky directory anyone can write to (/tmp) that belongs to another user
// than us and the directory's owner.
core::Result<std::string> ResolveWriteTarget(const std::string& path);

enum class Exists { kYes, kNo, kUnknown };
// kNo only when the file system says the path does not exist (lstat ENOENT).
Exists PathExists(const std::string& path);
// "Reported as not existing" checks: any other status error counts as existing.
inline bool ReportedMissing(const std::string& path) {
  return PathExists(path) == Exists::kNo;
}

// Sorted (lexical) glob matches; an error only for a malformed pattern.
core::Result<std::vector<std::string>> Glob(const std::string& pattern);

core::Result<void> MkdirAll(const std::string& path, mode_t mode = 0755);

}  // namespace host
