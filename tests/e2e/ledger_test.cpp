// The delivery ledger as an unlucky site meets it, end to end: held by another process at
// start, written by a newer build, damaged, on a full disk, or wanted by a second daemon.
// Nothing is lost and nothing is sent twice.
#include "internal/ledger.hpp"
#include "support/daemon_fixture.hpp"
#include "support/fake_programs.hpp"
#include "support/notify_listener.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace orvex::testing {
namespace {

using namespace std::chrono_literals;

// Started as a child of these tests (the test program itself, with ORVEX_HOLD_LEDGER set), it
// takes an exclusive lock on that ledger, as another process may, says "held" and keeps it for
// ORVEX_HOLD_MS milliseconds. It runs before any test does and never reaches them.
const bool heldAsAChild = [] {
  const char *path = std::getenv("ORVEX_HOLD_LEDGER");
  if (path == nullptr) {
    return false;
  }
  // ORVEX_HOLD_SQL, when set, takes a lock of another kind (a writer's, say).
  const char *sql = std::getenv("ORVEX_HOLD_SQL");
  sqlite3 *db = nullptr;
  if (sqlite3_open(path, &db) != SQLITE_OK || sqlite3_busy_timeout(db, 5000) != SQLITE_OK ||
      sqlite3_exec(db,
                   sql != nullptr ? sql
                                  : "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; "
                                    "INSERT INTO meta VALUES('held', 'by another process')",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "cannot lock %s: %s\n", path, sqlite3_errmsg(db));
    std::_Exit(2);
  }
  std::puts("held");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(std::getenv("ORVEX_HOLD_MS"))));
  sqlite3_close(db); // the transaction is rolled back: the ledger is as it was
  std::_Exit(0);
}();

class LedgerAtStart : public DaemonFixture {
protected:
  // Rows as an earlier run left them, for files in the JSON directory.
  void seedLedger(const std::vector<std::pair<std::string, DeliveryState>> &rows) {
    auto opened = Ledger::Open(std::filesystem::path(sandbox.stateFile("state.db")).parent_path());
    ASSERT_TRUE(opened) << opened.error().message();
    LedgerChanges changes;
    for (const auto &[name, state] : rows) {
      LedgerRow row;
      row.path = jsonFile(name);
      row.state = state;
      row.digest = std::string(64, '0');
      row.firstSeen = row.updated = 1700000000;
      changes.Put(row);
    }
    ASSERT_TRUE(opened->ledger->Write(changes));
  }

  std::vector<std::string> setAside() const {
    std::vector<std::string> names;
    const auto dir = std::filesystem::path(sandbox.stateFile("state.db")).parent_path();
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().filename().string().starts_with("state.db.damaged")) {
        names.push_back(entry.path().filename());
      }
    }
    return names;
  }

  void setAge(const std::string &path, std::chrono::seconds age) {
    const auto when = std::chrono::system_clock::now() - age;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch());
    const timespec times[2] = {{seconds.count(), 0}, {seconds.count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }
};

TEST_F(LedgerAtStart, ALockHeldByAnotherProcessIsWaitedForAndPendingFilesGoOnce) {
  WriteFile(jsonFile("p1.json"), incident("pending one"));
  WriteFile(jsonFile("p2.json"), incident("pending two"));
  seedLedger({{"p1.json", DeliveryState::Pending}, {"p2.json", DeliveryState::Pending}});
  configure();
  RunOptions holding;
  holding.isolated = &sandbox;
  holding.env = {{"ORVEX_HOLD_LEDGER", "/var/lib/orvex-connect/state.db"},
                 {"ORVEX_HOLD_MS", "2000"}};
  const auto holder = StartProcess({ORVEX_TEST_SELF}, holding);
  ASSERT_TRUE(holder->waitForLine([](std::string_view line) { return line == "held"; }, 10s))
      << holder->stderrText();

  RunOptions joined;
  joined.mountsOf = holder->pid();
  timings += ",ledger_lock=10000"; // a reader's moment is waited for
  start(joined);                   // returns once the lock is gone and the directories are scanned
  EXPECT_EQ(records({"level=WARN", "msg=\"Delivery ledger is locked by another process, "
                                   "waiting\""}),
            1u)
      << daemon->stdoutText();
  ASSERT_TRUE(waitForRecord({"msg=\"Scanned watched directories\" files=2 to_upload=2"}))
      << daemon->stdoutText();
  ASSERT_TRUE(WaitFor([&] { return records({"msg=\"Upload finished\""}) == 2; }))
      << daemon->stdoutText();
  EXPECT_EQ(terminate().exitCode, 0);
  EXPECT_EQ(deliveredCount("pending one"), 1u);
  EXPECT_EQ(deliveredCount("pending two"), 1u);
  EXPECT_TRUE(setAside().empty());
}

// A lock held for long at start (an admin's forgotten sqlite3 session) stops no delivery: new
// files go from memory during the lock, everything is recorded once it is released, and the
// pending files of before follow; nothing is sent twice, and the service manager hears READY.
TEST_F(LedgerAtStart, ALockHeldLongAtStartStopsNoDeliveryAndWhatWasLearnedIsWrittenAfter) {
  WriteFile(jsonFile("p1.json"), incident("pending before"));
  seedLedger({{"p1.json", DeliveryState::Pending}});
  configure();
  RunOptions holding;
  holding.isolated = &sandbox;
  holding.env = {{"ORVEX_HOLD_LEDGER", "/var/lib/orvex-connect/state.db"},
                 {"ORVEX_HOLD_MS", "4000"}};
  const auto holder = StartProcess({ORVEX_TEST_SELF}, holding);
  ASSERT_TRUE(holder->waitForLine([](std::string_view line) { return line == "held"; }, 10s))
      << holder->stderrText();

  const TempDir manager;
  const NotifyListener reports(manager / "notify");
  RunOptions joined;
  joined.mountsOf = holder->pid();
  joined.timeout = 60s;
  joined.env = {{"ORVEX_TEST_TIMINGS", "debounce=200,ledger_lock=200,ledger_retry=300"},
                {"NOTIFY_SOCKET", reports.path()}};
  daemon = StartProcess({std::string(TimedExecutablePath), "daemon"}, joined);
  ASSERT_TRUE(waitForRecord({"level=WARN", "msg=\"Delivery ledger still locked, delivering from "
                                           "memory until the lock is released\""}))
      << daemon->stdoutText();
  bool ready = false;
  for (auto report = reports.receive(5s); report && !ready; report = reports.receive(5s)) {
    ready = report->find("READY=1") != std::string::npos;
  }
  EXPECT_TRUE(ready) << "the service manager waits for READY while the lock is held";

  WriteFile(jsonFile("new.json"), incident("during the lock"));
  ASSERT_TRUE(WaitFor([&] { return deliveredCount("during the lock") == 1; }, 10s))
      << daemon->stdoutText();
  EXPECT_FALSE(holder->waitExit(0ms)) << "delivered while the lock was still held";
  // Once it is released: what was learned is written, then the directories are scanned.
  ASSERT_TRUE(waitForRecord({"msg=\"Scanned watched directories\""}, 20s)) << daemon->stdoutText();
  ASSERT_TRUE(WaitFor([&] { return deliveredCount("pending before") == 1; }, 10s))
      << daemon->stdoutText();
  EXPECT_EQ(terminate().exitCode, 0);

  start();
  ASSERT_TRUE(waitForRecord({"msg=\"Scanned watched directories\" files=2 to_upload=0"}))
      << daemon->stdoutText();
  EXPECT_EQ(terminate().exitCode, 0);
  EXPECT_EQ(deliveredCount("during the lock"), 1u);
  EXPECT_EQ(deliveredCount("pending before"), 1u);
}

TEST_F(LedgerAtStart, ANewerFormatStopsTheDaemonAndStaysAsItIs) {
  WriteFile(jsonFile("p1.json"), incident("pending"));
  seedLedger({{"p1.json", DeliveryState::Pending}});
  {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(sandbox.stateFile("state.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 2", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  const std::string before = ReadFile(sandbox.stateFile("state.db"));
  const RunResult result = runToItsEnd();
  EXPECT_EQ(result.exitCode, 1) << result.describe();
  EXPECT_NE(result.out.find("level=ERROR msg=\"Delivery ledger was written by a newer version of "
                            "orvex-connect\" path=/var/lib/orvex-connect/state.db "
                            "ledger_format=2 supported_format=1 "),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("hint=\"install the newer build again, or start afresh as the README "
                            "shows\""),
            std::string::npos)
      << result.out;
  EXPECT_EQ(ReadFile(sandbox.stateFile("state.db")), before);
  EXPECT_TRUE(setAside().empty());
  EXPECT_EQ(server.requestCount(), 0u);

  FakePrograms fakes;
  fakes.add("systemctl", {.out = "inactive\n", .err = "", .exitCode = 3});
  RunOptions options;
  options.isolated = &sandbox;
  options.env["PATH"] = fakes.dir();
  const RunResult status = orvex::testing::Run({"status"}, options);
  EXPECT_NE(status.out.find("Delivery: the ledger /var/lib/orvex-connect/state.db has format 2, "
                            "newer than this build's format 1: install the newer build again, "
                            "or start afresh as the README shows\n"),
            std::string::npos)
      << status.describe();
}

TEST_F(LedgerAtStart, ADamagedLedgerIsSetAsideAndFilesNewerThanItAreUploaded) {
  const std::string ledger = sandbox.stateFile("state.db");
  WriteFile(ledger, std::string(8192, 'x'), 0600);
  setAge(ledger, 1h);
  WriteFile(jsonFile("older.json"), incident("older than the ledger"));
  setAge(jsonFile("older.json"), 2h);
  WriteFile(jsonFile("newer.json"), incident("newer than the ledger"));
  setAge(jsonFile("newer.json"), 30min);
  start();
  ASSERT_TRUE(waitForRecord({"msg=\"Scanned watched directories\" files=2 to_upload=1"}))
      << daemon->stdoutText();
  ASSERT_TRUE(waitForRecord({"msg=\"Upload finished\"", "file=" + jsonFile("newer.json")}))
      << daemon->stdoutText();
  EXPECT_EQ(terminate().exitCode, 0);
  EXPECT_EQ(delivered(), std::vector<std::string>{"newer than the ledger"});
  EXPECT_EQ(setAside().size(), 1u);

  // The older one was recorded as present: a restart leaves it alone too.
  start();
  ASSERT_TRUE(waitForRecord({"msg=\"Scanned watched directories\" files=2 to_upload=0"}))
      << daemon->stdoutText();
  EXPECT_EQ(terminate().exitCode, 0);
}

TEST_F(LedgerAtStart, ASecondDaemonEndsAtOnceNamingTheFirst) {
  start();
  RunOptions joined;
  joined.mountsOf = daemon->pid();
  const RunResult second = orvex::testing::Run({"daemon"}, joined);
  EXPECT_EQ(second.exitCode, 1) << second.describe();
  EXPECT_NE(second.out.find("level=ERROR msg=\"Another orvex-connect daemon is already running\" "
                            "pid=" +
                            std::to_string(daemon->pid()) +
                            " lock=/run/orvex-connect/daemon.lock hint=\"stop it first: sudo "
                            "systemctl stop orvex-connect, or kill " +
                            std::to_string(daemon->pid()) + "\""),
            std::string::npos)
      << second.out;
  EXPECT_EQ(second.out.find("File watcher started"), std::string::npos) << second.out;

  WriteFile(jsonFile("once.json"), incident("once"));
  ASSERT_TRUE(waitForRecord({"msg=\"Upload finished\""})) << daemon->stdoutText();
  EXPECT_EQ(terminate().exitCode, 0);
  EXPECT_EQ(deliveredCount("once"), 1u);
}

// The lock is taken while resend's request is on its way, so recording meets it.
TEST_F(LedgerAtStart, ResendWaitsForALockTakenWhileItSendsAndRecordsTheDelivery) {
  WriteFile(jsonFile("slow.json"), incident("SLOW resend"));
  seedLedger({}); // as the daemon's first start leaves it
  configure();
  RunOptions own;
  own.isolated = &sandbox;
  own.timeout = 60s;
  const auto resend =
      StartProcess({std::string(ExecutablePath), "resend", jsonFile("slow.json")}, own);
  ASSERT_TRUE(WaitFor([&] { return jsonRequests() == 1; })) << resend->stdoutText();

  RunOptions holding;
  holding.mountsOf = resend->pid();
  holding.env = {{"ORVEX_HOLD_LEDGER", "/var/lib/orvex-connect/state.db"},
                 {"ORVEX_HOLD_MS", "3000"},
                 {"ORVEX_HOLD_SQL", "BEGIN IMMEDIATE; INSERT INTO meta VALUES('held', 'writer')"}};
  const auto holder = StartProcess({ORVEX_TEST_SELF}, holding);
  ASSERT_TRUE(holder->waitForLine([](std::string_view line) { return line == "held"; }, 10s))
      << holder->stderrText();
  server.Release();
  const auto result = resend->waitExit(45s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exitCode, 0) << result->describe();
  EXPECT_NE(result->out.find("The delivery ledger is locked by another process, waiting.\n"),
            std::string::npos)
      << result->out;
  EXPECT_EQ(deliveredCount("SLOW resend"), 1u);
  auto ledger = Ledger::OpenReadOnly(sandbox.stateFile("state.db"));
  ASSERT_TRUE(ledger);
  auto row = (*ledger)->Find(jsonFile("slow.json"));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->state, DeliveryState::Delivered);
}

// The ledger's directory is a small file system of its own in the daemon's namespace; the test
// fills it and frees it through /proc/<pid>/root.
TEST_F(LedgerAtStart, AFullDiskCostsNoDeliveryAndNothingIsSentTwice) {
  RunOptions small;
  small.tmpfs.push_back({"/var/lib/orvex-connect", 512 * 1024});
  start(small);
  const std::string state = "/proc/" + std::to_string(daemon->pid()) + "/root" +
                            std::string(Sandbox::kVarLib) + "/orvex-connect";
  for (int i = 0; i < 3; ++i) {
    WriteFile(jsonFile("before-" + std::to_string(i) + ".json"),
              incident("before " + std::to_string(i)));
  }
  ASSERT_TRUE(WaitFor([&] { return records({"msg=\"Upload finished\""}) == 3; }))
      << daemon->stdoutText();

  const std::string filler = state + "/filler";
  {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, '\0');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
    ::close(fd);
  }
  for (int i = 0; i < 6; ++i) {
    WriteFile(jsonFile("full-" + std::to_string(i) + ".json"),
              incident("while full " + std::to_string(i)));
  }
  ASSERT_TRUE(WaitFor([&] { return records({"msg=\"Upload finished\""}) == 9; }))
      << daemon->stdoutText();
  ASSERT_TRUE(waitForRecord({"level=ERROR",
                             "msg=\"Delivery ledger cannot be written, keeping changes in memory\"",
                             "full"}))
      << daemon->stdoutText();

  ASSERT_EQ(::unlink(filler.c_str()), 0);
  ASSERT_TRUE(waitForRecord({"level=INFO", "msg=\"Delivery ledger written again, the changes "
                                           "kept in memory are saved\""},
                            30s))
      << daemon->stdoutText();
  EXPECT_EQ(records({"msg=\"Delivery ledger cannot be written"}), 1u);
  EXPECT_TRUE(setAside().empty());
  // The WAL went back into the file: it does not take the space just freed.
  EXPECT_LT(std::filesystem::file_size(state + "/state.db-wal"), 64u * 1024);
  EXPECT_EQ(jsonRequests(), 9u);

  // A restart on what the small file system holds now sends nothing again. It goes away with
  // this daemon: the ledger is taken over to the sandbox's own /var/lib first, while the daemon
  // is idle (SQLite recovers a copy of the file and its WAL).
  for (const char *name : {"state.db", "state.db-wal"}) {
    std::error_code missing;
    std::filesystem::copy_file(state + "/" + name, sandbox.stateFile(name),
                               std::filesystem::copy_options::overwrite_existing, missing);
  }
  EXPECT_EQ(terminate().exitCode, 0);
  start();
  ASSERT_TRUE(waitForRecord({"msg=\"Scanned watched directories\" files=9 to_upload=0"}))
      << daemon->stdoutText();
  EXPECT_EQ(terminate().exitCode, 0);
  EXPECT_EQ(jsonRequests(), 9u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(deliveredCount("while full " + std::to_string(i)), 1u);
  }
}

} // namespace
} // namespace orvex::testing
