#include "platform/event_loop.hpp"
#include "platform/work_pool.hpp"

#include <atomic>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace orvex {
namespace {

using namespace std::chrono_literals;

TEST(EventLoop, TimersFireInDeadlineOrderAndCancelledOnesNever) {
  auto loop = EventLoop::Create();
  ASSERT_TRUE(loop);
  EventLoop &l = **loop;
  std::vector<int> fired;
  l.After(30ms, [&] { fired.push_back(3); });
  l.After(10ms, [&] { fired.push_back(1); });
  const auto cancelled = l.After(20ms, [&] { fired.push_back(99); });
  l.After(20ms, [&] {
    fired.push_back(2);
    // Armed from a callback for now: runs in a later round, still before the later deadline.
    l.After(0ms, [&] { fired.push_back(4); });
  });
  EXPECT_TRUE(l.Cancel(cancelled));
  EXPECT_FALSE(l.Cancel(cancelled));
  l.After(60ms, [&] { l.Quit(); });
  l.Run();
  EXPECT_THAT(fired, ::testing::ElementsAre(1, 2, 4, 3));
  EXPECT_EQ(l.PendingTimers(), 0u);
}

TEST(EventLoop, WorkFromPoolThreadsRunsOnTheLoopThread) {
  auto loop = EventLoop::Create();
  auto pool = WorkPool::Create(2);
  ASSERT_TRUE(loop && pool);
  EventLoop &l = **loop;
  const auto loopThread = std::this_thread::get_id();
  constexpr int tasks = 2000;
  int done = 0; // only touched on the loop thread
  std::atomic<int> offLoop{0};
  for (int i = 0; i < tasks; ++i) {
    (*pool)->Submit([&l, &done, &offLoop, loopThread] {
      offLoop += std::this_thread::get_id() != loopThread;
      l.Post([&l, &done, loopThread] {
        EXPECT_EQ(std::this_thread::get_id(), loopThread);
        if (++done == tasks) {
          l.Quit();
        }
      });
    });
  }
  l.Run();
  EXPECT_EQ(done, tasks);
  EXPECT_EQ(offLoop.load(), tasks);
}

} // namespace
} // namespace orvex
