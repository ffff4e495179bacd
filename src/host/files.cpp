/*
 * Wraps POSIX file calls so that failures come back as values. Reads, timestamp queries and
 * directory creation build theirs from errno through one helper, which marks ENOENT as kNotFound
 * so that callers can tell absence from other trouble. The functions share no state and need no
 * order of calls.
 */
#include "host/files.h"

#include <fcntl.h>
#include <glob.h>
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

}  // namespace

core::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("open " + path, errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any data was read, so nothing is lost by asking again.
      if (errno == EINTR) continue;
      // Saved because close may overwrite errno.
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

Exists PathExists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return Exists::kYes;
  // ENOTDIR means a parent is not a directory, so nothing can exist below it. A parent that may
  // not be searched yields kUnknown.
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
  // No match is a normal result and gives an empty vector.
  if (rc != 0 && rc != GLOB_NOMATCH) {
    return core::Fail(rc == GLOB_NOSPACE ? "out of memory" : "syntax error in pattern");
  }
  return out;  // glob sorts by default (strcoll; our callers run with byte order paths)
}

core::Result<void> MkdirAll(const std::string& path, mode_t mode) {
  std::error_code ec;
  std::filesystem::path p(path);
  std::string cur;
  // For /a/b the parts are /, a and b: cur grows as /, /a, /a/b, and the root itself is skipped.
  for (const auto& part : p) {
    cur = cur.empty() ? part.string()
                      : (cur == "/" ? "/" + part.string() : cur + "/" + part.string());
    if (part == "/") continue;
    // EEXIST lets the walk pass over levels already there; those keep their mode.
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
      return std::unexpected(ErrnoError("mkdir " + cur, errno));
  }
  (void)ec;
  return {};
}

}  // namespace host
