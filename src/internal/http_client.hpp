// A minimal HTTP client over libcurl: one request with its body in memory, an overall time
// limit, and cancellation through a std::stop_token. Knows nothing about the program around it.
#pragma once

#include "internal/error.hpp"

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex::http {

using Header = std::pair<std::string, std::string>;

// A completed exchange: the final status and the whole response body, bytes unchanged.
struct Response {
  int status = 0;
  std::string body;
};

// Detail of the error returned when the request was abandoned because its stop token fired.
struct Canceled {};

// The text a cancelled request reports after the method and URL.
inline constexpr std::string_view kCanceledText = "context canceled";

// Made once and shared: every call uses handles of its own, so any number of threads may call
// Put at the same time. Redirects are not followed; a 3xx is returned like any other status.
// TLS peers are verified against the system's trusted roots.
class HttpClient {
public:
  // `timeLimit` bounds each request as a whole: connecting, sending and reading the answer.
  explicit HttpClient(std::chrono::milliseconds timeLimit);

  // One PUT of `body` with a Content-Length. Only `headers` are added to curl's own Host and
  // Accept lines. Any answer, whatever its status, is a Response; transport failures, the time
  // limit and cancellation are errors ("Put \"<url>\": <reason>"). Returns within moments of
  // `stop` firing.
  Result<Response> Put(std::stop_token stop, const std::string &url,
                       const std::vector<Header> &headers, std::string_view body) const;

  std::chrono::milliseconds timeLimit() const { return timeLimit_; }

private:
  std::chrono::milliseconds timeLimit_;
};

} // namespace orvex::http
