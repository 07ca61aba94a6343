#include "platform/tcp.hpp"

#include <arpa/inet.h>
#include <cstddef>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <utility>

namespace orvex::tcp {
namespace {

enum class End { Local, Peer };

// The address and port of one end of a connected socket.
std::optional<std::pair<std::string, int>> endOf(int socket, End end) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto *any = reinterpret_cast<sockaddr *>(&address);
  const int got =
      end == End::Peer ? ::getpeername(socket, any, &length) : ::getsockname(socket, any, &length);
  if (got != 0) {
    return std::nullopt;
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto *v4 = reinterpret_cast<const sockaddr_in *>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::make_pair(std::string(text), static_cast<int>(ntohs(v4->sin_port)));
  }
  if (address.ss_family == AF_INET6) {
    const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return std::make_pair(std::string(text), static_cast<int>(ntohs(v6->sin6_port)));
  }
  return std::nullopt;
}

} // namespace

std::uint64_t UnacknowledgedBytes(int socket) {
  int queued = 0;
  if (socket < 0 || ::ioctl(socket, SIOCOUTQ, &queued) != 0 || queued < 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(queued);
}

std::optional<Progress> ProgressOf(int socket) {
  if (socket < 0) {
    return std::nullopt;
  }
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return std::nullopt;
  }
  Progress progress;
  progress.acknowledged = info.tcpi_bytes_acked;
  // The SYN's sequence number counts as acknowledged once the connection stands; it is no byte.
  if (progress.acknowledged > 0) {
    --progress.acknowledged;
  }
  progress.queued = UnacknowledgedBytes(socket);
  return progress;
}

bool Connects(int socket, std::string_view peerAddress, int peerPort, int localPort) {
  const auto local = endOf(socket, End::Local);
  const auto peer = endOf(socket, End::Peer);
  return local && peer && local->second == localPort && peer->second == peerPort &&
         peer->first == peerAddress;
}

} // namespace orvex::tcp
