#include "platform/watcher.hpp"
#include "support/testing.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <stop_token>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace orvex {
namespace {

using namespace std::chrono_literals;
using orvex::testing::TempDir;
using orvex::testing::WriteFile;
using ::testing::HasSubstr;
using Kind = WatchItem::Kind;

constexpr auto deadline = 5s;

std::unique_ptr<Watcher> newWatcher() {
  auto watcher = Watcher::Create();
  EXPECT_TRUE(watcher) << watcher.error().message();
  return watcher ? std::move(*watcher) : nullptr;
}

// Next, cancelled when `timeout` passes without anything ready.
WatchItem nextWithin(Watcher &watcher, std::chrono::milliseconds timeout) {
  std::stop_source expired;
  std::jthread alarm([&expired, timeout](std::stop_token done) {
    std::mutex mu;
    std::condition_variable_any never;
    std::unique_lock lock(mu);
    never.wait_for(lock, done, timeout, [] { return false; });
    if (!done.stop_requested()) {
      expired.request_stop();
    }
  });
  return watcher.Next(expired.get_token());
}

// Reads events until one with `name` and exactly `op` arrives; returns the events read, the
// match last. Fails the test on an error, a close or the deadline.
std::vector<WatchEvent> readUntil(Watcher &watcher, const std::string &name, std::uint32_t op) {
  std::vector<WatchEvent> seen;
  for (;;) {
    WatchItem item = nextWithin(watcher, deadline);
    if (item.kind != Kind::Event) {
      ADD_FAILURE() << "no event " << name << " op=" << op << " (got kind "
                    << static_cast<int>(item.kind) << ")";
      return seen;
    }
    seen.push_back(item.event);
    if (item.event.name == name && item.event.op == op) {
      return seen;
    }
  }
}

void appendTo(const std::string &path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

TEST(Watcher, FileOperationsMapToOps) {
  const TempDir dir;
  const TempDir elsewhere;
  WriteFile(elsewhere / "incoming.json", "{}");
  auto watcher = newWatcher();
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(watcher->Add(dir.path()));

  const struct {
    const char *step;
    std::function<void()> action;
    std::string name;
    std::uint32_t op;
  } steps[] = {
      {"create", [&] { ::close(::open((dir / "a.json").c_str(), O_CREAT | O_WRONLY, 0644)); },
       dir / "a.json", OpCreate},
      {"write", [&] { appendTo(dir / "a.json", "{}"); }, dir / "a.json", OpWrite},
      {"chmod", [&] { ::chmod((dir / "a.json").c_str(), 0600); }, dir / "a.json", OpChmod},
      {"rename away", [&] { std::rename((dir / "a.json").c_str(), (dir / "b.json").c_str()); },
       dir / "a.json", OpRename},
      {"renamed to", [] {}, dir / "b.json", OpCreate},
      {"remove", [&] { ::unlink((dir / "b.json").c_str()); }, dir / "b.json", OpRemove},
      {"move in",
       [&] { std::rename((elsewhere / "incoming.json").c_str(), (dir / "in.json").c_str()); },
       dir / "in.json", OpCreate},
      {"move out",
       [&] { std::rename((dir / "in.json").c_str(), (elsewhere / "out.json").c_str()); },
       dir / "in.json", OpRename},
      {"create directory", [&] { ::mkdir((dir / "sub").c_str(), 0755); }, dir / "sub", OpCreate},
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(s.step);
    s.action();
    readUntil(*watcher, s.name, s.op);
  }
}

TEST(Watcher, EntriesOfSubdirectoriesAreNotReported) {
  const TempDir dir;
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  auto watcher = newWatcher();
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(watcher->Add(dir.path()));
  WriteFile(dir / "sub/inner.json", "{}");
  ::unlink((dir / "sub/inner.json").c_str());
  WriteFile(dir / "marker", "");
  // Everything up to the marker's creation came from the directory's own entries.
  for (const WatchEvent &event : readUntil(*watcher, dir / "marker", OpCreate)) {
    EXPECT_THAT(event.name, ::testing::Not(HasSubstr("inner")));
  }
}

TEST(Watcher, NamesUseTheDirectoryAsRegistered) {
  const TempDir dir;
  ASSERT_EQ(::mkdir((dir / "in").c_str(), 0755), 0);
  auto watcher = newWatcher();
  ASSERT_TRUE(watcher);
  // No cleaning: the event names start with the text that was registered.
  const std::string registered = dir.path() + "/./in";
  ASSERT_TRUE(watcher->Add(registered));
  WriteFile(dir / "in/x.pdf", "%PDF");
  readUntil(*watcher, registered + "/x.pdf", OpCreate);
}

TEST(Watcher, SeveralDirectoriesAreWatchedApart) {
  const TempDir json;
  const TempDir pdf;
  auto watcher = newWatcher();
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(watcher->Add(json.path()));
  ASSERT_TRUE(watcher->Add(pdf.path()));
  WriteFile(pdf / "a.pdf", "%PDF");
  readUntil(*watcher, pdf / "a.pdf", OpCreate);
  WriteFile(json / "a.json", "{}");
  readUntil(*watcher, json / "a.json", OpCreate);
}

TEST(Watcher, RemovedDirectoryEndsOnlyItsOwnWatch) {
  const TempDir base;
  const TempDir other;
  const std::string gone = base / "gone";
  ASSERT_EQ(::mkdir(gone.c_str(), 0755), 0);
  auto watcher = newWatcher();
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(watcher->Add(gone));
  ASSERT_TRUE(watcher->Add(other.path()));
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  readUntil(*watcher, gone, OpRemove);
  WriteFile(other / "still.json", "{}");
  readUntil(*watcher, other / "still.json", OpCreate);
}

TEST(Watcher, MovedAwayDirectoryIsNoLongerWatched) {
  const TempDir base;
  const std::string watched = base / "in";
  ASSERT_EQ(::mkdir(watched.c_str(), 0755), 0);
  auto watcher = newWatcher();
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(watcher->Add(watched));
  ASSERT_TRUE(watcher->Add(base.path()));
  ASSERT_EQ(std::rename(watched.c_str(), (base / "moved").c_str()), 0);
  readUntil(*watcher, watched, OpRename);
  // Written in the moved directory: an event would name a path that is no longer this file.
  WriteFile(base / "moved/late.json", "{}");
  WriteFile(base / "marker", "");
  for (const WatchEvent &event : readUntil(*watcher, base / "marker", OpCreate)) {
    EXPECT_THAT(event.name, ::testing::Not(HasSubstr("late.json")));
  }
}

TEST(Watcher, AddFailsForWhatIsNoDirectory) {
  const TempDir dir;
  WriteFile(dir / "file", "");
  auto watcher = newWatcher();
  ASSERT_TRUE(watcher);
  const struct {
    const char *name;
    std::string path;
    const char *reason;
  } cases[] = {
      {"missing", dir / "missing", "no such file or directory"},
      {"regular file", dir / "file", "not a directory"},
      {"empty", "", "no such file or directory"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Status added = watcher->Add(c.path);
    ASSERT_FALSE(added);
    EXPECT_THAT(added.error().message(), HasSubstr(c.reason));
    if (!c.path.empty()) {
      EXPECT_THAT(added.error().message(), HasSubstr(c.path));
    }
  }
}

TEST(Watcher, NextReturnsCancelledWhenTheStopTokenFires) {
  const TempDir dir;
  auto watcher = newWatcher();
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(watcher->Add(dir.path()));

  std::stop_source already;
  already.request_stop();
  EXPECT_EQ(watcher->Next(already.get_token()).kind, Kind::Cancelled);

  std::stop_source later;
  auto next = std::async(std::launch::async, [&] { return watcher->Next(later.get_token()); });
  std::this_thread::sleep_for(50ms); // most likely blocked in Next by now; either way must work
  later.request_stop();
  ASSERT_EQ(next.wait_for(deadline), std::future_status::ready);
  EXPECT_EQ(next.get().kind, Kind::Cancelled);
}

TEST(Watcher, CloseEndsBothStreamsAndWakesABlockedNext) {
  const TempDir dir;
  auto watcher = newWatcher();
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(watcher->Add(dir.path()));
  std::stop_source never;
  auto next = std::async(std::launch::async, [&] { return watcher->Next(never.get_token()); });
  std::this_thread::sleep_for(50ms); // most likely blocked in Next by now; either way must work
  watcher->Close();
  ASSERT_EQ(next.wait_for(deadline), std::future_status::ready);
  EXPECT_EQ(next.get().kind, Kind::Closed);
  // Closed for good, even with something happening in the directory.
  WriteFile(dir / "after.json", "{}");
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(watcher->Next(never.get_token()).kind, Kind::Closed);
  }
  watcher->Close();
  const Status added = watcher->Add(dir.path());
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(), "watcher is closed");
}

TEST(Watcher, QueuedEventsAndStopAreChosenAtRandom) {
  const TempDir dir;
  auto watcher = newWatcher();
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(watcher->Add(dir.path()));
  for (int i = 0; i < 100; ++i) {
    WriteFile(dir / (std::to_string(i) + ".json"), "{}");
  }
  // Some 300 events were queued by the kernel; once the reader hands out the first, it keeps
  // delivering them far faster than the loop below takes them.
  ASSERT_EQ(nextWithin(*watcher, deadline).kind, Kind::Event);
  std::stop_source stopped;
  stopped.request_stop();
  int cancelled = 0;
  int events = 0;
  for (int i = 0; i < 60; ++i) {
    const WatchItem item = watcher->Next(stopped.get_token());
    (item.kind == Kind::Cancelled ? cancelled : events) += 1;
    ASSERT_NE(item.kind, Kind::Closed);
  }
  // Each outcome has an even chance; both missing in 60 draws would take a 2^-60 fluke.
  EXPECT_GT(cancelled, 0);
  EXPECT_GT(events, 0);
}

} // namespace
} // namespace orvex
