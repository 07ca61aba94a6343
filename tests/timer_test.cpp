#include "internal/timer.hpp"
#include "support/testing.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orvex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orvex::testing::WaitFor;

constexpr auto delay = 50ms;

// Long enough for a timer that should not fire to have fired several times over.
void waitSeveralDelays() {
  std::this_thread::sleep_for(4 * delay);
}

TEST(Timer, FiresOnceAfterItsDelay) {
  std::atomic<int> calls{0};
  std::atomic<Clock::rep> firedAt{0};
  const auto startedAt = Clock::now();
  TimerQueue queue; // after the state its callbacks use, so destroyed first
  Timer timer = queue.Start(delay, [&] {
    firedAt.store(Clock::now().time_since_epoch().count());
    calls.fetch_add(1);
  });
  EXPECT_TRUE(timer.Pending());
  ASSERT_TRUE(WaitFor([&] { return calls.load() == 1; }));
  EXPECT_GE(Clock::time_point(Clock::duration(firedAt.load())) - startedAt, delay);
  EXPECT_FALSE(timer.Pending());
  waitSeveralDelays();
  EXPECT_EQ(calls.load(), 1);
}

TEST(Timer, ResetPostponesAPendingTimer) {
  std::atomic<int> calls{0};
  std::atomic<Clock::rep> firedAt{0};
  TimerQueue queue; // after the state its callbacks use, so destroyed first
  Timer timer = queue.Start(delay, [&] {
    firedAt.store(Clock::now().time_since_epoch().count());
    calls.fetch_add(1);
  });
  Clock::time_point lastReset;
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(delay / 5);
    lastReset = Clock::now();
    timer.Reset(delay);
  }
  ASSERT_TRUE(WaitFor([&] { return calls.load() >= 1; }));
  // However late it fired, it never fired before a full delay after the last Reset.
  EXPECT_GE(Clock::time_point(Clock::duration(firedAt.load())) - lastReset, delay);
  waitSeveralDelays();
  EXPECT_LE(calls.load(), 2); // a Reset racing with the firing may add one run, never more
}

TEST(Timer, ResetAfterFiringArmsItAgain) {
  std::atomic<int> calls{0};
  TimerQueue queue; // after the state its callbacks use, so destroyed first
  Timer timer = queue.Start(delay, [&] { calls.fetch_add(1); });
  ASSERT_TRUE(WaitFor([&] { return calls.load() == 1; }));
  EXPECT_FALSE(timer.Reset(delay)); // it had fired: not pending any more
  EXPECT_TRUE(timer.Pending());
  ASSERT_TRUE(WaitFor([&] { return calls.load() == 2; }));
  EXPECT_FALSE(timer.Pending());
}

TEST(Timer, CancelPreventsFiringAndReportsWhetherItWasPending) {
  std::atomic<int> calls{0};
  TimerQueue queue; // after the state its callbacks use, so destroyed first
  Timer cancelled = queue.Start(delay, [&] { calls.fetch_add(1); });
  EXPECT_TRUE(cancelled.Cancel());
  EXPECT_FALSE(cancelled.Cancel());
  {
    Timer dropped = queue.Start(delay, [&] { calls.fetch_add(1); }); // cancelled by its destructor
  }
  Timer fired = queue.Start(delay, [&] { calls.fetch_add(100); });
  ASSERT_TRUE(WaitFor([&] { return calls.load() >= 100; }));
  EXPECT_FALSE(fired.Cancel()); // too late: nothing to cancel
  waitSeveralDelays();
  EXPECT_EQ(calls.load(), 100);
}

TEST(Timer, SlowCallbackDoesNotHoldUpOtherTimers) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> slowEntered{false};
  std::atomic<int> quickCalls{0};
  TimerQueue queue; // after the state its callbacks use, so destroyed first
  Timer slow = queue.Start(1ms, [&] {
    slowEntered.store(true);
    released.wait();
  });
  ASSERT_TRUE(WaitFor([&] { return slowEntered.load(); }));
  Timer quick = queue.Start(delay, [&] { quickCalls.fetch_add(1); });
  Timer quicker = queue.Start(1ms, [&] { quickCalls.fetch_add(1); });
  EXPECT_TRUE(WaitFor([&] { return quickCalls.load() == 2; }));
  release.set_value();
}

TEST(Timer, ManyTimersEachFireExactlyOnce) {
  constexpr int count = 64;
  std::vector<std::atomic<int>> calls(count);
  TimerQueue queue; // after the state its callbacks use, so destroyed first
  std::vector<Timer> timers;
  for (int i = 0; i < count; ++i) {
    // Deadlines out of order and some equal, so the queue's ordering is exercised.
    const auto after = std::chrono::milliseconds((i * 7) % 23);
    timers.push_back(queue.Start(after, [&calls, i] { calls[i].fetch_add(1); }));
  }
  ASSERT_TRUE(WaitFor([&] {
    for (const auto &c : calls) {
      if (c.load() == 0) {
        return false;
      }
    }
    return true;
  }));
  waitSeveralDelays();
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(calls[i].load(), 1) << "timer " << i;
  }
}

TEST(Timer, DestroyingTheQueueWaitsForRunningCallbacks) {
  auto queue = std::make_unique<TimerQueue>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  std::atomic<bool> returned{false};
  Timer timer = queue->Start(1ms, [&] {
    entered.store(true);
    released.wait();
    returned.store(true);
  });
  ASSERT_TRUE(WaitFor([&] { return entered.load(); }));

  std::atomic<bool> destroyed{false};
  bool returnedBeforeDestroyed = false;
  std::thread destroyer([&] {
    queue.reset();
    returnedBeforeDestroyed = returned.load();
    destroyed.store(true);
  });
  waitSeveralDelays();
  EXPECT_FALSE(destroyed.load()) << "the queue went away under a running callback";
  release.set_value();
  destroyer.join();
  EXPECT_TRUE(returnedBeforeDestroyed);
}

TEST(Timer, DestroyingTheQueueDropsPendingTimers) {
  std::atomic<int> calls{0};
  Timer timer;
  {
    TimerQueue queue;
    timer = queue.Start(delay, [&] { calls.fetch_add(1); });
    EXPECT_TRUE(timer.Pending());
  }
  // The handle outlives its queue: it is inert, and nothing ever fires.
  EXPECT_FALSE(timer.Pending());
  EXPECT_FALSE(timer.Reset(1ms));
  EXPECT_FALSE(timer.Pending());
  waitSeveralDelays();
  EXPECT_EQ(calls.load(), 0);
}

TEST(Timer, CallbackMayRearmItsOwnTimer) {
  std::mutex mu; // guards timer
  Timer timer;
  std::atomic<int> calls{0};
  TimerQueue queue; // after the state its callbacks use, so destroyed first
  {
    const std::lock_guard lock(mu);
    timer = queue.Start(1ms, [&] {
      if (calls.fetch_add(1) + 1 < 3) {
        const std::lock_guard inner(mu);
        timer.Reset(1ms);
      }
    });
  }
  ASSERT_TRUE(WaitFor([&] { return calls.load() == 3; }));
  waitSeveralDelays();
  EXPECT_EQ(calls.load(), 3);
}

} // namespace
} // namespace orvex
