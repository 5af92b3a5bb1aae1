#pragma once
// Errors are values: a message plus an optional wrapped cause. text() gives the
// whole chain the way users see it ("device key: open …: No such file").
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace halvex {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "context: cause" with the cause kept attached.
  static Error wrap(std::string context, Error cause);
  // An error whose own text already contains the cause's text (formats such as
  // "%s %s: %w: %s"); the cause stays reachable for callers that inspect it.
  static Error withCause(std::string fullText, Error cause);
  // The error of a failed system call: "<what>: <strerror(errnum)>".
  static Error fromErrno(std::string_view what, int errnum);
  // A message of our own that still carries an errno value for callers that
  // must report one (the engine's configuration protocol answers "errno=N").
  static Error withErrno(std::string message, int errnum);

  const std::string& text() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // errno of a system error anywhere in the chain, 0 when none.
  int sysErrno() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  int errno_ = 0;
};

template <class T>
using Expected = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace halvex
