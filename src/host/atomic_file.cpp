#include "host/atomic_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <set>
#include <utility>

#include "host/files.h"
#include "host/interrupt.h"

namespace host {
namespace {

core::Error Errno(const std::string& what, int err) {
  return core::Error(what + ": " + std::strerror(err),
                     err == ENOENT ? core::ErrorKind::kNotFound : core::ErrorKind::kNone);
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir == ".") return name;
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string DirText(const std::string& dir) {
  return dir.empty() ? "." : dir;
}

core::Result<void> PwriteAll(int fd, std::string_view content, const std::string& what) {
  off_t off = 0;
  while (static_cast<size_t>(off) < content.size()) {
    ssize_t n = ::pwrite(fd, content.data() + off, content.size() - static_cast<size_t>(off), off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Errno("write " + what, errno));
    }
    off += n;
  }
  return {};
}

core::Result<std::string> PreadAll(int fd, const std::string& what) {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Errno("read " + what, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Names of the extended attributes of the open file `fd` (`path` in messages).
core::Result<std::vector<std::string>> ListXattrs(const std::string& path, int fd) {
  std::vector<char> buf;
  while (true) {
    ssize_t n = ::flistxattr(fd, nullptr, 0);
    if (n < 0) {
      if (errno == ENOTSUP) return std::vector<std::string>{};
      return std::unexpected(Errno("list extended attributes of " + path, errno));
    }
    if (n == 0) return std::vector<std::string>{};
    buf.resize(static_cast<size_t>(n));
    n = ::flistxattr(fd, buf.data(), buf.size());
    if (n < 0 && errno == ERANGE) continue;  // grew in between
    if (n < 0) return std::unexpected(Errno("list extended attributes of " + path, errno));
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
core::Result<std::optional<std::string>> GetXattr(const std::string& path, int fd,
                                                  const std::string& name) {
  while (true) {
    ssize_t n = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (n < 0 && errno == ENODATA) return std::optional<std::string>{};
    if (n < 0)
      return std::unexpected(Errno("read extended attribute " + name + " of " + path, errno));
    std::string value(static_cast<size_t>(n), '\0');
    n = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (n < 0 && errno == ERANGE) continue;
    if (n < 0 && errno == ENODATA) return std::optional<std::string>{};
    if (n < 0)
      return std::unexpected(Errno("read extended attribute " + name + " of " + path, errno));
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
// included) of the file `source_fd` (`source` in messages), dropping any it
// inherited, e.g. from a default ACL of the directory.
core::Result<void> CopyXattrs(const std::string& source, int source_fd, int fd,
                              const std::string& temp) {
  auto names = ListXattrs(source, source_fd);
  if (!names) return std::unexpected(names.error());
  auto inherited = ListXattrs(temp, fd);
  if (!inherited) return std::unexpected(inherited.error());
  for (const auto& name : *inherited) {
    if (std::find(names->begin(), names->end(), name) != names->end()) continue;
    if (::fremovexattr(fd, name.c_str()) != 0 && errno != ENODATA && !MayDropXattr(name))
      return std::unexpected(Errno("remove extended attribute " + name, errno));
  }
  for (const auto& name : *names) {
    auto value = GetXattr(source, source_fd, name);
    if (!value) return std::unexpected(value.error());
    if (!*value) continue;
    if (::fsetxattr(fd, name.c_str(), (*value)->data(), (*value)->size(), 0) != 0 &&
        !MayDropXattr(name))
      return std::unexpected(Errno("copy extended attribute " + name + " of " + source, errno));
  }
  return {};
}

// A file mounted over its path (a bind mount) cannot be renamed over.
bool IsMountPoint(int dir, const std::string& name) {
  struct statx sx {};
  int flags = name.empty() ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
  if (::statx(dir, name.c_str(), flags, STATX_BASIC_STATS, &sx) != 0) return false;
  return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// ----- walking a path no other account can steer ---------------------------------

bool Ours(uid_t uid) {
  return uid == 0 || uid == ::geteuid();
}

std::string Account(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found)
    return fmt::format("uid {} ({})", uid, pw.pw_name);
  return fmt::format("uid {}", uid);
}

std::string Group(gid_t gid) {
  struct group gr {};
  struct group* found = nullptr;
  char buf[4096];
  if (::getgrgid_r(gid, &gr, buf, sizeof buf, &found) == 0 && found)
    return fmt::format("group {} ({})", gid, gr.gr_name);
  return fmt::format("group {}", gid);
}

// Why the symlink `link` in the directory `dir` may point where another
// account wants; "" when only root (or we) could have put it there. In a
// sticky directory only an entry's owner (and the directory's) may replace it.
std::string LinkRisk(const struct stat& dir, const struct stat& link) {
  if (!Ours(dir.st_uid)) return "a symlink in a directory owned by " + Account(dir.st_uid);
  bool others = (dir.st_mode & S_IWOTH) != 0;
  bool group = (dir.st_mode & S_IWGRP) && dir.st_gid != 0 && dir.st_gid != ::getegid();
  bool sticky = (dir.st_mode & S_ISVTX) != 0;
  if (others && !sticky) return "a symlink in a directory every account can write to";
  if (group && !sticky) return "a symlink in a directory " + Group(dir.st_gid) + " can write to";
  if (!Ours(link.st_uid))
    return "a symlink of " + Account(link.st_uid) +
           (others || group ? " in a directory anyone can write to" : "");
  return "";
}

constexpr std::string_view kLinkAdvice =
    "remove the link, or give a path whose directories only root can change";

// O_PATH: a directory we may only search (0711) is walked as the kernel would.
core::Result<OwnedFd> OpenDir(int at, const std::string& name, const std::string& shown) {
  int fd = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Errno("open " + shown, errno));
  return OwnedFd(fd);
}

// The directory written into, opened for reading where we may, so that it can
// be synced after the rename.
OwnedFd Readable(OwnedFd dir) {
  int fd = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd < 0 ? std::move(dir) : OwnedFd(fd);
}

std::deque<std::string> Components(const std::string& path) {
  std::deque<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string c = path.substr(start, slash - start);
    if (!c.empty() && c != ".") out.push_back(std::move(c));
    start = slash + 1;
  }
  return out;
}

// Where the directory descriptor really is, for the messages once a symlink
// or ".." made the text differ from it.
std::string CanonicalDir(const OwnedFd& dir, const std::string& fallback) {
  char buf[PATH_MAX];
  std::string proc = "/proc/self/fd/" + std::to_string(dir.get());
  ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf - 1);
  if (n <= 0 || buf[0] != '/') return fallback;
  return std::string(buf, static_cast<size_t>(n));
}

// Walks `path` through directory descriptors, following symlinks as the
// kernel would, but only those that LinkRisk passes. With `missing_ok`, a
// directory that does not exist ends the walk: the name is the rest of the path.
core::Result<WriteTarget> Walk(const std::string& path, bool missing_ok) {
  std::deque<std::string> rest = Components(path);
  if (rest.empty()) return core::Failf("{} is not a file name", path);
  std::string text = path.starts_with('/') ? "/" : "";
  auto cur = OpenDir(AT_FDCWD, path.starts_with('/') ? "/" : ".", DirText(text));
  if (!cur) return std::unexpected(cur.error());
  struct stat dir_st {};
  if (::fstat(cur->get(), &dir_st) != 0)
    return std::unexpected(Errno("stat " + DirText(text), errno));
  bool moved = false;  // the text no longer names the directory plainly
  int hops = 0;
  auto done = [&](std::string name) {
    WriteTarget t{.dir = Readable(std::move(*cur)), .dir_path = DirText(text), .name = name};
    if (moved) t.dir_path = CanonicalDir(t.dir, t.dir_path);
    return t;
  };
  while (true) {
    std::string c = std::move(rest.front());
    rest.pop_front();
    bool last = rest.empty();
    std::string shown = Join(text, c);
    struct stat st {};
    if (::fstatat(cur->get(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return std::unexpected(Errno("stat " + shown, errno));
      if (last) return done(c);
      if (missing_ok) {
        for (const auto& r : rest) c += "/" + r;
        return done(c);
      }
      std::string parent = shown;
      for (size_t i = 0; i + 1 < rest.size(); ++i) parent += "/" + rest[i];
      return std::unexpected(Errno("create temporary file in " + parent, ENOENT));
    }
    if (S_ISLNK(st.st_mode)) {
      // We resolve links ourselves, so the kernel's protection of sticky
      // directories does not apply; this is stricter than it.
      if (auto why = LinkRisk(dir_st, st); !why.empty())
        return core::Failf("refusing to follow {}: {}; {}", shown, why, kLinkAdvice);
      if (++hops > 40) return core::Failf("{}: too many levels of symbolic links", path);
      char buf[PATH_MAX];
      ssize_t n = ::readlinkat(cur->get(), c.c_str(), buf, sizeof buf - 1);
      if (n <= 0) return std::unexpected(Errno("read link " + shown, n < 0 ? errno : EINVAL));
      std::string link(buf, static_cast<size_t>(n));
      auto parts = Components(link);
      rest.insert(rest.begin(), parts.begin(), parts.end());
      if (rest.empty()) return core::Failf("{} is not a file name", shown);
      moved = true;
      if (link.starts_with('/')) {
        text = "/";
        cur = OpenDir(AT_FDCWD, "/", "/");
        if (!cur) return std::unexpected(cur.error());
        if (::fstat(cur->get(), &dir_st) != 0) return std::unexpected(Errno("stat /", errno));
      }
      continue;
    }
    if (last) return done(c);
    if (!S_ISDIR(st.st_mode)) return std::unexpected(Errno("open " + shown, ENOTDIR));
    int fd = ::openat(cur->get(), c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      // Swapped for a link (or a file) since we looked: look again.
      if ((err == ELOOP || err == ENOTDIR) && ++hops <= 40) {
        rest.push_front(c);
        continue;
      }
      return std::unexpected(Errno("open " + shown, err));
    }
    cur = OwnedFd(fd);
    if (::fstat(cur->get(), &dir_st) != 0) return std::unexpected(Errno("stat " + shown, errno));
    text = shown;
    if (c == "..") moved = true;
  }
}

}  // namespace

core::Result<WriteTarget> OpenWriteTarget(const std::string& path) {
  return Walk(path, false);
}

core::Result<std::string> ResolveWriteTarget(const std::string& path) {
  auto w = Walk(path, true);
  if (!w) return std::unexpected(w.error());
  std::string resolved = w->path();
  // As named, unless a link took the write elsewhere.
  return Components(resolved) == Components(path) ? path : resolved;
}

// ----- AtomicFile ---------------------------------------------------------------

AtomicFile::AtomicFile(std::string path, std::string name, PendingFile temp)
    : path_(std::move(path)), name_(std::move(name)), temp_(std::move(temp)) {}

core::Result<AtomicFile> AtomicFile::Create(const std::string& link_or_path, mode_t mode) {
  // A symlink (onto a mounted share, say) stays: its target is replaced.
  auto target = OpenWriteTarget(link_or_path);
  if (!target) return std::unexpected(target.error());
  auto temp = PendingFile::CreateIn(target->dir, target->dir_path, target->name, mode);
  if (!temp) return std::unexpected(temp.error());
  std::string path = link_or_path;
  if (Components(target->path()) != Components(link_or_path)) path = target->path();
  return AtomicFile(path, target->name, std::move(*temp));
}

core::Result<void> AtomicFile::Commit() {
  if (committed_) return core::Fail("file already committed");
  if (auto r = temp_.Seal(); !r) return r;
  int err = 0;
  int dir = temp_.dir_fd();
  bool ran = interrupt::CommitUnlessInterrupted([&] {
    if (::renameat(dir, temp_.name().c_str(), dir, name_.c_str()) != 0) err = errno;
  });
  if (!ran) return core::Fail("interrupted");
  if (err != 0) return std::unexpected(Errno("rename " + temp_.path() + " " + path_, err));
  committed_ = true;
  temp_.Keep();
  // Make the rename itself durable.
  // EBADF: a directory we could not open for reading (searchable only).
  if (::fsync(dir) != 0 && errno != EBADF)
    return std::unexpected(Errno("fsync the directory of " + path_, errno));
  return {};
}

// ----- AtomicFileSet ------------------------------------------------------------

namespace {

// What publishing did to the file at the target, so that it can be put back.
enum class Done {
  kNothing,
  kCreated,    // the temporary file renamed to a path that had no file
  kRenamed,    // renamed over the old file, which is gone (nothing follows)
  kExchanged,  // swapped with the old file, which now sits at the temporary name
  kBackedUp,   // the old file hard-linked to `backup`, then renamed over
  kRewritten,  // rewritten in place (begun, at least)
};

}  // namespace

struct AtomicFileSet::Entry {
  std::string path;  // as the caller named it
  std::string target;
  OwnedFd dir;       // the target's directory
  std::string name;  // the target's name in it
  std::string content;
  bool existed = false;
  bool force_mode = false;
  mode_t new_mode = 0644, old_mode = 0;
  // Replaced by rename: the sealed temporary file.
  std::optional<AtomicFile> file;
  bool temp_consumed = false;  // the temporary name was renamed away
  std::string backup;          // the old file's hard link when exchanging is not supported
  std::string backup_name;     // of `backup`, in `dir`
  // Rewritten in place: the open file and what it held.
  OwnedFd fd;
  std::string old;
  bool in_place = false;
  Done done = Done::kNothing;
};

namespace {

using Entry = AtomicFileSet::Entry;

// Opens a mount point for the rewrite and keeps its content for putting back.
// Runs at prepare, so a read-only mount or a file we may not write fails
// before anything changes.
core::Result<void> OpenInPlace(Entry& e) {
  int fd = ::openat(e.dir.get(), e.name.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(Errno("open " + e.target, errno));
  e.fd = OwnedFd(fd);
  // Only a file mounted there is written through: any other (a hard link
  // planted in a directory another account can write) is renamed over.
  if (!IsMountPoint(fd, "")) return std::unexpected(Errno("rewrite " + e.target, EBUSY));
  auto old = PreadAll(fd, e.target);
  if (!old) return std::unexpected(old.error());
  e.old = std::move(*old);
  // Reserve the room now where the file system can, so a full disk shows up
  // here rather than half way through the rewrite.
  if (e.content.size() > e.old.size() &&
      ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(e.content.size())) != 0 &&
      errno == ENOSPC)
    return std::unexpected(Errno("reserve space for " + e.target, ENOSPC));
  e.in_place = true;
  return {};
}

core::Result<void> Rewrite(Entry& e, std::string_view content, mode_t mode) {
  if (e.force_mode && ::fchmod(e.fd.get(), mode) != 0)
    return std::unexpected(Errno("chmod " + e.target, errno));
  if (auto r = PwriteAll(e.fd.get(), content, e.target); !r) return r;
  if (::ftruncate(e.fd.get(), static_cast<off_t>(content.size())) != 0)
    return std::unexpected(Errno("truncate " + e.target, errno));
  if (::fsync(e.fd.get()) != 0) return std::unexpected(Errno("fsync " + e.target, errno));
  return {};
}

// Publishing and putting back run while the interrupt handling waits for
// them (under its lock), so they must not call into the interrupt module.
core::Result<void> Publish(Entry& e, bool undoable) {
  if (e.in_place) {
    e.done = Done::kRewritten;  // a rewrite that fails half way is put back too
    return Rewrite(e, e.content, e.new_mode);
  }
  const std::string& temp = e.file->temp_path();
  const char* temp_name = e.file->temp_name().c_str();
  int dir = e.dir.get();
  const char* name = e.name.c_str();
  if (!e.existed) {
    if (::renameat(dir, temp_name, dir, name) != 0)
      return std::unexpected(Errno("rename " + temp + " " + e.target, errno));
    e.temp_consumed = true;
    e.done = Done::kCreated;
    return {};
  }
  int err = 0;
  if (undoable) {
    // Swapping keeps the old file, at the temporary name, until the whole
    // set is published.
    if (::renameat2(dir, temp_name, dir, name, RENAME_EXCHANGE) == 0) {
      e.done = Done::kExchanged;
      return {};
    }
    err = errno;
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
      // A file system without exchange: keep the old file under a hard link.
      if (::linkat(dir, name, dir, e.backup_name.c_str(), 0) != 0)
        return std::unexpected(Errno("keep the old " + e.target + " as " + e.backup, errno));
      if (::renameat(dir, temp_name, dir, name) != 0) {
        err = errno;
        ::unlinkat(dir, e.backup_name.c_str(), 0);
        return std::unexpected(Errno("rename " + temp + " " + e.target, err));
      }
      e.temp_consumed = true;
      e.done = Done::kBackedUp;
      return {};
    }
  } else if (::renameat(dir, temp_name, dir, name) == 0) {
    e.temp_consumed = true;
    e.done = Done::kRenamed;
    return {};
  } else {
    err = errno;
  }
  if (err == EBUSY) {
    // Mounted over after Add looked, or not detectable there.
    if (auto r = OpenInPlace(e); !r) return r;
    e.done = Done::kRewritten;
    return Rewrite(e, e.content, e.new_mode);
  }
  return std::unexpected(Errno("rename " + temp + " " + e.target, err));
}

core::Result<void> PutBack(Entry& e) {
  switch (e.done) {
    case Done::kNothing:
    case Done::kRenamed:
      return {};
    case Done::kCreated:
      if (::unlinkat(e.dir.get(), e.name.c_str(), 0) != 0 && errno != ENOENT)
        return std::unexpected(Errno("remove " + e.target, errno));
      break;
    case Done::kExchanged:
      if (::renameat2(e.dir.get(), e.file->temp_name().c_str(), e.dir.get(), e.name.c_str(),
                      RENAME_EXCHANGE) != 0)
        return std::unexpected(
            Errno(e.target + " (its previous content is in " + e.file->temp_path() + ")", errno));
      break;
    case Done::kBackedUp:
      if (::renameat(e.dir.get(), e.backup_name.c_str(), e.dir.get(), e.name.c_str()) != 0)
        return std::unexpected(
            Errno(e.target + " (its previous content is in " + e.backup + ")", errno));
      break;
    case Done::kRewritten:
      if (auto r = Rewrite(e, e.old, e.old_mode); !r) return r;
      break;
  }
  e.done = Done::kNothing;
  return {};
}

}  // namespace

AtomicFileSet::AtomicFileSet() = default;
AtomicFileSet::AtomicFileSet(AtomicFileSet&&) noexcept = default;
AtomicFileSet::~AtomicFileSet() = default;

size_t AtomicFileSet::size() const {
  return entries_.size();
}

core::Result<void> AtomicFileSet::Add(const std::string& path, std::string_view content,
                                      WriteOptions opts) {
  if (committed_) return core::Fail("file set already committed");
  Entry e;
  e.path = path;
  auto target = OpenWriteTarget(path);
  if (!target) return std::unexpected(target.error());
  e.target = Components(target->path()) == Components(path) ? path : target->path();
  e.dir = std::move(target->dir);
  e.name = target->name;
  struct stat dir_st {};
  if (::fstat(e.dir.get(), &dir_st) != 0) return std::unexpected(Errno("stat " + e.target, errno));
  for (const auto& other : entries_) {
    struct stat o {};
    if (other.name == e.name && ::fstat(other.dir.get(), &o) == 0 && o.st_dev == dir_st.st_dev &&
        o.st_ino == dir_st.st_ino)
      return core::Failf("{} is already part of this change", path);
  }
  e.content = std::string(content);
  e.force_mode = opts.force_mode;
  struct stat st {};
  if (::fstatat(e.dir.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // Swapping would happily put a file where a directory was.
    if (!S_ISREG(st.st_mode)) return core::Failf("{} is not a regular file", e.target);
    e.existed = true;
    e.old_mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return std::unexpected(Errno("stat " + e.target, errno));
  }
  e.new_mode = e.existed && !opts.force_mode ? e.old_mode : opts.new_mode;

  if (e.existed && IsMountPoint(e.dir.get(), e.name)) {
    if (auto r = OpenInPlace(e); !r) return r;
    entries_.push_back(std::move(e));
    return {};
  }

  auto temp = PendingFile::CreateIn(e.dir, DirText(target->dir_path), e.name, 0600);
  if (!temp) return std::unexpected(temp.error());
  std::optional<AtomicFile> f(AtomicFile(e.target, e.name, std::move(*temp)));
  // Content first: a write clears security.capability and set-id bits. Then
  // the owner (chown clears them too), the attributes, and the mode last, so
  // that an ACL's mask ends up matching the mode's group bits, as on the
  // original.
  if (auto r = WriteAll(f->fd(), content, e.target); !r) return r;
  if (e.existed && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
      ::fchown(f->fd(), st.st_uid, st.st_gid) != 0)
    return std::unexpected(Errno("chown " + f->temp_path(), errno));
  if (e.existed) {
    // Read through a descriptor of what we looked at, never a link.
    int source = ::openat(e.dir.get(), e.name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (source < 0) return std::unexpected(Errno("open " + e.target, errno));
    OwnedFd source_fd(source);
    if (auto r = CopyXattrs(e.target, source, f->fd(), f->temp_path()); !r) return r;
  }
  if (::fchmod(f->fd(), e.new_mode) != 0)
    return std::unexpected(Errno("chmod " + f->temp_path(), errno));
  if (auto r = f->temp_.Seal(); !r) return r;
  e.file.emplace(std::move(*f));
  entries_.push_back(std::move(e));
  return {};
}

core::Result<void> AtomicFileSet::Commit() {
  if (committed_) return core::Fail("file set already committed");
  committed_ = true;
  // Renames first: each is all or nothing. The in-place rewrites, which are
  // not, come last, when every rename has already worked.
  std::vector<Entry*> order;
  for (auto& e : entries_)
    if (!e.in_place) order.push_back(&e);
  for (auto& e : entries_)
    if (e.in_place) order.push_back(&e);
  for (auto* e : order) {
    if (e->in_place || !e->existed) continue;
    e->backup = e->file->temp_path() + ".old";
    e->backup_name = e->file->temp_name() + ".old";
    interrupt::RegisterTemp(e->backup);
  }

  std::optional<core::Error> failure;
  std::vector<std::string> not_put_back;
  bool ran = interrupt::CommitUnlessInterrupted([&] {
    for (size_t i = 0; i < order.size(); ++i) {
      // The last one need not be undone: nothing after it can fail.
      if (auto r = Publish(*order[i], i + 1 < order.size()); !r) {
        failure = r.error();
        failed_path_ = order[i]->path;
        for (size_t j = i + 1; j-- > 0;)
          if (auto u = PutBack(*order[j]); !u) not_put_back.push_back(u.error().text());
        return;
      }
    }
  });

  std::set<std::pair<dev_t, ino_t>> synced;
  std::vector<int> dirs;
  for (auto& e : entries_) {
    if (!e.backup.empty()) {
      // A backup still in place after a failure is the only copy of the old file.
      if (!(failure && e.done == Done::kBackedUp))
        ::unlinkat(e.dir.get(), e.backup_name.c_str(), 0);
      interrupt::UnregisterTemp(e.backup);
    }
    if (!e.file) continue;
    // The temporary name holds the new content of a set not published, or
    // the old content of a file swapped out; only an exchanged file that
    // could not be put back keeps it, as the one copy of the old content.
    if (!e.temp_consumed && !(failure && e.done == Done::kExchanged))
      ::unlinkat(e.dir.get(), e.file->temp_name().c_str(), 0);
    e.file->temp_.Keep();
    struct stat st {};
    if (::fstat(e.dir.get(), &st) == 0 && synced.insert({st.st_dev, st.st_ino}).second)
      dirs.push_back(e.dir.get());
  }
  if (!ran) return core::Fail("interrupted");
  for (int d : dirs) ::fsync(d);  // make the renames themselves durable
  if (!failure) return {};
  put_back_failed_ = !not_put_back.empty();
  if (!put_back_failed_) return std::unexpected(*failure);
  std::string text = failure->text() + "; could not put back ";
  for (size_t i = 0; i < not_put_back.size(); ++i) text += (i ? "; " : "") + not_put_back[i];
  return std::unexpected(failure->wrapped_as(text));
}

core::Result<void> AtomicWrite(const std::string& path, std::string_view content,
                               WriteOptions opts) {
  AtomicFileSet set;
  if (auto r = set.Add(path, content, opts); !r) return r;
  return set.Commit();
}

}  // namespace host
