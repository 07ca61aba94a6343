// Helpers shared by the tests: temporary directories, files, waiting with a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it afterwards.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  // path() + "/" + name
  std::string operator/(std::string_view name) const;

private:
  std::string path_;
};

void WriteFile(const std::string &path, std::string_view content, unsigned mode = 0644);
std::string ReadFile(const std::string &path);
bool Exists(const std::string &path);
// Whether process `pid` is gone (or only a zombie waiting for its parent to reap it).
bool ProcessGone(int pid);
unsigned ModeOf(const std::string &path); // permission bits

// The lines joined with line ends, for assertion messages.
std::string Join(const std::vector<std::string> &lines);

// Polls `condition` until it holds or `timeout` passes; returns the last result.
bool WaitFor(const std::function<bool()> &condition,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

} // namespace orvex::testing
