/*
 * Turns the watcher's callback-style draining into a blocking read with a deadline: poll its
 * descriptor, queue whatever a drain delivers, return the oldest item.
 */
#include "support/watch_reader.hpp"

#include <cerrno>
#include <poll.h>

namespace orvex::testing {

std::optional<WatchItem> WatchReader::Next(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  while (pending_.empty()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) {
      return std::nullopt;
    }
    pollfd ready{watcher_.fd(), POLLIN, 0};
    const int n = ::poll(&ready, 1, static_cast<int>(left.count()));
    // An interrupted poll goes round again with the time left recomputed from the fixed deadline,
    // so signals cannot stretch the wait.
    if (n < 0 && errno != EINTR) {
      return std::nullopt;
    }
    if (n > 0) {
      watcher_.Drain([this](WatchItem item) { pending_.push_back(std::move(item)); });
    }
  }
  WatchItem item = std::move(pending_.front());
  pending_.pop_front();
  return item;
}

} // namespace orvex::testing
