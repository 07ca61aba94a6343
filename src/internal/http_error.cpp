/*
 * Turns a failed HTTP answer into an Error whose message quotes status and body, with a typed
 * detail for callers to branch on.
 */
#include "internal/http_error.hpp"

#include <utility>

namespace orvex {

Error NewHTTPError(int statusCode, std::string body) {
  // Must copy `body` before the next line moves it into the detail.
  std::string message = "HTTP Error: status code " + std::to_string(statusCode) + ", body: " + body;
  return Error(std::move(message)).withDetail(HTTPError{statusCode, std::move(body)});
}

bool IsNotNowStatus(int statusCode) {
  return statusCode == 429 || statusCode == 502 || statusCode == 503 || statusCode == 504;
}

Error NewNotNowError(int statusCode, std::string body,
                     std::optional<std::chrono::seconds> retryAfter) {
  std::string message =
      "server busy or unavailable: status code " + std::to_string(statusCode) + ", body: " + body;
  // Unlike HTTPError, this detail has no body; it survives only in the message.
  return Error(std::move(message)).withDetail(NotNowError{statusCode, retryAfter});
}

} // namespace orvex
