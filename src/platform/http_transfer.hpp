// What the HTTP client keeps of a transfer, and the callbacks curl calls: shared by the
// client's two source files, and by nothing else.
#pragma once

#include "platform/http_client.hpp"
#include "platform/tcp.hpp"

#include <curl/curl.h>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::http {

struct EasyDeleter {
  void operator()(CURL *easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM *multi) const { curl_multi_cleanup(multi); }
};
struct ShareDeleter {
  void operator()(CURLSH *share) const { curl_share_cleanup(share); }
};
struct SlistDeleter {
  void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// The proxy curl takes from the environment for `url`, by curl's rules (<scheme>_proxy, its
// upper-case form except HTTP_PROXY, then all_proxy and ALL_PROXY; none when no_proxy or
// NO_PROXY exempts the host by name, by domain suffix or with "*"), password masked; empty when
// there is none.
std::string proxyFor(std::string_view url);

// The seconds of a "Retry-After: <digits>" header line (any letter case, as HTTP/2 sends it).
std::optional<std::chrono::seconds> retryAfterSeconds(std::string_view line);

struct Client::Handles {
  std::unique_ptr<CURLM, MultiDeleter> multi;
  // New connections resume TLS sessions and skip name lookups that an earlier one made.
  std::unique_ptr<CURLSH, ShareDeleter> share;
  std::vector<EasyHandle> idle; // reset handles kept for the next requests
};

struct Client::Transfer {
  // Where the exchange stands, and so which limit bounds it now.
  enum class Stage {
    Connecting, // opening a connection: curl's own connect limit
    Sending,    // request on its way: the stall limit, from the last byte that moved
    Awaiting,   // whole body delivered: the answer limit, from the moment it was
    Answered,   // a final status arrived: the stall limit while its body is read
  };

  Client *client = nullptr;
  RequestId id = 0;
  EasyHandle easy;
  HeaderList headers;
  Request request;
  std::uint64_t size = 0;   // of the body
  std::uint64_t offset = 0; // next body byte curl asks for
  std::optional<Error> sourceError;
  std::optional<Error> socketError; // the loop could not watch the connection
  std::string responseBody;
  long status = 0;
  std::optional<std::chrono::seconds> retryAfter; // of the latest header block
  bool finalAnswer = false; // a non-1xx header block ended: the server has answered
  bool resent = false;      // sent again once, after a kept-alive connection had closed
  char errorText[CURL_ERROR_SIZE] = {};
  Completion done;

  Stage stage = Stage::Connecting;
  std::uint64_t written = 0;              // body bytes curl has passed on
  std::uint64_t mark = 0;                 // the connection's written count after the latest ones
  std::uint64_t delivered = 0;            // body bytes the server's side has acknowledged
  std::uint64_t received = 0;             // answer bytes read
  EventLoop::Clock::time_point lastMoved; // when either count last grew
  EventLoop::Clock::time_point bodySent;  // when the whole body was delivered
  EventLoop::TimerId check = 0;           // the next look at the limits, while connected
  int socket = -1;                        // of the connection, when it is known

  // Brings the counts up to date; notes when they grew and when the whole body was delivered.
  // The kernel acknowledges a connection's bytes in the order they were written. So this
  // request's body is at the peer once the connection's acknowledged count has reached the
  // mark taken when its last bytes were passed on; until then the bytes written after it are
  // still to go, whatever else (headers, TLS records, other HTTP/2 streams) shares them. Bytes
  // of other streams that the peer acknowledges meanwhile never count for a request whose
  // bytes are all acknowledged: a stream the server stopped reading stands still. A connection
  // that carries this request alone (`shared` false) is all this request's: the mark follows
  // its every byte, those curl held back included; a shared one, once this request's body is
  // all with curl, until it stops taking bytes.
  void observe(EventLoop::Clock::time_point now, bool shared) {
    curl_off_t uploaded = 0;
    curl_off_t downloaded = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_SIZE_UPLOAD_T, &uploaded);
    curl_easy_getinfo(easy.get(), CURLINFO_SIZE_DOWNLOAD_T, &downloaded);
    const auto writtenNow = static_cast<std::uint64_t>(std::max<curl_off_t>(uploaded, 0));
    const std::optional<tcp::Progress> connection = tcp::ProgressOf(socket);
    std::uint64_t pending = 0; // bytes on the connection up to this request's last ones
    if (connection) {
      // Once curl has taken the whole body, part of it may still wait in curl's own buffers:
      // while the connection takes more bytes, the mark follows it.
      if (writtenNow != written || !shared ||
          (writtenNow >= size && connection->written() > mark)) {
        mark = connection->written();
      }
      pending = mark > connection->acknowledged ? mark - connection->acknowledged : 0;
    }
    written = writtenNow;
    const std::uint64_t deliveredNow = written > pending ? written - pending : 0;
    const auto receivedNow = static_cast<std::uint64_t>(std::max<curl_off_t>(downloaded, 0));
    if (deliveredNow != delivered || receivedNow != received) {
      delivered = deliveredNow;
      received = receivedNow;
      lastMoved = now;
    }
    if (stage == Stage::Sending && written >= size && pending == 0) {
      stage = Stage::Awaiting;
      bodySent = now;
    }
  }
};

// The C callbacks curl calls; they reach the client through their user pointers. None of them
// calls back into curl: whatever has to end a transfer happens once curl has returned.
struct ClientCallbacks {
  static int onSocket(CURL *easy, curl_socket_t socket, int what, void *self, void *);
  static int onTimer(CURLM *, long timeoutMs, void *self);
  static curl_socket_t openSocket(void *data, curlsocktype, curl_sockaddr *address);
  static int closeSocket(void *self, curl_socket_t socket);
  static int onConnected(void *data, char *peerAddress, char *, int peerPort, int localPort);
  static std::size_t readBody(char *buffer, std::size_t size, std::size_t count, void *data);
  static int seekBody(void *data, curl_off_t offset, int origin);
  static std::size_t appendBody(char *data, std::size_t size, std::size_t count, void *self);
  static std::size_t onHeaderLine(char *data, std::size_t size, std::size_t count, void *self);
  // Not a callback: whether a failed transfer met a kept-alive connection that the server had
  // closed before any byte of an answer came (then it is sent again, once).
  static bool closedBeforeAnswer(const Client::Transfer &transfer, CURLcode result);
};

} // namespace orvex::http
