#include "backup/crypt/age_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "backup/crypt/age_program.h"
#include "core/text.h"
#include "host/interrupt.h"
#include "host/process.h"

namespace backup::crypt {
namespace {

constexpr std::string_view kBinaryHeader = "age-encryption.org/v1";
constexpr std::string_view kArmorHeader = "-----BEGIN AGE ENCRYPTED FILE-----";
// Small writes are joined into chunks of about this size before age gets them.
constexpr size_t kChunkBytes = 256u << 10;
// Ciphertext fetched ahead of age, or waiting for downstream, at most.
constexpr size_t kAheadBytes = 1u << 20;

// A pipe whose read end, once a byte is written, stops a run (ProcessSpec::stop_fd).
class StopPipe {
 public:
  StopPipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      read_ = p[0];
      write_ = p[1];
    }
  }
  ~StopPipe() {
    if (read_ >= 0) ::close(read_);
    if (write_ >= 0) ::close(write_);
  }
  StopPipe(const StopPipe&) = delete;
  StopPipe& operator=(const StopPipe&) = delete;
  bool ok() const { return read_ >= 0; }
  int read_fd() const { return read_; }
  void Trigger() const {
    char c = 1;
    ssize_t ignored = ::write(write_, &c, 1);  // full pipe: already triggered
    (void)ignored;
  }

 private:
  int read_ = -1, write_ = -1;
};

// age's complaint without its own prefix and its bug-report line; the exit
// status when it said nothing.
std::string AgeComplaint(const std::string& err, const core::Error& status) {
  std::vector<std::string> kept;
  for (auto& line : core::Lines(err)) {
    std::string_view l = core::Trim(line);
    if (l.empty() || core::Contains(l, "report unexpected or unhelpful errors")) continue;
    if (core::StartsWith(l, "age: error: "))
      l.remove_prefix(12);
    else if (core::StartsWith(l, "age: "))
      l.remove_prefix(5);
    kept.emplace_back(l);
  }
  return kept.empty() ? status.text() : core::Join(kept, "; ");
}

// The outcome of one age run as the stream reports it.
core::Result<void> RunOutcome(const core::Result<host::ProcessResult>& r, std::string_view what) {
  if (!r) return std::unexpected(r.error());
  auto st = host::RunStatus(*r);
  if (!st) {
    std::string complaint = AgeComplaint(r->err, st.error());
    std::string hint;
    if (core::Contains(complaint, "no identity matched"))
      hint =
          " (the identity file does not hold the secret key of any of this archive's recipients)";
    else if (core::Contains(complaint, "unknown identity type"))
      hint =
          " (the identity file holds no secret key: give the file age-keygen wrote, not a public "
          "key or a recipients list)";
    return core::Failf("age could not {}: {}{}", what, complaint, hint);
  }
  return {};
}

// How often a stream's thread, waiting for the other side, looks for an
// interrupt.
constexpr auto kInterruptCheck = std::chrono::milliseconds(50);

// Waits until `ready`; false when an interrupt came first. On an interrupt
// age is signalled, and the clean-up waits until the runner on this thread
// has reaped it: this thread must not sit out the other side meanwhile (a
// producer busy elsewhere, a reader that is gone), or the exit waits for the
// waiter's grace.
template <class Ready>
bool WaitUnlessInterrupted(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                           Ready ready) {
  while (!cv.wait_for(lk, kInterruptCheck, ready))
    if (host::interrupt::Requested()) return false;
  return true;
}

core::Result<void> StartCheck(const StopPipe& stop) {
  if (auto a = CheckAgeAvailable(); !a) return a;
  if (!stop.ok()) return core::Failf("pipe: {}", std::strerror(errno));
  return {};
}

}  // namespace

bool LooksAgeEncrypted(std::string_view first_bytes) {
  for (std::string_view header : {kBinaryHeader, kArmorHeader}) {
    size_t n = std::min(first_bytes.size(), header.size());
    // A shorter start still has to be long enough to tell.
    if (n >= 8 && first_bytes.substr(0, n) == header.substr(0, n)) return true;
  }
  return false;
}

// ---- encryption ----

struct EncryptingSink::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  size_t queued = 0;
  bool closed = false;   // Finish: no more input
  bool aborted = false;  // Abort
  bool done = false;     // age's run is over
  std::optional<core::Error> error;
  Downstream downstream;
  StopPipe stop;

  void Fail(const core::Error& e) {
    std::lock_guard lk(mu);
    if (!error) error = e;
    cv.notify_all();
  }

  core::Result<std::string> NextInput() {
    std::unique_lock lk(mu);
    if (!WaitUnlessInterrupted(lk, cv,
                               [&] { return !queue.empty() || closed || aborted || error; }))
      return core::Fail("encryption interrupted");
    if (aborted) return core::Fail("encryption stopped");
    if (error) return std::unexpected(*error);
    if (queue.empty()) return std::string();  // closed: the end
    std::string chunk = std::move(queue.front());
    queue.pop_front();
    queued -= chunk.size();
    cv.notify_all();
    return chunk;
  }

  // Ciphertext waiting for downstream, which gets it on a thread of its own:
  // a downstream that stalls never holds up the runner, which must stop and
  // reap age on an interrupt.
  std::deque<std::string> out;
  size_t out_bytes = 0;

  core::Result<void> Output(std::string_view chunk) {
    std::unique_lock lk(mu);
    if (!WaitUnlessInterrupted(lk, cv, [&] { return out_bytes < kAheadBytes || aborted || error; }))
      return core::Fail("encryption interrupted");
    if (aborted) return core::Fail("encryption stopped");
    if (error) return std::unexpected(*error);
    // Joined into bigger pieces while downstream is behind; only an empty
    // queue has a deliverer waiting for it.
    bool was_empty = out.empty();
    if (was_empty || out.back().size() >= kChunkBytes) out.emplace_back();
    out.back().append(chunk);
    out_bytes += chunk.size();
    if (was_empty) cv.notify_all();
    return {};
  }

  // Hands the ciphertext on in order until age's run is over and all of it
  // is delivered, or until the stream failed or was stopped.
  void Deliver() {
    while (true) {
      std::string chunk;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return !out.empty() || done || aborted || error; });
        if (aborted || error || out.empty()) return;
        chunk = std::move(out.front());
        out.pop_front();
        out_bytes -= chunk.size();
        cv.notify_all();
      }
      if (auto r = downstream(chunk); !r) {
        Fail(r.error());
        return;
      }
    }
  }
};

EncryptingSink::EncryptingSink(std::shared_ptr<State> state) : state_(std::move(state)) {}

core::Result<std::unique_ptr<EncryptingSink>> EncryptingSink::Start(
    const std::vector<std::string>& recipients, Downstream downstream) {
  if (recipients.empty()) return core::Fail("no recipient to encrypt to");
  auto state = std::make_shared<State>();
  if (auto c = StartCheck(state->stop); !c) return std::unexpected(c.error());
  state->downstream = std::move(downstream);
  host::ProcessSpec spec;
  spec.argv = {kAgeProgram, "--encrypt"};
  for (const auto& r : recipients) {
    spec.argv.push_back("-r");
    spec.argv.push_back(r);
  }
  spec.stdin_source = [s = state.get()] { return s->NextInput(); };
  spec.stdout_sink = [s = state.get()](std::string_view chunk) { return s->Output(chunk); };
  spec.stop_fd = state->stop.read_fd();
  spec.new_session = true;
  std::unique_ptr<EncryptingSink> sink(new EncryptingSink(state));
  sink->deliverer_ = std::thread([s = state] { s->Deliver(); });
  sink->worker_ = std::thread([s = state, spec = std::move(spec)] {
    auto outcome = RunOutcome(host::Run(spec), "encrypt the archive");
    std::lock_guard lk(s->mu);
    s->done = true;
    if (!outcome && !s->error) s->error = outcome.error();
    s->cv.notify_all();
  });
  return sink;
}

EncryptingSink::~EncryptingSink() {
  if (!finished_) Abort();
  if (worker_.joinable()) worker_.join();
  if (deliverer_.joinable()) deliverer_.join();  // after its downstream call returns
}

core::Result<void> EncryptingSink::Write(std::string_view data) {
  State& s = *state_;
  std::unique_lock lk(s.mu);
  while (!data.empty()) {
    s.cv.wait(lk, [&] { return s.queued < kQueueBytes || s.error || s.aborted || s.done; });
    if (s.aborted) return core::Fail("encryption stopped");
    if (s.error) return std::unexpected(*s.error);
    if (s.closed) return core::Fail("encryption already finished");
    if (s.done) return core::Fail("age ended before the archive did");
    if (s.queue.empty() || s.queue.back().size() >= kChunkBytes) s.queue.emplace_back();
    std::string& back = s.queue.back();
    size_t n = std::min({data.size(), kQueueBytes - s.queued, kChunkBytes - back.size()});
    back.append(data.substr(0, n));
    s.queued += n;
    data.remove_prefix(n);
    s.cv.notify_all();
  }
  return {};
}

core::Result<void> EncryptingSink::Finish() {
  {
    std::lock_guard lk(state_->mu);
    state_->closed = true;
    state_->cv.notify_all();
  }
  if (worker_.joinable()) worker_.join();
  if (deliverer_.joinable()) deliverer_.join();
  finished_ = true;
  std::lock_guard lk(state_->mu);
  if (state_->aborted) return core::Fail("encryption stopped");
  if (state_->error) return std::unexpected(*state_->error);
  return {};
}

void EncryptingSink::Abort() {
  {
    std::lock_guard lk(state_->mu);
    state_->aborted = true;
    state_->cv.notify_all();
  }
  state_->stop.Trigger();
}

// ---- decryption ----

struct DecryptingSource::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  size_t front_used = 0;  // bytes of queue.front() already read
  size_t queued = 0;
  bool closed = false;  // the reader is gone
  bool done = false;    // age's run is over
  core::Result<void> outcome;
  Upstream upstream;
  StopPipe stop;
  // Ciphertext fetched ahead on a thread of its own, so a stalled upstream
  // never holds up the runner: it still stops and reaps age on an interrupt.
  std::deque<std::string> fetched;
  size_t fetched_bytes = 0;
  bool fetch_end = false;
  std::optional<core::Error> fetch_error;

  void Fetch() {
    while (true) {
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return fetched_bytes < kAheadBytes || closed; });
        if (closed) return;
      }
      std::string buf(kChunkBytes, '\0');
      auto n = upstream(buf.data(), buf.size());
      std::lock_guard lk(mu);
      // The runner waits only for an empty queue.
      if (!n || *n == 0 || fetched.empty()) cv.notify_all();
      if (!n) {
        fetch_error = core::Wrapf(n.error(), "reading the encrypted archive: {}").error();
        return;
      }
      if (*n == 0) {
        fetch_end = true;
        return;
      }
      buf.resize(std::min(*n, buf.size()));
      fetched_bytes += buf.size();
      fetched.push_back(std::move(buf));
    }
  }

  core::Result<std::string> NextInput() {
    std::unique_lock lk(mu);
    if (!WaitUnlessInterrupted(
            lk, cv, [&] { return !fetched.empty() || fetch_end || fetch_error || closed; }))
      return core::Fail("decryption interrupted");
    if (closed) return core::Fail("decryption stopped");
    if (fetched.empty()) {
      if (fetch_error) return std::unexpected(*fetch_error);
      return std::string();  // the end
    }
    std::string chunk = std::move(fetched.front());
    fetched.pop_front();
    // The fetcher waits only at its bound.
    if (fetched_bytes >= kAheadBytes) cv.notify_all();
    fetched_bytes -= chunk.size();
    return chunk;
  }

  core::Result<void> Output(std::string_view chunk) {
    std::unique_lock lk(mu);
    if (!WaitUnlessInterrupted(lk, cv, [&] { return queued < kQueueBytes || closed; }))
      return core::Fail("decryption interrupted");
    if (closed) return core::Fail("decryption stopped");
    queue.emplace_back(chunk);
    queued += chunk.size();
    cv.notify_all();
    return {};
  }
};

DecryptingSource::DecryptingSource(std::shared_ptr<State> state) : state_(std::move(state)) {}

core::Result<std::unique_ptr<DecryptingSource>> DecryptingSource::Start(
    const std::string& identity_file, Upstream upstream) {
  auto state = std::make_shared<State>();
  if (auto c = StartCheck(state->stop); !c) return std::unexpected(c.error());
  state->upstream = std::move(upstream);
  host::ProcessSpec spec;
  // Only the path goes to age: the key itself never passes through us.
  // A file named "-" is a file: to age a bare "-" means its standard input.
  spec.argv = {kAgeProgram, "--decrypt", "-i", identity_file == "-" ? "./-" : identity_file};
  spec.stdin_source = [s = state.get()] { return s->NextInput(); };
  spec.stdout_sink = [s = state.get()](std::string_view chunk) { return s->Output(chunk); };
  spec.stop_fd = state->stop.read_fd();
  spec.new_session = true;
  std::unique_ptr<DecryptingSource> source(new DecryptingSource(state));
  source->fetcher_ = std::thread([s = state] { s->Fetch(); });
  source->worker_ = std::thread([s = state, spec = std::move(spec)] {
    auto outcome = RunOutcome(host::Run(spec), "decrypt the archive");
    std::lock_guard lk(s->mu);
    s->done = true;
    s->outcome = std::move(outcome);
    s->cv.notify_all();
  });
  return source;
}

DecryptingSource::~DecryptingSource() {
  {
    std::lock_guard lk(state_->mu);
    state_->closed = true;
    state_->cv.notify_all();
  }
  state_->stop.Trigger();
  if (worker_.joinable()) worker_.join();
  if (fetcher_.joinable()) fetcher_.join();  // after its upstream call returns
}

core::Result<size_t> DecryptingSource::Read(char* buf, size_t n) {
  if (n == 0) return 0;
  State& s = *state_;
  std::unique_lock lk(s.mu);
  s.cv.wait(lk, [&] { return !s.queue.empty() || s.done; });
  if (s.queue.empty()) {
    if (!s.outcome) return std::unexpected(s.outcome.error());
    return 0;
  }
  std::string& front = s.queue.front();
  size_t take = std::min(n, front.size() - s.front_used);
  std::memcpy(buf, front.data() + s.front_used, take);
  s.front_used += take;
  s.queued -= take;
  if (s.front_used == front.size()) {
    s.queue.pop_front();
    s.front_used = 0;
  }
  s.cv.notify_all();
  return take;
}

}  // namespace backup::crypt
