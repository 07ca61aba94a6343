// The client behind a proxy named by the environment, as curl reads it: a tunnel the proxy
// refuses is the proxy's answer, not the server's, and a proxy that cannot be reached is named.
#include "platform/event_loop.hpp"
#include "platform/http_client.hpp"
#include "support/http_server.hpp"
#include "support/test_pki.hpp"
#include "support/testing.hpp"
#include "support/tinyproxy.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>

namespace orvex::http {
namespace {

using namespace std::chrono_literals;

// Sets proxy variables for the test's duration; every other proxy variable is unset meanwhile.
class ProxyEnvironment {
public:
  explicit ProxyEnvironment(const std::map<std::string, std::string> &values) {
    for (const char *name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      if (const char *old = std::getenv(name)) {
        saved_[name] = old;
      } else {
        saved_[name] = std::nullopt;
      }
      ::unsetenv(name);
    }
    for (const auto &[name, value] : values) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ProxyEnvironment() {
    for (const auto &[name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ProxyEnvironment(const ProxyEnvironment &) = delete;
  ProxyEnvironment &operator=(const ProxyEnvironment &) = delete;

private:
  std::map<std::string, std::optional<std::string>> saved_;
};

Result<Response> put(const std::string &url, const std::string &caFile = {},
                     TimeLimits limits = TimeLimits{5s, 5s, 5s}) {
  TRY_ASSIGN(const std::unique_ptr<EventLoop> loop, EventLoop::Create());
  TRY_ASSIGN(const std::unique_ptr<Client> client, Client::Create(*loop, limits, 2, caFile));
  std::optional<Result<Response>> outcome;
  TRY(client->Put(Request{url, {}, "body", nullptr}, [&](Result<Response> answer) {
    outcome = std::move(answer);
    loop->Quit();
  }));
  TRY(loop->Run());
  return std::move(*outcome);
}

// Over https the proxy is asked for a tunnel (CONNECT): its 407 is its own answer, marked so,
// never the server's; with the credentials in the proxy's URL the request goes through.
TEST(HttpProxy, TunnelRefusedForWantOfCredentialsIsTheProxysAnswer) {
  if (!testing::Tinyproxy::Available()) {
    GTEST_SKIP() << "needs tinyproxy (scripts/install-deps)";
  }
  const testing::Tinyproxy proxy("station", "s3cret");
  const testing::TestPki pki = testing::MakeTestPki();
  const testing::TempDir dir;
  const std::string caFile = dir / "ca.pem";
  testing::WriteFile(caFile, pki.caPem);
  testing::HttpServer server(pki);
  server.Put("/x", [](const httplib::Request &, httplib::Response &response) {
    response.status = 200;
    response.set_content("through", "text/plain");
  });
  server.Start();

  {
    const ProxyEnvironment environment({{"https_proxy", "http://" + proxy.address()}});
    const auto refused = put(server.url() + "/x", caFile);
    ASSERT_TRUE(refused) << refused.error().message();
    EXPECT_EQ(refused->status, 407);
    EXPECT_TRUE(refused->fromProxy);
    EXPECT_EQ(server.requestCount(), 0u);
  }
  const ProxyEnvironment environment({{"https_proxy", "http://station:s3cret@" + proxy.address()}});
  const auto through = put(server.url() + "/x", caFile);
  ASSERT_TRUE(through) << through.error().message();
  EXPECT_EQ(through->status, 200);
  EXPECT_FALSE(through->fromProxy);
  EXPECT_EQ(through->body, "through");
  EXPECT_EQ(server.requestCount(), 1u);
}

// The proxy's "200 Connection established" opens the tunnel; it is no answer to the request: a
// server that then says nothing ends in the answer limit's error, never in a success.
TEST(HttpProxy, TunnelEstablishedIsNotTheServersAnswer) {
  if (!testing::Tinyproxy::Available()) {
    GTEST_SKIP() << "needs tinyproxy (scripts/install-deps)";
  }
  const testing::Tinyproxy proxy("", "");
  const testing::TestPki pki = testing::MakeTestPki();
  const testing::TempDir dir;
  const std::string caFile = dir / "ca.pem";
  testing::WriteFile(caFile, pki.caPem);
  testing::HttpServer server(pki);
  server.Put("/x", [&server](const httplib::Request &, httplib::Response &response) {
    server.Hold(10s);
    response.status = 200;
  });
  server.Start();
  const ProxyEnvironment environment({{"https_proxy", "http://" + proxy.address()}});

  const auto answer = put(server.url() + "/x", caFile, TimeLimits{5s, 300ms, 300ms});

  ASSERT_FALSE(answer) << answer->status;
  EXPECT_TRUE(answer.error().message().ends_with(
      ": no answer 300 ms after the whole body (4 bytes) was sent"))
      << answer.error().message();
  server.Release();
}

// A proxy that cannot be reached: the error names it (password masked), for either scheme;
// an exempted host is not sent through it.
TEST(HttpProxy, UnreachableProxyIsNamedInTheError) {
  testing::HttpServer server;
  server.Put("/x",
             [](const httplib::Request &, httplib::Response &response) { response.status = 204; });
  server.Start();
  const std::string dead = "127.0.0.1:" + std::to_string(testing::UnusedPort());
  const std::string https = "https://127.0.0.1:" + std::to_string(testing::UnusedPort()) + "/x";
  const struct {
    std::map<std::string, std::string> environment;
    std::string url;
    std::string named; // empty: reaches the server directly
  } cases[] = {
      {{{"http_proxy", "http://" + dead}}, server.url() + "/x", "http://" + dead},
      {{{"https_proxy", "http://user:pw@" + dead}}, https, "http://user:***@" + dead},
      {{{"ALL_PROXY", "http://" + dead}}, https, "http://" + dead},
      {{{"http_proxy", "http://" + dead}, {"no_proxy", "localhost,127.0.0.1"}},
       server.url() + "/x",
       ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.environment.begin()->first + " " + c.url);
    const ProxyEnvironment environment(c.environment);
    const auto answer = put(c.url);
    if (c.named.empty()) {
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_EQ(answer->status, 204);
      continue;
    }
    ASSERT_FALSE(answer);
    const std::string &message = answer.error().message();
    EXPECT_TRUE(message.ends_with(" (through the proxy " + c.named + ")")) << message;
    EXPECT_EQ(message.find("pw@"), std::string::npos) << message;
  }
}

} // namespace
} // namespace orvex::http
