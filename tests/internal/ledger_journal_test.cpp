/*
 * Checks that LedgerChanges written with Append come back from Replay unaltered and merged in the
 * order they were written, and that a record which is cut short or holds an unknown line has no
 * effect. Each test builds its journal in a fresh TempDir, appends through the journal or as raw
 * bytes, and compares what Replay merges. Raw bytes need an earlier Append, since appendRaw opens
 * an existing file.
 */
#include "internal/ledger_journal.hpp"
#include "support/testing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace orvex {
namespace {

using testing::TempDir;

// lastError holds quotes, a tab, a newline and a backslash, so a format split by tabs and lines
// has to escape them or the row comes back broken.
LedgerRow row(std::string path, DeliveryState state) {
  LedgerRow r;
  r.path = std::move(path);
  r.state = state;
  r.stat = FileStat{123, 1700000000123456789, 4242};
  r.digest = std::string(64, 'f');
  r.attempts = 5;
  r.lastError = "Put \"http://x\":\tconnection\nrefused \\ here";
  r.firstSeen = 1700000000;
  r.updated = 1700000300;
  r.quarantineCopy = "/q/a_20240501-140307.json";
  r.quarantineDigest = "qd";
  r.redeliveries = 3;
  return r;
}

// Returns void because gtest's ASSERT macros need it; a failed one ends this helper, not the
// calling test.
void appendRaw(const std::string &path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST(LedgerJournal, RecordsComeBackExactlyAndInOrder) {
  TempDir dir;
  LedgerJournal journal(dir / "run/unwritten");
  auto none = journal.Replay();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  const std::string odd = "/in/a\tb\nc\\d é.json";
  LedgerChanges first;
  first.Put(row(odd, DeliveryState::Pending));
  first.Put(row("/in/gone.json", DeliveryState::Pending));
  first.NoteFailure(odd, "HTTP Error: status code 503", 1700000100);
  ASSERT_TRUE(journal.Append(first));
  LedgerChanges later;
  later.Put(row(odd, DeliveryState::Delivered));
  later.Remove("/in/gone.json");
  later.NoteDelivery(odd, 1700000200);
  ASSERT_TRUE(journal.Append(later));

  auto replayed = journal.Replay();
  ASSERT_TRUE(replayed) << replayed.error().message();
  LedgerChanges expected = first;
  expected.Merge(later);
  // A removed path stays in rows as an empty optional, so the merged result has two entries
  // although one row is left.
  EXPECT_EQ(replayed->rows.size(), 2u);
  ASSERT_TRUE(replayed->rows.at(odd));
  const LedgerRow &kept = *replayed->rows.at(odd);
  const LedgerRow &want = *expected.rows.at(odd);
  EXPECT_EQ(kept.state, DeliveryState::Delivered);
  EXPECT_EQ(kept.stat, want.stat);
  EXPECT_EQ(kept.digest, want.digest);
  EXPECT_EQ(kept.attempts, want.attempts);
  EXPECT_EQ(kept.lastError, want.lastError);
  EXPECT_EQ(kept.firstSeen, want.firstSeen);
  EXPECT_EQ(kept.updated, want.updated);
  EXPECT_EQ(kept.quarantineCopy, want.quarantineCopy);
  EXPECT_EQ(kept.quarantineDigest, want.quarantineDigest);
  EXPECT_EQ(kept.redeliveries, want.redeliveries);
  EXPECT_FALSE(replayed->rows.at("/in/gone.json"));
  EXPECT_EQ(replayed->meta, expected.meta);

  ASSERT_TRUE(journal.Clear());
  auto cleared = journal.Replay();
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->empty());
  EXPECT_TRUE(journal.Clear()) << "clearing nothing is fine";
}

TEST(LedgerJournal, ATornOrForeignRecordIsDroppedWhole) {
  TempDir dir;
  LedgerJournal journal(dir / "unwritten");
  LedgerChanges whole;
  whole.Put(row("/in/whole.json", DeliveryState::Delivered));
  ASSERT_TRUE(journal.Append(whole));
  // A record with a line this never writes, then one a crash cut short.
  appendRaw(journal.path(), "R\t/in/foreign.json\nX\tnonsense\nC\n");
  ASSERT_TRUE(journal.Append(whole));
  appendRaw(journal.path(), "R\t/in/whole.json\nM\tlast_delivery_path");

  auto replayed = journal.Replay();
  ASSERT_TRUE(replayed);
  // The two good records share a path and merge into one entry. Neither the foreign path nor the
  // torn record's half row and M line shows up.
  ASSERT_EQ(replayed->rows.size(), 1u);
  ASSERT_TRUE(replayed->rows.at("/in/whole.json"));
  EXPECT_EQ(replayed->rows.at("/in/whole.json")->state, DeliveryState::Delivered);
  EXPECT_TRUE(replayed->meta.empty());
}

} // namespace
} // namespace orvex
