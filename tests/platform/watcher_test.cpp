#include "platform/watcher.hpp"
#include "support/testing.hpp"
#include "support/watch_reader.hpp"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orvex {
namespace {

using namespace std::chrono_literals;
using orvex::testing::TempDir;
using orvex::testing::WatchReader;
using orvex::testing::WriteFile;
using ::testing::HasSubstr;
using Kind = WatchItem::Kind;

constexpr auto deadline = 5s;

std::unique_ptr<Watcher> newWatcher() {
  auto watcher = Watcher::Create();
  EXPECT_TRUE(watcher) << watcher.error().message();
  return watcher ? std::move(*watcher) : nullptr;
}

// Reads events until one with `name` and exactly `op` arrives; returns the events read, the
// match last. Fails the test on an error or the deadline.
std::vector<WatchEvent> readUntil(WatchReader &reader, const std::string &name, std::uint32_t op) {
  std::vector<WatchEvent> seen;
  for (;;) {
    std::optional<WatchItem> item = reader.Next(deadline);
    if (!item || item->kind != Kind::Event) {
      ADD_FAILURE() << "no event " << name << " op=" << op << " ("
                    << (item ? item->error->message() : "nothing came") << ")";
      return seen;
    }
    seen.push_back(item->event);
    if (item->event.name == name && item->event.op == op) {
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
  WatchReader reader(*watcher);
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
    readUntil(reader, s.name, s.op);
  }
}

TEST(Watcher, EntriesOfSubdirectoriesAreNotReported) {
  const TempDir dir;
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  auto watcher = newWatcher();
  ASSERT_TRUE(watcher);
  WatchReader reader(*watcher);
  ASSERT_TRUE(watcher->Add(dir.path()));
  WriteFile(dir / "sub/inner.json", "{}");
  ::unlink((dir / "sub/inner.json").c_str());
  WriteFile(dir / "marker", "");
  // Everything up to the marker's creation came from the directory's own entries.
  for (const WatchEvent &event : readUntil(reader, dir / "marker", OpCreate)) {
    EXPECT_THAT(event.name, ::testing::Not(HasSubstr("inner")));
  }
}

TEST(Watcher, NamesUseTheDirectoryAsRegistered) {
  const TempDir dir;
  ASSERT_EQ(::mkdir((dir / "in").c_str(), 0755), 0);
  auto watcher = newWatcher();
  ASSERT_TRUE(watcher);
  WatchReader reader(*watcher);
  // No cleaning: the event names start with the text that was registered.
  const std::string registered = dir.path() + "/./in";
  ASSERT_TRUE(watcher->Add(registered));
  WriteFile(dir / "in/x.pdf", "%PDF");
  readUntil(reader, registered + "/x.pdf", OpCreate);
}

TEST(Watcher, SeveralDirectoriesAreWatchedApart) {
  const TempDir json;
  const TempDir pdf;
  auto watcher = newWatcher();
  ASSERT_TRUE(watcher);
  WatchReader reader(*watcher);
  ASSERT_TRUE(watcher->Add(json.path()));
  ASSERT_TRUE(watcher->Add(pdf.path()));
  WriteFile(pdf / "a.pdf", "%PDF");
  readUntil(reader, pdf / "a.pdf", OpCreate);
  WriteFile(json / "a.json", "{}");
  readUntil(reader, json / "a.json", OpCreate);
}

TEST(Watcher, RemovedDirectoryEndsOnlyItsOwnWatch) {
  const TempDir base;
  const TempDir other;
  const std::string gone = base / "gone";
  ASSERT_EQ(::mkdir(gone.c_str(), 0755), 0);
  auto watcher = newWatcher();
  ASSERT_TRUE(watcher);
  WatchReader reader(*watcher);
  ASSERT_TRUE(watcher->Add(gone));
  ASSERT_TRUE(watcher->Add(other.path()));
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  readUntil(reader, gone, OpRemove);
  WriteFile(other / "still.json", "{}");
  readUntil(reader, other / "still.json", OpCreate);
}

TEST(Watcher, MovedAwayDirectoryIsNoLongerWatched) {
  const TempDir base;
  const std::string watched = base / "in";
  ASSERT_EQ(::mkdir(watched.c_str(), 0755), 0);
  auto watcher = newWatcher();
  ASSERT_TRUE(watcher);
  WatchReader reader(*watcher);
  ASSERT_TRUE(watcher->Add(watched));
  ASSERT_TRUE(watcher->Add(base.path()));
  ASSERT_EQ(std::rename(watched.c_str(), (base / "moved").c_str()), 0);
  readUntil(reader, watched, OpRename);
  // Written in the moved directory: an event would name a path that is no longer this file.
  WriteFile(base / "moved/late.json", "{}");
  WriteFile(base / "marker", "");
  for (const WatchEvent &event : readUntil(reader, base / "marker", OpCreate)) {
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

// What the kernel queued is still handed out in its order when the queue overflowed: first
// the events it kept, then the overflow report, then what happens next.
TEST(Watcher, OverflowIsReportedAfterTheEventsKeptAndWatchingGoesOn) {
  const TempDir dir;
  WriteFile(dir / "a", "");
  WriteFile(dir / "b", "");
  auto watcher = newWatcher();
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(watcher->Add(dir.path()));
  int queueLength = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queueLength;
  ASSERT_GT(queueLength, 0);
  // Alternating names: the kernel merges only identical events that follow each other.
  for (int i = 0; i <= queueLength; ++i) {
    ASSERT_EQ(::chmod((dir / (i % 2 == 0 ? "a" : "b")).c_str(), i % 2 == 0 ? 0600 : 0644), 0);
  }

  std::vector<WatchItem> items;
  watcher->Drain([&items](WatchItem item) { items.push_back(std::move(item)); });

  ASSERT_GE(items.size(), 2u);
  const WatchItem &last = items.back();
  ASSERT_EQ(last.kind, Kind::Error);
  EXPECT_EQ(last.error->message(), "inotify event queue overflowed");
  EXPECT_NE(last.error->find<Overflow>(), nullptr);
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    ASSERT_EQ(items[i].kind, Kind::Event) << i;
    EXPECT_EQ(items[i].event.name, dir / (i % 2 == 0 ? "a" : "b")) << i;
    EXPECT_EQ(items[i].event.op, OpChmod) << i;
  }
  WriteFile(dir / "after.json", "{}");
  WatchReader reader(*watcher);
  readUntil(reader, dir / "after.json", OpCreate);
}

TEST(Watcher, DrainNeverWaitsForEvents) {
  const TempDir dir;
  auto watcher = newWatcher();
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(watcher->Add(dir.path()));
  int items = 0;
  watcher->Drain([&items](WatchItem) { ++items; }); // returns at once: nothing happened
  EXPECT_EQ(items, 0);
}

TEST(Watcher, CloseEndsEveryWatchAndDropsWhatWasQueued) {
  const TempDir dir;
  auto watcher = newWatcher();
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(watcher->Add(dir.path()));
  WriteFile(dir / "before.json", "{}"); // queued in the kernel, not yet drained
  watcher->Close();
  WriteFile(dir / "after.json", "{}");
  std::vector<WatchItem> items;
  watcher->Drain([&items](WatchItem item) { items.push_back(std::move(item)); });
  EXPECT_TRUE(items.empty());

  watcher->Close();
  const Status added = watcher->Add(dir.path());
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(), "watcher is closed");
}

// The program's own consumer may close the watcher while handling an event (shutdown); the
// rest of what was read is dropped.
TEST(Watcher, CloseFromTheSinkStopsTheDrain) {
  const TempDir dir;
  auto watcher = newWatcher();
  ASSERT_TRUE(watcher);
  ASSERT_TRUE(watcher->Add(dir.path()));
  for (int i = 0; i < 10; ++i) {
    WriteFile(dir / (std::to_string(i) + ".json"), "{}");
  }
  int items = 0;
  watcher->Drain([&](WatchItem) {
    ++items;
    watcher->Close();
  });
  EXPECT_EQ(items, 1);
}

} // namespace
} // namespace orvex
