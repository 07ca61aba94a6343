// The daemon's health: the text the node exporter reads, the status line, the file that holds
// the text (replaced whole, readable by the exporter's user), and the reporter that keeps both
// up to date without waking an idle daemon. The figures behind them are the delivery view's
// (delivery_test) and the daemon's (daemon_test).
#include "internal/daemon.hpp"
#include "internal/health.hpp"
#include "support/event_loop_access.hpp"
#include "support/notify_listener.hpp"
#include "support/testing.hpp"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace orvex {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::TempDir;
using testing::WaitFor;

// The per-state counts live in an array indexed by the enumerator's value, so a state has to be
// cast before it can select its slot.
std::size_t at(DeliveryState state) {
  return static_cast<std::size_t>(state);
}

// A fixed set of figures shared by the rendering, status line and reporter tests. The version
// holds a quote, a backslash and a line feed, the three characters a label value must escape. The
// empty state is not set, so the rendered text also shows a count of 0.
Health example() {
  Health health;
  health.version = "1.4.0-\"rc1\"\\build\n2";
  health.startTime = 1797400000;
  health.delivery.files[at(DeliveryState::Present)] = 3;
  health.delivery.files[at(DeliveryState::Pending)] = 2;
  health.delivery.files[at(DeliveryState::Delivered)] = 1234;
  health.delivery.files[at(DeliveryState::Rejected)] = 5;
  health.delivery.files[at(DeliveryState::TooLarge)] = 1;
  health.delivery.oldestPending = 1797426000;
  health.delivery.lastDelivery = 1797426333;
  health.delivery.lastFailure = 1797420000;
  health.delivery.ledgerWritable = true;
  health.uploads.delivered = 17;
  health.uploads.rejected = 2;
  health.uploads.tooLarge = 1;
  health.uploads.gaveUp = 1;
  health.uploads.failedAttempts = 9;
  health.watchedDirectoriesMissing = 1;
  return health;
}

// The whole text is compared, so the order of the series, the wording of the help and the final
// line feed are all pinned. Inside the raw literal, \" and \n are two characters each: that is the
// escaped form of the single characters in the version.
TEST(HealthText, EverySeriesWithHelpAndTypeAndTheVersionEscaped) {
  EXPECT_EQ(RenderHealth(example()),
            R"(# HELP orvex_connect_info The running orvex-connect's version.
# TYPE orvex_connect_info gauge
orvex_connect_info{version="1.4.0-\"rc1\"\\build\n2"} 1
# HELP orvex_connect_start_time_seconds When the daemon started, in Unix seconds.
# TYPE orvex_connect_start_time_seconds gauge
orvex_connect_start_time_seconds 1797400000
# HELP orvex_connect_files Watched files in the delivery ledger, by state.
# TYPE orvex_connect_files gauge
orvex_connect_files{state="present"} 3
orvex_connect_files{state="pending"} 2
orvex_connect_files{state="delivered"} 1234
orvex_connect_files{state="rejected"} 5
orvex_connect_files{state="too_large"} 1
orvex_connect_files{state="empty"} 0
# HELP orvex_connect_oldest_pending_timestamp_seconds Since when the oldest pending file has waited, in Unix seconds; 0 when none is pending.
# TYPE orvex_connect_oldest_pending_timestamp_seconds gauge
orvex_connect_oldest_pending_timestamp_seconds 1797426000
# HELP orvex_connect_last_delivery_timestamp_seconds When a file was last delivered, in Unix seconds; 0 when none was.
# TYPE orvex_connect_last_delivery_timestamp_seconds gauge
orvex_connect_last_delivery_timestamp_seconds 1797426333
# HELP orvex_connect_last_failure_timestamp_seconds When a file was last rejected, too large or given up after its attempts, in Unix seconds; 0 when none was.
# TYPE orvex_connect_last_failure_timestamp_seconds gauge
orvex_connect_last_failure_timestamp_seconds 1797420000
# HELP orvex_connect_uploads_total Files whose upload ended since the daemon started: delivered, rejected by the server, or too large to send.
# TYPE orvex_connect_uploads_total counter
orvex_connect_uploads_total{result="delivered"} 17
orvex_connect_uploads_total{result="rejected"} 2
orvex_connect_uploads_total{result="too_large"} 1
# HELP orvex_connect_failed_attempts_total Upload attempts that failed since the daemon started, each one logged "Upload attempt failed".
# TYPE orvex_connect_failed_attempts_total counter
orvex_connect_failed_attempts_total 9
# HELP orvex_connect_ledger_writable 1 while the delivery ledger takes changes; 0 while it is missing or cannot be written, and changes are kept in memory.
# TYPE orvex_connect_ledger_writable gauge
orvex_connect_ledger_writable 1
# HELP orvex_connect_watched_directories_missing Watched directories that are gone, waiting to reappear.
# TYPE orvex_connect_watched_directories_missing gauge
orvex_connect_watched_directories_missing 1
)");
}

TEST(HealthText, WhatNeverHappenedIsZero) {
  // Nothing but the version is set, so the optional times are empty and the ledger flag still has
  // its default. Both must come out as 0 rather than be left out of the text.
  Health health;
  health.version = "v1.3.0";
  const std::string text = RenderHealth(health);
  // Each expected line ends in a line feed, which pins the value to exactly 0 and not to a number
  // that merely begins with it.
  for (const char *line :
       {"orvex_connect_oldest_pending_timestamp_seconds 0\n",
        "orvex_connect_last_delivery_timestamp_seconds 0\n",
        "orvex_connect_last_failure_timestamp_seconds 0\n",
        "orvex_connect_files{state=\"empty\"} 0\n", "orvex_connect_ledger_writable 0\n"}) {
    EXPECT_THAT(text, HasSubstr(line));
  }
}

TEST(HealthText, LabelValuesEscapeBackslashQuoteAndLineFeedOnly) {
  // Each case pairs a raw value with its escaped form, both written as C++ literals: "a\\b" is the
  // three characters a, backslash, b, and its result has four. Tabs and non-ASCII letters must
  // pass through unchanged.
  const struct {
    std::string_view value;
    std::string_view escaped;
  } cases[] = {
      {"v1.3.0", "v1.3.0"},
      {"a\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines"},
      {"\\n", "\\\\n"}, // a backslash before an n stays two characters
      {"tab\tand ünïcode", "tab\tand ünïcode"},
      {"", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(EscapeLabelValue(c.value), c.escaped);
  }
}

// Local time in a zone of the test's choosing for the test's life.
class LocalZone {
public:
  // The old value is copied into a string because the setenv call below may overwrite or free what
  // getenv pointed to. The C library takes up the new zone at tzset.
  explicit LocalZone(const char *zone) {
    if (const char *old = std::getenv("TZ")) {
      old_ = old;
    }
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // Puts the variable back as it was, then runs tzset again so that later tests in this process
  // convert times in the original zone.
  ~LocalZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

private:
  // Empty when TZ was not set at all, which differs from TZ set to an empty value: the first is
  // restored by unsetting it, the second by setting it again.
  std::optional<std::string> old_;
};

TEST(StatusLine, DeliveredPendingAndTheLastDeliveryInLocalTime) {
  // The zone is spelled out as a rule, so the test needs no time zone database. The last delivery,
  // 1797426333, is 13:05:33 UTC on 16 December 2026; winter time there is one hour ahead, which
  // gives 14:05:33.
  const LocalZone berlin("CET-1CEST,M3.5.0,M10.5.0/3");
  Health health = example();
  health.delivery.files[at(DeliveryState::Pending)] = 0;
  EXPECT_EQ(StatusLine(health), "Delivered 1234, pending 0, last delivery 2026-12-16 14:05:33");
  // Without a last delivery the line must say "never" instead of formatting a time of zero as a
  // date in 1970.
  health.delivery.lastDelivery.reset();
  health.delivery.files[at(DeliveryState::Delivered)] = 0;
  health.delivery.files[at(DeliveryState::Pending)] = 3;
  EXPECT_EQ(StatusLine(health), "Delivered 0, pending 3, last delivery never");
}

TEST(TextfileDir, TheVariableNamesItElseTheFixedDirectoryWhenItExists) {
  const TempDir dir;
  const std::string missing = dir / "missing";
  // The environment belongs to the whole process, so the value found here is kept and put back
  // after the cases.
  std::optional<std::string> old;
  if (const char *value = std::getenv("ORVEX_TEXTFILE_DIR")) {
    old = value;
  }
  // A variable that is set wins, and its directory is not required to exist. An unset or empty
  // variable falls back to the fixed path, which counts only if it is an existing directory; a
  // missing path or a regular file gives an empty result.
  const struct {
    const char *variable; // nullptr: unset
    std::string fixed;
    std::string expected;
  } cases[] = {
      {"/srv/textfiles", dir.path(), "/srv/textfiles"},
      {nullptr, dir.path(), dir.path()},
      {"", dir.path(), dir.path()},
      {nullptr, missing, ""},
      {nullptr, dir / "file", ""},
  };
  // The table above only holds the path of this file. It has to be created before the loop, or the
  // last case would repeat the missing path instead of testing a regular file.
  testing::WriteFile(dir / "file", "not a directory");
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.variable ? c.variable : "(unset)") + " " + c.fixed);
    if (c.variable != nullptr) {
      ::setenv("ORVEX_TEXTFILE_DIR", c.variable, 1);
    } else {
      ::unsetenv("ORVEX_TEXTFILE_DIR");
    }
    EXPECT_EQ(TextfileDirFromEnvironment(c.fixed), c.expected);
  }
  if (old) {
    ::setenv("ORVEX_TEXTFILE_DIR", old->c_str(), 1);
  } else {
    ::unsetenv("ORVEX_TEXTFILE_DIR");
  }
}

// What happened to the names in one directory, from inotify.
class DirectoryEvents {
public:
  // Events are recorded from construction on, so where a test creates this object decides whether
  // an earlier write is counted. The descriptor does not block, which lets take() stop when the
  // queue is empty instead of waiting for the next event.
  explicit DirectoryEvents(const std::string &dir)
      : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    ::inotify_add_watch(fd_.get(), dir.c_str(),
                        IN_CREATE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE |
                            IN_ATTRIB | IN_OPEN);
  }

  // The name is empty when the event concerns the watched directory itself and not an entry in it.
  struct Event {
    std::uint32_t mask;
    std::string name;
  };

  // Every event so far.
  std::vector<Event> take() {
    std::vector<Event> events;
    // The buffer is read through inotify_event pointers, so it needs that type's alignment. It has
    // room for many events per read, and the loop reads again until nothing is left.
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n <= 0) {
        return events;
      }
      // Records vary in length: a fixed header followed by len bytes of name, padded with NULs.
      // Stepping by the header size alone would land inside the name. Building the string from the
      // pointer stops at the first NUL and so drops the padding.
      for (ssize_t at = 0; at < n;) {
        const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
        events.push_back({event->mask, event->len > 0 ? std::string(event->name) : ""});
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  // How many times `name` was renamed into place.
  static std::size_t arrivals(const std::vector<Event> &events, std::string_view name) {
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [name](const Event &e) {
          return (e.mask & IN_MOVED_TO) != 0 && e.name == name;
        }));
  }

private:
  fs::Fd fd_;
};

TEST(HealthFile, ReplacedByARenameFromAHiddenNameInTheSameDirectory) {
  const TempDir dir;
  DirectoryEvents events(dir.path());
  ASSERT_TRUE(WriteHealthFile(dir.path(), "first 1\n"));
  ASSERT_TRUE(WriteHealthFile(dir.path(), "second 2\n"));

  // The events are taken before the test reads the file and lists the directory, because those
  // opens would be recorded too and fail the checks below.
  const auto seen = events.take();
  EXPECT_EQ(testing::ReadFile(dir / "orvex-connect.prom"), "second 2\n");
  EXPECT_EQ(DirectoryEvents::arrivals(seen, "orvex-connect.prom"), 2u);
  for (const auto &event : seen) {
    SCOPED_TRACE(event.name);
    if (event.name == "orvex-connect.prom") {
      // Never opened or written in place: only ever renamed over.
      EXPECT_EQ(event.mask & ~IN_MOVED_TO, 0u);
    } else {
      // The temporary is hidden and does not end in .prom, so the collector never reads it.
      EXPECT_TRUE(event.name.starts_with(".orvex-connect.prom."));
      EXPECT_FALSE(event.name.ends_with(".prom"));
    }
  }
  // Nothing else is left in the directory.
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"orvex-connect.prom"});
}

TEST(HealthFile, AReaderNeverSeesAPartialFile) {
  const TempDir dir;
  // Large enough that writing one takes several system calls.
  const std::string versions[] = {std::string(256 * 1024, 'a') + "\n",
                                  std::string(192 * 1024, 'b') + "\n"};
  // A first version is in place before the reader starts, so a missing file cannot be mistaken for
  // a partial one.
  ASSERT_TRUE(WriteHealthFile(dir.path(), versions[0]));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  // The two versions differ in both letter and length, so a truncated file or a mix of the two
  // equals neither and is counted here.
  std::atomic<int> partial{0};
  std::thread reader([&] {
    while (!done) {
      const std::string seen = testing::ReadFile(dir / "orvex-connect.prom");
      partial += seen != versions[0] && seen != versions[1];
      ++reads;
    }
  });
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(WriteHealthFile(dir.path(), versions[i % 2]));
  }
  // The 300 writes may be over before the reader has had much time to run. Waiting for more than
  // 50 reads keeps the test from passing without having looked.
  EXPECT_TRUE(WaitFor([&] { return reads > 50; }));
  done = true;
  // The thread uses this function's locals by reference, so it must end before they go out of
  // scope, and before the final count is compared.
  reader.join();
  EXPECT_EQ(partial, 0) << "of " << reads << " reads";
}

TEST(HealthFile, Mode0644WhateverTheUmask) {
  const TempDir dir;
  for (const mode_t mask : {mode_t{077}, mode_t{027}, mode_t{0}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    // The mask is process-wide, so it is restored before the assertions, which may leave the test
    // early. A file created with mode 0666 would end up as 0600 under 077 and as 0 under 0777, yet
    // 0644 is expected each time.
    const mode_t old = ::umask(mask);
    const Status written = WriteHealthFile(dir.path(), "x 1\n");
    ::umask(old);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(testing::ModeOf(dir / "orvex-connect.prom"), 0644u);
  }
}

TEST(HealthFile, AFailedWriteLeavesNoTemporaryBehind) {
  const TempDir dir;
  // A directory where the file should be: the rename fails.
  std::filesystem::create_directories(dir / "orvex-connect.prom/inside");
  const Status written = WriteHealthFile(dir.path(), "x 1\n");
  ASSERT_FALSE(written);
  // The message must name the step that failed, which shows that the write got as far as the
  // rename and that there was a temporary to clean up.
  EXPECT_THAT(written.error().message(), HasSubstr("rename"));
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"orvex-connect.prom"});
  // The writer does not create the directory it is given; a missing one is an error.
  EXPECT_FALSE(WriteHealthFile(dir / "missing", "x 1\n"));
}

// A reporter on a loop of its own, run on the test's thread as the daemon runs its loop.
class Reporting : public ::testing::Test {
protected:
  // Tests with steady changes rely on the sizes of these two: changes 5 ms apart never leave a
  // pause of 10 ms, while changes 30 ms apart always ask for one.
  static constexpr auto interval = 150ms;
  static constexpr auto settle = 10ms;

  void SetUp() override { loop = std::move(*EventLoop::Create()); }

  // Builds the reporter without starting it, so a test can first set up its event watch. The
  // callback notes the time of each request and returns a copy of the current figures, so `asked`
  // counts reports even when they lead to no write.
  void make(std::string textfileDir, const Notifier &notifier = disabled,
            std::chrono::nanoseconds every = interval, std::chrono::nanoseconds pause = settle) {
    reporter = std::make_unique<HealthReporter>(
        *loop, std::move(textfileDir), notifier, every,
        [this] {
          asked.push_back(EventLoop::Clock::now());
          return figures;
        },
        pause);
  }

  void runFor(std::chrono::milliseconds time) {
    loop->After(time, [this] { loop->Quit(); });
    loop->Run();
  }

  // Runs the loop until the file holds the figures (as they are then).
  bool runUntilWritten(std::chrono::milliseconds timeout = 5s) {
    // Ends the run if the figures never arrive. It is cancelled after the run, since it would
    // otherwise show up as a pending timer and could quit a later run too early.
    const auto end = loop->After(timeout, [this] { loop->Quit(); });
    // Compares the file and, while it differs, schedules itself again one millisecond later, so
    // the reporter's own timers get their turn in between.
    std::function<void()> check = [&] {
      if (file() == RenderHealth(figures)) {
        loop->Quit();
      } else {
        loop->After(1ms, check);
      }
    };
    check();
    loop->Run();
    loop->Cancel(end);
    return file() == RenderHealth(figures);
  }

  // A missing file reads as an empty string, so callers can compare without checking for existence
  // first.
  std::string file() const {
    const std::string path = dir / "orvex-connect.prom";
    return testing::Exists(path) ? testing::ReadFile(path) : std::string();
  }

  // Static because it serves as a default argument of make(), which cannot name a non-static
  // member.
  inline static const Notifier disabled{std::string()};
  TempDir dir;
  std::unique_ptr<EventLoop> loop;
  Health figures = example();
  std::vector<EventLoop::Clock::time_point> asked;
  // Declared last and therefore destroyed first, while the loop and the figures its callback uses
  // still exist.
  std::unique_ptr<HealthReporter> reporter;
};

TEST_F(Reporting, ManyChangesMakeAtMostOneWritePerIntervalAndTheLastFiguresArrive) {
  make(dir.path());
  DirectoryEvents events(dir.path());
  reporter->Start();
  EXPECT_EQ(file(), RenderHealth(figures)) << "written at start";
  // A change every 5 ms (less than the pause that counts as a stop) for six intervals.
  constexpr int changes = 180;
  // Taken after Changed() returns, so a report made inside that call would be earlier than this
  // time. The last report must not be earlier, which proves that it saw the final change.
  EventLoop::Clock::time_point lastChange;
  for (int i = 1; i <= changes; ++i) {
    loop->After(i * 5ms, [&] {
      ++figures.uploads.delivered;
      reporter->Changed();
      lastChange = EventLoop::Clock::now();
    });
  }
  // 180 changes at 5 ms take 900 ms, and three more intervals make 1350 ms. That is nine intervals
  // of 150 ms, so at most 11 writes are allowed below.
  const auto duration = changes * 5ms + 3 * interval;
  runFor(duration);

  EXPECT_EQ(file(), RenderHealth(figures)) << "the last change is written";
  const std::size_t writes = DirectoryEvents::arrivals(events.take(), "orvex-connect.prom");
  EXPECT_GE(writes, 4u) << "written while the changes go on, not only after them";
  EXPECT_LE(writes, 2 + static_cast<std::size_t>(duration / interval));
  ASSERT_GE(asked.size(), 2u);
  // The gap before the last report is left out, since that one may come as soon as the changes
  // stop, without waiting for a full interval.
  for (std::size_t i = 1; i + 1 < asked.size(); ++i) {
    EXPECT_GE(asked[i] - asked[i - 1], interval) << "report " << i;
  }
  EXPECT_GE(asked.back(), lastChange) << "the final report comes once the changes stop";
  EXPECT_EQ(testing::EventLoopAccess::PendingTimers(*loop), 0u)
      << "nothing armed once everything is reported";
}

TEST_F(Reporting, ChangesThatPauseOftenAreWrittenAFewTimesThenPacedByTheInterval) {
  constexpr auto every = 300ms;
  make(dir.path(), disabled, every);
  DirectoryEvents events(dir.path());
  reporter->Start();
  // Each change pauses longer than `settle`: without pacing every one would be written.
  constexpr int changes = 40;
  for (int i = 1; i <= changes; ++i) {
    loop->After(i * 30ms, [this] {
      ++figures.uploads.rejected;
      reporter->Changed();
    });
  }
  const auto duration = changes * 30ms;
  runFor(duration);
  // The last change is due at 1200 ms, the very moment the run above ends, so its write may still
  // be outstanding.
  EXPECT_TRUE(runUntilWritten()) << "the last change is written";
  const std::size_t writes = DirectoryEvents::arrivals(events.take(), "orvex-connect.prom");
  // 1200 ms hold four intervals of 300 ms, so the limit is the burst plus five, far fewer than a
  // write for each of the 40 changes.
  EXPECT_LE(writes, HealthBurst + 1 + static_cast<std::size_t>(duration / every)) << writes;
  EXPECT_GE(writes, static_cast<std::size_t>(duration / every)) << writes;
  EXPECT_EQ(testing::EventLoopAccess::PendingTimers(*loop), 0u);
}

TEST_F(Reporting, WhatFollowsTheFirstChangeIsWrittenWhenTheChangesPauseNotAnIntervalLater) {
  // An interval far longer than the test: whatever is written did not wait for it.
  make(dir.path(), disabled, std::chrono::hours(1));
  DirectoryEvents events(dir.path());
  reporter->Start();
  // A file arrives (pending), its upload fails once, then it is delivered.
  figures.delivery.files[at(DeliveryState::Pending)] = 1;
  reporter->Changed();
  // Two milliseconds are less than the settling pause, so this change and the one before it belong
  // to the same write.
  loop->After(2ms, [this] {
    ++figures.uploads.failedAttempts;
    reporter->Changed();
  });
  ASSERT_TRUE(runUntilWritten()) << "the pending file";
  figures.delivery.files[at(DeliveryState::Pending)] = 0;
  ++figures.delivery.files[at(DeliveryState::Delivered)];
  figures.delivery.lastDelivery = 1797426400;
  reporter->Changed();
  ASSERT_TRUE(runUntilWritten()) << "the delivery";
  EXPECT_EQ(DirectoryEvents::arrivals(events.take(), "orvex-connect.prom"), 3u)
      << "at start, once the arrival's changes paused, and the delivery";
  EXPECT_EQ(testing::EventLoopAccess::PendingTimers(*loop), 0u);
}

TEST_F(Reporting, NothingChangedNothingWrittenAndNothingArmed) {
  make(dir.path());
  reporter->Start();
  // Watching begins after the start, so the first write is not among the events and the expected
  // count is 0.
  DirectoryEvents events(dir.path());
  runFor(3 * interval);
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(testing::EventLoopAccess::PendingTimers(*loop), 0u);

  // A change that leaves every figure as it was is reported to nobody.
  reporter->Changed();
  runFor(3 * interval);
  EXPECT_EQ(DirectoryEvents::arrivals(events.take(), "orvex-connect.prom"), 0u);
  EXPECT_EQ(testing::EventLoopAccess::PendingTimers(*loop), 0u);
}

TEST_F(Reporting, AChangeAfterAQuietIntervalIsWrittenAtOnce) {
  make(dir.path(), disabled, interval, interval); // a pause as long as the interval
  reporter->Start();
  // Two quiet intervals pass first, so the next change has no recent report to keep its distance
  // from.
  runFor(2 * interval);
  ++figures.uploads.rejected;
  reporter->Changed();
  // Well within an interval, and the loop serves due timers in the order of their deadlines.
  runFor(interval / 3);
  EXPECT_EQ(file(), RenderHealth(figures));
  // One request at the start and one for the change. The run lasted 50 ms, while waiting for a
  // pause would have taken 150 ms.
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(Reporting, StopRemovesTheFileAndLaterChangesAreNotWritten) {
  make(dir.path());
  reporter->Start();
  ++figures.uploads.delivered;
  reporter->Changed(); // waits for the interval
  reporter->Stop();
  EXPECT_FALSE(testing::Exists(dir / "orvex-connect.prom"));
  EXPECT_EQ(testing::EventLoopAccess::PendingTimers(*loop), 0u);
  reporter->Changed();
  runFor(2 * interval);
  EXPECT_FALSE(testing::Exists(dir / "orvex-connect.prom"));
  // Only the start asked for figures: stopping drops the waiting change instead of reporting it
  // first.
  EXPECT_EQ(asked.size(), 1u);
}

TEST_F(Reporting, StatusLineIsSentAtStartAndWhenItChanges) {
  const testing::NotifyListener manager(dir / "notify");
  const Notifier notifier(manager.path());
  // No directory is given, so the status line is the only output under test.
  make("", notifier);
  reporter->Start();
  EXPECT_EQ(manager.receive(5s), "STATUS=" + StatusLine(figures));

  ++figures.uploads.failedAttempts; // not on the status line: nothing to send
  reporter->Changed();
  runFor(2 * interval);
  EXPECT_EQ(manager.receive(0ms), std::nullopt);

  ++figures.delivery.files[at(DeliveryState::Delivered)];
  reporter->Changed();
  runFor(2 * interval);
  EXPECT_EQ(manager.receive(5s), "STATUS=" + StatusLine(figures));
  EXPECT_THAT(StatusLine(figures), HasSubstr("Delivered 1235,"));
  // The changed line must have been sent once, with no repeat queued behind it.
  EXPECT_EQ(manager.receive(0ms), std::nullopt);
}

TEST_F(Reporting, WithNobodyToTellNothingIsEverArmed) {
  make("");
  reporter->Start();
  reporter->Changed();
  EXPECT_EQ(testing::EventLoopAccess::PendingTimers(*loop), 0u);
  // With neither a directory nor a manager to tell, the figures are not even requested at the
  // start.
  EXPECT_TRUE(asked.empty());
}

} // namespace
} // namespace orvex
