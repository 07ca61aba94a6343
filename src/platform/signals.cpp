#include "platform/signals.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace orvex {
namespace {

// The handler may only do async-signal-safe work: one write to the pipe.
std::atomic<int> signalPipe{-1};

void onSignal(int signal) {
  const int saved = errno;
  const int fd = signalPipe.load();
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
  }
  errno = saved;
}

void setAction(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

} // namespace

SignalSubscription::SignalSubscription() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    stopped_ = true;
    return;
  }
  readable_ = fs::Fd(fds[0]);
  wake_ = fs::Fd(fds[1]);
  signalPipe.store(wake_.get());
  setAction(onSignal);
}

bool SignalSubscription::Take() {
  bool arrived = false;
  unsigned char bytes[64];
  for (;;) {
    const ssize_t n = ::read(readable_.get(), bytes, sizeof bytes);
    if (n > 0) {
      arrived = true;
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    return arrived;
  }
}

void SignalSubscription::Stop() {
  if (stopped_) {
    return;
  }
  stopped_ = true;
  setAction(SIG_DFL);
  signalPipe.store(-1);
}

SignalSubscription::~SignalSubscription() {
  Stop();
}

} // namespace orvex
