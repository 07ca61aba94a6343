// A counter of running work that can be awaited until it falls to zero.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace orvex {

// Safe for concurrent Increment, Decrement and Wait from any thread.
class Counter {
public:
  Counter() = default;
  Counter(const Counter &) = delete;
  Counter &operator=(const Counter &) = delete;

  void Increment();
  // Wakes every waiter when the count reaches zero. Decrementing below zero is a caller bug.
  void Decrement();
  // Blocks until the count is zero; returns at once if it already is.
  void Wait();
  // Like Wait, but gives up after `timeout`; returns whether the count was zero.
  bool WaitFor(std::chrono::nanoseconds timeout);
  std::int64_t Value() const;

private:
  mutable std::mutex mu_; // guards count_
  std::condition_variable zero_;
  std::int64_t count_ = 0;
};

} // namespace orvex
