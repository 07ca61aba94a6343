// One thread's event loop: descriptors through epoll, deadlines through one timerfd, and work
// handed in from other threads through an eventfd. Nothing polls: with no descriptor ready and
// no deadline due the thread sleeps in epoll_wait.
#pragma once

#include "platform/error.hpp"
#include "platform/fs.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace orvex {

namespace testing {
struct EventLoopAccess;
}

class EventLoop {
public:
  using Clock = std::chrono::steady_clock;
  using TimerId = std::uint64_t;
  using FdCallback = std::function<void(std::uint32_t events)>;

  static Result<std::unique_ptr<EventLoop>> Create();
  EventLoop(const EventLoop &) = delete;
  EventLoop &operator=(const EventLoop &) = delete;

  // Calls `onReady` with the epoll events whenever `fd` is ready for `events`. The loop does not
  // own the descriptor; Unwatch it before closing it. Loop thread only (or before Run).
  Status Watch(int fd, std::uint32_t events, FdCallback onReady);
  Status Modify(int fd, std::uint32_t events);
  void Unwatch(int fd);

  // Runs `callback` once on the loop thread `delay` from now. Ids are never reused.
  TimerId After(std::chrono::nanoseconds delay, std::function<void()> callback);
  // Returns whether the timer was still pending. A cancelled timer never runs, even when it
  // was due in the round whose earlier callback cancels it.
  bool Cancel(TimerId id);

  // Runs `work` on the loop thread soon. The only operation that is safe from any thread.
  void Post(std::move_only_function<void()> work);

  // Runs `hook` at the end of every round, before the loop waits again (redis's beforesleep):
  // the place for work that gathers a round's changes, such as one write for all of them.
  // Hooks run in the order they were added. Loop thread only.
  using HookId = std::uint64_t;
  HookId AddBeforeSleep(std::function<void()> hook);
  void RemoveBeforeSleep(HookId id);

  // Serves descriptors, deadlines and posted work until Quit, then returns success. Returns an
  // error when waiting for events fails (a signal interrupting the wait is no failure); the
  // loop cannot go on then, and its owner decides how the program ends.
  Status Run();
  // Makes Run return after the current callback. Loop thread only; use Post from elsewhere.
  void Quit() { quit_ = true; }

private:
  friend struct testing::EventLoopAccess; // how many deadlines are armed, for tests
  EventLoop(fs::Fd epoll, fs::Fd timer, fs::Fd wake);
  void armTimer();
  void runDueTimers();
  void runPosted();
  void runBeforeSleep();

  fs::Fd epoll_;
  fs::Fd timer_; // timerfd, armed for the earliest deadline or disarmed
  fs::Fd wake_;  // eventfd written by Post

  std::unordered_map<int, std::shared_ptr<FdCallback>> watches_;
  std::map<std::pair<Clock::time_point, TimerId>, std::function<void()>> timers_;
  std::unordered_map<TimerId, Clock::time_point> deadlines_;
  TimerId nextTimer_ = 1;
  Clock::time_point armedFor_ = Clock::time_point::max();
  bool quit_ = false;
  std::map<HookId, std::function<void()>> beforeSleep_;
  HookId nextHook_ = 1;

  std::mutex postedMu_; // guards posted_ and wakePending_
  std::vector<std::move_only_function<void()>> posted_;
  bool wakePending_ = false;
};

} // namespace orvex
