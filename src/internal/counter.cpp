#include "internal/counter.hpp"

#include <cassert>

namespace orvex {

void Counter::Increment() {
  const std::lock_guard lock(mu_);
  ++count_;
}

void Counter::Decrement() {
  const std::lock_guard lock(mu_);
  assert(count_ > 0);
  // Notified under the lock: a waiter may destroy the counter as soon as Wait returns.
  if (--count_ == 0) {
    zero_.notify_all();
  }
}

void Counter::Wait() {
  std::unique_lock lock(mu_);
  zero_.wait(lock, [this] { return count_ == 0; });
}

bool Counter::WaitFor(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  return zero_.wait_for(lock, timeout, [this] { return count_ == 0; });
}

std::int64_t Counter::Value() const {
  const std::lock_guard lock(mu_);
  return count_;
}

} // namespace orvex
