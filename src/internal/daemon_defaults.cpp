// The settings of the shipped daemon. Nothing else lives in this file, so a test executable can
// link its own definition in place of this one (tests/CMakeLists.txt).
#include "internal/daemon.hpp"

namespace orvex {

DaemonSettings DaemonDefaults() {
  return {};
}

} // namespace orvex
