// The ledger's changes kept where a crash of the process does not lose them: while the ledger
// cannot take them (a full disk, another process's lock, no ledger at all) the daemon appends
// each change to a journal on /run (a tmpfs, so it never competes with the SD card for space),
// replays it at its next start and empties it once the ledger has everything. A reboot loses
// it, as it loses /run.
#pragma once

#include "internal/ledger.hpp"
#include "platform/error.hpp"
#include "platform/fs.hpp"

#include <string>

namespace orvex {

class KeptChanges {
public:
  // Nothing is kept with an empty `path`.
  explicit KeptChanges(std::string path) : path_(std::move(path)) {}

  // Appends the rows of `changes` named in `paths` (their state in `changes` now) and its meta.
  Status Append(const LedgerChanges &changes, const std::vector<std::string> &paths);
  // Forgets everything kept: the ledger has it.
  Status Clear();
  bool holdsAny() const { return holdsAny_; }

  // What an earlier run kept here, the later of two changes of a path winning; empty when
  // there is none. A line cut short by a crash is left out. It stays until Clear.
  Result<LedgerChanges> TakeEarlier();
  // The same, of the journal at `path`, for a reader beside the daemon.
  static Result<LedgerChanges> Read(const std::string &path);

private:
  std::string path_;
  fs::Fd file_;
  bool holdsAny_ = false;
};

} // namespace orvex
