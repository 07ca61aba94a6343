// The delivery view's decisions, driven as the upload engine drives it: is this content new,
// and how did its job end. Without a ledger, as when the ledger file cannot be opened, and over
// a file.
#include "internal/delivery.hpp"
#include "support/log_lines.hpp"
#include "support/testing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <tuple>

namespace orvex {
namespace {

using orvex::testing::LogLines;
using orvex::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Digests made by hand: the tests pass them straight to Changed() and the job reports, so most
// paths here need no file behind them.
const std::string kOne(64, '1');

// The figures hold one count per state, indexed by the state's numeric value.
std::size_t at(DeliveryState state) {
  return static_cast<std::size_t>(state);
}
const std::string kTwo(64, '2');

// Another process in the middle of a write to the ledger file: it can be read, not written.
struct ForeignWriter {
  explicit ForeignWriter(const std::string &file) {
    holding = sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, "BEGIN IMMEDIATE; INSERT INTO meta VALUES('held', 'yes')", nullptr,
                           nullptr, nullptr) == SQLITE_OK;
  }
  ~ForeignWriter() {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  ForeignWriter(const ForeignWriter &) = delete;
  ForeignWriter &operator=(const ForeignWriter &) = delete;
  sqlite3 *db = nullptr;
  bool holding = false;
};

// Plays the upload engine's part around one Delivery: Changed() asks whether content is new,
// ended() reports the job's outcome. Nothing timed by the loop happens until a test runs it.
class DeliveryView : public ::testing::Test {
protected:
  // Each test starts without a ledger; those that need a file call open() again with one.
  void SetUp() override {
    cfg.ApiKey = "k";
    cfg.ApiUrl = "http://127.0.0.1:9";
    cfg.JsonDir = dir.path();
    loop = std::move(*EventLoop::Create());
    pool = std::move(*WorkPool::Create(1));
    open(nullptr);
  }

  // Replacing the view stands in for a restart of the process. The caller's ledger argument is
  // already open when reset() destroys the old view, so on reopening the same state directory both
  // ledgers exist for a moment.
  void open(std::unique_ptr<Ledger> ledger, LedgerSettings ledgerSettings = {}) {
    delivery.reset();
    delivery = std::move(
        *Delivery::Create(*loop, *pool, std::move(ledger), dirs, cfg, {}, {}, ledgerSettings));
  }

  // Runs the loop until `done` holds, for at most `limit`.
  bool runUntil(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The loop blocks while it runs, so it goes in slices of 20 ms and `done` is asked between
    // them. The limit can be overrun by about one slice.
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      loop->After(std::chrono::milliseconds(20), [this] { loop->Quit(); });
      loop->Run();
    }
    // Asked once more, so that a condition met during the last slice still counts.
    return done();
  }

  // Reports a job that took one attempt. The file's stat is left at its default, since these paths
  // mostly name no real file.
  void ended(const std::string &path, JobEnd how, const std::string &digest) {
    JobReport report;
    report.path = path;
    report.end = how;
    report.digest = digest;
    report.attempts = 1;
    delivery->JobEnded(report);
  }

  TempDir dir;
  Config cfg;
  WatchedDirs dirs{{}};
  // Members are destroyed in reverse order: the view goes first, then the pool and the loop it was
  // created with.
  std::unique_ptr<EventLoop> loop;
  std::unique_ptr<WorkPool> pool;
  std::unique_ptr<Delivery> delivery;
};

// One path goes through all steps in order, each building on the state the one before left. GaveUp
// and Cancelled leave the content new; Uploaded, Rejected, Empty and TooLarge settle it. Only the
// latest digest counts: kOne was delivered in the second step, yet after kTwo it is new again.
TEST_F(DeliveryView, ContentIsNewUntilItWasPassedOn) {
  const std::string path = dir / "a.json";
  const struct {
    const char *step;
    std::string digest;
    std::optional<JobEnd> end; // how the job that follows a "new" answer ends
    bool isNew;
  } steps[] = {
      {"first sight", kOne, JobEnd::GaveUp, true},
      {"an outage left it pending", kOne, JobEnd::Uploaded, true},
      {"delivered", kOne, std::nullopt, false},
      {"changed", kTwo, JobEnd::Rejected, true},
      {"rejected stays final", kTwo, std::nullopt, false},
      {"changed back", kOne, JobEnd::Empty, true},
      {"empty is passed on", kOne, std::nullopt, false},
      {"changed once more", kTwo, JobEnd::Cancelled, true},
      {"interrupted by shutdown", kTwo, JobEnd::TooLarge, true},
      {"too large is final", kTwo, std::nullopt, false},
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(s.step);
    // Fatal on a mismatch, because the later steps would start from the wrong state.
    ASSERT_EQ(delivery->Changed(path, s.digest), s.isNew);
    if (s.end) {
      ended(path, *s.end, s.digest);
    }
  }
}

TEST_F(DeliveryView, PathsAreKeptApartAndAForgottenPathIsNewAgain) {
  const std::string a = dir / "a.json";
  const std::string b = dir / "b.json";
  for (const std::string &path : {a, b}) {
    EXPECT_TRUE(delivery->Changed(path, kOne));
    ended(path, JobEnd::Uploaded, kOne);
  }
  EXPECT_TRUE(delivery->Changed(dir.path() + "//a.json", kOne)) << "another spelling, another key";
  delivery->Event(WatchEvent{a, OpRemove});
  delivery->Event(WatchEvent{dir / "never-seen.json", OpRemove});
  EXPECT_TRUE(delivery->Changed(a, kOne));
  EXPECT_FALSE(delivery->Changed(b, kOne));
}

TEST_F(DeliveryView, ContentThatCouldNotBeReadIsNewAndKeepsWhatWasPassedOn) {
  const std::string path = dir / "a.json";
  EXPECT_TRUE(delivery->Changed(path, kOne));
  ended(path, JobEnd::Uploaded, kOne);
  {
    LogLines logs;
    // An error in place of a digest counts as changed, so an unreadable file is tried rather than
    // skipped. No job end is reported here, so the digest recorded for the delivery stays in
    // place.
    EXPECT_TRUE(delivery->Changed(path, fail(Error("read " + path + ": permission denied"))));
    ASSERT_EQ(logs.Lines().size(), 1u);
    EXPECT_THAT(logs.Lines()[0],
                HasSubstr("level=WARN msg=\"HashCache: failed to hash file, "
                          "assuming changed\" file=" +
                          path + " error=\"read " + path + ": permission denied\""));
  }
  EXPECT_FALSE(delivery->Changed(path, kOne)); // readable again with what was delivered
}

TEST_F(DeliveryView, WithoutALedgerNothingIsScanned) {
  orvex::testing::WriteFile(dir / "there.json", "{}");
  LogLines logs;
  EXPECT_EQ(delivery->Scan(), 0u);
  EXPECT_THAT(logs.Lines(), IsEmpty());
}

TEST_F(DeliveryView, WhatWasPassedOnOutlivesTheProcessInALedgerFile) {
  const TempDir state;
  open(std::move(Ledger::Open(state.path())->ledger));
  const std::string path = dir / "a.json";
  EXPECT_TRUE(delivery->Changed(path, kOne));
  ended(path, JobEnd::Uploaded, kOne);
  // Puts the row into the file while the first view still lives; the next line opens the second
  // ledger before that view is destroyed.
  delivery->Flush();
  open(std::move(Ledger::Open(state.path())->ledger));
  EXPECT_FALSE(delivery->Changed(path, kOne));
  EXPECT_EQ(delivery->outcomes().delivered, 0u) << "counted per run";
}

// A crash while the ledger is locked (or the disk full) costs nothing of what was learned: the
// next run takes the kept changes in first, writes them, and keeps nothing after.
TEST_F(DeliveryView, WhatTheLedgerCannotTakeSurvivesTheProcessAndTheNextRunWritesIt) {
  const TempDir state;
  const TempDir run;
  LedgerSettings kept;
  kept.writeRetry = std::chrono::hours(1);
  kept.keptChanges = run / "orvex-connect/kept-changes";
  open(std::move(Ledger::Open(state.path())->ledger), kept);
  auto other = std::make_unique<ForeignWriter>(state / "state.db");
  ASSERT_TRUE(other->holding);
  const std::string a = dir / "a.json";
  const std::string b = dir / "b.json";
  for (const std::string &path : {a, b}) {
    EXPECT_TRUE(delivery->Changed(path, kOne));
  }
  ended(a, JobEnd::Uploaded, kOne);
  ASSERT_TRUE(runUntil([&] { return testing::Exists(kept.keptChanges); }, std::chrono::seconds(5)));
  ended(b, JobEnd::Rejected, kOne);
  runUntil([] { return false; }, std::chrono::milliseconds(40));
  {
    LogLines logs;
    delivery.reset(); // stops with the ledger still locked
    EXPECT_THAT(testing::Join(logs.Lines()),
                HasSubstr("level=ERROR msg=\"Stopping with delivery changes the ledger has not "
                          "taken\" unwritten=2 kept_in=" +
                          kept.keptChanges));
  }
  other.reset();

  LogLines logs;
  open(std::move(Ledger::Open(state.path())->ledger), kept);
  EXPECT_THAT(testing::Join(logs.Lines()),
              HasSubstr("msg=\"Delivery changes kept from the last run taken in\""));
  EXPECT_FALSE(delivery->Changed(a, kOne)) << "delivered before the crash: not sent again";
  EXPECT_FALSE(delivery->Changed(b, kOne));
  ASSERT_TRUE(
      runUntil([&] { return !testing::Exists(kept.keptChanges); }, std::chrono::seconds(5)));
  auto reader = Ledger::OpenReadOnly(state / "state.db");
  ASSERT_TRUE(reader);
  auto row = (*reader)->Find(a);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->state, DeliveryState::Delivered);
}

TEST_F(DeliveryView, WhatTheLedgerCannotTakeIsKeptAndWrittenLater) {
  const TempDir state;
  LedgerSettings quick;
  quick.writeRetry = std::chrono::milliseconds(50);
  open(std::move(Ledger::Open(state.path())->ledger), quick);
  auto other = std::make_unique<ForeignWriter>(state / "state.db");
  ASSERT_TRUE(other->holding);
  LogLines logs;
  const std::string a = dir / "a.json";
  const std::string b = dir / "b.json";
  EXPECT_TRUE(delivery->Changed(a, kOne));
  ended(a, JobEnd::Uploaded, kOne);
  EXPECT_FALSE(delivery->Flush());
  EXPECT_TRUE(delivery->Changed(b, kOne));
  ended(b, JobEnd::Rejected, kOne);
  EXPECT_FALSE(delivery->Flush());
  // Still known, from memory: nothing is sent twice meanwhile.
  EXPECT_FALSE(delivery->Changed(a, kOne));
  EXPECT_FALSE(delivery->Changed(b, kOne));
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_THAT(logs.Lines()[0], HasSubstr("level=WARN msg=\"Delivery ledger is locked by another "
                                         "process, waiting\""));

  other.reset();
  // Written by the retry, without another change to push it.
  auto stateOf = [&state](const std::string &path) -> std::optional<DeliveryState> {
    auto reader = Ledger::OpenReadOnly(state / "state.db");
    auto row = reader ? (*reader)->Find(path) : fail("no ledger");
    return row && *row ? std::optional((*row)->state) : std::nullopt;
  };
  EXPECT_TRUE(runUntil([&] { return stateOf(b).has_value(); }, std::chrono::seconds(10)));
  EXPECT_EQ(stateOf(a), DeliveryState::Delivered);
  EXPECT_EQ(stateOf(b), DeliveryState::Rejected);
  auto summary = (*Ledger::OpenReadOnly(state / "state.db"))->Summarize();
  ASSERT_TRUE(summary && summary->lastDelivery);
  EXPECT_EQ(summary->lastDelivery->first, a);
}

TEST_F(DeliveryView, WithoutALedgerEverythingIsKeptUntilItOpensThenTheDirectoriesAreScanned) {
  const TempDir state;
  ASSERT_TRUE(Ledger::Open(state.path())); // there, but not to be opened for a while
  cfg.JsonDir = dir.path();
  const WatchedDirs watched = WatchedDirs::FromConfig(cfg);
  int tries = 0;
  LedgerSettings quick;
  quick.reopenWait = std::chrono::milliseconds(30);
  auto created = Delivery::Create(*loop, *pool, nullptr, watched, cfg, {}, {}, quick,
                                  [&]() -> Result<Ledger::Opened> {
                                    if (++tries < 3) {
                                      return fail("open: read-only file system");
                                    }
                                    return Ledger::Open(state.path());
                                  });
  ASSERT_TRUE(created);
  Delivery &view = **created;
  const std::string sent = dir / "sent.json";
  orvex::testing::WriteFile(sent, "{}");
  orvex::testing::WriteFile(dir / "missed.json", "{}");
  EXPECT_EQ(view.Scan(), 0u);
  EXPECT_TRUE(view.Changed(sent, kOne));
  struct stat info {};
  ASSERT_EQ(::stat(sent.c_str(), &info), 0);
  JobReport report;
  report.path = sent;
  report.end = JobEnd::Uploaded;
  report.digest = kOne;
  report.stat = FileStatOf(info);
  report.attempts = 1;
  view.JobEnded(report);
  EXPECT_FALSE(view.Flush());
  std::vector<std::string> found;
  view.OnFound([&found](const std::string &path, const WatchedDir &) { found.push_back(path); });
  LogLines logs;
  ASSERT_TRUE(runUntil([&] { return !found.empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(tries, 3);
  // What this run learned went in first, so only the file it never saw is passed on.
  EXPECT_EQ(found, std::vector<std::string>{dir / "missed.json"});
  EXPECT_TRUE(view.Flush());
  auto reader = Ledger::OpenReadOnly(state / "state.db");
  auto row = (*reader)->Find(sent);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->state, DeliveryState::Delivered);
}

// The figures the health reports, over a ledger file that another process holds locked.
TEST_F(DeliveryView, FiguresCountWhatTheLockedLedgerCouldNotTake) {
  const TempDir state;
  open(std::move(Ledger::Open(state.path())->ledger));
  Delivery &view = *delivery;
  const std::string written = dir / "written.json";
  const std::string waiting = dir / "waiting.json";
  const std::string refused = dir / "refused.json";
  view.Changed(written, std::string(64, '1'));
  ended(written, JobEnd::Uploaded, kOne);
  view.Changed(waiting, std::string(64, '1'));
  ASSERT_TRUE(view.Flush());
  const DeliveryFigures before = view.Figures();
  EXPECT_EQ(before.files[at(DeliveryState::Delivered)], 1);
  EXPECT_EQ(before.files[at(DeliveryState::Pending)], 1);
  EXPECT_TRUE(before.oldestPending);
  EXPECT_TRUE(before.lastDelivery);
  EXPECT_TRUE(before.ledgerWritable);

  auto other = std::make_unique<ForeignWriter>(state / "state.db");
  ASSERT_TRUE(other->holding);
  int changes = 0;
  view.OnChange([&changes] { ++changes; });
  const testing::LogLines quiet;
  ended(waiting, JobEnd::Uploaded, kOne);
  view.Changed(refused, std::string(64, '1'));
  ended(refused, JobEnd::Rejected, kOne);
  EXPECT_FALSE(view.Flush());
  EXPECT_GE(changes, 4) << "every row change and the ledger's refusal are told";

  const DeliveryFigures held = view.Figures();
  EXPECT_EQ(held.files[at(DeliveryState::Delivered)], 2) << "one from the file, one from memory";
  EXPECT_EQ(held.files[at(DeliveryState::Pending)], 0) << "the file's pending row was overtaken";
  EXPECT_EQ(held.files[at(DeliveryState::Rejected)], 1);
  EXPECT_FALSE(held.oldestPending);
  EXPECT_TRUE(held.lastFailure);
  EXPECT_FALSE(held.ledgerWritable);

  other.reset();
  const int beforeWrite = changes;
  ASSERT_TRUE(view.Flush());
  EXPECT_GT(changes, beforeWrite) << "writable again is a change";
  const DeliveryFigures after = view.Figures();
  EXPECT_EQ(after.files, held.files);
  EXPECT_TRUE(after.ledgerWritable);
  view.OnChange(nullptr);
}

// The oldest pending file is the oldest one still pending: a delivery kept in memory for the
// file's oldest pending row moves the figure on to the next one.
TEST_F(DeliveryView, FiguresPassOverTheOldestPendingRowThatADeliveryOvertook) {
  const TempDir state;
  auto opened = Ledger::Open(state.path());
  ASSERT_TRUE(opened);
  const std::string oldest = dir / "oldest.json";
  const std::string younger = dir / "younger.json";
  LedgerChanges rows;
  for (const auto &[path, seen, kind] :
       {std::tuple{oldest, 1000, DeliveryState::Pending},
        std::tuple{younger, 2000, DeliveryState::Pending},
        std::tuple{dir / "done.json", 500, DeliveryState::Delivered}}) {
    LedgerRow row;
    row.path = path;
    row.digest = kOne;
    row.state = kind;
    row.firstSeen = row.updated = seen;
    rows.Put(row);
  }
  ASSERT_TRUE(opened->ledger->Write(rows));
  open(std::move(opened->ledger));
  EXPECT_EQ(delivery->Figures().oldestPending, 1000);

  const ForeignWriter other(state / "state.db");
  ASSERT_TRUE(other.holding);
  const testing::LogLines quiet;
  ended(oldest, JobEnd::Uploaded, kOne);
  EXPECT_FALSE(delivery->Flush());
  const DeliveryFigures figures = delivery->Figures();
  EXPECT_EQ(figures.files[at(DeliveryState::Delivered)], 2);
  EXPECT_EQ(figures.files[at(DeliveryState::Pending)], 1);
  EXPECT_EQ(figures.oldestPending, 2000);
}

TEST_F(DeliveryView, FiguresWithoutALedgerCountTheFilesOfThisRun) {
  Delivery &view = *delivery;
  view.Changed(dir / "a.json", std::string(64, '1'));
  view.Changed(dir / "b.json", std::string(64, '2'));
  // a.json ends as too large, which counts as a failure but apart from the rejected ones; b.json
  // has no end and stays pending.
  ended(dir / "a.json", JobEnd::TooLarge, kOne);
  const DeliveryFigures figures = view.Figures();
  EXPECT_EQ(figures.files[at(DeliveryState::Pending)], 1);
  EXPECT_EQ(figures.files[at(DeliveryState::TooLarge)], 1);
  EXPECT_TRUE(figures.oldestPending);
  EXPECT_TRUE(figures.lastFailure);
  EXPECT_FALSE(figures.lastDelivery);
  EXPECT_FALSE(figures.ledgerWritable);
  EXPECT_EQ(view.outcomes().tooLarge, 1u);
  EXPECT_EQ(view.outcomes().rejected, 0u);
}

} // namespace
} // namespace orvex
