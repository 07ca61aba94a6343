#include "platform/http_client.hpp"
#include "support/blocking_http.hpp"
#include "support/http_server.hpp"
#include "support/paced_server.hpp"
#include "support/raw_server.hpp"
#include "support/tcp_counts.hpp"
#include "support/testing.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace orvex::http {
namespace {

using namespace std::chrono_literals;
using orvex::testing::BlockingClient;
using orvex::testing::EveryLimit;
using orvex::testing::HttpServer;
using orvex::testing::PacedServer;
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

// The same when the answer's body stops coming and the connection stays open: the stall limit
// ends the read, and the answer stands.
TEST(HttpClient, AnswerWhoseBodyStallsStillCounts) {
  PacedServer::Pace pace;
  pace.answer = "HTTP/1.1 201 Created\r\nContent-Length: 100\r\n\r\nabc";
  const PacedServer server(pace);

  const auto response =
      BlockingClient(http::TimeLimits{10s, 300ms, 10s}).Put({}, server.url(), {}, "body");

  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "abc");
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
  auto client = Client::Create(**loop, EveryLimit(5s), 1);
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

// The server has the whole body and says nothing: the answer limit ends the wait, and says so.
TEST(HttpClient, AnswerLimitEndsTheWaitAfterTheWholeBody) {
  HttpServer server;
  server.Put("/slow", [&server](const httplib::Request &, httplib::Response &res) {
    server.Hold(10s);
    res.set_content("late", "text/plain");
  });
  server.Start();
  const std::string url = server.url() + "/slow";
  // Only the answer limit is short: the others cannot end this request first.
  const BlockingClient client(http::TimeLimits{10s, 10s, 300ms});

  const auto started = std::chrono::steady_clock::now();
  const auto response = client.Put({}, url, {}, "body");
  const auto elapsed = std::chrono::steady_clock::now() - started;

  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(),
            "Put \"" + url + "\": no answer 300 ms after the whole body (4 bytes) was sent");
  EXPECT_EQ(response.error().find<Canceled>(), nullptr);
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_LT(elapsed, 5s); // the handler holds for 10 s
}

// Bytes of every value, in an order that shows where a piece went missing or was repeated.
std::string patternedBody(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    body[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  }
  return body;
}

// Hands out a string piece by piece, as a file is streamed.
class StringSource : public BodySource {
public:
  explicit StringSource(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Result<std::size_t> read(std::uint64_t offset, std::span<char> out) override {
    const std::size_t n = std::min<std::size_t>(out.size(), bytes_.size() - offset);
    std::copy_n(bytes_.data() + offset, n, out.data());
    return n;
  }

private:
  std::string bytes_;
};

// A large file over a slow link: no single limit may cut off a body that keeps moving, whether
// it is sent from memory or streamed. The kernel takes the whole body at once here, so the
// client must not mistake what it handed the kernel for what reached the server.
TEST(HttpClient, SlowSteadyBodyOutlastsEveryLimit) {
  ORVEX_SKIP_WITHOUT_TCP_COUNTS();
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "from memory");
    PacedServer::Pace pace;
    pace.chunk = 4 * 1024;
    pace.pause = 5ms;
    const PacedServer server(pace);
    // Some 0.7 s of reading, nearly three times each limit, a pause at a time.
    const std::string body = patternedBody(512 * 1024);
    Request request{server.url(), {}, {}, nullptr};
    if (streamed) {
      request.source = std::make_unique<StringSource>(body);
    } else {
      request.body = body;
    }

    const auto response = BlockingClient(250ms).Put({}, std::move(request));

    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, PacedServer::AnswerBody);
    EXPECT_TRUE(server.body() == body) << server.body().size() << " of " << body.size();
  }
}

// The server stops taking the body: once nothing has moved for the stall limit the request
// ends, saying how far it got.
TEST(HttpClient, BodyThatStopsMovingEndsWithTheStallError) {
  ORVEX_SKIP_WITHOUT_TCP_COUNTS();
  PacedServer::Pace pace;
  pace.chunk = 16 * 1024;
  pace.pause = 0ms;
  pace.stopAfter = 256 * 1024;
  const PacedServer server(pace);
  // Far more than the socket buffers on both sides can hold.
  const std::string body = patternedBody(24 * 1024 * 1024);

  const auto response =
      BlockingClient(http::TimeLimits{10s, 300ms, 10s}).Put({}, server.url(), {}, body);

  ASSERT_FALSE(response);
  const std::regex expected("Put \"" + server.url() +
                            "\": no progress for 300 ms, ([0-9]+) of 25165824 bytes sent");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(response.error().message(), match, expected))
      << response.error().message();
  const std::uint64_t sent = std::stoull(match[1]);
  // What reached the server's side, not what the kernel took from the client: that is megabytes.
  EXPECT_GE(sent, pace.stopAfter);
  EXPECT_LT(sent, pace.stopAfter + 1024 * 1024);
  EXPECT_TRUE(server.body() == body.substr(0, pace.stopAfter));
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

// A loopback listener that never accepts. With `full`, its accept queue is filled first, so the
// kernel leaves further connection attempts unanswered; otherwise connections complete and then
// hear nothing.
class SilentListener {
public:
  explicit SilentListener(bool full) {
    listener_ = testing::ListenOnLoopback(full ? 0 : 16, port_);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    const socklen_t length = sizeof address;
    // A backlog of 0 holds one connection; the second attempt is the one the kernel drops.
    for (int i = 0; full && i < 2; ++i) {
      const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(filler, reinterpret_cast<sockaddr *>(&address), length);
      fillers_.push_back(filler);
    }
  }
  ~SilentListener() {
    for (const int filler : fillers_) {
      ::close(filler);
    }
    ::close(listener_);
  }
  SilentListener(const SilentListener &) = delete;
  SilentListener &operator=(const SilentListener &) = delete;

  int port() const { return port_; }

private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST(HttpClient, ConnectLimitEndsAConnectionThatIsNotMade) {
  int abortOnOverflow = 0;
  std::ifstream("/proc/sys/net/ipv4/tcp_abort_on_overflow") >> abortOnOverflow;
  const struct {
    const char *name;
    const char *scheme;
    bool full;
  } cases[] = {
      {"connection request unanswered", "http", true},
      {"TLS handshake unanswered", "https", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.full && abortOnOverflow != 0) {
      continue; // this kernel refuses instead of staying silent: nothing to wait for
    }
    const SilentListener listener(c.full);
    const std::string url =
        std::string(c.scheme) + "://127.0.0.1:" + std::to_string(listener.port()) + "/x";
    // Only the connect limit is short: the others cannot end this request first.
    const BlockingClient client(http::TimeLimits{300ms, 10s, 10s});

    const auto started = std::chrono::steady_clock::now();
    const auto response = client.Put({}, url, {}, "body");
    const auto elapsed = std::chrono::steady_clock::now() - started;

    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), "Put \"" + url + "\": connecting timed out after 300 ms");
    EXPECT_LT(elapsed, 5s);
  }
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
  auto client = Client::Create(**loop, EveryLimit(10s), maxConnections);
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

// Keeps connections alive: answers the first request on each, and resets a connection once the
// head of a later request on it has come. Counts the requests whose head came without the body
// it announced.
class ResettingServer {
public:
  ResettingServer() {
    listener_ = testing::ListenOnLoopback(16, port_);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
          return;
        }
        const std::lock_guard lock(mu_);
        connections_.emplace_back([this, connection] { serve(connection); });
      }
    });
  }
  ~ResettingServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    const std::lock_guard lock(mu_);
    for (std::thread &thread : connections_) {
      thread.join();
    }
    ::close(listener_);
  }
  ResettingServer(const ResettingServer &) = delete;
  ResettingServer &operator=(const ResettingServer &) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
  int answered() const { return answered_; }
  int headsWithoutBody() const { return headsWithoutBody_; }

private:
  void serve(int connection) {
    const timeval wait{1, 0}; // a body that has not come by then is not coming
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string request;
    char buffer[4096];
    bool answeredHere = false;
    bool whole = true;
    for (;;) {
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) {
        break;
      }
      request.append(buffer, static_cast<std::size_t>(n));
      const std::size_t headEnd = request.find("\r\n\r\n");
      if (headEnd == std::string::npos) {
        continue;
      }
      if (answeredHere) {
        const linger reset{1, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        break;
      }
      const std::size_t lengthAt = request.find("Content-Length: ");
      const std::size_t needed = headEnd + 4 + std::stoul(request.substr(lengthAt + 16));
      whole = request.size() >= needed;
      if (!whole) {
        continue;
      }
      request.erase(0, needed);
      // Late enough that requests made together each get a connection of their own.
      std::this_thread::sleep_for(50ms);
      constexpr std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
      ++answered_;
      answeredHere = true;
    }
    if (!whole) {
      ++headsWithoutBody_;
    }
    ::close(connection);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> answered_{0};
  std::atomic<int> headsWithoutBody_{0};
  std::mutex mu_; // guards connections_
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

// Takes its time over the first piece, long enough for the server's reset to arrive: curl has
// then read body bytes that it never sent.
class HesitantSource : public StringSource {
public:
  using StringSource::StringSource;
  Result<std::size_t> read(std::uint64_t offset, std::span<char> out) override {
    if (std::exchange(first_, false)) {
      std::this_thread::sleep_for(100ms);
    }
    return StringSource::read(offset, out);
  }

private:
  bool first_ = true;
};

// A kept-alive connection that the server resets while a request is being sent, after curl has
// read part of the body: the request goes again on a new connection with its whole body.
TEST(HttpClient, RequestOnAKeptConnectionResetWhileSendingGoesAgainWithItsWholeBody) {
  const ResettingServer server;
  auto loop = EventLoop::Create();
  ASSERT_TRUE(loop);
  auto client = Client::Create(**loop, EveryLimit(10s), 4);
  ASSERT_TRUE(client);
  const auto putAll = [&](std::vector<Request> requests) {
    std::vector<Result<Response>> outcomes;
    const std::size_t count = requests.size();
    for (Request &request : requests) {
      EXPECT_TRUE((*client)->Put(std::move(request), [&](Result<Response> result) {
        outcomes.push_back(std::move(result));
        if (outcomes.size() == count) {
          (*loop)->Quit();
        }
      }));
    }
    EXPECT_TRUE((*loop)->Run());
    return outcomes;
  };
  // Three connections kept alive, each having answered once.
  std::vector<Request> first;
  for (int i = 0; i < 3; ++i) {
    first.push_back({server.url(), {}, "body-" + std::to_string(i), nullptr});
  }
  for (const auto &outcome : putAll(std::move(first))) {
    ASSERT_TRUE(outcome) << outcome.error().message();
  }
  ASSERT_EQ(server.answered(), 3);

  std::vector<Request> next;
  next.push_back({server.url(), {}, {}, std::make_unique<HesitantSource>("streamed body")});
  const auto outcomes = putAll(std::move(next));

  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_TRUE(outcomes[0]) << outcomes[0].error().message();
  EXPECT_EQ(outcomes[0]->status, 200);
  EXPECT_EQ(server.answered(), 4);
  EXPECT_EQ(server.headsWithoutBody(), 0);
}

} // namespace
} // namespace orvex::http
