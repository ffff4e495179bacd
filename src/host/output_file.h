// A file written in place at its final path and removed again unless it was
// completed: for outputs inside a private directory, where a temporary name
// buys nothing but a failed write must not leave a short file behind. A
// PendingFile without the rename; an interrupt that ends the process first
// removes it too.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"
#include "host/pending_file.h"

namespace host {

class OutputFile {
 public:
  // Creates the file with `mode` (narrowed by the umask) or truncates it.
  static core::Result<OutputFile> Create(const std::string& path, mode_t mode);

  const std::string& path() const { return file_.path(); }

  core::Result<void> Write(std::string_view data) { return file_.Write(data); }
  // fsync and close, each checked; only then does the file count as written.
  // On failure the file is removed.
  core::Result<void> Complete();
  // Closes and removes the file.
  void Discard() { file_.Discard(); }

 private:
  explicit OutputFile(PendingFile file) : file_(std::move(file)) {}
  PendingFile file_;
};

// Removes a file; one that does not exist is no error.
core::Result<void> RemoveFile(const std::string& path);

}  // namespace host
