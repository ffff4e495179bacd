/*
 * Uploads a stream of unknown length, as one PUT when it never fills a part and as a multipart
 * upload otherwise. Write gathers bytes in filling_; each full part goes into a queue that worker
 * threads empty, and Commit sends the rest, waits for the workers and completes the upload. mu_
 * and cv_ guard what the threads share, and cancel_ tells transfers to stop. filling_ has no lock,
 * so Write and Commit belong to one thread. An upload that fails or is never committed ends in
 * AbortUpload, which runs once.
 */
#include "objstore/object_writer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "console/log.h"
#include "core/text.h"
#include "objstore/s3_url.h"
#include "objstore/sigv4.h"

namespace objstore {

uint64_t ChoosePartSize(uint64_t estimated_total) {
  constexpr uint64_t kMiB = 1ull << 20;
  // A quarter more than the estimate: archives compress worse than guessed
  // now and then, and running out of part numbers would fail the backup.
  uint64_t budget = estimated_total + estimated_total / 4;
  // Rounded up, so that kMaxParts parts of this size hold the whole budget.
  uint64_t size = (budget + kMaxParts - 1) / kMaxParts;
  // Up to whole MiB: 5.2 MiB becomes 6 MiB. An estimate of 0 stays 0 and ends as kMinPartSize.
  size = (size + kMiB - 1) / kMiB * kMiB;
  return std::max(size, kMinPartSize);
}

class ObjectWriter::Impl {
 public:
  Impl(S3Client& c, std::string bucket, std::string key, WriterOptions o)
      : client_(c), bucket_(std::move(bucket)), key_(std::move(key)), opt_(o) {
    // S3 refuses parts under 5 MiB, except the last one.
    opt_.part_size = std::max<uint64_t>(opt_.part_size, 5ull << 20);
    // With 0 the wait in SendFilling would never find a free slot.
    opt_.parts_in_flight = std::max(1, opt_.parts_in_flight);
    filling_.reserve(opt_.part_size);
  }

  // Abort needs the workers alive, since they bring in_flight_ down to 0, so they are joined after
  // it. After a successful Commit it finds committed_ set and leaves the object alone.
  ~Impl() {
    Abort();
    StopWorkers();
  }

  // With parts of 8 MiB, 20 MiB of data sends two parts and leaves 4 MiB for Commit. A part leaves
  // as soon as it is full, even if no more data follows.
  core::Result<void> Write(std::string_view data) {
    if (auto ok = Usable(); !ok) return ok;
    while (!data.empty()) {
      size_t room = opt_.part_size - filling_.size();
      size_t n = std::min(room, data.size());
      filling_.append(data.data(), n);
      data.remove_prefix(n);
      written_ += n;
      if (filling_.size() == opt_.part_size)
        if (auto ok = SendFilling(); !ok) return Failed(ok.error());
    }
    return {};
  }

  core::Result<void> Commit() {
    if (auto ok = Usable(); !ok) return ok;
    // No upload id means no part was ever filled; an empty stream also goes this way, as an object
    // of 0 bytes.
    if (upload_id_.empty()) return PutWhole();
    if (!filling_.empty())
      if (auto ok = SendFilling(); !ok) return Failed(ok.error());
    std::vector<CompletedPart> parts;
    std::optional<core::Error> stopped;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return in_flight_ == 0 || cancel_.load(); });
      if (failure_)
        stopped = *failure_;
      else if (cancel_.load())
        stopped = Interrupted();
      else
        for (const auto& [n, etag] : etags_) parts.push_back({n, etag});
      // Raised under the lock that found nothing wrong, so an Abort from here on waits for the
      // completion instead of aborting the upload under it.
      if (!stopped) ++caller_busy_;
    }
    // Failed takes the lock itself.
    if (stopped) return Failed(*stopped);
    // Not cancelled by Abort(): once every part is in, an interrupt that cut
    // this short could leave the store completing an upload the caller
    // thinks aborted. Abort() waits for it instead.
    auto done = client_.CompleteMultipartUpload(bucket_, key_, upload_id_, parts);
    {
      std::lock_guard lk(mu_);
      // Set before LeaveCall lets a waiting AbortUpload go on, which then sees a finished upload.
      committed_ = done.has_value();
    }
    LeaveCall();
    if (!done) return Failed(done.error());
    return {};
  }

  // The flag goes up first so that waits and transfers end early. A second caller blocks in
  // call_once until the first has finished the cleanup.
  void Abort() {
    cancel_.store(true);
    cv_.notify_all();
    std::call_once(abort_once_, [&] { AbortUpload(); });
  }

  // Bytes accepted by Write, not bytes the store has; atomic, so another thread may read it during
  // the upload.
  uint64_t BytesWritten() const { return written_; }

 private:
  struct Part {
    int number;
    std::string data;
  };

  core::Error Interrupted() const {
    return core::Error(
        fmt::format("upload of s3://{}/{} at {}: interrupted", bucket_, key_, client_.Endpoint()));
  }

  // Looks at failure_ before cancel_: a failed part sets both, and the caller should get the cause
  // rather than "interrupted".
  core::Result<void> Usable() {
    std::optional<core::Error> failed;
    {
      std::lock_guard lk(mu_);
      if (committed_) return core::Failf("s3://{}/{} is already complete", bucket_, key_);
      failed = failure_;
    }
    // A part that failed meanwhile ends the upload now, not at destruction.
    if (failed) return Failed(*failed);
    if (cancel_.load()) return std::unexpected(Interrupted());
    return {};
  }

  // The upload cannot go on: abort it and hand the cause back.
  std::unexpected<core::Error> Failed(const core::Error& e) {
    {
      std::lock_guard lk(mu_);
      // The first cause stays; later errors are often only its consequences.
      if (!failure_) failure_ = e;
    }
    // Outside the lock, because AbortUpload takes mu_ itself.
    Abort();
    return std::unexpected(e);
  }

  void LeaveCall() {
    std::lock_guard lk(mu_);
    --caller_busy_;
    cv_.notify_all();
  }

  core::Result<void> PutWhole() {
    {
      std::lock_guard lk(mu_);
      ++caller_busy_;
    }
    auto put = client_.PutObject(bucket_, key_, filling_, &cancel_);
    // caller_busy_ is still raised here, so an Abort on another thread waits for this check too.
    if (!put && cancel_.load()) RemoveIfStored();
    {
      std::lock_guard lk(mu_);
      committed_ = put.has_value();
      if (!put && !failure_) failure_ = put.error();
    }
    LeaveCall();
    if (!put) return put;
    // clear() would keep the capacity; the swap gives the memory back.
    std::string().swap(filling_);
    return {};
  }

  // An interrupt may cut the PUT's answer short after the store took the
  // body: an object in this name with exactly these bytes is that PUT's.
  void RemoveIfStored() {
    RetryPolicy retry{3, 500, 2000, std::chrono::seconds(15)};
    auto info = client_.HeadObject(bucket_, key_, &retry);
    // For a plain PUT the ETag is the body's MD5 in quotes. When size or ETag differs the object
    // is taken as someone else's and stays.
    if (!info || info->size != filling_.size() || info->etag != "\"" + Md5Hex(filling_) + "\"")
      return;
    if (auto gone = client_.DeleteObject(bucket_, key_, &retry); !gone)
      console::Errorf(
          "s3://{}/{} at {} was stored by an interrupted upload and could not be removed: {}",
          bucket_, key_, client_.Endpoint(), gone.error().text());
  }

  // Hands the filled part to the workers once a slot is free; the first
  // full part starts the multipart upload.
  core::Result<void> SendFilling() {
    if (upload_id_.empty()) {
      {
        std::lock_guard lk(mu_);
        ++caller_busy_;
      }
      auto id = client_.CreateMultipartUpload(bucket_, key_, &cancel_);
      {
        // Stored before LeaveCall, so an Abort that waited for the request finds the id and can
        // abort the upload.
        std::lock_guard lk(mu_);
        if (id) upload_id_ = *id;
      }
      LeaveCall();
      if (!id) return std::unexpected(id.error());
      // Only now, because the workers read upload_id_ without the lock.
      StartWorkers();
    }
    std::unique_lock lk(mu_);
    // This wait bounds memory: with 4 parts in flight, Write blocks on a fifth until a worker
    // finishes one.
    cv_.wait(lk, [&] {
      return in_flight_ < opt_.parts_in_flight || cancel_.load() || failure_.has_value();
    });
    if (failure_) return std::unexpected(*failure_);
    if (cancel_.load()) return std::unexpected(Interrupted());
    if (next_part_ > static_cast<int>(kMaxParts))
      return core::Failf(
          "upload of s3://{}/{} at {}: more than {} parts of {}; the archive is "
          "larger than estimated",
          bucket_, key_, client_.Endpoint(), kMaxParts, core::SizeText(opt_.part_size));
    queue_.push_back({next_part_++, std::move(filling_)});
    ++in_flight_;
    cv_.notify_all();
    lk.unlock();
    // A moved-from string has no specified content, so a new one takes its place. Workers never
    // touch filling_, so this needs no lock.
    filling_ = std::string();
    filling_.reserve(opt_.part_size);
    return {};
  }

  void StartWorkers() {
    for (int i = 0; i < opt_.parts_in_flight; ++i) workers_.emplace_back([this] { Work(); });
  }

  void StopWorkers() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_)
      if (t.joinable()) t.join();
    workers_.clear();
  }

  void Work() {
    for (;;) {
      Part part;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
        // An empty queue after the wait means stopping_ is set; parts still queued are taken
        // first.
        if (queue_.empty()) return;
        part = std::move(queue_.front());
        queue_.pop_front();
      }
      // After a cancel, queued parts are not sent but still pass through here, so that in_flight_
      // reaches 0.
      core::Result<std::string> etag =
          cancel_.load()
              ? std::unexpected(Interrupted())
              : client_.UploadPart(bucket_, key_, upload_id_, part.number, part.data, &cancel_);
      // Freed before the slot is, so the next part's memory does not come on top of this one's.
      std::string().swap(part.data);
      std::lock_guard lk(mu_);
      if (etag) {
        etags_[part.number] = *etag;
      } else if (!failure_ && !cancel_.load()) {
        failure_ = etag.error();
        // The others stop too: the upload is lost anyway.
        cancel_.store(true);
      }
      // Lowered on success and failure alike; Commit, SendFilling and AbortUpload all wait on this
      // count.
      --in_flight_;
      cv_.notify_all();
    }
  }

  void AbortUpload() {
    std::string id;
    {
      std::unique_lock lk(mu_);
      // Transfers watch the cancel flag and end within about a second; a
      // CreateMultipartUpload or CompleteMultipartUpload under way is waited for. The bound only
      // guards against a wait that should not happen.
      cv_.wait_for(lk, std::chrono::seconds(30),
                   [&] { return in_flight_ == 0 && caller_busy_ == 0; });
      queue_.clear();
      if (committed_ || upload_id_.empty()) return;
      // Copied so that the request below runs without the lock.
      id = upload_id_;
    }
    RetryPolicy retry{3, 500, 2000};
    // cancel_ is not passed along: it is already set by now.
    auto aborted = client_.AbortMultipartUpload(bucket_, key_, id, retry);
    if (aborted) return;
    console::Errorf(
        "The unfinished upload of s3://{}/{} at {} could not be aborted: {}. Its parts stay in "
        "the store until it is: s3cmd abortmp {} {}, or aws s3api abort-multipart-upload "
        "--endpoint-url {} --bucket {} --key {} --upload-id {}",
        bucket_, key_, client_.Endpoint(), aborted.error().text(),
        core::ShellQuote("s3://" + bucket_ + "/" + key_), core::ShellQuote(id),
        core::ShellQuote(client_.Settings().endpoint), core::ShellQuote(bucket_),
        core::ShellQuote(key_), core::ShellQuote(id));
  }

  S3Client& client_;
  std::string bucket_, key_;
  WriterOptions opt_;
  std::string filling_;
  std::atomic<uint64_t> written_{0};
  std::string upload_id_;
  int next_part_ = 1;

  std::mutex mu_;
  // Workers, the caller and AbortUpload wait here on different conditions, hence notify_all
  // everywhere.
  std::condition_variable cv_;
  std::deque<Part> queue_;
  int in_flight_ = 0;    // queued or being sent
  int caller_busy_ = 0;  // a request of the caller's thread is running
  bool stopping_ = false;
  bool committed_ = false;
  std::optional<core::Error> failure_;
  // Parts finish in any order; the map sorts them by number, the order in which the store wants
  // them listed.
  std::map<int, std::string> etags_;
  std::vector<std::thread> workers_;
  // Never cleared: a cancelled writer cannot be used again.
  std::atomic<bool> cancel_{false};
  std::once_flag abort_once_;
};

// Sends no request: the first one comes with a full part or with Commit. The client is kept by
// reference and must outlive the writer.
core::Result<std::unique_ptr<ObjectWriter>> ObjectWriter::Start(S3Client& client,
                                                                const std::string& bucket,
                                                                const std::string& key,
                                                                WriterOptions options) {
  if (auto ok = CheckBucketName(bucket); !ok) return std::unexpected(ok.error());
  if (key.empty() || key.back() == '/')
    return core::Failf("s3://{}/{} names a prefix, not an object", bucket, key);
  return std::unique_ptr<ObjectWriter>(
      new ObjectWriter(std::make_unique<Impl>(client, bucket, key, options)));
}

ObjectWriter::ObjectWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as unique_ptr needs to delete it.
ObjectWriter::~ObjectWriter() = default;
core::Result<void> ObjectWriter::Write(std::string_view data) {
  return impl_->Write(data);
}
core::Result<void> ObjectWriter::Commit() {
  return impl_->Commit();
}
void ObjectWriter::Abort() {
  impl_->Abort();
}
uint64_t ObjectWriter::BytesWritten() const {
  return impl_->BytesWritten();
}

}  // namespace objstore
