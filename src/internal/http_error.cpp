#include "internal/http_error.hpp"

#include <utility>

namespace orvex {

Error NewHTTPError(int statusCode, std::string body) {
  // Must copy `body` before the next line moves it into the detail.
  std::string message = "HTTP Error: status code " + std::to_string(statusCode) + ", body: " + body;
  return Error(std::move(message)).withDetail(HTTPError{statusCode, std::move(body)});
}

std::optional<std::string_view> NotNowReason(int statusCode, bool fromProxy) {
  // A rotated key or a proxy's credentials are set right by the operator; the document waits.
  if (statusCode == 407 || (fromProxy && statusCode == 401)) {
    return "the proxy asks for credentials";
  }
  if (fromProxy) {
    return "the proxy did not open a connection to the API";
  }
  if (statusCode == 401 || statusCode == 403) {
    return "the API did not accept the key";
  }
  if (statusCode == 429 || statusCode == 502 || statusCode == 503 || statusCode == 504) {
    return "server busy or unavailable";
  }
  return std::nullopt;
}

Error NewNotNowError(int statusCode, std::string body,
                     std::optional<std::chrono::seconds> retryAfter, std::string_view reason) {
  std::string message =
      std::string(reason) + ": status code " + std::to_string(statusCode) + ", body: " + body;
  return Error(std::move(message)).withDetail(NotNowError{statusCode, retryAfter});
}

} // namespace orvex
