#include "host/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/interrupt.h"

namespace host {
namespace {

core::Error ErrnoError(const std::string& what, const std::string& path, int err) {
  return core::Error(what + " " + path + ": " + std::strerror(err),
                     err == ENOENT ? core::ErrorKind::kNotFound : core::ErrorKind::kNone);
}

}  // namespace

core::Result<OutputFile> OutputFile::Create(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(ErrnoError("open", path, errno));
  // An interrupt ends the process without running destructors.
  interrupt::RegisterTemp(path);
  return OutputFile(path, fd);
}

OutputFile::OutputFile(OutputFile&& o) noexcept
    : path_(std::move(o.path_)), fd_(o.fd_), keep_(o.keep_) {
  o.fd_ = -1;
  o.keep_ = true;  // the moved-from object owns nothing any more
}

OutputFile::~OutputFile() {
  if (!keep_) Discard();
}

core::Result<void> OutputFile::Write(std::string_view data) {
  if (fd_ < 0) return std::unexpected(ErrnoError("write", path_, EBADF));
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("write", path_, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

core::Result<void> OutputFile::Complete() {
  if (fd_ < 0) return std::unexpected(ErrnoError("close", path_, EBADF));
  if (::fsync(fd_) != 0) {
    int err = errno;
    Discard();
    return std::unexpected(ErrnoError("fsync", path_, err));
  }
  int fd = fd_;
  fd_ = -1;
  // A failed close can report a lost write (NFS, quota): the file is not
  // trustworthy then.
  if (::close(fd) != 0 && errno != EINTR) {
    int err = errno;
    Discard();
    return std::unexpected(ErrnoError("close", path_, err));
  }
  keep_ = true;
  interrupt::UnregisterTemp(path_);
  return {};
}

void OutputFile::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!keep_) {
    ::unlink(path_.c_str());
    interrupt::UnregisterTemp(path_);
  }
  keep_ = true;
}

core::Result<void> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(ErrnoError("remove", path, errno));
  return {};
}

}  // namespace host
