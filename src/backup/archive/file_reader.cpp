/*
 * Reads a file through a position each reader keeps for itself, and copies one file to another
 * place. Reads use pread at that position, so clones on one open file do not move each other; when
 * a pipe refuses pread, the reader switches to plain read and stays there. A reader owns its
 * descriptor and closes it when destroyed. The copy draws from such a reader and removes a
 * destination it created if a later step fails.
 */
#include "backup/archive/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace backup::archive {
namespace {

// The error number is an argument so that callers capture it before a close or unlink can change
// errno.
std::unexpected<core::Error> Errno(std::string_view what, const std::string& path, int err) {
  return core::Failf("{} {}: {}", what, path, std::strerror(err));
}

const char* FileType(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a directory";
  return "not a regular file";
}

core::Result<void> NeedRegular(const std::string& path, mode_t mode) {
  if (S_ISREG(mode)) return {};
  return core::Failf("{} is {}, not a regular file", path, FileType(mode));
}

}  // namespace

core::Result<FileReader> FileReader::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno("open", path, errno);
  return FileReader(path, fd);
}

core::Result<void> CheckRegularFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Errno("stat", path, errno);
  return NeedRegular(path, st.st_mode);
}

core::Result<FileReader> FileReader::OpenRegular(const std::string& path) {
  if (auto r = CheckRegularFile(path); !r) return std::unexpected(r.error());
  struct stat st {};
  // Non-blocking, so that a FIFO put there meanwhile cannot hold the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Errno("open", path, errno);
  // From here the reader owns the descriptor, so each early return below closes it.
  FileReader reader(path, fd);
  if (::fstat(fd, &st) != 0) return Errno("stat", path, errno);
  if (auto r = NeedRegular(path, st.st_mode); !r) return std::unexpected(r.error());
  // O_NONBLOCK was meant for the open alone; clearing it gives the same blocking reads as a reader
  // from Open.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return Errno("open", path, errno);
  return reader;
}

core::Result<void> FileReader::Rewind() {
  // With pread, resetting the offset is enough. Once a pipe has been read, lseek fails and so does
  // Rewind, instead of a second pass starting midway.
  if (!seekable_ && ::lseek(fd_, 0, SEEK_SET) != 0) return Errno("seek", path_, errno);
  offset_ = 0;
  return {};
}

core::Result<uint64_t> FileReader::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Errno("stat", path_, errno);
  return static_cast<uint64_t>(st.st_size);
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

core::Result<size_t> FileReader::Read(char* buf, size_t cap) {
  while (true) {
    ssize_t n = seekable_ ? ::pread(fd_, buf, cap, offset_) : ::read(fd_, buf, cap);
    if (n >= 0) {
      offset_ += n;
      return static_cast<size_t>(n);
    }
    if (errno == ESPIPE && seekable_) {
      seekable_ = false;
      continue;
    }
    if (errno != EINTR) return Errno("read", path_, errno);
  }
}

core::Result<FileReader> FileReader::Clone() const {
  // The duplicate shares the kernel's file position, but pread ignores that; the clone starts at
  // byte 0 wherever this reader stands.
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Errno("duplicate", path_, errno);
  FileReader clone(path_, fd);
  clone.seekable_ = seekable_;
  return clone;
}

core::Result<std::unique_ptr<ByteReader>> FileReader::CloneReader() const {
  auto clone = Clone();
  if (!clone) return std::unexpected(clone.error());
  return std::make_unique<FileReader>(std::move(*clone));
}

core::Result<void> CopyFileTo(const std::string& src, const std::string& dst, mode_t mode) {
  auto in = FileReader::Open(src);
  if (!in) return std::unexpected(in.error());
  bool created = true;
  // O_EXCL makes the open itself tell a new file from an existing one; `created` remembers which,
  // so clean-up does not delete a file that was there before.
  int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(dst.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  }
  if (fd < 0) return Errno("open", dst, errno);
  auto fail = [&](std::string_view what, const std::string& path, int err) {
    ::close(fd);
    if (created) ::unlink(dst.c_str());
    return Errno(what, path, err);
  };
  // The umask must not narrow a mode the caller chose on purpose.
  if (created && ::fchmod(fd, mode) != 0) return fail("chmod", dst, errno);
  char buf[64 * 1024];
  while (true) {
    auto n = in->Read(buf, sizeof buf);
    if (!n) {
      ::close(fd);
      if (created) ::unlink(dst.c_str());
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    size_t off = 0;
    // A write may be partial: of 65536 bytes, 40000 accepted leave 25536 for the next turn.
    while (off < *n) {
      ssize_t w = ::write(fd, buf + off, *n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail("write", dst, errno);
      }
      off += static_cast<size_t>(w);
    }
  }
  if (::close(fd) != 0) {
    // Saved first because unlink may change errno. `fail` is not used here, as it would close the
    // descriptor a second time.
    int err = errno;
    if (created) ::unlink(dst.c_str());
    return Errno("close", dst, err);
  }
  return {};
}

}  // namespace backup::archive
