/*
 * Owns a file on disk that is deleted unless its writer declares it good. A factory opens the file
 * and the constructor registers its path for removal on interrupt; Write fills it, Seal flushes
 * and closes it, and Keep gives up the claim to delete it. Seal belongs before Keep, so that an
 * error from fsync or close can still lead to Discard, which the destructor also runs.
 */
#include "host/pending_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "host/interrupt.h"

namespace host {
namespace {

core::Error Errno(const std::string& what, int err) {
  return core::Error(what + ": " + std::strerror(err),
                     err == ENOENT ? core::ErrorKind::kNotFound : core::ErrorKind::kNone);
}

}  // namespace

PendingFile::PendingFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {
  // An interrupt ends the process without running destructors.
  interrupt::RegisterTemp(path_);
}

PendingFile::PendingFile(PendingFile&& o) noexcept
    : path_(std::move(o.path_)), fd_(o.fd_), kept_(o.kept_) {
  // The interrupt registration goes by path, so it carries over to the new object unrenewed.
  o.fd_ = -1;
  o.kept_ = true;  // the moved-from object owns nothing
}

PendingFile::~PendingFile() {
  Discard();
}

core::Result<PendingFile> PendingFile::CreateBeside(const std::string& target, mode_t mode) {
  auto slash = target.rfind('/');
  // /etc/x gives /etc/.x.tmpXXXXXX and plain x gives ./.x.tmpXXXXXX; for /x the directory is the
  // root slash itself.
  std::string dir = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string tmpl = dir + "/." + base + ".tmpXXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(Errno("create temporary file in " + dir, errno));
  PendingFile f(name.data(), fd);
  // mkostemp creates the file as 0600; fchmod then sets the exact mode, untouched by the umask. On
  // failure f's destructor removes the file.
  if (::fchmod(fd, mode) != 0) return std::unexpected(Errno("chmod " + f.path_, errno));
  return f;
}

core::Result<PendingFile> PendingFile::CreateAt(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(Errno("open " + path, errno));
  return PendingFile(path, fd);
}

core::Result<void> WriteAll(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Errno("write " + what, errno));
    }
    // A write may take only part: after 4 of 10 bytes the loop sends the other 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

core::Result<void> PendingFile::Write(std::string_view data) {
  if (fd_ < 0) return std::unexpected(Errno("write " + path_, EBADF));
  return WriteAll(fd_, data, path_);
}

core::Result<void> PendingFile::Seal() {
  if (fd_ < 0) return {};
  if (::fsync(fd_) != 0) return std::unexpected(Errno("fsync " + path_, errno));
  int fd = fd_;
  // Cleared first, so that Discard cannot close the same number again after a failed close.
  fd_ = -1;
  // A failed close can report a lost write (NFS, quota): the file is not
  // trustworthy then.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(Errno("close " + path_, errno));
  return {};
}

void PendingFile::Keep() {
  if (kept_) return;
  kept_ = true;
  interrupt::UnregisterTemp(path_);
}

void PendingFile::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (kept_) return;
  ::unlink(path_.c_str());
  // Drops the registration only after the unlink, so an interrupt in between still knows the path.
  Keep();
}

}  // namespace host
