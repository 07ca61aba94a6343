// Connections end to end: a server that closes a kept-alive connection after each answer, without
// saying so, costs no attempt: a request that met the closed connection before any byte of an
// answer goes again on a new one.
#include "support/daemon_fixture.hpp"
#include "support/raw_server.hpp"

#include <atomic>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace orvex::testing {
namespace {

using namespace std::chrono_literals;

// Answers one request per connection with 200 and closes the connection a moment later, without
// a "Connection: close": a client that reuses it meanwhile meets a closed connection.
class ClosingServer {
public:
  ClosingServer() {
    listener_ = ListenOnLoopback(512, port_);
    acceptor_ = std::thread([this] { serve(); });
  }
  ~ClosingServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (std::thread &thread : connections_) {
      thread.join();
    }
    ::close(listener_);
  }
  ClosingServer(const ClosingServer &) = delete;
  ClosingServer &operator=(const ClosingServer &) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int answered() const { return answered_; }
  int accepted() const { return accepted_; }

private:
  void serve() {
    for (;;) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        return;
      }
      ++accepted_;
      connections_.emplace_back([this, connection] { answerOnce(connection); });
    }
  }
  void answerOnce(int connection) {
    if (!ReadRequest(connection)) {
      ::close(connection);
      return;
    }
    constexpr std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
    ++answered_;
    // Long enough for the client to take the connection for its next request.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ::close(connection);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> answered_{0};
  std::thread acceptor_;
  std::vector<std::thread> connections_; // only the acceptor adds to it
};

class Connections : public DaemonFixture {};

TEST_F(Connections, ServerClosingAfterEveryAnswerCostsNoAttemptInABurst) {
  const ClosingServer api;
  apiUrl = api.url();
  start();

  constexpr int files = 300;
  for (int i = 0; i < files; ++i) {
    WriteFile(jsonFile("closing-" + std::to_string(i) + ".json"),
              incident("closing " + std::to_string(i)));
  }

  ASSERT_TRUE(WaitFor([&] { return records({"msg=\"Upload finished\""}) == files; }, 60s))
      << records({"msg=\"Upload finished\""}) << " finished\n"
      << daemon->stdoutText();
  EXPECT_EQ(terminate().exitCode, 0);
  // No request is lost to a connection the server closed: none fails as reset or unanswered.
  for (const char *closed : {"Recv failure", "Send failure", "Empty reply", "Connection died"}) {
    EXPECT_EQ(records({"msg=\"Upload attempt failed\"", closed}), 0u) << daemon->stdoutText();
  }
  // Nor does one stall: a request curl sends again carries its whole body, even when curl had
  // read part of it on the connection that died.
  EXPECT_EQ(records({"msg=\"Upload attempt failed\""}), 0u) << daemon->stdoutText();
  EXPECT_EQ(api.answered(), files);
}

} // namespace
} // namespace orvex::testing
