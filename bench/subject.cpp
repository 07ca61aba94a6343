/*
 * Launches the program under test as a child in its own process group, captures what it prints and
 * ends it, with an optional pids cgroup and a private view of /etc. A LaunchPlan is filled first,
 * and Subject::Start turns it into a fork and exec. From then on a reader thread drains the pipe
 * into output_ under mu_, while the exit status is collected on the caller's thread without that
 * lock. A TaskGroup has to exist before the launch, so that its procs file can go into the plan,
 * and has to outlive the child, since a cgroup that still holds tasks cannot be removed.
 */
#include "subject.hpp"

#include "platform/fs.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace orvex::bench {
namespace {

std::string readFirstLine(const std::string &path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

bool writeText(const std::string &path, std::string_view text) {
  std::ofstream file(path);
  file << text;
  file.flush();
  return static_cast<bool>(file);
}

// Where new pids cgroups can be made below our own: the v1 pids hierarchy, else the unified one.
std::vector<std::string> pidsParents() {
  std::vector<std::string> parents;
  std::ifstream membership("/proc/self/cgroup");
  std::string line;
  while (std::getline(membership, line)) {
    // Lines read "id:controllers:path". "4:pids:/a" gives /sys/fs/cgroup/pids/a and goes to the
    // front; "0::/a" gives /sys/fs/cgroup/a and goes to the back, so Create() tries the v1
    // hierarchy first.
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
      continue;
    }
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (controllers == "pids") {
      parents.insert(parents.begin(), "/sys/fs/cgroup/pids" + path);
    } else if (controllers.empty() && line.starts_with("0:")) {
      parents.push_back("/sys/fs/cgroup" + path);
    }
  }
  return parents;
}

// Async-signal-safe report of a failed step in the child, then exit.
[[noreturn]] void childFail(const char *what) {
  char digits[16];
  int length = 0;
  // errno is taken before the first write, which could change it. The digits are made by hand
  // because allocating after fork can deadlock on a heap lock that another thread held.
  unsigned value = static_cast<unsigned>(errno);
  do {
    digits[length++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && length < 15);
  const char prefix[] = "benchmark: cannot start the program: ";
  (void)!::write(2, prefix, sizeof prefix - 1);
  (void)!::write(2, what, std::strlen(what));
  (void)!::write(2, " failed, errno ", 15);
  // The digits were stored lowest first, so they are written from the end: errno 13 is stored as
  // '3', '1' and printed as 13.
  while (length > 0) {
    (void)!::write(2, &digits[--length], 1);
  }
  (void)!::write(2, "\n", 1);
  ::_exit(127);
}

} // namespace

Status WriteTextFile(const std::string &path, std::string_view text) {
  // An error here is not lost: without the directory, the Open below fails and reports it.
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  TRY_ASSIGN(fs::Fd fd, fs::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  TRY(fs::WriteAll(fd.get(), text, path));
  return fd.close(path);
}

Result<LaunchPlan> DaemonPlan(const std::string &executable, const std::string &work,
                              const std::string &apiUrl, const std::string &apiKey,
                              const std::string &caPem) {
  for (const char *name : {"json", "pdf", "quarantine", "etc-upper", "etc-work"}) {
    std::error_code error;
    // A directory that exists already is no error, so a reused `work` keeps the files it holds.
    std::filesystem::create_directories(work + "/" + name, error);
    if (error) {
      return fail("create " + work + "/" + name + ": " + error.message());
    }
  }
  // The values go into the JSON unescaped, so the key, the URL and `work` must hold no quotes or
  // backslashes.
  std::string config = R"({"api_key": ")";
  config += apiKey;
  config += R"(", "api_url": ")" + apiUrl + R"(", "pdf_dir": ")" + work +
            R"(/pdf", "json_dir": ")" + work + R"(/json", "quarantine_dir": ")" + work +
            R"(/quarantine"})";
  TRY(WriteTextFile(work + "/etc-upper/dunmark-orvex-connect.json", config));
  if (!caPem.empty()) {
    // The test CA joins the system's roots in the daemon's view of /etc only.
    std::string roots = fs::ReadFile("/etc/ssl/certs/ca-certificates.crt").value_or("");
    // A file in the upper layer hides the host's file completely, hence the copy of the existing
    // roots before the CA. An unreadable bundle counts as empty.
    roots += caPem;
    TRY(WriteTextFile(work + "/etc-upper/ssl/certs/ca-certificates.crt", roots));
  }
  LaunchPlan plan;
  for (char **entry = environ; *entry != nullptr; ++entry) {
    plan.env.emplace_back(*entry);
  }
  plan.argv = {executable, "daemon"};
  // overlayfs wants upperdir and workdir on the same file system, which sharing `work` provides.
  // Commas separate the options, so the path must not contain one.
  plan.etcOverlay = "lowerdir=/etc,upperdir=" + work + "/etc-upper,workdir=" + work + "/etc-work";
  ::getrlimit(RLIMIT_NOFILE, &plan.openFiles);
  return plan;
}

// ---- TaskGroup ----

std::unique_ptr<TaskGroup> TaskGroup::Create(long tasksMax) {
  static std::atomic<int> serial{0};
  for (const std::string &parent : pidsParents()) {
    std::string directory = parent;
    if (!directory.ends_with('/')) {
      directory += '/';
    }
    // The pid keeps concurrent benchmarks apart, the serial number the groups within one process.
    directory += "orvex-bench-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    if (::mkdir(directory.c_str(), 0755) != 0) {
      continue;
    }
    // The group owns the directory from here on, so one that turns out unusable is removed before
    // the next parent is tried.
    std::unique_ptr<TaskGroup> group(new TaskGroup(directory));
    struct stat info {};
    // The stat comes first because writeText would create an ordinary pids.max in a directory that
    // is no cgroup, and the limit would seem to be set.
    if (::stat((directory + "/pids.max").c_str(), &info) == 0 &&
        writeText(directory + "/pids.max", tasksMax > 0 ? std::to_string(tasksMax) : "max")) {
      return group;
    }
  }
  return nullptr;
}

TaskGroup::~TaskGroup() {
  // The last tasks of a reaped child can take a moment to leave.
  for (int i = 0; i < 100 && ::rmdir(directory_.c_str()) != 0 && errno == EBUSY; ++i) {
    ::usleep(10'000);
  }
}

long TaskGroup::peak() const {
  const std::string text = readFirstLine(directory_ + "/pids.peak");
  return text.empty() ? -1 : std::strtol(text.c_str(), nullptr, 10);
}

long TaskGroup::refusals() const {
  std::ifstream events(directory_ + "/pids.events");
  std::string key;
  long value = -1;
  // The file holds pairs of name and number: "max 3" returns 3.
  while (events >> key >> value) {
    if (key == "max") {
      return value;
    }
  }
  return -1;
}

// ---- Subject ----

Result<std::unique_ptr<Subject>> Subject::Start(const LaunchPlan &plan) {
  // Everything the child needs is made before fork: after it only async-signal-safe calls.
  std::vector<std::string> argStorage = plan.argv;
  std::vector<std::string> envStorage = plan.env;
  // These point into the two storage vectors, which must stay unchanged until execve.
  std::vector<char *> argv, envp;
  for (std::string &arg : argStorage) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  for (std::string &entry : envStorage) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  const char *overlay = plan.etcOverlay.empty() ? nullptr : plan.etcOverlay.c_str();
  const char *procs = plan.cgroupProcs.empty() ? nullptr : plan.cgroupProcs.c_str();

  int fds[2];
  // dup2 clears the close-on-exec flag on descriptors 1 and 2, so those are the only pipe ends the
  // program inherits.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return failErrno("pipe", errno);
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int code = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return failErrno("fork", code);
  }
  // The child leads a group whose id is its own pid, so kill(-pid_) also reaches the processes it
  // starts.
  if (pid == 0) {
    ::setpgid(0, 0);
    // A benchmark stopped with Ctrl-C must not leave the program running.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // execve resets caught signals by itself, but ignored signals and the blocked mask carry over,
    // so both are cleared here.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
      ::sigaction(signal, &defaults, nullptr); // SIGPIPE above all: the benchmark ignores it
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int devNull = ::open("/dev/null", O_RDONLY);
    ::dup2(devNull, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    // Joining before execve means the program's tasks are counted and limited from its first one.
    // The "0" stands for the writing process.
    if (procs != nullptr) {
      const int fd = ::open(procs, O_WRONLY);
      if (fd < 0 || ::write(fd, "0", 1) != 1) {
        childFail("joining the task cgroup");
      }
      ::close(fd);
    }
    if (::setrlimit(RLIMIT_NOFILE, &plan.openFiles) != 0) {
      childFail("setrlimit");
    }
    // Needs the privilege to mount. The namespace takes its mounts with it when its last process
    // ends, so nothing has to be unmounted.
    if (overlay != nullptr) {
      if (::unshare(CLONE_NEWNS) != 0) {
        childFail("unshare");
      }
      // Keep our mounts from propagating back to the host.
      if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        childFail("making / private");
      }
      if (::mount("overlay", "/etc", "overlay", 0, overlay) != 0) {
        childFail("overlay on /etc");
      }
      // The daemon's ledger (/var/lib/orvex-connect) must never land on the host: each run
      // starts with none, as on a first start, in memory of its own.
      if (::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") != 0) {
        childFail("tmpfs on /var/lib");
      }
      // Likewise its lock (/run/orvex-connect/daemon.lock): never on the host.
      if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
        childFail("tmpfs on /run");
      }
    }
    ::execve(argv[0], argv.data(), envp.data());
    // execve returns only on failure. The message then lands in output() and the child ends with
    // status 127.
    childFail(argv[0]);
  }
  ::close(fds[1]);
  // The parent's write end is closed by now; left open, it would keep pump() from ever seeing end
  // of file.
  std::unique_ptr<Subject> subject(new Subject(pid, fds[0]));
  return subject;
}

Subject::Subject(pid_t pid, int outputFd)
    : pid_(pid), reader_([this, outputFd] { pump(outputFd); }) {}

Subject::~Subject() {
  if (!reap(false)) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  // Joining comes after the kill because the reader returns only when no process holds the pipe's
  // write end any more.
  if (reader_.joinable()) {
    reader_.join();
  }
}

void Subject::pump(int fd) {
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // End of file and a read error both end the loop, and closed_ then wakes a waiter whose text
    // will never come.
    if (n <= 0) {
      break;
    }
    const std::lock_guard lock(mu_);
    output_.append(buffer, static_cast<std::size_t>(n));
    grew_.notify_all();
  }
  ::close(fd);
  const std::lock_guard lock(mu_);
  closed_ = true;
  grew_.notify_all();
}

bool Subject::reap(bool block) {
  // The status can be collected only once, and the pid may be reused afterwards. Callers therefore
  // send signals only after reap() returned false.
  if (status_) {
    return true;
  }
  int status = 0;
  pid_t done;
  while ((done = ::waitpid(pid_, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
  }
  if (done == pid_) {
    status_ = status;
    return true;
  }
  return false;
}

bool Subject::exited() {
  return reap(false);
}

bool Subject::waitForOutput(std::string_view needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  // The whole output is searched each time, so text printed before the call or split over two
  // reads is found. The second search tells a match from a timeout or a closed pipe.
  return grew_.wait_until(lock, deadline, [&] {
    return output_.find(needle) != std::string::npos || closed_;
  }) && output_.find(needle) != std::string::npos;
}

std::string Subject::output() const {
  const std::lock_guard lock(mu_);
  return output_;
}

void Subject::terminate() {
  // SIGTERM goes to the child alone, not to its group, and nothing waits here.
  if (!terminated_ && !reap(false)) {
    ::kill(pid_, SIGTERM);
    terminated_ = true;
  }
}

std::string Subject::stop(std::chrono::milliseconds grace) {
  std::string how;
  if (!reap(false)) {
    terminate();
    // The grace period runs from this call, even when terminate() sent the signal earlier.
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (!reap(false) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!reap(false)) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      reap(true);
      // Whole seconds only: a grace of 2500 ms reads "2 s".
      how = " after SIGTERM went unanswered for " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(grace).count()) + " s";
    }
  }
  if (WIFEXITED(*status_)) {
    return "exit status " + std::to_string(WEXITSTATUS(*status_)) + how;
  }
  return "killed by signal " + std::to_string(WTERMSIG(*status_)) + how;
}

} // namespace orvex::bench
