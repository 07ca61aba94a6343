#include "platform/process.hpp"

#include "platform/fs.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char **environ;

namespace orvex::process {
namespace {

// Owns the posix_spawn setup objects for one start.
class SpawnSetup {
public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup &) = delete;
  SpawnSetup &operator=(const SpawnSetup &) = delete;

  // Standard input is /dev/null in every mode. The actions run in the order they are added, so
  // descriptor 1 must be redirected before 2 is made a copy of it.
  int prepare(Output output) {
    int err = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (err == 0 && output != Output::Shown) {
      err = posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    }
    if (err == 0 && output == Output::Discarded) {
      err = posix_spawn_file_actions_adddup2(&actions_, 1, 2);
    }
    if (err != 0) {
      return err;
    }
    return startWithDefaultSignals(0);
  }

  // The child starts with no blocked signals and default actions, whatever this process (a
  // daemon that ignores SIGPIPE, for instance) has set up for itself.
  int startWithDefaultSignals(short extraFlags) {
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setsigdefault(&attributes_, &all);
    // setflags replaces the whole set, so the extra flags have to be passed in the same call;
    // without its flag, a mask, signal set or group stored in the attributes has no effect.
    return posix_spawnattr_setflags(
        &attributes_,
        static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags));
  }

  // Standard output into `writeFd`, standard error ours.
  int prepareReading(int writeFd) {
    int err = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (err == 0) {
      err = posix_spawn_file_actions_adddup2(&actions_, writeFd, 1);
    }
    if (err != 0) {
      return err;
    }
    return startWithDefaultSignals(0);
  }

  // Standard output into `writeFd`, standard error discarded, a process group of its own.
  int prepareCapture(int writeFd) {
    int err = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (err == 0) {
      // The pipe end is opened close-on-exec; the copy that dup2 makes on descriptor 1 is not, so
      // it alone survives into the new program.
      err = posix_spawn_file_actions_adddup2(&actions_, writeFd, 1);
    }
    if (err == 0) {
      err = posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
    }
    if (err != 0) {
      return err;
    }
    // Group 0 makes the child the leader of a new group whose id is its own pid, which is what
    // lets RunCaptured kill with -pid.
    posix_spawnattr_setpgroup(&attributes_, 0);
    return startWithDefaultSignals(POSIX_SPAWN_SETPGROUP);
  }

  const posix_spawn_file_actions_t *actions() const { return &actions_; }
  const posix_spawnattr_t *attributes() const { return &attributes_; }

private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

std::string lowerCase(std::string text) {
  for (char &c : text) {
    // tolower is defined only for EOF and unsigned char values, so a negative char has to be
    // converted first.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// The wording depends on whether PATH was searched: a name with a slash gives "fork/exec ./tool:
// permission denied", a bare one "exec: \"tool\": permission denied". The code goes along as a
// detail, so callers need not parse the text.
Error startError(std::string_view program, int code) {
  std::string message;
  if (program.find('/') != std::string_view::npos) {
    message = "fork/exec " + std::string(program) + ": " + lowerCase(std::strerror(code));
  } else if (code == ENOENT) {
    message = "exec: \"" + std::string(program) + "\": executable file not found in $PATH";
  } else {
    message = "exec: \"" + std::string(program) + "\": " + lowerCase(std::strerror(code));
  }
  return Error(std::move(message)).withDetail(SystemErrorCode{code});
}

// Finds `program` on PATH as execvp would. Resolving it here, rather than leaving it to the
// spawn, reports a missing program the same way wherever the child is started (some
// emulators and older libcs only tell through the child's exit status 127).
Result<std::string> findExecutable(std::string_view program) {
  if (program.find('/') != std::string_view::npos) {
    const std::string direct(program);
    if (::access(direct.c_str(), X_OK) != 0) {
      return fail(startError(program, errno));
    }
    return direct;
  }
  const char *path = std::getenv("PATH");
  const std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  int lastError = ENOENT;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = dirs.find(':', start);
    // For the last entry colon is npos, and the oversized count is cut by substr to the rest of
    // the text. An empty entry means the current directory.
    std::string_view dir = dirs.substr(start, colon - start);
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + std::string(program);
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
      // A file found but not executable does not stop the search; it only changes the final error
      // from "not found" to a permission error if no later directory has a usable one.
      lastError = EACCES;
    }
    if (colon == std::string_view::npos) {
      break;
    }
    start = colon + 1;
  }
  return fail(startError(program, lastError));
}

// argv for `program` and `args`; the pointers live as long as `name` and `args`.
std::vector<char *> argvFor(const std::string &name, const std::vector<std::string> &args) {
  std::vector<char *> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char *>(name.c_str()));
  for (const std::string &arg : args) {
    argv.push_back(const_cast<char *>(arg.c_str()));
  }
  // posix_spawn finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  return argv;
}

enum class ReadOutcome { Data, Nothing, Ended };

// Appends what can be read from `fd` now (up to CaptureLimit; the rest is read and dropped).
ReadOutcome readSome(int fd, std::string &out) {
  char buffer[4096];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n < 0) {
    return errno == EINTR || errno == EAGAIN ? ReadOutcome::Nothing : ReadOutcome::Ended;
  }
  if (n == 0) {
    return ReadOutcome::Ended;
  }
  // Taking the smaller value first keeps the unsigned subtraction from wrapping. With 100 bytes of
  // room, a read of 4096 appends 100 and drops 3996; reading on past the limit keeps the writer
  // from blocking on a full pipe.
  const std::size_t room = CaptureLimit - std::min(out.size(), CaptureLimit);
  out.append(buffer, std::min(room, static_cast<std::size_t>(n)));
  return ReadOutcome::Data;
}

// Starts `program` (looked up on PATH) with `args` as `setup` prepared it.
Result<pid_t> spawn(std::string_view program, const std::vector<std::string> &args,
                    const SpawnSetup &setup) {
  const std::string name(program);
  std::vector<char *> argv = argvFor(name, args);
  TRY_ASSIGN(const std::string executable, findExecutable(program));
  pid_t pid = -1;
  if (const int err = ::posix_spawn(&pid, executable.c_str(), setup.actions(), setup.attributes(),
                                    argv.data(), environ);
      err != 0) {
    return fail(startError(program, err));
  }
  return pid;
}

} // namespace

Error TerminationError(const Termination &termination) {
  if (termination.signaled) {
    // sigdescr_np returns null for a number it does not know, and the number itself is then used.
    // SIGKILL gives "signal: killed".
    const char *description = sigdescr_np(termination.code);
    std::string name =
        description != nullptr ? lowerCase(description) : std::to_string(termination.code);
    return Error("signal: " + name).withDetail(KilledBySignal{termination.code});
  }
  return Error("exit status " + std::to_string(termination.code))
      .withDetail(ExitStatus{termination.code});
}

Result<Child> Child::Start(std::string_view program, const std::vector<std::string> &args,
                           Output output) {
  SpawnSetup setup;
  if (const int err = setup.prepare(output); err != 0) {
    return fail(startError(program, err));
  }
  TRY_ASSIGN(const pid_t pid, spawn(program, args, setup));
  return Child(pid);
}

Result<Child> Child::StartReading(std::string_view program, const std::vector<std::string> &args,
                                  fs::Fd &output) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return fail(startError(program, errno));
  }
  fs::Fd readEnd(ends[0]);
  const fs::Fd writeEnd(ends[1]);
  SpawnSetup setup;
  if (const int err = setup.prepareReading(writeEnd.get()); err != 0) {
    return fail(startError(program, err));
  }
  TRY_ASSIGN(const pid_t pid, spawn(program, args, setup));
  output = std::move(readEnd);
  return Child(pid);
}

void Child::Signal(int signal) const {
  if (pid_ > 0) {
    ::kill(pid_, signal);
  }
}

// The source is left with -1, so two objects never reap the same process.
Child::Child(Child &&other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

Child &Child::operator=(Child &&other) noexcept {
  if (this != &other) {
    // Blocks until the process held so far has ended, as the destructor does; overwriting pid_
    // without this would leave it unreaped.
    reap();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

Child::~Child() {
  reap();
}

void Child::reap() {
  if (pid_ > 0) {
    (void)Wait();
  }
}

Result<Termination> Child::Wait() {
  if (pid_ <= 0) {
    return fail("wait: process already waited for");
  }
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid_, &status, 0);
  } while (result < 0 && errno == EINTR);
  const int code = errno;
  // Cleared on failure too: after a successful wait the system may reuse the pid, and a second
  // wait could reach an unrelated child.
  pid_ = -1;
  if (result < 0) {
    return failErrno("wait", code);
  }
  if (WIFSIGNALED(status)) {
    return Termination{.signaled = true, .code = WTERMSIG(status)};
  }
  return Termination{.signaled = false, .code = WEXITSTATUS(status)};
}

Status Run(std::string_view program, const std::vector<std::string> &args, Output output) {
  TRY_ASSIGN(Child child, Child::Start(program, args, output));
  TRY_ASSIGN(const Termination termination, child.Wait());
  if (!termination.succeeded()) {
    return fail(TerminationError(termination));
  }
  return {};
}

} // namespace orvex::process

namespace orvex::process {

Result<Captured> RunCaptured(std::string_view program, const std::vector<std::string> &args,
                             std::chrono::milliseconds timeLimit) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return fail(startError(program, errno));
  }
  const fs::Fd output(ends[0]);
  fs::Fd childOutput(ends[1]);
  SpawnSetup setup;
  if (const int err = setup.prepareCapture(childOutput.get()); err != 0) {
    return fail(startError(program, err));
  }
  TRY_ASSIGN(const pid_t pid, spawn(program, args, setup));
  Child child(pid);
  childOutput.reset(); // the end of the output is seen once the child's copies are gone

  Captured captured;
  const fs::Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!exited.valid()) {
    const int code = errno;
    ::kill(-pid, SIGKILL);
    return fail(Error::fromErrno("pidfd_open", code));
  }
  const auto deadline = std::chrono::steady_clock::now() + timeLimit;
  bool outputOpen = true;
  bool ended = false;
  while (!ended) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      captured.timedOut = true;
      break;
    }
    pollfd ready[2] = {{exited.get(), POLLIN, 0}, {output.get(), POLLIN, 0}};
    if (::poll(ready, outputOpen ? 2 : 1, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) {
        continue;
      }
      captured.timedOut = true; // cannot wait any more: end it as at the time limit
      break;
    }
    if (outputOpen && ready[1].revents != 0) {
      outputOpen = readSome(output.get(), captured.out) != ReadOutcome::Ended;
    }
    ended = (ready[0].revents & POLLIN) != 0;
  }
  // Until the child is reaped its process group id cannot be reused, so this reaches only
  // what it started.
  ::kill(-pid, SIGKILL);
  if (ended && outputOpen) {
    // What it wrote before it ended is still in the pipe.
    ::fcntl(output.get(), F_SETFL, ::fcntl(output.get(), F_GETFL) | O_NONBLOCK);
    while (readSome(output.get(), captured.out) == ReadOutcome::Data) {
    }
  }
  TRY_ASSIGN(captured.termination, child.Wait());
  return captured;
}

} // namespace orvex::process
