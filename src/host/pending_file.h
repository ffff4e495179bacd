// A file being written that is removed again unless it is kept: on every way
// out of its owner (an error, an early return) and, when an interrupt ends
// the process first, by the interrupt handling. The one mechanism behind
// AtomicFile and AtomicFileSet (a temporary file beside the target, renamed
// over it) and OutputFile (written at its final path, no rename).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace host {

class PendingFile {
 public:
  // A new file ".BASE.tmpXXXXXX" in the directory of `target`, with exactly
  // `mode` (not narrowed by the umask).
  static core::Result<PendingFile> CreateBeside(const std::string& target, mode_t mode);
  // `path` itself, created with `mode` (narrowed by the umask) or truncated.
  static core::Result<PendingFile> CreateAt(const std::string& path, mode_t mode);
  PendingFile(PendingFile&& o) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  // Never kept: closed and removed.
  ~PendingFile();

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

  core::Result<void> Write(std::string_view data);
  // fsync and close, each checked: the content is complete and durable.
  core::Result<void> Seal();
  // The name no longer holds anything to remove (renamed away, or complete).
  void Keep();
  // Closes and removes the file now.
  void Discard();

 private:
  PendingFile(std::string path, int fd);
  std::string path_;
  int fd_ = -1;
  bool kept_ = false;
};

// Writes all of `data` to `fd`, retrying short and interrupted writes; `what`
// names the file in the error.
core::Result<void> WriteAll(int fd, std::string_view data, const std::string& what);

}  // namespace host
