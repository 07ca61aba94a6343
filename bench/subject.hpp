// Starting the program under test (the daemon, or the Node.js script it is compared with) as a
// child with the limits a systemd service gets, and collecting what it prints.
#pragma once

#include "platform/error.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace orvex::bench {

// A pids cgroup of its own for the child: it counts the child's tasks exactly (pids.peak) and
// carries a task limit like systemd's TasksMax. Removed on destruction, once the child is gone.
class TaskGroup {
public:
  // nullptr when no pids controller can be used here. `tasksMax` 0 means no limit.
  static std::unique_ptr<TaskGroup> Create(long tasksMax);
  ~TaskGroup();
  TaskGroup(const TaskGroup &) = delete;
  TaskGroup &operator=(const TaskGroup &) = delete;

  // The file a process writes "0" into to join.
  std::string procsFile() const { return directory_ + "/cgroup.procs"; }
  // Most tasks at once since creation, or -1 when the kernel does not tell.
  long peak() const;
  // Times a fork or thread creation was refused for the limit, or -1.
  long refusals() const;

private:
  explicit TaskGroup(std::string directory) : directory_(std::move(directory)) {}
  std::string directory_;
};

struct LaunchPlan {
  std::vector<std::string> argv; // the program's path first
  std::vector<std::string> env;  // the whole environment, "NAME=value"
  // Mount options of an overlay over /etc in a private mount namespace; empty for none.
  std::string etcOverlay;
  rlimit openFiles{};      // RLIMIT_NOFILE for the child
  std::string cgroupProcs; // join this cgroup first; empty for none
};

// The real daemon in a private mount namespace: its configuration (and, with a `caPem`, the
// system's roots with that CA appended) in the upper layer of an overlay over /etc made below
// `work` (etc-upper/, etc-work/), its watched directories work/json and work/pdf and its
// quarantine work/quarantine (all made here). The environment is this process's; the limits
// are left to the caller.
Result<LaunchPlan> DaemonPlan(const std::string &executable, const std::string &work,
                              const std::string &apiUrl, const std::string &apiKey,
                              const std::string &caPem);

// Creates (or replaces) `path` with `text`, making its directory first.
Status WriteTextFile(const std::string &path, std::string_view text);

class Subject {
public:
  static Result<std::unique_ptr<Subject>> Start(const LaunchPlan &plan);
  // Kills the child if it still runs, and reaps it.
  ~Subject();
  Subject(const Subject &) = delete;
  Subject &operator=(const Subject &) = delete;

  pid_t pid() const { return pid_; }
  // Whether the child has ended (reaped here when it has).
  bool exited();
  // Waits until standard output or error holds `needle`; false on timeout or exit.
  bool waitForOutput(std::string_view needle, std::chrono::milliseconds timeout);
  std::string output() const;
  // Sends SIGTERM once (a second one during the shutdown would end the program at once), so
  // that many children can shut down together before each is stopped.
  void terminate();
  // SIGTERM (unless terminate() sent it), then SIGKILL after `grace`. Returns how it ended ("exit
  // status 0", "killed by signal 9 after SIGTERM was ignored for 10 s", ...).
  std::string stop(std::chrono::milliseconds grace);

private:
  Subject(pid_t pid, int outputFd);
  void pump(int fd);
  bool reap(bool block);

  pid_t pid_;
  std::optional<int> status_;
  bool terminated_ = false; // SIGTERM was sent
  std::thread reader_;

  mutable std::mutex mu_; // guards output_ and closed_
  std::condition_variable grew_;
  std::string output_;
  bool closed_ = false;
};

} // namespace orvex::bench
