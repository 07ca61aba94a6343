// An HTTP/2-only TLS server on 127.0.0.1 (Node.js's http2 module, h2_server.js) for tests: it
// answers every request with 201 after a delay and reports, per request, the connection it came
// on, how many requests were in flight when it arrived, and the SHA-256 of its body.
#pragma once

#include "support/test_pki.hpp"
#include "support/testing.hpp"

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orvex::testing {

struct H2Request {
  int connection = 0;
  int inFlight = 0; // requests in flight on the server when this one arrived, itself included
  std::string method;
  std::string path;
  std::string sha256;
};

class H2Server {
public:
  // Throws when node cannot be started or does not listen within 10 s. With `laterHandshake`
  // every connection after the first is accepted at once but its TLS handshake waits that long.
  // A request to a path beginning with "/goaway" is answered, then its connection says GOAWAY
  // and closes once its open streams are done.
  H2Server(const TestPki &pki, std::chrono::milliseconds answerDelay,
           std::chrono::milliseconds laterHandshake = std::chrono::milliseconds(0));
  // Ends the server (SIGTERM) and waits for it.
  ~H2Server();
  H2Server(const H2Server &) = delete;
  H2Server &operator=(const H2Server &) = delete;

  std::string url() const; // "https://127.0.0.1:<port>"
  // The requests whose body arrived whole so far.
  std::vector<H2Request> requests() const;

private:
  void stop();

  TempDir dir_;
  pid_t pid_ = -1;
  int input_ = -1; // the child's standard input: it ends when this closes
  int port_ = 0;
};

// Whether node is on PATH.
bool HaveNode();

} // namespace orvex::testing
