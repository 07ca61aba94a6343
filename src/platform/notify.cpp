#include "platform/notify.hpp"

#include "platform/fs.hpp"
#include "platform/log.hpp"

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace orvex {
namespace {

// The whole text as a decimal number, or nothing.
std::optional<std::uint64_t> parseDecimal(const char *text) {
  if (text == nullptr || *text == '\0') {
    return std::nullopt;
  }
  const char *end = text + std::strlen(text);
  std::uint64_t value = 0;
  const auto [at, code] = std::from_chars(text, end, value);
  if (code != std::errc() || at != end) {
    return std::nullopt;
  }
  return value;
}

// The watchdog interval the service manager set for this very process. WATCHDOG_PID names the
// process meant, so a child that inherited the variables does not take them for its own.
std::optional<std::chrono::microseconds> watchdogFromEnvironment() {
  const auto usec = parseDecimal(std::getenv("WATCHDOG_USEC"));
  if (!usec || *usec == 0 ||
      *usec > static_cast<std::uint64_t>(std::chrono::microseconds::max().count())) {
    return std::nullopt;
  }
  if (const char *pid = std::getenv("WATCHDOG_PID"); pid != nullptr && *pid != '\0') {
    const auto owner = parseDecimal(pid);
    if (!owner || *owner != static_cast<std::uint64_t>(::getpid())) {
      return std::nullopt;
    }
  }
  return std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(*usec));
}

// The socket address for `address`; an abstract name ("@name") starts with a NUL byte.
Result<std::pair<sockaddr_un, socklen_t>> socketAddress(const std::string &address) {
  sockaddr_un socket{};
  socket.sun_family = AF_UNIX;
  const bool abstract = address.starts_with('@');
  if (!abstract && !address.starts_with('/')) {
    return fail("NOTIFY_SOCKET \"" + address +
                "\" is neither an absolute path nor an abstract socket name");
  }
  // A path needs room for its terminating NUL; an abstract name has none.
  if (address.size() + (abstract ? 0 : 1) > sizeof socket.sun_path) {
    return fail("NOTIFY_SOCKET \"" + address + "\" is too long for a socket address");
  }
  std::memcpy(socket.sun_path, address.data(), address.size());
  if (abstract) {
    socket.sun_path[0] = '\0';
  }
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (abstract ? 0 : 1));
  return std::pair{socket, length};
}

} // namespace

Notifier Notifier::FromEnvironment() {
  const char *socket = std::getenv("NOTIFY_SOCKET");
  Notifier notifier(socket != nullptr ? socket : "", watchdogFromEnvironment());
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
  return notifier;
}

Notifier::Notifier(std::string address, std::optional<std::chrono::microseconds> watchdog)
    : address_(std::move(address)), watchdog_(address_.empty() ? std::nullopt : watchdog) {}

Status Notifier::Send(std::string_view state) const {
  if (!enabled()) {
    return {};
  }
  Status sent = send(state);
  // Unreported, a lost READY shows only as a start that timed out, a lost WATCHDOG as a hang.
  if (!sent && !warned_->exchange(true)) {
    log::Warn("Cannot report to systemd, readiness, status and watchdog reports are lost",
              {{"report", state.substr(0, state.find('='))}, {"error", sent.error()}});
  }
  return sent;
}

Status Notifier::send(std::string_view state) const {
  TRY_ASSIGN(const auto target, socketAddress(address_));
  const fs::Fd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) {
    return failErrno("notify " + address_ + ": socket", errno);
  }
  ssize_t sent;
  do {
    sent = ::sendto(socket.get(), state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                    reinterpret_cast<const sockaddr *>(&target.first), target.second);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    return failErrno("notify " + address_, errno);
  }
  return {};
}

} // namespace orvex
