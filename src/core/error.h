// Errors are values: a text, an optional wrapped cause and an optional kind
// for the few identity checks callers need.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace core {

enum class ErrorKind {
  kNone,
  kHelpRequested,  // the parser printed help; exit 0
  kEndOfInput,
  kTimeout,
  kNotFound,      // file or program does not exist
  kEsUserExists,  // "elasticsearch user already exists"
  kYamlRefused,   // YAML that parses but passes the reader's limits
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kNone)
      : text_(std::move(text)), kind_(kind) {}

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  // The innermost cause's kind counts too, so a wrapped timeout is still one.
  bool is(ErrorKind k) const {
    if (kind_ == k) return true;
    return cause_ && cause_->is(k);
  }
  const Error* cause() const { return cause_.get(); }

  // "context: cause" keeping the cause inspectable.
  Error wrap(std::string context) const {
    Error e(std::move(context) + ": " + text_, ErrorKind::kNone);
    e.cause_ = std::make_shared<Error>(*this);
    return e;
  }
  // A message whose %w sits anywhere: the caller already formatted the text.
  Error wrapped_as(std::string full_text) const {
    Error e(std::move(full_text), ErrorKind::kNone);
    e.cause_ = std::make_shared<Error>(*this);
    return e;
  }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::kNone;
  std::shared_ptr<Error> cause_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string text, ErrorKind kind = ErrorKind::kNone) {
  return std::unexpected(Error(std::move(text), kind));
}

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Wraps `cause` into a text formatted around it, like "failed to x: %w".
// The format gets the cause's text as its last argument.
template <typename... Args>
std::unexpected<Error> Wrapf(const Error& cause, fmt::format_string<Args..., const std::string&> f,
                             Args&&... args) {
  return std::unexpected(
      cause.wrapped_as(fmt::format(f, std::forward<Args>(args)..., cause.text())));
}

// Several errors in one: their texts in order, one per line.
Error Join(const std::vector<Error>& errors);

}  // namespace core

template <>
struct fmt::formatter<core::Error> : fmt::formatter<std::string_view> {
  auto format(const core::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
