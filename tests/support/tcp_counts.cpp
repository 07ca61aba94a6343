/*
 * Finds out by trial whether the kernel reports byte counts: it connects a client to a listener in
 * the same thread and asks tcp::ProgressOf about the client's socket. Each kind of failure returns
 * its own reason.
 */
#include "support/tcp_counts.hpp"

#include "platform/fs.hpp"
#include "platform/tcp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace orvex::testing {

std::string TcpCountsUnavailable() {
  // A connection on the loopback, asked as the client asks its own.
  const fs::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const fs::Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // getsockname must come before connect, as it fills in the port that bind chose. No accept is
  // needed: the kernel completes the handshake for a connection waiting in the backlog.
  if (!listener.valid() || !client.valid() ||
      ::bind(listener.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
      ::connect(client.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    return "no loopback connection to ask";
  }
  if (!tcp::ProgressOf(client.get())) {
    return "getsockopt(TCP_INFO) gives no byte counts here (user-mode emulation?)";
  }
  return "";
}

} // namespace orvex::testing
