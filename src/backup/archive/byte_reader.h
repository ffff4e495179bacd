// Bytes read in order from wherever an archive lives (a file, an object in
// a store, a decrypting filter), with as many passes as a restore needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/error.h"

namespace backup::archive {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Up to `cap` bytes; 0 at the end. A source cut short is an error, never
  // an early end.
  virtual core::Result<size_t> Read(char* buf, size_t cap) = 0;
  // Back to the first byte, for one more pass over the same content.
  virtual core::Result<void> Rewind() = 0;
  // A second reader of the same content with a position of its own: two
  // passes at once over what was opened, whatever happens at its place.
  virtual core::Result<std::unique_ptr<ByteReader>> CloneReader() const = 0;
  virtual core::Result<uint64_t> Size() const = 0;
};

}  // namespace backup::archive
