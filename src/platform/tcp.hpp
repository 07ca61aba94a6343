// Facts about a connected TCP socket that the kernel knows and an HTTP library does not report.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvex::tcp {

// Bytes written to `socket` that the peer has not acknowledged yet; 0 when unknown. What a
// program wrote has not left the machine until then: on a slow link the kernel may hold
// megabytes of it.
std::uint64_t UnacknowledgedBytes(int socket);

// Whether `socket` is the connection from local port `localPort` to `peerAddress` (as
// inet_ntop writes it) port `peerPort`.
bool Connects(int socket, std::string_view peerAddress, int peerPort, int localPort);

} // namespace orvex::tcp
