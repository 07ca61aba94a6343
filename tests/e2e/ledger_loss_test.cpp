// The ledger lost, damaged or unusable as a station meets it, end to end: a read-only or
// replaced /var/lib, a ledger removed with or without its WAL, an empty file, a schema that is
// not its format's, a damaged page, a newer format written without a WAL. One daemon runs, no
// pending file is lost, and a delivered one is not sent again.
#include "internal/ledger.hpp"
#include "platform/sha256.hpp"
#include "support/daemon_fixture.hpp"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvex::testing {
namespace {

using namespace std::chrono_literals;

class LedgerLoss : public DaemonFixture {
protected:
  std::string stateDir() const {
    return std::filesystem::path(sandbox.stateFile("state.db")).parent_path();
  }

  // A file in the JSON directory, modified `age` ago.
  void writeAged(const std::string &name, std::string_view description, std::chrono::seconds age) {
    WriteFile(jsonFile(name), incident(description));
    const auto when = std::chrono::system_clock::now() - age;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch());
    const timespec times[2] = {{seconds.count(), 0}, {seconds.count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, jsonFile(name).c_str(), times, 0), 0);
  }

  // Rows as an earlier daemon left them, with the files' real identity and content digest;
  // opening it as the daemon does also leaves the marker that the station has run.
  void seedLedger(const std::vector<std::pair<std::string, DeliveryState>> &rows) {
    auto opened = Ledger::Open(stateDir());
    ASSERT_TRUE(opened) << opened.error().message();
    LedgerChanges changes;
    for (const auto &[name, state] : rows) {
      LedgerRow row;
      row.path = jsonFile(name);
      struct stat info {};
      ASSERT_EQ(::stat(row.path.c_str(), &info), 0) << row.path;
      row.stat = FileStatOf(info);
      const int fd = ::open(row.path.c_str(), O_RDONLY | O_CLOEXEC);
      row.digest = Sha256OfFile(fd, row.path).value_or("");
      ::close(fd);
      row.state = state;
      row.firstSeen = row.updated = 1700000000;
      changes.Put(row);
    }
    ASSERT_TRUE(opened->ledger->Write(changes));
  }

  void sql(const std::string &path, const char *statements) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, statements, nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  std::vector<std::string> stateEntries(std::string_view prefix) const {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(stateDir())) {
      if (entry.path().filename().string().starts_with(prefix)) {
        names.push_back(entry.path().filename());
      }
    }
    return names;
  }

  // Starts the daemon without waiting for a scan, which a daemon without a ledger never makes.
  void startWatching(RunOptions options) {
    configure();
    options.isolated = &sandbox;
    options.timeout = 120s;
    daemon = StartProcess({std::string(ExecutablePath), "daemon"}, options);
    ASSERT_TRUE(waitForRecord({"msg=\"File watcher started\""})) << daemon->stdoutText();
  }
};

TEST_F(LedgerLoss, ASecondDaemonIsRefusedWhateverStateVarLibIsIn) {
  const struct {
    const char *name;
    std::function<void(RunOptions &)> spoil;
  } cases[] = {
      {"a read-only mount",
       [](RunOptions &options) { options.readOnly.push_back("/var/lib/orvex-connect"); }},
      {"a file in place of the directory",
       [this](RunOptions &) {
         std::filesystem::remove_all(stateDir());
         WriteFile(stateDir(), "not a directory");
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    c.spoil(options);
    startWatching(options);
    ASSERT_TRUE(waitForRecord({"level=ERROR", "msg=\"Delivery ledger unavailable"}))
        << daemon->stdoutText();

    RunOptions joined;
    joined.mountsOf = daemon->pid();
    const RunResult second = orvex::testing::Run({"daemon"}, joined);
    EXPECT_EQ(second.exitCode, 1) << second.describe();
    const std::string pid = std::to_string(daemon->pid());
    EXPECT_NE(second.out.find("level=ERROR msg=\"Another orvex-connect daemon is already "
                              "running\" pid=" +
                              pid +
                              " lock=/run/orvex-connect/daemon.lock hint=\"stop it first: sudo "
                              "systemctl stop orvex-connect, or kill " +
                              pid + "\""),
              std::string::npos)
        << second.out;
    EXPECT_EQ(second.out.find("File watcher started"), std::string::npos) << second.out;

    const std::string description = std::string("once with ") + c.name;
    WriteFile(jsonFile(std::string(c.name) + ".json"), incident(description));
    ASSERT_TRUE(waitForRecord({"msg=\"Upload finished\""})) << daemon->stdoutText();
    EXPECT_EQ(terminate().exitCode, 0);
    EXPECT_EQ(deliveredCount(description), 1u);
  }
}

// The daemon's last start left a backup beside the ledger: a pending file too old for the
// catch-up by modification time is still sent, and a delivered one is not.
TEST_F(LedgerLoss, WithoutItsLockTheDaemonDoesNotStart) {
  const std::string runDir = std::filesystem::path(sandbox.runFile("daemon.lock")).parent_path();
  std::filesystem::remove_all(runDir);
  WriteFile(runDir, "not a directory");
  const RunResult result = runToItsEnd();
  EXPECT_EQ(result.exitCode, 1) << result.describe();
  EXPECT_NE(result.out.find("level=ERROR msg=\"Cannot take the daemon lock, the daemon does not "
                            "start\" lock=/run/orvex-connect/daemon.lock error=\"mkdir "
                            "/run/orvex-connect: "),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find("File watcher started"), std::string::npos) << result.out;
}

TEST_F(LedgerLoss, ALedgerRemovedWhereOneWasIsALossAndItsPendingFilesAreSent) {
  const struct {
    const char *name;
    std::vector<const char *> removed;
  } cases[] = {
      {"state.db removed, its WAL left", {"state.db"}},
      {"state.db and its WAL removed, the marker left",
       {"state.db", "state.db-wal", "state.db-shm"}},
  };
  int round = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(++round);
    for (const std::string &dir : {stateDir(), dirs / "json"}) {
      for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        std::filesystem::remove(entry.path());
      }
    }
    writeAged("delivered.json", "delivered " + tag, 2h);
    writeAged("pending-old.json", "pending old " + tag, 3h);
    writeAged("pending-new.json", "pending new " + tag, 0s);
    seedLedger({{"delivered.json", DeliveryState::Delivered},
                {"pending-old.json", DeliveryState::Pending},
                {"pending-new.json", DeliveryState::Pending}});
    ASSERT_TRUE(Ledger::Open(stateDir())); // a later start, which leaves the backup
    ASSERT_TRUE(Exists(sandbox.stateFile("state.db-wal")));
    ASSERT_TRUE(Exists(sandbox.stateFile(Ledger::BackupName)));
    for (const char *name : c.removed) {
      std::filesystem::remove(sandbox.stateFile(name));
    }

    start();
    EXPECT_EQ(records({"level=ERROR", "msg=\"Delivery ledger was missing, started a new one\"",
                       "from_backup=3 salvaged_pending=2"}),
              1u)
        << daemon->stdoutText();
    EXPECT_EQ(records({"msg=\"Scanned watched directories\" files=3 to_upload=2"}), 1u)
        << daemon->stdoutText();
    ASSERT_TRUE(WaitFor([&] { return records({"msg=\"Upload finished\""}) == 2; }))
        << daemon->stdoutText();
    EXPECT_EQ(terminate().exitCode, 0);
    EXPECT_EQ(deliveredCount("pending old " + tag), 1u);
    EXPECT_EQ(deliveredCount("pending new " + tag), 1u);
    EXPECT_EQ(deliveredCount("delivered " + tag), 0u);

    start(); // the new ledger holds them all: nothing is lost or sent again
    EXPECT_EQ(records({"msg=\"Scanned watched directories\" files=3 to_upload=0"}), 1u)
        << daemon->stdoutText();
    EXPECT_EQ(records({"level=ERROR"}), 0u) << daemon->stdoutText();
    EXPECT_EQ(terminate().exitCode, 0);
  }
  EXPECT_EQ(jsonRequests(), 4u);
}

// Each damage is set aside once; what the damaged file still holds is carried over, so its
// delivered files are not sent again and its pending ones are sent even when old; where it
// holds nothing, files newer than its last write (less a margin) are sent.
TEST_F(LedgerLoss, DamageIsSetAsideOnceAndWhatTheLedgerHeldIsKept) {
  const struct {
    const char *name;
    std::function<void()> damage; // to a ledger seeded with the files' rows
    const char *salvage;          // the ERROR record's account of it
    std::vector<std::string> sent;
    std::vector<std::string> givenUp; // named as taken as handled
  } cases[] = {
      {"an empty file",
       [this] {
         WriteFile(sandbox.stateFile("state.db"), "", 0600);
         std::filesystem::remove(sandbox.stateFile("state.db-wal"));
         const timespec hourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
         ::utimensat(AT_FDCWD, sandbox.stateFile("state.db").c_str(), hourAgo, 0);
       },
       "salvaged=0 salvaged_pending=0 salvage=partial",
       {"new"},
       {"delivered.json", "pending.json"}},
      {"a missing table",
       [this] { sql(sandbox.stateFile("state.db"), "DROP TABLE meta"); },
       "salvaged=3 salvaged_pending=2 salvage=whole",
       {"pending", "new"},
       {}},
      {"a missing column",
       [this] { sql(sandbox.stateFile("state.db"), "ALTER TABLE files DROP COLUMN attempts"); },
       "salvaged=3 salvaged_pending=2 salvage=whole",
       {"pending", "new"},
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto &entry : std::filesystem::directory_iterator(stateDir())) {
      std::filesystem::remove(entry.path());
    }
    for (const auto &entry : std::filesystem::directory_iterator(dirs / "json")) {
      std::filesystem::remove(entry.path());
    }
    const std::string tag = std::string(" (") + c.name + ")";
    writeAged("delivered.json", "delivered" + tag, 2h);
    writeAged("pending.json", "pending" + tag, 3h); // older than any catch-up reaches
    writeAged("new.json", "new" + tag, 0s);
    seedLedger({{"delivered.json", DeliveryState::Delivered},
                {"pending.json", DeliveryState::Pending},
                {"new.json", DeliveryState::Pending}});
    c.damage();
    const std::size_t before = delivered().size();

    start();
    EXPECT_EQ(records({"level=ERROR",
                       "msg=\"Delivery ledger was damaged, moved it aside and started a new one\"",
                       c.salvage}),
              1u)
        << daemon->stdoutText();
    EXPECT_EQ(records({"level=WARN", "msg=\"File unknown to the delivery ledger is taken as "
                                     "handled, not uploaded\""}),
              c.givenUp.size())
        << daemon->stdoutText();
    for (const std::string &name : c.givenUp) {
      EXPECT_EQ(records({"level=WARN", "file=" + jsonFile(name)}), 1u) << daemon->stdoutText();
    }
    ASSERT_TRUE(WaitFor([&] { return records({"msg=\"Upload finished\""}) == c.sent.size(); }))
        << daemon->stdoutText();
    EXPECT_EQ(terminate().exitCode, 0);
    std::vector<std::string> expected;
    for (const std::string &name : c.sent) {
      expected.push_back(name + tag);
    }
    const std::vector<std::string> all = delivered();
    std::vector<std::string> arrived(all.begin() + static_cast<long>(before), all.end());
    std::sort(arrived.begin(), arrived.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(arrived, expected);

    start();
    EXPECT_EQ(records({"msg=\"Scanned watched directories\" files=3 to_upload=0"}), 1u)
        << daemon->stdoutText();
    EXPECT_EQ(records({"level=ERROR"}), 0u) << daemon->stdoutText();
    EXPECT_EQ(terminate().exitCode, 0);
    std::vector<std::string> aside = stateEntries("state.db.damaged-");
    std::erase_if(aside, [](const std::string &name) {
      return name.ends_with("-wal") || name.ends_with("-shm");
    });
    EXPECT_EQ(aside.size(), 1u);
    EXPECT_EQ(delivered().size(), before + c.sent.size());
  }
}

TEST_F(LedgerLoss, ANewerFormatWithoutAWalIsLeftByteForByte) {
  WriteFile(jsonFile("p1.json"), incident("pending"));
  sql(sandbox.stateFile("state.db"),
      "PRAGMA journal_mode = DELETE; CREATE TABLE files(path TEXT PRIMARY KEY, future TEXT); "
      "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL); PRAGMA user_version = 2");
  ASSERT_EQ(stateEntries("state.db"), std::vector<std::string>{"state.db"});
  const std::string before = ReadFile(sandbox.stateFile("state.db"));
  ASSERT_EQ(before[18], 1) << "a rollback-journal ledger";

  const RunResult result = runToItsEnd();
  EXPECT_EQ(result.exitCode, 1) << result.describe();
  EXPECT_NE(result.out.find("msg=\"Delivery ledger was written by a newer version of "
                            "orvex-connect\" path=/var/lib/orvex-connect/state.db "
                            "ledger_format=2 supported_format=1 "),
            std::string::npos)
      << result.out;
  EXPECT_EQ(ReadFile(sandbox.stateFile("state.db")), before);
  EXPECT_EQ(stateEntries("state.db"), std::vector<std::string>{"state.db"});
  EXPECT_EQ(server.requestCount(), 0u);
}

} // namespace
} // namespace orvex::testing
