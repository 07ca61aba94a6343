#include "internal/debouncer.hpp"

#include "internal/log.hpp"

#include <utility>

namespace orvex {

Debouncer::Debouncer(std::chrono::nanoseconds delay, Handler handler)
    : delay_(delay), handler_(std::move(handler)) {}

Debouncer::~Debouncer() {
  Stop();
}

std::unique_ptr<Debouncer> NewDebouncer(std::chrono::nanoseconds delay,
                                        Debouncer::Handler handler) {
  return std::make_unique<Debouncer>(delay, std::move(handler));
}

void Debouncer::Handle(const WatchEvent &event) {
  if ((event.op & (OpWrite | OpCreate)) == 0) {
    return;
  }
  const std::string &path = event.name;
  const std::lock_guard lock(mu_);
  if (stopped_) {
    return;
  }
  if (auto it = timers_.find(path); it != timers_.end()) {
    it->second.timer.Reset(delay_);
    log::Debug("Debouncer: reset timer", {{"file", path}});
    return;
  }
  log::Debug("Debouncer: new timer", {{"file", path}});
  const std::uint64_t burst = nextBurst_++;
  Timer timer = timerQueue_.Start(delay_, [this, path, burst] { expire(path, burst); });
  timers_.emplace(path, Pending{std::move(timer), burst});
}

void Debouncer::expire(const std::string &path, std::uint64_t burst) {
  {
    const std::lock_guard lock(mu_);
    if (stopped_) {
      return;
    }
    const auto it = timers_.find(path);
    if (it == timers_.end() || it->second.burst != burst) {
      // A late firing of a burst that another firing already took: the timer was re-armed
      // just after it fired, and the handler call that took the entry began after that
      // event, so it covers it.
      return;
    }
    timers_.erase(it); // also cancels such a re-arming
    inflight_.Increment();
  }
  log::Info("Debouncer: File event triggered", {{"file", path}});
  handler_(path);
  inflight_.Decrement();
}

void Debouncer::Stop() {
  {
    const std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto &[path, pending] : timers_) {
      pending.timer.Cancel();
    }
    timers_.clear();
  }
  inflight_.Wait();
}

} // namespace orvex
