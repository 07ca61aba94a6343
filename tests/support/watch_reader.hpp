// Blocking reads from a Watcher, for tests: the program itself drains it from its event loop.
#pragma once

#include "platform/watcher.hpp"

#include <chrono>
#include <deque>
#include <optional>

namespace orvex::testing {

class WatchReader {
public:
  explicit WatchReader(Watcher &watcher) : watcher_(watcher) {}

  // The next item the watcher reports, waiting at most `timeout` for one; nullopt when none
  // came in time.
  std::optional<WatchItem> Next(std::chrono::milliseconds timeout);

private:
  Watcher &watcher_;
  std::deque<WatchItem> pending_; // drained together, handed out one at a time
};

} // namespace orvex::testing
