// Reading back what a damaged ledger, or the last backup, still holds.
#include "internal/ledger_sqlite.hpp"

#include <map>
#include <optional>
#include <set>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>

namespace orvex::ledger_sqlite {
namespace {

// The row a `SELECT *` of some older or damaged table gave, taken by column name; a column
// that is missing keeps its default, so such a row is read again rather than trusted.
std::optional<LedgerRow> salvagedRow(sqlite3_stmt *s, const std::map<std::string, int> &index) {
  auto column = [&index](const char *name) {
    const auto found = index.find(name);
    return found == index.end() ? -1 : found->second;
  };
  auto number = [&](const char *name) -> std::int64_t {
    const int at = column(name);
    return at < 0 ? 0 : sqlite3_column_int64(s, at);
  };
  auto string = [&](const char *name) {
    const int at = column(name);
    return at < 0 ? std::string() : text(s, at);
  };
  LedgerRow row;
  row.path = string("path");
  if (row.path.empty()) {
    return std::nullopt;
  }
  row.stat = FileStat{static_cast<std::uint64_t>(number("size")), number("mtime_ns"),
                      static_cast<std::uint64_t>(number("inode"))};
  row.digest = string("digest");
  row.state = stateFromName(string("state"));
  row.attempts = static_cast<int>(number("attempts"));
  row.lastError = string("last_error");
  row.firstSeen = number("first_seen");
  row.updated = number("updated");
  row.quarantineCopy = string("quarantine_copy");
  row.quarantineDigest = string("quarantine_digest");
  row.redeliveries = static_cast<int>(number("redeliveries"));
  return row;
}

// A URI for SQLite naming `path` as a file that nothing changes: read without locks, and with
// nothing created beside it.
std::string immutableUri(const std::string &path) {
  std::string uri = "file:";
  for (const char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      static constexpr char Hex[] = "0123456789ABCDEF";
      uri += '%';
      uri += Hex[(static_cast<unsigned char>(c) >> 4) & 0xf];
      uri += Hex[static_cast<unsigned char>(c) & 0xf];
    } else {
      uri += c;
    }
  }
  return uri + "?immutable=1";
}

enum class Source { Damaged, Backup };

// Carries the readable rows of the ledger at `from` into `into`, skipping paths in `seen` (and
// adding the rest): forwards from the first, and where damage stops that, backwards from the
// last, so rows beyond a damaged page are read too.
void salvage(const std::string &from, Source source, Ledger &into, std::set<std::string> &seen,
             Salvage &salvaged) {
  sqlite3 *raw = nullptr;
  const int opened =
      source == Source::Backup
          ? sqlite3_open_v2(immutableUri(from).c_str(), &raw,
                            SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW, nullptr)
          : sqlite3_open_v2(from.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW,
                            nullptr);
  const Connection db(raw);
  if (opened != SQLITE_OK) {
    salvaged.whole = salvaged.whole && source == Source::Backup;
    return;
  }
  // A damaged page whose cell pointers are garbage is otherwise read as if whole, from bytes
  // beyond the page: rows go missing and the reading still ends as if complete.
  sqlite3_exec(raw, "PRAGMA cell_size_check = ON", nullptr, nullptr, nullptr);
  LedgerChanges changes;
  bool stored = true;
  auto store = [&] {
    stored = stored && into.Write(changes).has_value();
    changes = {};
  };
  auto read = [&](const char *sql) {
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(raw, sql, -1, &s, nullptr) != SQLITE_OK) {
      return false;
    }
    std::map<std::string, int> index;
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
      index.emplace(sqlite3_column_name(s, i), i);
    }
    int stepped = 0;
    while ((stepped = sqlite3_step(s)) == SQLITE_ROW) {
      std::optional<LedgerRow> row = salvagedRow(s, index);
      if (!row || !seen.insert(row->path).second) {
        continue;
      }
      ++(source == Source::Damaged ? salvaged.rows : salvaged.backupRows);
      salvaged.pending += row->state == DeliveryState::Pending ? 1 : 0;
      changes.Put(std::move(*row));
      if (changes.rows.size() >= 1024) {
        store();
      }
    }
    sqlite3_finalize(s);
    return stepped == SQLITE_DONE;
  };
  const bool whole = read("SELECT * FROM files ORDER BY path");
  if (!whole) {
    read("SELECT * FROM files ORDER BY path DESC");
  }
  if (source == Source::Damaged) {
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(raw, "SELECT key, value FROM meta", -1, &s, nullptr) == SQLITE_OK) {
      while (sqlite3_step(s) == SQLITE_ROW) {
        changes.meta.insert_or_assign(text(s, 0), text(s, 1));
      }
    }
    sqlite3_finalize(s);
    salvaged.whole = salvaged.whole && whole;
  }
  store();
  salvaged.whole = salvaged.whole && stored;
}

} // namespace

Salvage SalvageInto(Ledger &into, const std::string &aside, const std::string &backup) {
  Salvage salvaged;
  std::set<std::string> seen;
  if (!aside.empty()) {
    salvage(aside, Source::Damaged, into, seen, salvaged);
  } else {
    salvaged.whole = false; // nothing was left to read
  }
  if (exists(backup)) {
    salvage(backup, Source::Backup, into, seen, salvaged);
  }
  return salvaged;
}

} // namespace orvex::ledger_sqlite
