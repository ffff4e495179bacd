#include "host/files.h"

#include <fcntl.h>
#include <glob.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "core/error.h"
#include "host/interrupt.h"

namespace host {
namespace {

core::Error ErrnoError(const std::string& what, int err) {
  return core::Error(what + ": " + std::strerror(err),
                     err == ENOENT ? core::ErrorKind::kNotFound : core::ErrorKind::kNone);
}

// Closes the descriptor and removes the temporary file unless committed. The
// file is registered so that an interrupt removes it too.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    interrupt::RegisterTemp(path_);
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
    interrupt::UnregisterTemp(path_);
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  void Commit() { committed_ = true; }

 private:
  int fd_;
  std::string path_;
  bool committed_ = false;
};

core::Result<void> WriteAll(int fd, std::string_view content, const std::string& what) {
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("write " + what, errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

// Names of the extended attributes of `path` (or of `fd` when >= 0).
core::Result<std::vector<std::string>> ListXattrs(const std::string& path, int fd) {
  std::vector<char> buf;
  while (true) {
    ssize_t n = fd >= 0 ? ::flistxattr(fd, nullptr, 0) : ::listxattr(path.c_str(), nullptr, 0);
    if (n < 0) {
      if (errno == ENOTSUP) return std::vector<std::string>{};
      return std::unexpected(ErrnoError("list extended attributes of " + path, errno));
    }
    if (n == 0) return std::vector<std::string>{};
    buf.resize(static_cast<size_t>(n));
    n = fd >= 0 ? ::flistxattr(fd, buf.data(), buf.size())
                : ::listxattr(path.c_str(), buf.data(), buf.size());
    if (n < 0 && errno == ERANGE) continue;  // grew in between
    if (n < 0) return std::unexpected(ErrnoError("list extended attributes of " + path, errno));
    std::vector<std::string> names;
    for (size_t i = 0; i < static_cast<size_t>(n);) {
      std::string name(buf.data() + i);
      i += name.size() + 1;
      if (!name.empty()) names.push_back(std::move(name));
    }
    return names;
  }
}

// The attribute's value; nullopt when it vanished in between.
core::Result<std::optional<std::string>> GetXattr(const std::string& path,
                                                  const std::string& name) {
  while (true) {
    ssize_t n = ::getxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (n < 0 && errno == ENODATA) return std::optional<std::string>{};
    if (n < 0)
      return std::unexpected(ErrnoError("read extended attribute " + name + " of " + path, errno));
    std::string value(static_cast<size_t>(n), '\0');
    n = ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (n < 0 && errno == ERANGE) continue;
    if (n < 0 && errno == ENODATA) return std::optional<std::string>{};
    if (n < 0)
      return std::unexpected(ErrnoError("read extended attribute " + name + " of " + path, errno));
    value.resize(static_cast<size_t>(n));
    return std::optional<std::string>(std::move(value));
  }
}

// Security labels belong to the security module of the host: one the module
// refuses to set is its business, not a reason to keep the old content.
// ACLs are system.* and grant access, so losing one always fails the write.
bool MayDropXattr(const std::string& name) {
  return name.starts_with("security.");
}

// Gives the temporary file exactly the extended attributes (POSIX ACLs
// included) of `source`, dropping any it inherited, e.g. from a default ACL
// of the directory.
core::Result<void> CopyXattrs(const std::string& source, const TempFile& tmp) {
  auto names = ListXattrs(source, -1);
  if (!names) return std::unexpected(names.error());
  auto inherited = ListXattrs(tmp.path(), tmp.fd());
  if (!inherited) return std::unexpected(inherited.error());
  for (const auto& name : *inherited) {
    if (std::find(names->begin(), names->end(), name) != names->end()) continue;
    if (::fremovexattr(tmp.fd(), name.c_str()) != 0 && errno != ENODATA && !MayDropXattr(name))
      return std::unexpected(ErrnoError("remove extended attribute " + name, errno));
  }
  for (const auto& name : *names) {
    auto value = GetXattr(source, name);
    if (!value) return std::unexpected(value.error());
    if (!*value) continue;
    if (::fsetxattr(tmp.fd(), name.c_str(), (*value)->data(), (*value)->size(), 0) != 0 &&
        !MayDropXattr(name))
      return std::unexpected(
          ErrnoError("copy extended attribute " + name + " of " + source, errno));
  }
  return {};
}

// A file mounted over its path (a bind mount) cannot be renamed over.
bool IsMountPoint(const std::string& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS, &sx) != 0) return false;
  return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Not atomic, but the only way to change a mount point's content. The write
// runs as a commit so that an interrupt cannot stop it half way.
core::Result<void> RewriteInPlace(const std::string& target, std::string_view content,
                                  const WriteOptions& opts) {
  core::Result<void> result;
  bool ran = interrupt::CommitUnlessInterrupted([&] {
    int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      result = std::unexpected(ErrnoError("open " + target, errno));
      return;
    }
    if (opts.force_mode && ::fchmod(fd, opts.new_mode) != 0)
      result = std::unexpected(ErrnoError("chmod " + target, errno));
    if (result) result = WriteAll(fd, content, target);
    if (result && ::fsync(fd) != 0) result = std::unexpected(ErrnoError("fsync " + target, errno));
    if (::close(fd) != 0 && result) result = std::unexpected(ErrnoError("close " + target, errno));
  });
  if (!ran) return core::Fail("interrupted");
  return result;
}

}  // namespace

core::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("open " + path, errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(ErrnoError("read " + path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

core::Result<void> AtomicWrite(const std::string& path, std::string_view content,
                               WriteOptions opts) {
  // Follow a symlink so the link stays and its target is replaced.
  std::string target = path;
  char resolved[PATH_MAX];
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (::realpath(path.c_str(), resolved) != nullptr) {
      target = resolved;
    } else {
      // A dangling link: create its target rather than replace the link.
      ssize_t n = ::readlink(path.c_str(), resolved, sizeof resolved - 1);
      if (n > 0) {
        std::string link(resolved, static_cast<size_t>(n));
        auto slash = path.rfind('/');
        target = link.starts_with('/') || slash == std::string::npos
                     ? link
                     : path.substr(0, slash + 1) + link;
      }
    }
  }
  struct stat st {};
  bool existed = ::stat(target.c_str(), &st) == 0;
  if (existed && S_ISREG(st.st_mode) && IsMountPoint(target))
    return RewriteInPlace(target, content, opts);

  auto slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string tmpl = dir + "/." + base + ".tmpXXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("create temporary file in " + dir, errno));
  TempFile tmp(fd, name.data());

  // Content first: a write clears security.capability and set-id bits. Then
  // the owner (chown clears them too), the attributes, and the mode last, so
  // that an ACL's mask ends up matching the mode's group bits, as on the
  // original.
  if (auto r = WriteAll(fd, content, target); !r) return r;
  if (existed && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    if (::fchown(fd, st.st_uid, st.st_gid) != 0)
      return std::unexpected(ErrnoError("chown " + tmp.path(), errno));
  }
  if (existed) {
    if (auto r = CopyXattrs(target, tmp); !r) return r;
  }
  mode_t mode = existed && !opts.force_mode ? (st.st_mode & 07777) : opts.new_mode;
  if (::fchmod(fd, mode) != 0) return std::unexpected(ErrnoError("chmod " + tmp.path(), errno));
  if (::fsync(fd) != 0) return std::unexpected(ErrnoError("fsync " + target, errno));
  if (tmp.Close() != 0) return std::unexpected(ErrnoError("close " + target, errno));

  int rename_errno = 0;
  bool ran = interrupt::CommitUnlessInterrupted(
      [&] { rename_errno = ::rename(tmp.path().c_str(), target.c_str()) == 0 ? 0 : errno; });
  if (!ran) return core::Fail("interrupted");
  if (rename_errno == EBUSY && existed && S_ISREG(st.st_mode)) {
    // Mounted over after the check above, or not detectable there.
    return RewriteInPlace(target, content, opts);
  }
  if (rename_errno != 0)
    return std::unexpected(ErrnoError("rename " + tmp.path() + " " + target, rename_errno));
  tmp.Commit();
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Exists PathExists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return Exists::kYes;
  return errno == ENOENT || errno == ENOTDIR ? Exists::kNo : Exists::kUnknown;
}

core::Result<std::chrono::system_clock::time_point> LastChanged(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(ErrnoError(path, errno));
  auto at = [](const struct timespec& ts) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
  };
  return std::max(at(st.st_mtim), at(st.st_ctim));
}

core::Result<std::vector<std::string>> Glob(const std::string& pattern) {
  glob_t g{};
  int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  std::vector<std::string> out;
  if (rc == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  if (rc != 0 && rc != GLOB_NOMATCH) {
    return core::Fail(rc == GLOB_NOSPACE ? "out of memory" : "syntax error in pattern");
  }
  return out;  // glob sorts by default (strcoll; our callers run with byte order paths)
}

core::Result<void> MkdirAll(const std::string& path, mode_t mode) {
  std::error_code ec;
  std::filesystem::path p(path);
  std::string cur;
  for (const auto& part : p) {
    cur = cur.empty() ? part.string()
                      : (cur == "/" ? "/" + part.string() : cur + "/" + part.string());
    if (part == "/") continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
      return std::unexpected(ErrnoError("mkdir " + cur, errno));
  }
  (void)ec;
  return {};
}

}  // namespace host
