// The delivery view's decisions, driven as the upload engine drives it: is this content new,
// and how did its job end. Without a ledger, as when the ledger file cannot be opened, and over
// a file.
#include "internal/delivery.hpp"
#include "support/log_lines.hpp"
#include "support/testing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvex {
namespace {

using orvex::testing::LogLines;
using orvex::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kOne(64, '1');
const std::string kTwo(64, '2');

class DeliveryView : public ::testing::Test {
protected:
  void SetUp() override {
    cfg.ApiKey = "k";
    cfg.ApiUrl = "http://127.0.0.1:9";
    cfg.JsonDir = dir.path();
    loop = std::move(*EventLoop::Create());
    pool = std::move(*WorkPool::Create(1));
    open(nullptr);
  }

  void open(std::unique_ptr<Ledger> ledger) {
    delivery.reset();
    delivery = std::move(*Delivery::Create(*loop, *pool, std::move(ledger), dirs, cfg));
  }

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
  std::unique_ptr<EventLoop> loop;
  std::unique_ptr<WorkPool> pool;
  std::unique_ptr<Delivery> delivery;
};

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
  delivery->Forget(a);
  delivery->Forget(dir / "never-seen.json");
  EXPECT_TRUE(delivery->Changed(a, kOne));
  EXPECT_FALSE(delivery->Changed(b, kOne));
}

TEST_F(DeliveryView, ContentThatCouldNotBeReadIsNewAndKeepsWhatWasPassedOn) {
  const std::string path = dir / "a.json";
  EXPECT_TRUE(delivery->Changed(path, kOne));
  ended(path, JobEnd::Uploaded, kOne);
  {
    LogLines logs;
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
  delivery->Flush();
  open(std::move(Ledger::Open(state.path())->ledger));
  EXPECT_FALSE(delivery->Changed(path, kOne));
  EXPECT_EQ(delivery->outcomes().delivered, 0u) << "counted per run";
}

} // namespace
} // namespace orvex
