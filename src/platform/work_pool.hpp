// A fixed set of threads for blocking work (reading, hashing, mapping, copying), so the event
// thread never waits on a disk. Tasks run in the order they were submitted.
#pragma once

#include "platform/error.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orvex {

class WorkPool {
public:
  // Starts all `threads` now: a pool that exists has all its threads, so no later task can fail
  // for want of one.
  static Result<std::unique_ptr<WorkPool>> Create(std::size_t threads);
  // Runs what was submitted, then joins the threads.
  ~WorkPool();
  WorkPool(const WorkPool &) = delete;
  WorkPool &operator=(const WorkPool &) = delete;

  // Safe from any thread. The task must not throw.
  void Submit(std::move_only_function<void()> task);

private:
  WorkPool() = default;
  void serve();

  std::mutex mu_; // guards tasks_ and closing_
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> tasks_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

} // namespace orvex
