// Collapses each burst of create and write events for one path into one handler call, made
// once the path has been quiet for a fixed delay (trailing edge, no upper bound).
#pragma once

#include "internal/counter.hpp"
#include "internal/timer.hpp"
#include "internal/watcher.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace orvex {

class Debouncer {
public:
  using Handler = std::function<void(const std::string &path)>;

  // `handler` runs on a timer thread of its own per burst, possibly for several paths (or two
  // bursts of one path) at once, so it must be safe for concurrent calls.
  Debouncer(std::chrono::nanoseconds delay, Handler handler);
  // Stops, then waits for every timer thread to end.
  ~Debouncer();
  Debouncer(const Debouncer &) = delete;
  Debouncer &operator=(const Debouncer &) = delete;

  // Starts or prolongs the burst of the event's path; events with neither OpCreate nor
  // OpWrite are ignored. Does nothing after Stop. Never waits for a handler.
  void Handle(const WatchEvent &event);

  // Drops pending bursts for good and returns once no handler call is running. Idempotent;
  // must not be called from inside the handler, which would wait for itself.
  void Stop();

private:
  struct Pending {
    Timer timer;
    std::uint64_t burst; // tells a burst's own expiry from a late one of an earlier burst
  };

  void expire(const std::string &path, std::uint64_t burst);

  std::mutex mu_; // guards timers_, stopped_ and nextBurst_; orders inflight_ increments
                  // against Stop
  std::map<std::string, Pending> timers_;
  std::chrono::nanoseconds delay_;
  Handler handler_;
  bool stopped_ = false;
  Counter inflight_; // expiries running handler_ right now
  std::uint64_t nextBurst_ = 0;
  // Last, so it is destroyed first: its destructor waits for expiries that use the fields above.
  TimerQueue timerQueue_;
};

std::unique_ptr<Debouncer> NewDebouncer(std::chrono::nanoseconds delay, Debouncer::Handler handler);

} // namespace orvex
