// Small fixtures shared by the unit tests.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <string_view>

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

inline size_t Count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (auto pos = hay.find(needle); pos != std::string_view::npos; pos = hay.find(needle, pos + 1))
    ++n;
  return n;
}

}  // namespace test_support
