/*
 * Turns ledger changes into a journal of one JSON object per line, and back. Append writes a line
 * for each named row and each meta entry; Read walks the lines in file order, so a later line for
 * a path or meta key replaces an earlier one. The first Append with something to write opens
 * file_, which stays open until Clear. holdsAny_ tells Clear whether there is a file to unlink, so
 * TakeEarlier has to run first if a journal left by an earlier run is to count.
 */
#include "internal/kept_changes.hpp"

#include "platform/json.hpp"
#include "platform/paths.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <unistd.h>

namespace orvex {
namespace {

// Integers beyond a double's 53 bits (nanosecond times, inodes) travel as decimal text.
json::Value number(std::int64_t value) {
  // As a double, 9007199254740993 would come back as 9007199254740992; as text it returns exact
  // through numberOf.
  return json::Value(std::to_string(value));
}

std::int64_t numberOf(const json::Object &object, std::string_view key) {
  const auto found = object.find(key);
  std::int64_t value = 0;
  if (found != object.end() && found->second.isString()) {
    const std::string &text = found->second.asString();
    // On text that is no number or does not fit, from_chars leaves value at 0, the same result as
    // for a missing key.
    std::from_chars(text.data(), text.data() + text.size(), value);
  }
  return value;
}

std::string textOf(const json::Object &object, std::string_view key) {
  const auto found = object.find(key);
  return found != object.end() && found->second.isString() ? found->second.asString() : "";
}

std::string lineOf(const std::string &path, const std::optional<LedgerRow> &row) {
  json::Object object{{"path", path}};
  if (!row) {
    object.emplace("removed", true);
  } else {
    object.emplace("size", number(static_cast<std::int64_t>(row->stat.size)));
    object.emplace("mtime_ns", number(row->stat.mtimeNs));
    object.emplace("inode", number(static_cast<std::int64_t>(row->stat.inode)));
    object.emplace("digest", row->digest);
    // Kept as the enum's number, so reordering DeliveryState would change the meaning of a journal
    // already written.
    object.emplace("state", number(static_cast<std::int64_t>(row->state)));
    object.emplace("attempts", number(row->attempts));
    object.emplace("last_error", row->lastError);
    object.emplace("first_seen", number(row->firstSeen));
    object.emplace("updated", number(row->updated));
    object.emplace("quarantine_copy", row->quarantineCopy);
    object.emplace("quarantine_digest", row->quarantineDigest);
    object.emplace("redeliveries", number(row->redeliveries));
  }
  // Read splits on raw newlines, so the object must stay on one line; JSON escapes a newline
  // inside a string such as last_error.
  return json::WriteCompact(json::Value(std::move(object))) + "\n";
}

std::optional<LedgerRow> rowOf(const json::Object &object) {
  if (object.contains("removed")) {
    return std::nullopt;
  }
  LedgerRow row;
  row.path = textOf(object, "path");
  row.stat.size = static_cast<std::uint64_t>(numberOf(object, "size"));
  row.stat.mtimeNs = numberOf(object, "mtime_ns");
  row.stat.inode = static_cast<std::uint64_t>(numberOf(object, "inode"));
  row.digest = textOf(object, "digest");
  const std::int64_t state = numberOf(object, "state");
  // Checked before the cast because states index arrays of DeliveryStateCount entries: 5 is Empty,
  // while 6 or -1 becomes Pending.
  row.state = state >= 0 && state < static_cast<std::int64_t>(DeliveryStateCount)
                  ? static_cast<DeliveryState>(state)
                  : DeliveryState::Pending;
  row.attempts = static_cast<int>(numberOf(object, "attempts"));
  row.lastError = textOf(object, "last_error");
  row.firstSeen = numberOf(object, "first_seen");
  row.updated = numberOf(object, "updated");
  row.quarantineCopy = textOf(object, "quarantine_copy");
  row.quarantineDigest = textOf(object, "quarantine_digest");
  row.redeliveries = static_cast<int>(numberOf(object, "redeliveries"));
  return row;
}

} // namespace

Status KeptChanges::Append(const LedgerChanges &changes, const std::vector<std::string> &paths) {
  if (path_.empty() || (paths.empty() && changes.meta.empty())) {
    return {};
  }
  if (!file_.valid()) {
    TRY(fs::EnsureDir(paths::DirOf(path_)));
    // O_APPEND without O_TRUNC keeps an earlier run's lines and puts new ones after them, so the
    // latest change of a path stays last.
    TRY_ASSIGN(file_, fs::Open(path_, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600));
  }
  std::string lines;
  for (const std::string &path : paths) {
    if (const auto found = changes.rows.find(path); found != changes.rows.end()) {
      lines += lineOf(path, found->second);
    }
  }
  for (const auto &[key, value] : changes.meta) {
    lines += json::WriteCompact(json::Value(json::Object{{"meta", key}, {"value", value}})) + "\n";
  }
  TRY(fs::WriteAll(file_.get(), lines, path_));
  holdsAny_ = true;
  return {};
}

Status KeptChanges::Clear() {
  if (path_.empty() || !holdsAny_) {
    return {};
  }
  holdsAny_ = false;
  // A descriptor left open would go on writing to the unlinked file; once it is reset, the next
  // Append creates a new one.
  file_.reset();
  if (const Status removed = fs::Unlink(path_); !removed && errnoOf(removed.error()) != ENOENT) {
    return removed;
  }
  return {};
}

Result<LedgerChanges> KeptChanges::TakeEarlier() {
  if (path_.empty()) {
    return LedgerChanges{};
  }
  holdsAny_ = fs::LinkStat(path_).has_value();
  return Read(path_);
}

Result<LedgerChanges> KeptChanges::Read(const std::string &path) {
  LedgerChanges changes;
  auto text = fs::ReadFile(path);
  if (!text) {
    if (errnoOf(text.error()) == ENOENT) {
      return changes;
    }
    return fail(text.error());
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) {
      break; // cut short while it was written
    }
    auto value = json::Parse(rest.substr(0, end));
    // Done before the line is judged, so that a continue below cannot meet the same line again.
    rest.remove_prefix(end + 1);
    if (!value || !value->isObject()) {
      continue;
    }
    const json::Object &object = value->asObject();
    if (object.contains("meta")) {
      changes.meta.insert_or_assign(textOf(object, "meta"), textOf(object, "value"));
      continue;
    }
    // Read apart from the row because a removal comes back from rowOf as nullopt, with no path in
    // it.
    const std::string rowPath = textOf(object, "path");
    if (rowPath.empty()) {
      continue;
    }
    if (auto row = rowOf(object)) {
      changes.Put(std::move(*row));
    } else {
      changes.Remove(rowPath);
    }
  }
  return changes;
}

} // namespace orvex
