/*
 * Exercises a counter of running work: waiting ends at once at zero, gives up when its time limit
 * passes while work is left, and otherwise lasts until the last unit is taken off.
 */
#include "internal/counter.hpp"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace orvex {
namespace {

using namespace std::chrono_literals;

TEST(Counter, WaitReturnsAtOnceAtZero) {
  Counter counter;
  counter.Wait();
  EXPECT_TRUE(counter.WaitFor(0ms));
  counter.Increment();
  counter.Decrement();
  counter.Wait();
  EXPECT_EQ(counter.Value(), 0);
}

TEST(Counter, WaitForGivesUpWhileWorkIsRunning) {
  Counter counter;
  counter.Increment();
  counter.Increment();
  counter.Decrement();
  EXPECT_EQ(counter.Value(), 1);
  EXPECT_FALSE(counter.WaitFor(20ms));
  counter.Decrement();
  EXPECT_TRUE(counter.WaitFor(0ms));
}

TEST(Counter, WaitEndsOnlyAfterTheLastWorkerDecrements) {
  constexpr int workers = 16;
  Counter counter;
  std::atomic<int> finished{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i) {
    // Counting inside the thread would let Wait see zero before the workers had started.
    counter.Increment(); // before the thread starts, as the daemon counts jobs
    threads.emplace_back([&] {
      while (!go.load()) {
        std::this_thread::yield();
      }
      finished.fetch_add(1);
      counter.Decrement();
    });
  }
  // The workers still spin on go, so none can have decremented yet.
  EXPECT_EQ(counter.Value(), workers);
  go.store(true);
  counter.Wait();
  // Holds because a worker adds to finished before it decrements.
  EXPECT_EQ(finished.load(), workers);
  for (auto &thread : threads) {
    thread.join();
  }
}

} // namespace
} // namespace orvex
