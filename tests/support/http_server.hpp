// A loopback HTTP or HTTPS server for tests: random port, its own thread, requests recorded.
#pragma once

#include "support/test_pki.hpp"

#include <chrono>
#include <condition_variable>
#include <httplib.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvex::testing {

// One request as it reached a handler.
struct RecordedRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;   // empty for streaming handlers, which read the body themselves
  int remotePort = 0; // the client's port: one per connection
};

class HttpServer {
public:
  enum class Scheme { Http, HttpsSelfSigned, Https };

  explicit HttpServer(Scheme scheme = Scheme::Http);
  // Https with the certificate of `pki` (see test_pki.hpp).
  explicit HttpServer(const TestPki &pki);
  // Releases held handlers, stops the server and joins its thread.
  ~HttpServer();
  HttpServer(const HttpServer &) = delete;
  HttpServer &operator=(const HttpServer &) = delete;

  // Handlers record the request, then run `handler`. Register them before Start.
  void Put(const std::string &pattern, httplib::Server::Handler handler);
  void Get(const std::string &pattern, httplib::Server::Handler handler);
  // The handler reads the body itself, piece by piece, so a large one never sits in memory.
  void PutStreaming(const std::string &pattern, httplib::Server::HandlerWithContentReader handler);

  // Requests one connection may carry before the server closes it (the library's default
  // is 5). Call before Start.
  void KeepConnections(std::size_t requests);

  // Requests the server handles at the same time (the library's default is 8, or one less than
  // the processors). Call before Start.
  void Threads(std::size_t count);

  // Binds 127.0.0.1 on a free port and serves until destruction.
  void Start();

  // "http://127.0.0.1:<port>" (or https).
  std::string url() const;

  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;

  // For slow handlers: blocks until Release() (or destruction), at most `limit`.
  void Hold(std::chrono::milliseconds limit);
  void Release();

private:
  httplib::Server::Handler recording(httplib::Server::Handler handler);
  void record(const httplib::Request &request);

  Scheme scheme_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = -1;

  mutable std::mutex mu_; // guards requests_ and released_
  std::condition_variable releasedChanged_;
  std::vector<RecordedRequest> requests_;
  bool released_ = false;
};

// A port on 127.0.0.1 on which nothing listens (it was free a moment ago).
int UnusedPort();

} // namespace orvex::testing
