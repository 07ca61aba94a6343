// Turns SIGINT and SIGTERM into a readable descriptor for an event loop (platform layer).
#pragma once

#include "platform/fs.hpp"

namespace orvex {

// While subscribed, SIGINT and SIGTERM make fd() readable instead of ending the process.
// Stop() ends the subscription: the signals get their default action back, so a further one
// ends the process at once. The destructor calls Stop().
class SignalSubscription {
public:
  SignalSubscription();
  ~SignalSubscription();
  SignalSubscription(const SignalSubscription &) = delete;
  SignalSubscription &operator=(const SignalSubscription &) = delete;

  // Readable once a signal has arrived; -1 when no pipe could be made (the signals then keep
  // their default action).
  int fd() const { return readable_.get(); }
  // Empties the descriptor; returns whether a signal had arrived.
  bool Take();
  void Stop();

private:
  fs::Fd readable_;
  fs::Fd wake_; // the handler writes the signal number here
  bool stopped_ = false;
};

} // namespace orvex
