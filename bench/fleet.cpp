// A fleet of stations after an outage of their API, black-box: N real daemons, each in a mount
// namespace of its own (its configuration in an overlay over /etc, its ledger in a tmpfs over
// /var/lib, its own watched directories), against one stand-in API on loopback that is down
// while every station receives incidents, then comes back. Reports whether every file arrived
// exactly once and intact, how long the drain after the return took and how the requests of the
// drain were spread over it, second by second. Needs root. See README.md.
#include "incidents.hpp"
#include "load_server.hpp"
#include "platform/fs.hpp"
#include "proc_stats.hpp"
#include "report.hpp"
#include "subject.hpp"
#include "test_ca.hpp"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace orvex::bench;
using orvex::fail;
using orvex::Result;
using orvex::Status;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Plays one outage from start to finish and judges the recovery against fixed targets. main parses
// the options, raises the descriptor limit and enters a private mount namespace; runFleet does the
// rest in a single pass. It starts the server in its down state, starts every daemon, writes the
// files on a random schedule, brings the API back and waits for the drain. Three instants tie the
// figures together: `down`, `back` and `last`, against which the server's recorded request and
// arrival times are counted. Process figures are read while the daemons still run, and the server
// is stopped after them.
constexpr const char *kApiKey = "bench-key";
// How long to keep listening once everything arrived, for late duplicates.
constexpr seconds kDuplicateWatch{10};
// The targets: the last delivery this long after the API's return at the latest, and no second
// of the drain above this multiple of the drain's mean rate.
constexpr double kLastDeliveryTarget = 60.0;
// A ratio, so it scales with the load: 1000 requests over a 50 s drain are 20 per second on
// average, and the busiest second may then hold up to 60.
constexpr double kPeakTarget = 3.0;

// Printed after the message for any bad option. The defaults in parentheses repeat those in
// FleetOptions by hand, so a change to one needs the other.
constexpr const char *kUsage =
    R"(usage: fleet [options]
  --stations N      daemons, each in a mount namespace of its own (50)
  --incidents N     files each station receives, at random times over the outage; every fifth
                    is a PDF of 200 KiB, the others incident documents of 3 KB (20)
  --outage S        how long the API is down, in seconds (600)
  --down HOW        refused: every connection refused, as a host whose uplink is gone (default);
                    503: every request read and answered 503 Service Unavailable
  --retry-after S   with --down 503: each answer's Retry-After (none)
  --timings LIST    ORVEX_TEST_TIMINGS for the daemons ("debounce=200,redelivery=5000", in ms);
                    only the tests' build orvex-connect-timed reads it (pass it with --exe)
  --timeout S       give up waiting for the drain S seconds after the return (600)
  --seed N          of the incidents' random times (1)
  --https, --http2  the API over https (with HTTP/2 offered as well)
  --exe PATH        the orvex-connect executable (default: the one built beside this)
  --keep            keep the work directory
)";

struct FleetOptions {
  int stations = 50;
  int incidents = 20;
  int outageSeconds = 600;
  bool refuse = true; // else 503
  int retryAfterSeconds = 0;
  // Empty leaves the daemons' environment as DaemonPlan made it.
  std::string timings;
  int timeoutSeconds = 600;
  unsigned seed = 1;
  bool https = false;
  bool http2 = false;
  std::string executable = ORVEX_BENCH_EXECUTABLE;
  bool keep = false;
};

// Stops at the first option it cannot accept. When an option is repeated, the last one counts.
Result<FleetOptions> parseOptions(int argc, char **argv) {
  FleetOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // Consumes the next argument by advancing the loop's index, so it must be called once per
    // option that takes a value. At the end of the line it yields nothing.
    const auto value = [&]() -> std::optional<std::string> {
      return i + 1 < argc ? std::optional<std::string>(argv[++i]) : std::nullopt;
    };
    // Accepts a whole decimal number of at least `least`: "12x" leaves `end` at the x and is
    // refused, as is an empty or missing value. The target is overwritten even then, which does no
    // harm because a refusal discards all the options.
    const auto number = [&](auto &target, long least) {
      const auto text = value();
      char *end = nullptr;
      const long parsed = text ? std::strtol(text->c_str(), &end, 10) : -1;
      target = static_cast<std::remove_reference_t<decltype(target)>>(parsed);
      // The order of the tests matters: with no text, strtol never ran and `end` is still null, so
      // `text` has to be checked before `end` is dereferenced.
      return text && !text->empty() && *end == '\0' && parsed >= least;
    };
    bool ok = true;
    if (flag == "--stations") {
      ok = number(options.stations, 1);
    } else if (flag == "--incidents") {
      ok = number(options.incidents, 1);
    } else if (flag == "--outage") {
      ok = number(options.outageSeconds, 0);
    } else if (flag == "--down") {
      const auto how = value();
      // A missing value equals neither word, so it is refused here like an unknown one.
      ok = how == "refused" || how == "503";
      options.refuse = how == "refused";
    } else if (flag == "--retry-after") {
      ok = number(options.retryAfterSeconds, 0);
    } else if (flag == "--timings") {
      const auto text = value();
      ok = text.has_value();
      options.timings = text.value_or("");
    } else if (flag == "--timeout") {
      ok = number(options.timeoutSeconds, 1);
    } else if (flag == "--seed") {
      ok = number(options.seed, 0);
    } else if (flag == "--https") {
      options.https = true;
    } else if (flag == "--http2") {
      // HTTP/2 brings https with it; --https alone leaves HTTP/2 off.
      options.http2 = options.https = true;
    } else if (flag == "--exe") {
      const auto text = value();
      ok = text.has_value();
      options.executable = text.value_or("");
    } else if (flag == "--keep") {
      options.keep = true;
    } else {
      ok = false;
    }
    if (!ok) {
      return fail("bad option " + flag + "\n" + kUsage);
    }
  }
  return options;
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

void progress(const std::string &what) {
  // Set by the first call, which runFleet makes once the server is up, so the setup before it is
  // not in the printed times.
  static const auto start = Clock::now();
  std::fprintf(stderr, "fleet: %7.1f s  %s\n", secondsBetween(start, Clock::now()), what.c_str());
}

// The work directory: a tmpfs in this process's mount namespace (the host never sees it), or
// a plain directory with --keep. Removed on destruction.
class WorkDirectory {
public:
  static Result<std::unique_ptr<WorkDirectory>> Make(bool keep) {
    char pattern[] = "/tmp/orvex-fleet-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      return orvex::failErrno("mkdtemp", errno);
    }
    // The constructor is private, so make_unique cannot reach it. From here on the object owns the
    // directory and any return removes it, unless it is to be kept.
    std::unique_ptr<WorkDirectory> work(new WorkDirectory(pattern, keep));
    // A failed mount is not an error: the work then happens in the plain directory, and the
    // destructor takes its other branch.
    work->tmpfs_ = !keep && ::mount("tmpfs", pattern, "tmpfs", 0, "mode=0700") == 0;
    return work;
  }
  ~WorkDirectory() {
    // The lazy unmount works even while files are still open, and the tmpfs takes its contents
    // with it, so only the empty mount point is left to remove.
    if (tmpfs_) {
      ::umount2(path_.c_str(), MNT_DETACH);
      ::rmdir(path_.c_str());
    } else if (!keep_) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
  }
  // A copy would unmount or delete the same directory a second time.
  WorkDirectory(const WorkDirectory &) = delete;
  WorkDirectory &operator=(const WorkDirectory &) = delete;
  const std::string &path() const { return path_; }

private:
  WorkDirectory(std::string path, bool keep) : path_(std::move(path)), keep_(keep) {}
  std::string path_;
  bool keep_;
  bool tmpfs_ = false;
};

// One station: its directories, the files it will receive, its daemon.
struct Station {
  std::string dir;
  std::optional<Burst> burst;
  // The last member, so it is destroyed first: the daemon is gone before the burst it was fed
  // from.
  std::unique_ptr<Subject> daemon;
};

// Requests counted per second from `from`, over `bins` seconds.
std::vector<long> perSecond(const std::vector<Clock::time_point> &times, Clock::time_point from,
                            std::size_t bins) {
  std::vector<long> counts(bins, 0);
  for (const Clock::time_point time : times) {
    // Needed for more than the count: a negative number of seconds has no defined conversion to
    // the unsigned index below.
    if (time < from) {
      continue;
    }
    // The conversion cuts off the fraction, so a request 2.7 s after `from` falls in bin 2, which
    // covers 2.0 up to 3.0. Times past the last bin are dropped.
    const auto bin = static_cast<std::size_t>(secondsBetween(from, time));
    if (bin < bins) {
      ++counts[bin];
    }
  }
  return counts;
}

// Both ends are included, so a request recorded at exactly `to` still counts.
long countBetween(const std::vector<Clock::time_point> &times, Clock::time_point from,
                  Clock::time_point to) {
  return std::count_if(times.begin(), times.end(),
                       [&](Clock::time_point time) { return time >= from && time <= to; });
}

struct Drain {
  double seconds = 0;     // the API's return to the last delivery
  long requests = 0;      // at the API over that time
  double meanRate = 0;    // requests per second over it
  long peak = 0;          // requests in its busiest second
  std::size_t peakAt = 0; // which second that was, from the return
  std::vector<long> requestsPerSecond, deliveriesPerSecond;
};

// `back` is the API's return; `last` is the last arrival, or the end of the wait if some files
// never came. The daemons should still be running or just done, as the server's records are read
// here.
Drain measureDrain(const LoadServer &server, Clock::time_point back, Clock::time_point last) {
  Drain drain;
  // One snapshot serves both the per-second counts and the total, so requests that come in
  // meanwhile cannot make the two differ.
  const auto requests = server.requestTimes();
  drain.seconds = std::max(0.0, secondsBetween(back, last));
  // A drain of 12.3 s gets 13 bins, and one of 0 s gets a single bin. There is therefore at least
  // one element for max_element to find. The last bin spans its whole second, so it can hold
  // requests made just after `last`, which drain.requests leaves out.
  const auto bins = static_cast<std::size_t>(std::max(1.0, std::ceil(drain.seconds)));
  drain.requestsPerSecond = perSecond(requests, back, bins);
  drain.deliveriesPerSecond = perSecond(server.arrivalTimes(), back, bins);
  drain.requests = countBetween(requests, back, last);
  // A drain shorter than a second is taken as one second long.
  drain.meanRate = static_cast<double>(drain.requests) / std::max(1.0, drain.seconds);
  // On a tie max_element returns the first, so peakAt is the earliest of the busiest seconds.
  const auto busiest =
      std::max_element(drain.requestsPerSecond.begin(), drain.requestsPerSecond.end());
  drain.peak = *busiest;
  drain.peakAt = static_cast<std::size_t>(busiest - drain.requestsPerSecond.begin());
  return drain;
}

std::string describeTimings(const FleetOptions &options) {
  return options.timings.empty() ? std::string("shipped") : "ORVEX_TEST_TIMINGS=" + options.timings;
}

// Returns 0 when all three targets are met, 1 when one is missed and 2 when the run could not be
// carried out. The early returns rely on the destructors to end daemons already started and to
// remove the work directory.
int runFleet(const FleetOptions &options) {
  auto work = WorkDirectory::Make(options.keep);
  if (!work) {
    std::fprintf(stderr, "fleet: %s\n", work.error().message().c_str());
    return 2;
  }
  // Declared before the server, which keeps a pointer into it, so it is destroyed after the
  // server.
  std::optional<TestPki> pki;
  if (options.https) {
    auto made = MakeTestPki();
    if (!made) {
      std::fprintf(stderr, "fleet: %s\n", made.error().message().c_str());
      return 2;
    }
    pki = std::move(*made);
  }
  ServerOptions serverOptions;
  serverOptions.http2 = options.http2;
  serverOptions.startRefusing = options.refuse;
  serverOptions.retryAfterSeconds = options.retryAfterSeconds;
  auto server = LoadServer::Start(kApiKey, pki ? pki->server.get() : nullptr, serverOptions);
  if (!server) {
    std::fprintf(stderr, "fleet: %s\n", server.error().message().c_str());
    return 2;
  }
  LoadServer &api = **server;
  // The API is down in exactly one of two ways from the start: either the server refuses
  // connections, as set in startRefusing, or it listens and answers 503.
  api.setUnavailable(!options.refuse);

  // The stations are declared after the server and the work directory: their daemons end first.
  std::vector<Station> stations(static_cast<std::size_t>(options.stations));
  // A lambda returning Status, because TRY leaves the enclosing function with a Status and
  // runFleet returns an int.
  const auto setUp = [&]() -> Status {
    for (std::size_t s = 0; s < stations.size(); ++s) {
      Station &station = stations[s];
      char name[32];
      // Station 7 becomes "/station-007". The width is a minimum, so station 1000 gets four digits
      // and the names stay distinct.
      std::snprintf(name, sizeof name, "/station-%03zu", s);
      station.dir = (*work)->path() + name;
      TRY_ASSIGN(LaunchPlan plan, DaemonPlan(options.executable, station.dir, api.url(), kApiKey,
                                             pki ? pki->caPem : std::string()));
      // The service's limit on open files; a Pi runs one daemon, so no task limit is set here.
      plan.openFiles.rlim_cur = plan.openFiles.rlim_max = 1024;
      // Any value inherited from the environment is removed first, so the variable appears once
      // and the option decides.
      if (!options.timings.empty()) {
        std::erase_if(plan.env, [](const std::string &entry) {
          return entry.starts_with("ORVEX_TEST_TIMINGS=");
        });
        plan.env.push_back("ORVEX_TEST_TIMINGS=" + options.timings);
      }
      // The last argument gives each station a number range of its own: with 20 files per station,
      // station 3 starts at 60 and station 2 ends at 59. Without it the stations would share
      // incident numbers on the one server that has to tell their uploads apart.
      TRY_ASSIGN(Burst burst,
                 Burst::Make(options.incidents, station.dir + "/json", station.dir + "/pdf",
                             JsonForm::MappedRecord, api, static_cast<int>(s) * options.incidents));
      station.burst.emplace(std::move(burst));
      // Starts the daemon without waiting for it. The second loop does the waiting, so the daemons
      // come up side by side and the time for 50 of them is not added up.
      TRY_ASSIGN(station.daemon, Subject::Start(plan));
    }
    for (Station &station : stations) {
      if (!station.daemon->waitForOutput("File watcher started", seconds(60))) {
        return fail("a daemon did not get ready; it printed:\n" + station.daemon->output());
      }
    }
    return {};
  };
  progress("starting " + std::to_string(stations.size()) + " daemons, the API " +
           (options.refuse ? "refusing connections" : "answering 503"));
  if (Status ready = setUp(); !ready) {
    std::fprintf(stderr, "fleet: %s\n", ready.error().message().c_str());
    return 2;
  }

  // Every station's files at random times over the outage.
  struct Drop {
    // Counted from the start of the outage.
    milliseconds at;
    std::size_t station;
    std::size_t file;
  };
  std::vector<Drop> drops;
  std::mt19937 random(options.seed);
  // For an outage of 600 s the range is 0 to 599,999 ms, so every file is due before the API
  // returns. An outage of 0 gives the range 0 to 0, and all files are written at once.
  std::uniform_int_distribution<long> within(0, std::max(0L, options.outageSeconds * 1000L - 1));
  for (std::size_t s = 0; s < stations.size(); ++s) {
    for (std::size_t f = 0; f < stations[s].burst->size(); ++f) {
      drops.push_back({milliseconds(within(random)), s, f});
    }
  }
  // One thread writes for all stations, so the drops have to be in order of time for the loop
  // below to sleep from one to the next.
  std::sort(drops.begin(), drops.end(), [](const Drop &a, const Drop &b) { return a.at < b.at; });

  const auto down = Clock::now();
  progress("the API is down for " + std::to_string(options.outageSeconds) + " s; " +
           std::to_string(drops.size()) + " files arrive meanwhile");
  auto nextNote = down + seconds(60);
  for (const Drop &drop : drops) {
    // Sleeps until an absolute time, so the time spent writing does not push later drops back; a
    // drop that is already due is written at once.
    std::this_thread::sleep_until(down + drop.at);
    if (Status written = stations[drop.station].burst->write(drop.file); !written) {
      std::fprintf(stderr, "fleet: %s\n", written.error().message().c_str());
      return 2;
    }
    if (Clock::now() >= nextNote) {
      // The distance of `drop` from the start of the vector, plus one, is the number of files
      // written so far. A note can appear only after a write, so a quiet minute prints nothing.
      progress("outage: " + std::to_string(&drop - drops.data() + 1) + " files written");
      nextNote += seconds(60);
    }
  }
  // Waits out the rest of the outage, as the last random time usually falls short of its end.
  std::this_thread::sleep_until(down + seconds(options.outageSeconds));
  // Taken before the server is told to come back, so whatever time that takes counts towards the
  // drain.
  const auto back = Clock::now();
  if (options.refuse) {
    if (Status listening = api.comeBack(); !listening) {
      std::fprintf(stderr, "fleet: %s\n", listening.error().message().c_str());
      return 2;
    }
  } else {
    api.setUnavailable(false);
  }
  // Reported only in the 503 mode; a refused connection never gets as far as a request.
  const long requestsInOutage = countBetween(api.requestTimes(), down, back);
  progress("the API is back; waiting for the drain");
  // True only when every daemon has ended. A single one that dies does not cut the wait short for
  // the others.
  const auto allEnded = [&] {
    return std::all_of(stations.begin(), stations.end(),
                       [](Station &station) { return station.daemon->exited(); });
  };
  const bool complete = api.waitForAll(back + seconds(options.timeoutSeconds), allEnded);
  // Taken before the duplicate watch, since it stands in for the last delivery when the drain did
  // not complete.
  const auto waited = Clock::now();
  if (complete) {
    progress("every file arrived; listening " + std::to_string(kDuplicateWatch.count()) +
             " s more for duplicates");
    std::this_thread::sleep_for(kDuplicateWatch);
  }
  const ServerFigures figures = api.figures();
  // With files missing, the last arrival would make the drain look shorter than it was, so the
  // whole time waited is used instead.
  const Clock::time_point last = complete ? figures.lastArrival : waited;
  const Drain drain = measureDrain(api, back, last);
  // Whatever still reached the API after the last delivery. When the drain is complete this spans
  // the 10 s watch, so repeated uploads or needless polling show up here.
  const long requestsAfter = countBetween(api.requestTimes(), last, Clock::now());

  // Memory and CPU of the daemons while they still run.
  long rssSum = 0, rssMax = 0;
  double cpu = 0;
  // Has to come before the daemons are stopped, because the figures are read from the running
  // processes.
  for (Station &station : stations) {
    const long rss = StatusField(station.daemon->pid(), "VmHWM");
    // A negative reading is added as 0, so it cannot lower the sum. Pages the daemons share are
    // counted once for each of them, so the sum can exceed the memory really in use.
    rssSum += std::max(0L, rss);
    rssMax = std::max(rssMax, rss);
    cpu += CpuSeconds(station.daemon->pid());
  }
  progress("stopping the daemons");
  for (Station &station : stations) {
    // Signalling all of them first lets them shut down side by side, so the loop below does not
    // add up their shutdown times.
    station.daemon->terminate(); // all at once; stop() below reaps each
  }
  long cleanExits = 0;
  std::map<std::string, long> ends; // how the daemons ended, and how many each way
  std::string outputs;
  long quarantineCopies = 0;
  for (Station &station : stations) {
    const std::string ended = station.daemon->stop(seconds(10));
    // The comparison adds 1 or 0. The text must match what stop() returns for a normal end, and
    // the same words are compared again in the notes below.
    cleanExits += ended == "exit status 0";
    ++ends[ended];
    outputs += station.daemon->output();
    // With an error code the iterator does not throw: a directory that cannot be opened yields an
    // empty range and counts as no copies.
    std::error_code error;
    for (const auto &entry :
         std::filesystem::directory_iterator(station.dir + "/quarantine", error)) {
      quarantineCopies += entry.is_regular_file();
    }
  }
  // Stopped after the last daemon, so none of them meets a vanished API while it shuts down.
  // `figures` was taken earlier and does not change with requests made during the shutdown.
  api.stop();

  Report report("fleet", "daemon", options.https ? "https" : "http");
  report.add("stations", options.stations, "stations (a daemon each)");
  report.add("incidents", options.incidents, "files per station, at random times in the outage");
  report.add("outage_s", options.outageSeconds, "outage", "s");
  report.add("down", options.refuse ? std::string("connections refused") : "503 answers",
             "how the API was down");
  if (!options.refuse) {
    report.add("retry_after_s", options.retryAfterSeconds, "Retry-After of the 503s (0: none)",
               "s");
    report.add("outage_requests", requestsInOutage, "requests answered 503 in the outage");
  }
  report.add("timings", describeTimings(options), "the daemons' timings");
  report.add("executable", options.executable, "executable");
  if (const auto load = orvex::fs::ReadFile("/proc/loadavg"); load) {
    report.add("load_average", load->substr(0, load->find(' ')), "load average (1 min) at the end");
  }
  report.add("complete", complete ? 1L : 0L, "every file arrived");
  if (complete) {
    report.add("last_delivery_s", drain.seconds, "the API's return to the last delivery", "s");
  } else {
    report.add("gave_up_s", options.timeoutSeconds, "gave up waiting after the return", "s");
  }
  report.add("drain_requests", drain.requests, "requests at the API in the drain");
  report.add("drain_mean_rps", drain.meanRate, "drain: mean rate", "requests/s");
  report.add("drain_peak_rps", drain.peak, "drain: busiest second", "requests");
  report.add("drain_peak_second", static_cast<long>(drain.peakAt),
             "drain: the busiest second, from the return", "s");
  // 600 requests in 30 s give a mean of 20, and a busiest second of 45 then makes 2.25. With no
  // requests at all the ratio is 0, to avoid a division by zero.
  const double ratio = drain.meanRate > 0 ? static_cast<double>(drain.peak) / drain.meanRate : 0;
  report.add("drain_peak_ratio", ratio, "drain: busiest second / mean rate");
  report.add("requests_after", std::max(0L, requestsAfter),
             "requests after the last delivery (10 s watch)");
  report.add("quarantined", quarantineCopies, "files in the quarantine directories at the end");
  report.serverFigures(figures, api.expectedCount());
  report.add("daemon_rss_peak_max_kib", rssMax, "peak RSS of the largest daemon (VmHWM)", "KiB");
  report.add("daemon_rss_peak_sum_kib", rssSum, "peak RSS of all daemons together", "KiB");
  report.add("daemon_cpu_s", cpu, "CPU time of all daemons", "s");
  report.add("clean_exits", cleanExits, "daemons that ended with status 0 on SIGTERM");
  for (const auto &[how, count] : ends) {
    // Normal endings are already counted in clean_exits, so only the others get a note, grouped by
    // how they ended.
    if (how != "exit status 0") {
      report.note(std::to_string(count) + " daemon(s) ended: " + how);
    }
  }
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  report.add("harness_rss_peak_kib", self.ru_maxrss, "peak RSS of this harness and its server",
             "KiB");
  report.logSummary(outputs, false, (*work)->path());
  report.print();

  std::printf("requests (and deliveries) at the API per second of the drain, from the return:\n");
  // Both vectors were made with the same number of bins, so one index serves for both. The number
  // in parentheses is the deliveries.
  for (std::size_t second = 0; second < drain.requestsPerSecond.size(); ++second) {
    std::printf("  +%4zu s %5ld (%ld)%s\n", second, drain.requestsPerSecond[second],
                drain.deliveriesPerSecond[second], second == drain.peakAt ? "  <- busiest" : "");
  }
  const bool once = report.passed();
  // Needs `complete` as well: if all daemons died 5 s after the return, the wait could end then
  // and give a short drain although files are missing.
  const bool onTime = complete && drain.seconds <= kLastDeliveryTarget;
  const bool spread = ratio <= kPeakTarget;
  const auto target = [](const std::string &text, bool met) {
    std::printf("  %-66s %s\n", text.c_str(), met ? "met" : "MISSED");
  };
  std::printf("targets:\n");
  target("every file delivered exactly once and intact", once);
  char text[96];
  std::snprintf(text, sizeof text, "last delivery <= %.0f s after the API's return",
                kLastDeliveryTarget);
  target(text, onTime);
  std::snprintf(text, sizeof text, "no second of the drain above %.0f x its mean rate",
                kPeakTarget);
  target(text, spread);
  if (!options.timings.empty()) {
    std::printf("  note: shortened timings (%s)\n", options.timings.c_str());
  }
  // Pushes the results out before the cleanup below, so they are visible even if that takes a
  // while.
  std::fflush(stdout);
  // Releases the stations here, while the server and the work directory still exist, so that
  // "done" is printed after their teardown.
  stations.clear();
  progress("done");
  return once && onTime && spread ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
  const auto options = parseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr, "%s\n", options.error().message().c_str());
    return 2;
  }
  // Comes after the option parsing, so a mistyped option gets its usage text without root.
  if (::geteuid() != 0) {
    std::fprintf(stderr, "fleet: the daemons run in private mount namespaces: run this as root\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN); // a client that hangs up must not end the server
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max; // the server holds every daemon's connections
  ::setrlimit(RLIMIT_NOFILE, &files);
  // A mount namespace of our own while this process has a single thread: the work
  // directory's tmpfs is never seen by the host.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    // Fatal here, since each station relies on mounts of its own. errno belongs to whichever of
    // the two calls failed, because the second is not tried after the first fails.
    std::fprintf(stderr, "fleet: no private mount namespace: %s\n", std::strerror(errno));
    return 2;
  }
  return runFleet(*options);
}
