/*
 * Wraps the file system, /proc and the clock for tests. Failures to set something up throw, as in
 * TempDir and WriteFile(), while the queries report a missing file as an ordinary value: empty
 * text, false or mode 0. ProcessGone() builds on Exists() and ReadFile().
 */
#include "support/testing.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

namespace orvex::testing {

TempDir::TempDir() {
  const char *base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the directory would land in the root.
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/orvex-test-XXXXXX";
  // mkdtemp replaces the six X in place, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // Errors are collected here and dropped, since an exception leaving a destructor would end the
  // test program.
  std::error_code ignored;
  // Make everything removable again (tests take permissions away). Only directories need it,
  // and never through a link: a test's link to /dev/null must not change the host's device.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      ::chmod(it->path().c_str(), 0700);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::operator/(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

void WriteFile(const std::string &path, std::string_view content, unsigned mode) {
  {
    // The block closes the stream, and so writes out its buffer, before chmod. The mode is set
    // separately because the umask would trim one given at creation, and an existing file would
    // keep its old one.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
      throw std::runtime_error("cannot write " + path);
    }
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ::chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool ProcessGone(int pid) {
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  if (!Exists(stat)) {
    return true;
  }
  const std::string text = ReadFile(stat);
  // The command name stands in parentheses and may contain some itself, so the last one counts: in
  // "42 (a) b) Z 1" the state is the Z after the second.
  const auto close = text.rfind(')');
  return close != std::string::npos && text.compare(close, 3, ") Z") == 0;
}

bool Exists(const std::string &path) {
  struct stat info {};
  // lstat does not follow links, so a dangling link exists too.
  return ::lstat(path.c_str(), &info) == 0;
}

unsigned ModeOf(const std::string &path) {
  struct stat info {};
  // stat follows links, so this is the target's mode; 0 can mean a failed lookup as well as no
  // permissions.
  if (::stat(path.c_str(), &info) != 0) {
    return 0;
  }
  return info.st_mode & 07777;
}

bool WaitFor(const std::function<bool()> &condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // One more look after the deadline: the condition may have come true during the last sleep.
      // It is thus tested even when the timeout is 0.
      return condition();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string Join(const std::vector<std::string> &lines) {
  std::string text;
  for (const std::string &line : lines) {
    text += line;
    // A line that brings its own end gets no second one: "a" and "b\n" give "a\nb\n".
    if (!line.ends_with('\n')) {
      text += '\n';
    }
  }
  return text;
}

} // namespace orvex::testing
