/*
 * Runs a Node.js script as a child process and talks to it through two channels: a pipe on its
 * standard input, held open for as long as the server should live, and a file that collects its
 * standard output. The constructor returns once the file holds the port line; requests() later
 * parses the same file afresh on each call.
 */
#include "support/h2_server.hpp"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace orvex::testing {

H2Server::H2Server(const TestPki &pki, std::chrono::milliseconds answerDelay,
                   std::chrono::milliseconds laterHandshake) {
  const std::string cert = dir_ / "cert.pem";
  const std::string key = dir_ / "key.pem";
  const std::string out = dir_ / "out";
  WriteFile(cert, pki.certPem);
  WriteFile(key, pki.keyPem);
  WriteFile(out, "");
  int pipe[2];
  // Close-on-exec keeps the write end out of the child, which would otherwise hold its own input
  // open. The copy made on descriptor 0 does not inherit the flag.
  if (::pipe2(pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe[0], 0);
  // Opened without O_CREAT, so the empty file must have been written beforehand.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_APPEND, 0);
  const std::string script = std::string(ORVEX_TEST_SUPPORT_DIR) + "/h2_server.js";
  const std::string delay = std::to_string(answerDelay.count());
  const std::string handshake = std::to_string(laterHandshake.count());
  const char *argv[] = {"node",        script.c_str(),    cert.c_str(), key.c_str(),
                        delay.c_str(), handshake.c_str(), nullptr};
  // posix_spawnp returns the error number itself instead of setting errno.
  const int spawned =
      ::posix_spawnp(&pid_, "node", &actions, nullptr, const_cast<char *const *>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[0]);
  input_ = pipe[1];
  if (spawned != 0) {
    ::close(input_);
    throw std::runtime_error("cannot start node");
  }
  // The newline is awaited too, since a half-written line could pass off 4381 as port 43817.
  if (!WaitFor([&] {
        const std::string text = ReadFile(out);
        return text.rfind("PORT ", 0) == 0 && text.find('\n') != std::string::npos;
      })) {
    // A constructor that throws gets no destructor call, so the child is ended and reaped here.
    stop();
    throw std::runtime_error("the HTTP/2 server did not start");
  }
  port_ = std::stoi(ReadFile(out).substr(5));
}

H2Server::~H2Server() {
  stop();
}

// Resetting both members makes a second call harmless; waitpid blocks until the child has gone.
void H2Server::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (input_ >= 0) {
    ::close(input_);
    input_ = -1;
  }
}

std::string H2Server::url() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

std::vector<H2Request> H2Server::requests() const {
  std::vector<H2Request> requests;
  std::istringstream lines(ReadFile(dir_ / "out"));
  std::string word;
  // Reads word by word and skips everything up to a REQ, the port line included. REQ 2 3 PUT /a
  // followed by a hash means connection 2 with 3 requests in flight.
  while (lines >> word) {
    if (word != "REQ") {
      continue;
    }
    H2Request request;
    lines >> request.connection >> request.inFlight >> request.method >> request.path >>
        request.sha256;
    requests.push_back(request);
  }
  return requests;
}

bool HaveNode() {
  return ::access("/usr/bin/node", X_OK) == 0 || ::access("/usr/local/bin/node", X_OK) == 0;
}

} // namespace orvex::testing
