/*
 * Starts a program as a child process, optionally on a pseudo-terminal or with private mounts, and
 * collects its output while the test runs on. makePlan() prepares strings and descriptors, the
 * Process constructor forks and carries the plan out in the child, and a thread in pumpOutput()
 * feeds stdin and appends to out_ and err_ under mu_. The methods that wait for output sleep on
 * cv_, which that thread signals for new data and for the end. waitExit() reaps the child and sets
 * reaped_; the destructor kills and reaps what is left before it joins the thread.
 */
#include "support/executable.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char **environ;

namespace orvex::testing {
namespace {

// Everything the forked child needs, prepared before fork: after fork in a threaded
// process only async-signal-safe calls are allowed, so nothing may allocate there.
struct ChildPlan {
  // argv and envp point into these strings. Moving the plan keeps the pointers valid, because a
  // moved vector keeps its buffer; a copy would point into the original.
  std::vector<std::string> argStorage;
  std::vector<std::string> envStorage;
  std::vector<char *> argv;
  std::vector<char *> envp;
  bool isolated = false;
  std::string etcOptions;
  std::string binOptions;
  std::string varLibOptions;
  std::vector<std::pair<std::string, std::string>> tmpfs; // directory, mount options
  std::string runOptions;
  std::vector<std::string> readOnly;
  bool limitOpenFiles = false;
  rlimit openFiles{};
  int mountNamespace = -1; // opened before fork; joined in the child
};

ChildPlan makePlan(const std::string &program, const std::vector<std::string> &args,
                   const RunOptions &options) {
  ChildPlan plan;
  plan.argStorage.push_back(program);
  plan.argStorage.insert(plan.argStorage.end(), args.begin(), args.end());
  std::map<std::string, std::string> environment;
  // emplace() keeps the first of two entries with the same name, and an entry without '=' is
  // dropped. Values from options.env are assigned afterwards, so they win over inherited ones.
  for (char **entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals != std::string_view::npos) {
      environment.emplace(std::string(text.substr(0, equals)),
                          std::string(text.substr(equals + 1)));
    }
  }
  for (const auto &[key, value] : options.env) {
    environment[key] = value;
  }
  for (const auto &[key, value] : environment) {
    plan.envStorage.push_back(key + "=" + value);
  }
  // Pointers are taken once both vectors have their final size: another push_back could move the
  // strings and leave argv or envp dangling.
  for (std::string &arg : plan.argStorage) {
    plan.argv.push_back(arg.data());
  }
  plan.argv.push_back(nullptr);
  for (std::string &entry : plan.envStorage) {
    plan.envp.push_back(entry.data());
  }
  plan.envp.push_back(nullptr);
  if (options.isolated != nullptr) {
    if (!options.isolated->hideError().empty()) {
      throw std::runtime_error("the sandbox cannot hide the host's state: " +
                               options.isolated->hideError());
    }
    plan.isolated = true;
    plan.etcOptions = options.isolated->etcOverlayOptions();
    plan.binOptions = options.isolated->binOverlayOptions();
    plan.varLibOptions = options.isolated->varLibOverlayOptions();
    for (const RunOptions::Tmpfs &mount : options.tmpfs) {
      plan.tmpfs.emplace_back(mount.dir, "size=" + std::to_string(mount.size));
    }
    plan.runOptions = options.isolated->runOverlayOptions();
    plan.readOnly = options.readOnly;
  } else if (!options.tmpfs.empty() || !options.readOnly.empty()) {
    // Without a private namespace these mounts would land on the host, so the request is refused
    // before the fork.
    throw std::invalid_argument("tmpfs mounts need an isolated run");
  }
  if (options.mountsOf) {
    const std::string ns = "/proc/" + std::to_string(*options.mountsOf) + "/ns/mnt";
    plan.mountNamespace = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (plan.mountNamespace < 0) {
      throw std::runtime_error("open " + ns + ": " + std::strerror(errno));
    }
  }
  if (options.maxOpenFiles) {
    plan.limitOpenFiles = true;
    // Both limits get the value, so raising the soft limit to the hard one gains the program
    // nothing.
    plan.openFiles.rlim_cur = plan.openFiles.rlim_max = *options.maxOpenFiles;
  }
  return plan;
}

// Async-signal-safe report of a failed step in the child, then exit.
[[noreturn]] void childFail(const char *what, int code, int status) {
  char digits[16];
  int length = 0;
  unsigned value = static_cast<unsigned>(code);
  // Digits are stored lowest first and written back to front: 13 is kept as '3', '1'. The do loop
  // gives zero its one digit.
  do {
    digits[length++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && length < 15);
  const char prefix[] = "test harness: ";
  (void)!::write(2, prefix, sizeof prefix - 1);
  (void)!::write(2, what, std::strlen(what));
  (void)!::write(2, " failed, errno ", 15);
  while (length > 0) {
    (void)!::write(2, &digits[--length], 1);
  }
  (void)!::write(2, "\n", 1);
  ::_exit(status);
}

// In the child: a private mount namespace with the overlays. Async-signal-safe.
void enterSandbox(const char *etcOptions, const char *binOptions, const char *varLibOptions) {
  // The order matters: a namespace first, then the end of propagation, then the overlays, so that
  // they exist for this child alone. The option strings come in as plain pointers because they
  // were built before the fork.
  if (::unshare(CLONE_NEWNS) != 0) {
    childFail("unshare", errno, 125);
  }
  // Keep our mounts from propagating back to the host.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    childFail("making / private", errno, 125);
  }
  if (::mount("overlay", Sandbox::kEtc, "overlay", 0, etcOptions) != 0) {
    childFail("overlay on /etc", errno, 125);
  }
  if (::mount("overlay", Sandbox::kBin, "overlay", 0, binOptions) != 0) {
    childFail("overlay on /usr/local/bin", errno, 125);
  }
  if (::mount("overlay", Sandbox::kVarLib, "overlay", 0, varLibOptions) != 0) {
    childFail("overlay on /var/lib", errno, 125);
  }
}

struct Pipe {
  int read = -1;
  int write = -1;
};

Pipe makePipe() {
  int fds[2];
  // Close-on-exec from the start: a program forked by another thread at that moment could
  // otherwise inherit a write end and delay the end of output. The child's dup2() copies at 0, 1
  // and 2 do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  }
  return Pipe{fds[0], fds[1]};
}

// Resets the caller's variable, so a second call does nothing and pumpOutput() can tell from the
// value which streams are still open.
void closeFd(int &fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

std::vector<std::string> completeLines(const std::string &text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Text after the last newline is left out, since its line may still grow: "a\nb\nc" gives "a"
  // and "b".
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

} // namespace

bool NamespacesAvailable() {
  // Worked out once per test process and then remembered. A trial child mounts the same three
  // overlays as a real run, because being root does not by itself mean that mounting is allowed.
  static const bool available = [] {
    if (::geteuid() != 0) {
      return false;
    }
    const Sandbox sandbox;
    if (!sandbox.hideError().empty()) {
      return false;
    }
    const std::string etc = sandbox.etcOverlayOptions();
    const std::string bin = sandbox.binOverlayOptions();
    const std::string varLib = sandbox.varLibOverlayOptions();
    const pid_t pid = ::fork();
    if (pid < 0) {
      return false;
    }
    if (pid == 0) {
      // A failed trial is an ordinary answer here, so the message from childFail() goes to
      // /dev/null.
      const int devNull = ::open("/dev/null", O_WRONLY);
      ::dup2(devNull, 2);
      enterSandbox(etc.c_str(), bin.c_str(), varLib.c_str());
      ::_exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return available;
}

// ---- RunResult ----

std::string RunResult::describe() const {
  // A run that was given up on may also carry the signal that ended it, so the timeout is named
  // first.
  std::string text = timedOut      ? "timed out"
                     : signal != 0 ? "signal " + std::to_string(signal)
                                   : "exit " + std::to_string(exitCode);
  return text + "\n--- stdout ---\n" + out + "--- stderr ---\n" + err;
}

// ---- Process ----

Process::Process(std::string program, const std::vector<std::string> &args,
                 const RunOptions &options) {
  ChildPlan plan = makePlan(program, args, options);
  Pipe input;
  Pipe output;
  Pipe errors;
  int terminalSide = -1;
  // With a terminal the three pipes stay at -1. The program's stdout and stderr then share the
  // terminal, so both arrive in out_.
  if (options.terminal) {
    if (::openpty(&terminal_, &terminalSide, nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    }
    ::fcntl(terminal_, F_SETFD, FD_CLOEXEC);
    ::fcntl(terminalSide, F_SETFD, FD_CLOEXEC);
  } else {
    input = makePipe();
    output = makePipe();
    errors = makePipe();
  }
  // Nothing is written to this pipe. The destructor closes its write end, and that wakes poll() in
  // pumpOutput().
  Pipe stop = makePipe();

  pid_ = ::fork();
  if (pid_ < 0) {
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  }
  if (pid_ == 0) {
    // The set of blocked signals survives exec, so the one inherited from the test is cleared.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals stay ignored across exec; the test (its HTTP server ignores SIGPIPE)
    // must not hand that on. The program starts as from a shell, with every default action.
    for (int number = 1; number < NSIG; ++number) {
      ::signal(number, SIG_DFL);
    }
    if (terminalSide >= 0) {
      // A session of its own with the terminal as its controlling terminal; the session's
      // process group also lets the destructor take down anything it started.
      if (::setsid() < 0 || ::ioctl(terminalSide, TIOCSCTTY, 0) != 0) {
        childFail("taking the terminal", errno, 125);
      }
      ::dup2(terminalSide, 0);
      ::dup2(terminalSide, 1);
      ::dup2(terminalSide, 2);
    } else {
      // Its own process group, so the destructor can take down anything it started.
      ::setpgid(0, 0);
      ::dup2(input.read, 0);
      ::dup2(output.write, 1);
      ::dup2(errors.write, 2);
    }
    if (plan.isolated) {
      enterSandbox(plan.etcOptions.c_str(), plan.binOptions.c_str(), plan.varLibOptions.c_str());
      if (::mount("overlay", Sandbox::kRun, "overlay", 0, plan.runOptions.c_str()) != 0) {
        childFail("overlay on /run", errno, 125);
      }
      // These come after the overlays, so one can sit inside an overlaid directory. The read-only
      // binds follow and can therefore cover a tmpfs as well.
      for (const auto &[dir, mountOptions] : plan.tmpfs) {
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, mountOptions.c_str()) != 0) {
          childFail("tmpfs mount", errno, 125);
        }
      }
      for (const std::string &dir : plan.readOnly) {
        // Two calls are needed: Linux ignores MS_RDONLY when a bind mount is made, and the remount
        // applies it.
        if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
                0) {
          childFail("read-only bind mount", errno, 125);
        }
      }
    }
    // A thread that shares its file system attributes cannot change its mount namespace
    // (an emulator keeps a thread of its own); the child's are its own first.
    if (plan.mountNamespace >= 0 &&
        (::unshare(CLONE_FS) != 0 || ::setns(plan.mountNamespace, CLONE_NEWNS) != 0)) {
      childFail("setns", errno, 125);
    }
    if (plan.limitOpenFiles && ::setrlimit(RLIMIT_NOFILE, &plan.openFiles) != 0) {
      childFail("setrlimit", errno, 125);
    }
    ::execve(plan.argv[0], plan.argv.data(), plan.envp.data());
    // execve() returns only on failure. Status 127 tells a program that could not be run from a
    // failed preparation step, which exits with 125.
    childFail("execve", errno, 127);
  }
  if (plan.mountNamespace >= 0) {
    ::close(plan.mountNamespace);
  }
  // The parent lets go of the child's ends here and below. If it kept one that can write output,
  // reading would not report an end after the child has gone.
  if (terminalSide >= 0) {
    closeFd(terminalSide);
    // The output thread owns its own descriptor; typing goes through terminal_.
    output.read = ::fcntl(terminal_, F_DUPFD_CLOEXEC, 0);
  } else {
    ::setpgid(pid_, pid_); // also here, so kill(-pid) works before the child got to it
  }
  closeFd(input.read);
  closeFd(output.write);
  closeFd(errors.write);
  if (input.write >= 0) {
    // Writes to the child's input must never block the thread that also drains its output.
    ::fcntl(input.write, F_SETFL, ::fcntl(input.write, F_GETFL) | O_NONBLOCK);
  }
  // A pidfd becomes readable when the process exits, which lets waitExit() poll with a timeout.
  // The child has not been reaped yet, so the pid still names it.
  pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidFd_ < 0) {
    // Saved first, because kill() and waitpid() can change errno.
    const int code = errno;
    ::kill(-pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw std::runtime_error(std::string("pidfd_open: ") + std::strerror(code));
  }
  // Set before the thread starts, since the thread polls stopRead_. The stream descriptors go to
  // it by value, and from then on it is the one that closes them.
  stopRead_ = stop.read;
  stopWrite_ = stop.write;
  io_ = std::thread([this, in = input.write, out = output.read, err = errors.read,
                     text = options.stdinText, limit = options.stdoutLineLimit]() mutable {
    pumpOutput(in, out, err, std::move(text), limit);
  });
}

void Process::pumpOutput(int stdinFd, int stdoutFd, int stderrFd, std::string stdinText,
                         std::optional<std::size_t> stdoutLineLimit) {
  // A child that exits without reading its input must not kill the test with SIGPIPE.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  // With no text to send, the child reads end of file at once instead of waiting for input.
  if (stdinText.empty()) {
    closeFd(stdinFd);
  }
  std::size_t written = 0;
  for (;;) {
    // Rebuilt for each round, so a stream that has been closed drops out.
    pollfd fds[4];
    int count = 0;
    const auto add = [&](int fd, short events) {
      if (fd >= 0) {
        fds[count++] = pollfd{fd, events, 0};
      }
    };
    add(stdoutFd, POLLIN);
    add(stderrFd, POLLIN);
    add(stdinFd, POLLOUT);
    // When both outputs have ended the loop stops, even if some input is still unsent.
    if (stdoutFd < 0 && stderrFd < 0) {
      break;
    }
    add(stopRead_, POLLIN);
    if (::poll(fds, static_cast<nfds_t>(count), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    bool stopRequested = false;
    for (int i = 0; i < count; ++i) {
      if (fds[i].revents == 0) {
        continue;
      }
      const int fd = fds[i].fd;
      // Acted on after the round, so output that became ready at the same moment still gets one
      // read.
      if (fd == stopRead_) {
        stopRequested = true;
      } else if (fd == stdinFd) {
        // A pipe may take part of the text: if 65536 of 100000 bytes fit, the next write starts at
        // offset 65536 with 34464 left.
        const ssize_t n = ::write(stdinFd, stdinText.data() + written, stdinText.size() - written);
        if (n > 0) {
          written += static_cast<std::size_t>(n);
        }
        // EINTR and EAGAIN leave the input open for another try. Another error, such as EPIPE from
        // a child that closed its stdin, ends the feeding.
        if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == stdinText.size()) {
          closeFd(stdinFd);
        }
      } else {
        char buffer[8192];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
          continue;
        }
        // Zero is the end of a pipe, while a terminal whose other side has closed reports EIO, so
        // an error counts as the end too. The conditional yields the variable itself, which
        // closeFd() then resets.
        if (n <= 0) {
          closeFd(fd == stdoutFd ? stdoutFd : stderrFd);
          continue;
        }
        const std::lock_guard lock(mu_);
        (fd == stdoutFd ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
        // Newlines are counted over all output so far. A limit of 1 closes stdout once the first
        // line is in, though further lines from the same read stay in out_.
        if (fd == stdoutFd && stdoutLineLimit &&
            static_cast<std::size_t>(std::count(out_.begin(), out_.end(), '\n')) >=
                *stdoutLineLimit) {
          // Closed before anyone waiting for these lines is woken, so they see it closed.
          closeFd(stdoutFd);
        }
        cv_.notify_all();
      }
    }
    if (stopRequested) {
      break;
    }
  }
  closeFd(stdinFd);
  closeFd(stdoutFd);
  closeFd(stderrFd);
  // Drop a SIGPIPE left pending by a write to a closed input.
  const timespec zero{};
  // A SIGPIPE caused by write() goes to the writing thread, where it is blocked and stays pending.
  // The zero timeout collects it without sleeping.
  while (::sigtimedwait(&pipeSignal, nullptr, &zero) > 0) {
  }
  const std::lock_guard lock(mu_);
  // Releases waiters whose text did not come: no more output is added after this.
  outputClosed_ = true;
  cv_.notify_all();
}

Process::~Process() {
  // Once the child is reaped and its output has ended, the group may be empty and its id taken by
  // others, so no signal is sent then.
  if (!reaped_ || !outputClosed()) {
    // While the group has members its id cannot be reused, so this reaches only ours.
    ::kill(-pid_, SIGKILL);
  }
  if (!reaped_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  closeFd(stopWrite_); // the output thread sees the stop pipe close
  if (io_.joinable()) {
    io_.join();
  }
  // Closed after the join, because the thread polls this descriptor until it ends.
  closeFd(stopRead_);
  closeFd(pidFd_);
  closeFd(terminal_);
}

bool Process::outputClosed() const {
  const std::lock_guard lock(mu_);
  return outputClosed_;
}

// Reaches the child alone, not its process group. The pid is the child's own until waitExit()
// reaps it, so signals belong before that.
void Process::sendSignal(int signal) const {
  ::kill(pid_, signal);
}

// Needs a run started with options.terminal. The loop carries on after a partial write with the
// rest of the text.
void Process::type(std::string_view text) const {
  while (!text.empty()) {
    const ssize_t n = ::write(terminal_, text.data(), text.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      throw std::runtime_error(std::string("typing on the terminal: ") + std::strerror(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// On Linux the harness's side of the terminal reports the settings of the pair, so this shows when
// the program turns echo off.
bool Process::terminalEchoes() const {
  struct termios settings {};
  if (::tcgetattr(terminal_, &settings) != 0) {
    throw std::runtime_error(std::string("tcgetattr: ") + std::strerror(errno));
  }
  return (settings.c_lflag & ECHO) != 0;
}

// Returns an offset into the whole of stdout, and text that arrived before the call counts. To
// look for the next match, pass the offset plus the text's length as `from`: a 6-character prompt
// found at 120 continues at 126.
std::optional<std::size_t>
Process::waitForText(std::string_view text, std::chrono::milliseconds timeout, std::size_t from) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  std::optional<std::size_t> found;
  cv_.wait_until(lock, deadline, [&] {
    if (const std::size_t at = out_.find(text, from); at != std::string::npos) {
      found = at;
    }
    return found.has_value() || outputClosed_;
  });
  return found;
}

std::vector<std::string> Process::stdoutLines() const {
  const std::lock_guard lock(mu_);
  return completeLines(out_);
}

std::string Process::stdoutText() const {
  const std::lock_guard lock(mu_);
  return out_;
}

std::string Process::stderrText() const {
  const std::lock_guard lock(mu_);
  return err_;
}

// Looks at complete lines from the start of the output, each one once. `matches` runs with mu_
// held, so it must not call a method of this Process that locks it, such as stdoutText().
std::optional<std::string>
Process::waitForLine(const std::function<bool(std::string_view)> &matches,
                     std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  std::size_t checked = 0; // lines already looked at
  bool lastLook = false;
  for (;;) {
    const std::vector<std::string> lines = completeLines(out_);
    for (; checked < lines.size(); ++checked) {
      if (matches(lines[checked])) {
        return lines[checked];
      }
    }
    if (lastLook || outputClosed_) {
      return std::nullopt;
    }
    // After a timeout the loop runs once more, so a line that arrived just before the deadline is
    // still found.
    lastLook = cv_.wait_until(lock, deadline) == std::cv_status::timeout;
  }
}

// Waits for two things under one deadline: the exit, and then the end of output, which a
// descendant holding the pipe can delay. When the second wait runs out, reaped_ and result_ are
// kept, so a later call goes straight to the output.
std::optional<RunResult> Process::waitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!reaped_) {
    pollfd exited{pidFd_, POLLIN, 0};
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // A deadline already past becomes a poll of 0 ms, which still notices a child that has
      // exited.
      const int ready = ::poll(&exited, 1, static_cast<int>(std::max<long>(left.count(), 0)));
      if (ready > 0) {
        break;
      }
      if (ready == 0) {
        return std::nullopt;
      }
      if (errno != EINTR) {
        return std::nullopt;
      }
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (WIFEXITED(status)) {
      result_.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result_.signal = WTERMSIG(status);
    }
  }
  std::unique_lock lock(mu_);
  if (!cv_.wait_until(lock, deadline, [this] { return outputClosed_; })) {
    return std::nullopt;
  }
  RunResult result = result_;
  result.out = out_;
  result.err = err_;
  return result;
}

// The first element is the program's path. It goes to execve(), which does not search PATH.
std::unique_ptr<Process> StartProcess(const std::vector<std::string> &args,
                                      const RunOptions &options) {
  if (args.empty()) {
    throw std::invalid_argument("StartProcess needs a program");
  }
  return std::make_unique<Process>(args.front(),
                                   std::vector<std::string>(args.begin() + 1, args.end()), options);
}

RunResult Run(const std::vector<std::string> &args, const RunOptions &options) {
  Process process(std::string(ExecutablePath), args, options);
  if (auto result = process.waitExit(options.timeout)) {
    return *result;
  }
  ::kill(-process.pid(), SIGKILL);
  // The kill went to the whole group, so helpers that held the output open end too. The texts are
  // read separately below, because the fallback RunResult would have none of the output collected
  // so far.
  RunResult result = process.waitExit(std::chrono::seconds(10)).value_or(RunResult{});
  result.timedOut = true;
  result.out = process.stdoutText();
  result.err = process.stderrText();
  return result;
}

} // namespace orvex::testing
