// Runs external programs: argument list, no shell, optional time limit that
// kills the child's process group, stdin from bytes or a stream, stdout to a
// capture or a sink, stderr apart or combined. Never deadlocks on big output,
// and keeps only a bounded part of it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace host {

struct ProcessSpec {
  std::vector<std::string> argv;       // argv[0] is looked up on PATH unless it holds '/'
  std::vector<std::string> extra_env;  // "K=V" over the inherited environment: later wins
  std::string cwd;                     // empty: inherit
  std::optional<std::chrono::milliseconds> timeout;
  bool combine_output = false;  // stderr goes into the stdout capture

  // stdin: bytes, or a pull source; neither means /dev/null.
  std::optional<std::string> stdin_bytes;
  // Called repeatedly; returns the next chunk, empty at end, or an error.
  std::function<core::Result<std::string>()> stdin_source;

  // stdout: captured unless a sink is given; the sink gets chunks as they come.
  std::function<core::Result<void>(std::string_view)> stdout_sink;
  // stdout straight into an open file descriptor (not closed by the runner).
  int stdout_fd = -1;

  // Once this descriptor turns readable (a byte written to the pipe, or its
  // write end closed), the child is stopped and the run fails: how another
  // thread cancels a run that has a pipe to its child. Not closed by the runner.
  int stop_fd = -1;

  // A session of its own, without a controlling terminal: a program that
  // would ask on /dev/tty (a passphrase) fails at once instead of being
  // stopped for reading the terminal from the background, which would hang us.
  bool new_session = false;

  // A capture is for messages unless this is set: it keeps the first and the
  // last 16 KiB of its stream and says how much was left out between, so no
  // child grows us by what it prints. A caller that parses the output sets a
  // bound instead: the captures are then whole, and output past the bound
  // stops the child and fails the run.
  size_t whole_output_limit = 0;
};

// The bound for listings that are parsed (package lists, unit properties, a
// keyring): far above what a sound host prints.
constexpr size_t kListingLimit = 64u << 20;

struct ProcessResult {
  std::string out;  // stdout (plus stderr when combined): bounded, see whole_output_limit
  std::string err;  // stderr when not combined
  int exit_code = -1;
  int signal = 0;
  bool timed_out = false;
};

// The run's own failure: exit status, signal or time-out as an Error, or
// success when the program exited 0.
core::Result<void> RunStatus(const ProcessResult& r);

// Starting problems (program missing, fork failure) and stdin/sink errors are
// errors; a non-zero exit is not: inspect the result or use RunStatus.
core::Result<ProcessResult> Run(const ProcessSpec& spec);

// Convenience: run, and fold a non-zero exit, a signal or a time-out into the
// error (the texts of RunStatus); the output is lost on failure, so callers
// that report it use RunForOutcome.
core::Result<ProcessResult> RunChecked(const ProcessSpec& spec);

// A run whose output matters also when it fails: a start error or a
// non-zero exit lands in `status`, next to whatever the program printed.
struct Outcome {
  std::string output;
  core::Result<void> status;
};
Outcome RunForOutcome(const ProcessSpec& spec);

// PATH look-up; empty when not found.
std::string LookPath(const std::string& name);

// "LC_ALL=C", "LANG=C": appended where output is parsed.
std::vector<std::string> CLocaleEnv();

}  // namespace host
