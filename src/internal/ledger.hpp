// The delivery ledger: what became of every watched file, kept on disk (SQLite, WAL) so that no
// incident is lost across restarts, crashes and outages. One connection, owned by the daemon's
// event thread; `status` opens it read-only.
#pragma once

#include "platform/error.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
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

inline constexpr std::size_t DeliveryStateCount = 6;
static_assert(static_cast<std::size_t>(DeliveryState::Empty) + 1 == DeliveryStateCount);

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
  std::array<std::int64_t, DeliveryStateCount> files{}; // rows per state, by DeliveryState
  std::int64_t of(DeliveryState state) const { return files[static_cast<std::size_t>(state)]; }
  std::int64_t delivered() const { return of(DeliveryState::Delivered); }
  std::int64_t pending() const { return of(DeliveryState::Pending); }
  std::int64_t rejected() const { // rejected or too large
    return of(DeliveryState::Rejected) + of(DeliveryState::TooLarge);
  }
  std::optional<std::int64_t> oldestPending;
  std::optional<std::pair<std::string, std::int64_t>> lastDelivery; // path, time
  struct Failure {
    std::string path;
    std::string error;
    std::int64_t time = 0;
  };
  std::optional<Failure> lastFailure;
};

// Why a ledger could not be opened or written, found in the error's chain.
struct LedgerFailure {
  enum class Kind {
    Missing,     // no ledger there (and this opener may not create one)
    Locked,      // another process holds a lock on it
    NewerFormat, // written by a newer build: never changed or moved
    Damaged,     // not a database, or its integrity check failed
    Full,        // the file system is full
    Unavailable, // any other failure: I/O, permissions, a read-only file system
  };
  Kind kind = Kind::Unavailable;
  int format = 0; // NewerFormat: the ledger's format
};

// The kind of a ledger error, Unavailable when it carries none.
LedgerFailure::Kind FailureKind(const Error &error);

// Changes written together in one transaction: rows put or removed (nullopt), and the latest
// delivery and failure. Later changes of a path replace earlier ones.
struct LedgerChanges {
  std::map<std::string, std::optional<LedgerRow>> rows;
  std::map<std::string, std::string> meta;

  void Put(LedgerRow row);
  void Remove(const std::string &path);
  void NoteDelivery(const std::string &path, std::int64_t time);
  void NoteFailure(const std::string &path, const std::string &error, std::int64_t time);
  bool empty() const { return rows.empty() && meta.empty(); }
};

// What was read back from a damaged ledger into the new one.
struct Salvage {
  std::int64_t rows = 0;       // rows recovered from the damaged file
  std::int64_t backupRows = 0; // rows of other files taken from the last backup
  std::int64_t pending = 0;    // of all these, pending: still to be sent
  bool whole = true;           // false when damage stopped the reading before the end
};

class Ledger {
public:
  inline static constexpr const char *FileName = "state.db";
  // Written beside the ledger once the daemon has first opened one, and never removed by it: a
  // ledger missing while this is there was lost, not yet made.
  inline static constexpr const char *StartedMarker = "started";
  // A consistent copy beside the ledger, taken whenever the daemon opens a healthy one: what a
  // damaged or lost ledger no longer holds is taken from it.
  inline static constexpr const char *BackupName = "state.db.backup";
  // The format this build reads and writes.
  static const int Format;

  struct Options {
    bool create = true; // create the directory and the file when missing (the daemon only)
    bool repair = true; // move a damaged ledger aside and start a new one (the daemon only)
    // How long to wait for another process's lock, and a check that ends the wait early.
    std::chrono::milliseconds lockWait = std::chrono::milliseconds::max();
    std::function<bool()> stopWaiting;
    // Called once when the ledger is found locked, before waiting.
    std::function<void()> onLocked;
  };

  struct Opened {
    std::unique_ptr<Ledger> ledger;
    bool created = false; // no ledger existed, and none ever did here: this is a first start
    // Set when a damaged ledger was moved aside, or a ledger was missing where one had been
    // (`lost`): where what was left of it went (empty when nothing was left), what was wrong,
    // and from when on files may be unknown to it (the last time it was written, less a margin).
    std::optional<std::string> movedAside;
    std::optional<Error> damage;
    std::int64_t catchUpSinceNs = 0;
    bool lost = false;
    Salvage salvaged; // the damaged ledger's readable rows, now in the new one
  };

  // Opens `dir`/state.db. Its format is read before anything that could write to it, so a
  // newer format is left byte for byte as it is. Only a damaged ledger (not a database, empty,
  // failing its check, or a schema that is not its format's) is ever moved aside (when
  // `repair`), and its readable rows are carried over; a ledger missing where the daemon ran
  // before counts as damaged. A locked one is waited for; a newer format, a full disk or any
  // other failure is an error whose LedgerFailure says which, and leaves the file as it is.
  static Result<Opened> Open(const std::string &dir, const Options &options);
  static Result<Opened> Open(const std::string &dir) { return Open(dir, Options{}); }
  // For reading only; fails when the file is missing, unreadable or of a newer format.
  static Result<std::unique_ptr<Ledger>> OpenReadOnly(const std::string &path);

  ~Ledger();
  Ledger(const Ledger &) = delete;
  Ledger &operator=(const Ledger &) = delete;

  Result<std::optional<LedgerRow>> Find(const std::string &path);
  // Every row in path order, one at a time: the table is never held in memory whole.
  Status ForEach(const std::function<void(LedgerRow row)> &visit);
  // All or nothing: on failure nothing of `changes` is written.
  Status Write(const LedgerChanges &changes);

  // Writes a consistent copy of the ledger to `to` (through a file beside it, renamed when
  // complete, so a failure leaves the previous copy).
  Status BackUp(const std::string &to);

  // Moves what the WAL holds into the file and truncates the WAL to nothing, so that after a
  // full disk it never grows back into the space just freed. Fails as Locked while another
  // process reads or writes.
  Status Checkpoint();

  // How long a write waits for another process's lock before it fails as Locked.
  void SetLockWait(std::chrono::milliseconds wait);
  // The kind of the last failed Write, Unavailable when none failed.
  LedgerFailure::Kind lastWriteFailure() const { return lastWriteFailure_; }

  Result<LedgerSummary> Summarize();
  // When the oldest pending row was first seen, passing over the rows `skip` names.
  Result<std::optional<std::int64_t>>
  OldestPending(const std::function<bool(const std::string &path)> &skip);

private:
  explicit Ledger(sqlite3 *db) : db_(db) {}
  // `initialised` is set when the file held no ledger yet and was given the schema.
  static Result<std::unique_ptr<Ledger>> openAt(const std::string &path, bool readOnly, bool create,
                                                bool *initialised = nullptr);
  Status exec(const char *sql);
  Result<sqlite3_stmt *> statement(int index, const char *sql);
  Status step(sqlite3_stmt *statement);

  sqlite3 *db_;
  std::vector<sqlite3_stmt *> statements_; // prepared once, kept for the ledger's life
  LedgerFailure::Kind lastWriteFailure_ = LedgerFailure::Kind::Unavailable;
};

// Takes out of `files` (rows per state, by DeliveryState) the ledger's rows that `changes`
// overtake, so that the changes can be counted in their place: one lookup per change.
Status SubtractOvertaken(Ledger &ledger, const LedgerChanges &changes,
                         std::array<std::int64_t, DeliveryStateCount> &files);

} // namespace orvex
