// The daemon under load, black-box: the real executable in a private mount namespace (needs
// root) with the limits a systemd service gets, against a local stand-in of the incident API
// that checks every upload and counts connections. The Node.js script in node-baseline/ can
// take the daemon's place for comparison. See README.md for the modes and the figures.
#include "digest.hpp"
#include "incidents.hpp"
#include "load_server.hpp"
#include "options.hpp"
#include "platform/fs.hpp"
#include "proc_stats.hpp"
#include "report.hpp"
#include "subject.hpp"
#include "test_ca.hpp"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

// Measures one program under one kind of load and turns the outcome into a report and an exit
// status. main gives itself a private mount namespace where it can, then Run::Prepare builds the
// work directory and the server, and one of runBurst, runLarge or runLatency calls Run::start and
// feeds the program files. Each mode registers what it expects with the server before the program
// starts, wraps its work in a Measure, and compares the program only through the server's figures
// and /proc. The Run owns everything with a lifetime. The program is stopped before the server,
// and the report is printed before the Run is destroyed, because its quarantine and log figures
// come from the Run.
extern char **environ;

namespace {

using namespace orvex::bench;
using orvex::fail;
using orvex::Result;
using orvex::Status;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Handed both to LoadServer::Start and to the program under test, so the two sides agree on it by
// construction.
constexpr const char *kApiKey = "bench-key";
// Long enough for a keep-alive connection's close to have come and gone before idling.
constexpr seconds kSettle{6};
// How long to keep listening once everything arrived, for late duplicates.
constexpr seconds kDuplicateWatch{3};

// The program to run for `name`: a path as given, else the first match on PATH.
std::string resolveProgram(const std::string &name) {
  // A name with a slash bypasses PATH, as in a shell.
  if (name.find('/') != std::string::npos) {
    return name;
  }
  const char *path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    // With no colon left, substr(0, npos) takes the whole remainder as the last directory, and the
    // assignment at the end of the loop then empties `rest`. For "/a:/b" the candidates are
    // /a/name and then /b/name.
    const auto colon = rest.find(':');
    const std::string candidate = std::string(rest.substr(0, colon)) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  // Nothing executable was found. The bare name goes back unchanged, so the caller sees no error
  // at this point.
  return name;
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// A line on standard error for whoever watches a long run.
void progress(const char *what) {
  // Initialised by the first call, so the times count from the first progress line and not from
  // the start of the process.
  static const auto start = Clock::now();
  std::fprintf(stderr, "daemon_load: %6.1f s  %s\n", secondsBetween(start, Clock::now()), what);
}

// Everything one run needs: the work directory, the server, the program under test.
class Run {
public:
  // `privateMounts`: this process has a mount namespace of its own.
  static Result<std::unique_ptr<Run>> Prepare(const Options &options, bool privateMounts);
  ~Run();

  // Starts the program and waits until it watches its directories.
  Status start(const Options &options);
  // Dereferences a pointer that only start() fills, so it must not be called before start() has
  // succeeded.
  Subject &subject() { return *subject_; }
  LoadServer &server() { return *server_; }
  // Null before start() and also when no task group could be made; callers have to test it.
  TaskGroup *tasks() { return tasks_.get(); }
  const std::string &work() const { return work_; }
  std::string dir(const char *name) const { return work_ + "/" + name; }
  orvex::bench::JsonForm jsonForm() const { return form_; }

private:
  std::string work_;
  bool keep_ = false;
  bool tmpfs_ = false; // work_ is a tmpfs mounted here
  JsonForm form_ = JsonForm::MappedRecord;
  // Declared before server_, which gets a raw pointer into it: members are destroyed in reverse
  // order, so the certificate outlives the server.
  std::optional<TestPki> pki_;
  std::unique_ptr<LoadServer> server_;
  std::unique_ptr<TaskGroup> tasks_;
  std::unique_ptr<Subject> subject_;
};

Result<std::unique_ptr<Run>> Run::Prepare(const Options &options, bool privateMounts) {
  auto run = std::make_unique<Run>();
  char pattern[] = "/tmp/orvex-bench-XXXXXX";
  // mkdtemp replaces the X's in place, which is why the pattern is a writable array and is read
  // again below as the real path. On failure work_ stays empty, and the destructor then removes
  // nothing.
  if (::mkdtemp(pattern) == nullptr) {
    return orvex::failErrno("mkdtemp", errno);
  }
  run->work_ = pattern;
  run->keep_ = options.keep;
  // Files in memory: no disk traffic of other work in the timings, and no minute-long removal
  // of a 10,000-file burst. Only in the mount namespace of this process (see main).
  run->tmpfs_ =
      privateMounts && !options.keep && ::mount("tmpfs", pattern, "tmpfs", 0, "mode=0700") == 0;
  // The JSON the server should expect depends on the program: the script is checked against
  // AsRead, the daemon against MappedRecord. The modes pass this on when they work out their
  // expected uploads.
  run->form_ = options.node ? JsonForm::AsRead : JsonForm::MappedRecord;
  std::error_code error;
  // Made after the mount above; directories created before it would be hidden beneath the tmpfs.
  for (const char *name : {"json", "pdf", "quarantine", "etc-upper", "etc-work"}) {
    std::filesystem::create_directories(run->dir(name), error);
  }
  if (options.https) {
    TRY_ASSIGN(run->pki_, MakeTestPki());
  }
  // The certificate has to exist by now, since the server takes a pointer to it; a null pointer
  // stands for plain HTTP. If this fails, the Run goes out of scope and its destructor clears the
  // work directory.
  TRY_ASSIGN(run->server_, LoadServer::Start(kApiKey, run->pki_ ? run->pki_->server.get() : nullptr,
                                             ServerOptions{milliseconds(options.apiDelayMs),
                                                           options.http2, options.goawayAfter}));
  return run;
}

Run::~Run() {
  subject_.reset(); // the child first: the task group and the server outlive it
  tasks_.reset();
  if (server_ != nullptr) {
    server_->stop();
  }
  // A lazy unmount detaches the tmpfs even if something still has a file open in it, and its
  // contents go with it, so only the empty mount point needs removing. A directory asked to be
  // kept is never a tmpfs, because Prepare skips the mount for it.
  if (tmpfs_) {
    ::umount2(work_.c_str(), MNT_DETACH);
    ::rmdir(work_.c_str());
  } else if (!keep_ && !work_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(work_, ignored);
  }
}

Status Run::start(const Options &options) {
  LaunchPlan plan;
  // The script inherits this process's environment. In the daemon's case the whole plan is
  // replaced further down, including what is gathered here.
  for (char **entry = environ; *entry != nullptr; ++entry) {
    plan.env.emplace_back(*entry);
  }
  std::string ready;
  if (options.node) {
    const std::string modules =
        std::filesystem::path(options.nodeScript).parent_path() / "node_modules";
    // Checked before the launch so that a missing install is reported at once with its remedy, and
    // not as a start that times out after 30 seconds.
    if (!std::filesystem::exists(modules)) {
      return fail("the Node.js script's packages are missing: run npm ci in " +
                  std::filesystem::path(options.nodeScript).parent_path().string());
    }
    plan.argv = {resolveProgram(options.nodeProgram),
                 options.nodeScript,
                 server_->url(),
                 kApiKey,
                 dir("json"),
                 dir("pdf")};
    if (pki_) {
      // The script learns of the test CA through a file named in its environment; the daemon gets
      // the same PEM text through DaemonPlan instead.
      TRY(WriteTextFile(dir("ca.pem"), pki_->caPem));
      // Replaces any setting the environment has, which Node.js would read instead.
      std::erase_if(plan.env, [](const std::string &entry) {
        return entry.starts_with("NODE_EXTRA_CA_CERTS=");
      });
      plan.env.push_back("NODE_EXTRA_CA_CERTS=" + dir("ca.pem"));
    }
    ready = "ready";
  } else {
    if (::geteuid() != 0) {
      return fail("the daemon runs in a private mount namespace: run this as root");
    }
    // Assigns a complete new plan, so anything that applies to both programs, such as the limits
    // and the task group, has to be set after this point.
    TRY_ASSIGN(plan, DaemonPlan(options.executable, work_, server_->url(), kApiKey,
                                pki_ ? pki_->caPem : std::string()));
    ready = "File watcher started";
  }
  ::getrlimit(RLIMIT_NOFILE, &plan.openFiles);
  // Without limits the program gets the values just read from this process, whose soft limit main
  // has tried to raise to the hard one. With limits, soft and hard are set to the same number, so
  // the program cannot raise its own.
  if (options.limits) {
    plan.openFiles.rlim_cur = plan.openFiles.rlim_max = static_cast<rlim_t>(options.openFiles);
  }
  // A null group is not an error here: the program then runs without a task limit, and main adds a
  // note to the report if one was asked for.
  tasks_ = TaskGroup::Create(options.limits ? options.tasksMax : 0);
  if (tasks_ != nullptr) {
    plan.cgroupProcs = tasks_->procsFile();
  }
  TRY_ASSIGN(subject_, Subject::Start(plan));
  // Waits for the line that each program prints once it watches its directories. Files dropped
  // earlier would measure startup as well. On failure subject_ is already set, so the Run's
  // destructor ends the child.
  if (!subject_->waitForOutput(ready, seconds(30))) {
    return fail("the program did not get ready; it printed:\n" + subject_->output());
  }
  return {};
}

// What every mode measures around the work it gives the program.
struct Measure {
  // Needs a started program, since it reads the pid at once. The CPU time already spent on
  // starting up is taken here and subtracted in finish(), so the figure covers only the work in
  // between.
  Measure(Run &run) : run(run), sampler(run.subject().pid(), milliseconds(20)) {
    cpuBefore = CpuSeconds(run.subject().pid());
  }
  // Call it while the process can still be read, before it is stopped: the CPU and memory figures
  // come from the live pid. The sampled peaks cover the time since construction, but VmHWM is the
  // kernel's high-water mark for the whole life of the process, startup included.
  void finish(Report &report) {
    const pid_t pid = run.subject().pid();
    sampler.stop();
    report.add("cpu_s", CpuSeconds(pid) - cpuBefore, "CPU time for the work", "s");
    report.add("threads_peak", sampler.peakThreads(), "peak threads (sampled)");
    // A negative peak counts as not available and leaves the line out of the report.
    if (run.tasks() != nullptr && run.tasks()->peak() >= 0) {
      report.add("tasks_peak", run.tasks()->peak(), "peak tasks (cgroup pids.peak)");
    }
    report.add("rss_peak_kib", StatusField(pid, "VmHWM"), "peak RSS (VmHWM)", "KiB");
    report.add("fds_peak", sampler.peakDescriptors(), "peak open descriptors (sampled)");
  }
  Run &run;
  PeakSampler sampler;
  double cpuBefore = 0;
};

void memoryFigures(Run &run, Report &report, const char *when) {
  const pid_t pid = run.subject().pid();
  // Becomes part of the key: "before" gives rss_anon_before_kib and vm_rss_before_kib, so that one
  // report can hold both readings.
  const std::string suffix = when;
  report.add("rss_anon_" + suffix + "_kib", StatusField(pid, "RssAnon"), "RssAnon " + suffix,
             "KiB");
  report.add("vm_rss_" + suffix + "_kib", StatusField(pid, "VmRSS"), "VmRSS " + suffix, "KiB");
}

void idleFigures(Run &run, Report &report, int idleSeconds) {
  const pid_t pid = run.subject().pid();
  // CPU time and context switches are counters since the process began, so each is read before and
  // after the sleep and reported as a difference. The thread count is a plain reading from the
  // start of the period.
  const double cpu = CpuSeconds(pid);
  const long long switches = ContextSwitches(pid);
  const long threads = StatusField(pid, "Threads");
  std::this_thread::sleep_for(seconds(idleSeconds));
  report.add("idle_s", idleSeconds, "idle period", "s");
  report.add("idle_cpu_s", CpuSeconds(pid) - cpu, "CPU time while idle", "s");
  report.add("idle_wakeups", ContextSwitches(pid) - switches,
             "context switches while idle (all threads)");
  report.add("idle_threads", threads, "threads while idle");
}

Status runBurst(const Options &options, Run &run, Report &report) {
  // Prepared in full before the program starts, with the server at hand, so that the loop below
  // has only to write files and drop_s measures little else.
  TRY_ASSIGN(const Burst burst, Burst::Make(options.files, run.dir("json"), run.dir("pdf"),
                                            run.jsonForm(), run.server()));
  progress("starting the program");
  TRY(run.start(options));
  // One second of calm after the ready line, before the baseline memory reading and the CPU count
  // begin.
  std::this_thread::sleep_for(seconds(1));
  if (options.idleSeconds > 0) {
    memoryFigures(run, report, "before");
  }
  Measure measure(run);
  const auto firstOpen = Clock::now();
  for (std::size_t i = 0; i < burst.size(); ++i) {
    TRY(burst.write(i));
  }
  const auto lastClose = Clock::now();
  progress("written; waiting for the uploads");
  const int timeout = options.timeoutSeconds > 0 ? options.timeoutSeconds : 120;
  // The time limit runs from the last close, so a slow drop does not use it up. The callback tells
  // the wait whether the program has exited, in which case nothing more can arrive.
  const bool complete =
      run.server().waitForAll(lastClose + seconds(timeout), [&] { return run.subject().exited(); });
  if (complete) {
    std::this_thread::sleep_for(kDuplicateWatch);
  }
  const ServerFigures figures = run.server().figures();
  report.add("files", static_cast<long>(burst.size()), "files dropped");
  report.add("pdfs", static_cast<long>(burst.pdfCount()), "of them PDFs");
  report.add("drop_s", secondsBetween(firstOpen, lastClose), "first open to last close", "s");
  report.add("complete", complete ? 1L : 0L, "every file arrived");
  if (complete) {
    report.add("last_arrival_s", secondsBetween(lastClose, figures.lastArrival),
               "last close to last arrival (2 s quiet period included)", "s");
  } else {
    report.add("gave_up_s", timeout, "gave up waiting after", "s");
  }
  measure.finish(report);
  // An exited program has no /proc entries worth reading. The settling time counts from the last
  // arrival, so the 3 s duplicate watch is part of the 6 s and about 3 s remain to sleep.
  if (options.idleSeconds > 0 && !run.subject().exited()) {
    std::this_thread::sleep_until(figures.lastArrival + kSettle);
    memoryFigures(run, report, "after");
    idleFigures(run, report, options.idleSeconds);
  }
  return {};
}

Status runLarge(const Options &options, Run &run, Report &report) {
  const std::string name = "L-big_alarm.pdf";
  const std::string head = "%PDF-1.4\n";
  Sha256 digest;
  digest.update(head);
  const std::string zeros(1 << 20, '\0');
  // Computes the expected digest without reading the file: the 9-byte header, then zeros in pieces
  // of 1 MiB. For a size of 3,000,000 that leaves 2,999,991 zeros, hashed as 1,048,576 twice and
  // then 902,839.
  for (std::uint64_t left = options.size - head.size(); left > 0;) {
    const std::size_t take = std::min<std::uint64_t>(left, zeros.size());
    digest.update(zeros.data(), take);
    left -= take;
  }
  run.server().expect(name, Expectation{digest.hex(), options.size, "L big"});
  progress("starting the program");
  TRY(run.start(options));
  std::this_thread::sleep_for(seconds(1));
  Measure measure(run);
  const std::string path = run.dir("pdf") + "/" + name;
  {
    // O_EXCL makes a file left under this name an error instead of mixing its contents with the
    // new ones.
    TRY_ASSIGN(orvex::fs::Fd fd, orvex::fs::Open(path, O_WRONLY | O_CREAT | O_EXCL, 0644));
    TRY(orvex::fs::WriteAll(fd.get(), head, path));
    // Extends the file past the header without writing data. The hole reads back as zeros, which
    // is what the digest above was computed over, so the two must change together.
    if (::ftruncate(fd.get(), static_cast<off_t>(options.size)) != 0) {
      return orvex::failErrno("truncate " + path, errno);
    }
    // Closed by hand so that an error is reported, and before lastClose is taken, because the
    // latency is counted from the close.
    TRY(fd.close(path));
  }
  const auto lastClose = Clock::now();
  progress("written; waiting for the uploads");
  const int timeout = options.timeoutSeconds > 0 ? options.timeoutSeconds : 300;
  const bool complete =
      run.server().waitForAll(lastClose + seconds(timeout), [&] { return run.subject().exited(); });
  report.add("size_bytes", static_cast<long>(options.size), "sparse PDF size", "bytes");
  report.add("complete", complete ? 1L : 0L, "arrived intact (size and SHA-256)");
  if (complete) {
    report.add("last_arrival_s", secondsBetween(lastClose, run.server().figures().lastArrival),
               "close to arrival (2 s quiet period included)", "s");
  } else {
    report.add("gave_up_s", timeout, "gave up waiting after", "s");
  }
  measure.finish(report);
  return {};
}

Status runLatency(const Options &options, Run &run, Report &report) {
  std::vector<std::string> keys;
  for (int i = 0; i < options.count; ++i) {
    // The same number, 100000 + i, makes the expected upload here and the file written later, so
    // keys[i] belongs to single-i.json. The expectations are registered before the program runs.
    TRY_ASSIGN(const JsonUpload upload, ExpectedJson(IncidentDocument(100000 + i), run.jsonForm()));
    run.server().expect(upload.key, Expectation{Sha256::of(upload.body), upload.body.size(), {}});
    keys.push_back(upload.key);
  }
  progress("starting the program");
  TRY(run.start(options));
  std::this_thread::sleep_for(seconds(1));
  Measure measure(run);
  std::vector<double> beyond; // milliseconds after the quiet period
  // One file is in flight at a time: the next is written only after the previous one has arrived,
  // so no file waits behind another. The loop ends early if the program exits or an arrival takes
  // longer than 15 s.
  for (int i = 0; i < options.count && !run.subject().exited(); ++i) {
    const std::string path = run.dir("json") + "/single-" + std::to_string(i) + ".json";
    TRY(WriteTextFile(path, IncidentDocument(100000 + i)));
    const auto closed = Clock::now();
    const auto arrived =
        run.server().waitForArrival(keys[static_cast<std::size_t>(i)], closed + seconds(15));
    if (!arrived) {
      break;
    }
    // Takes the fixed 2000 ms quiet period off, so an arrival 2.035 s after the close counts as 35
    // ms. An arrival sooner than 2 s would give a negative value.
    beyond.push_back(secondsBetween(closed, *arrived) * 1000 - 2000);
    std::this_thread::sleep_for(milliseconds(200));
  }
  report.add("files", options.count, "single incidents written");
  report.add("complete", beyond.size() == static_cast<std::size_t>(options.count) ? 1L : 0L,
             "every one arrived");
  if (!beyond.empty()) {
    std::sort(beyond.begin(), beyond.end());
    // Nearest rank: the smallest value with at least `fraction` of them at or below it.
    const auto at = [&](double fraction) {
      // With 25 values, the 0.9 rank is ceil(22.5) = 23, which is index 22 of the sorted list. The
      // clamp keeps the rank between 1 and the size, so the index stays in range for small
      // samples; `beyond` must already be sorted.
      const auto rank =
          static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(beyond.size())));
      return beyond[std::clamp<std::size_t>(rank, 1, beyond.size()) - 1];
    };
    report.add("latency_min_ms", beyond.front(), "beyond the 2 s quiet period: minimum", "ms");
    report.add("latency_median_ms", at(0.5), "median", "ms");
    report.add("latency_p90_ms", at(0.9), "90th percentile", "ms");
    report.add("latency_max_ms", beyond.back(), "maximum", "ms");
  }
  measure.finish(report);
  return {};
}

} // namespace

// Exit status 0 means the report passed, 1 that the run finished but did not pass, and 2 that it
// could not be set up or carried out.
int main(int argc, char **argv) {
  auto options = ParseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr, "%s\n", options.error().message().c_str());
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN); // a client that hangs up must not end the server
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  rlimit raised = files;
  raised.rlim_cur = files.rlim_max; // the server may hold a connection per file
  ::setrlimit(RLIMIT_NOFILE, &raised);

  // A mount namespace of our own, made while this process has a single thread (unshare
  // refuses otherwise): the work directory's tmpfs is never seen by the host.
  const bool privateMounts = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
                             ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  progress("preparing");
  // Without a private namespace, for instance when not root, Prepare uses a plain directory under
  // /tmp instead of a tmpfs. The Node.js script can still be measured that way, while Run::start
  // refuses the daemon.
  auto run = Run::Prepare(*options, privateMounts);
  if (!run) {
    std::fprintf(stderr, "daemon_load: %s\n", run.error().message().c_str());
    return 2;
  }
  Report report(options->mode, options->node ? "node" : "daemon",
                options->https ? "https" : "http");
  report.add("server", options->http2 ? std::string("HTTP/2 and HTTP/1.1") : "HTTP/1.1",
             "protocols the server offers");
  report.add("api_delay_ms", options->apiDelayMs, "the server answers after", "ms");
  if (options->goawayAfter > 0) {
    report.add("goaway_after", options->goawayAfter, "GOAWAY on the first connection after",
               "streams");
  }
  report.add("limits",
             options->limits ? "RLIMIT_NOFILE " + std::to_string(options->openFiles) + ", tasks " +
                                   std::to_string(options->tasksMax)
                             : std::string("none"),
             "limits");
  // The file begins with the 1-minute average: "0.52 0.58 0.59 1/467 12345" is cut at the first
  // space to "0.52". If it cannot be read, the line is left out.
  const auto load = orvex::fs::ReadFile("/proc/loadavg");
  if (load) {
    // Other work on the machine shows in every timing: this tells how much there was.
    report.add("load_average", load->substr(0, load->find(' ')),
               "load average (1 min) at the start");
  }
  // A mode that is neither "large" nor "latency" runs the burst. An error status means the load
  // could not be applied, and no report is printed; a program that merely lost files returns
  // success here and fails in the report.
  Status status = options->mode == "large"     ? runLarge(*options, **run, report)
                  : options->mode == "latency" ? runLatency(*options, **run, report)
                                               : runBurst(*options, **run, report);
  if (!status) {
    std::fprintf(stderr, "daemon_load: %s\n", status.error().message().c_str());
    return 2;
  }
  if (options->limits && (*run)->tasks() == nullptr) {
    report.note("no pids cgroup here: the task limit was not applied");
  }
  progress("stopping");
  // The program goes first, while the server still answers, so uploads made during its shutdown
  // reach the figures read below.
  const std::string ended = (*run)->subject().stop(seconds(10));
  (*run)->server().stop();
  report.serverFigures((*run)->server().figures(), (*run)->server().expectedCount());
  report.quarantine((*run)->dir("quarantine"), !options->node);
  if (const TaskGroup *tasks = (*run)->tasks(); tasks != nullptr && tasks->refusals() > 0) {
    report.add("task_refusals", tasks->refusals(), "threads or forks refused for the task limit");
  }
  report.add("exit", ended, "how the program ended");
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  // Hides the chrono name of the same spelling for the rest of main. A timeval of 1 s and 250,000
  // µs becomes 1.25.
  const auto seconds = [](const timeval &time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  };
  report.add("harness_cpu_s", seconds(self.ru_utime) + seconds(self.ru_stime),
             "CPU time of this harness and its server (for scale)", "s");
  report.logSummary((*run)->subject().output(), options->node, (*run)->work());
  report.print();
  // Taken before the Run is destroyed, and the report is already printed, so a slow removal of the
  // work directory delays neither.
  const bool passed = report.passed();
  progress("cleaning up");
  // Destroys the Run now instead of at the end of main, so that the cleanup falls between the two
  // progress lines.
  run->reset();
  progress("done");
  return passed ? 0 : 1;
}
