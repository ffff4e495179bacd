#include "host/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <set>
#include <thread>
#include <vector>

namespace host::interrupt {
namespace {

using namespace std::chrono_literals;

// A child gets this long to end after the signal is passed on, then is killed.
constexpr auto kChildGrace = 10s;
constexpr auto kKillGrace = 5s;
// The command's thread gets this long to reach a parking point, so its last
// lines (a failed spinner) are out before the clean-up writes.
constexpr auto kParkGrace = 2s;

struct Action {
  int id;
  std::function<void(int)> fn;
};

struct State {
  std::mutex mu;
  std::condition_variable cv;
  bool installed = false;
  bool requested = false;
  int sig = 0;
  std::thread::id waiter;
  std::set<pid_t> children;
  std::set<std::string> temps;
  std::vector<Action> actions;
  int next_id = 1;
  int running_action = 0;
  int parked = 0;
};

State& S() {
  static State* s = new State;  // never destroyed: the waiter may outlive main
  return *s;
}

void Park() {
  while (true) ::pause();
}

// What the children are sent. They run in process groups of their own, away
// from our terminal, so a hangup of it is not theirs to act on; su, which
// runs the PostgreSQL tools, ignores SIGHUP but passes SIGTERM on.
int ForChildren(int sig) {
  return sig == SIGHUP ? SIGTERM : sig;
}

void Handle(int sig) {
  // The reader of our output may be gone with the terminal (a pipe into tee
  // over ssh): a log line must not kill the process before its clean-up.
  ::signal(SIGPIPE, SIG_IGN);
  State& s = S();
  std::unique_lock lk(s.mu);
  s.requested = true;
  s.sig = sig;
  bool had_child = !s.children.empty();
  for (pid_t pg : s.children) ::kill(-pg, ForChildren(sig));
  if (!s.cv.wait_for(lk, kChildGrace, [&] { return s.children.empty(); })) {
    for (pid_t pg : s.children) ::kill(-pg, SIGKILL);
    s.cv.wait_for(lk, kKillGrace, [&] { return s.children.empty(); });
  }
  if (had_child) s.cv.wait_for(lk, kParkGrace, [&] { return s.parked > 0; });
  for (const auto& t : s.temps) ::unlink(t.c_str());
  s.temps.clear();
  if (!s.actions.empty()) {
    Action a = s.actions.back();
    s.running_action = a.id;
    lk.unlock();
    a.fn(sig);
    lk.lock();
  }
  ::_exit(128 + sig);
}

void WaitLoop(sigset_t set) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0 || sigismember(&set, sig) != 1) {
  }
  Handle(sig);
}

constexpr int kHandled[] = {SIGINT, SIGTERM, SIGHUP};

}  // namespace

void Install() {
  State& s = S();
  std::lock_guard lk(s.mu);
  if (s.installed) return;
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kHandled) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaddset(&set, sig);
  }
  // Blocked here, before any other thread exists, so every thread inherits it
  // and only the waiter receives them. Children get them unblocked again.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread t(WaitLoop, set);
  s.waiter = t.get_id();
  t.detach();
  s.installed = true;
}

bool Requested() {
  State& s = S();
  std::lock_guard lk(s.mu);
  return s.requested;
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    default:
      return "signal " + std::to_string(sig);
  }
}

Cleanup& Cleanup::operator=(Cleanup&& o) noexcept {
  if (this != &o) {
    Withdraw();
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Cleanup::Withdraw() {
  if (id_ == 0) return;
  State& s = S();
  std::unique_lock lk(s.mu);
  // The action is running, or about to (a command that returns at once when
  // its child was stopped must not withdraw it first): the process ends when
  // the action is done.
  if ((s.running_action == id_ || s.requested) && std::this_thread::get_id() != s.waiter) {
    ++s.parked;  // the waiter need not wait out its grace for us
    s.cv.notify_all();
    lk.unlock();
    Park();
  }
  std::erase_if(s.actions, [&](const Action& a) { return a.id == id_; });
  id_ = 0;
}

Cleanup Arm(std::function<void(int)> action) {
  State& s = S();
  std::lock_guard lk(s.mu);
  int id = s.next_id++;
  s.actions.push_back({id, std::move(action)});
  return Cleanup(id);
}

std::unique_lock<std::mutex> LockForSpawn() {
  State& s = S();
  std::unique_lock lk(s.mu);
  if (s.requested && std::this_thread::get_id() != s.waiter) {
    ++s.parked;
    s.cv.notify_all();
    lk.unlock();
    Park();
  }
  return lk;
}

void ChildStarted(pid_t pgid) {
  S().children.insert(pgid);
}

void ChildReaped(pid_t pgid) {
  State& s = S();
  std::lock_guard lk(s.mu);
  s.children.erase(pgid);
  s.cv.notify_all();
}

void ParkIfInterrupted() {
  State& s = S();
  std::unique_lock lk(s.mu);
  if (!s.requested || std::this_thread::get_id() == s.waiter) return;
  ++s.parked;
  s.cv.notify_all();
  lk.unlock();
  Park();
}

void RegisterTemp(const std::string& path) {
  State& s = S();
  std::lock_guard lk(s.mu);
  s.temps.insert(path);
}

void UnregisterTemp(const std::string& path) {
  State& s = S();
  std::lock_guard lk(s.mu);
  s.temps.erase(path);
}

bool CommitUnlessInterrupted(const std::function<void()>& commit) {
  State& s = S();
  std::lock_guard lk(s.mu);
  if (s.requested && std::this_thread::get_id() != s.waiter) return false;
  commit();
  return true;
}

}  // namespace host::interrupt
