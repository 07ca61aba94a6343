/*
 * Starts child programs with posix_spawn, waits for them and turns failures into errors that carry
 * a machine-readable detail. Run is the whole path: Child::Start resolves the program and spawns
 * it, Wait collects its end, and an unsuccessful end becomes a TerminationError. A Child owns one
 * process id, and -1 marks that there is nothing left to wait for; Wait, moves and the destructor
 * all keep to that.
 */
#include "internal/process.hpp"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

// Passed to the spawn as it is, so the child inherits this process's environment.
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
  // A copy would destroy the same setup objects twice.
  SpawnSetup(const SpawnSetup &) = delete;
  SpawnSetup &operator=(const SpawnSetup &) = delete;

  // Returns 0 or an error number, as the posix_spawn functions do, rather than setting errno.
  int prepare(Output output) {
    // Standard input reads as empty, so a child cannot wait for input or take the parent's.
    int err = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (err == 0 && output != Output::Shown) {
      err = posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    }
    if (err == 0 && output == Output::Discarded) {
      // File actions run in the order added: descriptor 1 already points to /dev/null here, so 2
      // follows it there.
      err = posix_spawn_file_actions_adddup2(&actions_, 1, 2);
    }
    if (err != 0) {
      return err;
    }
    // The child starts with no blocked signals and default actions, whatever this process
    // (a daemon with a signal relay, for instance) has set up for itself.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setsigdefault(&attributes_, &all);
    // The mask and the default set take effect only with these flags.
    return posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  const posix_spawn_file_actions_t *actions() const { return &actions_; }
  const posix_spawnattr_t *attributes() const { return &attributes_; }

private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

std::string lowerCase(std::string text) {
  for (char &c : text) {
    // The cast matters: std::tolower is undefined for negative values other than EOF, which a
    // plain char can hold.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// The wording depends on how the program was named: with a slash it reads as a failed start of
// that path, without one as a failed search. The code travels along as a detail, so callers need
// not parse the text.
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
  // A name with a slash is used as a path and PATH is not searched.
  if (program.find('/') != std::string_view::npos) {
    const std::string direct(program);
    if (::access(direct.c_str(), X_OK) != 0) {
      return fail(startError(program, errno));
    }
    return direct;
  }
  const char *path = std::getenv("PATH");
  // The fallback applies when PATH is unset. A PATH that is set but empty gives one empty entry,
  // which means the current directory.
  const std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  int lastError = ENOENT;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = dirs.find(':', start);
    // For the last entry `colon` is npos and the count is huge; substr cuts it to what is left.
    std::string_view dir = dirs.substr(start, colon - start);
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + std::string(program);
    struct stat info {};
    // Directories are passed over, since their execute bit only means they may be searched.
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
      // The search goes on, as a later directory may hold an executable one. If none does,
      // "permission denied" tells more than "not found".
      lastError = EACCES;
    }
    if (colon == std::string_view::npos) {
      break;
    }
    start = colon + 1;
  }
  return fail(startError(program, lastError));
}

} // namespace

Error TerminationError(const Termination &termination) {
  if (termination.signaled) {
    // sigdescr_np returns null for a signal it does not know; the number is shown then.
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
  const std::string name(program);
  std::vector<char *> argv;
  argv.reserve(args.size() + 2);
  // The child sees the name as the caller gave it, not the resolved path. The casts are sound
  // because posix_spawn does not modify the strings, and `name` and `args` outlive the call.
  argv.push_back(const_cast<char *>(name.c_str()));
  for (const std::string &arg : args) {
    argv.push_back(const_cast<char *>(arg.c_str()));
  }
  argv.push_back(nullptr);

  TRY_ASSIGN(const std::string executable, findExecutable(program));
  pid_t pid = -1;
  // Returns its error number directly; errno is not the place to look.
  const int err = ::posix_spawn(&pid, executable.c_str(), setup.actions(), setup.attributes(),
                                argv.data(), environ);
  if (err != 0) {
    return fail(startError(program, err));
  }
  return Child(pid);
}

Child::Child(Child &&other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

Child &Child::operator=(Child &&other) noexcept {
  if (this != &other) {
    // Waits for the child held so far, which can block, before taking over the other. The
    // self-check above keeps an object from waiting for and losing its own child.
    reap();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

// Blocks until a child not yet waited for has ended, so that it does not stay behind as a zombie.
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
  // A signal handled by this process can interrupt the wait without the child having ended, so it
  // is repeated.
  do {
    result = ::waitpid(pid_, &status, 0);
  } while (result < 0 && errno == EINTR);
  const int code = errno;
  // Cleared even on failure: once a child is reaped the system may reuse its id, and a second wait
  // could hit another process.
  pid_ = -1;
  if (result < 0) {
    return failErrno("wait", code);
  }
  // Without WUNTRACED, waitpid reports children that have ended, so what was not killed by a
  // signal has exited.
  if (WIFSIGNALED(status)) {
    return Termination{.signaled = true, .code = WTERMSIG(status)};
  }
  return Termination{.signaled = false, .code = WEXITSTATUS(status)};
}

Status Run(std::string_view program, const std::vector<std::string> &args, Output output) {
  TRY_ASSIGN(Child child, Child::Start(program, args, output));
  TRY_ASSIGN(const Termination termination, child.Wait());
  // A program that ran but did not succeed is an error here too, told apart from a failed start by
  // its detail.
  if (!termination.succeeded()) {
    return fail(TerminationError(termination));
  }
  return {};
}

} // namespace orvex::process
