#include "host/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/kept_ends.h"
#include "core/text.h"
#include "host/interrupt.h"

extern char** environ;

namespace host {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kStopGrace{3};

core::Error Errno(const std::string& what) {
  return core::Error(what + ": " + std::strerror(errno));
}

// Sole owner of one descriptor; -1 means none. A move leaves the source at -1, so each descriptor
// is closed once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int f = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = f;
  }

 private:
  int fd_ = -1;
};

// Returns the read end first, then the write end. Close-on-exec keeps the originals out of the
// child, which gets just the copies dup2 makes; a stray write end of its own stdin would keep it
// from seeing end of input.
core::Result<std::pair<Fd, Fd>> MakePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(Errno("pipe"));
  return std::pair<Fd, Fd>{Fd(p[0]), Fd(p[1])};
}

void SetNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

std::string Resolve(const std::string& prog) {
  if (prog.find('/') != std::string::npos) return prog;
  return LookPath(prog);
}

// The object store's secrets are this process's alone: no child speaks to
// the store, and a child run as another account (the dumps, as postgres)
// shows its environment to that account in /proc.
bool StoreSecret(std::string_view name) {
  return name == "AWS_SECRET_ACCESS_KEY" || name == "AWS_SESSION_TOKEN" ||
         name == "AWS_SECURITY_TOKEN";
}

// Programs read the first entry of a name in their environment, so an extra
// entry replaces the inherited one (and a later extra an earlier one).
std::vector<std::string> MergeEnv(const std::vector<std::string>& extra) {
  auto key = [](const std::string& kv) { return std::string_view(kv).substr(0, kv.find('=')); };
  std::vector<std::string> envs;
  auto overridden = [&](std::string_view k, size_t from) {
    for (size_t j = from; j < extra.size(); ++j)
      if (key(extra[j]) == k) return true;
    return false;
  };
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    if (!overridden(key(kv), 0) && !StoreSecret(key(kv))) envs.push_back(std::move(kv));
  }
  for (size_t i = 0; i < extra.size(); ++i)
    if (!overridden(key(extra[i]), i + 1)) envs.push_back(extra[i]);
  return envs;
}

// A child that exits without reading its input must not kill us with
// SIGPIPE: block it on this thread while we feed the child, and swallow the
// one our writes raised before unblocking.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE pending from before is not ours; the destructor then swallows nothing.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      // The zero time-out makes this a check and not a wait. It has to come before the old mask
      // returns, or the pending signal would be delivered.
      timespec zero{};
      while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
};

// One captured stream: its ends only, or whole up to a bound.
class Capture {
 public:
  Capture(size_t whole_limit, std::string program, const char* stream)
      : whole_limit_(whole_limit), program_(std::move(program)), stream_(stream) {}

  // An error once the whole text outgrows its bound; what comes after is dropped.
  core::Result<void> Append(std::string_view chunk) {
    if (whole_limit_ == 0) {
      ends_.Append(chunk);
      return {};
    }
    if (over_) return {};
    if (whole_.size() + chunk.size() > whole_limit_) {
      over_ = true;
      whole_.clear();
      return core::Failf("{} printed more than {} on {}: stopped", program_,
                         core::SizeText(whole_limit_), stream_);
    }
    whole_.append(chunk);
    return {};
  }

  std::string Take() { return whole_limit_ == 0 ? ends_.Text() : std::move(whole_); }

 private:
  size_t whole_limit_;
  std::string program_;
  const char* stream_;
  core::KeptEnds ends_;
  std::string whole_;
  bool over_ = false;
};

}  // namespace

std::vector<std::string> CLocaleEnv() {
  return {"LC_ALL=C", "LANG=C"};
}

std::string LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  for (const auto& dir : core::SplitKeep(p, ':')) {
    std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st {};
    // Directories can pass the X_OK test too, hence the check for a regular file.
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0)
      return cand;
  }
  return "";
}

core::Result<void> RunStatus(const ProcessResult& r) {
  // Tested first: a child that answers SIGTERM by exiting with 0 has still timed out.
  if (r.timed_out)
    return core::Fail("signal: killed (time limit exceeded)", core::ErrorKind::kTimeout);
  if (r.signal) return core::Failf("signal: {}", ::strsignal(r.signal));
  if (r.exit_code != 0) return core::Failf("exit status {}", r.exit_code);
  return {};
}

core::Result<ProcessResult> Run(const ProcessSpec& spec) {
  if (spec.argv.empty()) return core::Fail("no program given");
  std::string prog = Resolve(spec.argv[0]);
  if (prog.empty())
    return core::Failf("exec: \"{}\": executable file not found in $PATH", spec.argv[0]);

  bool feed_stdin = spec.stdin_bytes.has_value() || static_cast<bool>(spec.stdin_source);
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (feed_stdin) {
    auto p = MakePipe();
    if (!p) return std::unexpected(p.error());
    in_r = std::move(p->first);
    in_w = std::move(p->second);
  }
  bool capture_out = spec.stdout_fd < 0;
  if (capture_out) {
    auto p = MakePipe();
    if (!p) return std::unexpected(p.error());
    out_r = std::move(p->first);
    out_w = std::move(p->second);
  }
  if (!spec.combine_output) {
    auto p = MakePipe();
    if (!p) return std::unexpected(p.error());
    err_r = std::move(p->first);
    err_w = std::move(p->second);
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (feed_stdin)
    posix_spawn_file_actions_adddup2(&fa, in_r.get(), 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  int out_fd = capture_out ? out_w.get() : spec.stdout_fd;
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, spec.combine_output ? out_fd : err_w.get(), 2);
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd.c_str());

  // Own process group, so a time-out can kill everything the child started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t dfl;
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGPIPE);
  sigaddset(&dfl, SIGINT);
  sigaddset(&dfl, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setpgroup(&attr, 0);
  // A new session is a new process group too (and setpgid would then fail).
  short group = spec.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, group | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> envs = MergeEnv(spec.extra_env);
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = spec.argv;
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = 0;
  {
    // A signal that comes while we spawn must still reach this child.
    auto guard = interrupt::LockForSpawn();
    rc = posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), envp.data());
    if (rc == 0) interrupt::ChildStarted(pid);
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return core::Failf("fork/exec {}: {}", prog, std::strerror(rc));

  in_r.reset();
  out_w.reset();
  err_w.reset();

  std::optional<SigpipeBlock> sigpipe;
  if (feed_stdin) sigpipe.emplace();
  ProcessResult res;
  Capture out_capture(spec.whole_output_limit, spec.argv[0], "standard output");
  Capture err_capture(spec.whole_output_limit, spec.argv[0], "standard error");
  std::optional<core::Error> io_error;
  std::string pending_in = spec.stdin_bytes.value_or("");
  size_t in_off = 0;
  bool in_done = !feed_stdin;
  if (feed_stdin) SetNonBlocking(in_w.get());
  if (capture_out) SetNonBlocking(out_r.get());
  if (!spec.combine_output) SetNonBlocking(err_r.get());
  bool source_eof = !spec.stdin_source;

  auto deadline = spec.timeout ? std::optional(Clock::now() + *spec.timeout) : std::nullopt;
  // Stopping a child: SIGTERM first, so programs that start their own session
  // (su -c runs its command in one) pass it on; SIGKILL after a grace.
  std::optional<Clock::time_point> kill_at;
  // A child being stopped gets no more input: the source is not pulled again
  // (it may block, on the network say) and its end is not taken for the end.
  auto request_stop = [&] {
    in_done = true;
    if (kill_at) return;
    ::kill(-pid, SIGTERM);
    kill_at = Clock::now() + kStopGrace;
  };
  bool watch_stop = spec.stop_fd >= 0;

  char buf[65536];
  while (out_r.get() >= 0 || err_r.get() >= 0 || (!in_done && in_w.get() >= 0)) {
    // Refill stdin from the source when the buffer is drained.
    if (!in_done && in_off == pending_in.size()) {
      if (!source_eof) {
        auto chunk = spec.stdin_source();
        if (!chunk) {
          // The child must not take a cut-off input for a complete one:
          // stop it while its stdin is still open.
          io_error = chunk.error();
          source_eof = true;
          in_done = true;
          request_stop();
        } else if (chunk->empty()) {
          source_eof = true;
        } else {
          pending_in = std::move(*chunk);
          in_off = 0;
        }
      }
      if (source_eof && in_off == pending_in.size()) {
        in_w.reset();  // EOF for the child
        in_done = true;
      }
    }
    pollfd fds[4];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1, idx_stop = -1;
    if (!in_done && in_w.get() >= 0) {
      idx_in = n;
      fds[n++] = {in_w.get(), POLLOUT, 0};
    }
    if (out_r.get() >= 0) {
      idx_out = n;
      fds[n++] = {out_r.get(), POLLIN, 0};
    }
    if (err_r.get() >= 0) {
      idx_err = n;
      fds[n++] = {err_r.get(), POLLIN, 0};
    }
    if (n == 0) break;
    if (watch_stop) {
      idx_stop = n;
      fds[n++] = {spec.stop_fd, POLLIN, 0};
    }
    auto now = Clock::now();
    if (deadline && now >= *deadline && !res.timed_out) {
      res.timed_out = true;
      request_stop();
    }
    // Past the grace a descendant may still hold our pipes: stop reading.
    if (kill_at && now >= *kill_at) break;
    int wait_ms = -1;
    for (auto until : {res.timed_out ? std::nullopt : deadline, kill_at}) {
      if (!until) continue;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - now).count() + 1;
      wait_ms = static_cast<int>(
          std::min<long long>(wait_ms < 0 ? left : std::min<long long>(wait_ms, left), 1 << 30));
    }
    int pr = ::poll(fds, n, wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      io_error = Errno("poll");
      request_stop();
      break;
    }
    if (idx_stop >= 0 && fds[idx_stop].revents) {
      watch_stop = false;
      if (!io_error) io_error = core::Error(spec.argv[0] + " was stopped");
      request_stop();
      continue;
    }
    if (idx_in >= 0 && fds[idx_in].revents) {
      ssize_t w = ::write(in_w.get(), pending_in.data() + in_off, pending_in.size() - in_off);
      if (w > 0) {
        in_off += static_cast<size_t>(w);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        // The child stopped reading (EPIPE): its exit status tells the story.
        if (errno != EPIPE) io_error = Errno("write to stdin");
        in_w.reset();
        in_done = true;
      }
    }
    auto drain = [&](Fd& fd, bool is_out) {
      ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r > 0) {
        std::string_view chunk(buf, static_cast<size_t>(r));
        if (is_out && spec.stdout_sink) {
          if (!io_error) {
            if (auto s = spec.stdout_sink(chunk); !s) {
              io_error = s.error();
              request_stop();
            }
          }
        } else if (auto c = (is_out ? out_capture : err_capture).Append(chunk); !c) {
          if (!io_error) io_error = c.error();
          request_stop();
        }
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        fd.reset();
      }
    };
    if (idx_out >= 0 && fds[idx_out].revents) drain(out_r, true);
    if (idx_err >= 0 && fds[idx_err].revents) drain(err_r, false);
  }
  in_w.reset();
  out_r.reset();
  err_r.reset();
  res.out = out_capture.Take();
  res.err = err_capture.Take();

  // The pipes are closed; the child may still run (it closed them itself).
  int status = 0;
  while (true) {
    bool bounded = deadline || kill_at;
    pid_t w = ::waitpid(pid, &status, bounded ? WNOHANG : 0);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (w != 0) continue;
    auto now = Clock::now();
    if (deadline && now >= *deadline && !res.timed_out) {
      res.timed_out = true;
      request_stop();
    }
    if (kill_at && now >= *kill_at) {
      ::kill(-pid, SIGKILL);
      deadline.reset();
      kill_at.reset();  // now wait blocking
      continue;
    }
    ::usleep(10000);
  }
  interrupt::ChildReaped(pid);
  if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  if (io_error) return std::unexpected(*io_error);
  return res;
}

Outcome RunForOutcome(const ProcessSpec& spec) {
  auto r = Run(spec);
  if (!r) return {"", std::unexpected(r.error())};
  return {r->out, RunStatus(*r)};
}

core::Result<ProcessResult> RunChecked(const ProcessSpec& spec) {
  auto r = Run(spec);
  if (!r) return r;
  if (auto st = RunStatus(*r); !st) return std::unexpected(st.error());
  return r;
}

}  // namespace host
