/*
 * Streams one object by keeping a range in buf while a std::async task downloads the next. Read
 * drains buf, then waits for that task, takes over its result and starts the one after. The task
 * works through a pointer to State, so State sits on the heap, stays put when the reader moves,
 * and waits for the task before it goes. The S3Client must outlive the reader.
 */
#include "objstore/object_reader.h"

#include <atomic>
#include <cstring>
#include <future>
#include <optional>

namespace objstore {
namespace {
// Two ranges in memory at most: the one being read and the next, fetched
// meanwhile so the network and the reader overlap.
constexpr uint64_t kRange = 4ull << 20;
}  // namespace

struct ObjectReader::State {
  S3Client* client;
  std::string bucket, key, etag;
  uint64_t size = 0;
  uint64_t fetched = 0;  // bytes asked for so far
  std::string buf;
  size_t pos = 0;
  std::atomic<bool> cancel{false};
  std::future<core::Result<std::string>> next;
  std::optional<core::Error> failed;  // a range that failed: no read goes past it

  ~State() { StopPrefetch(); }

  // The flag is cleared only after the wait; sooner, the running request could miss it and
  // download its whole range. The result is dropped.
  void StopPrefetch() {
    if (!next.valid()) return;
    cancel.store(true);
    next.wait();
    next = {};
    cancel.store(false);
  }

  std::future<core::Result<std::string>> Fetch(uint64_t offset, uint64_t len) {
    return std::async(std::launch::async, [this, offset, len]() -> core::Result<std::string> {
      std::string out;
      out.reserve(len);
      auto got = client->GetRange(bucket, key, etag, offset, len, out, &cancel);
      if (!got) return std::unexpected(got.error());
      return out;
    });
  }

  // An object of 10 MiB is asked for as 4, 4 and 2 MiB. After that next stays invalid, which Read
  // takes as the end.
  void StartNext() {
    if (fetched >= size) return;
    uint64_t len = std::min(kRange, size - fetched);
    next = Fetch(fetched, len);
    fetched += len;
  }
};

core::Result<ObjectReader> ObjectReader::Open(S3Client& client, const std::string& bucket,
                                              const std::string& key) {
  auto info = client.HeadObject(bucket, key);
  if (!info) return std::unexpected(info.error());
  auto st = std::make_unique<State>();
  st->client = &client;
  st->bucket = bucket;
  st->key = key;
  st->etag = info->etag;
  st->size = info->size;
  return ObjectReader(std::move(st));
}

ObjectReader::ObjectReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
ObjectReader::ObjectReader(ObjectReader&&) noexcept = default;
ObjectReader::~ObjectReader() = default;

core::Result<size_t> ObjectReader::Read(char* out, size_t cap) {
  State& s = *state_;
  if (s.failed) return std::unexpected(*s.failed);
  if (s.pos == s.buf.size()) {
    if (!s.next.valid()) s.StartNext();
    if (!s.next.valid()) return 0;  // everything has been read
    auto piece = s.next.get();
    if (!piece) {
      // Kept because fetched is already past this range: another try would skip its bytes. Rewind
      // clears it.
      s.failed = piece.error();
      return std::unexpected(piece.error());
    }
    s.buf = std::move(*piece);
    s.pos = 0;
    s.StartNext();
  }
  // A read never spans two ranges, so fewer than cap bytes does not mean the end.
  size_t n = std::min(cap, s.buf.size() - s.pos);
  std::memcpy(out, s.buf.data() + s.pos, n);
  s.pos += n;
  return n;
}

// The task must stop before the fields are reset. The ETag stays, so the second pass reads the
// same version or fails.
core::Result<void> ObjectReader::Rewind() {
  State& s = *state_;
  s.StopPrefetch();
  s.fetched = 0;
  s.failed.reset();
  s.buf.clear();
  s.pos = 0;
  return {};
}

// Starts at offset 0 wherever this reader stands, and needs no new HEAD.
core::Result<ObjectReader> ObjectReader::Clone() const {
  auto st = std::make_unique<State>();
  st->client = state_->client;
  st->bucket = state_->bucket;
  st->key = state_->key;
  st->etag = state_->etag;
  st->size = state_->size;
  return ObjectReader(std::move(st));
}

core::Result<uint64_t> ObjectReader::Size() const {
  return state_->size;
}
const std::string& ObjectReader::ETag() const {
  return state_->etag;
}

}  // namespace objstore
