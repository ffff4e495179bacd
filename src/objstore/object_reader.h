// One object read as a stream: ranged GETs of a few MiB, each pinned to the
// ETag the object had when it was opened, so memory stays bounded whatever
// its size and an object replaced meanwhile fails instead of mixing two.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "objstore/s3_client.h"

namespace objstore {

class ObjectReader {
 public:
  // HEAD first: a missing object or a refused credential is an error here,
  // before anything else happens.
  static core::Result<ObjectReader> Open(S3Client& client, const std::string& bucket,
                                         const std::string& key);
  ObjectReader(ObjectReader&&) noexcept;
  ObjectReader& operator=(ObjectReader&&) = delete;
  ~ObjectReader();

  // Up to `cap` bytes; 0 at the end. A short or failed download is an error.
  core::Result<size_t> Read(char* buf, size_t cap);
  core::Result<void> Rewind();
  // A second, independent reader of the same object (the same ETag).
  core::Result<ObjectReader> Clone() const;
  core::Result<uint64_t> Size() const;
  const std::string& ETag() const;

  struct State;

 private:
  explicit ObjectReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace objstore
