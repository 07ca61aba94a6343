/*
 * Binds a Unix datagram socket and hands out what arrives on it, one datagram per receive(). Setup
 * problems are reported as test failures rather than thrown, so the object exists even after one.
 */
#include "support/notify_listener.hpp"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace orvex::testing {

NotifyListener::NotifyListener(std::string path)
    : path_(std::move(path)), socket_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  sockaddr_un name{};
  name.sun_family = AF_UNIX;
  // An equal length is refused too, which leaves room for the terminating zero that the zeroed
  // struct supplies.
  if (path_.size() >= sizeof name.sun_path) {
    ADD_FAILURE() << "socket path too long: " << path_;
    return;
  }
  std::memcpy(name.sun_path, path_.data(), path_.size());
  if (::bind(socket_.get(), reinterpret_cast<const sockaddr *>(&name), sizeof name) != 0) {
    ADD_FAILURE() << "bind " << path_ << ": " << std::strerror(errno);
  }
}

std::optional<std::string> NotifyListener::receive(std::chrono::milliseconds timeout) const {
  pollfd readable{socket_.get(), POLLIN, 0};
  // Poll gives 0 on timeout and -1 on error; both count as nothing received.
  if (::poll(&readable, 1, static_cast<int>(timeout.count())) != 1) {
    return std::nullopt;
  }
  std::string buffer(64 * 1024, '\0');
  const ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
  if (n < 0) {
    return std::nullopt;
  }
  // Cut to the datagram's size; an empty datagram gives an empty string, not nullopt.
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

} // namespace orvex::testing
