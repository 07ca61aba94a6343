/*
 * Runs RunResend against a local HTTP server and checks the exit status together with the number
 * of requests and what is left in the ledger and the quarantine directory. Each test starts from
 * the fixture's fresh directories, configuration and ledger, writes its files there and passes
 * their paths to RunResend. States are read back through a separate read-only ledger, so a test
 * sees what was really stored.
 */
#include "internal/ledger.hpp"
#include "internal/resend.hpp"
#include "support/http_server.hpp"
#include "support/log_lines.hpp"
#include "support/testing.hpp"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvex {
namespace {

using testing::TempDir;
using testing::WriteFile;

constexpr std::string_view kIncident = R"({"caseNumber":"B 1.1 240315 17"})";

class Resend : public ::testing::Test {
protected:
  void SetUp() override {
    server.Put("/api/incident/generic",
               [](const httplib::Request &request, httplib::Response &response) {
                 // The body decides the answer, so a single run can have one file accepted and
                 // another rejected.
                 response.status = request.body.find("REJECT") != std::string::npos ? 400 : 200;
               });
    server.Start();
    for (const char *name : {"json", "pdf", "quarantine", "elsewhere"}) {
      std::filesystem::create_directory(dirs / name);
    }
    WriteFile(dirs / "config.json",
              R"({"api_key": "k", "api_url": ")" + server.url() + R"(", "json_dir": ")" +
                  dirs / "json" + R"(", "pdf_dir": ")" + dirs / "pdf" +
                  R"(", "quarantine_dir": ")" + dirs / "quarantine" + R"("})",
              0600);
    settings.configPath = dirs / "config.json";
    settings.stateDir = dirs / "state";
    settings.upload.initialDelay = std::chrono::milliseconds(1);
    settings.lockWait = std::chrono::milliseconds(300);
    // The daemon's ledger, as its first start leaves it.
    ASSERT_TRUE(Ledger::Open(settings.stateDir));
  }

  // Reads the recorded state of a file. A missing ledger or row is reported through EXPECT, as a
  // function that returns a value cannot use ASSERT; it then yields Present, which no test here
  // expects.
  DeliveryState stateOf(const std::string &path) {
    auto ledger = Ledger::OpenReadOnly(dirs / "state/state.db");
    EXPECT_TRUE(ledger);
    auto row = ledger ? (*ledger)->Find(path) : fail("no ledger");
    EXPECT_TRUE(row && *row) << path;
    return row && *row ? (*row)->state : DeliveryState::Present;
  }

  TempDir dirs;
  testing::HttpServer server;
  ResendSettings settings;
  testing::LogLines logs;
};

TEST_F(Resend, DeliveredFilesEndWithZeroAndAreRecorded) {
  WriteFile(dirs / "json/a.json", kIncident);
  WriteFile(dirs / "json/b.json", kIncident);
  // The second path takes a detour through dot-dot but must be recorded in its plain form, which
  // is how stateOf looks it up.
  EXPECT_EQ(RunResend({dirs / "json/a.json", dirs / "json/../json/b.json"}, settings), 0);
  EXPECT_EQ(server.requestCount(), 2u);
  EXPECT_EQ(stateOf(dirs / "json/a.json"), DeliveryState::Delivered);
  EXPECT_EQ(stateOf(dirs / "json/b.json"), DeliveryState::Delivered);
  // Sent again on request, though the content is unchanged.
  EXPECT_EQ(RunResend({dirs / "json/a.json"}, settings), 0);
  EXPECT_EQ(server.requestCount(), 3u);
}

TEST_F(Resend, RejectionEndsWithOneAndAQuarantineCopy) {
  WriteFile(dirs / "json/bad.json", R"({"caseNumber":"REJECT"})");
  WriteFile(dirs / "json/good.json", kIncident);
  // The rejected file comes first: two requests show that a 400 is not tried again and does not
  // keep the next file from being sent.
  EXPECT_EQ(RunResend({dirs / "json/bad.json", dirs / "json/good.json"}, settings), 1);
  EXPECT_EQ(server.requestCount(), 2u);
  EXPECT_EQ(stateOf(dirs / "json/bad.json"), DeliveryState::Rejected);
  EXPECT_EQ(stateOf(dirs / "json/good.json"), DeliveryState::Delivered);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dirs / "quarantine"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(Resend, RefusedPathsSendNothing) {
  WriteFile(dirs / "elsewhere/x.json", kIncident);
  WriteFile(dirs / "json/ok.json", kIncident);
  // The link lies inside json but leads out of it, as the last path in the list does with dot-dot.
  // A plain open of a FIFO for reading blocks until a writer comes, so trying it could hang the
  // run.
  std::filesystem::create_symlink(dirs / "elsewhere/x.json", dirs / "json/link.json");
  ::mkfifo((dirs / "json/fifo.json").c_str(), 0600);
  for (const std::string &refused :
       {dirs / "elsewhere/x.json", dirs / "json/link.json", dirs / "json/fifo.json",
        dirs / "json/missing.json", dirs / "json/sub/../../elsewhere/x.json"}) {
    SCOPED_TRACE(refused);
    // One refused file among good ones: nothing at all is sent.
    EXPECT_EQ(RunResend({dirs / "json/ok.json", refused}, settings), 1);
  }
  // The good path comes first in each call, so zero requests also shows that the paths are checked
  // before the first upload.
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(Resend, WithoutALedgerFilesAreSentAndNoLedgerIsMade) {
  std::filesystem::remove_all(dirs / "state");
  WriteFile(dirs / "json/a.json", kIncident);
  EXPECT_EQ(RunResend({dirs / "json/a.json"}, settings), 0);
  EXPECT_EQ(server.requestCount(), 1u);
  // Made here, it would turn the daemon's first start into an upload of every file there.
  EXPECT_FALSE(testing::Exists(dirs / "state"));
}

TEST_F(Resend, ALedgerItCannotRecordInEndsWithOneAndStaysInPlace) {
  WriteFile(dirs / "json/a.json", kIncident);
  // Read before the lock is taken and again after its release: closing any descriptor of a file
  // drops the POSIX locks the process holds on it, and SQLite normally locks with those on Unix.
  const std::string before = testing::ReadFile(dirs / "state/state.db");
  sqlite3 *other = nullptr;
  ASSERT_EQ(sqlite3_open((dirs / "state/state.db").c_str(), &other), SQLITE_OK);
  // The open transaction holds the lock during the run. Its row is not committed, since closing
  // the connection rolls it back.
  ASSERT_EQ(sqlite3_exec(other,
                         "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; "
                         "INSERT INTO meta VALUES('held', 'by another process')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // What it says goes to standard error: caught in a file for the length of the run.
  const std::string said = dirs / "stderr";
  const int saved = ::dup(2);
  const int caught = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(caught, 2);
  // The status is kept and checked later, so that no assertion message lands in the captured file
  // and no early return leaves standard error redirected.
  const int status = RunResend({dirs / "json/a.json"}, settings);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(caught);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(server.requestCount(), 1u) << "sent all the same: the operator asked for it";
  EXPECT_EQ(testing::ReadFile(said),
            "The outcome was not recorded in the delivery ledger: ledger: database is locked\n");
  sqlite3_close(other);
  EXPECT_EQ(testing::ReadFile(dirs / "state/state.db"), before);
  // A locked ledger must not be taken for a damaged one and set aside under another name.
  for (const auto &entry : std::filesystem::directory_iterator(dirs / "state")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("state.db.damaged"));
  }
}

} // namespace
} // namespace orvex
