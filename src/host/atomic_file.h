// A new file that appears at its path only when complete: written to a
// temporary file in the target's directory, published by Commit (fsync, rename,
// directory fsync). A path that is a symlink is followed: the file it points
// to is replaced, the temporary file sits beside that one, the link stays.
// Never committed (error, early return, interrupt): the temporary file is
// removed and an existing file at the path stays untouched.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace host {

class AtomicFile {
 public:
  // Creates the temporary file with `mode` (not narrowed by the umask).
  static core::Result<AtomicFile> Create(const std::string& path, mode_t mode);
  AtomicFile(AtomicFile&& o) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  ~AtomicFile();

  // The file replaced on Commit: the symlink's target where the path was one.
  const std::string& path() const { return path_; }
  const std::string& temp_path() const { return temp_; }
  int fd() const { return fd_; }

  core::Result<void> Write(std::string_view data);
  // fsync, close, rename over path(), fsync the directory. Fails with
  // "interrupted" when a signal's clean-up has begun.
  core::Result<void> Commit();

 private:
  AtomicFile(std::string path, std::string temp, int fd);
  std::string path_, temp_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace host
