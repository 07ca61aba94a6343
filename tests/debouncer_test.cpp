/*
 * Drives a debouncer with made-up file events and checks when, how often and with which path it
 * calls its handler. Most tests record calls in a Calls object, wait with WaitFor for the expected
 * number, then wait several delays more so that a surplus call would show. Others use a handler
 * that blocks on a promise, to look at Stop and at new events while a call is running. LogLines
 * captures the log where a test also checks what was logged.
 */
#include "internal/debouncer.hpp"
#include "internal/log.hpp"
#include "support/log_lines.hpp"
#include "support/testing.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orvex::testing::WaitFor;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Waits and gaps derive from this one value, so changing it scales the tests together.
constexpr auto delay = 60ms;

// Long enough for a burst that should not end in a call to have ended several times over.
void waitSeveralDelays() {
  std::this_thread::sleep_for(4 * delay);
}

// Handler calls in the order they began, with the time each began.
class Calls {
public:
  // The returned function keeps a pointer to this object, so Calls must outlive the debouncer. The
  // tests declare it first, which makes it the later one to be destroyed.
  Debouncer::Handler Handler() {
    return [this](const std::string &path) {
      const std::lock_guard lock(mu_);
      paths_.push_back(path);
      times_.push_back(Clock::now());
    };
  }
  std::vector<std::string> Paths() const {
    const std::lock_guard lock(mu_);
    return paths_;
  }
  std::size_t Count() const {
    const std::lock_guard lock(mu_);
    return paths_.size();
  }
  // Index i here belongs to the same call as entry i of Paths(), since both lists grow under one
  // lock. An index past the end throws.
  Clock::time_point Time(std::size_t i) const {
    const std::lock_guard lock(mu_);
    return times_.at(i);
  }

private:
  mutable std::mutex mu_; // guards paths_ and times_
  std::vector<std::string> paths_;
  std::vector<Clock::time_point> times_;
};

using orvex::testing::LogLines;

WatchEvent event(std::string name, std::uint32_t op) {
  return WatchEvent{std::move(name), op};
}

TEST(Debouncer, BurstGivesOneCallAfterQuiet) {
  LogLines logs;
  Calls calls;
  auto debouncer = NewDebouncer(delay, calls.Handler());
  Clock::time_point lastEvent;
  for (int i = 0; i < 20; ++i) {
    // Taken before Handle, so the measured gap can only be longer than the real quiet time, and a
    // late clock reading cannot fail the check below.
    lastEvent = Clock::now();
    debouncer->Handle(event("/in/a.json", OpWrite));
    // Gaps of 6 ms stay well inside the 60 ms delay, so no event but the last is followed by
    // enough quiet.
    std::this_thread::sleep_for(delay / 10);
  }
  ASSERT_TRUE(WaitFor([&] { return calls.Count() == 1; }));
  // The burst lasted twice the delay, yet the call came only after it had been quiet.
  EXPECT_GE(calls.Time(0) - lastEvent, delay);
  waitSeveralDelays();
  EXPECT_THAT(calls.Paths(), ElementsAre("/in/a.json"));
  const auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("level=INFO msg=\"Debouncer: File event triggered\" "
                                  "file=/in/a.json\n"));
}

TEST(Debouncer, CreateAndWritesFormOneBurst) {
  // The op is a set of bits: a create that arrives together with a write or an attribute change
  // must still join the later writes in one burst.
  for (const std::uint32_t first : {OpCreate, OpCreate | OpWrite, OpCreate | OpChmod}) {
    SCOPED_TRACE(first);
    Calls calls;
    auto debouncer = NewDebouncer(delay, calls.Handler());
    debouncer->Handle(event("/in/b.json", first));
    debouncer->Handle(event("/in/b.json", OpWrite));
    debouncer->Handle(event("/in/b.json", OpWrite | OpChmod));
    ASSERT_TRUE(WaitFor([&] { return calls.Count() == 1; }));
    waitSeveralDelays();
    EXPECT_EQ(calls.Count(), 1u);
  }
}

TEST(Debouncer, EventsWithoutCreateOrWriteStartNoBurst) {
  LogLines logs;
  Calls calls;
  auto debouncer = NewDebouncer(delay, calls.Handler());
  // The last value combines three bits, none of which may start a burst even together.
  for (const std::uint32_t op : {OpChmod, OpRename, OpRemove, OpRemove | OpRename | OpChmod}) {
    debouncer->Handle(event("/in/c.json", op));
  }
  waitSeveralDelays();
  EXPECT_EQ(calls.Count(), 0u);
  EXPECT_THAT(logs.Lines(), IsEmpty());
}

TEST(Debouncer, EventsWithoutCreateOrWriteDoNotProlongABurst) {
  Calls calls;
  auto debouncer = NewDebouncer(delay, calls.Handler());
  debouncer->Handle(event("/in/d.json", OpWrite));
  // Attribute changes, renames and removals keep arriving; if they re-armed the timer, the
  // call would never come while they do.
  const auto giveUp = Clock::now() + 20 * delay;
  const std::uint32_t ops[] = {OpChmod, OpRename, OpRemove};
  // Ends at the first call, or after 1200 ms if none comes. Ignored events arrive about every 6
  // ms, some ten per delay, so a timer they re-armed would not run out.
  for (int i = 0; calls.Count() == 0 && Clock::now() < giveUp; ++i) {
    debouncer->Handle(event("/in/d.json", ops[i % 3]));
    std::this_thread::sleep_for(delay / 10);
  }
  EXPECT_EQ(calls.Count(), 1u);
}

TEST(Debouncer, TwoPathsGiveTwoIndependentCalls) {
  Calls calls;
  auto debouncer = NewDebouncer(delay, calls.Handler());
  debouncer->Handle(event("/in/e.json", OpCreate));
  debouncer->Handle(event("/in/f.pdf", OpWrite));
  // Joins the burst already open for e.json, so three events give two calls. Their order is left
  // open, as the two timers run apart.
  debouncer->Handle(event("/in/e.json", OpWrite));
  ASSERT_TRUE(WaitFor([&] { return calls.Count() == 2; }));
  waitSeveralDelays();
  EXPECT_THAT(calls.Paths(), ::testing::UnorderedElementsAre("/in/e.json", "/in/f.pdf"));
}

TEST(Debouncer, PathIsPassedOnExactlyAsDelivered) {
  Calls calls;
  auto debouncer = NewDebouncer(delay, calls.Handler());
  // Two spellings of one file are two bursts: nothing is normalised here.
  debouncer->Handle(event("/in//g.json", OpWrite));
  debouncer->Handle(event("/in/g.json", OpWrite));
  ASSERT_TRUE(WaitFor([&] { return calls.Count() == 2; }));
  EXPECT_THAT(calls.Paths(), ::testing::UnorderedElementsAre("/in//g.json", "/in/g.json"));
}

TEST(Debouncer, StopDropsPendingBurstsForGood) {
  LogLines logs;
  Calls calls;
  auto debouncer = NewDebouncer(delay, calls.Handler());
  debouncer->Handle(event("/in/h.json", OpCreate));
  debouncer->Handle(event("/in/i.json", OpWrite));
  debouncer->Stop(); // no handler is running, so this returns at once
  // Outlasts the delay of both bursts, so a timer that survived Stop would have made its call by
  // now.
  waitSeveralDelays();
  EXPECT_EQ(calls.Count(), 0u);
  EXPECT_THAT(logs.Lines(), IsEmpty());
}

TEST(Debouncer, StopIsFinalAndMayBeRepeated) {
  LogLines logs;
  Calls calls;
  auto debouncer = NewDebouncer(delay, calls.Handler());
  debouncer->Stop();
  debouncer->Handle(event("/in/j.json", OpCreate));
  debouncer->Handle(event("/in/j.json", OpWrite));
  debouncer->Stop();
  waitSeveralDelays();
  EXPECT_EQ(calls.Count(), 0u);
  EXPECT_THAT(logs.Lines(), IsEmpty());
}

TEST(Debouncer, StopReturnsOnlyAfterRunningHandlerReturned) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  std::atomic<bool> returned{false};
  auto debouncer = NewDebouncer(delay, [&](const std::string &) {
    entered.store(true);
    released.wait();
    returned.store(true);
  });
  debouncer->Handle(event("/in/k.json", OpWrite));
  // The handler must be running before Stop is called. Otherwise Stop could simply drop the
  // pending burst and the test would prove nothing.
  ASSERT_TRUE(WaitFor([&] { return entered.load(); }));

  std::atomic<bool> stopReturned{false};
  // A plain bool will do: the stopper thread writes it, and it is read only after join.
  bool handlerDoneWhenStopReturned = false;
  std::thread stopper([&] {
    debouncer->Stop();
    handlerDoneWhenStopReturned = returned.load();
    stopReturned.store(true);
  });
  waitSeveralDelays();
  EXPECT_FALSE(stopReturned.load()) << "Stop returned while the handler was still running";
  // Must come before the join: Stop waits for the handler and the handler waits for this.
  release.set_value();
  stopper.join();
  EXPECT_TRUE(handlerDoneWhenStopReturned);
}

TEST(Debouncer, EventDuringHandlerStartsANewBurstBesideIt) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  auto debouncer = NewDebouncer(delay, [&](const std::string &) {
    if (started.fetch_add(1) == 0) {
      released.wait(); // the first call stays running while the second burst fires
    }
  });
  debouncer->Handle(event("/in/l.json", OpWrite));
  ASSERT_TRUE(WaitFor([&] { return started.load() == 1; }));
  debouncer->Handle(event("/in/l.json", OpWrite));
  // EXPECT and not ASSERT, so that a failure still reaches the release below and the first call
  // does not stay blocked.
  EXPECT_TRUE(WaitFor([&] { return started.load() == 2; }));
  release.set_value();
  debouncer->Stop();
  EXPECT_EQ(started.load(), 2);
}

TEST(Debouncer, ManyPathsFromSeveralThreads) {
  constexpr int paths = 40;
  Calls calls;
  // A longer quiet time, so the senders' rounds surely fall into one burst per path.
  auto debouncer = NewDebouncer(5 * delay, calls.Handler());
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        // Thread 1, for example, sends paths 1, 5, 9 up to 37. Each thread has ten paths of its
        // own, and repeats them in five rounds.
        for (int i = t; i < paths; i += 4) {
          debouncer->Handle(event("/in/" + std::to_string(i) + ".json", OpWrite));
        }
      }
    });
  }
  for (auto &sender : senders) {
    sender.join();
  }
  // At least, not exactly: a surplus call must reach the duplicate check below and not just time
  // out here.
  ASSERT_TRUE(WaitFor([&] { return calls.Count() >= paths; }));
  debouncer->Stop();
  auto seen = calls.Paths();
  // std::unique only finds neighbours that are equal, so the paths have to be sorted first.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << "a path was called twice";
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(paths));
}

} // namespace
} // namespace orvex
