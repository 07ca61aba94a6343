#include "internal/ledger.hpp"

#include "platform/fs.hpp"
#include "platform/paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvex {
namespace {

// The schema and its version, in one place. A new version adds a migration step in openAt.
constexpr int schemaVersion = 1;
constexpr const char *schema = R"sql(
CREATE TABLE IF NOT EXISTS files(
  path TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  mtime_ns INTEGER NOT NULL,
  inode INTEGER NOT NULL,
  digest TEXT NOT NULL,
  state TEXT NOT NULL,
  attempts INTEGER NOT NULL,
  last_error TEXT NOT NULL,
  first_seen INTEGER NOT NULL,
  updated INTEGER NOT NULL,
  quarantine_copy TEXT NOT NULL,
  quarantine_digest TEXT NOT NULL,
  redeliveries INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
)sql";

enum Statement { FindRow, PutRow, RemoveRow, AllRows, SetMeta, StatementCount };

constexpr const char *columns = "path, size, mtime_ns, inode, digest, state, attempts, last_error, "
                                "first_seen, updated, quarantine_copy, quarantine_digest, "
                                "redeliveries";

Error sqliteError(sqlite3 *db, std::string_view what) {
  return Error(std::string(what) + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

DeliveryState stateFromName(std::string_view name) {
  for (const DeliveryState state :
       {DeliveryState::Present, DeliveryState::Pending, DeliveryState::Delivered,
        DeliveryState::Rejected, DeliveryState::TooLarge, DeliveryState::Empty}) {
    if (name == StateName(state)) {
      return state;
    }
  }
  return DeliveryState::Pending; // an unknown state is retried rather than forgotten
}

std::string text(sqlite3_stmt *statement, int column) {
  const auto *bytes = sqlite3_column_text(statement, column);
  return bytes == nullptr
             ? std::string()
             : std::string(reinterpret_cast<const char *>(bytes),
                           static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

LedgerRow readRow(sqlite3_stmt *s) {
  LedgerRow row;
  row.path = text(s, 0);
  row.stat.size = static_cast<std::uint64_t>(sqlite3_column_int64(s, 1));
  row.stat.mtimeNs = sqlite3_column_int64(s, 2);
  row.stat.inode = static_cast<std::uint64_t>(sqlite3_column_int64(s, 3));
  row.digest = text(s, 4);
  row.state = stateFromName(text(s, 5));
  row.attempts = sqlite3_column_int(s, 6);
  row.lastError = text(s, 7);
  row.firstSeen = sqlite3_column_int64(s, 8);
  row.updated = sqlite3_column_int64(s, 9);
  row.quarantineCopy = text(s, 10);
  row.quarantineDigest = text(s, 11);
  row.redeliveries = sqlite3_column_int(s, 12);
  return row;
}

void bindText(sqlite3_stmt *s, int index, const std::string &value) {
  sqlite3_bind_text(s, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}

// Resets a statement when the scope ends, so it never holds a read lock between calls.
struct Resetter {
  sqlite3_stmt *statement;
  ~Resetter() {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  }
};

} // namespace

const char *StateName(DeliveryState state) {
  switch (state) {
  case DeliveryState::Present:
    return "present";
  case DeliveryState::Pending:
    return "pending";
  case DeliveryState::Delivered:
    return "delivered";
  case DeliveryState::Rejected:
    return "rejected";
  case DeliveryState::TooLarge:
    return "too_large";
  case DeliveryState::Empty:
    return "empty";
  }
  return "pending";
}

FileStat FileStatOf(const struct stat &info) {
  return FileStat{static_cast<std::uint64_t>(info.st_size),
                  static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 +
                      info.st_mtim.tv_nsec,
                  static_cast<std::uint64_t>(info.st_ino)};
}

Ledger::~Ledger() {
  if (inBatch_) {
    static_cast<void>(Commit());
  }
  for (sqlite3_stmt *statement : statements_) {
    sqlite3_finalize(statement);
  }
  sqlite3_close_v2(db_);
}

Result<std::unique_ptr<Ledger>> Ledger::openAt(const std::string &path, bool readOnly) {
  sqlite3 *db = nullptr;
  const int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  const int opened = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  std::unique_ptr<Ledger> ledger(new Ledger(db));
  if (opened != SQLITE_OK) {
    return fail(sqliteError(db, "open " + path));
  }
  ledger->statements_.assign(StatementCount, nullptr);
  sqlite3_busy_timeout(db, 2000);
  if (readOnly) {
    TRY(ledger->exec("PRAGMA query_only = ON"));
    return ledger;
  }
  // WAL: a commit is one append, and a reader (status) never blocks the daemon. NORMAL sync
  // keeps the file consistent on power loss; at worst the last deliveries are sent again.
  TRY(ledger->exec("PRAGMA journal_mode = WAL"));
  TRY(ledger->exec("PRAGMA synchronous = NORMAL"));
  sqlite3_stmt *check = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &check, nullptr) != SQLITE_OK) {
    return fail(sqliteError(db, "check " + path));
  }
  const bool stepped = sqlite3_step(check) == SQLITE_ROW;
  const std::string verdict = stepped ? text(check, 0) : sqlite3_errmsg(db);
  sqlite3_finalize(check);
  if (verdict != "ok") {
    return fail("check " + path + ": " + verdict);
  }
  sqlite3_stmt *version = nullptr;
  int found = -1;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &version, nullptr) == SQLITE_OK &&
      sqlite3_step(version) == SQLITE_ROW) {
    found = sqlite3_column_int(version, 0);
  }
  sqlite3_finalize(version);
  if (found != 0 && found != schemaVersion) {
    return fail("check " + path + ": unknown ledger version " + std::to_string(found));
  }
  TRY(ledger->exec(schema));
  TRY(ledger->exec(("PRAGMA user_version = " + std::to_string(schemaVersion)).c_str()));
  return ledger;
}

Result<Ledger::Opened> Ledger::Open(const std::string &dir) {
  TRY(fs::EnsureDir(dir));
  ::chmod(dir.c_str(), 0700);
  const std::string path = paths::Join(dir, FileName);
  Opened result;
  struct stat info {};
  result.created = ::lstat(path.c_str(), &info) != 0;
  auto ledger = openAt(path, false);
  if (!ledger) {
    // Never a crash loop: a ledger that cannot be used is kept for inspection and replaced.
    result.damage = ledger.error();
    const std::string aside = path + ".damaged-" + std::to_string(std::time(nullptr));
    if (::rename(path.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
      return failErrno("rename " + path, errno);
    }
    for (const char *suffix : {"-wal", "-shm"}) {
      ::rename((path + suffix).c_str(), (aside + suffix).c_str());
    }
    result.movedAside = aside;
    result.created = true;
    ledger = openAt(path, false);
    if (!ledger) {
      return fail(ledger.error());
    }
  }
  result.ledger = std::move(*ledger);
  return result;
}

Result<std::unique_ptr<Ledger>> Ledger::OpenReadOnly(const std::string &path) {
  // Opening read-only never creates the file; a missing one is reported, not made.
  if (::access(path.c_str(), R_OK) != 0) {
    return failErrno("open " + path, errno);
  }
  return openAt(path, true);
}

Result<std::unique_ptr<Ledger>> Ledger::OpenInMemory() {
  TRY_ASSIGN(auto ledger, openAt(":memory:", false));
  ledger->durable_ = false;
  return ledger;
}

Status Ledger::exec(const char *sql) {
  char *message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    Error error(std::string("ledger: ") + (message != nullptr ? message : sqlite3_errmsg(db_)));
    sqlite3_free(message);
    return fail(std::move(error));
  }
  return {};
}

Result<sqlite3_stmt *> Ledger::statement(int index, const char *sql) {
  sqlite3_stmt *&slot = statements_[static_cast<std::size_t>(index)];
  if (slot == nullptr && sqlite3_prepare_v2(db_, sql, -1, &slot, nullptr) != SQLITE_OK) {
    return fail(sqliteError(db_, "ledger"));
  }
  return slot;
}

Status Ledger::begin() {
  if (!inBatch_) {
    TRY(exec("BEGIN"));
    inBatch_ = true;
  }
  return {};
}

Status Ledger::Commit() {
  if (!inBatch_) {
    return {};
  }
  inBatch_ = false;
  return exec("COMMIT");
}

Result<std::optional<LedgerRow>> Ledger::Find(const std::string &path) {
  static const std::string sql = std::string("SELECT ") + columns + " FROM files WHERE path = ?";
  TRY_ASSIGN(sqlite3_stmt * s, statement(FindRow, sql.c_str()));
  const Resetter reset{s};
  bindText(s, 1, path);
  const int stepped = sqlite3_step(s);
  if (stepped == SQLITE_ROW) {
    return std::optional<LedgerRow>(readRow(s));
  }
  if (stepped != SQLITE_DONE) {
    return fail(sqliteError(db_, "ledger"));
  }
  return std::optional<LedgerRow>();
}

Result<std::vector<LedgerRow>> Ledger::All() {
  static const std::string sql = std::string("SELECT ") + columns + " FROM files";
  TRY_ASSIGN(sqlite3_stmt * s, statement(AllRows, sql.c_str()));
  const Resetter reset{s};
  std::vector<LedgerRow> rows;
  int stepped = 0;
  while ((stepped = sqlite3_step(s)) == SQLITE_ROW) {
    rows.push_back(readRow(s));
  }
  if (stepped != SQLITE_DONE) {
    return fail(sqliteError(db_, "ledger"));
  }
  return rows;
}

Status Ledger::Put(const LedgerRow &row) {
  static const std::string sql = std::string("INSERT OR REPLACE INTO files(") + columns +
                                 ") VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)";
  TRY(begin());
  TRY_ASSIGN(sqlite3_stmt * s, statement(PutRow, sql.c_str()));
  const Resetter reset{s};
  bindText(s, 1, row.path);
  sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(row.stat.size));
  sqlite3_bind_int64(s, 3, row.stat.mtimeNs);
  sqlite3_bind_int64(s, 4, static_cast<sqlite3_int64>(row.stat.inode));
  bindText(s, 5, row.digest);
  bindText(s, 6, StateName(row.state));
  sqlite3_bind_int(s, 7, row.attempts);
  bindText(s, 8, row.lastError);
  sqlite3_bind_int64(s, 9, row.firstSeen);
  sqlite3_bind_int64(s, 10, row.updated);
  bindText(s, 11, row.quarantineCopy);
  bindText(s, 12, row.quarantineDigest);
  sqlite3_bind_int(s, 13, row.redeliveries);
  if (sqlite3_step(s) != SQLITE_DONE) {
    return fail(sqliteError(db_, "ledger"));
  }
  return {};
}

Status Ledger::Remove(const std::string &path) {
  TRY(begin());
  TRY_ASSIGN(sqlite3_stmt * s, statement(RemoveRow, "DELETE FROM files WHERE path = ?"));
  const Resetter reset{s};
  bindText(s, 1, path);
  if (sqlite3_step(s) != SQLITE_DONE) {
    return fail(sqliteError(db_, "ledger"));
  }
  return {};
}

Status Ledger::setMeta(const char *key, const std::string &value) {
  TRY(begin());
  TRY_ASSIGN(sqlite3_stmt * s,
             statement(SetMeta, "INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)"));
  const Resetter reset{s};
  bindText(s, 1, key);
  bindText(s, 2, value);
  if (sqlite3_step(s) != SQLITE_DONE) {
    return fail(sqliteError(db_, "ledger"));
  }
  return {};
}

Status Ledger::NoteDelivery(const std::string &path, std::int64_t time) {
  TRY(setMeta("last_delivery_path", path));
  return setMeta("last_delivery_time", std::to_string(time));
}

Status Ledger::NoteFailure(const std::string &path, const std::string &error, std::int64_t time) {
  TRY(setMeta("last_failure_path", path));
  TRY(setMeta("last_failure_error", error));
  return setMeta("last_failure_time", std::to_string(time));
}

Result<LedgerSummary> Ledger::Summarize() {
  LedgerSummary summary;
  sqlite3_stmt *s = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT state, COUNT(*), MIN(first_seen) FROM files GROUP BY state",
                         -1, &s, nullptr) != SQLITE_OK) {
    return fail(sqliteError(db_, "ledger"));
  }
  while (sqlite3_step(s) == SQLITE_ROW) {
    const DeliveryState state = stateFromName(text(s, 0));
    const std::int64_t count = sqlite3_column_int64(s, 1);
    if (state == DeliveryState::Delivered) {
      summary.delivered += count;
    } else if (state == DeliveryState::Pending) {
      summary.pending += count;
      summary.oldestPending = sqlite3_column_int64(s, 2);
    } else if (state == DeliveryState::Rejected || state == DeliveryState::TooLarge) {
      summary.rejected += count;
    }
  }
  sqlite3_finalize(s);
  std::map<std::string, std::string> meta;
  if (sqlite3_prepare_v2(db_, "SELECT key, value FROM meta", -1, &s, nullptr) != SQLITE_OK) {
    return fail(sqliteError(db_, "ledger"));
  }
  while (sqlite3_step(s) == SQLITE_ROW) {
    meta[text(s, 0)] = text(s, 1);
  }
  sqlite3_finalize(s);
  auto number = [&meta](const char *key) -> std::int64_t {
    const auto found = meta.find(key);
    return found == meta.end() ? 0 : std::atoll(found->second.c_str());
  };
  if (meta.contains("last_delivery_path")) {
    summary.lastDelivery.emplace(meta["last_delivery_path"], number("last_delivery_time"));
  }
  if (meta.contains("last_failure_path")) {
    summary.lastFailure = LedgerSummary::Failure{
        meta["last_failure_path"], meta["last_failure_error"], number("last_failure_time")};
  }
  return summary;
}

} // namespace orvex
