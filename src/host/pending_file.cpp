/*
 * Creates a file, registers its path for removal on interrupt, and deletes it on destruction
 * unless Keep came first. The constructor registers, so both factories are covered, and Keep ends
 * the registration. Open descriptor and kept state are independent: Seal closes the descriptor,
 * yet the file is still removed until Keep is called. The usual order is therefore create, Write,
 * Seal, Keep.
 */
#include "host/pending_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "host/interrupt.h"

namespace host {
namespace {

// Only ENOENT gets its own kind, so callers can tell a missing file or directory from other
// failures.
core::Error Errno(const std::string& what, int err) {
  return core::Error(what + ": " + std::strerror(err),
                     err == ENOENT ? core::ErrorKind::kNotFound : core::ErrorKind::kNone);
}

// Six characters of the name, as mkstemp would pick them.
std::string RandomSuffix() {
  static constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    for (auto& b : bytes) b = static_cast<unsigned char>(::random());
  std::string out;
  // The remainder maps a byte onto the 62 characters: 200 % 62 = 14 gives 'O'. Uniqueness doesn't
  // rest on this; O_EXCL in CreateIn detects a clash.
  for (unsigned char b : bytes) out += kChars[b % kChars.size()];
  return out;
}

}  // namespace

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  // The swap hands the old descriptor to `o`, whose destructor closes it; self-assignment is
  // harmless.
  std::swap(fd_, o.fd_);
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

core::Result<OwnedFd> OwnedFd::Dup() const {
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Errno("dup", errno));
  return OwnedFd(fd);
}

PendingFile::PendingFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {
  // An interrupt ends the process without running destructors.
  interrupt::RegisterTemp(path_);
}

// The interrupt registration goes by path, so it stays valid across the move and isn't repeated.
PendingFile::PendingFile(PendingFile&& o) noexcept
    : path_(std::move(o.path_)),
      fd_(o.fd_),
      dir_(std::move(o.dir_)),
      name_(std::move(o.name_)),
      kept_(o.kept_) {
  o.fd_ = -1;
  o.kept_ = true;  // the moved-from object owns nothing
}

PendingFile::~PendingFile() {
  Discard();
}

core::Result<PendingFile> PendingFile::CreateIn(const OwnedFd& dir, const std::string& dir_path,
                                                const std::string& name, mode_t mode) {
  // A duplicate lets the file outlive the caller's `dir` and still be removed through it.
  auto own = dir.Dup();
  if (!own) return std::unexpected(own.error());
  std::string prefix = (dir_path == "/" ? "/" : dir_path + "/");
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = "." + name + ".tmp" + RandomSuffix();
    int fd = ::openat(dir.get(), temp.c_str(),
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    // A taken name just draws a new suffix, up to 100 times; other errors end the attempt.
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return std::unexpected(Errno("create temporary file in " + dir_path, errno));
    PendingFile f(prefix + temp, fd);
    f.dir_ = std::move(*own);
    f.name_ = temp;
    // fchmod ignores the umask, unlike the mode given to openat. If it fails, the destructor of
    // `f` removes the file.
    if (::fchmod(fd, mode) != 0) return std::unexpected(Errno("chmod " + f.path_, errno));
    return f;
  }
  return std::unexpected(Errno("create temporary file in " + dir_path, EEXIST));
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
    // After a short write only the rest is retried: 4 of 10 bytes written leaves 6.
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
  // Cleared before close, so a later Discard can't close a number that has since been reused.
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
  if (dir_.get() >= 0)
    ::unlinkat(dir_.get(), name_.c_str(), 0);
  else
    ::unlink(path_.c_str());
  // Unregisters only after the unlink, so an interrupt in between still finds the path registered.
  Keep();
}

}  // namespace host
