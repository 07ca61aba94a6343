// The error for an exchange the server answered with a status outside 200..299.
#pragma once

#include "platform/error.hpp"

#include <string>

namespace orvex {

// Carried as the detail of an Error; ask with `error.find<HTTPError>()`, which also looks
// through wrapping errors.
struct HTTPError {
  int StatusCode = 0;
  std::string Body;
};

// An Error reading "HTTP Error: status code <status>, body: <body>" with HTTPError as detail.
Error NewHTTPError(int statusCode, std::string body);

} // namespace orvex
