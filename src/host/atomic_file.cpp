#include "host/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "host/files.h"
#include "host/interrupt.h"

namespace host {
namespace {

core::Error Errno(const std::string& what, int err) {
  return core::Error(what + ": " + std::strerror(err),
                     err == ENOENT ? core::ErrorKind::kNotFound : core::ErrorKind::kNone);
}

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

AtomicFile::AtomicFile(std::string path, std::string temp, int fd)
    : path_(std::move(path)), temp_(std::move(temp)), fd_(fd) {}

AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : path_(std::move(o.path_)), temp_(std::move(o.temp_)), fd_(o.fd_), committed_(o.committed_) {
  o.fd_ = -1;
  o.committed_ = true;  // the moved-from object owns nothing
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) {
    // Commit was never called: remove the temporary file.
    ::unlink(temp_.c_str());
    interrupt::UnregisterTemp(temp_);
  }
}

core::Result<AtomicFile> AtomicFile::Create(const std::string& link_or_path, mode_t mode) {
  // A symlink (onto a mounted share, say) stays: its target is replaced.
  auto target = ResolveWriteTarget(link_or_path);
  if (!target) return std::unexpected(target.error());
  const std::string& path = *target;
  std::string dir = DirOf(path);
  std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  std::string tmpl = dir + "/." + base + ".tmpXXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(Errno("create temporary file in " + dir, errno));
  std::string temp(name.data());
  interrupt::RegisterTemp(temp);
  AtomicFile f(path, temp, fd);
  if (::fchmod(fd, mode) != 0) return std::unexpected(Errno("chmod " + temp, errno));
  return f;
}

core::Result<void> AtomicFile::Write(std::string_view data) {
  if (fd_ < 0) return core::Fail("write to a closed file");
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Errno("write " + temp_, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

core::Result<void> AtomicFile::Commit() {
  if (committed_) return core::Fail("file already committed");
  if (::fsync(fd_) != 0) return std::unexpected(Errno("fsync " + temp_, errno));
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return std::unexpected(Errno("close " + temp_, errno));
  int err = 0;
  bool ran = interrupt::CommitUnlessInterrupted([&] {
    if (::rename(temp_.c_str(), path_.c_str()) != 0) err = errno;
  });
  if (!ran) return core::Fail("interrupted");
  if (err != 0) return std::unexpected(Errno("rename " + temp_ + " " + path_, err));
  committed_ = true;
  interrupt::UnregisterTemp(temp_);
  // Make the rename itself durable.
  int dfd = ::open(DirOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    int frc = ::fsync(dfd);
    int ferr = errno;
    ::close(dfd);
    if (frc != 0) return std::unexpected(Errno("fsync " + DirOf(path_), ferr));
  }
  return {};
}

}  // namespace host
