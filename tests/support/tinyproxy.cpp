/*
 * Writes a configuration into a temporary directory, starts tinyproxy on it and returns from the
 * constructor once the port takes connections. A test can therefore use address() at once.
 * process_ is declared after dir_ and so destroyed before it, which keeps the configuration in
 * place for as long as the process object exists.
 */
#include "support/tinyproxy.hpp"

#include "support/http_server.hpp"

#include <fstream>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace orvex::testing {
namespace {

bool listening(int port) {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A completed connect is the proof of readiness; the probe connection is closed again without
  // sending anything.
  const bool up = ::connect(probe, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  ::close(probe);
  return up;
}

} // namespace

bool Tinyproxy::Available() {
  return Exists(Program);
}

Tinyproxy::Tinyproxy(const std::string &user, const std::string &password) : port_(UnusedPort()) {
  const std::string config = dir_ / "tinyproxy.conf";
  {
    // The stream is closed at the end of this block, so the whole configuration is written before
    // the proxy reads it.
    std::ofstream out(config);
    out << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\n"
        << "User nobody\nGroup nogroup\nLogLevel Critical\nPidFile \"" << dir_ / "pid"
        << "\"\n";
    if (!user.empty()) {
      out << "BasicAuth " << user << " " << password << "\n";
    }
  }
  // -d keeps tinyproxy in the foreground, so process_ holds the proxy itself and not a parent that
  // exits at once.
  process_ = StartProcess({Program, "-d", "-c", config});
  if (!WaitFor([this] { return listening(port_); })) {
    throw std::runtime_error("tinyproxy did not listen: " + process_->stderrText());
  }
}

} // namespace orvex::testing
