/*
 * Splits the input into blocks, compresses them on worker threads and joins the results into one
 * gzip stream. The calling thread fills a job, queues it for a worker and writes finished jobs in
 * submission order, so the sink runs only on the thread that calls Write and Finish. Jobs come
 * from a fixed pool, which makes the caller wait when the workers fall behind. The mutex guards
 * what both sides touch: the queue, the done flags and the stop flag. The first failure is stored
 * and returned by later calls.
 */
#include "backup/archive/parallel_gzip.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace backup::archive {
namespace {

constexpr size_t kWindow = 32 * 1024;

// A job belongs to the calling thread until it is queued, then to one worker until done is set
// under the mutex, then to the calling thread again. That handover is why the other fields need no
// lock.
struct Job {
  std::string in;
  std::string dict;  // the input's last 32 KiB before this block
  std::string out;
  bool last = false;
  bool done = false;
  uLong crc = 0;
  std::optional<std::string> error;
};

// A raw deflate stream for one worker, reset for every block.
class Deflater {
 public:
  explicit Deflater(int level) {
    // Negative window bits give raw deflate without a header or trailer, because those are written
    // once for the whole stream.
    ok_ = deflateInit2(&zs_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&zs_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  void Compress(Job& job) {
    job.crc =
        crc32(0, reinterpret_cast<const Bytef*>(job.in.data()), static_cast<uInt>(job.in.size()));
    if (!ok_) {
      job.error = "cannot initialise deflate (out of memory)";
      return;
    }
    // The reset has to come first: it drops the previous block's history, and the dictionary must
    // be in place before any input is compressed.
    if (deflateReset(&zs_) != Z_OK ||
        (!job.dict.empty() &&
         deflateSetDictionary(&zs_, reinterpret_cast<const Bytef*>(job.dict.data()),
                              static_cast<uInt>(job.dict.size())) != Z_OK)) {
      job.error = "deflate reset failed";
      return;
    }
    // deflateBound does not count the sync flush marker; the loop grows the
    // buffer if it is ever short.
    job.out.resize(deflateBound(&zs_, job.in.size()) + 64);
    zs_.next_in = reinterpret_cast<Bytef*>(job.in.data());
    zs_.avail_in = static_cast<uInt>(job.in.size());
    size_t used = 0;
    // Z_SYNC_FLUSH ends the output on a byte boundary without marking the end of the stream, so
    // the next block's output can follow directly. Z_FINISH adds the end mark, which only the last
    // block may carry.
    int flush = job.last ? Z_FINISH : Z_SYNC_FLUSH;
    while (true) {
      if (used == job.out.size()) job.out.resize(job.out.size() * 2);
      zs_.next_out = reinterpret_cast<Bytef*>(job.out.data() + used);
      zs_.avail_out = static_cast<uInt>(job.out.size() - used);
      int rc = deflate(&zs_, flush);
      used = job.out.size() - zs_.avail_out;
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        job.error = zs_.msg != nullptr ? zs_.msg : "deflate failed";
        return;
      }
      // A sync flush is complete once deflate left output space unused.
      if (!job.last && zs_.avail_in == 0 && zs_.avail_out != 0) break;
    }
    job.out.resize(used);
  }

 private:
  z_stream zs_{};
  bool ok_ = false;
};

void PutLE32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

struct ParallelGzipWriter::Impl {
  Sink sink;
  int level;
  // At least kWindow, so a full block has enough bytes to copy as the next dictionary.
  size_t block;
  size_t max_in_flight;

  std::mutex mu;
  std::condition_variable work_cv, done_cv;
  std::deque<Job*> queue;      // waiting for a worker
  std::deque<Job*> in_flight;  // submitted, in output order
  bool stop = false;
  std::vector<std::thread> workers;
  std::unique_ptr<Deflater> inline_deflater;  // no worker could be started

  std::vector<std::unique_ptr<Job>> pool;
  std::vector<Job*> free_jobs;
  Job* cur = nullptr;

  uLong crc = crc32(0, nullptr, 0);
  uint64_t total = 0;
  bool header_written = false;
  bool finished = false;
  std::optional<core::Error> error;

  Impl(Sink s, int lvl, unsigned threads, size_t blk)
      : sink(std::move(s)), level(lvl), block(std::max(blk, kWindow)) {
    // Each thread costs about 1 MiB (deflate state and two blocks in flight);
    // past 8 the sink, not deflate, sets the pace.
    if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    // With 8 threads this gives 16 jobs. A successful Submit leaves at most 15 of them in flight,
    // so the TakeJob after it finds a free one.
    max_in_flight = std::max<size_t>(2, 2 * threads);
    for (size_t i = 0; i < max_in_flight; ++i) {
      pool.push_back(std::make_unique<Job>());
      pool.back()->in.reserve(block);
      free_jobs.push_back(pool.back().get());
    }
    for (unsigned i = 0; i < threads; ++i) {
      try {
        workers.emplace_back([this] { Work(); });
      } catch (const std::system_error&) {
        break;  // fewer threads; with none, blocks are compressed inline
      }
    }
    if (workers.empty()) inline_deflater = std::make_unique<Deflater>(level);
  }

  ~Impl() { StopWorkers(); }

  void StopWorkers() {
    {
      // Without the lock, a worker that has just tested the condition could miss the notification
      // and sleep on, and join would hang.
      std::lock_guard lk(mu);
      stop = true;
    }
    work_cv.notify_all();
    for (auto& t : workers) t.join();
    workers.clear();
  }

  void Work() {
    Deflater d(level);
    std::unique_lock lk(mu);
    while (true) {
      work_cv.wait(lk, [&] { return stop || !queue.empty(); });
      // Stopping wins over queued work, so waiting blocks are dropped. Finish drains in_flight
      // before it stops the workers and loses nothing.
      if (stop) return;
      Job* job = queue.front();
      queue.pop_front();
      lk.unlock();
      d.Compress(*job);
      lk.lock();
      job->done = true;
      done_cv.notify_all();
    }
  }

  Job* TakeJob() {
    Job* j = free_jobs.back();
    free_jobs.pop_back();
    j->in.clear();
    j->dict.clear();
    j->out.clear();
    j->last = j->done = false;
    j->error.reset();
    return j;
  }

  core::Result<void> Emit(std::string_view data) {
    if (auto r = sink(data); !r) {
      error = r.error();
      return r;
    }
    return {};
  }

  // Writes the oldest submitted block once it is compressed.
  core::Result<void> WriteOldest() {
    Job* job;
    {
      std::unique_lock lk(mu);
      job = in_flight.front();
      // Waits for the front job even when later ones are ready, which keeps the output in input
      // order.
      done_cv.wait(lk, [&] { return job->done; });
      in_flight.pop_front();
    }
    auto release = [&] { free_jobs.push_back(job); };
    if (job->error) {
      error = core::Error("gzip: " + *job->error);
      release();
      return std::unexpected(*error);
    }
    crc = crc32_combine(crc, job->crc, static_cast<z_off_t>(job->in.size()));
    total += job->in.size();
    auto r = Emit(job->out);
    release();
    return r;
  }

  core::Result<void> Submit(bool last) {
    Job* job = cur;
    // cur stays null if writing fails below; the stored error then makes Write and Finish return
    // before they use it.
    cur = nullptr;
    job->last = last;
    if (inline_deflater) {
      inline_deflater->Compress(*job);
      job->done = true;
      std::lock_guard lk(mu);
      in_flight.push_back(job);
    } else {
      {
        std::lock_guard lk(mu);
        queue.push_back(job);
        in_flight.push_back(job);
      }
      work_cv.notify_one();
    }
    // in_flight changes only on the calling thread, so its size can be read without the lock. The
    // last block drains it completely.
    while (in_flight.size() >= max_in_flight || (last && !in_flight.empty())) {
      if (auto r = WriteOldest(); !r) return r;
    }
    return {};
  }

  core::Result<void> Begin() {
    if (header_written) return {};
    header_written = true;
    // The extra-flags byte is 2 for level 9 and 4 for level 1. The modification time stays 0, and
    // the final 3 stands for Unix.
    int xfl = level == 9 ? 2 : level == 1 ? 4 : 0;
    const char header[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, static_cast<char>(xfl), 3};
    cur = TakeJob();
    return Emit(std::string_view(header, sizeof header));
  }
};

ParallelGzipWriter::ParallelGzipWriter(Sink sink, int level, unsigned threads, size_t block)
    : impl_(std::make_unique<Impl>(std::move(sink), level, threads, block)) {}

ParallelGzipWriter::~ParallelGzipWriter() = default;

core::Result<void> ParallelGzipWriter::Write(std::string_view data) {
  Impl& m = *impl_;
  if (m.error) return std::unexpected(*m.error);
  if (m.finished) return core::Fail("gzip: write after finish");
  if (auto r = m.Begin(); !r) return r;
  while (!data.empty()) {
    // cur is never full here, so n is at least 1. With a block of 131072, 131000 bytes buffered
    // and 200 given, 72 complete the block and 128 start the next.
    size_t n = std::min(data.size(), m.block - m.cur->in.size());
    m.cur->in.append(data.data(), n);
    data.remove_prefix(n);
    if (m.cur->in.size() == m.block) {
      // The dictionary of the next block is copied before this one is
      // handed over; the worker owns it from then on.
      Job* full = m.cur;
      std::string tail(full->in, full->in.size() - kWindow, kWindow);
      if (auto r = m.Submit(false); !r) return r;
      m.cur = m.TakeJob();
      m.cur->dict = std::move(tail);
    }
  }
  return {};
}

core::Result<void> ParallelGzipWriter::Finish() {
  Impl& m = *impl_;
  if (m.error) return std::unexpected(*m.error);
  if (m.finished) return {};
  if (auto r = m.Begin(); !r) return r;
  // Submitted even when the block is empty, as after no input or input ending exactly on a block
  // edge, because the deflate stream still needs its end mark.
  if (auto r = m.Submit(true); !r) return r;
  std::string trailer;
  PutLE32(trailer, static_cast<uint32_t>(m.crc));
  // The length is stored modulo 2^32: 5 GiB of input is recorded as 1073741824.
  PutLE32(trailer, static_cast<uint32_t>(m.total & 0xffffffffu));
  if (auto r = m.Emit(trailer); !r) return r;
  m.finished = true;
  m.StopWorkers();
  return {};
}

}  // namespace backup::archive
