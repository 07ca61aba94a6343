/*
 * Plays a slow HTTP server that takes an upload in small pieces with a pause before each, and may
 * stop reading part way. One background thread accepts connections and serves them one at a time,
 * while the test reads the body received so far through body(). The mutex guards that body, the
 * stop flag and the current connection. Waits go through pause(), so the destructor can cut them
 * short.
 */
#include "support/paced_server.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace orvex::testing {

PacedServer::PacedServer(Pace pace) : pace_(pace) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before listening so that accepted connections advertise a small window from the start.
  const int receiveBuffer = 4096;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 ||
      ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0 ||
      ::bind(listener_, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen");
  }
  port_ = ntohs(address.sin_port);
  // Started last, since the thread uses the listening socket as soon as it runs.
  thread_ = std::thread([this] { serve(); });
}

PacedServer::~PacedServer() {
  {
    const std::lock_guard lock(mu_);
    // Set under the same lock as the look at connection_. Either the connection is seen here and
    // shut down, or serve() sees the flag and drops it, so the join below cannot hang on a blocked
    // recv.
    stopped_ = true;
    if (connection_ >= 0) {
      ::shutdown(connection_, SHUT_RDWR); // wakes a blocked recv
    }
  }
  stoppedChanged_.notify_all();
  ::shutdown(listener_, SHUT_RDWR); // wakes accept
  thread_.join();
  ::close(listener_);
}

std::string PacedServer::DefaultAnswer() {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(AnswerBody.size()) + "\r\n\r\n" +
         std::string(AnswerBody);
}

std::string PacedServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/upload";
}

std::string PacedServer::body() const {
  const std::lock_guard lock(mu_);
  return body_;
}

bool PacedServer::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(mu_);
  // True when the whole duration passed, false when the server was stopped meanwhile.
  return !stoppedChanged_.wait_for(lock, duration, [this] { return stopped_; });
}

void PacedServer::serve() {
  for (;;) {
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      return;
    }
    {
      const std::lock_guard lock(mu_);
      if (stopped_) {
        ::close(connection);
        return;
      }
      connection_ = connection;
      // Each connection starts afresh, so body() speaks of the latest one only.
      body_.clear();
    }
    serveConnection(connection);
    {
      const std::lock_guard lock(mu_);
      // Cleared before the close, so the destructor cannot shut down a descriptor number that has
      // since been reused.
      connection_ = -1;
    }
    ::close(connection);
  }
}

void PacedServer::serveConnection(int connection) {
  std::string head;
  std::string buffer(pace_.chunk, '\0');
  std::size_t length = 0;
  for (;;) {
    const ssize_t n = ::recv(connection, buffer.data(), buffer.size(), 0);
    if (n <= 0) {
      return;
    }
    head.append(buffer.data(), static_cast<std::size_t>(n));
    // Searches all bytes so far, because the blank line may be split between two reads.
    const std::size_t headEnd = head.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
      continue;
    }
    const std::size_t lengthAt = head.find("Content-Length: ");
    // The 16 skips "Content-Length: ", and stoul stops at the line's end. Without the header the
    // length is 0 and no body is awaited.
    length = lengthAt == std::string::npos ? 0 : std::stoul(head.substr(lengthAt + 16));
    const std::lock_guard lock(mu_);
    // The read that completed the headers may already hold the first bytes of the body.
    body_ = head.substr(headEnd + 4);
    break;
  }
  for (;;) {
    std::size_t have = 0;
    {
      const std::lock_guard lock(mu_);
      have = body_.size();
    }
    if (have >= length) {
      break;
    }
    if (have >= pace_.stopAfter) {
      pause(std::chrono::hours(1)); // reads no more until the server is stopped
      return;
    }
    if (!pause(pace_.pause)) {
      return;
    }
    // Never reads past the body or the stopping point: with chunk 1000, length 5000, stopAfter
    // 2500 and 2000 received, it asks for 500.
    const std::size_t wanted = std::min({pace_.chunk, length - have, pace_.stopAfter - have});
    const ssize_t n = ::recv(connection, buffer.data(), wanted, 0);
    if (n <= 0) {
      return;
    }
    const std::lock_guard lock(mu_);
    body_.append(buffer.data(), static_cast<std::size_t>(n));
  }
  // An empty answer sends nothing, so the client is left waiting for a response.
  if (!pace_.answer.empty()) {
    ::send(connection, pace_.answer.data(), pace_.answer.size(), MSG_NOSIGNAL);
  }
  // Keeps the connection open after the answer, until the server is stopped or the hour is up.
  pause(std::chrono::hours(1));
}

} // namespace orvex::testing
