#include "internal/file_table.hpp"
#include "platform/event_loop.hpp"
#include "support/log_lines.hpp"

#include <chrono>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace orvex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orvex::testing::LogLines;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr auto delay = 60ms;

WatchEvent event(std::string name, std::uint32_t op) {
  return WatchEvent{std::move(name), op};
}

// A table on a loop of its own; events are scripted at offsets from the start, and the loop
// runs on the test's thread, as the daemon's does on its main thread. A path passed on is
// taken by a job when `taken` says so; redeliveries and forgotten paths are recorded.
class Script {
public:
  explicit Script(FileTableSettings settings = {delay, 0ms, {}})
      : loop_(std::move(*EventLoop::Create())) {
    FileTable::Handlers handlers;
    handlers.quiet = [this](const std::string &path) {
      calls.push_back(path);
      times.push_back(Clock::now());
      if (calls.size() == quitAfterCalls_) {
        loop_->Quit();
      }
      return taken;
    };
    handlers.redeliver = [this](const std::string &path) {
      redelivered.push_back(path);
      return taken;
    };
    handlers.forget = [this](const std::string &path) { forgotten.push_back(path); };
    debouncer_ = std::make_unique<FileTable>(*loop_, settings, std::move(handlers));
  }

  void at(std::chrono::milliseconds offset, std::string path, std::uint32_t op) {
    loop_->After(offset, [this, path = std::move(path), op] {
      lastEvent = Clock::now();
      debouncer_->Event(event(path, op));
    });
  }
  void atDo(std::chrono::milliseconds offset, std::function<void()> what) {
    loop_->After(offset, std::move(what));
  }
  void runFor(std::chrono::milliseconds total) {
    loop_->After(total, [this] { loop_->Quit(); });
    loop_->Run();
  }
  // Runs until `count` calls were made, or for `limit` at most: a loaded machine may take long
  // to hand the debouncer many events, and then the deadlines come late.
  void runUntilCalls(std::size_t count, std::chrono::milliseconds limit) {
    quitAfterCalls_ = count;
    runFor(limit);
  }
  FileTable &debouncer() { return *debouncer_; }
  FileTable &table() { return *debouncer_; }

  bool taken = false;
  std::vector<std::string> calls;
  std::vector<std::string> redelivered;
  std::vector<std::string> forgotten;
  std::vector<Clock::time_point> times;
  Clock::time_point lastEvent;
  LogLines logs;

private:
  std::unique_ptr<EventLoop> loop_;
  std::unique_ptr<FileTable> debouncer_;
  std::size_t quitAfterCalls_ = 0;
};

TEST(FileTableQuiet, BurstGivesOneCallAfterQuiet) {
  Script script;
  for (int i = 0; i < 20; ++i) {
    script.at(i * delay / 10, "/in/a.json", OpWrite);
  }
  script.runFor(2 * delay + 4 * delay);
  // The burst lasted twice the delay, yet the call came only after it had been quiet.
  ASSERT_THAT(script.calls, ElementsAre("/in/a.json"));
  EXPECT_GE(script.times[0] - script.lastEvent, delay);
  const auto lines = script.logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("level=INFO msg=\"Debouncer: File event triggered\" "
                                  "file=/in/a.json\n"));
}

TEST(FileTableQuiet, CreateAndWritesFormOneBurst) {
  for (const std::uint32_t first : {OpCreate, OpCreate | OpWrite, OpCreate | OpChmod}) {
    SCOPED_TRACE(first);
    Script script;
    script.at(0ms, "/in/b.json", first);
    script.at(5ms, "/in/b.json", OpWrite);
    script.at(10ms, "/in/b.json", OpWrite | OpChmod);
    script.runFor(5 * delay);
    EXPECT_THAT(script.calls, ElementsAre("/in/b.json"));
  }
}

TEST(FileTableQuiet, EventsWithoutCreateOrWriteStartNoBurst) {
  Script script;
  for (const std::uint32_t op : {OpChmod, OpRename, OpRemove, OpRemove | OpRename | OpChmod}) {
    script.at(0ms, "/in/c.json", op);
  }
  script.runFor(4 * delay);
  EXPECT_THAT(script.calls, IsEmpty());
  EXPECT_THAT(script.logs.Lines(), IsEmpty());
}

TEST(FileTableQuiet, EventsWithoutCreateOrWriteDoNotProlongABurst) {
  Script script;
  script.at(0ms, "/in/d.json", OpWrite);
  // Attribute changes, renames and removals keep arriving; if they re-armed the timer, the
  // call would never come while they do.
  const std::uint32_t ops[] = {OpChmod, OpRename, OpRemove};
  for (int i = 1; i < 40; ++i) {
    script.at(i * delay / 10, "/in/d.json", ops[i % 3]);
  }
  script.runFor(5 * delay);
  EXPECT_THAT(script.calls, ElementsAre("/in/d.json"));
}

TEST(FileTableQuiet, PathsAreTimedApartAndPassedOnAsDelivered) {
  Script script;
  script.at(0ms, "/in/e.json", OpCreate);
  script.at(0ms, "/in/f.pdf", OpWrite);
  script.at(delay / 2, "/in/e.json", OpWrite);
  // Two spellings of one file are two bursts: nothing is normalised here.
  script.at(0ms, "/in//g.json", OpWrite);
  script.at(0ms, "/in/g.json", OpWrite);
  script.runFor(4 * delay);
  EXPECT_THAT(script.calls,
              UnorderedElementsAre("/in/e.json", "/in/f.pdf", "/in//g.json", "/in/g.json"));
  // e.json was prolonged: it comes last.
  EXPECT_EQ(script.calls.back(), "/in/e.json");
}

TEST(FileTableQuiet, StopDropsPendingBurstsForGoodAndMayBeRepeated) {
  Script script;
  script.at(0ms, "/in/h.json", OpCreate);
  script.at(0ms, "/in/i.json", OpWrite);
  script.atDo(delay / 2, [&script] {
    EXPECT_EQ(script.table().size(), 2u);
    script.table().Stop();
    EXPECT_EQ(script.table().size(), 0u);
  });
  script.at(delay / 2 + 1ms, "/in/j.json", OpCreate);
  script.atDo(delay, [&script] { script.table().Stop(); });
  script.runFor(4 * delay);
  EXPECT_THAT(script.calls, IsEmpty());
  EXPECT_THAT(script.logs.Lines(), IsEmpty());
}

TEST(FileTableQuiet, EventAfterTheCallStartsANewBurst) {
  Script script;
  script.at(0ms, "/in/l.json", OpWrite);
  script.at(2 * delay, "/in/l.json", OpWrite);
  script.runFor(5 * delay);
  EXPECT_THAT(script.calls, ElementsAre("/in/l.json", "/in/l.json"));
}

TEST(FileTableQuiet, TenThousandPathsOneCallEach) {
  constexpr int paths = 10000;
  Script script;
  // Every path is written twice within its quiet time: one timer each, re-armed once.
  for (int round = 0; round < 2; ++round) {
    script.atDo(std::chrono::milliseconds(round * 5), [&script] {
      for (int i = 0; i < paths; ++i) {
        script.table().Event(event("/in/" + std::to_string(i) + ".json", OpWrite));
      }
      EXPECT_EQ(script.table().size(), static_cast<std::size_t>(paths));
    });
  }
  script.runUntilCalls(paths, 60s);
  EXPECT_EQ(script.table().size(), 0u);
  auto seen = script.calls;
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << "a path was called twice";
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(paths));
}

// What a job of the table's makes of a path, until nothing of the path is left.
TEST(FileTableLife, AFileGoneInItsQuietTimeIsPassedOnThenForgottenWithoutARedelivery) {
  for (const std::uint32_t away : {OpRemove, OpRename}) {
    SCOPED_TRACE(away);
    Script script({delay, 0ms, {2 * delay, 8 * delay}});
    script.taken = true;
    script.at(0ms, "/in/a.json", OpCreate);
    script.at(delay / 4, "/in/a.json", away);
    // The job fails on the missing file and gives up, as an outage's would.
    script.atDo(2 * delay, [&script] {
      EXPECT_EQ(script.table().size(), 1u);
      script.table().JobEnded("/in/a.json", FileTable::Ended::GaveUp, 1);
    });
    script.runFor(6 * delay);
    EXPECT_THAT(script.calls, ElementsAre("/in/a.json"));
    EXPECT_THAT(script.forgotten, ElementsAre("/in/a.json"));
    EXPECT_THAT(script.redelivered, IsEmpty());
    EXPECT_EQ(script.table().size(), 0u);
  }
}

TEST(FileTableLife, AGiveUpIsRedeliveredAfterDoublingWaitsUnlessTheFileGoesMeanwhile) {
  Script script({delay, 0ms, {delay, 2 * delay}});
  script.taken = true;
  script.at(0ms, "/in/kept.json", OpCreate);
  script.at(0ms, "/in/gone.json", OpCreate);
  script.atDo(2 * delay, [&script] {
    script.table().JobEnded("/in/kept.json", FileTable::Ended::GaveUp, 1);
    script.table().JobEnded("/in/gone.json", FileTable::Ended::GaveUp, 1);
  });
  // Gone while it waits for its redelivery: dropped at once.
  script.at(2 * delay + delay / 2, "/in/gone.json", OpRemove);
  script.atDo(2 * delay + delay / 2,
              [&script] { EXPECT_THAT(script.forgotten, ElementsAre("/in/gone.json")); });
  script.atDo(4 * delay, [&script] {
    EXPECT_THAT(script.redelivered, ElementsAre("/in/kept.json"));
    script.table().JobEnded("/in/kept.json", FileTable::Ended::GaveUp, 2);
  });
  script.runFor(7 * delay);
  EXPECT_THAT(script.redelivered, ElementsAre("/in/kept.json", "/in/kept.json"));
  EXPECT_THAT(script.forgotten, ElementsAre("/in/gone.json"));
  EXPECT_EQ(script.table().size(), 1u) << "kept.json waits for its next redelivery";
}

TEST(FileTableLife, RedeliveriesFollowTheApiBackAndWhatABusyServerAsks) {
  // Waits far longer than the test: only the catch-up, a probe or Retry-After brings a try.
  FileTableSettings settings{
      delay,
      0ms,
      {.firstWait = 1h, .longestWait = 2h, .probeWait = 3 * delay, .catchUpSpread = delay}};
  Script script(settings);
  script.taken = true;
  for (const char *path : {"/in/a.json", "/in/b.json", "/in/c.json"}) {
    script.at(0ms, path, OpCreate);
  }
  script.atDo(2 * delay, [&script] {
    script.table().JobEnded("/in/a.json", FileTable::Ended::GaveUp, 3);
    script.table().JobEnded("/in/b.json", FileTable::Ended::GaveUp, 3);
    // A redelivery answered "Retry-After: 0": tried again at once, not an hour later.
    script.table().JobEnded("/in/c.json", FileTable::Ended::GaveUp, 3, 0ms);
  });
  script.atDo(2 * delay + delay / 2, [&script] {
    EXPECT_THAT(script.redelivered, ElementsAre("/in/c.json"));
    script.redelivered.clear();
    // c got through: the API is back, and the two waiting an hour follow within the spread.
    script.table().JobEnded("/in/c.json", FileTable::Ended::Done);
    script.table().ApiAnswered();
  });
  script.atDo(4 * delay, [&script] {
    EXPECT_THAT(script.redelivered, UnorderedElementsAre("/in/a.json", "/in/b.json"));
  });
  script.runFor(4 * delay);
}

TEST(FileTableLife, WhileFilesWaitTheOneDueFirstIsProbedWithinTheProbeWait) {
  FileTableSettings settings{
      delay,
      0ms,
      {.firstWait = 1h, .longestWait = 2h, .probeWait = 2 * delay, .catchUpSpread = delay}};
  Script script(settings);
  script.taken = true;
  script.at(0ms, "/in/a.json", OpCreate);
  script.atDo(2 * delay,
              [&script] { script.table().JobEnded("/in/a.json", FileTable::Ended::GaveUp, 1); });
  // A probe comes between half and all of its wait after the give-up.
  script.runFor(2 * delay + 2 * delay + delay / 2);
  EXPECT_THAT(script.redelivered, ElementsAre("/in/a.json"));
}

TEST(FileTableLife, EventsDuringAJobPassThePathOnAgainOnceQuietAndAfterTheJob) {
  Script script;
  script.taken = true;
  script.at(0ms, "/in/b.json", OpCreate);
  script.at(2 * delay, "/in/b.json", OpWrite); // the job runs
  // The job ends before the second burst is over: the burst still passes it on.
  script.atDo(2 * delay + delay / 2, [&script] {
    script.table().JobEnded("/in/b.json", FileTable::Ended::Done);
    EXPECT_EQ(script.table().size(), 1u);
  });
  script.atDo(4 * delay,
              [&script] { script.table().JobEnded("/in/b.json", FileTable::Ended::Done); });
  script.runFor(5 * delay);
  EXPECT_THAT(script.calls, ElementsAre("/in/b.json", "/in/b.json"));
  EXPECT_THAT(script.forgotten, IsEmpty());
  EXPECT_EQ(script.table().size(), 0u);
}

} // namespace
} // namespace orvex
