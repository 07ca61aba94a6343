#include "support/blocking_http.hpp"

#include "platform/event_loop.hpp"

#include <memory>
#include <optional>

namespace orvex::testing {

http::TimeLimits EveryLimit(std::chrono::milliseconds each) {
  return http::TimeLimits{each, each, each};
}

Result<http::Response> BlockingClient::Put(std::stop_token stop, http::Request request) const {
  if (stop.stop_requested()) {
    return fail(Error("Put \"" + request.url + "\": " + std::string(http::CanceledText))
                    .withDetail(http::Canceled{}));
  }
  TRY_ASSIGN(const std::unique_ptr<EventLoop> loop, EventLoop::Create());
  TRY_ASSIGN(const std::unique_ptr<http::Client> client, http::Client::Create(*loop, limits_, 1));
  std::optional<Result<http::Response>> outcome;
  TRY_ASSIGN(const http::Client::RequestId id,
             client->Put(std::move(request), [&outcome, &loop](Result<http::Response> result) {
               outcome = std::move(result);
               loop->Quit();
             }));
  // Declared after the loop and the client: gone (and done running) before they are.
  const std::stop_callback onStop(
      stop, [&loop, &client, id] { loop->Post([&client, id] { client->Cancel(id); }); });
  TRY(loop->Run());
  return std::move(*outcome);
}

Result<http::Response> BlockingClient::Put(std::stop_token stop, const std::string &url,
                                           const std::vector<http::Header> &headers,
                                           std::string_view body) const {
  return Put(std::move(stop), http::Request{url, headers, std::string(body), nullptr});
}

} // namespace orvex::testing
