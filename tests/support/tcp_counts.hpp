// Whether this machine tells a connection's acknowledged and queued bytes (TCP_INFO), which the
// HTTP client counts a body by. User-mode emulation (the arm64 tests under qemu) passes the
// option on to no kernel: there the client counts what curl handed over, and the tests of the
// acknowledged counts cannot run.
#pragma once

#include <string>

namespace orvex::testing {

// Empty when the counts are there, else why not.
std::string TcpCountsUnavailable();

#define ORVEX_SKIP_WITHOUT_TCP_COUNTS()                                                            \
  do {                                                                                             \
    if (const std::string why = ::orvex::testing::TcpCountsUnavailable(); !why.empty()) {          \
      GTEST_SKIP() << "needs the kernel's acknowledged byte counts (TCP_INFO): " << why;           \
    }                                                                                              \
  } while (false)

} // namespace orvex::testing
