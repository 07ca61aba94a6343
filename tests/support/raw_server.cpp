/*
 * Answers plain loopback TCP connections from one background thread, one connection at a time. The
 * constructor opens the listener before it starts the thread, so url() has its port as soon as the
 * object exists. For each connection the thread notes the accept time, asks the callback for the
 * bytes and, unless they are empty, reads the request and sends them; mu_ guards the times that
 * accepted() copies out. The destructor joins the thread before it closes the descriptor, so the
 * number cannot be reused while serve() may still accept on it.
 */
#include "support/raw_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace orvex::testing {

int ListenOnLoopback(int backlog, int &port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays 0, which lets bind pick a free port; getsockname then overwrites the address
  // with the one picked.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
      ::listen(listener, backlog) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    if (listener >= 0) {
      ::close(listener);
    }
    throw std::runtime_error("cannot listen");
  }
  port = ntohs(address.sin_port);
  return listener;
}

bool ReadRequest(int connection) {
  std::string request;
  char buffer[4096];
  // npos keeps the loop reading until both the blank line and the length header have arrived,
  // however the bytes are split.
  std::size_t needed = std::string::npos;
  while (request.size() < needed) {
    const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) {
      return false;
    }
    request.append(buffer, static_cast<std::size_t>(n));
    const std::size_t headEnd = request.find("\r\n\r\n");
    const std::size_t lengthAt = request.find("Content-Length: ");
    if (headEnd != std::string::npos && lengthAt != std::string::npos) {
      // With the blank line at offset 100 and "Content-Length: 20", needed is 100 + 4 + 20 = 124;
      // the 16 skips the header's name, colon and space.
      needed = headEnd + 4 + std::stoul(request.substr(lengthAt + 16));
    }
  }
  return true;
}

RawServer::RawServer(std::function<std::string(int connection)> answer)
    : answer_(std::move(answer)) {
  listener_ = ListenOnLoopback(16, port_);
  thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
  ::shutdown(listener_, SHUT_RDWR); // wakes accept
  thread_.join();
  ::close(listener_);
}

std::string RawServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::chrono::steady_clock::time_point> RawServer::accepted() const {
  const std::lock_guard lock(mu_);
  return accepted_;
}

void RawServer::serve() {
  for (int index = 0;; ++index) {
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      return;
    }
    {
      const std::lock_guard lock(mu_);
      accepted_.push_back(std::chrono::steady_clock::now());
    }
    const std::string response = answer_(index);
    if (!response.empty()) {
      // Read the head and the announced body before answering.
      ReadRequest(connection);
      ::send(connection, response.data(), response.size(), MSG_NOSIGNAL);
      ::shutdown(connection, SHUT_WR);
    }
    ::close(connection);
  }
}

} // namespace orvex::testing
