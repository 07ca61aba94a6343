#include "platform/http_client.hpp"
#include "support/blocking_http.hpp"
#include "support/http_server.hpp"
#include "support/raw_server.hpp"
#include "support/testing.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace orvex::http {
namespace {

using namespace std::chrono_literals;
using orvex::testing::BlockingClient;
using orvex::testing::HttpServer;
using orvex::testing::WaitFor;

// Header lines the test server adds on its own side.
const std::set<std::string> kServerSideHeaders = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR",
                                                  "LOCAL_PORT"};

std::set<std::string> headerNames(const httplib::Headers &headers) {
  std::set<std::string> names;
  for (const auto &[name, value] : headers) {
    if (!kServerSideHeaders.contains(name)) {
      names.insert(name);
    }
  }
  return names;
}

// Answers every connection with the same bytes.
testing::RawServer rawResponder(std::string response) {
  return testing::RawServer([response = std::move(response)](int) { return response; });
}

TEST(HttpClient, PutSendsExactBodyWithLengthAndOnlyTheGivenHeaders) {
  HttpServer server;
  server.Put("/upload", [](const httplib::Request &, httplib::Response &res) {
    res.set_content("stored", "text/plain");
  });
  server.Start();

  const BlockingClient client(5s);
  // Larger than curl's threshold for "Expect: 100-continue", with NUL and CR LF inside.
  std::string body("a\0b\r\nc", 6);
  body += std::string(2 * 1024 * 1024, 'x');
  const auto response =
      client.Put({}, server.url() + "/upload", {{"Content-Type", "application/pdf"}}, body);

  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "stored");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto &request = requests[0];
  EXPECT_EQ(request.method, "PUT");
  EXPECT_TRUE(request.body == body);
  EXPECT_EQ(headerNames(request.headers),
            (std::set<std::string>{"Accept", "Content-Length", "Content-Type", "Host"}));
  EXPECT_EQ(request.headers.find("Content-Length")->second, std::to_string(body.size()));
  EXPECT_EQ(request.headers.find("Content-Type")->second, "application/pdf");
}

TEST(HttpClient, EmptyBodyIsSentWithLengthZero) {
  HttpServer server;
  server.Put("/empty", [](const httplib::Request &, httplib::Response &res) { res.status = 204; });
  server.Start();

  const auto response = BlockingClient(5s).Put({}, server.url() + "/empty", {}, "");

  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 204);
  EXPECT_EQ(response->body, "");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.find("Content-Length")->second, "0");
  EXPECT_FALSE(requests[0].headers.contains("Transfer-Encoding"));
}

TEST(HttpClient, RedirectIsReturnedNotFollowed) {
  HttpServer server;
  server.Put("/old", [](const httplib::Request &, httplib::Response &res) {
    res.set_redirect("/new", 302);
    res.set_content("moved", "text/plain");
  });
  server.Put("/new", [](const httplib::Request &, httplib::Response &res) {
    res.set_content("should not be reached", "text/plain");
  });
  server.Get("/new", [](const httplib::Request &, httplib::Response &res) {
    res.set_content("should not be reached", "text/plain");
  });
  server.Start();

  const auto response = BlockingClient(5s).Put({}, server.url() + "/old", {}, "x");

  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->body, "moved");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/old");
}

// A 1xx status is an interim answer in HTTP/1.1: the client waits for the final one, so
// such a status never reaches the caller as a response.
TEST(HttpClient, InterimStatusIsNotTheAnswer) {
  {
    const testing::RawServer responder =
        rawResponder("HTTP/1.1 199 Odd\r\n\r\n"
                     "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok");
    const auto response = BlockingClient(5s).Put({}, responder.url(), {}, "body");
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, "ok");
  }
  {
    const testing::RawServer responder =
        rawResponder("HTTP/1.1 199 Odd\r\nContent-Length: 3\r\n\r\nabc");
    const auto response = BlockingClient(5s).Put({}, responder.url(), {}, "body");
    EXPECT_FALSE(response);
  }
}

// Once the status line and headers are in, the server has answered: a body that breaks off
// must not turn an accepted upload into a transport failure that would be sent again.
TEST(HttpClient, AnswerWithTruncatedBodyStillCounts) {
  for (const int status : {200, 400}) {
    SCOPED_TRACE(status);
    const testing::RawServer responder =
        rawResponder("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 100\r\n\r\nabc");
    const auto response = BlockingClient(5s).Put({}, responder.url(), {}, "body");
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, status);
    EXPECT_EQ(response->body, "abc");
  }
}

TEST(HttpClient, StopAbandonsRequestInFlight) {
  HttpServer server;
  server.Put("/slow", [&server](const httplib::Request &, httplib::Response &res) {
    server.Hold(10s);
    res.set_content("late", "text/plain");
  });
  server.Start();

  std::stop_source stop;
  std::thread canceller([&] {
    WaitFor([&] { return server.requestCount() == 1; });
    stop.request_stop();
  });
  const std::string url = server.url() + "/slow";
  const auto started = std::chrono::steady_clock::now();
  const auto response = BlockingClient(30s).Put(stop.get_token(), url, {}, "body");
  const auto elapsed = std::chrono::steady_clock::now() - started;
  canceller.join();

  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "Put \"" + url + "\": context canceled");
  EXPECT_NE(response.error().find<Canceled>(), nullptr);
  EXPECT_LT(elapsed, 2s); // the handler holds for 10 s
}

TEST(HttpClient, CancelBeforeTheLoopRunsSendsNothing) {
  HttpServer server;
  server.Put("/x", [](const httplib::Request &, httplib::Response &) {});
  server.Start();
  auto loop = EventLoop::Create();
  ASSERT_TRUE(loop);
  auto client = Client::Create(**loop, 5s, 1);
  ASSERT_TRUE(client);
  std::optional<Result<Response>> outcome;
  const std::string url = server.url() + "/x";
  const auto id = (*client)->Put(Request{url, {}, "body", nullptr},
                                 [&outcome](Result<Response> result) { outcome = result; });
  ASSERT_TRUE(id);

  (*client)->Cancel(*id);

  ASSERT_TRUE(outcome.has_value()); // at once, not from the loop
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().message(), "Put \"" + url + "\": context canceled");
  EXPECT_NE(outcome->error().find<Canceled>(), nullptr);
  // A round of the loop gives a request that had not really been dropped a chance to go out.
  (*loop)->After(100ms, [&loop] { (*loop)->Quit(); });
  ASSERT_TRUE((*loop)->Run());
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST(HttpClient, TimeLimitEndsSlowAnswer) {
  HttpServer server;
  server.Put("/slow", [&server](const httplib::Request &, httplib::Response &res) {
    server.Hold(10s);
    res.set_content("late", "text/plain");
  });
  server.Start();

  const auto started = std::chrono::steady_clock::now();
  const auto response = BlockingClient(300ms).Put({}, server.url() + "/slow", {}, "body");
  const auto elapsed = std::chrono::steady_clock::now() - started;

  ASSERT_FALSE(response);
  EXPECT_NE(response.error().message().find("timed out"), std::string::npos)
      << response.error().message();
  EXPECT_EQ(response.error().find<Canceled>(), nullptr);
  EXPECT_LT(elapsed, 5s);
}

TEST(HttpClient, UntrustedCertificateIsRefused) {
  HttpServer server(HttpServer::Scheme::HttpsSelfSigned);
  server.Put("/x", [](const httplib::Request &, httplib::Response &res) {
    res.set_content("ok", "text/plain");
  });
  server.Start();

  const auto response = BlockingClient(5s).Put({}, server.url() + "/x", {}, "secret body");

  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message().rfind("Put \"" + server.url() + "/x\": ", 0), 0u)
      << response.error().message();
  EXPECT_NE(response.error().message().find("certificate"), std::string::npos)
      << response.error().message();
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST(HttpClient, TransportFailuresAreErrorsNamingTheUrl) {
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(orvex::testing::UnusedPort()) + "/x";
  for (const std::string &url : {refused, std::string("ftp://127.0.0.1/x"),
                                 std::string("file:///etc/hostname"), std::string("not a url")}) {
    SCOPED_TRACE(url);
    const auto response = BlockingClient(5s).Put({}, url, {}, "body");
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message().rfind("Put \"" + url + "\": ", 0), 0u)
        << response.error().message();
  }
}

TEST(HttpClient, HeaderWithLineBreakIsRefusedWithoutEchoingIt) {
  HttpServer server;
  server.Put("/x", [](const httplib::Request &, httplib::Response &) {});
  server.Start();

  const auto response = BlockingClient(5s).Put(
      {}, server.url() + "/x", {{"Authorization", "Bearer key\r\nX-Injected: 1"}}, "body");

  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message().find("key"), std::string::npos);
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST(HttpClient, OneClientCarriesConcurrentRequestsOnBoundedConnections) {
  HttpServer server;
  server.KeepConnections(100);
  server.Put(R"(/item/(\d+))", [](const httplib::Request &req, httplib::Response &res) {
    res.set_content("echo:" + req.body, "text/plain");
  });
  server.Start();
  auto loop = EventLoop::Create();
  ASSERT_TRUE(loop);
  constexpr std::size_t maxConnections = 2;
  auto client = Client::Create(**loop, 10s, maxConnections);
  ASSERT_TRUE(client);

  constexpr std::size_t requests = 8;
  std::map<std::size_t, Result<Response>> outcomes;
  for (std::size_t i = 0; i < requests; ++i) {
    Request request{
        server.url() + "/item/" + std::to_string(i), {}, "body-" + std::to_string(i), nullptr};
    ASSERT_TRUE((*client)->Put(std::move(request), [&, i](Result<Response> result) {
      outcomes.emplace(i, std::move(result));
      if (outcomes.size() == requests) {
        (*loop)->Quit();
      }
    }));
  }
  ASSERT_TRUE((*loop)->Run());

  ASSERT_EQ(outcomes.size(), requests);
  for (const auto &[i, outcome] : outcomes) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->status, 200);
    EXPECT_EQ(outcome->body, "echo:body-" + std::to_string(i));
  }
  std::set<int> connections;
  for (const auto &request : server.requests()) {
    connections.insert(request.remotePort);
  }
  EXPECT_EQ(server.requestCount(), requests);
  EXPECT_LE(connections.size(), maxConnections);
}

} // namespace
} // namespace orvex::http
