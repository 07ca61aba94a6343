// A loopback HTTP listener that takes request bodies at a chosen pace, with a small receive
// buffer so that the client feels it: steadily and slowly, or up to a point and then no more,
// or whole but without ever answering. For the client's time limits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace orvex::testing {

class PacedServer {
public:
  // The body of the default answer.
  static constexpr std::string_view AnswerBody = "received";

  struct Pace {
    std::size_t chunk = 4096;            // bytes taken per read
    std::chrono::milliseconds pause{10}; // after each read
    // Body bytes read before the server stops reading for good (it keeps the connection open).
    std::size_t stopAfter = std::numeric_limits<std::size_t>::max();
    // Sent once the whole body is in (by default "200 OK" with AnswerBody); empty: silence.
    // Either way the connection stays open until the server is destroyed.
    std::string answer = DefaultAnswer();
  };
  static std::string DefaultAnswer();

  explicit PacedServer(Pace pace);
  // Stops waiting, closes the connection and joins the thread.
  ~PacedServer();
  PacedServer(const PacedServer &) = delete;
  PacedServer &operator=(const PacedServer &) = delete;

  std::string url() const;
  // The body bytes read so far (of the last connection).
  std::string body() const;

private:
  void serve();
  void serveConnection(int connection);
  // Waits `duration`, or until the server is stopped; false when stopped.
  bool pause(std::chrono::milliseconds duration);

  Pace pace_;
  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mu_; // guards body_, connection_ and stopped_
  std::condition_variable stoppedChanged_;
  std::string body_;
  int connection_ = -1;
  bool stopped_ = false;
  std::thread thread_;
};

} // namespace orvex::testing
