// The delivery ledger: what became of every watched file, kept on disk (SQLite, WAL) so that no
// incident is lost across restarts, crashes and outages. One connection, owned by the daemon's
// event thread; `status` opens it read-only.
#pragma once

#include "platform/error.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace orvex {

enum class DeliveryState {
  Present,   // there at the first start: not uploaded unless it changes
  Pending,   // seen and not yet passed on: waiting, retrying, or interrupted
  Delivered, // the server answered 2xx
  Rejected,  // the server answered outside 200..299
  TooLarge,  // over the size limit: never read
  Empty,     // nothing to send
};

const char *StateName(DeliveryState state);

// Identity of a file's content without reading it.
struct FileStat {
  std::uint64_t size = 0;
  std::int64_t mtimeNs = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileStat &, const FileStat &) = default;
};

FileStat FileStatOf(const struct stat &info);

struct LedgerRow {
  std::string path;
  FileStat stat;
  std::string digest; // SHA-256 of the content last seen; empty when never read
  DeliveryState state = DeliveryState::Pending;
  int attempts = 0;
  std::string lastError;
  std::int64_t firstSeen = 0; // Unix seconds
  std::int64_t updated = 0;
  std::string quarantineCopy;   // the copy made when the file last failed, if any
  std::string quarantineDigest; // its content's digest, so only an unchanged copy is removed
  int redeliveries = 0;         // tries since the job gave up; sets the next wait
};

// Counts and latest events, for `status`.
struct LedgerSummary {
  std::int64_t delivered = 0;
  std::int64_t pending = 0;
  std::int64_t rejected = 0; // rejected or too large
  std::optional<std::int64_t> oldestPending;
  std::optional<std::pair<std::string, std::int64_t>> lastDelivery; // path, time
  struct Failure {
    std::string path;
    std::string error;
    std::int64_t time = 0;
  };
  std::optional<Failure> lastFailure;
};

class Ledger {
public:
  inline static constexpr const char *FileName = "state.db";

  struct Opened {
    std::unique_ptr<Ledger> ledger;
    bool created = false; // no ledger existed: this is a first start
    // Set when a damaged ledger was moved aside: where it went, and what was wrong.
    std::optional<std::string> movedAside;
    std::optional<Error> damage;
  };

  // Opens `dir`/state.db, creating the directory (0700) and the file. A file that cannot be
  // opened as a ledger is moved aside and a new one started, reported in Opened.
  static Result<Opened> Open(const std::string &dir);
  // For reading only; fails when the file is missing or unreadable.
  static Result<std::unique_ptr<Ledger>> OpenReadOnly(const std::string &path);
  // The same tables in memory, for a run whose ledger file cannot be used: gone at exit.
  static Result<std::unique_ptr<Ledger>> OpenInMemory();

  // Whether the rows outlive the process.
  bool durable() const { return durable_; }

  ~Ledger();
  Ledger(const Ledger &) = delete;
  Ledger &operator=(const Ledger &) = delete;

  Result<std::optional<LedgerRow>> Find(const std::string &path);
  Result<std::vector<LedgerRow>> All();
  // Changes go into the open batch (a transaction begun on the first change); Commit ends it.
  Status Put(const LedgerRow &row);
  Status Remove(const std::string &path);
  Status NoteDelivery(const std::string &path, std::int64_t time);
  Status NoteFailure(const std::string &path, const std::string &error, std::int64_t time);
  Status Commit();
  bool InBatch() const { return inBatch_; }

  Result<LedgerSummary> Summarize();

private:
  explicit Ledger(sqlite3 *db) : db_(db) {}
  static Result<std::unique_ptr<Ledger>> openAt(const std::string &path, bool readOnly);
  Status exec(const char *sql);
  Status begin();
  Result<sqlite3_stmt *> statement(int index, const char *sql);
  Status setMeta(const char *key, const std::string &value);

  sqlite3 *db_;
  std::vector<sqlite3_stmt *> statements_; // prepared once, kept for the ledger's life
  bool inBatch_ = false;
  bool durable_ = true;
};

} // namespace orvex
