// The time limits against links and servers that are slow where users meet them: an uplink that
// carries 1 KiB/s, and HTTP/2 streams that a server stops reading while others go on.
#include "platform/event_loop.hpp"
#include "platform/http_client.hpp"
#include "platform/sha256.hpp"
#include "support/h2_server.hpp"
#include "support/http_server.hpp"
#include "support/shaped_link.hpp"
#include "support/signing.hpp"
#include "support/tcp_counts.hpp"
#include "support/test_pki.hpp"
#include "support/testing.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace orvex::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string patternedBody(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    body[i] = static_cast<char>((i * 13 + i / 509) & 0xff);
  }
  return body;
}

struct Outcome {
  Result<Response> answer = fail(Error("not run"));
  Clock::duration took{};
};

// Runs `requests` at once on one client (so HTTP/2 carries them on one connection) and returns
// each outcome with the time from the start to its end.
std::vector<Outcome> putAll(const std::vector<std::pair<std::string, std::string>> &requests,
                            TimeLimits limits, const std::string &caFile) {
  std::vector<Outcome> outcomes(requests.size());
  auto loop = EventLoop::Create();
  if (!loop) {
    ADD_FAILURE() << loop.error().message();
    return outcomes;
  }
  auto client = Client::Create(**loop, limits, 4, caFile);
  if (!client) {
    ADD_FAILURE() << client.error().message();
    return outcomes;
  }
  const auto start = Clock::now();
  std::size_t open = requests.size();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto started =
        (*client)->Put(Request{requests[i].first, {}, requests[i].second, nullptr},
                       [&, i](Result<Response> answer) {
                         outcomes[i] = Outcome{std::move(answer), Clock::now() - start};
                         if (--open == 0) {
                           (*loop)->Quit();
                         }
                       });
    if (!started) {
      ADD_FAILURE() << started.error().message();
      return outcomes;
    }
  }
  const Status ran = (*loop)->Run();
  EXPECT_TRUE(ran) << (ran ? "" : ran.error().message());
  return outcomes;
}

// A body over an uplink of 1 KiB/s takes many times the stall and answer limits, over plain
// HTTP, over TLS and over HTTP/2 alike: while the peer keeps acknowledging bytes nothing is cut,
// and the answer clock starts only once the peer has the whole body (the kernel takes all of it
// at once, so what curl handed over says nothing).
TEST(SlowUplink, BodyMovingAtOneKibPerSecondIsDeliveredOverHttpTlsAndHttp2) {
  ORVEX_SKIP_WITHOUT_TCP_COUNTS();
  ORVEX_SKIP_WITHOUT_SHAPED_LINK();
  if (!testing::HaveNode()) {
    GTEST_SKIP() << "needs node for the HTTP/2 server";
  }
  testing::ShapedLink link;
  const testing::TestPki pki = testing::MakeTestPki();
  const testing::TempDir dir;
  const std::string caFile = dir / "ca.pem";
  testing::WriteFile(caFile, pki.caPem);

  std::mutex mu;
  std::vector<std::string> digests; // of the bodies the HTTP/1.1 servers read whole
  auto receive = [&](const httplib::Request &, httplib::Response &response,
                     const httplib::ContentReader &reader) {
    std::string body;
    reader([&body](const char *data, std::size_t size) {
      body.append(data, size);
      return true;
    });
    const std::lock_guard lock(mu);
    digests.push_back(testing::Sha256Hex(body));
    response.status = 200;
  };
  testing::HttpServer plain;
  plain.PutStreaming("/up", receive);
  plain.Start();
  testing::HttpServer tls(pki);
  tls.PutStreaming("/up", receive);
  tls.Start();
  const testing::H2Server h2(pki, 0ms);
  for (const std::string &url : {plain.url(), tls.url(), h2.url()}) {
    link.ShapeTowards(url, 1024);
  }

  // About 8 s on the link, more than twice each limit; a packet passes every 1.4 s.
  const std::string body = patternedBody(8 * 1024);
  const TimeLimits limits{10s, 3s, 3s};
  std::vector<std::thread> threads;
  std::vector<Outcome> outcomes(3);
  const std::string urls[] = {plain.url() + "/up", tls.url() + "/up", h2.url() + "/up"};
  for (std::size_t i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] { outcomes[i] = putAll({{urls[i], body}}, limits, caFile)[0]; });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }

  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(urls[i]);
    ASSERT_TRUE(outcomes[i].answer) << outcomes[i].answer.error().message();
    EXPECT_EQ(outcomes[i].answer->status, i == 2 ? 201 : 200);
    // Slower than the limits: the link was what the body waited for.
    EXPECT_GT(outcomes[i].took, limits.stall);
  }
  EXPECT_EQ(digests, (std::vector<std::string>(2, testing::Sha256Hex(body))));
  ASSERT_EQ(h2.requests().size(), 1u);
  EXPECT_EQ(h2.requests()[0].sha256, testing::Sha256Hex(body));
}

// Two of three streams on one HTTP/2 connection stop being read at once: both are cut when the
// stall limit has passed since their bytes last moved (the cut of one does not give the other
// a new start, and the acknowledgements of the third stream's bytes are not theirs), and the
// third stream, read slowly all along, is delivered.
TEST(Http2Streams, StallOnTwoStreamsCutsOnlyThoseAndOnTime) {
  if (!testing::HaveNode()) {
    GTEST_SKIP() << "needs node for the HTTP/2 server";
  }
  const testing::TestPki pki = testing::MakeTestPki();
  const testing::TempDir dir;
  const std::string caFile = dir / "ca.pem";
  testing::WriteFile(caFile, pki.caPem);
  const testing::H2Server server(pki, 0ms);
  // More than the stream's flow-control window: the stalled ones stop after their first 64 KiB.
  const std::string stalled = patternedBody(1024 * 1024);
  // Read 16 KiB every 100 ms: some 2 s, well past the stall limit.
  const std::string slow = patternedBody(320 * 1024);
  const TimeLimits limits{10s, 800ms, 10s};

  const std::vector<Outcome> outcomes = putAll({{server.url() + "/stall/a", stalled},
                                                {server.url() + "/slow", slow},
                                                {server.url() + "/stall/b", stalled}},
                                               limits, caFile);

  for (const std::size_t i : {0u, 2u}) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(outcomes[i].answer);
    EXPECT_TRUE(std::regex_match(outcomes[i].answer.error().message(),
                                 std::regex(".*: no progress for 800 ms, [0-9]+ of 1048576 bytes "
                                            "sent")))
        << outcomes[i].answer.error().message();
    // The stalled streams' bytes stopped moving within moments of the start.
    EXPECT_GE(outcomes[i].took, limits.stall);
    EXPECT_LT(outcomes[i].took, limits.stall + 1s);
  }
  ASSERT_TRUE(outcomes[1].answer) << outcomes[1].answer.error().message();
  EXPECT_EQ(outcomes[1].answer->status, 201);
  EXPECT_GT(outcomes[1].took, outcomes[0].took);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].sha256, testing::Sha256Hex(slow));
}

} // namespace
} // namespace orvex::http
