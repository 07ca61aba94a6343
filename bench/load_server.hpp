// The incident API as the benchmark needs it: a loopback HTTP or HTTPS server that checks
// every upload against what was written, counts connections and requests, and notes when each
// upload arrived. Bodies are digested as they stream in, never held whole.
#pragma once

#include "platform/error.hpp"
#include "upload_body.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <openssl/ssl.h>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orvex::bench {

using Clock = std::chrono::steady_clock;

// One upload the server should see exactly once. JSON records are keyed by their incidentId
// (or caseNumber, for a document sent as it was read), PDFs by their file name.
struct Expectation {
  std::string digest; // SHA-256 of the JSON body, or of the PDF's file part
  std::uint64_t size = 0;
  std::string incidentId; // the form's incidentId field, for PDFs
};

struct ServerFigures {
  long accepted = 0;        // TCP connections accepted
  long peakConnections = 0; // open at the same time
  long requests = 0;        // requests whose head was read
  long delivered = 0;       // expected uploads that arrived intact, each counted once
  long duplicates = 0;      // intact uploads that had arrived before
  long corrupted = 0;       // an expected key with the wrong bytes, size or form fields
  long unexpected = 0;      // a whole body with a key nobody wrote, or that cannot be parsed
  long incomplete = 0;      // the client went away before its body ended (an abandoned attempt)
  long refused = 0;         // wrong method, path or Authorization
  long peakInFlight = 0;    // requests whose head was read and whose answer had not gone out
  long http2 = 0;           // of the connections accepted, those that spoke HTTP/2
  long unavailable = 0;     // requests answered 503 while the API was unavailable
  Clock::time_point lastArrival{};
};

struct ServerOptions {
  // How long each answer waits after the whole body arrived, as an API far away would.
  std::chrono::milliseconds answerDelay{0};
  // Offer HTTP/2 in the TLS handshake (ALPN "h2", then "http/1.1"); needs tls.
  bool http2 = false;
  // Over HTTP/2: the first connection sends a GOAWAY once this many of its streams began (0:
  // never); the streams after them are refused, for the client to send on another connection.
  long goawayAfter = 0;
  // Bind the port but refuse connections (no listen) until comeBack(): an API that is down.
  bool startRefusing = false;
  // While unavailable, the Retry-After of each 503 in seconds; 0 for none.
  int retryAfterSeconds = 0;
};

class LoadServer {
public:
  // Listens on 127.0.0.1 at a free port; https with `tls` (not owned), http without.
  static Result<std::unique_ptr<LoadServer>> Start(std::string apiKey, SSL_CTX *tls,
                                                   ServerOptions options = {});
  ~LoadServer();
  LoadServer(const LoadServer &) = delete;
  LoadServer &operator=(const LoadServer &) = delete;

  std::string url() const;

  // Called before the files are written.
  void expect(const std::string &key, Expectation expectation);

  ServerFigures figures() const;
  std::size_t expectedCount() const;
  // When each request's head was read, and when each expected upload first arrived intact.
  std::vector<Clock::time_point> requestTimes() const;
  std::vector<Clock::time_point> arrivalTimes() const;

  // An outage: every request is read and answered 503 until setUnavailable(false).
  void setUnavailable(bool unavailable);
  bool unavailable() const { return unavailable_.load(); }
  // Starts listening on the port bound at Start with `startRefusing`.
  Status comeBack();

  // Waits until the upload with `key` arrived intact or `deadline` passed.
  std::optional<Clock::time_point> waitForArrival(const std::string &key,
                                                  Clock::time_point deadline) const;
  // Waits until every expected upload arrived, `deadline` passed or `giveUp` says so (asked
  // every 50 ms). True when everything arrived.
  bool waitForAll(Clock::time_point deadline, const std::function<bool()> &giveUp) const;

  // Closes the listening socket and every connection, and waits for their threads.
  void stop();

  // For the connections: a request's head was read; its answer went out (or never will); what
  // it delivered once its body ended (`whole` false: it broke off).
  const std::string &apiKey() const { return apiKey_; }
  const ServerOptions &options() const { return options_; }
  void beginRequest(bool refused);
  // A request answered 503 for the outage.
  void countUnavailable();

  void endRequest();
  void record(const ReceivedUpload &upload, bool whole);

private:
  LoadServer(std::string apiKey, SSL_CTX *tls, ServerOptions options, int listenFd, int port);
  void acceptLoop();
  void serve(int fd);

  const std::string apiKey_;
  SSL_CTX *const tls_;
  const ServerOptions options_;
  const int listenFd_;
  const int port_;
  std::thread acceptor_;

  mutable std::mutex mu_; // guards everything below
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::set<int> connections_; // open connection sockets, shut down by stop()
  std::map<std::string, Expectation> expected_;
  std::map<std::string, Clock::time_point> arrivals_;
  ServerFigures figures_;
  long inFlight_ = 0;
  std::vector<Clock::time_point> requestTimes_;
  std::atomic<bool> unavailable_{false};
};

// Ends a request's time in flight when it goes out of scope.
class InFlight {
public:
  explicit InFlight(LoadServer &server) : server_(server) {}
  ~InFlight() { server_.endRequest(); }
  InFlight(const InFlight &) = delete;
  InFlight &operator=(const InFlight &) = delete;

private:
  LoadServer &server_;
};

} // namespace orvex::bench
