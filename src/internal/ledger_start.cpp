#include "internal/ledger_start.hpp"

#include "platform/log.hpp"

#include <ctime>

namespace orvex {
namespace {

// Local time as the log's readers know it, to the second.
std::string localTime(std::int64_t ns) {
  const std::time_t t = static_cast<std::time_t>(ns / 1000000000);
  std::tm local{};
  ::localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

} // namespace

Start StartAfterOpening(const Ledger::Opened &opened, std::int64_t startedAtNs) {
  Start start{Start::Kind::Known, startedAtNs, 0};
  if (opened.created) {
    start.kind = Start::Kind::First;
    return start;
  }
  if (!opened.movedAside) {
    return start;
  }
  start.kind = Start::Kind::CatchUp;
  start.sinceNs = opened.catchUpSinceNs;
  const Error damage = opened.damage.value_or(Error("unknown damage"));
  if (opened.lost) {
    log::Err("Delivery ledger was missing, started a new one",
             {{"moved_to", *opened.movedAside},
              {"error", damage},
              {"from_backup", opened.salvaged.backupRows},
              {"salvaged_pending", opened.salvaged.pending},
              {"catch_up_since", localTime(start.sinceNs)}});
    return start;
  }
  log::Err("Delivery ledger was damaged, moved it aside and started a new one",
           {{"moved_to", *opened.movedAside},
            {"error", damage},
            {"salvaged", opened.salvaged.rows},
            {"salvaged_pending", opened.salvaged.pending},
            {"salvage", opened.salvaged.whole ? "whole" : "partial"},
            {"from_backup", opened.salvaged.backupRows},
            {"catch_up_since", localTime(start.sinceNs)}});
  return start;
}

} // namespace orvex
