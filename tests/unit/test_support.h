// Small fixtures shared by the unit tests.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace test_support {

// Standard error goes into an unlinked temporary file while the object lives.
class StderrCapture {
 public:
  StderrCapture() {
    char name[] = "/tmp/oxa-unit-stderr-XXXXXX";
    file_ = ::mkstemp(name);
    ::unlink(name);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(file_, STDERR_FILENO);
  }
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(file_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string Text() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    ssize_t n;
    while ((n = ::pread(file_, buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  int file_ = -1, saved_ = -1;
};

// Stand-in programs: shell scripts in a temporary bin/ that is put at the
// front of PATH while the object lives. Scripts find the directory in $D and
// read their behaviour from data files the test writes there.
class FakeTools {
 public:
  // kAhead: the system tools stay reachable behind bin/. kAlone: bin/ is the
  // whole search path, so anything not faked is missing.
  enum class Path { kAhead, kAlone };
  // How a script records each call as a line of "$D/log".
  enum class Calls {
    kUnlogged,
    kArgs,        // a b
    kNamedArgs,   // tool a b
    kNamedWords,  // tool <a> <b>: empty and spaced arguments stay visible
  };

  // systemctl driven per unit and verb by files "$D/<unit>.<verb>.*" (for
  // list-units "$D/list-units.*"): .out and .err are its output, .sleep a
  // delay in seconds before it exits with the status in .exit (default 0).
  static constexpr std::string_view kSystemctl =
      "case \"$1\" in list-units) key=list-units ;; *) key=\"$3.$1\" ;; esac\n"
      "[ -f \"$D/$key.out\" ] && cat \"$D/$key.out\"\n"
      "[ -f \"$D/$key.err\" ] && cat \"$D/$key.err\" >&2\n"
      "[ -f \"$D/$key.sleep\" ] && sleep \"$(cat \"$D/$key.sleep\")\"\n"
      "[ -f \"$D/$key.exit\" ] && exit \"$(cat \"$D/$key.exit\")\"\n"
      "exit 0\n";

  explicit FakeTools(Path path = Path::kAhead) {
    char tmpl[] = "/tmp/oxa-fake-tools-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    dir_ = tmpl;
    std::filesystem::create_directory(File("bin"));
    if (const char* p = ::getenv("PATH")) old_path_ = p;
    std::string fake = File("bin");
    ::setenv("PATH", (path == Path::kAhead ? fake + ":/usr/bin:/bin" : fake).c_str(), 1);
  }
  ~FakeTools() {
    if (old_path_)
      ::setenv("PATH", old_path_->c_str(), 1);
    else
      ::unsetenv("PATH");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  // The script's own PATH is fixed so its helpers never resolve to fakes.
  void Script(const std::string& name, std::string_view body, Calls calls = Calls::kUnlogged) {
    std::string text = "#!/bin/sh\nD=" + dir_ + "\nexport PATH=/usr/bin:/bin\n";
    text += LogLine(name, calls);
    text += body;
    if (!body.ends_with('\n')) text += '\n';
    std::string path = File("bin/" + name);
    Write(path, text);
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(0755));
  }
  void Set(const std::string& name, const std::string& content) { Write(File(name), content); }
  // A missing file reads as empty: a script that never ran logged nothing.
  std::string Read(const std::string& name) const {
    std::ifstream in(File(name));
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::string Log() const { return Read("log"); }
  std::string File(const std::string& name) const { return dir_ + "/" + name; }

 private:
  static std::string LogLine(const std::string& name, Calls calls) {
    switch (calls) {
      case Calls::kUnlogged:
        return "";
      case Calls::kArgs:
        return "echo \"$*\" >> \"$D/log\"\n";
      case Calls::kNamedArgs:
        return "echo \"" + name + " $*\" >> \"$D/log\"\n";
      case Calls::kNamedWords:
        return "{ printf '%s' \"" + name +
               "\"; for a; do printf ' <%s>' \"$a\"; done; echo; } >> \"$D/log\"\n";
    }
    return "";
  }
  // A fake that silently failed to appear would surface as a baffling
  // assertion far away, so a short write stops the test here.
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw std::system_error(errno, std::generic_category(), "writing " + path);
  }

  std::string dir_;
  std::optional<std::string> old_path_;
};

inline size_t Count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (auto pos = hay.find(needle); pos != std::string_view::npos; pos = hay.find(needle, pos + 1))
    ++n;
  return n;
}

}  // namespace test_support
