#include "internal/ledger_journal.hpp"

#include "internal/ledger_sqlite.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace orvex {
namespace {

// One line per change: a kind letter and tab-separated fields, in which a tab, a line end and
// a backslash are escaped, so any path's bytes come back as they were. "C" ends a record.
void field(std::string &out, std::string_view value) {
  out += '\t';
  for (const char c : value) {
    switch (c) {
    case '\\':
      out += "\\\\";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\n':
      out += "\\n";
      break;
    default:
      out += c;
    }
  }
}

void field(std::string &out, std::int64_t value) {
  field(out, std::to_string(value));
}

std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\t') {
      out.emplace_back();
    } else if (c == '\\' && i + 1 < line.size()) {
      const char next = line[++i];
      out.back() += next == 't' ? '\t' : next == 'n' ? '\n' : next;
    } else {
      out.back() += c;
    }
  }
  return out;
}

std::int64_t number(const std::string &text) {
  return std::strtoll(text.c_str(), nullptr, 10);
}

// Applies one line to `into`; false when the line is not one this writes.
bool applyLine(const std::vector<std::string> &f, LedgerChanges &into) {
  if (f[0] == "P" && f.size() == 14) {
    LedgerRow row;
    row.path = f[1];
    row.stat = FileStat{static_cast<std::uint64_t>(number(f[2])), number(f[3]),
                        static_cast<std::uint64_t>(number(f[4]))};
    row.digest = f[5];
    row.state = ledger_sqlite::stateFromName(f[6]);
    row.attempts = static_cast<int>(number(f[7]));
    row.lastError = f[8];
    row.firstSeen = number(f[9]);
    row.updated = number(f[10]);
    row.quarantineCopy = f[11];
    row.quarantineDigest = f[12];
    row.redeliveries = static_cast<int>(number(f[13]));
    into.Put(std::move(row));
    return true;
  }
  if (f[0] == "R" && f.size() == 2) {
    into.Remove(f[1]);
    return true;
  }
  if (f[0] == "M" && f.size() == 3) {
    into.meta.insert_or_assign(f[1], f[2]);
    return true;
  }
  return false;
}

} // namespace

Status LedgerJournal::Append(const LedgerChanges &changes) {
  if (changes.empty()) {
    return {};
  }
  std::string record;
  for (const auto &[path, row] : changes.rows) {
    if (!row) {
      record += 'R';
      field(record, path);
    } else {
      record += 'P';
      field(record, row->path);
      field(record, static_cast<std::int64_t>(row->stat.size));
      field(record, row->stat.mtimeNs);
      field(record, static_cast<std::int64_t>(row->stat.inode));
      field(record, row->digest);
      field(record, StateName(row->state));
      field(record, row->attempts);
      field(record, row->lastError);
      field(record, row->firstSeen);
      field(record, row->updated);
      field(record, row->quarantineCopy);
      field(record, row->quarantineDigest);
      field(record, row->redeliveries);
    }
    record += '\n';
  }
  for (const auto &[key, value] : changes.meta) {
    record += 'M';
    field(record, key);
    field(record, value);
    record += '\n';
  }
  record += "C\n";
  TRY(fs::EnsureDir(paths::DirOf(path_)));
  TRY_ASSIGN(const fs::Fd file,
             fs::Open(path_, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  return fs::WriteAll(file.get(), record, path_);
}

Result<LedgerChanges> LedgerJournal::Replay() const {
  LedgerChanges replayed;
  auto read = fs::ReadFile(path_);
  if (!read) {
    if (errnoOf(read.error()) == ENOENT) {
      return replayed;
    }
    return fail(read.error());
  }
  const std::string &text = *read;
  LedgerChanges record;
  bool whole = true; // every line of the record so far was one this writes
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line(text.data() + start, end - start);
    if (line == "C") {
      if (whole) {
        replayed.Merge(std::move(record));
      }
      record = {};
      whole = true;
    } else if (!applyLine(fields(line), record)) {
      whole = false; // not ours: the record it belongs to is dropped whole
    }
  }
  return replayed; // a last record without its end was torn by a crash: unread
}

Status LedgerJournal::Clear() {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return failErrno("remove " + path_, errno);
  }
  return {};
}

} // namespace orvex
