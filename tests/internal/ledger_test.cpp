/*
 * Runs Ledger against real SQLite files in a TempDir and checks what a start finds after a normal
 * close, damage, missing files, a newer format or a lock. The usual path is to open a ledger,
 * write LedgerChanges, drop the ledger so that its connection closes, alter the files, then open
 * again and read the result's flags and rows. Closing before the files are touched matters, as an
 * open connection would still hold locks and pages of the old file. Lock tests instead keep a
 * Holder connection open beside the ledger.
 */
#include "internal/ledger.hpp"
#include "support/testing.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>

namespace orvex {
namespace {

using orvex::testing::TempDir;
using orvex::testing::WriteFile;

LedgerRow row(std::string path, DeliveryState state, std::string digest = "d1") {
  LedgerRow r;
  r.path = std::move(path);
  r.state = state;
  r.digest = std::move(digest);
  r.stat = FileStat{10, 1700000000123456789, 42};
  r.firstSeen = r.updated = 1700000000;
  return r;
}

// A second connection of the test's own, as another process would hold it.
struct Holder {
  explicit Holder(const std::string &path) { sqlite3_open(path.c_str(), &db); }
  // Closing rolls back a transaction still open and frees its locks, so the end of a Holder's
  // scope is what lets the ledger go on.
  ~Holder() { sqlite3_close(db); }
  // Rows are discarded and the bare result code is returned. A BEGIN without a COMMIT stays in
  // force after the call, which is how the tests hold a lock.
  int exec(const char *sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
  sqlite3 *db = nullptr;
};

TEST(Ledger, RowsSurviveReopeningOnceCommitted) {
  TempDir dir;
  {
    auto opened = Ledger::Open(dir / "state");
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_TRUE(opened->created);
    // Open made this directory itself, and it must be closed to group and others.
    EXPECT_EQ(testing::ModeOf(dir / "state"), 0700u);
    Ledger &ledger = *opened->ledger;
    LedgerRow pending = row("/in/a.json", DeliveryState::Pending);
    pending.attempts = 5;
    pending.lastError = "Put \"http://x\": connection refused";
    pending.quarantineCopy = "/q/a_20240501-140307.json";
    pending.quarantineDigest = "qd";
    pending.redeliveries = 3;
    LedgerChanges changes;
    changes.Put(pending);
    changes.Put(row("/in/b.json", DeliveryState::Delivered));
    changes.Put(row("/in/gone.json", DeliveryState::Rejected));
    ASSERT_TRUE(ledger.Write(changes));
    LedgerChanges later;
    later.Remove("/in/gone.json");
    // A later write of the same path replaces the row.
    later.Put(row("/in/b.json", DeliveryState::Delivered, "d2"));
    ASSERT_TRUE(ledger.Write(later));
  }
  auto opened = Ledger::Open(dir / "state");
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->created);
  EXPECT_FALSE(opened->movedAside);
  std::vector<std::string> paths;
  ASSERT_TRUE(opened->ledger->ForEach([&](LedgerRow r) { paths.push_back(r.path); }));
  EXPECT_EQ(paths, (std::vector<std::string>{"/in/a.json", "/in/b.json"}));
  auto a = opened->ledger->Find("/in/a.json");
  // Find answers in two layers: the outer one is false when the lookup failed, the inner one when
  // there is no such row. Both are tested before the row is read; the removed path below has the
  // first without the second.
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->state, DeliveryState::Pending);
  EXPECT_EQ((*a)->stat, (FileStat{10, 1700000000123456789, 42}));
  EXPECT_EQ((*a)->attempts, 5);
  EXPECT_EQ((*a)->lastError, "Put \"http://x\": connection refused");
  EXPECT_EQ((*a)->quarantineCopy, "/q/a_20240501-140307.json");
  EXPECT_EQ((*a)->quarantineDigest, "qd");
  EXPECT_EQ((*a)->redeliveries, 3);
  auto b = opened->ledger->Find("/in/b.json");
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->digest, "d2");
  auto missing = opened->ledger->Find("/in/gone.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST(Ledger, DamagedFileIsMovedAsideAndANewOneStarted) {
  const struct {
    const char *name;
    std::string content;
  } cases[] = {
      {"garbage", std::string(8192, 'x')},
      {"truncated header", "SQLite format 3"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // No started marker is written here, so the bad state.db alone has to tell Open that this is
    // not a first start.
    std::filesystem::create_directory(dir / "state");
    WriteFile(dir / "state/state.db", c.content);
    auto opened = Ledger::Open(dir / "state");
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_FALSE(opened->created) << "not a first start: a catch-up from its last write";
    ASSERT_TRUE(opened->movedAside);
    ASSERT_TRUE(opened->damage);
    EXPECT_EQ(FailureKind(*opened->damage), LedgerFailure::Kind::Damaged);
    // rfind with position 0 can match only at the start, so 0 means the path has this prefix; what
    // follows the dash is left open.
    EXPECT_EQ(opened->movedAside->rfind(dir / "state/state.db.damaged-", 0), 0u);
    EXPECT_EQ(testing::ReadFile(*opened->movedAside), c.content);
    struct stat info {};
    ASSERT_EQ(::stat(opened->movedAside->c_str(), &info), 0);
    // The catch-up begins 300 seconds before the damaged file's last write, in nanoseconds: a file
    // written at second 1700000000 gives 1699999700 seconds. The time is read from the file after
    // the move, so moving it must keep its modification time.
    EXPECT_EQ(opened->catchUpSinceNs,
              info.st_mtim.tv_sec * 1000000000 + info.st_mtim.tv_nsec - 300'000'000'000);
    LedgerChanges changes;
    changes.Put(row("/in/a.json", DeliveryState::Delivered));
    ASSERT_TRUE(opened->ledger->Write(changes));
  }
}

TEST(Ledger, ADamagedPageCostsOnlyItsOwnRows) {
  TempDir dir;
  {
    auto opened = Ledger::Open(dir.path());
    ASSERT_TRUE(opened);
    LedgerChanges changes;
    for (int i = 0; i < 400; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/in/%03d.json", i);
      // Row 399 is the one Pending row, so a pending count of 1 later proves that the salvage got
      // past the damage to the end of the table.
      changes.Put(row(name, i == 399 ? DeliveryState::Pending : DeliveryState::Delivered,
                      std::string(64, 'a')));
    }
    ASSERT_TRUE(opened->ledger->Write(changes));
  }
  // Checkpointed at close, so the file holds every page. A page in the middle of the table, as
  // a worn card returns it.
  std::filesystem::remove(dir / "state.db-wal");
  std::filesystem::remove(dir / "state.db-shm");
  std::string bytes = testing::ReadFile(dir / "state.db");
  // Makes sure that there are pages behind the one overwritten next; otherwise nothing would be
  // left to read from the end.
  ASSERT_GT(bytes.size(), 8 * 4096u);
  // Overwrites bytes 24584 to 28671, the seventh 4096-byte page without its first 8 bytes. That is
  // the length of a leaf page's header in SQLite, so a leaf still looks like one while its cell
  // pointers lead nowhere.
  std::fill(bytes.begin() + 6 * 4096 + 8, bytes.begin() + 7 * 4096, '\xff');
  WriteFile(dir / "state.db", bytes);

  auto opened = Ledger::Open(dir.path());
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_TRUE(opened->movedAside);
  EXPECT_FALSE(opened->salvaged.whole);
  // Some rows must be gone, or the damage missed the table, but fewer than 100 of the 400, as one
  // page holds no more than a small part of them.
  EXPECT_GT(opened->salvaged.rows, 300);
  EXPECT_LT(opened->salvaged.rows, 400);
  EXPECT_EQ(opened->salvaged.pending, 1) << "the last row, read from the end";
  for (const char *path : {"/in/000.json", "/in/399.json"}) {
    auto found = opened->ledger->Find(path);
    ASSERT_TRUE(found && *found) << path;
    EXPECT_EQ((*found)->digest, std::string(64, 'a'));
  }
}

TEST(Ledger, AMissingLedgerIsAFirstStartOnlyWhereNoneWasBefore) {
  const struct {
    const char *name;
    // The started marker outlives the database files, which lets Open tell a lost ledger from one
    // that was never there. With the marker and the files all gone, the start counts as a first
    // one.
    std::vector<const char *> removed; // after a ledger was made and written
    bool lost;
    bool schemaless = false; // then a database without the schema put in its place
  } cases[] = {
      {"nothing left", {"state.db", "state.db-wal", "state.db-shm", "started"}, false},
      {"the WAL left", {"state.db"}, true},
      {"the marker left", {"state.db", "state.db-wal", "state.db-shm"}, true},
      {"a file without the schema", {"state.db", "state.db-wal", "state.db-shm"}, true, true},
      {"a file without the schema, nothing left",
       {"state.db", "state.db-wal", "state.db-shm", "started"},
       false,
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      auto first = Ledger::Open(dir.path());
      ASSERT_TRUE(first && first->created);
      LedgerChanges changes;
      changes.Put(row("/in/a.json", DeliveryState::Pending));
      ASSERT_TRUE(first->ledger->Write(changes));
    }
    ASSERT_TRUE(testing::Exists(dir / "started"));
    for (const char *name : c.removed) {
      std::filesystem::remove(dir / name);
    }
    if (c.schemaless) {
      Holder empty(dir / "state.db");
      // SQLite creates the file at the first write, not at open. VACUUM forces that write and
      // leaves a valid database without tables, so the case is about the schema and not about
      // unreadable bytes.
      ASSERT_EQ(empty.exec("VACUUM"), SQLITE_OK);
    }
    auto opened = Ledger::Open(dir.path());
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->created, !c.lost);
    EXPECT_EQ(opened->lost, c.lost);
    // Holds also for the case where just the marker is left and there was no state.db to move.
    EXPECT_EQ(opened->movedAside.has_value(), c.lost);
    if (c.lost) {
      // A ledger that has vanished is reported with the same kind as one that cannot be read.
      EXPECT_EQ(FailureKind(*opened->damage), LedgerFailure::Kind::Damaged);
      EXPECT_GT(opened->catchUpSinceNs, 0);
    }
    // An orphaned WAL is never applied to the new ledger.
    auto found = opened->ledger->Find("/in/a.json");
    ASSERT_TRUE(found);
    EXPECT_FALSE(*found);
    EXPECT_TRUE(testing::Exists(dir / "started"));
  }
}

TEST(Ledger, TheBackupOfTheLastStartFillsInWhatADamagedLedgerLost) {
  TempDir dir;
  {
    auto first = Ledger::Open(dir.path());
    ASSERT_TRUE(first && first->created);
    LedgerChanges changes;
    changes.Put(row("/in/pending.json", DeliveryState::Pending));
    changes.Put(row("/in/delivered.json", DeliveryState::Delivered));
    ASSERT_TRUE(first->ledger->Write(changes));
  }
  EXPECT_FALSE(testing::Exists(dir / Ledger::BackupName)) << "nothing to fall back on yet";
  // Last written two hours ago; the next start copies what it checked, with that time.
  const timespec written[2] = {{1700000000, 0}, {1700000000, 0}};
  for (const char *name : {"state.db", "state.db-wal"}) {
    // Fails if either file is absent, so this relies on the WAL staying on disk after the ledger
    // was closed.
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), written, 0), 0);
  }
  // The result is a temporary and dies at the end of this statement, so the ledger is closed again
  // before its files are replaced below.
  ASSERT_TRUE(Ledger::Open(dir.path()));
  ASSERT_TRUE(testing::Exists(dir / Ledger::BackupName));
  EXPECT_FALSE(testing::Exists(dir / (std::string(Ledger::BackupName) + ".partial")));
  std::filesystem::remove(dir / "state.db-wal");
  std::filesystem::remove(dir / "state.db-shm");
  WriteFile(dir / "state.db", std::string(8192, 'x'));

  auto opened = Ledger::Open(dir.path());
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_TRUE(opened->movedAside);
  // The garbage yields no row, so both come from the backup and are counted apart from rows read
  // out of the damaged file.
  EXPECT_EQ(opened->salvaged.rows, 0);
  EXPECT_EQ(opened->salvaged.backupRows, 2);
  EXPECT_EQ(opened->salvaged.pending, 1);
  // Counts from the time the backup carries, not from the garbage file, which was written just
  // now: 1700000000 minus 300 seconds is 1699999700.
  EXPECT_EQ(opened->catchUpSinceNs, 1700000000'000000000 - 300'000'000'000)
      << "what the damaged file lost may be anything written since the backup's copy";
  auto pending = opened->ledger->Find("/in/pending.json");
  ASSERT_TRUE(pending && *pending);
  EXPECT_EQ((*pending)->state, DeliveryState::Pending);
  // The copy is read as it is: nothing is created beside it.
  for (const char *suffix : {"-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(testing::Exists(dir / (std::string(Ledger::BackupName) + suffix))) << suffix;
  }
}

TEST(Ledger, ACheckpointEmptiesTheWalAndKeepsEveryRow) {
  TempDir dir;
  auto opened = Ledger::Open(dir.path());
  ASSERT_TRUE(opened);
  LedgerChanges changes;
  for (int i = 0; i < 2000; ++i) {
    changes.Put(row("/in/" + std::to_string(i) + ".json", DeliveryState::Delivered));
  }
  ASSERT_TRUE(opened->ledger->Write(changes));
  ASSERT_GT(std::filesystem::file_size(dir / "state.db-wal"), 100 * 1024u);
  {
    // Not while another process reads.
    Holder reader(dir / "state.db");
    // The SELECT starts a read snapshot and no COMMIT follows, so the WAL cannot be emptied until
    // the reader closes at the end of this block.
    ASSERT_EQ(reader.exec("BEGIN; SELECT count(*) FROM files"), SQLITE_OK);
    const auto held = opened->ledger->Checkpoint();
    ASSERT_FALSE(held);
    EXPECT_EQ(FailureKind(held.error()), LedgerFailure::Kind::Locked);
  }
  ASSERT_TRUE(opened->ledger->Checkpoint());
  EXPECT_EQ(std::filesystem::file_size(dir / "state.db-wal"), 0u);
  // With the WAL at zero bytes, the last row written has to come from the main file.
  auto found = opened->ledger->Find("/in/1999.json");
  ASSERT_TRUE(found && *found);
}

TEST(Ledger, SummaryCountsStatesAndKeepsTheLatestEvents) {
  TempDir dir;
  auto opened = Ledger::Open(dir.path());
  ASSERT_TRUE(opened);
  LedgerChanges changes;
  LedgerRow older = row("/in/p1.json", DeliveryState::Pending);
  older.firstSeen = 1700000100;
  LedgerRow oldest = row("/in/p2.json", DeliveryState::Pending);
  oldest.firstSeen = 1700000050;
  // Eight rows over six states. Rejected and TooLarge both count as rejected, which makes 2, while
  // Present and Empty appear in none of the three counts checked below.
  for (const LedgerRow &r :
       {row("/in/d1.json", DeliveryState::Delivered), row("/in/d2.json", DeliveryState::Delivered),
        older, oldest, row("/in/r.json", DeliveryState::Rejected),
        row("/in/big.json", DeliveryState::TooLarge), row("/in/old.json", DeliveryState::Present),
        row("/in/e.json", DeliveryState::Empty)}) {
    changes.Put(r);
  }
  changes.NoteDelivery("/in/d1.json", 1700000200);
  changes.NoteDelivery("/in/d2.json", 1700000300);
  changes.NoteFailure("/in/r.json", "HTTP Error: status code 400, body: ", 1700000400);
  ASSERT_TRUE(opened->ledger->Write(changes));

  // What `status` reads, through a second, read-only connection.
  auto reader = Ledger::OpenReadOnly(dir / "state.db");
  ASSERT_TRUE(reader) << reader.error().message();
  auto summary = (*reader)->Summarize();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->delivered(), 2);
  EXPECT_EQ(summary->pending(), 2);
  EXPECT_EQ(summary->rejected(), 2);
  // The smaller firstSeen of the two pending rows, 1700000050 against 1700000100, although that
  // row was put second.
  EXPECT_EQ(summary->oldestPending, 1700000050);
  ASSERT_TRUE(summary->lastDelivery);
  EXPECT_EQ(summary->lastDelivery->first, "/in/d2.json");
  EXPECT_EQ(summary->lastDelivery->second, 1700000300);
  ASSERT_TRUE(summary->lastFailure);
  EXPECT_EQ(summary->lastFailure->path, "/in/r.json");
  EXPECT_EQ(summary->lastFailure->error, "HTTP Error: status code 400, body: ");
}

TEST(Ledger, ReadOnlyOpenNeverCreatesALedger) {
  TempDir dir;
  auto reader = Ledger::OpenReadOnly(dir / "state.db");
  ASSERT_FALSE(reader);
  EXPECT_NE(reader.error().message().find("no such file or directory"), std::string::npos);
  EXPECT_FALSE(testing::Exists(dir / "state.db"));
}

TEST(Ledger, ANewerFormatIsNeverChangedOrMovedAndSaysWhichFormats) {
  TempDir dir;
  ASSERT_TRUE(Ledger::Open(dir.path()));
  {
    Holder newer(dir / "state.db");
    ASSERT_EQ(newer.exec("PRAGMA user_version = 2"), SQLITE_OK);
  }
  // Read once the Holder is gone: closing the last connection moves the WAL into the main file, so
  // these bytes include the new user_version and can be compared at the end.
  const std::string before = testing::ReadFile(dir / "state.db");
  auto opened = Ledger::Open(dir.path());
  ASSERT_FALSE(opened);
  const auto *failure = opened.error().find<LedgerFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->kind, LedgerFailure::Kind::NewerFormat);
  EXPECT_EQ(failure->format, 2);
  EXPECT_THAT(opened.error().message(),
              ::testing::HasSubstr("ledger format 2 is newer than this build's format 1"));
  EXPECT_EQ(FailureKind(Ledger::OpenReadOnly(dir / "state.db").error()),
            LedgerFailure::Kind::NewerFormat);
  EXPECT_EQ(testing::ReadFile(dir / "state.db"), before);
  for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("state.db.damaged"))
        << "set aside: " << entry.path();
  }
}

TEST(Ledger, ALockOfAnotherProcessIsWaitedForAndAFailedWriteLeavesNothing) {
  TempDir dir;
  auto opened = Ledger::Open(dir.path());
  ASSERT_TRUE(opened);
  Ledger &ledger = *opened->ledger;
  LedgerChanges changes;
  changes.Put(row("/in/a.json", DeliveryState::Delivered));
  changes.NoteDelivery("/in/a.json", 1700000200);
  {
    Holder other(dir / "state.db");
    // BEGIN IMMEDIATE takes the write lock at once, so the ledger's write runs out of waiting and
    // reports Locked instead of damage.
    ASSERT_EQ(other.exec("BEGIN IMMEDIATE; INSERT INTO meta VALUES('x', 'y')"), SQLITE_OK);
    const auto written = ledger.Write(changes);
    ASSERT_FALSE(written);
    EXPECT_EQ(FailureKind(written.error()), LedgerFailure::Kind::Locked);
    ASSERT_EQ(other.exec("COMMIT"), SQLITE_OK);
  }
  auto found = ledger.Find("/in/a.json");
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found) << "the failed write was rolled back whole";
  // The same changes object is written again, so a failed Write must leave it intact; the row is
  // looked up after the next open.
  ASSERT_TRUE(ledger.Write(changes));
  // The ledger's own connection has to go first, or the exclusive lock below could not be taken.
  opened->ledger.reset();

  // A holder that keeps even readers out: the open waits for it, says so once, and never
  // takes the ledger for damaged.
  auto holder = std::make_unique<Holder>(dir / "state.db");
  // In WAL mode BEGIN EXCLUSIVE alone still lets readers in. Exclusive locking mode, set before
  // the first access, shuts them out too.
  ASSERT_EQ(holder->exec("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; "
                         "INSERT INTO meta VALUES('z', 'w')"),
            SQLITE_OK);
  std::thread release([&holder] {
    // Long enough for Open to meet the lock and call onLocked. Closing the Holder then drops its
    // uncommitted insert and lets the open finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    holder.reset();
  });
  int told = 0;
  Ledger::Options options;
  options.onLocked = [&told] { ++told; };
  auto waited = Ledger::Open(dir.path(), options);
  release.join();
  ASSERT_TRUE(waited) << waited.error().message();
  EXPECT_EQ(told, 1);
  EXPECT_FALSE(waited->movedAside);
  auto kept = waited->ledger->Find("/in/a.json");
  ASSERT_TRUE(kept && *kept);
  waited->ledger.reset();

  // Bounded, for a command that must answer.
  Holder again(dir / "state.db");
  ASSERT_EQ(again.exec("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; "
                       "INSERT INTO meta VALUES('v', 'u')"),
            SQLITE_OK);
  // This Holder lives until the test ends, so the lock cannot clear and Open has to give up after
  // about 200 ms.
  options.lockWait = std::chrono::milliseconds(200);
  auto gaveUp = Ledger::Open(dir.path(), options);
  ASSERT_FALSE(gaveUp);
  EXPECT_EQ(FailureKind(gaveUp.error()), LedgerFailure::Kind::Locked);
}

TEST(Ledger, AnOpenerThatMayNotCreateFindsNoLedger) {
  TempDir dir;
  Ledger::Options options;
  options.create = false;
  auto opened = Ledger::Open(dir / "state", options);
  ASSERT_FALSE(opened);
  EXPECT_EQ(FailureKind(opened.error()), LedgerFailure::Kind::Missing);
  // Being refused must also leave no empty state directory behind.
  EXPECT_FALSE(testing::Exists(dir / "state"));
}

} // namespace
} // namespace orvex
