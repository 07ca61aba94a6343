#include "internal/debouncer.hpp"

#include "internal/log.hpp"

#include <utility>

namespace orvex {

Debouncer::Debouncer(EventLoop &loop, std::chrono::nanoseconds delay, Handler handler)
    : loop_(loop), delay_(delay), handler_(std::move(handler)) {}

Debouncer::~Debouncer() {
  Stop();
}

std::unique_ptr<Debouncer> NewDebouncer(EventLoop &loop, std::chrono::nanoseconds delay,
                                        Debouncer::Handler handler) {
  return std::make_unique<Debouncer>(loop, delay, std::move(handler));
}

void Debouncer::Handle(const WatchEvent &event) {
  if ((event.op & (OpWrite | OpCreate)) == 0 || stopped_) {
    return;
  }
  const std::string &path = event.name;
  auto [it, inserted] = timers_.try_emplace(path, 0);
  if (inserted) {
    log::Debug("Debouncer: new timer", {{"file", path}});
  } else {
    loop_.Cancel(it->second);
    log::Debug("Debouncer: reset timer", {{"file", path}});
  }
  it->second = loop_.After(delay_, [this, path] { expire(path); });
}

void Debouncer::expire(const std::string &path) {
  if (stopped_) {
    return;
  }
  timers_.erase(path);
  log::Info("Debouncer: File event triggered", {{"file", path}});
  handler_(path);
}

void Debouncer::Stop() {
  stopped_ = true;
  for (const auto &[path, timer] : timers_) {
    loop_.Cancel(timer);
  }
  timers_.clear();
}

} // namespace orvex
