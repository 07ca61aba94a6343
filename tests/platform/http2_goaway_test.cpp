// What a GOAWAY does to the connections an HTTP/2 server gets: the requests after it share one
// new connection while the old one finishes its last upload, and none of them waits for it.
#include "platform/event_loop.hpp"
#include "platform/http_client.hpp"
#include "support/h2_server.hpp"
#include "support/test_pki.hpp"
#include "support/testing.hpp"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace orvex::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Drain {
  std::vector<Result<Response>> later;  // the requests made after the GOAWAY
  std::vector<Clock::time_point> ended; // when each of them ended
  Clock::time_point lastUploadEnded;    // when the old connection's slow upload ended
  std::set<int> connections;            // the connections the server took requests on
};

// One request makes the connection known to multiplex; then a slow upload (128 KiB, read a
// piece every 100 ms: under 2 s) and a request after which the server says GOAWAY go on it;
// once the GOAWAY is in, three more requests are made.
Drain goawayDuringSlowUpload(const testing::H2Server &server, const std::string &caFile) {
  Drain drain;
  drain.later.resize(3, fail(Error("not run")));
  drain.ended.resize(3);
  auto loop = EventLoop::Create();
  if (!loop) {
    ADD_FAILURE() << loop.error().message();
    return drain;
  }
  auto client = Client::Create(**loop, TimeLimits{10s, 10s, 10s}, 4, caFile);
  if (!client) {
    ADD_FAILURE() << client.error().message();
    return drain;
  }
  std::size_t open = 0;
  const auto put = [&](const std::string &path, std::string body, auto done) {
    ++open;
    const auto started = (*client)->Put(Request{server.url() + path, {}, std::move(body), nullptr},
                                        [&, done](Result<Response> answer) {
                                          EXPECT_TRUE(answer)
                                              << path << ": " << answer.error().message();
                                          done(std::move(answer));
                                          if (--open == 0) {
                                            (*loop)->Quit();
                                          }
                                        });
    EXPECT_TRUE(started) << started.error().message();
  };
  put("/first", "{}", [&](Result<Response>) {
    put("/slow", std::string(128 * 1024, 'p'),
        [&](Result<Response>) { drain.lastUploadEnded = Clock::now(); });
    put("/goaway", "{}", [&](Result<Response>) {
      (*loop)->After(200ms, [&] {
        for (std::size_t i = 0; i < 3; ++i) {
          put("/later/" + std::to_string(i), "{}", [&, i](Result<Response> answer) {
            drain.later[i] = std::move(answer);
            drain.ended[i] = Clock::now();
          });
        }
      });
    });
  });
  const Status ran = (*loop)->Run();
  EXPECT_TRUE(ran) << (ran ? "" : ran.error().message());
  for (const testing::H2Request &request : server.requests()) {
    drain.connections.insert(request.connection);
  }
  return drain;
}

void expectAnswered(const Drain &drain) {
  for (const Result<Response> &answer : drain.later) {
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 201);
  }
}

class Http2Goaway : public ::testing::Test {
protected:
  void SetUp() override {
    if (!testing::HaveNode()) {
      GTEST_SKIP() << "needs node for the HTTP/2 server";
    }
    testing::WriteFile(caFile_, pki_.caPem);
  }
  const testing::TestPki pki_ = testing::MakeTestPki();
  const testing::TempDir dir_;
  const std::string caFile_ = dir_ / "ca.pem";
};

// The requests after the GOAWAY are done while the old connection still carries its upload:
// they do not queue behind it.
TEST_F(Http2Goaway, LaterRequestsGoOnANewConnectionWithoutWaitingForTheOldOnesLastUpload) {
  const testing::H2Server server(pki_, 0ms);
  const Drain drain = goawayDuringSlowUpload(server, caFile_);
  expectAnswered(drain);
  EXPECT_TRUE(
      std::ranges::all_of(drain.ended, [&](auto end) { return end < drain.lastUploadEnded; }));
  EXPECT_EQ(drain.connections, (std::set<int>{1, 2}));
}

// The new connection's handshake outlasts the old connection: the requests waiting for a
// connection wait for that one rather than open a third.
TEST_F(Http2Goaway, RequestsWaitForTheNewConnectionStillInItsHandshakeRatherThanOpenAThird) {
  const testing::H2Server server(pki_, 0ms, 3s);
  const Drain drain = goawayDuringSlowUpload(server, caFile_);
  expectAnswered(drain);
  // The race this is about: the old connection was gone before the new one stood.
  EXPECT_TRUE(
      std::ranges::all_of(drain.ended, [&](auto end) { return end > drain.lastUploadEnded; }));
  EXPECT_EQ(drain.connections, (std::set<int>{1, 2}));
}

} // namespace
} // namespace orvex::http
