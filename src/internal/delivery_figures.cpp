// The delivery view's figures for the health file and the status line: the ledger's counts
// overlaid with the changes kept in memory.
#include "internal/delivery.hpp"

#include <algorithm>

namespace orvex {

DeliveryFigures Delivery::Figures() {
  DeliveryFigures figures;
  // Unread, the ledger adds nothing: the figures of this run alone, marked not writable.
  const bool read = writer_.ledger() == nullptr || countLedger(figures);
  for (const auto &[path, row] : writer_.unwritten().rows) {
    if (!row) {
      continue;
    }
    ++figures.files[static_cast<std::size_t>(row->state)];
    if (row->state == DeliveryState::Pending) {
      figures.oldestPending =
          std::min(figures.oldestPending.value_or(row->firstSeen), row->firstSeen);
    }
  }
  auto latest = [](std::optional<std::int64_t> &figure, std::optional<std::int64_t> ours) {
    if (ours && (!figure || *figure < *ours)) {
      figure = ours;
    }
  };
  latest(figures.lastDelivery, lastDelivery_);
  latest(figures.lastFailure, lastFailure_);
  figures.ledgerWritable = writer_.writable() && read;
  return figures;
}

// The ledger's counts by state, less its rows that a change kept in memory overtook: a grouped
// count and one lookup per kept change, never a walk over every row on the loop.
bool Delivery::countLedger(DeliveryFigures &out) {
  Ledger &ledger = *writer_.ledger();
  const LedgerChanges &unwritten = writer_.unwritten();
  const auto summary = ledger.Summarize();
  if (!summary) {
    return false;
  }
  DeliveryFigures figures;
  figures.files = summary->files;
  figures.oldestPending = summary->oldestPending;
  if (summary->lastDelivery) {
    figures.lastDelivery = summary->lastDelivery->second;
  }
  if (summary->lastFailure) {
    figures.lastFailure = summary->lastFailure->time;
  }
  if (!SubtractOvertaken(ledger, unwritten, figures.files)) {
    return false;
  }
  if (!unwritten.rows.empty()) {
    const auto oldest = ledger.OldestPending(
        [&unwritten](const std::string &path) { return unwritten.rows.contains(path); });
    if (!oldest) {
      return false;
    }
    figures.oldestPending = *oldest;
  }
  out = figures;
  return true;
}

} // namespace orvex
