// A loopback listener that answers each connection with bytes chosen per connection, for
// answers and failures a regular server library cannot give (a connection closed unanswered,
// a truncated body).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvex::testing {

// A socket listening on 127.0.0.1 at a port the kernel chose (stored in `port`); throws when it
// cannot listen.
int ListenOnLoopback(int backlog, int &port);

// Reads one request with its Content-Length body from `connection`; false when the peer closed
// or failed first.
bool ReadRequest(int connection);

class RawServer {
public:
  // `answer` gets the connection's number (from 0) and returns the bytes to send once the
  // request has been read; an empty answer closes the connection at once, unanswered.
  explicit RawServer(std::function<std::string(int connection)> answer);
  ~RawServer();
  RawServer(const RawServer &) = delete;
  RawServer &operator=(const RawServer &) = delete;

  std::string url(std::string_view path = "/x") const;
  // When each connection was accepted.
  std::vector<std::chrono::steady_clock::time_point> accepted() const;

private:
  void serve();

  std::function<std::string(int)> answer_;
  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mu_; // guards accepted_
  std::vector<std::chrono::steady_clock::time_point> accepted_;
  std::thread thread_;
};

} // namespace orvex::testing
