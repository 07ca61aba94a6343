/*
 * Runs the server side of HTTP/2 connections with nghttp2 over OpenSSL. One loop per connection
 * feeds decrypted bytes into the session, whose callbacks collect a stream's head and body and
 * queue its id once the body has ended; the loop then submits the answers that are due and writes
 * out what the session wants to send. Requests and finished bodies are reported to the LoadServer,
 * which the connections share, while streams and queue belong to the connection's own thread and
 * need no lock. OfferHttp2 has to be applied to the context before a handshake, SpeaksHttp2 asked
 * after it, and ServeHttp2 called when the answer is yes.
 */
#include "h2_exchange.hpp"

#include "load_server.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <nghttp2/nghttp2.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>

namespace orvex::bench {
namespace {

// As common servers offer; the client under test keeps fewer streams open.
constexpr std::uint32_t MaxStreams = 100;
constexpr std::int32_t StreamWindow = 1 << 20;
// Shared by all streams of a connection: 16 MiB holds 16 full stream windows of 1 MiB, so with
// more large bodies than that in flight this limit binds first.
constexpr std::int32_t ConnectionWindow = 16 << 20;
constexpr int IdleMilliseconds = 75 * 1000;

// ALPN wire format: a length byte before each name, in order of preference. The literal's closing
// NUL is not part of the list, hence the `sizeof - 1` where it is used.
constexpr unsigned char Protocols[] = "\x02h2\x08http/1.1";

// Takes the first entry of Protocols that the client offers too, so h2 wins when both sides know
// both. Without a common entry the handshake goes on with no protocol chosen, and the connection
// is then served as HTTP/1.1. The chosen name points into static storage, so it outlives the
// callback.
int selectProtocol(SSL *, const unsigned char **out, unsigned char *outLength,
                   const unsigned char *offered, unsigned offeredLength, void *) {
  unsigned char *chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLength, Protocols, sizeof Protocols - 1, offered,
                            offeredLength) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// One request stream: its head, then its body as it arrives.
struct Stream {
  std::string method, path, authorization, contentType;
  // Empty until the head is complete. A set body also marks the stream as counted by
  // beginRequest(), which closeStream() relies on.
  std::optional<UploadBody> body;
  bool ended = false;       // the whole body arrived
  bool unavailable = false; // answered 503: the API was unavailable when its head came
};

// Owns the nghttp2 session but neither the socket nor the SSL object, which the caller releases.
// The session keeps `this` as its user data, so the object must stay where it is while the session
// lives.
class Connection {
public:
  Connection(LoadServer &server, int fd, SSL *ssl) : server_(server), fd_(fd), ssl_(ssl) {}
  // Streams still open when the connection ends are closed here, so their requests leave the
  // in-flight count. Those that onClose() handled are already out of the map and are not counted
  // twice.
  ~Connection() {
    if (session_ != nullptr) {
      nghttp2_session_del(session_);
    }
    for (auto &[id, stream] : streams_) {
      closeStream(stream);
    }
  }

  void run() {
    nghttp2_session_callbacks *callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) {
      return;
    }
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onClose);
    const int made = nghttp2_session_server_new(&session_, callbacks, this);
    // The session has its own copy of the callbacks, so this object can go whether or not the
    // session was made.
    nghttp2_session_callbacks_del(callbacks);
    if (made != 0) {
      return;
    }
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, MaxStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, StreamWindow},
    };
    // Only queued here; the first flush() sends it, before anything is read.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    // Stream id 0 means the connection as a whole. The initial window setting above covers streams
    // only, so without this call the connection would keep the protocol's default of 65535 bytes.
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, ConnectionWindow);
    char buffer[64 * 1024];
    for (;;) {
      // Answers are submitted before the flush, so they leave in this round and do not wait behind
      // the poll below.
      answerDue();
      if (!flush()) {
        return;
      }
      if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
        closeGracefully();
        return;
      }
      // Bytes that OpenSSL has already decrypted no longer show up in poll(); waiting while some
      // are pending could stall until the timeout.
      if (SSL_pending(ssl_) == 0) {
        pollfd readable{fd_, POLLIN, 0};
        const int ready = ::poll(&readable, 1, waitMilliseconds());
        if (ready < 0 && errno == EINTR) {
          continue;
        }
        if (ready < 0 || (ready == 0 && due_.empty())) {
          return; // silent too long
        }
        // The wait was cut short for a due answer, not for silence: go round again and send it.
        if (ready == 0) {
          continue;
        }
      }
      const int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n <= 0 || nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t *>(buffer),
                                             static_cast<std::size_t>(n)) < 0) {
        return;
      }
    }
  }

private:
  static Connection &of(void *self) { return *static_cast<Connection *>(self); }

  // As servers close after a GOAWAY: what the client still sends (the streams the GOAWAY refused)
  // is read and dropped for a while, so the kernel does not answer it with a reset that would
  // discard the answers the client has not read yet.
  void closeGracefully() {
    SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
    // One deadline for the whole drain, so a client that keeps sending cannot extend it.
    const auto until = Clock::now() + std::chrono::seconds(2);
    char buffer[16 * 1024];
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      pollfd readable{fd_, POLLIN, 0};
      // Read from the socket directly: the bytes are dropped, so there is no need to decrypt them.
      if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0 ||
          ::recv(fd_, buffer, sizeof buffer, 0) <= 0) {
        return;
      }
    }
  }

  // Null for stream 0, which carries connection-wide frames such as SETTINGS, and for streams
  // already closed. The pointer holds until the stream is erased.
  Stream *find(std::int32_t id) {
    const auto found = streams_.find(id);
    return found == streams_.end() ? nullptr : &found->second;
  }

  // Trailers arrive as HEADERS of another category and must not open a stream.
  static int onBeginHeaders(nghttp2_session *, const nghttp2_frame *frame, void *self) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      of(self).streams_.try_emplace(frame->hd.stream_id);
    }
    return 0;
  }

  static int onHeader(nghttp2_session *, const nghttp2_frame *frame, const uint8_t *name,
                      std::size_t nameLength, const uint8_t *value, std::size_t valueLength,
                      uint8_t, void *self) {
    Stream *stream = of(self).find(frame->hd.stream_id);
    if (stream == nullptr || stream->body) {
      return 0; // trailers
    }
    const std::string_view key(reinterpret_cast<const char *>(name), nameLength);
    const std::string text(reinterpret_cast<const char *>(value), valueLength);
    if (key == ":method") {
      stream->method = text;
    } else if (key == ":path") {
      stream->path = text;
    } else if (key == "authorization") {
      stream->authorization = text;
    } else if (key == "content-type") {
      stream->contentType = text;
    }
    return 0;
  }

  // For HEADERS this runs after the last onHeader() of the block, so the head's fields are
  // complete when the body is built from them. A request without a body has END_STREAM on its
  // HEADERS and passes through both blocks below in one call.
  static int onFrame(nghttp2_session *, const nghttp2_frame *frame, void *self) {
    Connection &connection = of(self);
    Stream *stream = connection.find(frame->hd.stream_id);
    if (stream == nullptr) {
      return 0;
    }
    // A stream above the GOAWAY's last one is refused once the GOAWAY goes out, however much of
    // it came first: the client sends it again, so it is not taken here.
    if (connection.lastTaken_ > 0 && frame->hd.stream_id > connection.lastTaken_) {
      return 0;
    }
    if (frame->hd.type == NGHTTP2_HEADERS && !stream->body) {
      stream->body.emplace(stream->method, stream->path, stream->authorization, stream->contentType,
                           connection.server_.apiKey());
      connection.server_.beginRequest(stream->body->refused());
      connection.maybeGoAway(frame->hd.stream_id);
      stream->unavailable = connection.server_.unavailable();
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && stream->body && !stream->ended) {
      stream->ended = true;
      // Recorded when the last byte is in, not when the answer goes out, so arrival times do not
      // include answerDelay. A refused request was already counted by beginRequest().
      if (stream->unavailable) {
        connection.server_.countUnavailable();
      } else if (!stream->body->refused()) {
        connection.server_.record(stream->body->finish(), true);
      }
      // Queues the id, not a pointer: the stream may be reset and erased before its answer is due.
      connection.due_.push_back(
          {Clock::now() + connection.server_.options().answerDelay, frame->hd.stream_id});
    }
    return 0;
  }

  // Refused and unavailable streams are fed as well; a stream past the GOAWAY has no body, and its
  // data is dropped.
  static int onData(nghttp2_session *, uint8_t, std::int32_t id, const uint8_t *data,
                    std::size_t length, void *self) {
    Stream *stream = of(self).find(id);
    if (stream != nullptr && stream->body) {
      stream->body->feed(std::string_view(reinterpret_cast<const char *>(data), length));
    }
    return 0;
  }

  static int onClose(nghttp2_session *, std::int32_t id, uint32_t, void *self) {
    Connection &connection = of(self);
    const auto found = connection.streams_.find(id);
    if (found != connection.streams_.end()) {
      connection.closeStream(found->second);
      connection.streams_.erase(found);
    }
    return 0;
  }

  // Balances beginRequest() with one endRequest(). A stream without a body was never counted, so
  // it has nothing to undo.
  void closeStream(Stream &stream) {
    if (!stream.body) {
      return;
    }
    if (!stream.ended && !stream.body->refused()) {
      server_.record({}, false); // reset before its body ended
    }
    server_.endRequest();
  }

  // The first connection of the run that reaches the stream count says GOAWAY: its streams so
  // far are served, later ones are refused.
  void maybeGoAway(std::int32_t id) {
    const long after = server_.options().goawayAfter;
    // The count moves only when goawayAfter is positive, and the test is for equality, so it
    // matches once per connection. With goawayAfter 3 and streams 1, 3 and 5, the head of stream 5
    // triggers it, lastTaken_ becomes 5 and stream 7 is ignored.
    if (after <= 0 || ++begun_ != after) {
      return;
    }
    // One flag for the whole process; exchange() lets a single connection win when several threads
    // get here together.
    static std::atomic<bool> sent{false};
    if (!sent.exchange(true)) {
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR, nullptr, 0);
      lastTaken_ = id;
    }
  }

  // Answers every stream whose delay is over; one delay for all, so the oldest is first.
  void answerDue() {
    const auto now = Clock::now();
    while (!due_.empty() && due_.front().first <= now) {
      const std::int32_t id = due_.front().second;
      due_.pop_front();
      const Stream *stream = find(id);
      if (stream == nullptr) {
        continue;
      }
      // Unavailable outranks refused, so a wrong key gets 503 during an outage. The body is set
      // for every queued stream, because onFrame() queues none without one.
      const char *status = stream->unavailable ? "503" : stream->body->refused() ? "401" : "200";
      const std::string retryAfter = std::to_string(server_.options().retryAfterSeconds);
      // The numbers are lengths without a NUL: 7 for ":status", 3 for the code, 14 for
      // "content-length". nghttp2 copies names and values here, so the local strings may end with
      // this round.
      const nghttp2_nv head[] = {
          {const_cast<uint8_t *>(reinterpret_cast<const uint8_t *>(":status")),
           const_cast<uint8_t *>(reinterpret_cast<const uint8_t *>(status)), 7, 3,
           NGHTTP2_NV_FLAG_NONE},
          {const_cast<uint8_t *>(reinterpret_cast<const uint8_t *>("content-length")),
           const_cast<uint8_t *>(reinterpret_cast<const uint8_t *>("0")), 14, 1,
           NGHTTP2_NV_FLAG_NONE},
          {const_cast<uint8_t *>(reinterpret_cast<const uint8_t *>("retry-after")),
           const_cast<uint8_t *>(reinterpret_cast<const uint8_t *>(retryAfter.data())), 11,
           retryAfter.size(), NGHTTP2_NV_FLAG_NONE},
      };
      const bool withRetryAfter = stream->unavailable && server_.options().retryAfterSeconds > 0;
      // retry-after stands last, so passing 2 instead of 3 entries leaves it out. Without a data
      // provider the head also ends the stream.
      nghttp2_submit_response(session_, id, head, std::size(head) - (withRetryAfter ? 0 : 1),
                              nullptr);
    }
  }

  int waitMilliseconds() const {
    if (due_.empty()) {
      return IdleMilliseconds;
    }
    // Rounded up: with 0.4 ms left, rounding down would give 0 and the loop would spin until the
    // answer is due.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(due_.front().first - Clock::now());
    // An overdue answer gives a negative rest, which poll() would take as waiting without limit.
    return static_cast<int>(std::max<long>(0, left.count()));
  }

  bool flush() {
    for (;;) {
      const uint8_t *data = nullptr;
      // The session hands out one piece at a time, valid until the next call, so each is written
      // before the next is asked for; 0 means nothing is left.
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        return false;
      }
      if (n == 0) {
        return true;
      }
      if (SSL_write(ssl_, data, static_cast<int>(n)) <= 0) {
        return false;
      }
    }
  }

  LoadServer &server_;
  const int fd_;
  SSL *const ssl_;
  nghttp2_session *session_ = nullptr;
  std::map<std::int32_t, Stream> streams_;
  long begun_ = 0;             // streams whose head arrived
  std::int32_t lastTaken_ = 0; // the last stream a GOAWAY of this connection takes
  std::deque<std::pair<Clock::time_point, std::int32_t>> due_;
};

} // namespace

void OfferHttp2(SSL_CTX *tls) {
  SSL_CTX_set_alpn_select_cb(tls, selectProtocol, nullptr);
}

bool SpeaksHttp2(SSL *ssl) {
  const unsigned char *protocol = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(ssl, &protocol, &length);
  // Without an agreed protocol the length is 0, and the comparison is not reached with a null
  // pointer.
  return length == 2 && std::memcmp(protocol, "h2", 2) == 0;
}

void ServeHttp2(LoadServer &server, int fd, SSL *ssl) {
  Connection(server, fd, ssl).run();
}

} // namespace orvex::bench
