#include "internal/ledger.hpp"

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
namespace {

// The schema and its version, in one place. A new version adds a migration step in openAt.
constexpr int SchemaVersion = 1;
constexpr const char *Schema = R"sql(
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

enum Statement { FindRow, PutRow, RemoveRow, AllRows, SetMeta, PendingByAge, StatementCount };

constexpr const char *MetaDeliveryPath = "last_delivery_path";

constexpr const char *Columns = "path, size, mtime_ns, inode, digest, state, attempts, last_error, "
                                "first_seen, updated, quarantine_copy, quarantine_digest, "
                                "redeliveries";

LedgerFailure::Kind kindOf(int code) {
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

Error failure(std::string message, LedgerFailure::Kind kind, int format = 0) {
  return Error(std::move(message)).withDetail(LedgerFailure{kind, format});
}

Error sqliteError(sqlite3 *db, std::string_view what) {
  if (db == nullptr) {
    return failure(std::string(what) + ": out of memory", LedgerFailure::Kind::Unavailable);
  }
  return failure(std::string(what) + ": " + sqlite3_errmsg(db),
                 kindOf(sqlite3_extended_errcode(db)));
}

std::int64_t mtimeNs(const std::string &path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return 0;
  }
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

// Files written up to this long before a damaged ledger's last write may be missing from it.
constexpr std::int64_t CatchUpMarginNs = std::int64_t{5} * 60 * 1000000000;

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

const int Ledger::Format = SchemaVersion;

LedgerFailure::Kind FailureKind(const Error &error) {
  const auto *found = error.find<LedgerFailure>();
  return found != nullptr ? found->kind : LedgerFailure::Kind::Unavailable;
}

void LedgerChanges::Put(LedgerRow row) {
  std::string path = row.path;
  rows.insert_or_assign(std::move(path), std::move(row));
}

void LedgerChanges::Remove(const std::string &path) {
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

void LedgerChanges::Merge(LedgerChanges later) {
  for (auto &[path, row] : later.rows) {
    rows.insert_or_assign(path, std::move(row));
  }
  for (auto &[key, value] : later.meta) {
    meta.insert_or_assign(key, std::move(value));
  }
}

Ledger::~Ledger() {
  for (sqlite3_stmt *statement : statements_) {
    sqlite3_finalize(statement);
  }
  sqlite3_close_v2(db_);
}

Result<std::unique_ptr<Ledger>> Ledger::openAt(const std::string &path, bool readOnly,
                                               bool create) {
  sqlite3 *db = nullptr;
  const int flags = (readOnly ? SQLITE_OPEN_READONLY
                     : create ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
                              : SQLITE_OPEN_READWRITE) |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  const int opened = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  std::unique_ptr<Ledger> ledger(new Ledger(db));
  if (opened != SQLITE_OK) {
    return fail(sqliteError(db, "open " + path));
  }
  ledger->statements_.assign(StatementCount, nullptr);
  // Short: a lock is waited for by the caller, which says so once.
  sqlite3_busy_timeout(db, 500);
  if (!readOnly) {
    // Keep the WAL and its index when the last connection closes, so that a start on a full
    // disk can still read the ledger: nothing has to be created for that.
    int persist = 1;
    sqlite3_file_control(db, nullptr, SQLITE_FCNTL_PERSIST_WAL, &persist);
    // WAL: a commit is one append, and a reader (status) never blocks the daemon. NORMAL sync
    // keeps the file consistent on power loss; at worst the last deliveries are sent again.
    TRY(ledger->exec("PRAGMA journal_mode = WAL"));
    TRY(ledger->exec("PRAGMA synchronous = NORMAL"));
  } else {
    TRY(ledger->exec("PRAGMA query_only = ON"));
  }
  sqlite3_stmt *version = nullptr;
  int found = -1;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &version, nullptr) == SQLITE_OK &&
      sqlite3_step(version) == SQLITE_ROW) {
    found = sqlite3_column_int(version, 0);
  }
  sqlite3_finalize(version);
  if (found < 0) {
    return fail(sqliteError(db, "read " + path));
  }
  if (found > SchemaVersion) {
    // Never touched: the build that wrote it may come back.
    return fail(failure("open " + path + ": ledger format " + std::to_string(found) +
                            " is newer than this build's format " + std::to_string(SchemaVersion),
                        LedgerFailure::Kind::NewerFormat, found));
  }
  if (readOnly) {
    return ledger;
  }
  sqlite3_stmt *check = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &check, nullptr) != SQLITE_OK) {
    return fail(sqliteError(db, "check " + path));
  }
  const int stepped = sqlite3_step(check);
  const std::string verdict = stepped == SQLITE_ROW ? text(check, 0) : sqlite3_errmsg(db);
  sqlite3_finalize(check);
  if (stepped != SQLITE_ROW) {
    return fail(sqliteError(db, "check " + path));
  }
  if (verdict != "ok") {
    return fail(failure("check " + path + ": " + verdict, LedgerFailure::Kind::Damaged));
  }
  if (found != SchemaVersion) {
    // Only a new ledger is written to here; an existing one opens without a write, so a
    // full disk still lets it be read.
    TRY(ledger->exec(Schema));
    TRY(ledger->exec(("PRAGMA user_version = " + std::to_string(SchemaVersion)).c_str()));
  }
  return ledger;
}

Result<Ledger::Opened> Ledger::Open(const std::string &dir, const Options &options) {
  const std::string path = paths::Join(dir, FileName);
  Opened result;
  struct stat info {};
  const bool missing = ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
  if (missing && !options.create) {
    return fail(failure("open " + path + ": no ledger yet", LedgerFailure::Kind::Missing));
  }
  if (options.create) {
    if (auto made = fs::EnsureDir(dir); !made) {
      return fail(failure(made.error().message(), errnoOf(made.error()) == ENOSPC
                                                      ? LedgerFailure::Kind::Full
                                                      : LedgerFailure::Kind::Unavailable));
    }
    ::chmod(dir.c_str(), 0700);
  }
  result.created = missing;
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  bool told = false;
  for (;;) {
    auto ledger = openAt(path, false, options.create);
    if (ledger) {
      result.ledger = std::move(*ledger);
      return result;
    }
    const LedgerFailure::Kind kind = FailureKind(ledger.error());
    if (kind == LedgerFailure::Kind::Locked) {
      if (!told && options.onLocked) {
        options.onLocked();
      }
      told = true;
      const bool forever = options.lockWait == std::chrono::milliseconds::max();
      if ((!forever && Clock::now() - start >= options.lockWait) ||
          (options.stopWaiting && options.stopWaiting())) {
        return fail(ledger.error());
      }
      // Each try waits in SQLite's busy handler; some lock states answer at once.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (kind != LedgerFailure::Kind::Damaged || !options.repair) {
      return fail(ledger.error());
    }
    // Never a crash loop: a damaged ledger is kept for inspection and replaced. What it may
    // not know of, the next scan uploads.
    result.damage = ledger.error();
    result.catchUpSinceNs = std::max(mtimeNs(path), mtimeNs(path + "-wal")) - CatchUpMarginNs;
    const std::string aside = path + ".damaged-" + std::to_string(std::time(nullptr));
    if (::rename(path.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
      return failErrno("rename " + path, errno);
    }
    for (const char *suffix : {"-wal", "-shm"}) {
      ::rename((path + suffix).c_str(), (aside + suffix).c_str());
    }
    result.movedAside = aside;
    result.created = false;
    auto fresh = openAt(path, false, true);
    if (!fresh) {
      return fail(fresh.error());
    }
    result.ledger = std::move(*fresh);
    return result;
  }
}

Result<std::unique_ptr<Ledger>> Ledger::OpenReadOnly(const std::string &path) {
  // Opening read-only never creates the file; a missing one is reported, not made.
  if (::access(path.c_str(), R_OK) != 0) {
    return failErrno("open " + path, errno);
  }
  return openAt(path, true, false);
}

Status Ledger::exec(const char *sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(sqliteError(db_, "ledger"));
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
  return std::optional<LedgerRow>();
}

Status Ledger::ForEach(const std::function<void(LedgerRow row)> &visit) {
  static const std::string sql = std::string("SELECT ") + Columns + " FROM files ORDER BY path";
  TRY_ASSIGN(sqlite3_stmt * s, statement(AllRows, sql.c_str()));
  const Resetter reset{s};
  int stepped = 0;
  while ((stepped = sqlite3_step(s)) == SQLITE_ROW) {
    visit(readRow(s));
  }
  if (stepped != SQLITE_DONE) {
    return fail(sqliteError(db_, "ledger"));
  }
  return {};
}

Status Ledger::Checkpoint() {
  return exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

Status Ledger::Write(const LedgerChanges &changes) {
  static const std::string put = std::string("INSERT OR REPLACE INTO files(") + Columns +
                                 ") VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)";
  if (changes.empty()) {
    return {};
  }
  TRY(exec("BEGIN IMMEDIATE"));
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

} // namespace orvex
