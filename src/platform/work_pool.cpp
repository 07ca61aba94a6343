#include "platform/work_pool.hpp"

#include <system_error>

namespace orvex {

Result<std::unique_ptr<WorkPool>> WorkPool::Create(std::size_t threads) {
  std::unique_ptr<WorkPool> pool(new WorkPool());
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      pool->threads_.emplace_back([p = pool.get()] { p->serve(); });
    } catch (const std::system_error &error) {
      return failErrno("start worker thread", error.code().value()); // the pool joins the rest
    }
  }
  return pool;
}

WorkPool::~WorkPool() {
  {
    const std::lock_guard lock(mu_);
    closing_ = true;
  }
  ready_.notify_all();
  for (std::thread &thread : threads_) {
    thread.join();
  }
}

void WorkPool::Submit(std::move_only_function<void()> task) {
  {
    const std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void WorkPool::serve() {
  for (;;) {
    std::move_only_function<void()> task;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [this] { return closing_ || !tasks_.empty(); });
      if (tasks_.empty()) {
        return;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

} // namespace orvex
