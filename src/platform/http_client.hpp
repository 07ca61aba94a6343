// HTTP over libcurl's multi-socket interface: many PUTs on one event loop thread, a bounded
// number of reused (keep-alive) connections, or one HTTP/2 connection that carries every request
// (up to the server's own stream limit) when the server offers it over TLS; bodies from memory
// or streamed from a source.
// Knows nothing about the program around it.
#pragma once

#include "platform/error.hpp"
#include "platform/event_loop.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace orvex::http {

using Header = std::pair<std::string, std::string>;

// A completed exchange: the final status and the response body, bytes unchanged (cut off after
// MaxResponseBody bytes: an answer is a status and a short text, never a download).
struct Response {
  int status = 0;
  std::string body;
  // A Retry-After header given in seconds (an HTTP date is not read).
  std::optional<std::chrono::seconds> retryAfter;
  // The proxy gave this answer, refusing to open the tunnel to the server (CONNECT): the
  // server never saw the request. The proxy's body is not kept.
  bool fromProxy = false;
};
inline constexpr std::size_t MaxResponseBody = 1024 * 1024;

// Detail of the error returned when the request was abandoned by cancellation.
struct Canceled {};

// Detail of the error of a TLS handshake that failed because the server's certificate is not
// valid yet: on a machine without a battery-backed clock, most likely this clock is behind.
struct CertificateNotYetValid {};

// The text a cancelled request reports after the method and URL.
inline constexpr std::string_view CanceledText = "context canceled";

// How long one request may wait at each of its steps. No limit bounds the whole exchange: a
// large body over a slow link takes as long as it needs while it keeps moving. Over HTTP/1.1 a
// body byte counts as sent once the server's side has acknowledged it, not when the kernel took
// it (the connection carries this request alone). Over HTTP/2 one connection carries many
// requests, so the kernel's count belongs to none: a byte counts as sent once curl has sent it
// on the request's stream, which the server's flow-control window keeps close to what it read.
struct TimeLimits {
  std::chrono::milliseconds connect; // to open the connection, name lookup and TLS included
  std::chrono::milliseconds stall;   // without a byte moving, while sending or reading the answer
  std::chrono::milliseconds answer;  // for the answer to begin once the whole body was sent
};

// A request body produced piece by piece, so a large file never has to fit in memory.
class BodySource {
public:
  virtual ~BodySource() = default;
  virtual std::uint64_t size() const = 0;
  // Copies up to out.size() bytes starting at `offset` (offset < size()); returns how many
  // (more than 0). An error ends the transfer with that error.
  virtual Result<std::size_t> read(std::uint64_t offset, std::span<char> out) = 0;
};

struct Request {
  std::string url;
  std::vector<Header> headers;
  std::string body;                   // sent when `source` is null
  std::unique_ptr<BodySource> source; // streamed, with its size as the Content-Length
};

// Lives on one event loop and is used only from its thread. Redirects are not followed; TLS
// peers are verified against the system's trusted roots. Timers run only while transfers are
// in flight: an idle client never wakes the loop.
class Client {
public:
  using RequestId = std::uint64_t;
  using Completion = std::function<void(Result<Response>)>;

  // Each request is bounded by `limits`; at most `maxConnections` connections are open (and
  // kept alive for reuse) at any time. `caFile` names a bundle of trusted roots in place of the
  // system's (empty: the system's).
  static Result<std::unique_ptr<Client>>
  Create(EventLoop &loop, TimeLimits limits, std::size_t maxConnections, std::string caFile = {});
  // Abandons every transfer without calling completions.
  ~Client();
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  // Starts one PUT with a Content-Length; only `headers` are added to curl's Host and Accept.
  // `done` runs later on the loop thread, exactly once: any answer is a Response (also one
  // whose body broke off or stalled); transport failures, the time limits and cancellation are
  // errors ("Put \"<url>\": <reason>"; a failure to reach the proxy that the environment names
  // for the URL, as curl reads it, says so: "<reason> (through the proxy <proxy>)"). A request
  // that cannot be built fails here and `done` never runs.
  Result<RequestId> Put(Request request, Completion done);

  // Abandons a transfer at once; its completion runs now with the cancellation error.
  void Cancel(RequestId id);

private:
  struct Transfer;
  struct Handles;
  Client(EventLoop &loop, TimeLimits limits, std::size_t maxConnections, std::string caFile);

  friend struct ClientCallbacks;
  void socketAction(int socket, int flags);
  void finishDone();
  void failAll(std::string_view reason);
  void startChecks(Transfer &transfer);
  void stopChecks(Transfer &transfer);
  void onCheck(RequestId id);
  void finish(Transfer &transfer, Result<Response> result);
  bool resend(Transfer &transfer);
  void followProtocol(Transfer &transfer);
  void boundHosts();

  EventLoop &loop_;
  TimeLimits limits_;
  std::size_t maxConnections_;
  std::string caFile_;
  bool bundleOnly_ = false;  // trust the bundle file alone, not curl's CA directory as well
  bool multiplexed_ = false; // the latest answer came over HTTP/2
  long hostBound_ = 0;       // CURLMOPT_MAX_HOST_CONNECTIONS as set
  std::unique_ptr<Handles> handles_;
  std::unordered_map<RequestId, std::unique_ptr<Transfer>> transfers_;
  std::unordered_map<int, std::uint32_t> sockets_; // socket -> epoll events asked for
  std::vector<RequestId> broken_;                  // transfers whose socket cannot be watched
  std::unordered_set<int> connections_;            // sockets curl opened and has not closed
  std::unordered_set<int> opening_;                // of those, the ones no request went on yet
  EventLoop::TimerId timer_ = 0;                   // curl's own timeout
  RequestId nextId_ = 1;
};

} // namespace orvex::http
