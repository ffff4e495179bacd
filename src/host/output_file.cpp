/*
 * Writes an output straight to its final path by driving a PendingFile: Create opens it, Complete
 * seals and keeps it, and destruction before that removes it.
 */
#include "host/output_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {

core::Result<OutputFile> OutputFile::Create(const std::string& path, mode_t mode) {
  auto file = PendingFile::CreateAt(path, mode);
  if (!file) return std::unexpected(file.error());
  return OutputFile(std::move(*file));
}

core::Result<void> OutputFile::Complete() {
  if (auto r = file_.Seal(); !r) {
    file_.Discard();
    return r;
  }
  // Only after a good Seal: until here an interrupt or the destructor still deletes the file.
  file_.Keep();
  return {};
}

core::Result<void> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(
        core::Error("remove " + path + ": " + std::strerror(errno),
                    errno == ENOENT ? core::ErrorKind::kNotFound : core::ErrorKind::kNone));
  return {};
}

}  // namespace host
