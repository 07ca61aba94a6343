/*
 * Exercises the digest cache and its hash function on real files in temporary directories. A test
 * writes a file, asks the cache about its path and compares the answer with what the earlier calls
 * for that path must have stored. Asking also stores, so the order and number of calls inside a
 * test are part of what it checks. Read failures are not returned by the cache: they show up as
 * the answer "changed" and as a warning, which the tests capture from the log. The later tests let
 * several threads share one cache and hash a FIFO.
 */
#include "internal/hashcache.hpp"
#include "platform/log.hpp"
#include "support/log_lines.hpp"
#include "support/testing.hpp"

#include <cstdio>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace orvex {
namespace {

using orvex::testing::TempDir;
using orvex::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using orvex::testing::LogLines;

TEST(HashCache, HashFileGivesTheSha256InLowerCaseHex) {
  const struct {
    const char *name;
    std::string content;
    const char *digest;
  } cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Many read chunks with a short last one.
      {"million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  const TempDir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    WriteFile(path, c.content);
    const auto digest = hashFile(path);
    // Must hold before the dereference below, since a failed result carries an error in place of a
    // digest.
    ASSERT_TRUE(digest) << digest.error().message();
    EXPECT_EQ(*digest, c.digest);
  }
}

TEST(HashCache, HashFileReportsWhyItCouldNotRead) {
  const TempDir dir;
  const auto missing = hashFile(dir / "missing.json");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr(dir / "missing.json"));
  EXPECT_THAT(missing.error().message(), HasSubstr("no such file or directory"));

  // Linux lets a directory be opened for reading and fails only the read itself, so this covers an
  // error after a successful open.
  const auto directory = hashFile(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_THAT(directory.error().message(), HasSubstr("is a directory"));
}

// One digest is kept per path, not a history: going from "two" back to "one" counts as a change
// although "one" was stored earlier.
TEST(HashCache, ChangedComparesWithTheLastDigestOnly) {
  const TempDir dir;
  const std::string path = dir / "a.json";
  const auto cache = NewHashCache();
  const struct {
    const char *step;
    const char *content;
    bool changed;
  } steps[] = {
      {"first sight", "one", true},  {"unchanged", "one", false},
      {"changed", "two", true},      {"unchanged again", "two", false},
      {"changed back", "one", true}, {"same after changing back", "one", false},
      {"emptied", "", true},         {"still empty", "", false},
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(s.step);
    WriteFile(path, s.content);
    // Ask once per step. The call stores the new digest, so asking again for "changed" would
    // already give false.
    EXPECT_EQ(cache->Changed(path), s.changed);
  }
}

TEST(HashCache, PathsAreKeptApart) {
  const TempDir dir;
  const auto cache = NewHashCache();
  WriteFile(dir / "a.json", "same");
  WriteFile(dir / "b.json", "same");
  EXPECT_TRUE(cache->Changed(dir / "a.json"));
  EXPECT_TRUE(cache->Changed(dir / "b.json")); // same content, other path
  // Another spelling of the same file is another key.
  EXPECT_TRUE(cache->Changed(dir.path() + "//a.json"));
  // Still false, so the lookup under the other spelling neither replaced nor dropped the digest
  // stored under this one.
  EXPECT_FALSE(cache->Changed(dir / "a.json"));
}

TEST(HashCache, RemoveForgetsThePath) {
  const TempDir dir;
  const std::string path = dir / "a.json";
  const auto cache = NewHashCache();
  WriteFile(path, "content");
  EXPECT_TRUE(cache->Changed(path));
  cache->Remove(path);
  EXPECT_TRUE(cache->Changed(path));
  // The call after Remove stored the digest again, so forgetting lasts for one lookup.
  EXPECT_FALSE(cache->Changed(path));
  cache->Remove(dir / "never-seen.json"); // nothing to forget
  EXPECT_FALSE(cache->Changed(path));
}

TEST(HashCache, UnreadablePathCountsAsChangedWithWarning) {
  const TempDir dir;
  ASSERT_EQ(::mkdir((dir / "folder.json").c_str(), 0755), 0);
  const struct {
    const char *name;
    std::string path;
    const char *reason;
  } cases[] = {
      {"missing", dir / "missing.json", "no such file or directory"},
      {"directory", dir / "folder.json", "is a directory"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so the two lines counted below come from this case's two calls.
    LogLines logs;
    const auto cache = NewHashCache();
    EXPECT_TRUE(cache->Changed(c.path));
    EXPECT_TRUE(cache->Changed(c.path)); // nothing was stored to compare with
    const auto lines = logs.Lines();
    // One warning per failed call; a repeated failure is not silenced.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr("level=WARN msg=\"HashCache: failed to hash file, assuming "
                                    "changed\" file=" +
                                    c.path + " error=\""));
    EXPECT_THAT(lines[0], HasSubstr(c.reason));
  }
}

TEST(HashCache, FailedHashKeepsTheEarlierDigest) {
  const TempDir dir;
  const std::string path = dir / "a.json";
  const std::string aside = dir / "aside";
  const auto cache = NewHashCache();
  WriteFile(path, "original");
  EXPECT_TRUE(cache->Changed(path));

  // Renaming makes the path unreadable while the bytes survive, so the same content can come back
  // below.
  ASSERT_EQ(std::rename(path.c_str(), aside.c_str()), 0);
  {
    LogLines logs;
    EXPECT_TRUE(cache->Changed(path));
    EXPECT_EQ(logs.Lines().size(), 1u);
  }
  ASSERT_EQ(std::rename(aside.c_str(), path.c_str()), 0);
  EXPECT_FALSE(cache->Changed(path)); // back with the content stored before the failure
}

TEST(HashCache, PermissionDeniedCountsAsChanged) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "running as root, which reads files of mode 000";
  }
  const TempDir dir;
  const std::string path = dir / "a.json";
  const auto cache = NewHashCache();
  WriteFile(path, "content");
  EXPECT_TRUE(cache->Changed(path));
  // Mode 000 makes the open fail but leaves the content alone. Once the mode is restored the
  // digest must match the stored one again.
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  LogLines logs;
  EXPECT_TRUE(cache->Changed(path));
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_THAT(logs.Lines()[0], HasSubstr("permission denied"));
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_FALSE(cache->Changed(path));
}

// Four threads walk the same 32 files in the same order, so they compete for each path. Of the 4 *
// 32 = 128 answers exactly 32 may be true; a cache that compared and stored in separate steps
// could give more.
TEST(HashCache, ConcurrentCallersSeeEachPathChangeOnce) {
  constexpr int files = 32;
  const TempDir dir;
  for (int i = 0; i < files; ++i) {
    // Sizes run from 100000 to 100031 bytes, so no two files share a digest, and hashing takes
    // long enough for the threads to overlap.
    WriteFile(dir / (std::to_string(i) + ".json"), std::string(100000 + i, 'x'));
  }
  const auto cache = NewHashCache();
  std::mutex mu; // guards changed
  int changed = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < files; ++i) {
        if (cache->Changed(dir / (std::to_string(i) + ".json"))) {
          const std::lock_guard lock(mu);
          ++changed;
        }
      }
    });
  }
  // Runs Remove alongside the lookups on a name that has no entry, so the expected total stays at
  // 32.
  threads.emplace_back([&] {
    for (int i = 0; i < files; ++i) {
      cache->Remove(dir / "never-stored.json");
    }
  });
  for (auto &thread : threads) {
    // All threads must have ended before the counter is read below without its mutex.
    thread.join();
  }
  // Whichever caller takes the lock first stores the digest; the others find it equal.
  EXPECT_EQ(changed, files);
}

} // namespace
} // namespace orvex

namespace orvex {
namespace {

// A FIFO with a watched extension must not block the hashing thread waiting for a writer.
TEST(HashCache, FifoCountsAsChangedWithoutBlocking) {
  const testing::TempDir dir;
  const std::string fifo = dir / "pipe.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nobody ever opens the FIFO for writing, so an ordinary blocking open would wait forever: a
  // regression here shows as a hang, not as a failed expectation.
  EXPECT_FALSE(hashFile(fifo));
  EXPECT_TRUE(NewHashCache()->Changed(fifo));
}

} // namespace
} // namespace orvex
