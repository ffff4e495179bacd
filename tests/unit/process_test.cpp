/*
 * Runs real shells and small tools through host::Run and checks what comes back. A run that cannot
 * start, is stopped, overruns its bound or has a failing source or sink returns an error; a
 * non-zero exit, a signal or a timeout is still a result, which RunStatus turns into an error.
 * RunChecked reports both sorts as errors. Several tests also measure elapsed time: the limit is
 * far below the child's natural life, so passing shows that the child was really ended early.
 */
#include "host/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "core/kept_ends.h"
#include "core/text.h"

namespace host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The script is a single argument to sh -c, so $$ inside it is the pid of the direct child, which
// several tests rely on.
ProcessSpec Sh(const std::string& script) {
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", script};
  return spec;
}

// Makes predictable bytes: positions 0, 1 and 2 give a, h and o. The i / 4096 term shifts the
// letters by one more at each block, so position 4096 gives 28673 % 26 = 21, a v, and the text
// does not simply repeat every 26 bytes.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// The destructor removes the directory with its contents, also when a failed ASSERT leaves the
// test early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/oxa-process-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string at once, because the pointer from getenv may no longer hold the old
    // value after setenv.
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    // A variable that was unset before is unset again, which is not the same as setting it to an
    // empty value.
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Neither pipe may fill up while the other is drained: stderr is written
// first, so a runner that reads stdout to its end first would hang here.
TEST(Run, BigStdoutAndStderrTogetherDoNotDeadlock) {
  // 20 << 20 is 20971520, the byte count written out in the script; change both together.
  constexpr size_t kBig = 20u << 20;
  auto spec = Sh("head -c 20971520 /dev/zero >&2; head -c 20971520 /dev/zero; echo tail >&2");
  spec.timeout = 60s;
  spec.whole_output_limit = kListingLimit;
  auto r = host::Run(spec);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out.size(), kBig);
  // The extra 5 bytes are "tail\n", written to standard error after standard output is finished.
  EXPECT_EQ(r->err.size(), kBig + 5);
  EXPECT_TRUE(r->err.ends_with("tail\n"));
}

// Captures for messages keep each stream's ends, whatever the child prints,
// and say how much was left out; separate and combined alike.
TEST(Run, CapturesKeepTheEndsOfBigOutput) {
  constexpr uint64_t kLines = 400'000;  // 9.6 MB a stream
  const std::string script =
      "seq -f 'out line %07g .......' 400000; seq -f 'err line %07g .......' 400000 >&2";
  // The script writes all of its standard output first, so the combined capture begins with an out
  // line and ends with an err line.
  for (bool combined : {false, true}) {
    SCOPED_TRACE(combined ? "combined" : "separate");
    auto spec = Sh(script);
    spec.combine_output = combined;
    spec.timeout = 60s;
    auto r = RunChecked(spec);
    ASSERT_TRUE(r) << r.error().text();
    // Each line has this same length because seq pads the numbers to seven digits. The byte
    // arithmetic below depends on it.
    const uint64_t line = std::string("out line 0000001 .......\n").size();
    auto check = [&](const std::string& text, const char* first, const char* last, uint64_t total) {
      // Two kept ends, plus 64 bytes of room for the note between them.
      EXPECT_LE(text.size(), 2 * core::KeptEnds::kDefaultEnd + 64);
      EXPECT_TRUE(text.starts_with(first)) << text.substr(0, 40);
      EXPECT_TRUE(text.ends_with(last)) << text.substr(text.size() - 40);
      auto lines = core::Lines(text);
      auto note = std::find_if(lines.begin(), lines.end(),
                               [](const std::string& l) { return l.starts_with("… "); });
      // ASSERT inside a lambda leaves only the lambda, which is enough to keep the end iterator
      // from being dereferenced below.
      ASSERT_NE(note, lines.end());
      // One of the lines is the note itself. The sum below also requires that whole lines are
      // kept: with 25-byte lines and 100 of them left out of 10,000,000 bytes, the note must say
      // 9,997,500.
      uint64_t kept_lines = lines.size() - 1;
      EXPECT_EQ(*note, fmt::format("… {} bytes left out …", total - kept_lines * line));
    };
    if (combined) {
      check(r->out, "out line 0000001 .......\n", "err line 0400000 .......\n", 2 * kLines * line);
      EXPECT_EQ(r->err, "");
    } else {
      check(r->out, "out line 0000001 .......\n", "out line 0400000 .......\n", kLines * line);
      check(r->err, "err line 0000001 .......\n", "err line 0400000 .......\n", kLines * line);
    }
  }
}

// A parsed capture is whole up to its bound; past it the child is stopped
// and the run fails rather than hand over a cut listing.
TEST(Run, WholeCapturePastItsBoundFailsTheRun) {
  ProcessSpec spec;
  // Never ends by itself, so only the bound or the timeout can finish this run.
  spec.argv = {"yes"};
  spec.timeout = 20s;
  spec.whole_output_limit = 1u << 20;
  auto start = Clock::now();
  auto r = host::Run(spec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "yes printed more than 1.0 MB on standard output: stopped");
  // Well under the 20-second timeout, so it was the bound that stopped the child.
  EXPECT_LT(Clock::now() - start, 5s);

  // 1048576 is exactly 1 << 20: output that just reaches the bound still succeeds.
  auto fits = Sh("head -c 1048576 /dev/zero");
  fits.whole_output_limit = 1u << 20;
  auto ok = RunChecked(fits);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->out.size(), 1u << 20);
}

TEST(Run, FeedsStdinBytesWhileReadingOutput) {
  // Bigger than the pipe buffers both ways, so writing and reading must interleave.
  auto input = Pattern(4u << 20);
  ProcessSpec spec;
  spec.argv = {"cat"};
  spec.stdin_bytes = input;
  spec.timeout = 30s;
  spec.whole_output_limit = kListingLimit;
  auto r = RunChecked(spec);
  ASSERT_TRUE(r) << r.error().text();
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
  EXPECT_TRUE(r->out == input);
}

TEST(Run, StreamsStdinFromASourceAndStdoutIntoASink) {
  auto input = Pattern(3u << 20);
  size_t offset = 0, calls = 0;
  std::string received;
  size_t sink_calls = 0;
  ProcessSpec spec;
  spec.argv = {"cat"};
  spec.timeout = 30s;
  spec.stdin_source = [&]() -> core::Result<std::string> {
    ++calls;
    // The offset grows only by what was taken, so it stops at the input's size, where substr gives
    // an empty string. That empty chunk marks the end of the input.
    auto chunk = input.substr(offset, 100'000);
    offset += chunk.size();
    return chunk;
  };
  spec.stdout_sink = [&](std::string_view chunk) -> core::Result<void> {
    ++sink_calls;
    received.append(chunk);
    return {};
  };
  auto r = RunChecked(spec);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(received == input);
  EXPECT_TRUE(r->out.empty()) << "a sink replaces the capture";
  EXPECT_GT(sink_calls, 1u);
  // 3145728 bytes make 31 full chunks, one of 45728 bytes and the empty one: 33 calls, or 31 + 2.
  EXPECT_EQ(calls, input.size() / 100'000 + 2) << "pulled chunk by chunk until the empty one";
}

TEST(Run, SourceErrorIsTheRunsError) {
  int calls = 0;
  ProcessSpec spec;
  spec.argv = {"cat"};
  spec.timeout = 10s;
  spec.stdin_source = [&]() -> core::Result<std::string> {
    // The first chunk succeeds, so the failure comes while the child is already running and
    // waiting for more input.
    if (calls++ == 0) return std::string("first\n");
    return core::Fail("reading dump: disk on fire");
  };
  auto r = host::Run(spec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "reading dump: disk on fire");
}

TEST(Run, SinkErrorStopsTheChildAndIsTheRunsError) {
  ProcessSpec spec;
  spec.argv = {"yes"};  // writes forever
  spec.timeout = 20s;
  spec.stdout_sink = [](std::string_view) -> core::Result<void> {
    return core::Fail("writing archive: no space left on device");
  };
  auto start = Clock::now();
  auto r = host::Run(spec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "writing archive: no space left on device");
  EXPECT_LT(Clock::now() - start, 5s);
}

// Once the child is being stopped its source is not pulled again: a source
// that blocks (a network read) would otherwise hold the stop up.
TEST(Run, StoppedChildIsNotFedAgain) {
  // Set by the sink and read by the source, so the source can tell whether it is pulled after the
  // failure.
  bool failed = false;
  int pulls_after = 0;
  ProcessSpec spec;
  spec.argv = {"cat"};
  spec.timeout = 20s;
  spec.stdin_source = [&]() -> core::Result<std::string> {
    if (failed) {
      ++pulls_after;
      // Makes a late pull show up in the elapsed time too, since two seconds exceed the 1500 ms
      // allowed below.
      std::this_thread::sleep_for(2s);
    }
    // Never empty, so the input has no end and cat would not finish by itself.
    return Pattern(64 << 10);
  };
  spec.stdout_sink = [&](std::string_view) -> core::Result<void> {
    failed = true;
    return core::Fail("upload refused");
  };
  auto start = Clock::now();
  auto r = host::Run(spec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "upload refused");
  EXPECT_EQ(pulls_after, 0);
  EXPECT_LT(Clock::now() - start, 1500ms);
}

// Another thread stops a run through its stop descriptor, whatever the run
// waits for: a source that has nothing yet, or a child that says nothing.
TEST(Run, StopDescriptorEndsTheRun) {
  for (bool with_source : {true, false}) {
    SCOPED_TRACE(with_source ? "source" : "silent child");
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ProcessSpec spec = Sh(with_source ? "cat" : "sleep 30");
    spec.timeout = 30s;
    // The run gets the read end of the pipe; the byte written by the other thread makes it
    // readable.
    spec.stop_fd = p[0];
    if (with_source) {
      // The first pull answers at once and later ones take 30 ms. It never returns an empty chunk,
      // so only the stop can end this run.
      spec.stdin_source = [sent = false]() mutable -> core::Result<std::string> {
        if (sent) std::this_thread::sleep_for(30ms);
        sent = true;
        return std::string("x");
      };
    }
    std::thread stopper([&] {
      std::this_thread::sleep_for(200ms);
      ASSERT_EQ(::write(p[1], "s", 1), 1);
    });
    auto start = Clock::now();
    auto r = host::Run(spec);
    // Joined before the pipe is closed, or the thread could write to a closed descriptor, and
    // before the ASSERT, because destroying a thread that was not joined ends the program.
    stopper.join();
    ::close(p[0]);
    ::close(p[1]);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "/bin/sh was stopped");
    EXPECT_LT(Clock::now() - start, 5s);
  }
}

// Its own session and process group, no controlling terminal: /proc's stat
// fields 5 to 7 are the group, the session and the terminal.
TEST(Run, NewSessionHasNoTerminal) {
  for (bool session : {false, true}) {
    // Cutting the stat line at spaces works because the shell's name in field 2 contains none.
    ProcessSpec spec = Sh("echo $$; cut -d' ' -f5-7 /proc/$$/stat");
    spec.new_session = session;
    auto r = host::RunChecked(spec);
    ASSERT_TRUE(r) << r.error().text();
    auto lines = core::Lines(r->out);
    ASSERT_EQ(lines.size(), 2u) << r->out;
    auto f = core::Fields(lines[1]);
    ASSERT_EQ(f.size(), 3u) << r->out;
    // A group's leader has its own pid as the group number. This holds with and without a new
    // session.
    EXPECT_EQ(f[0], lines[0]) << "a process group of its own";
    if (session) {
      EXPECT_EQ(f[1], lines[0]) << "a session of its own";
      EXPECT_EQ(f[2], "0") << "no controlling terminal";
    } else {
      // Without the option the child stays in a session that some other process leads.
      EXPECT_NE(f[1], lines[0]);
    }
  }
}

// A child that exits without reading its input must not take us down with SIGPIPE.
TEST(Run, ChildIgnoringItsInputIsNotFatal) {
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", "exit 4"};
  // Far more than a pipe holds, so the parent is still writing when the child exits and the pipe
  // loses its reader.
  spec.stdin_bytes = Pattern(8u << 20);
  spec.timeout = 10s;
  auto r = host::Run(spec);
  ASSERT_TRUE(r) << r.error().text();
  // The broken write is not the run's error; the child's own exit code is still reported.
  EXPECT_EQ(r->exit_code, 4);
  EXPECT_EQ(RunStatus(*r).error().text(), "exit status 4");

  // A blocked signal stays pending and would strike once it is unblocked, so surviving the run is
  // not enough.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "no SIGPIPE left pending for later";
}

// We ignore SIGPIPE; a child must not inherit that, or `cmd | head` inside
// it would run on after its reader is gone.
TEST(Run, ChildrenGetTheDefaultSigpipeBack) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  // Ignored signals stay ignored across exec, so grep's own status file shows what the child was
  // given. The old handling is put back before the first ASSERT can leave the test.
  auto r = RunChecked(Sh("grep '^SigIgn:' /proc/self/status"));
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(r) << r.error().text();
  // The value is a hexadecimal mask in which signal n is bit n - 1. SIGPIPE is 13 on Linux, so the
  // bit tested is 0x1000.
  auto mask =
      std::stoull(std::string(core::Trim(r->out.substr(r->out.find(':') + 1))), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << r->out;
}

TEST(Run, CombinedOutputKeepsBothStreamsInOrder) {
  auto spec = Sh("echo out; echo err >&2; echo out2");
  spec.combine_output = true;
  auto r = RunChecked(spec);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "out\nerr\nout2\n");
  EXPECT_EQ(r->err, "");
}

TEST(Run, SeparateStreamsByDefault) {
  auto r = RunChecked(Sh("echo out; echo err >&2"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
}

TEST(Run, StdinIsEmptyWhenNotFed) {
  // cat must see the end of input at once; if it inherited the test's own standard input, it could
  // wait there for ever.
  auto r = RunChecked(Sh("cat; echo done"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "done\n");
}

bool ProcessGone(pid_t pid) {
  // Killed and reaped, or killed and waiting for init to reap it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // No entry in /proc means that the process has been reaped.
  if (!stat) return true;
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  // The name in parentheses may itself contain spaces or a closing parenthesis, so the last one is
  // searched for. In "42 (sleep) Z 1" the state letter stands two characters after it, and Z means
  // dead but not yet reaped.
  auto close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

TEST(Run, TimeoutKillsTheChildAndItsGrandchildren) {
  TempDir dir;
  std::string pidfile = dir.path() + "/grandchild.pid";
  // The grandchild keeps the output pipe open: only killing the group ends the run.
  auto spec = Sh("sleep 30 & echo $! > " + pidfile + "; sleep 30");
  spec.timeout = 300ms;
  auto start = Clock::now();
  auto r = host::Run(spec);
  auto took = Clock::now() - start;
  // A timeout is not a failure of Run; it is marked in the result, and RunStatus makes the error.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->timed_out);
  EXPECT_LT(took, 5s);
  // Slightly under the 300 ms timeout to allow for timing differences, yet enough to show that the
  // run did not end at once.
  EXPECT_GE(took, 250ms);
  auto st = RunStatus(*r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(core::ErrorKind::kTimeout));

  std::ifstream in(pidfile);
  pid_t grandchild = 0;
  ASSERT_TRUE(in >> grandchild);
  // The kill and the reaping by init take effect a little later, so the state is polled for up to
  // three seconds.
  auto deadline = Clock::now() + 3s;
  while (!ProcessGone(grandchild) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ProcessGone(grandchild)) << "grandchild " << grandchild << " survived";

  auto checked = RunChecked(spec);
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().is(core::ErrorKind::kTimeout));
}

TEST(Run, TimeoutAlsoBoundsAChildWithoutOutputPipes) {
  TempDir dir;
  int fd = ::open((dir.path() + "/out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto spec = Sh("sleep 30");
  spec.stdout_fd = fd;
  // Sends standard error to the file as well, so there is no output pipe to wait on and the time
  // limit must work without one.
  spec.combine_output = true;
  spec.timeout = 200ms;
  auto start = Clock::now();
  auto r = host::Run(spec);
  ::close(fd);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->timed_out);
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(Run, StdoutIntoAnOpenDescriptor) {
  TempDir dir;
  std::string path = dir.path() + "/out";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto spec = Sh("echo to-file; echo to-err >&2");
  spec.stdout_fd = fd;
  auto r = RunChecked(spec);
  ::close(fd);
  ASSERT_TRUE(r) << r.error().text();
  // Output that goes to a descriptor is not captured, while standard error still is.
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "to-err\n");
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "to-file\n");
}

TEST(RunStatus, NamesExitStatusAndSignal) {
  auto exit3 = host::Run(Sh("exit 3"));
  ASSERT_TRUE(exit3);
  EXPECT_EQ(exit3->exit_code, 3);
  EXPECT_EQ(RunStatus(*exit3).error().text(), "exit status 3");
  auto checked = RunChecked(Sh("echo partial; exit 3"));
  ASSERT_FALSE(checked);
  // RunChecked gives only the status; the text already printed does not appear in the error.
  EXPECT_EQ(checked.error().text(), "exit status 3");

  // The shell signals itself, so the result carries a signal number instead of an ordinary exit.
  auto killed = host::Run(Sh("kill -TERM $$"));
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal, SIGTERM);
  auto st = RunStatus(*killed);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("signal: ")) << st.error().text();
  EXPECT_FALSE(st.error().is(core::ErrorKind::kTimeout));

  auto ok = host::Run(Sh("true"));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(RunStatus(*ok));
}

TEST(Run, MissingProgramIsAStartError) {
  ProcessSpec spec;
  spec.argv = {"oxa-no-such-program-here"};
  auto r = host::Run(spec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "exec: \"oxa-no-such-program-here\": executable file not found in $PATH");

  spec.argv = {"/nonexistent/dir/prog"};
  r = host::Run(spec);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Contains(r.error().text(), "/nonexistent/dir/prog")) << r.error().text();

  // An empty argv names no program and must give an error.
  EXPECT_FALSE(host::Run(ProcessSpec{}));
}

// Programs read the first matching entry of their environment, so an
// appended entry only takes precedence if it replaces the inherited one.
TEST(Run, ExtraEnvironmentOverridesInheritedEntries) {
  ScopedEnv lc_all("LC_ALL", "de_DE.UTF-8");
  ScopedEnv lang("LANG", "de_DE.UTF-8");
  ProcessSpec spec;
  spec.argv = {"env"};
  // LANG is given twice and both variables are inherited too. The later entry wins, and just one
  // line per name may reach the child.
  spec.extra_env = {"LANG=fr_FR.UTF-8", "OXA_TEST_EXTRA=1", "LC_ALL=C", "LANG=C"};
  auto r = RunChecked(spec);
  ASSERT_TRUE(r) << r.error().text();
  std::vector<std::string> locale_lines;
  for (const auto& line : core::Lines(r->out))
    if (line.starts_with("LC_ALL=") || line.starts_with("LANG=")) locale_lines.push_back(line);
  std::sort(locale_lines.begin(), locale_lines.end());
  EXPECT_EQ(locale_lines, (std::vector<std::string>{"LANG=C", "LC_ALL=C"}));
  // The newlines on both sides make this match a complete line of the listing.
  EXPECT_TRUE(core::Contains(r->out, "\nOXA_TEST_EXTRA=1\n"));
  EXPECT_TRUE(core::Contains(r->out, "PATH=")) << "the inherited environment stays";

  spec.argv = {"printenv", "LC_ALL"};
  auto printed = RunChecked(spec);
  ASSERT_TRUE(printed) << printed.error().text();
  EXPECT_EQ(printed->out, "C\n");

  spec = Sh("echo $LANG");
  spec.extra_env = CLocaleEnv();
  auto sh = RunChecked(spec);
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->out, "C\n");
}

TEST(Run, RunsInTheGivenDirectory) {
  TempDir dir;
  auto spec = Sh("pwd -P");
  spec.cwd = dir.path();
  auto r = RunChecked(spec);
  ASSERT_TRUE(r) << r.error().text();
  // pwd -P resolves symbolic links, so the expected path is made canonical as well, in case /tmp
  // is a link.
  EXPECT_EQ(r->out, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(LookPath, FindsExecutablesOnlyOnThePath) {
  TempDir dir;
  std::string exe = dir.path() + "/oxa-fake-tool";
  std::string plain = dir.path() + "/oxa-not-executable";
  // The temporary stream is closed at the end of the statement, so the file exists before its mode
  // is changed below.
  std::ofstream(exe) << "#!/bin/sh\n";
  std::ofstream(plain) << "#!/bin/sh\n";
  ::chmod(exe.c_str(), 0755);
  ::chmod(plain.c_str(), 0644);
  // A directory normally has its execute bits set, so checking the mode alone would wrongly accept
  // it.
  std::filesystem::create_directory(dir.path() + "/oxa-a-dir");
  ScopedEnv path("PATH", (dir.path() + ":/usr/bin:/bin").c_str());
  EXPECT_EQ(LookPath("oxa-fake-tool"), exe);
  // The directories are tried in order, so /usr/bin comes before /bin even where both hold sh.
  EXPECT_EQ(LookPath("sh"), "/usr/bin/sh");
  EXPECT_EQ(LookPath("oxa-not-executable"), "");
  EXPECT_EQ(LookPath("oxa-a-dir"), "");
  EXPECT_EQ(LookPath("oxa-nothing"), "");
}

}  // namespace
}  // namespace host
