// The one way this program replaces a file: new content is written to a
// temporary file in the target's directory and synced, then published by a
// rename (and a directory fsync). Never published (error, early return,
// interrupt): the temporary file is removed and the file at the path stays
// untouched. A path that is a symlink is followed: the file it points to is
// replaced, the temporary file sits beside that one, the link stays.
//
// Root must not be steered by another account: the path is walked one
// directory at a time through descriptors (openat with O_NOFOLLOW), and a
// symlink, among the directories or as the file itself, is followed only when
// root (or we) own it and no other account can replace it: its directory is
// ours and not writable by others, or sticky (/tmp) and the link ours. The
// temporary file is created O_EXCL in the opened directory and renamed within
// it, so a directory that another account can write (or has swapped in) gets
// our file and nothing beyond it.
//
// AtomicFile: a new file streamed in (an archive), published by Commit.
// Both are built on PendingFile, which removes what was never published.
// AtomicFileSet: several whole files replaced as one change, keeping owner,
// group, mode and extended attributes (POSIX ACLs).
// AtomicWrite: a set of one.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "host/pending_file.h"

namespace host {

class AtomicFileSet;

// A PendingFile beside the target, renamed over it by Commit.
class AtomicFile {
 public:
  // Creates the temporary file with `mode` (not narrowed by the umask).
  static core::Result<AtomicFile> Create(const std::string& path, mode_t mode);

  // The file replaced on Commit: the symlink's target where the path was one.
  const std::string& path() const { return path_; }
  const std::string& temp_path() const { return temp_.path(); }
  int fd() const { return temp_.fd(); }
  int dir_fd() const { return temp_.dir_fd(); }
  const std::string& temp_name() const { return temp_.name(); }

  core::Result<void> Write(std::string_view data) { return temp_.Write(data); }
  // fsync, close, rename over path(), fsync the directory. Fails with
  // "interrupted" when a signal's clean-up has begun.
  core::Result<void> Commit();

 private:
  friend class AtomicFileSet;
  AtomicFile(std::string path, std::string name, PendingFile temp);

  std::string path_;
  std::string name_;  // of path_ within temp_'s directory
  PendingFile temp_;
  bool committed_ = false;
};

struct WriteOptions {
  mode_t new_mode = 0644;   // used only when the file does not exist yet
  bool force_mode = false;  // apply new_mode even to an existing file (secrets)
};

// Prepare every file with Add (content written to a temporary file beside
// it and synced, owner, group, mode and extended attributes copied from the
// file it replaces), then Commit publishes them all. An Add that fails
// changes nothing on disk, and nothing is changed until Commit. When Commit
// fails part way, the files it had already replaced are put back.
//
// A symlink is followed and its target replaced. A file mounted over its path
// (a bind mount) cannot be renamed over: it is rewritten in place at commit,
// after every rename, and put back by writing its old content again.
class AtomicFileSet {
 public:
  AtomicFileSet();
  AtomicFileSet(AtomicFileSet&&) noexcept;
  AtomicFileSet& operator=(AtomicFileSet&&) = delete;
  ~AtomicFileSet();  // removes the temporaries of a set never committed

  core::Result<void> Add(const std::string& path, std::string_view content, WriteOptions opts = {});
  // Fails with "interrupted" (nothing changed) when a signal's clean-up has
  // begun. Otherwise a failure names the file; every file already replaced
  // is put back unless PutBackFailed(), whose files the error names too.
  core::Result<void> Commit();

  size_t size() const;
  // After a failed Commit: some file could not be put back, so the set's
  // files now hold a mix of old and new content.
  bool PutBackFailed() const { return put_back_failed_; }
  // After a failed Commit: the file whose replacement failed.
  const std::string& FailedPath() const { return failed_path_; }

  struct Entry;  // one prepared file; defined where the set is implemented

 private:
  std::vector<Entry> entries_;
  bool committed_ = false;
  bool put_back_failed_ = false;
  std::string failed_path_;
};

// The directory a write that replaces `path` lands in, opened, and the name
// in it: `path` itself, or, when it is a symlink (a chain of them), the file
// it finally points to, also when that does not exist yet. The temporary file
// and the rename belong in that file's directory, so the link stays a link.
// Refuses a symlink that another account owns or could have planted (above).
struct WriteTarget {
  OwnedFd dir;
  std::string dir_path;  // for messages: as named, or canonical once a link was followed
  std::string name;
  std::string path() const { return dir_path == "/" ? "/" + name : dir_path + "/" + name; }
};
core::Result<WriteTarget> OpenWriteTarget(const std::string& path);

// The path of OpenWriteTarget, by the same rules; directories that do not
// exist yet end the walk (the rest of the path is kept as named).
core::Result<std::string> ResolveWriteTarget(const std::string& path);

// Replaces one file as AtomicFileSet does; a new file gets opts.new_mode.
// Fails with "interrupted" when the interrupt handling began before the
// rename.
core::Result<void> AtomicWrite(const std::string& path, std::string_view content,
                               WriteOptions opts = {});

}  // namespace host
