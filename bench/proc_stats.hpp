// What /proc tells about a running process: its threads, memory, descriptors, CPU time and
// context switches, read once or sampled in the background for peaks.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>

namespace orvex::bench {

// A field of /proc/PID/status in its unit there (kB for memory), or -1.
long StatusField(pid_t pid, std::string_view key);

// utime + stime of the whole process (exited threads included), in seconds; -1 if gone.
double CpuSeconds(pid_t pid);

// Entries in /proc/PID/fd, or -1.
long OpenDescriptors(pid_t pid);

// Voluntary plus involuntary context switches summed over the live threads: each is a time a
// thread went to sleep or was put aside, so an idle process that never wakes adds none.
long long ContextSwitches(pid_t pid);

// Samples threads, resident memory and descriptors every `interval` until stopped, keeping
// the highest values seen.
class PeakSampler {
public:
  PeakSampler(pid_t pid, std::chrono::milliseconds interval);
  ~PeakSampler();
  PeakSampler(const PeakSampler &) = delete;
  PeakSampler &operator=(const PeakSampler &) = delete;

  void stop();
  long peakThreads() const { return peakThreads_; }
  long peakRssKiB() const { return peakRss_; }
  long peakDescriptors() const { return peakDescriptors_; }

private:
  void sample();

  pid_t pid_;
  std::chrono::milliseconds interval_;
  std::atomic<bool> running_{true};
  std::atomic<long> peakThreads_{0};
  std::atomic<long> peakRss_{0};
  std::atomic<long> peakDescriptors_{0};
  std::thread thread_;
};

} // namespace orvex::bench
