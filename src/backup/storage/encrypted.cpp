/*
 * Puts age encryption in front of a writer and age decryption behind a reader, each through a
 * helper object that calls back into the wrapped one. Start creates that helper, and the factory
 * functions run Start before handing the object out, so reads and writes use it without a null
 * check. Because the helper's thread works on the wrapped object, it has to be stopped before that
 * object is rewound or destroyed.
 */
#include "backup/storage/encrypted.h"

#include <atomic>

#include "backup/crypt/age_stream.h"

namespace backup::storage {
namespace {

class Encrypting : public ArchiveWriter {
 public:
  explicit Encrypting(std::unique_ptr<ArchiveWriter> downstream)
      : downstream_(std::move(downstream)) {}
  ~Encrypting() override {
    // The sink's thread writes downstream: it stops before downstream goes.
    if (sink_) sink_->Abort();
    sink_.reset();
  }
  core::Result<void> Start(const std::vector<std::string>& recipients) {
    // The callback holds a raw this, so the object must already be at its final address when Start
    // runs and must not move afterwards.
    auto sink = crypt::EncryptingSink::Start(
        recipients, [this](std::string_view d) { return downstream_->Write(d); });
    if (!sink) return core::Wrapf(sink.error(), "encrypt: {}");
    sink_ = std::move(*sink);
    return {};
  }
  core::Result<void> Write(std::string_view data) override {
    if (aborted_) return core::Fail("aborted");
    if (auto r = sink_->Write(data); !r) return core::Wrapf(r.error(), "encrypt: {}");
    return {};
  }
  core::Result<void> Commit() override {
    if (aborted_) return core::Fail("aborted");
    // Finish has to come first: it ends the encryption, and if it fails nothing is committed
    // downstream.
    if (auto r = sink_->Finish(); !r) return core::Wrapf(r.error(), "encrypt: {}");
    return downstream_->Commit();
  }
  void Abort() override {
    // Set first, so that a Commit that begins later refuses instead of publishing a cut-off
    // archive.
    aborted_ = true;
    sink_->Abort();
    downstream_->Abort();
  }

 private:
  std::unique_ptr<ArchiveWriter> downstream_;
  std::unique_ptr<crypt::EncryptingSink> sink_;
  std::atomic<bool> aborted_{false};
};

class Decrypting : public archive::ByteReader {
 public:
  Decrypting(std::string identity, std::unique_ptr<archive::ByteReader> upstream)
      : identity_(std::move(identity)), upstream_(std::move(upstream)) {}
  core::Result<void> Start() {
    // The old decryption's thread reads upstream: it ends before upstream moves.
    source_.reset();
    auto source = crypt::DecryptingSource::Start(
        identity_, [up = upstream_.get()](char* buf, size_t n) { return up->Read(buf, n); });
    if (!source) return core::Wrapf(source.error(), "decrypt: {}");
    source_ = std::move(*source);
    return {};
  }
  ~Decrypting() override { source_.reset(); }
  core::Result<size_t> Read(char* buf, size_t cap) override {
    auto n = source_->Read(buf, cap);
    if (!n) return core::Wrapf(n.error(), "decrypt: {}");
    return n;
  }
  core::Result<void> Rewind() override {
    // Stopped here and not left to Start, since the upstream is rewound before Start runs.
    source_.reset();
    if (auto r = upstream_->Rewind(); !r) return r;
    return Start();
  }
  core::Result<std::unique_ptr<ByteReader>> CloneReader() const override {
    auto up = upstream_->CloneReader();
    if (!up) return std::unexpected(up.error());
    // A clone begins at the first byte, wherever this reader stands, because decryption has to
    // start at the head of the file.
    if (auto r = (*up)->Rewind(); !r) return std::unexpected(r.error());
    auto clone = std::make_unique<Decrypting>(identity_, std::move(*up));
    if (auto r = clone->Start(); !r) return std::unexpected(r.error());
    return clone;
  }
  // Of the ciphertext: the plaintext's is not known before it is read.
  core::Result<uint64_t> Size() const override { return upstream_->Size(); }

 private:
  std::string identity_;
  std::unique_ptr<archive::ByteReader> upstream_;
  std::unique_ptr<crypt::DecryptingSource> source_;
};

}  // namespace

core::Result<std::unique_ptr<ArchiveWriter>> EncryptingWriter(
    const std::vector<std::string>& recipients, std::unique_ptr<ArchiveWriter> downstream) {
  auto w = std::make_unique<Encrypting>(std::move(downstream));
  // On failure w is destroyed with no sink set, taking downstream along uncommitted; the
  // destructor's null check covers this case.
  if (auto r = w->Start(recipients); !r) return std::unexpected(r.error());
  return w;
}

core::Result<std::unique_ptr<archive::ByteReader>> DecryptingReader(
    const std::string& identity_file, std::unique_ptr<archive::ByteReader> upstream) {
  if (auto r = upstream->Rewind(); !r) return std::unexpected(r.error());
  auto reader = std::make_unique<Decrypting>(identity_file, std::move(upstream));
  if (auto r = reader->Start(); !r) return std::unexpected(r.error());
  return reader;
}

core::Result<bool> IsEncrypted(archive::ByteReader& reader) {
  if (auto r = reader.Rewind(); !r) return std::unexpected(r.error());
  std::string head(64, '\0');
  size_t got = 0;
  // One Read may return less than asked, so it repeats until 64 bytes or the end; a 20-byte file
  // leaves head at 20 bytes, with no zero padding to be judged.
  while (got < head.size()) {
    auto n = reader.Read(head.data() + got, head.size() - got);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  head.resize(got);
  if (auto r = reader.Rewind(); !r) return std::unexpected(r.error());
  return crypt::LooksAgeEncrypted(head);
}

}  // namespace backup::storage
