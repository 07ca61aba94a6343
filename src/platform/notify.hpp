// Reports to the service manager (systemd's notify protocol, without libsystemd): readiness,
// status lines, watchdog pings and stopping, one datagram per report to $NOTIFY_SOCKET.
#pragma once

#include "platform/error.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvex {

class Notifier {
public:
  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID, then removes all three from the
  // environment, so that no child ever takes the service manager's socket or watchdog for its
  // own. NOTE: changing the environment is not thread-safe: call it before any thread starts.
  static Notifier FromEnvironment();

  // A notifier for `address`: an absolute path, or "@name" for a socket in the abstract
  // namespace. An empty address gives a disabled notifier.
  explicit Notifier(std::string address = {},
                    std::optional<std::chrono::microseconds> watchdog = std::nullopt);

  // Sends `state` (for example "READY=1", "STATUS=...", "WATCHDOG=1", "STOPPING=1", or several
  // such lines) whole as one datagram. Never blocks: a full queue is an error. A disabled
  // notifier sends nothing and succeeds. The first report that cannot be sent logs one WARN
  // (shared by all copies of this notifier); later failures are only returned.
  Status Send(std::string_view state) const;

  // Whether a service manager asked for reports.
  bool enabled() const { return !address_.empty(); }

  // How often the service manager wants "WATCHDOG=1" at the latest, when it watches this
  // process (the usual practice is to send at half of it); nothing when disabled.
  std::optional<std::chrono::microseconds> watchdogInterval() const { return watchdog_; }

private:
  Status send(std::string_view state) const;

  std::string address_;
  std::optional<std::chrono::microseconds> watchdog_;
  std::shared_ptr<std::atomic<bool>> warned_ = std::make_shared<std::atomic<bool>>(false);
};

} // namespace orvex
