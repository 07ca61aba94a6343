#include "platform/event_loop.hpp"

#include <array>
#include <cerrno>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace orvex {
namespace {

// Resets the descriptor's counter so that epoll stops reporting it as ready. The descriptors are
// non-blocking, so an empty counter ends the loop with EAGAIN.
void drainCounter(int fd) {
  std::uint64_t count = 0;
  while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

} // namespace

Result<std::unique_ptr<EventLoop>> EventLoop::Create() {
  fs::Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.valid()) {
    return failErrno("epoll_create1", errno);
  }
  // steady_clock is CLOCK_MONOTONIC, so deadlines convert to absolute timerfd times directly.
  fs::Fd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!timer.valid()) {
    return failErrno("timerfd_create", errno);
  }
  fs::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) {
    return failErrno("eventfd", errno);
  }
  // These two are not entered in watches_; Run recognises them by their descriptor.
  for (const int fd : {timer.get(), wake.get()}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
      return failErrno("epoll_ctl", errno);
    }
  }
  return std::unique_ptr<EventLoop>(
      new EventLoop(std::move(epoll), std::move(timer), std::move(wake)));
}

EventLoop::EventLoop(fs::Fd epoll, fs::Fd timer, fs::Fd wake)
    : epoll_(std::move(epoll)), timer_(std::move(timer)), wake_(std::move(wake)) {}

Status EventLoop::Watch(int fd, std::uint32_t events, FdCallback onReady) {
  epoll_event event{};
  event.events = events;
  event.data.fd = fd;
  // Registered before the callback is stored, so a failure, such as a descriptor already in the
  // set, leaves watches_ as it was.
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
    return failErrno("epoll_ctl add", errno);
  }
  watches_[fd] = std::make_shared<FdCallback>(std::move(onReady));
  return {};
}

Status EventLoop::Modify(int fd, std::uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.fd = fd;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event) != 0) {
    return failErrno("epoll_ctl mod", errno);
  }
  return {};
}

// Does nothing for an unknown descriptor. An event for it still waiting in the current batch is
// skipped, as Run no longer finds a callback.
void EventLoop::Unwatch(int fd) {
  if (watches_.erase(fd) > 0) {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  }
}

EventLoop::TimerId EventLoop::After(std::chrono::nanoseconds delay,
                                    std::function<void()> callback) {
  const TimerId id = nextTimer_++;
  const Clock::time_point deadline = Clock::now() + delay;
  // The id is part of the key, so timers with equal deadlines stay distinct and run in the order
  // they were created.
  timers_.emplace(std::make_pair(deadline, id), std::move(callback));
  deadlines_.emplace(id, deadline);
  armTimer();
  return id;
}

// Returns false for a timer that has run or is running, since runDueTimers removes the id before
// the call.
bool EventLoop::Cancel(TimerId id) {
  const auto found = deadlines_.find(id);
  if (found == deadlines_.end()) {
    return false;
  }
  timers_.erase(std::make_pair(found->second, id));
  deadlines_.erase(found);
  armTimer();
  return true;
}

// Sets the timerfd to the earliest deadline and skips the system call when that has not changed.
// With timers at 5 s and 9 s, adding one at 7 s changes nothing; cancelling the 5 s one then arms
// for 7 s. Clock::time_point::max() stands for disarmed.
void EventLoop::armTimer() {
  const Clock::time_point next =
      timers_.empty() ? Clock::time_point::max() : timers_.begin()->first.first;
  if (next == armedFor_) {
    return;
  }
  armedFor_ = next;
  itimerspec setting{};
  if (next != Clock::time_point::max()) {
    const auto since = next.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    setting.it_value.tv_sec = seconds.count();
    // The remainder below one second: 2.5 s becomes tv_sec 2 and tv_nsec 500000000.
    setting.it_value.tv_nsec =
        std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
    if (setting.it_value.tv_sec == 0 && setting.it_value.tv_nsec == 0) {
      setting.it_value.tv_nsec = 1; // zero would disarm
    }
  }
  ::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &setting, nullptr);
}

void EventLoop::runDueTimers() {
  drainCounter(timer_.get());
  armedFor_ = Clock::time_point::min(); // the timerfd has expired: re-arm whatever comes next
  // Only what is due now runs; a callback that arms a zero-delay timer gets it next round. Each
  // timer is looked up again just before it runs: an earlier callback may have cancelled it.
  const Clock::time_point now = Clock::now();
  std::vector<std::pair<Clock::time_point, TimerId>> due;
  for (auto it = timers_.begin(); it != timers_.end() && it->first.first <= now; ++it) {
    due.push_back(it->first);
  }
  for (const auto &key : due) {
    // Taken out of the map before the call, so the callback may add or cancel timers without
    // touching the function that is running.
    auto node = timers_.extract(key);
    if (node.empty()) {
      continue;
    }
    deadlines_.erase(key.second);
    node.mapped()();
  }
  armTimer();
}

void EventLoop::Post(std::move_only_function<void()> work) {
  bool wake = false;
  {
    const std::lock_guard lock(postedMu_);
    posted_.push_back(std::move(work));
    // Only the first Post since the last runPosted writes to the eventfd: three posts in a row
    // cost one wakeup.
    wake = !std::exchange(wakePending_, true);
  }
  if (wake) {
    const std::uint64_t one = 1;
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

void EventLoop::runPosted() {
  // Drained before the queue is taken. The other way round, a Post landing in between would have
  // its wakeup swallowed and its work left waiting.
  drainCounter(wake_.get());
  std::vector<std::move_only_function<void()>> work;
  {
    const std::lock_guard lock(postedMu_);
    // The work runs without the lock, so an item may call Post itself; what it posts waits for the
    // next round.
    work.swap(posted_);
    wakePending_ = false;
  }
  for (auto &item : work) {
    item();
  }
}

EventLoop::HookId EventLoop::AddBeforeSleep(std::function<void()> hook) {
  const HookId id = nextHook_++;
  beforeSleep_.emplace(id, std::move(hook));
  return id;
}

void EventLoop::RemoveBeforeSleep(HookId id) {
  beforeSleep_.erase(id);
}

void EventLoop::runBeforeSleep() {
  // A hook may remove itself or another: each is looked up again before it runs.
  for (auto it = beforeSleep_.begin(); it != beforeSleep_.end() && !quit_;) {
    const HookId id = it->first;
    it->second();
    it = beforeSleep_.upper_bound(id);
  }
}

Status EventLoop::Run() {
  quit_ = false;
  std::array<epoll_event, 64> events{};
  while (!quit_) {
    runBeforeSleep();
    if (quit_) {
      break;
    }
    const int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return failErrno("epoll_wait", errno);
    }
    for (int i = 0; i < n && !quit_; ++i) {
      const int fd = events[i].data.fd;
      if (fd == timer_.get()) {
        runDueTimers();
      } else if (fd == wake_.get()) {
        runPosted();
      } else if (const auto found = watches_.find(fd); found != watches_.end()) {
        // Held by a copy: the callback may unwatch its own descriptor.
        const std::shared_ptr<FdCallback> callback = found->second;
        (*callback)(events[i].events);
      }
    }
  }
  return {};
}

} // namespace orvex
