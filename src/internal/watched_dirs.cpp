/*
 * Builds the table of directories, extensions and upload URLs from the configuration and answers
 * which entry a path belongs to.
 */
#include "internal/watched_dirs.hpp"

#include "platform/paths.hpp"
#include "platform/unicode.hpp"
#include "platform/watcher.hpp"

namespace orvex {

// The final extension is lowered before the comparison, so "a.JSON" and "a.json" are judged alike.
bool WatchedDir::Accepts(std::string_view name) const {
  return unicode::SimpleLower(paths::FinalExtension(name)) == extension;
}

std::string WatchedDir::PathOf(std::string_view name) const {
  return Watcher::EntryPath(cleanPath, name);
}

WatchedDirs WatchedDirs::FromConfig(const Config &cfg) {
  std::vector<WatchedDir> dirs;
  dirs.push_back({paths::CleanPath(cfg.JsonDir), ".json",
                  UploadTarget{FileKind::Json, cfg.ApiUrl + "/api/incident/generic"}});
  if (!cfg.PdfDir.empty()) {
    dirs.push_back({paths::CleanPath(cfg.PdfDir), ".pdf",
                    UploadTarget{FileKind::Pdf, cfg.ApiUrl + "/api/incident/pdf"}});
  }
  return WatchedDirs(std::move(dirs));
}

// Compares whole strings without cleaning `path`, so callers need the spelling PathOf gives; the
// first match wins.
const WatchedDir *WatchedDirs::Of(std::string_view path) const {
  const std::string dir = paths::DirOf(path);
  for (const WatchedDir &watched : dirs_) {
    if (watched.cleanPath == dir) {
      return &watched;
    }
  }
  return nullptr;
}

} // namespace orvex
