#include "host/files.h"

#include <fcntl.h>
#include <glob.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/error.h"

namespace host {
namespace {

core::Error ErrnoError(const std::string& what, int err) {
  return core::Error(what + ": " + std::strerror(err),
                     err == ENOENT ? core::ErrorKind::kNotFound : core::ErrorKind::kNone);
}

// Closes the descriptor and removes the temporary file unless committed.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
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

  auto slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string tmpl = dir + "/." + base + ".tmpXXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("create temporary file in " + dir, errno));
  TempFile tmp(fd, name.data());

  mode_t mode = existed && !opts.force_mode ? (st.st_mode & 07777) : opts.new_mode;
  if (::fchmod(fd, mode) != 0) return std::unexpected(ErrnoError("chmod " + tmp.path(), errno));
  if (existed && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    if (::fchown(fd, st.st_uid, st.st_gid) != 0)
      return std::unexpected(ErrnoError("chown " + tmp.path(), errno));
    // chown may clear set-id bits; put the mode back.
    ::fchmod(fd, mode);
  }
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("write " + target, errno));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return std::unexpected(ErrnoError("fsync " + target, errno));
  if (tmp.Close() != 0) return std::unexpected(ErrnoError("close " + target, errno));
  if (::rename(tmp.path().c_str(), target.c_str()) != 0)
    return std::unexpected(ErrnoError("rename " + tmp.path() + " " + target, errno));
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
