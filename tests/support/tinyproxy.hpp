// Debian's tinyproxy on a free loopback port for tests, asking for BasicAuth credentials when
// given them; ends with the object.
#pragma once

#include "support/executable.hpp"
#include "support/testing.hpp"

#include <memory>
#include <string>

namespace orvex::testing {

class Tinyproxy {
public:
  static constexpr const char *Program = "/usr/bin/tinyproxy";
  static bool Available();

  // Throws when it does not listen within 10 s.
  Tinyproxy(const std::string &user, const std::string &password);

  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

} // namespace orvex::testing
