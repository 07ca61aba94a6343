// The operator's terminal: output written at once, and typing without echo as passwd and ssh
// ask for secrets.
#pragma once

#include <string_view>

namespace orvex {

// Writes text to a descriptor at once (standard output by default), unbuffered.
void WriteOut(std::string_view text, int fd = 1);

// While alive, characters typed on the terminal `fd` are not echoed. Does nothing when `fd`
// is no terminal. The settings come back when it ends and also when a signal ends or stops
// the process (a stopped process gets echo back, and loses it again when continued).
// NOTE: one at a time per process; the signal handlers share its saved settings.
class EchoOff {
public:
  explicit EchoOff(int fd);
  ~EchoOff();
  EchoOff(const EchoOff &) = delete;
  EchoOff &operator=(const EchoOff &) = delete;

  // Whether echo was switched off (the descriptor is a terminal).
  bool active() const { return active_; }

private:
  bool active_ = false;
};

} // namespace orvex
