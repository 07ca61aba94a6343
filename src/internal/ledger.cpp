/*
 * Runs the ledger's reads and writes over one SQLite connection and gives its errors a kind that
 * callers can act on. Find, ForEach, Write and OldestPending take a prepared statement from
 * statements_, step it and reset it, while Summarize prepares its own two for a single use.
 * Callers gather rows and meta in a LedgerChanges, which Write stores in one transaction. SQLite
 * errors go through sqliteError and kindOf, which attach the LedgerFailure that FailureKind later
 * finds. The table holds a state as the text from StateName, and stateFromName turns it back.
 */
#include "internal/ledger.hpp"

#include "internal/ledger_sqlite.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace orvex {
using namespace ledger_sqlite;
namespace {

// NoteDelivery writes this key and Summarize looks it up. It is stored in the meta table, so a new
// spelling would hide the value already on disk.
constexpr const char *MetaDeliveryPath = "last_delivery_path";

LedgerFailure::Kind kindOf(int code) {
  // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff is 5, SQLITE_BUSY, so it counts as Locked.
  switch (code & 0xff) {
  case SQLITE_BUSY:
  case SQLITE_LOCKED:
    return LedgerFailure::Kind::Locked;
  case SQLITE_NOTADB:
  case SQLITE_CORRUPT:
    return LedgerFailure::Kind::Damaged;
  case SQLITE_FULL:
    return LedgerFailure::Kind::Full;
  default:
    return LedgerFailure::Kind::Unavailable;
  }
}

} // namespace

namespace ledger_sqlite {

Error failure(std::string message, LedgerFailure::Kind kind, int format) {
  return Error(std::move(message)).withDetail(LedgerFailure{kind, format});
}

// The message and code belong to the latest call on the connection, so this must run before
// another call on db replaces them. SQLite gives a null handle when it cannot allocate one, hence
// the first case.
Error sqliteError(sqlite3 *db, std::string_view what) {
  if (db == nullptr) {
    return failure(std::string(what) + ": out of memory", LedgerFailure::Kind::Unavailable);
  }
  return failure(std::string(what) + ": " + sqlite3_errmsg(db),
                 kindOf(sqlite3_extended_errcode(db)));
}

// Follows symlinks, and returns 0 when the file cannot be examined.
std::int64_t mtimeNs(const std::string &path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return 0;
  }
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

// Uses lstat, so a symlink whose target is gone still counts as existing.
bool exists(const std::string &path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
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
  // The length is asked for after the text, so it is that of the UTF-8 form, and it keeps any zero
  // bytes inside the value. SQL NULL becomes an empty string.
  return bytes == nullptr
             ? std::string()
             : std::string(reinterpret_cast<const char *>(bytes),
                           static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// The indexes follow the order of Columns and start at 0, while Write binds the same columns from
// 1: size is column 1 here and parameter 2 there. A change to Columns has to be made in all three
// places.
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

} // namespace ledger_sqlite

namespace {

void bindText(sqlite3_stmt *s, int index, const std::string &value) {
  // SQLITE_TRANSIENT makes SQLite take its own copy. Write needs that for the state, whose
  // temporary string is gone before the statement is stepped.
  sqlite3_bind_text(s, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}

// Resets a statement when the scope ends, so it never holds a read lock between calls.
struct Resetter {
  sqlite3_stmt *statement;
  ~Resetter() {
    sqlite3_reset(statement);
    // A reset alone keeps the bound values, so they are cleared to stop one call's parameters from
    // reaching the next.
    sqlite3_clear_bindings(statement);
  }
};

} // namespace

// These names are what the files table stores, and the query in OldestPending spells out 'pending'
// itself. After a renaming, stateFromName would read rows with the old name as Pending.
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
  // Seconds are widened to 64 bits before the multiplication: 1700000000 s and 5 ns give
  // 1700000000000000005.
  return FileStat{static_cast<std::uint64_t>(info.st_size),
                  static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 +
                      info.st_mtim.tv_nsec,
                  static_cast<std::uint64_t>(info.st_ino)};
}

LedgerFailure::Kind FailureKind(const Error &error) {
  const auto *found = error.find<LedgerFailure>();
  return found != nullptr ? found->kind : LedgerFailure::Kind::Unavailable;
}

void LedgerChanges::Put(LedgerRow row) {
  // The key is copied out first, so it does not depend on a row that is being moved from.
  std::string path = row.path;
  rows.insert_or_assign(std::move(path), std::move(row));
}

void LedgerChanges::Remove(const std::string &path) {
  // The entry stays as nullopt instead of being erased: it replaces an earlier Put of the path and
  // tells Write to delete the stored row.
  rows.insert_or_assign(path, std::nullopt);
}

void LedgerChanges::NoteDelivery(const std::string &path, std::int64_t time) {
  meta.insert_or_assign(MetaDeliveryPath, path);
  meta.insert_or_assign("last_delivery_time", std::to_string(time));
}

void LedgerChanges::NoteFailure(const std::string &path, const std::string &error,
                                std::int64_t time) {
  meta.insert_or_assign("last_failure_path", path);
  meta.insert_or_assign("last_failure_error", error);
  meta.insert_or_assign("last_failure_time", std::to_string(time));
}

Ledger::~Ledger() {
  // Statements go before the connection, since sqlite3_close_v2 would otherwise keep it alive
  // until the last one is finalized. A slot that was never prepared is null, which finalize
  // ignores.
  for (sqlite3_stmt *statement : statements_) {
    sqlite3_finalize(statement);
  }
  sqlite3_close_v2(db_);
}

Status Ledger::Checkpoint() {
  if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) !=
      SQLITE_OK) {
    return fail(sqliteError(db_, "checkpoint"));
  }
  return {};
}

void Ledger::SetLockWait(std::chrono::milliseconds wait) {
  // SQLite takes an int, which milliseconds::max() would not fit, so the wait is capped at
  // 1073741824 ms, about 12 days.
  sqlite3_busy_timeout(db_, static_cast<int>(std::min<std::int64_t>(wait.count(), 1 << 30)));
}

Status Ledger::exec(const char *sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(sqliteError(db_, "ledger"));
  }
  return {};
}

// The SQL is used only while the slot is empty, so an index must go with the same text in each
// call. A failed prepare leaves the slot null and is tried again next time. The vector must
// already reach the index, as indexing does not grow it.
Result<sqlite3_stmt *> Ledger::statement(int index, const char *sql) {
  sqlite3_stmt *&slot = statements_[static_cast<std::size_t>(index)];
  if (slot == nullptr && sqlite3_prepare_v2(db_, sql, -1, &slot, nullptr) != SQLITE_OK) {
    return fail(sqliteError(db_, "ledger"));
  }
  return slot;
}

// For statements that return no rows: a row counts as a failure here too. The error is built
// before Resetter runs.
Status Ledger::step(sqlite3_stmt *statement) {
  const Resetter reset{statement};
  if (sqlite3_step(statement) != SQLITE_DONE) {
    return fail(sqliteError(db_, "ledger"));
  }
  return {};
}

Result<std::optional<LedgerRow>> Ledger::Find(const std::string &path) {
  static const std::string sql = std::string("SELECT ") + Columns + " FROM files WHERE path = ?";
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
  // No such row is a success with an empty optional, distinct from an error.
  return std::optional<LedgerRow>();
}

Status Ledger::ForEach(const std::function<void(LedgerRow row)> &visit) {
  static const std::string sql = std::string("SELECT ") + Columns + " FROM files ORDER BY path";
  TRY_ASSIGN(sqlite3_stmt * s, statement(AllRows, sql.c_str()));
  const Resetter reset{s};
  int stepped = 0;
  while ((stepped = sqlite3_step(s)) == SQLITE_ROW) {
    // The statement is still open while visit runs, so visit must not call ForEach on this ledger:
    // both would step the same cached statement.
    visit(readRow(s));
  }
  if (stepped != SQLITE_DONE) {
    return fail(sqliteError(db_, "ledger"));
  }
  return {};
}

Status Ledger::Write(const LedgerChanges &changes) {
  static const std::string put = std::string("INSERT OR REPLACE INTO files(") + Columns +
                                 ") VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)";
  if (changes.empty()) {
    return {};
  }
  // IMMEDIATE takes the write lock at the start, so waiting for another process happens here and
  // not halfway through the rows. If it fails, no transaction is open and there is nothing to roll
  // back.
  if (auto begun = exec("BEGIN IMMEDIATE"); !begun) {
    lastWriteFailure_ = FailureKind(begun.error());
    return begun;
  }
  // Inside the lambda, TRY leaves only the lambda, so a failed step still reaches the rollback
  // below.
  auto written = [&]() -> Status {
    for (const auto &[path, row] : changes.rows) {
      if (!row) {
        TRY_ASSIGN(sqlite3_stmt * s, statement(RemoveRow, "DELETE FROM files WHERE path = ?"));
        bindText(s, 1, path);
        TRY(step(s));
        continue;
      }
      TRY_ASSIGN(sqlite3_stmt * s, statement(PutRow, put.c_str()));
      bindText(s, 1, row->path);
      sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(row->stat.size));
      sqlite3_bind_int64(s, 3, row->stat.mtimeNs);
      sqlite3_bind_int64(s, 4, static_cast<sqlite3_int64>(row->stat.inode));
      bindText(s, 5, row->digest);
      bindText(s, 6, StateName(row->state));
      sqlite3_bind_int(s, 7, row->attempts);
      bindText(s, 8, row->lastError);
      sqlite3_bind_int64(s, 9, row->firstSeen);
      sqlite3_bind_int64(s, 10, row->updated);
      bindText(s, 11, row->quarantineCopy);
      bindText(s, 12, row->quarantineDigest);
      sqlite3_bind_int(s, 13, row->redeliveries);
      TRY(step(s));
    }
    for (const auto &[key, value] : changes.meta) {
      TRY_ASSIGN(sqlite3_stmt * s,
                 statement(SetMeta, "INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)"));
      bindText(s, 1, key);
      bindText(s, 2, value);
      TRY(step(s));
    }
    return exec("COMMIT");
  }();
  if (!written) {
    lastWriteFailure_ = FailureKind(written.error());
  }
  // SQLite ends the transaction itself after some errors, such as a full disk; autocommit is then
  // on again and a ROLLBACK would only fail.
  if (!written && !sqlite3_get_autocommit(db_)) {
    // A failed statement or commit may leave the transaction open: end it, so the next try
    // starts clean and nothing half-written stays.
    static_cast<void>(exec("ROLLBACK"));
  }
  return written;
}

Result<std::optional<std::int64_t>>
Ledger::OldestPending(const std::function<bool(const std::string &path)> &skip) {
  TRY_ASSIGN(sqlite3_stmt * s,
             statement(PendingByAge, "SELECT path, first_seen FROM files WHERE state = 'pending' "
                                     "ORDER BY first_seen"));
  const Resetter reset{s};
  int stepped = 0;
  while ((stepped = sqlite3_step(s)) == SQLITE_ROW) {
    // Rows come oldest first, so the first one not skipped is the answer: with first_seen 100, 200
    // and 300 and the first skipped, it is 200.
    if (!skip(text(s, 0))) {
      return std::optional<std::int64_t>(sqlite3_column_int64(s, 1));
    }
  }
  if (stepped != SQLITE_DONE) {
    return fail(sqliteError(db_, "ledger"));
  }
  return std::optional<std::int64_t>();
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
    // Added, not assigned, because stateFromName maps unknown names to Pending: 3 rows of
    // 'pending' and 2 of an unknown name make 5.
    summary.files[static_cast<std::size_t>(state)] += count;
    if (state == DeliveryState::Pending) {
      summary.oldestPending = sqlite3_column_int64(s, 2);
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
  // Times are stored as text; a missing key gives 0, and so does text that does not start with a
  // number.
  auto number = [&meta](const char *key) -> std::int64_t {
    const auto found = meta.find(key);
    return found == meta.end() ? 0 : std::atoll(found->second.c_str());
  };
  if (meta.contains(MetaDeliveryPath)) {
    summary.lastDelivery.emplace(meta[MetaDeliveryPath], number("last_delivery_time"));
  }
  if (meta.contains("last_failure_path")) {
    summary.lastFailure = LedgerSummary::Failure{
        meta["last_failure_path"], meta["last_failure_error"], number("last_failure_time")};
  }
  return summary;
}

Status SubtractOvertaken(Ledger &ledger, const LedgerChanges &changes,
                         std::array<std::int64_t, DeliveryStateCount> &files) {
  for (const auto &[path, row] : changes.rows) {
    // If a path stored as Pending has a change to Delivered, Pending drops from 3 to 2 and the
    // caller can then count the change as Delivered. A removal is subtracted too, and a path not
    // yet stored subtracts nothing. The counts must come from this same ledger.
    TRY_ASSIGN(const std::optional<LedgerRow> stored, ledger.Find(path));
    if (stored) {
      --files[static_cast<std::size_t>(stored->state)];
    }
  }
  return {};
}

} // namespace orvex
