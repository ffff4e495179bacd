// Reading a file piece by piece, and copying one file to a new place, for
// data that is streamed rather than held in memory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "backup/archive/byte_reader.h"
#include "core/error.h"

namespace backup::archive {

class FileReader : public ByteReader {
 public:
  static core::Result<FileReader> Open(const std::string& path);
  // Only a regular file (CheckRegularFile before the open, and again on the
  // open descriptor, so a path swapped in between cannot slip through).
  static core::Result<FileReader> OpenRegular(const std::string& path);
  FileReader(FileReader&& o) noexcept
      : path_(std::move(o.path_)), fd_(o.fd_), offset_(o.offset_), seekable_(o.seekable_) {
    o.fd_ = -1;
  }
  FileReader& operator=(FileReader&&) = delete;
  ~FileReader() override;

  // Up to `cap` bytes; 0 at the end of the file.
  core::Result<size_t> Read(char* buf, size_t cap) override;
  // Back to the first byte, for one more pass over the same file.
  core::Result<void> Rewind() override;
  // A second reader of the same open file, with a position of its own: two
  // passes at once over what was opened, whatever happens at the path.
  core::Result<FileReader> Clone() const;
  core::Result<std::unique_ptr<ByteReader>> CloneReader() const override;
  core::Result<uint64_t> Size() const override;

 private:
  FileReader(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
  // Each reader keeps its own position (pread), so clones do not disturb
  // each other; a pipe has none and is read in order.
  off_t offset_ = 0;
  bool seekable_ = true;
};

// The path names a regular file: a FIFO would block an open or a read, a
// device would never end. Errors: "stat PATH: ...", "PATH is a FIFO, not a
// regular file".
core::Result<void> CheckRegularFile(const std::string& path);

// Copies `src` to `dst`. A new destination gets exactly `mode`; an existing
// one is truncated and keeps its mode. Errors name the file and the step
// ("open", "read", "write", "close").
core::Result<void> CopyFileTo(const std::string& src, const std::string& dst, mode_t mode);

}  // namespace backup::archive
