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

// A file descriptor closed with its owner.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  ~OwnedFd();
  int get() const { return fd_; }
  // A second descriptor of the same open file.
  core::Result<OwnedFd> Dup() const;

 private:
  int fd_ = -1;
};

class PendingFile {
 public:
  // A new file ".NAME.tmpXXXXXX" in the open directory `dir` (`dir_path` in
  // messages), with exactly `mode` (not narrowed by the umask). Created with
  // O_EXCL|O_NOFOLLOW through the descriptor, so nobody who can write the
  // directory can make the name point elsewhere.
  static core::Result<PendingFile> CreateIn(const OwnedFd& dir, const std::string& dir_path,
                                            const std::string& name, mode_t mode);
  // `path` itself, created with `mode` (narrowed by the umask) or truncated.
  static core::Result<PendingFile> CreateAt(const std::string& path, mode_t mode);
  PendingFile(PendingFile&& o) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  // Never kept: closed and removed.
  ~PendingFile();

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  // For CreateIn: the directory and the file's name in it (-1 otherwise).
  int dir_fd() const { return dir_.get(); }
  const std::string& name() const { return name_; }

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
  OwnedFd dir_;
  std::string name_;
  bool kept_ = false;
};

// Writes all of `data` to `fd`, retrying short and interrupted writes; `what`
// names the file in the error.
core::Result<void> WriteAll(int fd, std::string_view data, const std::string& what);

}  // namespace host
