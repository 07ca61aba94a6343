// Running the real orvex-connect executable (or any program) as a child of a test.
//
// Isolated runs happen in a private mount namespace with overlays over /etc, /usr/local/bin,
// /var/lib and /run: the child sees the host's files, but everything it writes lands in the
// sandbox's upper directories, where the test seeds and reads files. The host's
// /var/lib/orvex-connect (a ledger the daemon left on this machine) and /run/orvex-connect are
// hidden: the child starts with empty ones. The host's /etc, /usr/local/bin, /var/lib and /run
// are never written.
#pragma once

#include "support/testing.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace orvex::testing {

// The path of the program under test.
inline constexpr std::string_view ExecutablePath = ORVEX_EXECUTABLE;
// The same program with the daemon's timings taken from ORVEX_TEST_TIMINGS
// ("debounce=200,health=500,ledger_retry=1000": milliseconds), for tests of the running daemon.
inline constexpr std::string_view TimedExecutablePath = ORVEX_TIMED_EXECUTABLE;

// Private upper layers for /etc, /usr/local/bin, /var/lib and /run; owns its temporary
// directories.
class Sandbox {
public:
  // The directories the overlays cover.
  static constexpr const char *kEtc = "/etc";
  static constexpr const char *kBin = "/usr/local/bin";
  static constexpr const char *kVarLib = "/var/lib";
  static constexpr const char *kRun = "/run"; // the runtime directory, with the daemon's lock

  Sandbox();

  // Where a file the child sees as /etc/<relative> lives when the child wrote it, and where
  // a test seeds it (see seedEtc).
  std::string etcFile(std::string_view relative) const;
  // Likewise for /usr/local/bin/<name>.
  std::string binFile(std::string_view name) const;

  // Where /var/lib/orvex-connect/<relative> lives when the child wrote it, and where a test
  // seeds it. The child never sees the host's own files there.
  std::string stateFile(std::string_view relative) const;
  // Likewise for /run/orvex-connect/<relative>.
  std::string runFile(std::string_view relative) const;

  // Writes /etc/<relative> as the child will see it, creating parent directories.
  void seedEtc(std::string_view relative, std::string_view content, unsigned mode = 0644) const;
  // Writes /usr/local/bin/<name> as the child will see it.
  void seedBin(std::string_view name, std::string_view content, unsigned mode = 0755) const;

  // Whether /etc/<relative> exists in the child's view (upper layer first, whiteouts
  // count as removed, then the host's file).
  bool etcExists(std::string_view relative) const;
  // Names of the entries the child created in /usr/local/bin.
  std::vector<std::string> binEntries() const;

  // The mount options of the three overlays.
  std::string etcOverlayOptions() const;
  std::string binOverlayOptions() const;
  std::string varLibOverlayOptions() const;
  std::string runOverlayOptions() const;

  // Why the host's /var/lib/orvex-connect cannot be hidden (no privilege), or empty.
  const std::string &hideError() const { return hideError_; }

private:
  TempDir dir_;
  std::string hideError_; // why the host's state cannot be hidden, or empty
};

// Whether isolated runs work here (needs root for unshare and overlay mounts). Tests that
// need them begin with ORVEX_SKIP_WITHOUT_NAMESPACES().
bool NamespacesAvailable();

#define ORVEX_SKIP_WITHOUT_NAMESPACES()                                                            \
  do {                                                                                             \
    if (!::orvex::testing::NamespacesAvailable()) {                                                \
      GTEST_SKIP() << "needs a private mount namespace with overlay mounts (run as root)";         \
    }                                                                                              \
  } while (false)

struct RunOptions {
  std::string stdinText;
  // Set or replace these variables in the child's environment (PATH for stand-in programs).
  std::map<std::string, std::string> env;
  // Run in a private mount namespace over this sandbox's layers.
  const Sandbox *isolated = nullptr;
  // The child is killed when it runs longer.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Once this many lines have arrived, the reading end of the child's standard output is
  // closed, as `| head -n N` does: the child's later writes meet a broken pipe.
  std::optional<std::size_t> stdoutLineLimit;
  // The child's limit on open descriptors (soft and hard), when set.
  std::optional<unsigned long> maxOpenFiles;
  // Small file systems mounted in the child's namespace (needs `isolated`): a tmpfs of
  // `size` bytes over each directory. The host never sees them; a test looks inside through
  // /proc/<pid>/root while the child runs.
  struct Tmpfs {
    std::string dir;
    unsigned long size = 0;
  };
  std::vector<Tmpfs> tmpfs;
  // Directories made read-only in the child's namespace (needs `isolated`), after the tmpfs
  // mounts: as a file system that went read-only.
  std::vector<std::string> readOnly;
  // Run in the mount namespace of this running process (instead of a sandbox of its own), so
  // that both see the same mounts and the same file locks.
  std::optional<pid_t> mountsOf;
  // Standard input, output and error are one pseudo-terminal, the controlling terminal of a
  // new session: type with Process::type, read everything as standard output. stdinText is
  // not used.
  bool terminal = false;
};

struct RunResult {
  int exitCode = -1; // -1 when the child did not exit normally
  int signal = 0;    // the signal that ended it, or 0
  bool timedOut = false;
  std::string out;
  std::string err;

  // A description for assertion messages.
  std::string describe() const;
};

// A running child with its output collected in the background. The destructor kills the
// whole process group and reaps the child.
class Process {
public:
  Process(std::string program, const std::vector<std::string> &args, const RunOptions &options);
  ~Process();
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  pid_t pid() const { return pid_; }
  void sendSignal(int signal) const;

  // Types on the pseudo-terminal (RunOptions::terminal), as a person at the keyboard would.
  void type(std::string_view text) const;
  // Whether the pseudo-terminal echoes what is typed; it keeps its settings after the child
  // has ended.
  bool terminalEchoes() const;

  // Waits until standard output holds `text` at or after `from`; returns where it starts.
  std::optional<std::size_t> waitForText(std::string_view text, std::chrono::milliseconds timeout,
                                         std::size_t from = 0);

  // Complete lines (without line ends) written to standard output so far.
  std::vector<std::string> stdoutLines() const;
  std::string stdoutText() const;
  std::string stderrText() const;

  // Waits until some complete stdout line satisfies `matches`; returns that line.
  std::optional<std::string> waitForLine(const std::function<bool(std::string_view)> &matches,
                                         std::chrono::milliseconds timeout);

  // Waits for the child to end and its output to close. Returns nullopt on timeout (the
  // child keeps running).
  std::optional<RunResult> waitExit(std::chrono::milliseconds timeout);

private:
  void pumpOutput(int stdinFd, int stdoutFd, int stderrFd, std::string stdinText,
                  std::optional<std::size_t> stdoutLineLimit);
  bool outputClosed() const;

  pid_t pid_ = -1;
  int pidFd_ = -1;    // readable once the child has ended
  int terminal_ = -1; // the pseudo-terminal's controlling side, or -1
  // Closing stopWrite_ stops the output thread even while a grandchild holds the pipes.
  int stopRead_ = -1;
  int stopWrite_ = -1;
  bool reaped_ = false;
  RunResult result_;
  std::thread io_;

  // Guards the two buffers and the closed flag; cv_ announces new output.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
  bool outputClosed_ = false;
};

// Starts `args` (the program's path first) as a long-running child.
std::unique_ptr<Process> StartProcess(const std::vector<std::string> &args,
                                      const RunOptions &options = {});

// Runs the executable under test with `args` to the end (or options.timeout).
RunResult Run(const std::vector<std::string> &args, const RunOptions &options = {});

} // namespace orvex::testing
