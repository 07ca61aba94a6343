// One PUT at a time that blocks the calling thread, for tests: each call runs the real
// http::Client on an event loop of its own until the request ends.
#pragma once

#include "platform/error.hpp"
#include "platform/http_client.hpp"

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::testing {

// The same duration for every limit of a request.
http::TimeLimits EveryLimit(std::chrono::milliseconds each);

class BlockingClient {
public:
  explicit BlockingClient(http::TimeLimits limits) : limits_(limits) {}
  explicit BlockingClient(std::chrono::milliseconds eachLimit)
      : BlockingClient(EveryLimit(eachLimit)) {}

  // As http::Client::Put. Returns within moments of `stop` firing; sends nothing when it has
  // fired already. Safe to call from several threads at once.
  Result<http::Response> Put(std::stop_token stop, http::Request request) const;
  Result<http::Response> Put(std::stop_token stop, const std::string &url,
                             const std::vector<http::Header> &headers, std::string_view body) const;

  const http::TimeLimits &limits() const { return limits_; }

private:
  http::TimeLimits limits_;
};

} // namespace orvex::testing
