// Turns the first SIGINT or SIGTERM into a cancellation signal (platform layer).
#pragma once

#include <stop_token>
#include <thread>

#include "internal/fs.hpp"

namespace orvex {

// While alive, SIGINT and SIGTERM fire `token()` (once) instead of ending the process.
// Stop() ends the subscription: the signals get their default action back, and the token is
// fired if it had not been. Stop() may be called more than once; the destructor calls it.
class SignalSubscription {
public:
  SignalSubscription();
  ~SignalSubscription();
  SignalSubscription(const SignalSubscription &) = delete;
  SignalSubscription &operator=(const SignalSubscription &) = delete;

  std::stop_token token() const { return source_.get_token(); }
  std::stop_source &source() { return source_; }
  void Stop();

private:
  std::stop_source source_;
  fs::Fd wake_;      // the handler writes the signal number here; Stop writes 0
  fs::Fd readable_;  // read end, owned by the relay thread
  std::jthread relay_;
  bool stopped_ = false;
};

} // namespace orvex
