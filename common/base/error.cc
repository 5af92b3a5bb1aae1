/*
 * Builds error values whose text is complete at construction. Each wrap copies the cause's errno
 * upward, so reading it never walks the chain.
 */
#include "base/error.h"

#include <cstring>

namespace halvex {

Error Error::wrap(std::string context, Error cause) {
  Error e(context + ": " + cause.text());
  // Must precede the move on the next line, which hands cause's contents over to the shared copy.
  e.errno_ = cause.errno_;
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::withCause(std::string fullText, Error cause) {
  Error e(std::move(fullText));
  e.errno_ = cause.errno_;
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::fromErrno(std::string_view what, int errnum) {
  Error e(std::string(what) + ": " + std::strerror(errnum));
  e.errno_ = errnum;
  return e;
}

Error Error::withErrno(std::string message, int errnum) {
  Error e(std::move(message));
  e.errno_ = errnum;
  return e;
}

int Error::sysErrno() const { return errno_; }

}  // namespace halvex
