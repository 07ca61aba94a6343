// The service manager's end of the notify protocol: a datagram socket bound to a path, whose
// address a test gives as NOTIFY_SOCKET.
#pragma once

#include "platform/fs.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace orvex::testing {

class NotifyListener {
public:
  // Binds `path`, which must not exist yet.
  explicit NotifyListener(std::string path);

  const std::string &path() const { return path_; }

  // The next datagram, whole, or nothing within `timeout`.
  std::optional<std::string> receive(std::chrono::milliseconds timeout) const;

private:
  std::string path_;
  fs::Fd socket_;
};

} // namespace orvex::testing
