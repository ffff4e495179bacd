// Archive streams through the age program: encryption on the way out,
// decryption on the way in. Each stream runs age on a thread of its own,
// with a bounded queue between the caller and the child, so memory stays at
// a few MiB whatever the archive's size.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"

namespace backup::crypt {

inline constexpr std::string_view kEncryptedSuffix = ".age";

// True when the bytes start like an age file (binary or armored).
bool LooksAgeEncrypted(std::string_view first_bytes);

// At most this much plaintext or ciphertext waits in a stream's queue.
inline constexpr size_t kQueueBytes = 2u << 20;

// Plaintext in through Write, ciphertext out into `downstream` (called on a
// thread of the stream's own, in order).
class EncryptingSink {
 public:
  using Downstream = std::function<core::Result<void>(std::string_view)>;

  // `recipients` are checked public keys (CollectRecipients).
  static core::Result<std::unique_ptr<EncryptingSink>> Start(
      const std::vector<std::string>& recipients, Downstream downstream);
  ~EncryptingSink();  // aborts unless finished
  EncryptingSink(const EncryptingSink&) = delete;
  EncryptingSink& operator=(const EncryptingSink&) = delete;

  // Blocks while the queue is full. An error once age or downstream failed.
  core::Result<void> Write(std::string_view data);
  // Ends the input, waits until the last ciphertext reached downstream and
  // checks that age succeeded.
  core::Result<void> Finish();
  // Stops age without finishing; safe from any thread, never blocks long.
  void Abort();

 private:
  struct State;
  explicit EncryptingSink(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  std::thread worker_;
  std::thread deliverer_;
  bool finished_ = false;
};

// Ciphertext pulled from `upstream` (called on a thread of the stream's own,
// up to 1 MiB ahead; returns 0 at the end), plaintext out through Read.
class DecryptingSource {
 public:
  using Upstream = std::function<core::Result<size_t>(char*, size_t)>;

  // `identity_file` should have passed CheckIdentityFile.
  static core::Result<std::unique_ptr<DecryptingSource>> Start(const std::string& identity_file,
                                                               Upstream upstream);
  ~DecryptingSource();  // stops age and waits for its thread
  DecryptingSource(const DecryptingSource&) = delete;
  DecryptingSource& operator=(const DecryptingSource&) = delete;

  // Up to `n` bytes of plaintext; 0 only at the end of a stream that age
  // decrypted and authenticated whole. A wrong identity, a truncated or
  // altered ciphertext or an upstream error is an error, in age's words.
  core::Result<size_t> Read(char* buf, size_t n);

 private:
  struct State;
  explicit DecryptingSource(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  std::thread worker_;
  std::thread fetcher_;
};

}  // namespace backup::crypt
