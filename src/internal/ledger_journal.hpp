// Changes the ledger has not taken yet (a full disk, a lock), kept where a crash of the process
// does not lose them: a file on the runtime file system, which a reboot empties. Replayed at
// start, before the ledger's own rows are trusted.
#pragma once

#include "internal/ledger.hpp"
#include "platform/error.hpp"

#include <string>

namespace orvex {

class LedgerJournal {
public:
  // `path` is created (mode 0600, its directory 0755) at the first Append.
  explicit LedgerJournal(std::string path) : path_(std::move(path)) {}

  // Appends `changes` as one record, in one write: a crash leaves it whole or, torn, unread.
  Status Append(const LedgerChanges &changes);
  // Every whole record since the last Clear, folded in order (later changes of a path win);
  // empty when there is no journal.
  Result<LedgerChanges> Replay() const;
  // Forgets everything, once the ledger has taken it.
  Status Clear();

  const std::string &path() const { return path_; }

private:
  std::string path_;
};

} // namespace orvex
