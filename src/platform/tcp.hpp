// Facts about a connected TCP socket that the kernel knows and an HTTP library does not report.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvex::tcp {

// Bytes written to `socket` that the peer has not acknowledged yet; 0 when unknown. What a
// program wrote has not left the machine until then: on a slow link the kernel may hold
// megabytes of it.
std::uint64_t UnacknowledgedBytes(int socket);

// What the kernel counts of the bytes written to a connection: `acknowledged` by the peer so
// far, `queued` (written and not acknowledged yet, sent or not). Their sum is everything written.
struct Progress {
  std::uint64_t acknowledged = 0;
  std::uint64_t queued = 0;
  std::uint64_t written() const { return acknowledged + queued; }
};
// nullopt when `socket` is not a TCP connection the kernel reports on.
std::optional<Progress> ProgressOf(int socket);

// Whether `socket` is the connection from local port `localPort` to `peerAddress` (as
// inet_ntop writes it) port `peerPort`.
bool Connects(int socket, std::string_view peerAddress, int peerPort, int localPort);

} // namespace orvex::tcp
