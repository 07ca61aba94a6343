// The delivery view's scan: every file in the watched directories compared with the ledger, a
// row at a time, at start, after lost events and when a directory comes back.
#include "internal/delivery.hpp"
#include "internal/uploader.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"

#include <ctime>
#include <dirent.h>
#include <sys/stat.h>

namespace orvex {
namespace {

// Closes a directory stream on every way out.
struct DirCloser {
  void operator()(DIR *dir) const { ::closedir(dir); }
};

} // namespace

std::size_t Delivery::Scan(const Start &start) {
  if (start.startedAtNs != 0) {
    startedAtNs_ = start.startedAtNs;
  }
  Ledger *ledger = writer_.ledger();
  if (ledger == nullptr) {
    return 0; // nothing is known of what came before this run: every file would look new
  }
  const auto now = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
  std::size_t found = 0;
  std::size_t submitted = 0;
  for (const WatchedDir &watched : dirs_) {
    const std::unique_ptr<DIR, DirCloser> dir(::opendir(watched.cleanPath.c_str()));
    if (!dir) {
      continue; // a missing directory is reported by whoever watches it
    }
    while (const dirent *entry = ::readdir(dir.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == ".." || !watched.Accepts(name)) {
        continue;
      }
      const auto info = fs::LinkStatAt(::dirfd(dir.get()), entry->d_name);
      if (!info || !S_ISREG(info->st_mode)) {
        continue;
      }
      std::string path = watched.PathOf(name);
      ++found;
      const FileStat stat = FileStatOf(*info);
      // One row at a time: a restart with many files never holds the table in memory.
      const std::optional<LedgerRow> row = writer_.Find(path);
      if (!row && start.kind != Start::Kind::Known) {
        const std::int64_t before =
            start.kind == Start::Kind::First ? start.startedAtNs : start.sinceNs;
        if (stat.mtimeNs < before) {
          LedgerRow present;
          present.path = path;
          present.stat = stat;
          present.state = DeliveryState::Present;
          present.firstSeen = present.updated = now();
          writer_.Put(std::move(present));
        } else if (start.kind == Start::Kind::CatchUp) {
          submit(path, watched); // may be missing from the ledger that was set aside
          ++submitted;
        }
        // A first start leaves a file written since the daemon started to its own events.
        continue;
      }
      if (!row || row->stat != stat) {
        submit(path, watched);
        ++submitted;
      } else if (row->state == DeliveryState::Pending) {
        if (row->attempts >= UploadAttempts) {
          queue_->Redeliver(path, watched.target, row->attempts);
        } else {
          queue_->Submit(path, watched.target);
        }
        files_.JobStarted(path);
        ++submitted;
      }
    }
  }
  // Rows of files that are gone, or no longer in a watched directory.
  std::vector<std::string> gone;
  auto check = [&](const std::string &path) {
    const WatchedDir *dir = dirs_.Of(path);
    const auto info = dir != nullptr && dir->Accepts(path) ? fs::LinkStat(path)
                                                           : Result<struct stat>(fail("unwatched"));
    const bool there = info && S_ISREG(info->st_mode);
    if (!there && !queue_->Has(path)) {
      gone.push_back(path);
    }
  };
  const LedgerChanges &unwritten = writer_.unwritten();
  const Status read = ledger->ForEach([&](LedgerRow row) {
    if (!unwritten.rows.contains(row.path)) {
      check(row.path);
    }
  });
  if (!read) {
    writer_.ReadFailed(read.error());
  }
  for (const auto &[path, row] : unwritten.rows) {
    if (row) {
      check(path);
    }
  }
  for (const std::string &path : gone) {
    writer_.Remove(path);
  }
  changed();
  log::Info("Scanned watched directories", {{"files", static_cast<std::int64_t>(found)},
                                            {"to_upload", static_cast<std::int64_t>(submitted)}});
  return submitted;
}

} // namespace orvex
