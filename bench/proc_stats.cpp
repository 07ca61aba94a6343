/*
 * Reads a process's figures from the text files below /proc and keeps background peaks of some of
 * them. The free functions open and parse their files anew on each call, so they share no state,
 * and they answer -1 when the process's entry cannot be opened. PeakSampler calls them from a
 * thread of its own, the only writer of the peaks until stop() has joined it.
 */
#include "proc_stats.hpp"

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace orvex::bench {
namespace {

std::string procPath(pid_t pid, std::string_view rest) {
  std::string path = "/proc/";
  path += std::to_string(pid);
  path += '/';
  path += rest;
  return path;
}

long countEntries(const std::string &directory) {
  DIR *dir = ::opendir(directory.c_str());
  if (dir == nullptr) {
    return -1;
  }
  long count = 0;
  while (const dirent *entry = ::readdir(dir)) {
    count += entry->d_name[0] != '.';
  }
  ::closedir(dir);
  return count;
}

long statusFieldAt(const std::string &path, std::string_view key) {
  std::ifstream status(path);
  std::string line;
  while (std::getline(status, line)) {
    // The colon rejects longer names that merely begin with the key, and the size test keeps the
    // index in range. `VmRSS:   1234 kB` gives 1234: strtol skips the blanks and stops before the
    // unit.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

} // namespace

long StatusField(pid_t pid, std::string_view key) {
  return statusFieldAt(procPath(pid, "status"), key);
}

double CpuSeconds(pid_t pid) {
  std::ifstream file(procPath(pid, "stat"));
  std::string stat;
  std::getline(file, stat);
  // The name in parentheses may itself hold blanks or `)`, so the last `)` ends it: `42 (a) b) S 1
  // ...` resumes at `S`.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) {
    return -1;
  }
  // Fields after the name start with the state (field 3); utime and stime are 14 and 15.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) {
      utime = std::stoull(field);
    } else if (i == 15) {
      stime = std::stoull(field);
    }
  }
  // Both times are in clock ticks: 250 + 50 at 100 ticks per second make 3 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long OpenDescriptors(pid_t pid) {
  return countEntries(procPath(pid, "fd"));
}

long long ContextSwitches(pid_t pid) {
  const std::string tasks = procPath(pid, "task");
  DIR *dir = ::opendir(tasks.c_str());
  if (dir == nullptr) {
    return -1;
  }
  long long total = 0;
  while (const dirent *entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    const std::string status = tasks + "/" + entry->d_name + "/status";
    // A thread may end between the listing and this read; its -1 is raised to 0 so that it cannot
    // lower the total.
    total += std::max(0L, statusFieldAt(status, "voluntary_ctxt_switches")) +
             std::max(0L, statusFieldAt(status, "nonvoluntary_ctxt_switches"));
  }
  ::closedir(dir);
  return total;
}

// thread_ is the last member, so running_ and the peaks are initialized before the loop first uses
// them.
PeakSampler::PeakSampler(pid_t pid, std::chrono::milliseconds interval)
    : pid_(pid), interval_(interval), thread_([this] {
        while (running_) {
          sample();
          std::this_thread::sleep_for(interval_);
        }
      }) {}

PeakSampler::~PeakSampler() {
  stop();
}

void PeakSampler::stop() {
  running_ = false;
  // Only the first call finds a thread to join, so the destructor may call stop() again.
  if (thread_.joinable()) {
    thread_.join();
    sample(); // once more, so a short run still has a figure
  }
}

void PeakSampler::sample() {
  // Load and store are separate steps, which is enough because samples never overlap: the final
  // one follows the join. A failed reading of -1 never beats the initial 0.
  const auto raise = [](std::atomic<long> &peak, long value) {
    if (value > peak) {
      peak = value;
    }
  };
  raise(peakThreads_, StatusField(pid_, "Threads"));
  raise(peakRss_, StatusField(pid_, "VmRSS"));
  raise(peakDescriptors_, OpenDescriptors(pid_));
}

} // namespace orvex::bench
