/*
 * Builds errors that wrap a cause or carry an errno, and reads that errno back.
 */
#include "platform/error.hpp"

#include <cctype>
#include <cstring>

namespace orvex {

// Nothing is put between the two texts, so the prefix must bring its own separator, such as ": ".
Error Error::wrap(std::string_view prefix, Error inner) {
  Error outer(std::string(prefix) + inner.message());
  outer.cause_ = std::make_shared<const Error>(std::move(inner));
  return outer;
}

Error Error::fromErrno(std::string_view what, int code) {
  std::string text = std::strerror(code);
  // System messages read like the rest of ours: lower case first letter.
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  std::string message = what.empty() ? text : std::string(what) + ": " + text;
  return Error(std::move(message)).withDetail(SystemErrorCode{code});
}

// find starts at the outermost error, so the outermost errno in the chain wins.
int errnoOf(const Error &error) {
  const auto *detail = error.find<SystemErrorCode>();
  return detail == nullptr ? 0 : detail->code;
}

} // namespace orvex
