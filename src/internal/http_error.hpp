// The errors for an exchange the server answered with a status outside 200..299.
#pragma once

#include "platform/error.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace orvex {

// Carried as the detail of an Error; ask with `error.find<HTTPError>()`, which also looks
// through wrapping errors.
struct HTTPError {
  int StatusCode = 0;
  std::string Body;
};

// Carried instead of HTTPError for the statuses that mean "not now" (429, 502, 503, 504): the
// server or a proxy in front of it is overloaded or restarting, and the document may well be
// accepted later. The job retries it as it retries a transport failure.
struct NotNowError {
  int StatusCode = 0;
  std::optional<std::chrono::seconds> RetryAfter; // what the server asked for, if anything
};

// Whether an answer with this status asks to be tried again later.
bool IsNotNowStatus(int statusCode);

// An Error reading "server busy or unavailable: status code <status>, body: <body>" with
// NotNowError as detail.
Error NewNotNowError(int statusCode, std::string body,
                     std::optional<std::chrono::seconds> retryAfter);

// An Error reading "HTTP Error: status code <status>, body: <body>" with HTTPError as detail.
Error NewHTTPError(int statusCode, std::string body);

} // namespace orvex
