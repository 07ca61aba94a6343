/*
 * Builds the slow link by running `ip` and `tc` as child processes, then moves the calling thread
 * into the namespace they set up. The constructor creates the namespace, configures its loopback
 * from outside through inside(), and enters it last. Shape() afterwards adds one limited htb class
 * and one port filter per call, under the root queue that the constructor made. The destructor has
 * to run on the constructing thread, because setns moves the thread that calls it.
 */
#include "support/shaped_link.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace orvex::testing {
namespace {

// Runs a command to its end, its output discarded; returns its exit status (-1: not started).
int run(const std::vector<std::string> &command) {
  // argv borrows the characters of `command`, which outlives the spawn; the list must end with a
  // null pointer.
  std::vector<char *> argv;
  for (const std::string &word : command) {
    argv.push_back(const_cast<char *>(word.c_str()));
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int started = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) {
    return -1;
  }
  int status = 0;
  // A signal handler may interrupt the wait; without the retry the child would stay unreaped and
  // status would still be 0, which reads as success.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal gives -1 as well, so a caller comparing with 0 sees it as a failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The process id separates test processes running side by side, the counter the names within one:
// process 4321 gets orvex-test-4321-0, then orvex-test-4321-1.
std::string uniqueName() {
  static int next = 0;
  return "orvex-test-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
}

} // namespace

std::string ShapedLink::Unavailable() {
  // The static runs the probe once per process, at the first call, and later calls return the
  // stored answer. The probe creates a real namespace and an htb queue, since that tests tools,
  // privilege and kernel together.
  static const std::string why = [] {
    const std::string name = uniqueName();
    if (run({"ip", "netns", "add", name}) != 0) {
      return std::string("`ip netns add` failed (no iproute2 or no privilege)");
    }
    std::string reason;
    const std::vector<std::string> exec = {"ip", "netns", "exec", name};
    auto in = [&exec](std::vector<std::string> command) {
      std::vector<std::string> full = exec;
      full.insert(full.end(), command.begin(), command.end());
      return run(full);
    };
    if (in({"tc", "qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb"}) != 0) {
      reason = "`tc qdisc add ... htb` failed (no tc, or no htb in this kernel)";
    }
    // Reached whether or not tc worked, so the probe's namespace is removed in both cases.
    run({"ip", "netns", "del", name});
    return reason;
  }();
  return why;
}

ShapedLink::ShapedLink() : name_(uniqueName()) {
  if (run({"ip", "netns", "add", name_}) != 0) {
    throw std::runtime_error("ip netns add " + name_ + " failed");
  }
  // The offload limits match the packet size: larger bundles would reach the queue as one unit and
  // pass the rate limit in lumps.
  inside({"ip", "link", "set", "lo", "mtu", "1500"});
  inside({"ip", "link", "set", "lo", "gso_max_size", "1500"});
  inside({"ip", "link", "set", "lo", "gso_max_segs", "1"});
  inside({"ip", "link", "set", "lo", "up"});
  // "default 1" sends packets that no filter matches to class 1:1, whose 10gbit rate keeps them
  // practically unslowed.
  inside({"tc", "qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb", "default", "1"});
  inside({"tc", "class", "add", "dev", "lo", "parent", "1:", "classid", "1:1", "htb", "rate",
          "10gbit"});
  // A network namespace belongs to a thread, hence thread-self and not self, which would name the
  // main thread's. The descriptor is kept open for the way back.
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const std::string path = "/run/netns/" + name_;
  const int target = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool entered = home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) {
    ::close(target);
  }
  if (!entered) {
    const std::string error = std::strerror(errno);
    run({"ip", "netns", "del", name_});
    throw std::runtime_error("cannot enter " + path + ": " + error);
  }
}

ShapedLink::~ShapedLink() {
  // The thread leaves first, because a namespace lives on while a thread is in it, even after its
  // name is deleted.
  if (home_ >= 0) {
    static_cast<void>(::setns(home_, CLONE_NEWNET));
    ::close(home_);
  }
  run({"ip", "netns", "del", name_});
}

void ShapedLink::Shape(int port, unsigned bytesPerSecond) {
  // Numbers start at 10 to stay clear of the default class 1:1: the first call makes 1:10, the
  // second 1:11.
  const std::string classId = "1:" + std::to_string(10 + classes_++);
  // tc takes bits here: 125000 bytes per second become "1000000bit".
  const std::string rate = std::to_string(bytesPerSecond * 8) + "bit";
  // ceil equals rate, so the class cannot borrow spare bandwidth. The burst of 1600 bytes has room
  // for one 1500-byte packet but not two, which keeps the pace even.
  inside({"tc", "class", "add", "dev", "lo", "parent", "1:", "classid", classId, "htb", "rate",
          rate, "ceil", rate, "burst", "1600", "cburst", "1600"});
  // Matching the destination port slows just the way towards the server; its answers carry that
  // port as their source and fall to the default class.
  inside({"tc", "filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1", "u32",
          "match", "ip", "dport", std::to_string(port), "0xffff", "flowid", classId});
}

void ShapedLink::inside(const std::vector<std::string> &command) const {
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), command.begin(), command.end());
  if (run(full) != 0) {
    std::string text;
    for (const std::string &word : full) {
      text += word + " ";
    }
    throw std::runtime_error("failed: " + text);
  }
}

void ShapedLink::ShapeTowards(const std::string &url, unsigned bytesPerSecond) {
  const std::size_t colon = url.find(':', url.find("://") + 3);
  Shape(std::stoi(url.substr(colon + 1)), bytesPerSecond);
}

} // namespace orvex::testing
