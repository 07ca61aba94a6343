/*
 * Turns the create and write events of a path into one handler call after a quiet delay. Handle
 * keeps a Burst with a loop timer per path and sets the timer anew on further events. When the
 * timer fires, expire either calls the handler or, if the path is still being written, waits on.
 * Stop cancels what is pending and sets stopped_, after which Handle and expire do nothing.
 */
#include "internal/debouncer.hpp"

#include "platform/log.hpp"

#include <utility>

namespace orvex {

Debouncer::Debouncer(EventLoop &loop, std::chrono::nanoseconds delay, Handler handler,
                     std::chrono::nanoseconds longestOpen)
    : loop_(loop), delay_(delay), handler_(std::move(handler)), longestOpen_(longestOpen) {}

Debouncer::~Debouncer() {
  Stop();
}

std::unique_ptr<Debouncer> NewDebouncer(EventLoop &loop, std::chrono::nanoseconds delay,
                                        Debouncer::Handler handler,
                                        std::chrono::nanoseconds longestOpen) {
  return std::make_unique<Debouncer>(loop, delay, std::move(handler), longestOpen);
}

void Debouncer::Handle(const WatchEvent &event) {
  if (stopped_) {
    return;
  }
  const std::string &path = event.name;
  const bool starts = (event.op & (OpWrite | OpCreate)) != 0;
  if (!starts) {
    // A writer closing a path we wait for ends the wait: its quiet time starts now.
    const auto found = timers_.find(path);
    // With longestOpen_ at zero a close changes nothing: the timer set by the last write stands.
    if ((event.op & OpCloseWrite) == 0 || longestOpen_ == std::chrono::nanoseconds::zero() ||
        found == timers_.end() || !found->second.writing) {
      return;
    }
    found->second.writing = false;
    loop_.Cancel(found->second.timer);
    found->second.timer = loop_.After(delay_, [this, path] { expire(path); });
    return;
  }
  auto [it, inserted] = timers_.try_emplace(path);
  Burst &burst = it->second;
  if (inserted) {
    log::Debug("Debouncer: new timer", {{"file", path}});
  } else {
    loop_.Cancel(burst.timer);
    log::Debug("Debouncer: reset timer", {{"file", path}});
  }
  // Set at the first write of an open spell only, so the open time counts from there and not from
  // the latest write.
  if ((event.op & OpWrite) != 0 && !burst.writing) {
    burst.writing = true;
    burst.writingSince = EventLoop::Clock::now();
  }
  if ((event.op & OpCloseWrite) != 0) {
    burst.writing = false;
  }
  burst.timer = loop_.After(delay_, [this, path] { expire(path); });
}

void Debouncer::expire(const std::string &path) {
  const auto found = timers_.find(path);
  if (stopped_ || found == timers_.end()) {
    return;
  }
  Burst &burst = found->second;
  if (burst.writing && longestOpen_ != std::chrono::nanoseconds::zero()) {
    // With a limit of 60 s and a first write 10 s ago, the timer is set for the remaining 50 s.
    const auto openFor = EventLoop::Clock::now() - burst.writingSince;
    if (openFor < longestOpen_) {
      // Quiet, but still open: a slow writer pausing. Wait for its close, or at most this long.
      burst.timer = loop_.After(longestOpen_ - openFor, [this, path] { expire(path); });
      return;
    }
    log::Warn("File still open for writing, uploading it anyway",
              {{"file", path},
               {"open_for",
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(openFor).count()) +
                    "s"}});
  }
  // Erased before the handler runs, so an event for the path from here on starts a new burst.
  timers_.erase(found);
  log::Info("Debouncer: File event triggered", {{"file", path}});
  handler_(path);
}

void Debouncer::Stop() {
  stopped_ = true;
  for (const auto &[path, burst] : timers_) {
    loop_.Cancel(burst.timer);
  }
  timers_.clear();
}

} // namespace orvex
