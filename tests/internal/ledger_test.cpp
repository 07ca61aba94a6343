#include "internal/ledger.hpp"
#include "support/testing.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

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

TEST(Ledger, RowsSurviveReopeningOnceCommitted) {
  TempDir dir;
  {
    auto opened = Ledger::Open(dir / "state");
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_TRUE(opened->created);
    EXPECT_EQ(testing::ModeOf(dir / "state"), 0700u);
    Ledger &ledger = *opened->ledger;
    LedgerRow pending = row("/in/a.json", DeliveryState::Pending);
    pending.attempts = 5;
    pending.lastError = "Put \"http://x\": connection refused";
    pending.quarantineCopy = "/q/a_20240501-140307.json";
    pending.quarantineDigest = "qd";
    pending.redeliveries = 3;
    ASSERT_TRUE(ledger.Put(pending));
    ASSERT_TRUE(ledger.Put(row("/in/b.json", DeliveryState::Delivered)));
    ASSERT_TRUE(ledger.Put(row("/in/gone.json", DeliveryState::Rejected)));
    ASSERT_TRUE(ledger.Remove("/in/gone.json"));
    // A later write of the same path replaces the row.
    ASSERT_TRUE(ledger.Put(row("/in/b.json", DeliveryState::Delivered, "d2")));
    EXPECT_TRUE(ledger.InBatch());
    ASSERT_TRUE(ledger.Commit());
    EXPECT_FALSE(ledger.InBatch());
  }
  auto opened = Ledger::Open(dir / "state");
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->created);
  EXPECT_FALSE(opened->movedAside);
  auto rows = opened->ledger->All();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  auto a = opened->ledger->Find("/in/a.json");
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
    std::filesystem::create_directory(dir / "state");
    WriteFile(dir / "state/state.db", c.content);
    auto opened = Ledger::Open(dir / "state");
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_TRUE(opened->created) << "a replaced ledger counts as a first start";
    ASSERT_TRUE(opened->movedAside);
    ASSERT_TRUE(opened->damage);
    EXPECT_EQ(opened->movedAside->rfind(dir / "state/state.db.damaged-", 0), 0u);
    EXPECT_EQ(testing::ReadFile(*opened->movedAside), c.content);
    ASSERT_TRUE(opened->ledger->Put(row("/in/a.json", DeliveryState::Delivered)));
    ASSERT_TRUE(opened->ledger->Commit());
  }
}

TEST(Ledger, SummaryCountsStatesAndKeepsTheLatestEvents) {
  TempDir dir;
  auto opened = Ledger::Open(dir.path());
  ASSERT_TRUE(opened);
  Ledger &ledger = *opened->ledger;
  LedgerRow older = row("/in/p1.json", DeliveryState::Pending);
  older.firstSeen = 1700000100;
  LedgerRow oldest = row("/in/p2.json", DeliveryState::Pending);
  oldest.firstSeen = 1700000050;
  for (const LedgerRow &r :
       {row("/in/d1.json", DeliveryState::Delivered), row("/in/d2.json", DeliveryState::Delivered),
        older, oldest, row("/in/r.json", DeliveryState::Rejected),
        row("/in/big.json", DeliveryState::TooLarge), row("/in/old.json", DeliveryState::Present),
        row("/in/e.json", DeliveryState::Empty)}) {
    ASSERT_TRUE(ledger.Put(r));
  }
  ASSERT_TRUE(ledger.NoteDelivery("/in/d1.json", 1700000200));
  ASSERT_TRUE(ledger.NoteDelivery("/in/d2.json", 1700000300));
  ASSERT_TRUE(ledger.NoteFailure("/in/r.json", "HTTP Error: status code 400, body: ", 1700000400));
  ASSERT_TRUE(ledger.Commit());

  // What `status` reads, through a second, read-only connection.
  auto reader = Ledger::OpenReadOnly(dir / "state.db");
  ASSERT_TRUE(reader) << reader.error().message();
  auto summary = (*reader)->Summarize();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->delivered, 2);
  EXPECT_EQ(summary->pending, 2);
  EXPECT_EQ(summary->rejected, 2);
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

} // namespace
} // namespace orvex
