/*
 * Visits the entries below a directory depth first, each directory before its contents and
 * siblings in byte order. The first error, from the file system or the visitor, ends the walk and
 * is returned.
 */
#include "backup/archive/tree_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace backup::archive {
namespace {

core::Result<std::vector<std::string>> SortedNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return core::Failf("open directory {}: {}", dir, std::strerror(errno));
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on an error, and only a cleared errno tells them
    // apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  // Saved at once, because closedir may change errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return core::Failf("read directory {}: {}", dir, std::strerror(err));
  std::sort(names.begin(), names.end());  // std::string compares bytes
  return names;
}

core::Result<void> Walk(
    const std::string& dir, const std::string& rel_dir,
    const std::function<core::Result<void>(const std::string&, const std::string&)>& visit) {
  auto names = SortedNames(dir);
  if (!names) return std::unexpected(names.error());
  // With a, a/b and a.txt the visits come in that order, although sorting whole paths would put
  // a.txt before a/b.
  for (const auto& n : *names) {
    std::string path = dir + "/" + n;
    std::string rel = rel_dir.empty() ? n : rel_dir + "/" + n;
    if (auto r = visit(path, rel); !r) return r;
    struct stat st {};
    // lstat does not follow links, so a link to a directory is visited but not entered, and link
    // cycles cannot trap the walk.
    if (::lstat(path.c_str(), &st) != 0)
      return core::Failf("lstat {}: {}", path, std::strerror(errno));
    if (S_ISDIR(st.st_mode)) {
      if (auto r = Walk(path, rel, visit); !r) return r;
    }
  }
  return {};
}

}  // namespace

core::Result<void> WalkTreeSorted(
    const std::string& root,
    const std::function<core::Result<void>(const std::string& path, const std::string& rel)>&
        visit) {
  // Turns "/data//" into "/data" but leaves "/" as it is. The root itself is not visited.
  std::string base = root;
  while (base.size() > 1 && base.ends_with('/')) base.pop_back();
  return Walk(base, "", visit);
}

}  // namespace backup::archive
