/*
 * Classifies a start from the result of opening the ledger, then reports which files a catch-up
 * leaves alone. StartAfterOpening picks the kind, and for a ledger that was set aside it logs one
 * error record and sets the time the catch-up counts from. NameGivenUp takes that Start, returns
 * at once unless it is a catch-up, and looks up older files of the watched directories in the
 * ledger. It only logs, so neither the ledger nor the files are changed by it.
 */
#include "internal/ledger_start.hpp"

#include "platform/log.hpp"

#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>

namespace orvex {
namespace {

// Local time as the log's readers know it, to the second.
std::string localTime(std::int64_t ns) {
  // Integer division drops the fraction: 1999999999 ns becomes second 1.
  const std::time_t t = static_cast<std::time_t>(ns / 1000000000);
  std::tm local{};
  ::localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

// Closes a directory stream on every way out.
struct DirCloser {
  void operator()(DIR *dir) const { ::closedir(dir); }
};

// One record per file up to this many; the rest are counted in one more.
constexpr std::int64_t NamedAtMost = 100;

} // namespace

Start StartAfterOpening(const Ledger::Opened &opened, std::int64_t startedAtNs) {
  Start start{Start::Kind::Known, startedAtNs, 0};
  // Tested before movedAside, so a ledger flagged as created gives a first start and logs nothing.
  if (opened.created) {
    start.kind = Start::Kind::First;
    return start;
  }
  // Past this return movedAside holds a value, which both log records below dereference.
  if (!opened.movedAside) {
    return start;
  }
  start.kind = Start::Kind::CatchUp;
  start.sinceNs = opened.catchUpSinceNs;
  const Error damage = opened.damage.value_or(Error("unknown damage"));
  // Loss and damage give the same Start; only the log record differs.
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

void NameGivenUp(const WatchedDirs &dirs, Ledger &ledger, const Start &start) {
  if (start.kind != Start::Kind::CatchUp) {
    return;
  }
  std::int64_t givenUp = 0;
  for (const WatchedDir &watched : dirs) {
    const std::unique_ptr<DIR, DirCloser> dir(::opendir(watched.cleanPath.c_str()));
    // A directory that cannot be opened is passed over, and the others are still searched.
    if (!dir) {
      continue;
    }
    while (const dirent *entry = ::readdir(dir.get())) {
      const std::string_view name = entry->d_name;
      struct stat info {};
      // The order matters: info is filled by fstatat, so the type and time tests may only run
      // after it succeeded. Without following links, a link fails S_ISREG. A file modified exactly
      // at sinceNs is not given up.
      if (name == "." || name == ".." || !watched.Accepts(name) ||
          ::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(info.st_mode) || FileStatOf(info).mtimeNs >= start.sinceNs) {
        continue;
      }
      const std::string path = watched.PathOf(name);
      const auto row = ledger.Find(path);
      // Two layers: an empty `row` is a failed lookup, an empty `*row` a path the ledger does not
      // hold. Only the second goes on to be counted.
      if (!row || *row) {
        continue; // known, or unreadable: the scan decides
      }
      // Counting goes on past the limit, so 130 such files give 100 records and a final one that
      // says 30.
      if (++givenUp <= NamedAtMost) {
        log::Warn("File unknown to the delivery ledger is taken as handled, not uploaded",
                  {{"file", path},
                   {"hint", "if it was never delivered: sudo orvex-connect resend " + path}});
      }
    }
  }
  if (givenUp > NamedAtMost) {
    log::Warn("More files unknown to the delivery ledger are taken as handled, not uploaded",
              {{"files", givenUp - NamedAtMost}, {"modified_before", localTime(start.sinceNs)}});
  }
}

} // namespace orvex
