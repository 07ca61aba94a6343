// What a daemon's start makes of the ledger it opened: a first start, a known one, or a
// catch-up after damage or loss, said once in the log.
#pragma once

#include "internal/delivery.hpp"
#include "internal/ledger.hpp"
#include "internal/watched_dirs.hpp"

#include <cstdint>

namespace orvex {

// How the files already in the directories are treated after `opened` (startedAtNs: when this
// run started). Logs the ERROR record when the ledger was damaged and set aside, or missing
// where the daemon ran before.
Start StartAfterOpening(const Ledger::Opened &opened, std::int64_t startedAtNs);

// Before a catch-up start: names in WARN records the files that the catch-up takes as handled
// without knowing them (not in `ledger`, modified before the catch-up's start), so an operator
// can send one that was pending with `resend`. Reads no file; does nothing for other starts.
void NameGivenUp(const WatchedDirs &dirs, Ledger &ledger, const Start &start);

} // namespace orvex
