/*
 * Accepts connections on a loopback port, serves each on a thread of its own and checks the
 * uploads against registered expectations. acceptLoop() hands a socket to serve(), which does the
 * TLS handshake if there is one and runs either the HTTP/2 code or an Exchange for HTTP/1.1. Both
 * report through beginRequest(), record() and endRequest(), and the waiting methods wake on what
 * record() stores. Figures, expectations, arrivals and the set of open sockets are shared by these
 * threads under mu_. Connection threads are detached, so stop() waits for the set of sockets to
 * become empty before the server may go.
 */
#include "load_server.hpp"

#include "h2_exchange.hpp"
#include "upload_body.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace orvex::bench {
namespace {

// Bound for a head or a line that has not ended yet; beyond it the connection is given up.
constexpr std::size_t kHeadLimit = 64 * 1024;
// Has to hold the read buffers on the stack, 64 KiB in Exchange::fill() and in the HTTP/2 loop,
// plus what OpenSSL and nghttp2 need. Larger buffers there call for a larger stack here.
constexpr std::size_t kConnectionStack = 256 * 1024;
// Like a production server's keep-alive limit; long enough never to show in a run.
constexpr int kIdleSeconds = 75;

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  // Takes unsigned char because std::tolower is undefined for negative values, which bytes above
  // 127 would be as plain char.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

struct RequestHead {
  std::string method;
  std::string path;
  std::string version;
  std::map<std::string, std::string> headers; // names in lower case

  // A missing header and an empty one look the same to the caller.
  std::string header(const std::string &name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
};

// Splits at the first two spaces: for "POST /a HTTP/1.1" they are at 4 and 7, giving "POST", "/a"
// and "HTTP/1.1". With no space at all, first + 1 wraps to 0 and the second search finds nothing
// either, so the check below catches both cases.
std::optional<RequestHead> parseHead(std::string_view text) {
  RequestHead head;
  const auto lineEnd = text.find("\r\n");
  const std::string_view requestLine = text.substr(0, lineEnd);
  const auto first = requestLine.find(' ');
  const auto second = requestLine.find(' ', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) {
    return std::nullopt;
  }
  head.method = requestLine.substr(0, first);
  head.path = requestLine.substr(first + 1, second - first - 1);
  head.version = requestLine.substr(second + 1);
  std::size_t start = lineEnd == std::string_view::npos ? text.size() : lineEnd + 2;
  while (start < text.size()) {
    auto end = text.find("\r\n", start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const std::string_view line = text.substr(start, end - start);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      // A repeated header keeps its last value, and a line without a colon is skipped.
      head.headers[lowerCase(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    }
    // After the last line, `end` is the text's size, so this steps past it and ends the loop.
    start = end + 2;
  }
  return head;
}

} // namespace

// One accepted connection: its requests, one after another, until the peer closes.
class Exchange {
public:
  Exchange(LoadServer &server, int fd, SSL *ssl) : server_(server), fd_(fd), ssl_(ssl) {}

  void run() {
    while (handleRequest()) {
    }
  }

private:
  using Sink = std::function<bool(std::string_view)>;

  // Handles one request and tells whether the connection can carry another. The head is judged
  // first, then the body is read to its end, and only then does the answer go out.
  bool handleRequest() {
    // Empty on end of stream, on a read error or timeout, and on a head over the limit.
    const auto text = readHead();
    if (!text) {
      return false;
    }
    const auto head = parseHead(*text);
    if (!head) {
      // A request line that cannot be split counts as a refused request, and the connection closes
      // without an answer.
      server_.beginRequest(true);
      server_.endRequest();
      return false;
    }
    const bool keepAlive =
        head->version == "HTTP/1.1" && lowerCase(head->header("connection")) != "close";
    UploadBody body(head->method, head->path, head->header("authorization"),
                    head->header("content-type"), server_.apiKey());
    server_.beginRequest(body.refused());
    const InFlight answered(server_);
    // Asked before the body is read, so a change during the upload does not alter this request's
    // answer.
    const bool unavailable = server_.unavailable();
    // Such a client holds its body back until it sees this line, so it must go out before
    // readBody().
    if (lowerCase(head->header("expect")) == "100-continue" &&
        !writeAll("HTTP/1.1 100 Continue\r\n\r\n")) {
      return false;
    }
    // false when the body ended early or the connection broke
    const bool whole = readBody(*head, [&](std::string_view bytes) {
      body.feed(bytes);
      return true;
    });
    std::string response;
    if (unavailable) {
      server_.countUnavailable();
      response = "HTTP/1.1 503 Service Unavailable\r\n";
      if (const int seconds = server_.options().retryAfterSeconds; seconds > 0) {
        response += "Retry-After: " + std::to_string(seconds) + "\r\n";
      }
    } else {
      if (!body.refused()) {
        // Before the delay below, so the arrival time is that of the body's end; a body cut short
        // is counted as incomplete.
        server_.record(body.finish(), whole);
      }
      response = body.refused() ? "HTTP/1.1 401 Unauthorized\r\n" : "HTTP/1.1 200 OK\r\n";
    }
    response +=
        keepAlive ? "Content-Length: 0\r\n\r\n" : "Content-Length: 0\r\nConnection: close\r\n\r\n";
    if (whole && server_.options().answerDelay.count() > 0) {
      std::this_thread::sleep_for(server_.options().answerDelay);
    }
    // After a body cut short there is no known start for a next request, so no answer is sent and
    // the connection ends.
    return whole && writeAll(response) && keepAlive;
  }

  // Reads what the peer sends next into buffer_; false on end of stream or error.
  bool fill() {
    // Starts over only when everything is consumed; otherwise new bytes are appended behind the
    // unread ones, which keep their positions.
    if (start_ > 0 && start_ == buffer_.size()) {
      buffer_.clear();
      start_ = 0;
    }
    char chunk[64 * 1024];
    const ssize_t n = readSome(chunk, sizeof chunk);
    if (n <= 0) {
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  ssize_t readSome(char *data, std::size_t length) {
    if (ssl_ != nullptr) {
      const int n = SSL_read(ssl_, data, static_cast<int>(length));
      return n > 0 ? n : -1;
    }
    for (;;) {
      const ssize_t n = ::recv(fd_, data, length, 0);
      if (n >= 0 || errno != EINTR) {
        return n;
      }
    }
  }

  bool writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n;
      if (ssl_ != nullptr) {
        n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      } else {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; by default SIGPIPE
        // would end the process.
        n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
          continue;
        }
      }
      if (n <= 0) {
        return false;
      }
      // send() may take only a part; the loop goes on with the rest.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The request line and headers, without the blank line that ends them.
  std::optional<std::string> readHead() {
    for (;;) {
      // Searches again from start_ after every read, because the four bytes of the mark can be
      // split between two reads.
      const auto end = buffer_.find("\r\n\r\n", start_);
      if (end != std::string::npos) {
        std::string head = buffer_.substr(start_, end - start_);
        // Skips the blank line; body bytes that came along stay in the buffer for readBody().
        start_ = end + 4;
        return head;
      }
      // Checked before reading, so the buffer can pass the limit by up to one chunk of 64 KiB.
      if (buffer_.size() - start_ > kHeadLimit || !fill()) {
        return std::nullopt;
      }
    }
  }

  // Exactly `length` bytes to `sink`, buffered ones first.
  bool readExact(std::uint64_t length, const Sink &sink) {
    while (length > 0) {
      // Reads only when nothing is buffered. With 10 bytes wanted and 4 at hand, it passes on 4,
      // reads, then passes on 6; whatever is beyond that stays for the next request.
      if (start_ == buffer_.size() && !fill()) {
        return false;
      }
      const std::size_t take = std::min<std::uint64_t>(length, buffer_.size() - start_);
      if (!sink(std::string_view(buffer_).substr(start_, take))) {
        return false;
      }
      start_ += take;
      length -= take;
    }
    return true;
  }

  std::optional<std::string> readLine() {
    for (;;) {
      const auto end = buffer_.find("\r\n", start_);
      if (end != std::string::npos) {
        std::string line = buffer_.substr(start_, end - start_);
        start_ = end + 2;
        return line;
      }
      if (buffer_.size() - start_ > kHeadLimit || !fill()) {
        return std::nullopt;
      }
    }
  }

  bool readBody(const RequestHead &head, const Sink &sink) {
    // Chunked encoding takes precedence; Content-Length is then not looked at.
    if (lowerCase(head.header("transfer-encoding")).find("chunked") != std::string::npos) {
      for (;;) {
        const auto sizeLine = readLine();
        if (!sizeLine) {
          return false;
        }
        // Parsing stops at the first character that is no hex digit, so an extension is ignored:
        // "1a;x" gives 26.
        const std::uint64_t size = std::strtoull(sizeLine->c_str(), nullptr, 16);
        if (size == 0) {
          break;
        }
        // Each chunk's data is followed by an empty line. A line with content and a failed read
        // both compare unequal to the empty string, so either ends the body as incomplete.
        if (!readExact(size, sink) || readLine() != std::string()) {
          return false;
        }
      }
      for (;;) { // trailers up to the blank line
        const auto trailer = readLine();
        if (!trailer) {
          return false;
        }
        if (trailer->empty()) {
          return true;
        }
      }
    }
    const std::string length = head.header("content-length");
    // Without a length there is no body, and readExact() succeeds at once without reading.
    return readExact(length.empty() ? 0 : std::strtoull(length.c_str(), nullptr, 10), sink);
  }

  LoadServer &server_;
  int fd_;
  SSL *ssl_;
  std::string buffer_;
  std::size_t start_ = 0; // first unconsumed byte of buffer_
};

Result<std::unique_ptr<LoadServer>> LoadServer::Start(std::string apiKey, SSL_CTX *tls,
                                                      ServerOptions options) {
  // HTTP/2 is chosen by ALPN during the TLS handshake, so without TLS there would be no way to
  // select it.
  if (options.http2) {
    if (tls == nullptr) {
      return fail("HTTP/2 is offered over TLS only");
    }
    OfferHttp2(tls);
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return failErrno("socket", errno);
  }
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The port stays 0, so the kernel picks a free one; getsockname() below reads it back for url().
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // A deep accept queue: a burst of connections must not be slowed by SYN retries here. A
  // port bound without listening refuses every connection, as a host whose API is down does.
  if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      (!options.startRefusing && ::listen(fd, 4096) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    // Saved first, because close() may change errno.
    const int code = errno;
    ::close(fd);
    return failErrno("listen on 127.0.0.1", code);
  }
  // From here on the server owns the listening socket, and its destructor closes it.
  std::unique_ptr<LoadServer> server(
      new LoadServer(std::move(apiKey), tls, options, fd, ntohs(address.sin_port)));
  if (!options.startRefusing) {
    server->acceptor_ = std::thread([raw = server.get()] { raw->acceptLoop(); });
  }
  return server;
}

// Starts listening on the port bound in Start(), so clients that were refused reach it at the same
// address. Does nothing when the acceptor already runs or the server is stopping; the lock keeps
// this check and the thread's start in one step with regard to stop().
Status LoadServer::comeBack() {
  const std::lock_guard lock(mu_);
  if (acceptor_.joinable() || stopping_) {
    return {};
  }
  if (::listen(listenFd_, 4096) != 0) {
    return failErrno("listen on 127.0.0.1", errno);
  }
  acceptor_ = std::thread([this] { acceptLoop(); });
  return {};
}

void LoadServer::setUnavailable(bool unavailable) {
  unavailable_ = unavailable;
}

void LoadServer::countUnavailable() {
  const std::lock_guard lock(mu_);
  ++figures_.unavailable;
}

std::vector<Clock::time_point> LoadServer::requestTimes() const {
  const std::lock_guard lock(mu_);
  return requestTimes_;
}

std::vector<Clock::time_point> LoadServer::arrivalTimes() const {
  const std::lock_guard lock(mu_);
  std::vector<Clock::time_point> times;
  times.reserve(arrivals_.size());
  for (const auto &[key, time] : arrivals_) {
    times.push_back(time);
  }
  // The map is ordered by key, not by time.
  std::sort(times.begin(), times.end());
  return times;
}

LoadServer::LoadServer(std::string apiKey, SSL_CTX *tls, ServerOptions options, int listenFd,
                       int port)
    : apiKey_(std::move(apiKey)), tls_(tls), options_(options), listenFd_(listenFd), port_(port) {}

LoadServer::~LoadServer() {
  stop();
  ::close(listenFd_);
}

std::string LoadServer::url() const {
  return std::string(tls_ != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void LoadServer::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        continue;
      }
      return; // the socket was shut down by stop()
    }
    {
      const std::lock_guard lock(mu_);
      // stop() sets the flag and shuts down the known sockets under the same lock, so a connection
      // is either in the set by then or dropped here.
      if (stopping_) {
        ::close(fd);
        return;
      }
      // Entered before its thread exists, so stop() also waits for a thread that is only just
      // starting.
      connections_.insert(fd);
      ++figures_.accepted;
      figures_.peakConnections =
          std::max(figures_.peakConnections, static_cast<long>(connections_.size()));
    }
    // A thread per connection that blocks in read: idle keep-alive connections cost nothing,
    // and no client waits for another's connection to finish.
    struct Start {
      LoadServer *server;
      int fd;
    };
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kConnectionStack);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    // On the heap, because this round of the loop may be over before the thread reads it. The new
    // thread takes ownership; if none was created, it is deleted below.
    auto *start = new Start{this, fd};
    const int created = pthread_create(
        &thread, &attributes,
        [](void *argument) -> void * {
          const std::unique_ptr<Start> start(static_cast<Start *>(argument));
          start->server->serve(start->fd);
          return nullptr;
        },
        start);
    pthread_attr_destroy(&attributes);
    if (created != 0) {
      delete start;
      const std::lock_guard lock(mu_);
      connections_.erase(fd);
      ::close(fd);
    }
  }
}

void LoadServer::serve(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Makes a blocked read fail after 75 s without data, which ends an idle connection and also
  // bounds the handshake.
  const timeval idle{kIdleSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  SSL *ssl = nullptr;
  if (tls_ != nullptr) {
    ssl = SSL_new(tls_);
    if (ssl != nullptr) {
      SSL_set_fd(ssl, fd);
    }
  }
  if (tls_ == nullptr) {
    // Without TLS there is no ALPN, so it is plain HTTP/1.1.
    Exchange(*this, fd, nullptr).run();
  } else if (ssl != nullptr && SSL_accept(ssl) == 1) {
    if (SpeaksHttp2(ssl)) {
      {
        const std::lock_guard lock(mu_);
        ++figures_.http2;
      }
      ServeHttp2(*this, fd, ssl);
    } else {
      Exchange(*this, fd, ssl).run();
    }
  }
  // Also reached after a failed SSL_new() or handshake; SSL_free() accepts null.
  SSL_free(ssl);
  const std::lock_guard lock(mu_);
  connections_.erase(fd); // before close, so stop() never shuts down a reused number
  ::close(fd);
  // Still under mu_: once stop() sees the set empty the server may be destroyed, and the lock
  // holds it back until this thread is done with the condition variable.
  changed_.notify_all();
}

void LoadServer::expect(const std::string &key, Expectation expectation) {
  const std::lock_guard lock(mu_);
  expected_[key] = std::move(expectation);
}

void LoadServer::beginRequest(bool refused) {
  const std::lock_guard lock(mu_);
  ++figures_.requests;
  requestTimes_.push_back(Clock::now());
  // Adds 1 for a refused request, 0 otherwise.
  figures_.refused += refused;
  figures_.peakInFlight = std::max(figures_.peakInFlight, ++inFlight_);
}

void LoadServer::endRequest() {
  const std::lock_guard lock(mu_);
  --inFlight_;
}

// Puts an upload into exactly one count, tested in this order: incomplete, unexpected, corrupted,
// duplicate, delivered. Only the last one stores an arrival, so arrivals_ holds expected keys
// alone, each with its first correct upload.
void LoadServer::record(const ReceivedUpload &upload, bool whole) {
  // Taken before the lock, so waiting for other threads does not make the arrival look later.
  const auto now = Clock::now();
  const std::lock_guard lock(mu_);
  if (!whole) {
    ++figures_.incomplete;
    return;
  }
  const auto found = expected_.find(upload.key);
  if (upload.key.empty() || found == expected_.end()) {
    ++figures_.unexpected;
    return;
  }
  const Expectation &want = found->second;
  // For a PDF, both the incident id sent with it and the one derived from its name must match the
  // expectation.
  if (upload.digest != want.digest || upload.size != want.size ||
      (upload.pdf &&
       (upload.incidentId != want.incidentId || PdfIncidentId(upload.key) != want.incidentId))) {
    ++figures_.corrupted;
    return;
  }
  // Tested after the content, so a damaged repeat counts as corrupted, not as a duplicate.
  if (arrivals_.contains(upload.key)) {
    ++figures_.duplicates;
    return;
  }
  arrivals_[upload.key] = now;
  ++figures_.delivered;
  // The times are taken outside the lock, so a thread with an earlier one can get here later; max
  // keeps the figure from going back.
  figures_.lastArrival = std::max(figures_.lastArrival, now);
  changed_.notify_all();
}

ServerFigures LoadServer::figures() const {
  const std::lock_guard lock(mu_);
  return figures_;
}

std::size_t LoadServer::expectedCount() const {
  const std::lock_guard lock(mu_);
  return expected_.size();
}

std::optional<Clock::time_point> LoadServer::waitForArrival(const std::string &key,
                                                            Clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  // Returns at once for a key that has already arrived; on timeout the lookup below finds nothing
  // and gives an empty result.
  changed_.wait_until(lock, deadline, [&] { return arrivals_.contains(key); });
  const auto found = arrivals_.find(key);
  if (found == arrivals_.end()) {
    return std::nullopt;
  }
  return found->second;
}

bool LoadServer::waitForAll(Clock::time_point deadline, const std::function<bool()> &giveUp) const {
  std::unique_lock lock(mu_);
  for (;;) {
    // Comparing sizes is enough, because record() stores only keys that are in expected_.
    if (arrivals_.size() == expected_.size()) {
      return true;
    }
    if (Clock::now() >= deadline) {
      return false;
    }
    // giveUp() is the caller's code: run without the lock, it may call this server's methods, and
    // uploads can be recorded meanwhile.
    lock.unlock();
    const bool stop = giveUp();
    lock.lock();
    if (stop) {
      // The last upload may have come in while the lock was released.
      return arrivals_.size() == expected_.size();
    }
    // At most 50 ms, so giveUp() is asked regularly even when nothing arrives.
    changed_.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(50)));
  }
}

void LoadServer::stop() {
  {
    const std::lock_guard lock(mu_);
    // The destructor calls this too, so a repeated call has to return here.
    if (stopping_) {
      return;
    }
    stopping_ = true;
    // Shutting down wakes threads blocked in a read; closing the descriptor stays with serve(),
    // which owns it.
    for (const int fd : connections_) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  ::shutdown(listenFd_, SHUT_RDWR);
  std::thread acceptor;
  {
    const std::lock_guard lock(mu_); // comeBack() may have started it
    // Moved out under the lock but joined without it: acceptLoop() takes mu_ itself, so joining
    // while holding it could deadlock.
    acceptor = std::move(acceptor_);
  }
  if (acceptor.joinable()) {
    acceptor.join();
  }
  std::unique_lock lock(mu_);
  for (const int fd : connections_) { // accepted between the two steps above
    ::shutdown(fd, SHUT_RDWR);
  }
  // Detached threads cannot be joined; each removes its socket as its last step, so an empty set
  // means all are finished.
  changed_.wait(lock, [this] { return connections_.empty(); });
}

} // namespace orvex::bench
