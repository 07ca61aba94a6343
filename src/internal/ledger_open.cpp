// Opening the ledger: its format read before anything could write, damage told apart from
// every other failure, a damaged or lost ledger replaced with what could be read back from it.
#include "internal/ledger.hpp"
#include "internal/ledger_sqlite.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <set>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

namespace orvex {
using namespace ledger_sqlite;
namespace {

// Files written up to this long before a damaged ledger's last write may be missing from it.
constexpr std::int64_t CatchUpMarginNs = std::int64_t{5} * 60 * 1000000000;

// The format in the file's header, read as plain bytes: nothing is opened for writing and
// nothing is created beside the file. An empty file or one without the header is damaged.
struct Header {
  int format = 0;
  bool wal = false;
};

Result<Header> readHeader(const std::string &path) {
  auto file = fs::Open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (!file) {
    return fail(failure(file.error().message(), LedgerFailure::Kind::Unavailable));
  }
  unsigned char header[100];
  const ssize_t length = ::pread(file->get(), header, sizeof header, 0);
  if (length < 0) {
    return fail(
        failure("read " + path + ": " + std::strerror(errno), LedgerFailure::Kind::Unavailable));
  }
  if (length == 0) {
    return fail(failure("check " + path + ": the file is empty", LedgerFailure::Kind::Damaged));
  }
  static constexpr char Magic[] = "SQLite format 3";
  if (static_cast<std::size_t>(length) < sizeof header ||
      std::memcmp(header, Magic, sizeof Magic) != 0) {
    return fail(failure("check " + path + ": not a database (no SQLite header)",
                        LedgerFailure::Kind::Damaged));
  }
  Header found;
  found.format = static_cast<int>(static_cast<std::uint32_t>(header[60]) << 24 |
                                  static_cast<std::uint32_t>(header[61]) << 16 |
                                  static_cast<std::uint32_t>(header[62]) << 8 | header[63]);
  found.wal = header[18] == 2;
  return found;
}

Error newer(const std::string &path, int format) {
  return failure("open " + path + ": ledger format " + std::to_string(format) +
                     " is newer than this build's format " + std::to_string(SchemaVersion),
                 LedgerFailure::Kind::NewerFormat, format);
}

// The one number a statement answers; `what` heads its error.
Result<std::int64_t> count(sqlite3 *db, const char *sql, const std::string &what) {
  sqlite3_stmt *s = nullptr;
  std::int64_t found = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
    found = sqlite3_column_int64(s, 0);
  }
  sqlite3_finalize(s);
  if (found < 0) {
    return fail(sqliteError(db, what));
  }
  return found;
}

// The ledger's format, read before anything could write: from the header, and when the file
// has a WAL (which may hold a later header) through a read-only connection.
Status checkFormat(const std::string &path) {
  TRY_ASSIGN(const Header header, readHeader(path));
  if (header.format > SchemaVersion) {
    return fail(newer(path, header.format)); // never touched: the build that wrote it may come back
  }
  if (!header.wal || !exists(path + "-wal")) {
    return {};
  }
  sqlite3 *raw = nullptr;
  const int opened =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
  const Connection db(raw);
  if (opened != SQLITE_OK) {
    return fail(sqliteError(raw, "open " + path));
  }
  sqlite3_busy_timeout(raw, 500);
  TRY_ASSIGN(const std::int64_t found, count(raw, "PRAGMA user_version", "ledger"));
  if (found > SchemaVersion) {
    return fail(newer(path, static_cast<int>(found)));
  }
  return {};
}

// The columns a table has; empty when it is missing.
std::set<std::string> columnsOf(sqlite3 *db, const char *table) {
  std::set<std::string> names;
  sqlite3_stmt *s = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info(?)", -1, &s, nullptr) ==
      SQLITE_OK) {
    sqlite3_bind_text(s, 1, table, -1, SQLITE_STATIC);
    while (sqlite3_step(s) == SQLITE_ROW) {
      names.insert(text(s, 0));
    }
  }
  sqlite3_finalize(s);
  return names;
}

// A ledger of this build's format has its tables and columns; any other is damaged.
Status checkSchema(sqlite3 *db, const std::string &path) {
  const std::pair<const char *, std::vector<const char *>> tables[] = {
      {"files", {std::begin(FileColumns), std::end(FileColumns)}},
      {"meta", {std::begin(MetaColumns), std::end(MetaColumns)}},
  };
  for (const auto &[table, columns] : tables) {
    const std::set<std::string> found = columnsOf(db, table);
    if (found.empty()) {
      return fail(failure("check " + path + ": the table " + table + " is missing",
                          LedgerFailure::Kind::Damaged));
    }
    for (const char *column : columns) {
      if (!found.contains(column)) {
        return fail(failure("check " + path + ": the table " + table + " has no column " + column,
                            LedgerFailure::Kind::Damaged));
      }
    }
  }
  return {};
}

// Writes the marker that this station has run, once; when it cannot be written now, the next
// start tries again.
void markStarted(const std::string &marker) {
  auto file = fs::Open(marker, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!file) {
    return;
  }
  const std::string when = std::to_string(std::time(nullptr)) + "\n";
  if (fs::WriteAll(file->get(), when, marker)) {
    ::fsync(file->get());
  }
}

// What shows that a ledger was here, when there is none: its WAL or index, or the marker.
std::string leftOf(const std::string &path, const std::string &marker) {
  std::string left;
  for (const std::string &name : {path + "-wal", path + "-shm", marker}) {
    if (exists(name)) {
      left += (left.empty() ? "" : ", ") + std::string(paths::BaseName(name));
    }
  }
  return left;
}

// Whether a copy of the ledger leaves the ledger room to grow: a copy must never take the space
// its writes need on a card that is nearly full.
bool roomFor(const std::string &path) {
  struct statvfs space {};
  if (::statvfs(path.c_str(), &space) != 0) {
    return false;
  }
  const std::uint64_t free = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
  std::uint64_t size = 0;
  for (const char *suffix : {"", "-wal"}) {
    struct stat info {};
    if (::stat((path + suffix).c_str(), &info) == 0) {
      size += static_cast<std::uint64_t>(info.st_size);
    }
  }
  constexpr std::uint64_t Margin = 64 * 1024 * 1024;
  return free > 2 * size + Margin;
}

std::string asideName(const std::string &path) {
  return path + ".damaged-" + std::to_string(std::time(nullptr));
}

} // namespace

const int Ledger::Format = SchemaVersion;

Result<std::unique_ptr<Ledger>> Ledger::openAt(const std::string &path, bool readOnly, bool create,
                                               bool *initialised) {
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
  if (readOnly) {
    TRY(ledger->exec("PRAGMA query_only = ON"));
  }
  // The format first, before anything that could write.
  TRY_ASSIGN(const std::int64_t found, count(db, "PRAGMA user_version", "ledger"));
  if (found > SchemaVersion) {
    return fail(newer(path, static_cast<int>(found)));
  }
  if (readOnly) {
    return ledger;
  }
  // Keep the WAL and its index when the last connection closes, so that a start on a full
  // disk can still read the ledger: nothing has to be created for that.
  int persist = 1;
  sqlite3_file_control(db, nullptr, SQLITE_FCNTL_PERSIST_WAL, &persist);
  // WAL: a commit is one append, and a reader (status) never blocks the daemon. NORMAL sync
  // keeps the file consistent on power loss; at worst the last deliveries are sent again.
  TRY(ledger->exec("PRAGMA journal_mode = WAL"));
  TRY(ledger->exec("PRAGMA synchronous = NORMAL"));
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
  if (found == SchemaVersion) {
    TRY(checkSchema(db, path));
    return ledger;
  }
  // Format 0 is a file that never got its schema; one that holds tables all the same is not a
  // ledger of any format.
  TRY_ASSIGN(const std::int64_t tables,
             count(db, "SELECT count(*) FROM sqlite_master", "read " + path));
  if (tables > 0) {
    return fail(
        failure("check " + path + ": format 0, yet it holds tables", LedgerFailure::Kind::Damaged));
  }
  // Only a new ledger is written to here; an existing one opens without a write, so a full
  // disk still lets it be read.
  TRY(ledger->exec(Schema));
  TRY(ledger->exec(("PRAGMA user_version = " + std::to_string(SchemaVersion)).c_str()));
  if (initialised != nullptr) {
    *initialised = true;
  }
  return ledger;
}

Result<Ledger::Opened> Ledger::Open(const std::string &dir, const Options &options) {
  const std::string path = paths::Join(dir, FileName);
  const std::string marker = paths::Join(dir, StartedMarker);
  const std::string backup = paths::Join(dir, BackupName);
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
  // A ledger that is new where one was before was lost: what it knew, the catch-up covers
  // from `sinceNs` on. `aside` names what was left of it and moved away, if anything.
  auto replacesLost = [&](const std::string &left, std::int64_t sinceNs,
                          std::string aside) -> Result<Opened> {
    result.lost = true;
    result.created = false;
    result.damage = failure("open " + path +
                                ": the ledger is missing, though the daemon ran here "
                                "before (left: " +
                                left + ")",
                            LedgerFailure::Kind::Damaged);
    result.movedAside = std::move(aside);
    if (!result.ledger) {
      TRY_ASSIGN(result.ledger, openAt(path, false, true));
    }
    result.salvaged = SalvageInto(*result.ledger, std::string(), backup);
    // The backup knows every file up to the last write of the ledger it copied (its mtime).
    const std::int64_t backupNs = mtimeNs(backup);
    result.catchUpSinceNs = (backupNs != 0 ? backupNs : sinceNs) - CatchUpMarginNs;
    markStarted(marker);
    return std::move(result);
  };
  if (missing) {
    const std::string left = leftOf(path, marker);
    if (left.empty() || !options.repair) {
      TRY_ASSIGN(result.ledger, openAt(path, false, true));
      result.created = true;
      markStarted(marker);
      return result;
    }
    // Its WAL says when it was last written; without one, only the first start is known.
    const std::int64_t leftNs = std::max(mtimeNs(path + "-wal"), mtimeNs(path + "-shm"));
    // A WAL without its database must never be applied to the new one.
    const std::string aside = asideName(path);
    bool moved = false;
    for (const char *suffix : {"-wal", "-shm"}) {
      moved = ::rename((path + suffix).c_str(), (aside + suffix).c_str()) == 0 || moved;
    }
    return replacesLost(left, leftNs != 0 ? leftNs : mtimeNs(marker),
                        moved ? aside : std::string());
  }
  const std::int64_t fileMtimeNs = FileStatOf(info).mtimeNs; // before anything opens it
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  bool told = false;
  for (;;) {
    bool initialised = false;
    auto ledger = [&]() -> Result<std::unique_ptr<Ledger>> {
      TRY(checkFormat(path));
      return openAt(path, false, options.create, &initialised);
    }();
    if (ledger) {
      result.ledger = std::move(*ledger);
      if (initialised && options.repair && exists(marker)) {
        // A file that never got its schema, where a ledger was.
        return replacesLost(std::string(paths::BaseName(marker)), fileMtimeNs, std::string());
      }
      result.created = initialised;
      if (options.create) {
        markStarted(marker);
        if (!initialised && roomFor(path)) {
          // Checked just now: a copy to fall back on. Without room for it, the last one stays.
          static_cast<void>(result.ledger->BackUp(backup));
        }
      }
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
    // Never a crash loop: a damaged ledger is kept for inspection and replaced by one with
    // every row it still holds. What it may not know of, the next scan uploads.
    result.damage = ledger.error();
    result.catchUpSinceNs = std::max(mtimeNs(path), mtimeNs(path + "-wal")) - CatchUpMarginNs;
    const std::string aside = asideName(path);
    if (::rename(path.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
      return failErrno("rename " + path, errno);
    }
    for (const char *suffix : {"-wal", "-shm"}) {
      ::rename((path + suffix).c_str(), (aside + suffix).c_str());
    }
    result.movedAside = aside;
    result.created = false;
    TRY_ASSIGN(result.ledger, openAt(path, false, true));
    result.salvaged = SalvageInto(*result.ledger, aside, backup);
    if (const std::int64_t backupNs = mtimeNs(backup); !result.salvaged.whole && backupNs != 0) {
      // Rows it lost may be any written since the backup's copy was written.
      result.catchUpSinceNs = std::min(result.catchUpSinceNs, backupNs - CatchUpMarginNs);
    }
    markStarted(marker);
    return result;
  }
}

Status Ledger::BackUp(const std::string &to) {
  const std::string partial = to + ".partial";
  ::unlink(partial.c_str());
  sqlite3 *raw = nullptr;
  const int opened =
      sqlite3_open_v2(partial.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
  Connection copy(raw);
  const auto failed = [&](std::string_view what) {
    Error error = sqliteError(raw, what);
    copy.reset();
    ::unlink(partial.c_str());
    ::unlink((partial + "-journal").c_str());
    return fail(std::move(error));
  };
  if (opened != SQLITE_OK) {
    return failed("back up to " + partial);
  }
  sqlite3_backup *backup = sqlite3_backup_init(raw, "main", db_, "main");
  if (backup == nullptr) {
    return failed("back up to " + partial);
  }
  const int stepped = sqlite3_backup_step(backup, -1);
  sqlite3_backup_finish(backup);
  if (stepped != SQLITE_DONE) {
    return failed("back up to " + partial);
  }
  copy.reset();
  // Its time is that of the last write it holds, from which on files may be unknown to it.
  const std::string source = sqlite3_db_filename(db_, "main");
  const std::int64_t writtenNs = std::max(mtimeNs(source), mtimeNs(source + "-wal"));
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(writtenNs / 1000000000), writtenNs % 1000000000}};
  ::utimensat(AT_FDCWD, partial.c_str(), times, 0);
  if (::rename(partial.c_str(), to.c_str()) != 0) {
    const int code = errno;
    ::unlink(partial.c_str());
    return failErrno("rename " + partial, code);
  }
  return {};
}

Result<std::unique_ptr<Ledger>> Ledger::OpenReadOnly(const std::string &path) {
  // Opening read-only never creates the file; a missing one is reported, not made.
  if (::access(path.c_str(), R_OK) != 0) {
    return failErrno("open " + path, errno);
  }
  TRY(checkFormat(path));
  return openAt(path, true, false);
}

} // namespace orvex
