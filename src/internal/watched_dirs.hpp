// The watched directories as the configuration makes them, once: each directory with its
// extension, its endpoint and the kind of body its files are sent as. Everything that needs to
// know where a file belongs asks this table.
#pragma once

#include "internal/validate.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace orvex {

enum class FileKind { Json, Pdf };

// Where a watched directory's files go.
struct UploadTarget {
  FileKind kind = FileKind::Json;
  std::string url; // complete: the API's base address and the endpoint's path
};

struct WatchedDir {
  std::string cleanPath;
  std::string extension; // ".json" or ".pdf", compared in lower case
  UploadTarget target;

  // Whether a file of this name is one of the directory's kind (by its final extension).
  bool Accepts(std::string_view name) const;
  // The path of an entry, spelled as the watcher spells its events, so one file is one path.
  std::string PathOf(std::string_view name) const;
};

class WatchedDirs {
public:
  // The JSON directory first, then the PDF directory when pdf_dir is set (a value of blanks
  // counts as set here).
  static WatchedDirs FromConfig(const Config &cfg);
  explicit WatchedDirs(std::vector<WatchedDir> dirs) : dirs_(std::move(dirs)) {}

  // The directory that `path` is a direct entry of, or nullptr.
  const WatchedDir *Of(std::string_view path) const;

  const std::vector<WatchedDir> &all() const { return dirs_; }
  std::vector<WatchedDir>::const_iterator begin() const { return dirs_.begin(); }
  std::vector<WatchedDir>::const_iterator end() const { return dirs_.end(); }
  std::size_t size() const { return dirs_.size(); }

private:
  std::vector<WatchedDir> dirs_;
};

} // namespace orvex
