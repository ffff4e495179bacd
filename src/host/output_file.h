// A file written in place at its final path and removed again unless it was
// completed: for outputs inside a private directory, where a temporary name
// buys nothing but a failed write must not leave a short file behind. An
// interrupt that ends the process first removes it too.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace host {

class OutputFile {
 public:
  // Creates the file with `mode` (narrowed by the umask) or truncates it.
  static core::Result<OutputFile> Create(const std::string& path, mode_t mode);
  OutputFile(OutputFile&& o) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  // Never completed: closed and removed.
  ~OutputFile();

  const std::string& path() const { return path_; }

  core::Result<void> Write(std::string_view data);
  // fsync and close, each checked; only then does the file count as written.
  // On failure the file is removed.
  core::Result<void> Complete();
  // Closes and removes the file.
  void Discard();

 private:
  OutputFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
  bool keep_ = false;
};

// Removes a file; one that does not exist is no error.
core::Result<void> RemoveFile(const std::string& path);

}  // namespace host
