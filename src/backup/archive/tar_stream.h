// POSIX USTAR over libarchive, without any of its compression filters: a
// writer that emits the tar stream into a sink and a reader that pulls it
// from a source. Compression is layered outside, so both directions stream.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace backup::archive {

struct TarHeader {
  enum class Type { kRegular, kDirectory, kOther };
  std::string name;
  Type type = Type::kRegular;
  mode_t perm = 0;  // permission bits only
  uid_t uid = 0;
  gid_t gid = 0;
  std::string uname, gname;  // empty when the host does not know the id
  int64_t size = 0;
  int64_t mtime = 0;  // whole seconds
};

class TarWriter {
 public:
  using Sink = std::function<core::Result<void>(std::string_view)>;
  static core::Result<std::unique_ptr<TarWriter>> Open(Sink sink);
  ~TarWriter();
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  core::Result<void> WriteHeader(const TarHeader& h);
  // Content of the current entry; exactly its size in total.
  core::Result<void> WriteData(std::string_view data);
  // Writes the end-of-archive blocks and the record padding.
  core::Result<void> Finish();

  struct State;

 private:
  explicit TarWriter(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

class TarReader {
 public:
  using Source = std::function<core::Result<size_t>(char* buf, size_t cap)>;
  static core::Result<std::unique_ptr<TarReader>> Open(Source source);
  ~TarReader();
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // The next entry's header (unread content of the previous one is skipped);
  // nullopt after the last entry. A failure of the source comes back as the
  // source's own error.
  core::Result<std::optional<TarHeader>> Next();
  // Content of the current entry; 0 at its end.
  core::Result<size_t> Read(char* buf, size_t cap);

  struct State;

 private:
  explicit TarReader(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// The header of a file as found on disk (lstat): type, permission bits,
// owner ids and names, size, and the modification time rounded to the nearest
// second. `name` is the entry name to record.
core::Result<TarHeader> TarHeaderFromFile(const std::string& path, std::string name);

}  // namespace backup::archive
