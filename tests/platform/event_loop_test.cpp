#include "platform/event_loop.hpp"
#include "platform/work_pool.hpp"
#include "support/event_loop_access.hpp"
#include "support/testing.hpp"

#include <atomic>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <pthread.h>
#include <set>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace orvex {
namespace {

using namespace std::chrono_literals;

TEST(EventLoop, TimersFireInDeadlineOrderAndCancelledOnesNever) {
  auto loop = EventLoop::Create();
  ASSERT_TRUE(loop);
  EventLoop &l = **loop;
  std::vector<int> fired;
  l.After(30ms, [&] { fired.push_back(3); });
  l.After(10ms, [&] { fired.push_back(1); });
  const auto cancelled = l.After(20ms, [&] { fired.push_back(99); });
  l.After(20ms, [&] {
    fired.push_back(2);
    // Armed from a callback for now: runs in a later round, still before the later deadline.
    l.After(0ms, [&] { fired.push_back(4); });
  });
  EXPECT_TRUE(l.Cancel(cancelled));
  EXPECT_FALSE(l.Cancel(cancelled));
  l.After(60ms, [&] { l.Quit(); });
  ASSERT_TRUE(l.Run());
  EXPECT_THAT(fired, ::testing::ElementsAre(1, 2, 4, 3));
  EXPECT_EQ(testing::EventLoopAccess::PendingTimers(l), 0u);
}

TEST(EventLoop, WorkFromPoolThreadsRunsOnTheLoopThread) {
  auto loop = EventLoop::Create();
  auto pool = WorkPool::Create(2);
  ASSERT_TRUE(loop && pool);
  EventLoop &l = **loop;
  const auto loopThread = std::this_thread::get_id();
  constexpr int tasks = 2000;
  int done = 0; // only touched on the loop thread
  std::atomic<int> offLoop{0};
  for (int i = 0; i < tasks; ++i) {
    (*pool)->Submit([&l, &done, &offLoop, loopThread] {
      offLoop += std::this_thread::get_id() != loopThread;
      l.Post([&l, &done, loopThread] {
        EXPECT_EQ(std::this_thread::get_id(), loopThread);
        if (++done == tasks) {
          l.Quit();
        }
      });
    });
  }
  ASSERT_TRUE(l.Run());
  EXPECT_EQ(done, tasks);
  EXPECT_EQ(offLoop.load(), tasks);
}

// Timers due in one round run one after another; one of them may end another that is due in
// the same round (a transfer finishing cancels its own deadline), and that one must not run.
TEST(EventLoop, TimerCancelledByAnEarlierCallbackOfTheSameRoundNeverRuns) {
  auto loop = EventLoop::Create();
  ASSERT_TRUE(loop);
  EventLoop &l = **loop;
  std::vector<char> fired;
  EventLoop::TimerId first = 0;
  EventLoop::TimerId third = 0;
  bool thirdWasPending = false;
  bool firstWasPending = true;
  // All three are due at once: the loop finds them together in its first round.
  first = l.After(0ms, [&] {
    fired.push_back('a');
    thirdWasPending = l.Cancel(third);
  });
  l.After(0ms, [&] {
    fired.push_back('b');
    firstWasPending = l.Cancel(first); // it has run: nothing to cancel
  });
  third = l.After(0ms, [&] { fired.push_back('c'); });
  l.After(50ms, [&] { l.Quit(); });
  ASSERT_TRUE(l.Run());
  EXPECT_THAT(fired, ::testing::ElementsAre('a', 'b'));
  EXPECT_TRUE(thirdWasPending);
  EXPECT_FALSE(firstWasPending);
  EXPECT_EQ(testing::EventLoopAccess::PendingTimers(l), 0u);
}

// The descriptors of epoll instances this process holds.
std::set<int> epollDescriptors() {
  std::set<int> found;
  DIR *dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    return found;
  }
  while (const dirent *entry = ::readdir(dir)) {
    char target[64] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
        std::string_view(target) == "anon_inode:[eventpoll]") {
      found.insert(std::atoi(entry->d_name));
    }
  }
  ::closedir(dir);
  return found;
}

TEST(EventLoop, RunReportsAFailedWait) {
  const std::set<int> before = epollDescriptors();
  auto loop = EventLoop::Create();
  ASSERT_TRUE(loop);
  std::set<int> added;
  for (const int fd : epollDescriptors()) {
    if (!before.contains(fd)) {
      added.insert(fd);
    }
  }
  ASSERT_EQ(added.size(), 1u);
  const int epollFd = *added.begin();
  EventLoop &l = **loop;
  // The loop's epoll descriptor becomes one that is no epoll instance: the next wait fails.
  l.After(0ms, [epollFd] {
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    ASSERT_EQ(::dup3(null, epollFd, O_CLOEXEC), epollFd);
    ::close(null);
  });
  bool ranOn = false;
  l.After(200ms, [&] {
    ranOn = true;
    l.Quit();
  });

  const Status ran = l.Run();

  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), "epoll_wait: invalid argument");
  EXPECT_EQ(errnoOf(ran.error()), EINVAL);
  EXPECT_FALSE(ranOn);
}

// The system call a thread of this process is blocked in, or -1.
long blockedIn(pid_t thread) {
  std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  file >> number;
  return file ? number : -1;
}

// What the kernel says the thread waits in: its own function name, the same whatever the
// program's instruction set (under user-mode emulation the syscall numbers are the host's).
std::string waitChannel(pid_t thread) {
  std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/wchan");
  std::string name;
  file >> name;
  return name;
}

bool isEpollWait(long number, pid_t thread) {
#ifdef SYS_epoll_wait
  if (number == SYS_epoll_wait) {
    return true;
  }
#endif
  return number == SYS_epoll_pwait || waitChannel(thread).find("epoll") != std::string::npos;
}

extern "C" void doNothing(int) {}

// Signals interrupt the wait (the daemon's own shutdown signal does); the loop goes on.
TEST(EventLoop, SignalDuringTheWaitIsNoFailure) {
  struct sigaction handler {};
  handler.sa_handler = doNothing; // no SA_RESTART, and epoll_wait never restarts anyway
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGUSR1, &handler, &saved), 0);

  auto loop = EventLoop::Create();
  ASSERT_TRUE(loop);
  EventLoop &l = **loop;
  std::atomic<pid_t> loopThread{0};
  bool quitRan = false;
  std::optional<Status> ran;
  std::thread runner([&] {
    loopThread = static_cast<pid_t>(::syscall(SYS_gettid));
    ran = l.Run();
  });
  const pthread_t handle = runner.native_handle();
  for (int i = 0; i < 3; ++i) {
    // Waits until the loop sleeps in epoll_wait, so the signal interrupts the wait itself.
    ASSERT_TRUE(orvex::testing::WaitFor(
        [&] { return loopThread != 0 && isEpollWait(blockedIn(loopThread), loopThread); }));
    ASSERT_EQ(::pthread_kill(handle, SIGUSR1), 0);
  }
  l.Post([&] {
    quitRan = true;
    l.Quit();
  });
  runner.join();
  ::sigaction(SIGUSR1, &saved, nullptr);

  ASSERT_TRUE(ran.has_value());
  EXPECT_TRUE(*ran) << ran->error().message();
  EXPECT_TRUE(quitRan); // Run ended because of Quit, not before
}

} // namespace
} // namespace orvex
