#include "backup/storage/local/local_storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>

#include "backup/archive/file_reader.h"
#include "backup/storage/archive_names.h"
#include "console/log.h"
#include "host/atomic_file.h"
#include "host/files.h"

namespace backup::storage {
namespace {

constexpr int64_t kDay = 24 * 60 * 60;
// Younger temporary files may belong to a packing still under way.
constexpr int64_t kTempFileAge = kDay;

// The directory is taken literally: a '[' or '*' in it must not widen the
// search to other directories, whose files would then be removed.
std::string GlobEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string DirOf(const std::string& path) {
  std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? std::string(".") : parent;
}

std::string BaseOf(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

Moment MTime(const struct stat& st) {
  return {static_cast<int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec};
}

// The temporary file beside the target, renamed over it by Commit; the
// interrupt handling removes it when a signal ends the run.
class LocalWriter : public ArchiveWriter {
 public:
  explicit LocalWriter(host::AtomicFile file) : file_(std::move(file)) {}
  core::Result<void> Write(std::string_view data) override {
    if (aborted_) return core::Fail("aborted");
    return file_.Write(data);
  }
  core::Result<void> Commit() override {
    if (aborted_) return core::Fail("aborted");
    return file_.Commit();
  }
  // The file itself goes with the writer (or with the interrupt handling).
  void Abort() override { aborted_ = true; }

 private:
  host::AtomicFile file_;
  std::atomic<bool> aborted_{false};
};

}  // namespace

std::string LocalStorage::Place() const {
  return DirOf(dir_.empty() ? std::string("x") : dir_ + "/x");
}

std::string LocalStorage::Where(const std::string& name) const {
  return dir_.empty() ? name : (dir_ == "/" ? "/" + name : dir_ + "/" + name);
}

core::Result<std::unique_ptr<ArchiveWriter>> LocalStorage::Create(const std::string& name,
                                                                  uint64_t) {
  auto file = host::AtomicFile::Create(Where(name), 0600);
  if (!file) return std::unexpected(file.error());
  return std::make_unique<LocalWriter>(std::move(*file));
}

core::Result<std::unique_ptr<archive::ByteReader>> LocalStorage::Open(const std::string& name) {
  auto file = archive::FileReader::OpenRegular(Where(name));
  if (!file) return std::unexpected(file.error());
  return std::make_unique<archive::FileReader>(std::move(*file));
}

core::Result<std::vector<StoredArchive>> LocalStorage::ListArchives() {
  std::string dir = GlobEscape(Place());
  std::set<std::string> files;
  for (std::string_view suffix : {kArchiveSuffix, kEncryptedArchiveSuffix}) {
    auto matches = host::Glob(dir + "/" + std::string(kArchivePrefix) + "*" + std::string(suffix));
    if (!matches) return core::Wrapf(matches.error(), "glob: {}");
    files.insert(matches->begin(), matches->end());
  }
  std::vector<StoredArchive> out;
  for (const auto& file : files) {
    StoredArchive a{.name = BaseOf(file)};
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
      a.problem = fmt::format("stat {}: {}", Where(a.name), std::strerror(errno));
    else
      a.time = MTime(st);
    out.push_back(std::move(a));
  }
  return out;
}

core::Result<void> LocalStorage::Remove(const std::string& name) {
  if (::unlink(Where(name).c_str()) != 0)
    return core::Failf("remove {}: {}", Where(name), std::strerror(errno));
  return {};
}

// Temporary files a packing leaves when it is killed (SIGKILL, power loss)
// before it can remove them: ".NAME.tmpXXXXXX" beside the archive.
void LocalStorage::RemoveLeftovers(const std::string& name, std::vector<std::string>& problems) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const Moment cutoff{static_cast<int64_t>(now.tv_sec) - kTempFileAge, now.tv_nsec};
  std::string archive_path = Where(name);
  std::string dir = GlobEscape(Place());
  std::vector<std::string> patterns;
  for (std::string_view suffix : {kArchiveSuffix, kEncryptedArchiveSuffix})
    patterns.push_back(dir + "/." + std::string(kArchivePrefix) + "*" + std::string(suffix) +
                       ".tmp??????");
  patterns.push_back(dir + "/." + GlobEscape(name) + ".tmp??????");
  // An archive path that is a symlink was written beside its target.
  if (auto target = host::ResolveWriteTarget(archive_path); target && *target != archive_path)
    patterns.push_back(GlobEscape(DirOf(*target)) + "/." + GlobEscape(BaseOf(*target)) +
                       ".tmp??????");
  std::set<std::string> seen;
  for (const auto& pattern : patterns) {
    auto matches = host::Glob(pattern);
    if (!matches) {
      problems.push_back(matches.error().text());
      continue;
    }
    for (const auto& file : *matches) {
      if (!seen.insert(file).second) continue;
      struct stat st {};
      if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (MTime(st) > cutoff) continue;
      if (::unlink(file.c_str()) != 0) {
        problems.push_back(fmt::format("remove {}: {}", file, std::strerror(errno)));
        continue;
      }
      console::Infof("Removed the temporary file of an interrupted backup: {}", file);
    }
  }
}

}  // namespace backup::storage
