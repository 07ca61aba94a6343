// One-shot timers whose callbacks each run on a thread of their own.
//
// A TimerQueue owns one timer thread that sleeps until the earliest deadline (no wake-ups while
// nothing is armed) and starts one firing thread per expiry, so a slow callback never holds up
// other timers or the thread that arms them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace orvex {

namespace timerdetail {
struct Shared;
struct Entry;
} // namespace timerdetail

// A handle to one timer of a TimerQueue. Move-only; destroying or overwriting a handle cancels
// its timer. A handle may outlive its queue: its operations then do nothing.
class Timer {
public:
  Timer() = default;
  Timer(Timer &&other) noexcept = default;
  Timer &operator=(Timer &&other) noexcept;
  Timer(const Timer &) = delete;
  Timer &operator=(const Timer &) = delete;
  ~Timer() { Cancel(); }

  // Arms the timer to fire `delay` from now, whether or not it fired already; returns whether
  // it was still pending. A callback already running is not affected.
  bool Reset(std::chrono::nanoseconds delay);
  // Disarms the timer; returns whether it was still pending. Does nothing once it has fired.
  bool Cancel();
  bool Pending() const;

private:
  friend class TimerQueue;
  Timer(std::shared_ptr<timerdetail::Shared> shared, std::shared_ptr<timerdetail::Entry> entry)
      : shared_(std::move(shared)), entry_(std::move(entry)) {}

  std::shared_ptr<timerdetail::Shared> shared_;
  std::shared_ptr<timerdetail::Entry> entry_;
};

class TimerQueue {
public:
  // Starts the timer thread. NOTE: a process that cannot start even one thread cannot run the
  // daemon; std::thread's exception is deliberately left to end it.
  TimerQueue();
  // Drops every pending timer without running it, then waits for callbacks that are running.
  // Must not run on one of this queue's firing threads.
  ~TimerQueue();
  TimerQueue(const TimerQueue &) = delete;
  TimerQueue &operator=(const TimerQueue &) = delete;

  // A timer that runs `callback` on a new thread `delay` from now. The callback may run again
  // after Reset, possibly while an earlier run is still going, so it must allow concurrent
  // calls. After the queue began to shut down the timer is never armed.
  Timer Start(std::chrono::nanoseconds delay, std::function<void()> callback);

private:
  std::shared_ptr<timerdetail::Shared> shared_;
  std::thread thread_;
};

} // namespace orvex
