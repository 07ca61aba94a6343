/*
 * Builds the plain-text answers of `status` as strings, either totals for the whole ledger or a
 * block per requested file. Both reports first open the ledger read-only, and if that fails the
 * one line explaining why becomes the entire report. They then lay the changes the daemon has kept
 * outside the ledger over what the ledger says, so the text reflects the newer state. Nothing is
 * shared between calls; each one opens the ledger and reads the kept changes afresh.
 */
#include "internal/status_report.hpp"

#include "internal/kept_changes.hpp"
#include "internal/ledger.hpp"
#include "internal/settings.hpp"
#include "platform/local_time.hpp"
#include "platform/paths.hpp"
#include "platform/unicode.hpp"

#include <cerrno>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace orvex {
namespace {

// "Delivery: cannot read the ledger: ...", with the way out when it is a matter of rights.
std::string cannotRead(const Error &error) {
  const int code = errnoOf(error);
  // Only these two codes bring the sudo hint; with any other error more rights would not be the
  // answer.
  const bool rights = code == EACCES || code == EPERM;
  return std::string("Delivery: cannot read the ledger") +
         (rights ? " (run it with sudo): " : ": ") + error.message() + "\n";
}

// The open ledger, or the one line that says why there is none.
struct Opened {
  std::unique_ptr<Ledger> ledger;
  // Ends in a newline, since callers return it as the finished report; empty when `ledger` is set.
  std::string why;
};

Opened openLedger(const std::string &path) {
  struct stat info {};
  // Only ENOENT means there is no ledger. Any other stat failure, such as a directory that may not
  // be searched, goes on to the open below, whose error then explains it.
  if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) {
    // The daemon marks its first start beside the ledger: a ledger missing after it was lost.
    if (::stat(paths::Join(paths::DirOf(path), Ledger::StartedMarker).c_str(), &info) == 0) {
      return {nullptr, "Delivery: the ledger " + path +
                           " is missing, though the daemon ran here before: its next start "
                           "takes it as lost and catches up\n"};
    }
    return {nullptr, "Delivery: no ledger yet at " + path + " (the daemon has not run)\n"};
  }
  auto ledger = Ledger::OpenReadOnly(path);
  if (ledger) {
    return {std::move(*ledger), {}};
  }
  // A newer format gets its own message because neither sudo nor another try would help.
  if (const auto *failure = ledger.error().find<LedgerFailure>();
      failure != nullptr && failure->kind == LedgerFailure::Kind::NewerFormat) {
    return {nullptr, "Delivery: the ledger " + path + " has format " +
                         std::to_string(failure->format) + ", newer than this build's format " +
                         std::to_string(Ledger::Format) +
                         ": install the newer build again, or start afresh as the README shows\n"};
  }
  return {nullptr, cannotRead(ledger.error())};
}

// `text` on one line, safe for a terminal: what is not printable becomes a blank, and only the
// start of a long text is kept.
std::string oneLine(std::string_view text) {
  std::string line;
  std::size_t at = 0;
  // Counts code points, not bytes, so a multi-byte character is never cut in half. With the limit
  // of 200, a text of 250 ASCII letters stops at `at` = 200 and gets the ellipsis, while one of
  // exactly 200 is shown whole without it.
  for (std::size_t shown = 0; at < text.size() && shown < ShownErrorLength; ++shown) {
    bool valid = true;
    const char32_t point = unicode::DecodeAt(text, at, valid);
    unicode::AppendUtf8(line, unicode::IsPrint(point) ? point : U' ');
  }
  if (at < text.size()) {
    line += "…";
  }
  return line;
}

std::string storyOf(const std::string &file, const LedgerRow &row) {
  std::string out = file + ":\n";
  out += "  state:      " + std::string(StateName(row.state));
  if (row.state == DeliveryState::Pending) {
    out += " since " + FormatLocalTime(row.firstSeen);
  }
  out += "\n";
  switch (row.state) {
  case DeliveryState::Delivered:
    out += "  delivered:  " + FormatLocalTime(row.updated) + "\n";
    break;
  case DeliveryState::Present:
    out += "  seen:       " + FormatLocalTime(row.firstSeen) + " (there at the first start)\n";
    break;
  default:
    // For a file not yet delivered, `updated` is shown as a try only once an attempt is recorded;
    // before that the line is left out.
    if (row.attempts > 0) {
      out += "  last tried: " + FormatLocalTime(row.updated) + "\n";
    }
  }
  if (row.attempts > 0) { // a job under way has recorded none yet
    out += "  attempts:   " + std::to_string(row.attempts) + "\n";
  }
  if (!row.lastError.empty()) {
    out += "  last error: " + oneLine(row.lastError) + "\n";
  }
  if (!row.quarantineCopy.empty()) {
    out += "  quarantine: " + row.quarantineCopy + "\n";
  }
  return out;
}

} // namespace

std::string DeliveryReport(const std::string &stateDir, const std::string &keptChanges) {
  const std::string path = paths::Join(stateDir, Ledger::FileName);
  Opened opened = openLedger(path);
  if (!opened.ledger) {
    return opened.why;
  }
  auto summary = opened.ledger->Summarize();
  if (!summary) {
    return cannotRead(summary.error());
  }
  // What the daemon could not write yet counts as the health file counts it: over the rows it
  // overtook.
  const auto kept = KeptChanges::Read(keptChanges);
  const std::size_t behind = kept ? kept->rows.size() : 0;
  // The kept rows are added only if the subtraction succeeded, otherwise a file could count twice,
  // once for its ledger row and once for its kept one. A kept entry without a row adds to no
  // count.
  if (kept && SubtractOvertaken(*opened.ledger, *kept, summary->files)) {
    for (const auto &[file, row] : kept->rows) {
      if (row) {
        ++summary->files[static_cast<std::size_t>(row->state)];
      }
    }
  }
  std::string out = "Delivery (" + path + "):\n";
  out += "  delivered: " + std::to_string(summary->delivered()) + "\n";
  out += "  pending:   " + std::to_string(summary->pending());
  // Both checks are needed: the count now includes kept changes, while the date still comes from
  // the ledger's own summary.
  if (summary->pending() > 0 && summary->oldestPending) {
    out += ", the oldest since " + FormatLocalTime(*summary->oldestPending);
  }
  out += "\n  rejected:  " + std::to_string(summary->rejected()) + "\n";
  if (summary->lastDelivery) {
    out += "  last delivery: " + FormatLocalTime(summary->lastDelivery->second) + " " +
           summary->lastDelivery->first + "\n";
  }
  if (summary->lastFailure) {
    out += "  last failure:  " + FormatLocalTime(summary->lastFailure->time) + " " +
           summary->lastFailure->path + ": " + summary->lastFailure->error + "\n";
  }
  if (behind > 0) {
    out += "  behind:    the ledger could not take " + std::to_string(behind) +
           " changes yet (a full disk or a lock?); they are counted above and kept in " +
           keptChanges + " until it does\n";
  }
  return out;
}

std::string FileReport(const std::string &stateDir, const std::vector<std::string> &files,
                       const std::string &keptChanges) {
  Opened opened = openLedger(paths::Join(stateDir, Ledger::FileName));
  if (!opened.ledger) {
    return opened.why;
  }
  const auto kept = KeptChanges::Read(keptChanges);
  std::string out;
  for (const std::string &file : files) {
    // Made absolute first, as this path is the key for both the ledger and the kept changes.
    const std::string path = paths::Absolute(file);
    // A change the ledger could not take yet is the newer story.
    Result<std::optional<LedgerRow>> row = opened.ledger->Find(path);
    if (kept) {
      if (const auto found = kept->rows.find(path); found != kept->rows.end()) {
        // This also replaces a failed lookup, so a kept change is reported even when the ledger
        // could not be read for that file. A kept entry without a row leads to the "not in the
        // ledger" line.
        row = found->second;
      }
    }
    // The outer result tells whether the lookup worked, the inner optional whether a row exists. A
    // failure takes one line and the remaining files are still reported.
    if (!row) {
      out += cannotRead(row.error());
    } else if (!*row) {
      out += path + ": not in the ledger (never seen in json_dir or pdf_dir by the daemon)\n";
    } else {
      out += storyOf(path, **row);
    }
  }
  return out;
}

} // namespace orvex
