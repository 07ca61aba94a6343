// What a test may ask of an event loop that the program never does.
#pragma once

#include "platform/event_loop.hpp"

#include <cstddef>

namespace orvex::testing {

struct EventLoopAccess {
  // Deadlines armed and not yet run or cancelled: 0 for a loop that will not wake by itself.
  static std::size_t PendingTimers(const EventLoop &loop) { return loop.timers_.size(); }
};

} // namespace orvex::testing
