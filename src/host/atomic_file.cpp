#include "host/atomic_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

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

void FsyncDir(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  ::fsync(dfd);
  ::close(dfd);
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

// Names of the extended attributes of `path` (or of `fd` when >= 0).
core::Result<std::vector<std::string>> ListXattrs(const std::string& path, int fd) {
  std::vector<char> buf;
  while (true) {
    ssize_t n = fd >= 0 ? ::flistxattr(fd, nullptr, 0) : ::listxattr(path.c_str(), nullptr, 0);
    if (n < 0) {
      if (errno == ENOTSUP) return std::vector<std::string>{};
      return std::unexpected(Errno("list extended attributes of " + path, errno));
    }
    if (n == 0) return std::vector<std::string>{};
    buf.resize(static_cast<size_t>(n));
    n = fd >= 0 ? ::flistxattr(fd, buf.data(), buf.size())
                : ::listxattr(path.c_str(), buf.data(), buf.size());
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
core::Result<std::optional<std::string>> GetXattr(const std::string& path,
                                                  const std::string& name) {
  while (true) {
    ssize_t n = ::getxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (n < 0 && errno == ENODATA) return std::optional<std::string>{};
    if (n < 0)
      return std::unexpected(Errno("read extended attribute " + name + " of " + path, errno));
    std::string value(static_cast<size_t>(n), '\0');
    n = ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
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
// included) of `source`, dropping any it inherited, e.g. from a default ACL
// of the directory.
core::Result<void> CopyXattrs(const std::string& source, int fd, const std::string& temp) {
  auto names = ListXattrs(source, -1);
  if (!names) return std::unexpected(names.error());
  auto inherited = ListXattrs(temp, fd);
  if (!inherited) return std::unexpected(inherited.error());
  for (const auto& name : *inherited) {
    if (std::find(names->begin(), names->end(), name) != names->end()) continue;
    if (::fremovexattr(fd, name.c_str()) != 0 && errno != ENODATA && !MayDropXattr(name))
      return std::unexpected(Errno("remove extended attribute " + name, errno));
  }
  for (const auto& name : *names) {
    auto value = GetXattr(source, name);
    if (!value) return std::unexpected(value.error());
    if (!*value) continue;
    if (::fsetxattr(fd, name.c_str(), (*value)->data(), (*value)->size(), 0) != 0 &&
        !MayDropXattr(name))
      return std::unexpected(Errno("copy extended attribute " + name + " of " + source, errno));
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

}  // namespace

core::Result<std::string> ResolveWriteTarget(const std::string& path) {
  std::string target = path;
  for (int hops = 0;; ++hops) {
    struct stat lst {};
    if (::lstat(target.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) break;
    if (hops == 40) return core::Failf("{}: too many levels of symbolic links", path);
    auto slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
    // We resolve the link ourselves, so the kernel's protection of sticky
    // directories does not apply: without it, whoever may write /tmp could
    // point our write at any file.
    struct stat dst {};
    if (::stat(dir.c_str(), &dst) != 0) return std::unexpected(Errno("stat " + dir, errno));
    if ((dst.st_mode & S_ISVTX) && (dst.st_mode & S_IWOTH) && lst.st_uid != ::geteuid() &&
        lst.st_uid != dst.st_uid)
      return core::Failf(
          "refusing to follow {}: a symlink of another user (uid {}) in a directory anyone can "
          "write to",
          target, lst.st_uid);
    char buf[PATH_MAX];
    ssize_t n = ::readlink(target.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return std::unexpected(Errno("read link " + target, n < 0 ? errno : EINVAL));
    std::string link(buf, static_cast<size_t>(n));
    target = link.starts_with('/') || slash == std::string::npos
                 ? link
                 : target.substr(0, slash + 1) + link;
  }
  if (target == path) return target;
  // A dangling link keeps the path it names: that file is created.
  char canonical[PATH_MAX];
  if (::realpath(target.c_str(), canonical) != nullptr) return std::string(canonical);
  return target;
}

// ----- AtomicFile ---------------------------------------------------------------

AtomicFile::AtomicFile(std::string path, PendingFile temp)
    : path_(std::move(path)), temp_(std::move(temp)) {}

core::Result<AtomicFile> AtomicFile::Create(const std::string& link_or_path, mode_t mode) {
  // A symlink (onto a mounted share, say) stays: its target is replaced.
  auto target = ResolveWriteTarget(link_or_path);
  if (!target) return std::unexpected(target.error());
  auto temp = PendingFile::CreateBeside(*target, mode);
  if (!temp) return std::unexpected(temp.error());
  return AtomicFile(*target, std::move(*temp));
}

core::Result<void> AtomicFile::Commit() {
  if (committed_) return core::Fail("file already committed");
  if (auto r = temp_.Seal(); !r) return r;
  int err = 0;
  bool ran = interrupt::CommitUnlessInterrupted([&] {
    if (::rename(temp_.path().c_str(), path_.c_str()) != 0) err = errno;
  });
  if (!ran) return core::Fail("interrupted");
  if (err != 0) return std::unexpected(Errno("rename " + temp_.path() + " " + path_, err));
  committed_ = true;
  temp_.Keep();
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

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace

struct AtomicFileSet::Entry {
  std::string path;  // as the caller named it
  std::string target;
  std::string content;
  bool existed = false;
  bool force_mode = false;
  mode_t new_mode = 0644, old_mode = 0;
  // Replaced by rename: the sealed temporary file.
  std::optional<AtomicFile> file;
  bool temp_consumed = false;  // the temporary name was renamed away
  std::string backup;          // the old file's hard link when exchanging is not supported
  // Rewritten in place: the open file and what it held.
  Fd fd;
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
  int fd = ::open(e.target.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(Errno("open " + e.target, errno));
  e.fd = Fd(fd);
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
  if (!e.existed) {
    if (::rename(temp.c_str(), e.target.c_str()) != 0)
      return std::unexpected(Errno("rename " + temp + " " + e.target, errno));
    e.temp_consumed = true;
    e.done = Done::kCreated;
    return {};
  }
  int err = 0;
  if (undoable) {
    // Swapping keeps the old file, at the temporary name, until the whole
    // set is published.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, e.target.c_str(), RENAME_EXCHANGE) == 0) {
      e.done = Done::kExchanged;
      return {};
    }
    err = errno;
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
      // A file system without exchange: keep the old file under a hard link.
      if (::link(e.target.c_str(), e.backup.c_str()) != 0)
        return std::unexpected(Errno("keep the old " + e.target + " as " + e.backup, errno));
      if (::rename(temp.c_str(), e.target.c_str()) != 0) {
        err = errno;
        ::unlink(e.backup.c_str());
        return std::unexpected(Errno("rename " + temp + " " + e.target, err));
      }
      e.temp_consumed = true;
      e.done = Done::kBackedUp;
      return {};
    }
  } else if (::rename(temp.c_str(), e.target.c_str()) == 0) {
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
      if (::unlink(e.target.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(Errno("remove " + e.target, errno));
      break;
    case Done::kExchanged:
      if (::renameat2(AT_FDCWD, e.file->temp_path().c_str(), AT_FDCWD, e.target.c_str(),
                      RENAME_EXCHANGE) != 0)
        return std::unexpected(
            Errno(e.target + " (its previous content is in " + e.file->temp_path() + ")", errno));
      break;
    case Done::kBackedUp:
      if (::rename(e.backup.c_str(), e.target.c_str()) != 0)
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
  auto target = ResolveWriteTarget(path);
  if (!target) return std::unexpected(target.error());
  e.target = *target;
  for (const auto& other : entries_)
    if (other.target == e.target) return core::Failf("{} is already part of this change", path);
  e.content = std::string(content);
  e.force_mode = opts.force_mode;
  struct stat st {};
  if (::stat(e.target.c_str(), &st) == 0) {
    // Swapping would happily put a file where a directory was.
    if (!S_ISREG(st.st_mode)) return core::Failf("{} is not a regular file", e.target);
    e.existed = true;
    e.old_mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return std::unexpected(Errno("stat " + e.target, errno));
  }
  e.new_mode = e.existed && !opts.force_mode ? e.old_mode : opts.new_mode;

  if (e.existed && IsMountPoint(e.target)) {
    if (auto r = OpenInPlace(e); !r) return r;
    entries_.push_back(std::move(e));
    return {};
  }

  auto f = AtomicFile::Create(e.target, 0600);
  if (!f) return std::unexpected(f.error());
  // Content first: a write clears security.capability and set-id bits. Then
  // the owner (chown clears them too), the attributes, and the mode last, so
  // that an ACL's mask ends up matching the mode's group bits, as on the
  // original.
  if (auto r = WriteAll(f->fd(), content, e.target); !r) return r;
  if (e.existed && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
      ::fchown(f->fd(), st.st_uid, st.st_gid) != 0)
    return std::unexpected(Errno("chown " + f->temp_path(), errno));
  if (e.existed) {
    if (auto r = CopyXattrs(e.target, f->fd(), f->temp_path()); !r) return r;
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

  std::set<std::string> dirs;
  for (auto& e : entries_) {
    if (!e.backup.empty()) {
      // A backup still in place after a failure is the only copy of the old file.
      if (!(failure && e.done == Done::kBackedUp)) ::unlink(e.backup.c_str());
      interrupt::UnregisterTemp(e.backup);
    }
    if (!e.file) continue;
    // The temporary name holds the new content of a set not published, or
    // the old content of a file swapped out; only an exchanged file that
    // could not be put back keeps it, as the one copy of the old content.
    if (!e.temp_consumed && !(failure && e.done == Done::kExchanged))
      ::unlink(e.file->temp_path().c_str());
    e.file->temp_.Keep();
    dirs.insert(DirOf(e.target));
  }
  if (!ran) return core::Fail("interrupted");
  for (const auto& d : dirs) FsyncDir(d);  // make the renames themselves durable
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
