// The errors for an exchange the server answered with a status outside 200..299.
#pragma once

#include "platform/error.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace orvex {

// Carried as the detail of an Error; ask with `error.find<HTTPError>()`, which also looks
// through wrapping errors.
struct HTTPError {
  int StatusCode = 0;
  std::string Body;
};

// Carried instead of HTTPError for the answers that say nothing about the document: "not now"
// (429, 502, 503, 504: the server or a proxy in front of it is overloaded or restarting),
// credentials refused (401 and 403: the API's key; 407, or any refusal of the proxy's tunnel:
// the proxy's), so the document may well be accepted later. The job retries it as it retries a
// transport failure.
struct NotNowError {
  int StatusCode = 0;
  std::optional<std::chrono::seconds> RetryAfter; // what the server asked for, if anything
};

// Why an answer with this status asks to be tried again later, in words ("server busy or
// unavailable", "the API did not accept the key", "the proxy asks for credentials", ...);
// nullopt when the answer is final. `fromProxy`: the proxy gave it, refusing the tunnel to the
// API, so the API never saw the request.
std::optional<std::string_view> NotNowReason(int statusCode, bool fromProxy);

// An Error reading "<reason>: status code <status>, body: <body>" with NotNowError as detail.
Error NewNotNowError(int statusCode, std::string body,
                     std::optional<std::chrono::seconds> retryAfter,
                     std::string_view reason = "server busy or unavailable");

// An Error reading "HTTP Error: status code <status>, body: <body>" with HTTPError as detail.
Error NewHTTPError(int statusCode, std::string body);

} // namespace orvex
