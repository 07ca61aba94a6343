// Starting outside programs by name through PATH: no shell, standard input not connected.
#pragma once

#include "platform/error.hpp"
#include "platform/fs.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace orvex::process {

// Where a child's standard output and standard error go. Its standard input is always
// /dev/null, so a child can never wait for the operator's keyboard.
enum class Output {
  Shown,       // both are this process's own
  Discarded,   // both go to /dev/null
  ErrorsShown, // standard error is ours, standard output goes to /dev/null
};

// How a child ended.
struct Termination {
  bool signaled = false;
  int code = 0; // the exit status, or the signal number when signaled

  bool succeeded() const { return !signaled && code == 0; }
};

// Details of the error for a child that ran but did not succeed.
struct ExitStatus {
  int code;
};
struct KilledBySignal {
  int signal;
};

// "exit status 3" or "signal: killed", with ExitStatus or KilledBySignal as detail.
Error TerminationError(const Termination &termination);

// What a child run by RunCaptured printed and how it ended.
struct Captured {
  Termination termination;
  bool timedOut = false; // killed at the time limit; `termination` says how it then ended
  std::string out;       // standard output, at most CaptureLimit bytes of it
};
inline constexpr std::size_t CaptureLimit = 64 * 1024;

// A started child process. It is always waited for: the destructor waits for a child that
// Wait() has not reaped yet (it does not kill it).
class Child {
public:
  // Starts `program` (searched on PATH unless it contains a "/") with `args` as its
  // arguments after the program name. Fails with "exec: \"name\": executable file not
  // found in $PATH" and the like when the program cannot be started.
  static Result<Child> Start(std::string_view program, const std::vector<std::string> &args,
                             Output output);

  Child(Child &&other) noexcept;
  Child &operator=(Child &&other) noexcept;
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child();

  // Starts `program` as Start does, with its standard error ours and its standard output
  // into a pipe whose read end (close-on-exec) is put in `output`.
  static Result<Child> StartReading(std::string_view program, const std::vector<std::string> &args,
                                    fs::Fd &output);

  pid_t pid() const { return pid_; }

  // Sends `signal` to the child while it has not been waited for.
  void Signal(int signal) const;

  // Waits (through interruptions by signals) until the child ends.
  Result<Termination> Wait();

private:
  friend Result<Captured> RunCaptured(std::string_view program,
                                      const std::vector<std::string> &args,
                                      std::chrono::milliseconds timeLimit);
  explicit Child(pid_t pid) : pid_(pid) {}
  void reap();

  pid_t pid_ = -1;
};

// Starts `program`, waits for it and turns anything but exit status 0 into an error: the
// start failure, "exit status N" or "signal: NAME".
Status Run(std::string_view program, const std::vector<std::string> &args, Output output);

// Starts `program` with its standard output captured (standard error discarded) in a process
// group of its own, and waits until it ends or `timeLimit` passes. At the time limit, and once
// it has ended, anything left in its group is killed, so a child that leaves a descendant
// holding its output cannot keep the caller waiting. Fails only when the child cannot start.
Result<Captured> RunCaptured(std::string_view program, const std::vector<std::string> &args,
                             std::chrono::milliseconds timeLimit);

} // namespace orvex::process
