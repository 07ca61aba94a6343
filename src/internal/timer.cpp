#include "internal/timer.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace orvex {
namespace timerdetail {

using Clock = std::chrono::steady_clock;
using Deadlines = std::multimap<Clock::time_point, std::shared_ptr<Entry>>;

struct Entry {
  explicit Entry(std::function<void()> callback) : callback(std::move(callback)) {}

  const std::function<void()> callback;
  std::optional<Deadlines::iterator> position; // guarded by Shared::mu; set while armed
};

struct Shared {
  std::mutex mu;                // guards every field below and Entry::position
  std::condition_variable wake; // the timer thread waits here
  Deadlines deadlines;
  std::map<std::uint64_t, std::thread> firing; // firing threads not joined yet
  std::vector<std::uint64_t> finished;         // keys of `firing` whose callback returned
  std::uint64_t nextFiring = 0;
  bool stopping = false;
};

namespace {

// Caller holds shared.mu. Returns whether the entry was armed before.
bool disarm(Shared &shared, Entry &entry) {
  if (!entry.position) {
    return false;
  }
  shared.deadlines.erase(*entry.position);
  entry.position.reset();
  return true;
}

// Caller holds shared.mu.
bool arm(Shared &shared, const std::shared_ptr<Entry> &entry, std::chrono::nanoseconds delay) {
  const bool wasPending = disarm(shared, *entry);
  if (shared.stopping) {
    return wasPending;
  }
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(delay);
  entry->position = shared.deadlines.emplace(deadline, entry);
  if (*entry->position == shared.deadlines.begin()) {
    shared.wake.notify_one(); // the timer thread may be sleeping towards a later deadline
  }
  return wasPending;
}

// Caller holds `lock`. Starts a thread for one expiry; the thread reports back when done so
// the timer thread can join it.
void fire(const std::shared_ptr<Shared> &shared, std::unique_lock<std::mutex> &lock,
          std::shared_ptr<Entry> entry) {
  const std::uint64_t id = shared->nextFiring++;
  try {
    // The new thread cannot report before it is in `firing`: that needs the lock we hold.
    shared->firing.emplace(id, std::thread([shared, entry, id] {
                             entry->callback();
                             const std::lock_guard done(shared->mu);
                             shared->finished.push_back(id);
                             shared->wake.notify_one();
                           }));
  } catch (const std::system_error &) {
    // Out of threads: run it here rather than lose it; only this queue's other timers wait.
    lock.unlock();
    entry->callback();
    lock.lock();
  }
}

// Caller holds `lock`; releases it while joining.
void reapFinished(Shared &shared, std::unique_lock<std::mutex> &lock) {
  if (shared.finished.empty()) {
    return;
  }
  std::vector<std::thread> done;
  for (const std::uint64_t id : shared.finished) {
    auto it = shared.firing.find(id);
    done.push_back(std::move(it->second));
    shared.firing.erase(it);
  }
  shared.finished.clear();
  lock.unlock();
  for (std::thread &thread : done) {
    thread.join(); // the callback has returned; this only waits for the thread to exit
  }
  lock.lock();
}

void runTimerThread(const std::shared_ptr<Shared> &shared) {
  std::unique_lock lock(shared->mu);
  for (;;) {
    reapFinished(*shared, lock);
    if (shared->stopping) {
      return;
    }
    if (shared->deadlines.empty()) {
      shared->wake.wait(lock);
      continue;
    }
    const auto next = shared->deadlines.begin()->first;
    if (Clock::now() < next) {
      shared->wake.wait_until(lock, next);
      continue;
    }
    auto due = shared->deadlines.begin();
    std::shared_ptr<Entry> entry = std::move(due->second);
    shared->deadlines.erase(due);
    entry->position.reset();
    fire(shared, lock, std::move(entry));
  }
}

} // namespace
} // namespace timerdetail

using timerdetail::Shared;

Timer &Timer::operator=(Timer &&other) noexcept {
  if (this != &other) {
    Cancel();
    shared_ = std::move(other.shared_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

bool Timer::Reset(std::chrono::nanoseconds delay) {
  if (!entry_) {
    return false;
  }
  const std::lock_guard lock(shared_->mu);
  return timerdetail::arm(*shared_, entry_, delay);
}

bool Timer::Cancel() {
  if (!entry_) {
    return false;
  }
  const std::lock_guard lock(shared_->mu);
  return timerdetail::disarm(*shared_, *entry_);
}

bool Timer::Pending() const {
  if (!entry_) {
    return false;
  }
  const std::lock_guard lock(shared_->mu);
  return entry_->position.has_value();
}

TimerQueue::TimerQueue()
    : shared_(std::make_shared<Shared>()),
      thread_([shared = shared_] { timerdetail::runTimerThread(shared); }) {}

TimerQueue::~TimerQueue() {
  {
    const std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
    for (auto &[deadline, entry] : shared_->deadlines) {
      entry->position.reset();
    }
    shared_->deadlines.clear();
    shared_->wake.notify_one();
  }
  thread_.join();
  // No thread starts firing threads any more; wait for the ones still running.
  std::map<std::uint64_t, std::thread> firing;
  {
    const std::lock_guard lock(shared_->mu);
    firing.swap(shared_->firing);
    shared_->finished.clear();
  }
  for (auto &[id, thread] : firing) {
    thread.join();
  }
}

Timer TimerQueue::Start(std::chrono::nanoseconds delay, std::function<void()> callback) {
  auto entry = std::make_shared<timerdetail::Entry>(std::move(callback));
  {
    const std::lock_guard lock(shared_->mu);
    timerdetail::arm(*shared_, entry, delay);
  }
  return Timer(shared_, std::move(entry));
}

} // namespace orvex
