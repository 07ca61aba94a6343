#include "internal/http_error.hpp"

#include <utility>

namespace orvex {

Error NewHTTPError(int statusCode, std::string body) {
  std::string message = "HTTP Error: status code " + std::to_string(statusCode) + ", body: " + body;
  return Error(std::move(message)).withDetail(HTTPError{statusCode, std::move(body)});
}

} // namespace orvex
