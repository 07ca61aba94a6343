// Collapses each burst of create and write events for one path into one handler call, made
// once the path has been quiet for a fixed delay (trailing edge, no upper bound).
#pragma once

#include "platform/event_loop.hpp"
#include "platform/watcher.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

namespace orvex {

// Lives on one event loop: Handle, Stop and every handler call run on the loop's thread, so
// no lock is needed and a burst costs one timer entry, never a thread.
class Debouncer {
public:
  using Handler = std::function<void(const std::string &path)>;

  // With `longestOpen` set, a path that was written and not yet closed by its writer waits
  // for the close (then `delay` of quiet) or until it has been open that long, so a slow
  // writer's file is never passed on half written. Zero passes every burst on after `delay`.
  Debouncer(EventLoop &loop, std::chrono::nanoseconds delay, Handler handler,
            std::chrono::nanoseconds longestOpen = std::chrono::nanoseconds::zero());
  // Cancels the pending timers.
  ~Debouncer();
  Debouncer(const Debouncer &) = delete;
  Debouncer &operator=(const Debouncer &) = delete;

  // Starts or prolongs the burst of the event's path; events with neither OpCreate nor
  // OpWrite are ignored, but for OpCloseWrite ending the wait of a written path. Does nothing
  // after Stop.
  void Handle(const WatchEvent &event);

  // Drops pending bursts for good. Idempotent. Handler calls are synchronous on the loop
  // thread, so none can be running when this returns.
  void Stop();

  std::size_t Pending() const { return timers_.size(); }

private:
  struct Burst {
    EventLoop::TimerId timer = 0;
    bool writing = false; // written since the writer last closed it
    EventLoop::Clock::time_point writingSince;
  };
  void expire(const std::string &path);

  EventLoop &loop_;
  std::unordered_map<std::string, Burst> timers_;
  std::chrono::nanoseconds delay_;
  Handler handler_;
  std::chrono::nanoseconds longestOpen_;
  bool stopped_ = false;
};

std::unique_ptr<Debouncer>
NewDebouncer(EventLoop &loop, std::chrono::nanoseconds delay, Debouncer::Handler handler,
             std::chrono::nanoseconds longestOpen = std::chrono::nanoseconds::zero());

} // namespace orvex
