#include "internal/signals.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace orvex {
namespace {

// The handler may only do async-signal-safe work: it forwards the signal to the relay thread.
std::atomic<int> relayFd{-1};

void onSignal(int signal) {
  const int saved = errno;
  const int fd = relayFd.load();
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
  }
  errno = saved;
}

void setAction(void (*handler)(int)) {
  struct sigaction action{};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

} // namespace

SignalSubscription::SignalSubscription() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    // Without the pipe there is no relay; the signals keep their default action.
    stopped_ = true;
    return;
  }
  readable_ = fs::Fd(fds[0]);
  wake_ = fs::Fd(fds[1]);
  relayFd.store(wake_.get());
  relay_ = std::jthread([this, fd = readable_.get()] {
    unsigned char byte = 0;
    for (;;) {
      const ssize_t n = ::read(fd, &byte, 1);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0 || byte == 0) {
        return; // Stop() asked the relay to end
      }
      source_.request_stop();
    }
  });
  setAction(onSignal);
}

void SignalSubscription::Stop() {
  if (stopped_) {
    source_.request_stop();
    return;
  }
  stopped_ = true;
  setAction(SIG_DFL);
  relayFd.store(-1);
  const unsigned char zero = 0;
  [[maybe_unused]] const ssize_t ignored = ::write(wake_.get(), &zero, 1);
  relay_.join();
  source_.request_stop();
}

SignalSubscription::~SignalSubscription() { Stop(); }

} // namespace orvex
