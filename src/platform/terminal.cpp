#include "platform/terminal.hpp"

#include "platform/fs.hpp"

#include <cerrno>
#include <csignal>
#include <iterator>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

namespace orvex {
namespace {

// Signals that end or stop a process by default; each gets the terminal back first.
constexpr int EndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU};

// Shared with the signal handler, which may only read them.
int gFd = -1;
struct termios gOriginal {};
struct termios gSilent {};
struct sigaction gPrevious[std::size(EndingSignals)] = {};
struct sigaction gOurs {};

void setTerminal(const struct termios &settings) {
  while (::tcsetattr(gFd, TCSANOW, &settings) != 0 && errno == EINTR) {
  }
}

// Only async-signal-safe calls: give the terminal back, let the signal do what it did before
// (end, stop, or whatever handler was there), and, if the process goes on, hide input again.
void onSignal(int signal) {
  const int savedErrno = errno;
  std::size_t index = 0;
  while (EndingSignals[index] != signal) {
    ++index;
  }
  setTerminal(gOriginal);
  ::sigaction(signal, &gPrevious[index], nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  // Still here: the signal was ignored, handled elsewhere, or stopped and continued us.
  ::sigaction(signal, &gOurs, nullptr);
  setTerminal(gSilent);
  errno = savedErrno;
}

// Holds the signals off while handlers and settings change together.
class SignalsHeld {
public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : EndingSignals) {
      sigaddset(&set, signal);
    }
    ::pthread_sigmask(SIG_BLOCK, &set, &previous_);
  }
  ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsHeld(const SignalsHeld &) = delete;
  SignalsHeld &operator=(const SignalsHeld &) = delete;

private:
  sigset_t previous_;
};

} // namespace

EchoOff::EchoOff(int fd) {
  struct termios original {};
  if (::isatty(fd) == 0 || ::tcgetattr(fd, &original) != 0) {
    return;
  }
  gFd = fd;
  gOriginal = original;
  gSilent = original;
  gSilent.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  gOurs = {};
  gOurs.sa_handler = onSignal;
  sigemptyset(&gOurs.sa_mask);
  gOurs.sa_flags = SA_RESTART;
  const SignalsHeld held;
  for (std::size_t i = 0; i < std::size(EndingSignals); ++i) {
    ::sigaction(EndingSignals[i], &gOurs, &gPrevious[i]);
  }
  // TCSANOW keeps what was typed ahead: those lines are the next answers.
  setTerminal(gSilent);
  active_ = true;
}

EchoOff::~EchoOff() {
  if (!active_) {
    return;
  }
  // A signal that came meanwhile is delivered after this, to the restored terminal.
  const SignalsHeld held;
  setTerminal(gOriginal);
  for (std::size_t i = 0; i < std::size(EndingSignals); ++i) {
    ::sigaction(EndingSignals[i], &gPrevious[i], nullptr);
  }
}

void WriteOut(std::string_view text, int fd) {
  (void)fs::WriteAll(fd, text, "standard output"); // nowhere to report a broken terminal
}

} // namespace orvex
