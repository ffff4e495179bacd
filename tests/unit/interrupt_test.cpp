#include "host/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/atomic_file.h"
#include "host/process.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each scenario runs in a re-executed child (death-test style "threadsafe"),
// so the process-wide signal set-up starts clean there.
void SignalSelfSoon(int sig) {
  std::thread([sig] {
    std::this_thread::sleep_for(300ms);
    ::kill(::getpid(), sig);
  }).detach();
}

[[noreturn]] void ChildScenario(const std::string& pidfile, const std::string& marker) {
  interrupt::Install();
  auto cleanup = interrupt::Arm([&](int sig) {
    // The child must be gone by now.
    std::ifstream in(pidfile);
    pid_t pid = 0;
    in >> pid;
    bool gone = pid > 0 && ::kill(pid, 0) != 0;
    std::ofstream(marker) << interrupt::SignalName(sig) << (gone ? " gone" : " alive");
  });
  SignalSelfSoon(SIGINT);
  ProcessSpec spec;
  spec.argv = {"sh", "-c", "echo $$ > " + pidfile + "; exec sleep 30"};
  (void)Run(spec);
  // The command's thread goes on only until its next child or its end.
  (void)Run(spec);
  std::_Exit(3);
}

// A dropped ssh session: SIGHUP, and the reader of our output gone with it.
// The child is stopped, the clean-up's lines do not kill the process
// (SIGPIPE), and the exit status says which signal it was.
[[noreturn]] void HangupScenario(const std::string& pidfile, const std::string& marker) {
  interrupt::Install();
  int out[2];
  if (::pipe(out) != 0) std::_Exit(4);
  ::close(out[0]);
  auto start = std::chrono::steady_clock::now();
  auto cleanup = interrupt::Arm([&](int sig) {
    // Stopped at once, not killed after the grace period.
    bool prompt = std::chrono::steady_clock::now() - start < 5s;
    std::ifstream in(pidfile);
    pid_t pid = 0;
    in >> pid;
    bool gone = pid > 0 && ::kill(pid, 0) != 0;
    bool wrote = ::write(out[1], "log line\n", 9) < 0 && errno == EPIPE;
    std::ofstream(marker) << interrupt::SignalName(sig) << (gone ? " gone" : " alive")
                          << (prompt ? "" : " late") << (wrote ? " epipe" : " ?");
  });
  SignalSelfSoon(SIGHUP);
  ProcessSpec spec;
  // A child that ignores SIGHUP, as su does: it must be stopped all the same.
  spec.argv = {"sh", "-c", "trap '' HUP; echo $$ > " + pidfile + "; sleep 30 & wait"};
  (void)Run(spec);
  interrupt::ParkIfInterrupted();  // as main does before it returns
  std::_Exit(3);
}

// Started under nohup: a hangup is none of our business.
[[noreturn]] void IgnoredHangupScenario(const std::string& marker) {
  ::signal(SIGHUP, SIG_IGN);
  interrupt::Install();
  auto cleanup = interrupt::Arm([&](int) { std::ofstream(marker) << "ran"; });
  ::kill(::getpid(), SIGHUP);
  std::this_thread::sleep_for(500ms);
  std::_Exit(interrupt::Requested() ? 4 : 3);
}

[[noreturn]] void TempScenario(const std::string& path) {
  interrupt::Install();
  auto f = AtomicFile::Create(path, 0600);
  (void)f->Write("partial");
  SignalSelfSoon(SIGTERM);
  std::this_thread::sleep_for(5s);
  std::_Exit(3);
}

[[noreturn]] void WithdrawScenario(const std::string& marker) {
  interrupt::Install();
  {
    auto c = interrupt::Arm([&](int) { std::ofstream(marker) << "ran"; });
  }
  SignalSelfSoon(SIGINT);
  std::this_thread::sleep_for(5s);
  std::_Exit(3);
}

// A step whose child was stopped fails, and the command returns at once,
// dropping its clean-up on the way out: the clean-up must run all the same.
[[noreturn]] void ReturnAfterChildScenario(const std::string& marker) {
  interrupt::Install();
  {
    auto c = interrupt::Arm([&](int) { std::ofstream(marker) << "ran"; });
    SignalSelfSoon(SIGINT);
    ProcessSpec spec;
    spec.argv = {"sleep", "30"};
    (void)Run(spec);
  }
  std::_Exit(3);
}

class InterruptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The scenario runs in a re-executed child that repeats SetUp, so the
    // directory must have the same name there.
    dir_ = std::string("/tmp/oxa-interrupt-test-") +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Get(const std::string& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::string dir_;
};

TEST_F(InterruptTest, ChildIsStoppedBeforeTheCleanupRuns) {
  std::string pidfile = dir_ + "/child.pid";
  std::string marker = dir_ + "/cleanup";
  EXPECT_EXIT(ChildScenario(pidfile, marker), ::testing::ExitedWithCode(130), "");
  EXPECT_EQ(Get(marker), "interrupt gone");
}

TEST_F(InterruptTest, HangupStopsTheChildRunsTheCleanupAndExits129) {
  std::string pidfile = dir_ + "/child.pid";
  std::string marker = dir_ + "/cleanup";
  EXPECT_EXIT(HangupScenario(pidfile, marker), ::testing::ExitedWithCode(129), "");
  EXPECT_EQ(Get(marker), "hangup gone epipe");
}

TEST_F(InterruptTest, HangupIgnoredAtStartStaysIgnored) {
  std::string marker = dir_ + "/cleanup";
  EXPECT_EXIT(IgnoredHangupScenario(marker), ::testing::ExitedWithCode(3), "");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(InterruptTest, WithoutCleanupExitsWithSignalStatusAndRemovesTemporaries) {
  std::string path = dir_ + "/archive";
  EXPECT_EXIT(TempScenario(path), ::testing::ExitedWithCode(143), "");
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(InterruptTest, CleanupDroppedRightAfterTheStoppedChildStillRuns) {
  std::string marker = dir_ + "/cleanup";
  EXPECT_EXIT(ReturnAfterChildScenario(marker), ::testing::ExitedWithCode(130), "");
  EXPECT_EQ(Get(marker), "ran");
}

TEST_F(InterruptTest, WithdrawnCleanupDoesNotRun) {
  std::string marker = dir_ + "/cleanup";
  EXPECT_EXIT(WithdrawScenario(marker), ::testing::ExitedWithCode(130), "");
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace host
