#include "host/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/interrupt.h"

namespace host {

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    Release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void FileLock::Release() {
  if (fd_ < 0) return;
  // While a signal's clean-up runs (services being started again) the lock
  // stays held: it goes with the process.
  interrupt::ParkIfInterrupted();
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

core::Result<FileLock> TryLockFile(const std::string& path) {
  // 0600 before the umask, as documented: the umask can only narrow it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return core::Failf("failed to open lock file: open {}: {}", path, std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return core::Fail("another instance of oxa_ctl is already running");
  }
  return FileLock(fd);
}

}  // namespace host
