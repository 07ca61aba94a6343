// What the ledger's files share: its schema and the helpers that turn SQLite's answers into
// rows and errors. Included by the ledger's own sources only.
#pragma once

#include "internal/ledger.hpp"

#include <cstdint>
#include <memory>
#include <sqlite3.h>
#include <string>
#include <string_view>

namespace orvex::ledger_sqlite {

// The schema and its version, in one place. A new version adds a migration step in openAt.
inline constexpr int SchemaVersion = 1;
inline constexpr const char *Schema = R"sql(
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

// The columns of `files` in the order of Schema and readRow.
inline constexpr const char *FileColumns[] = {
    "path",        "size",       "mtime_ns",   "inode",   "digest",          "state",
    "attempts",    "last_error", "first_seen", "updated", "quarantine_copy", "quarantine_digest",
    "redeliveries"};
inline constexpr const char *MetaColumns[] = {"key", "value"};

inline constexpr const char *Columns =
    "path, size, mtime_ns, inode, digest, state, attempts, last_error, first_seen, updated, "
    "quarantine_copy, quarantine_digest, redeliveries";

// The statements a ledger prepares once, by their slot.
enum Statement { FindRow, PutRow, RemoveRow, AllRows, SetMeta, PendingByAge, StatementCount };

Error failure(std::string message, LedgerFailure::Kind kind, int format = 0);
Error sqliteError(sqlite3 *db, std::string_view what);
std::string text(sqlite3_stmt *statement, int column);
DeliveryState stateFromName(std::string_view name);
// A row of `SELECT <Columns>`.
LedgerRow readRow(sqlite3_stmt *statement);
std::int64_t mtimeNs(const std::string &path);
bool exists(const std::string &path);

// Closes a connection on every way out.
struct Closer {
  void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, Closer>;

// Carries into `into` what the damaged ledger set aside at `aside` (none when empty) still
// holds, then the rows of other files from the backup at `backup`, when there is one.
Salvage SalvageInto(Ledger &into, const std::string &aside, const std::string &backup);

} // namespace orvex::ledger_sqlite
