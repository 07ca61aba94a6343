#include "platform/http_client.hpp"

#include "platform/tcp.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <mutex>
#include <openssl/x509_vfy.h>
#include <optional>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace orvex::http {
namespace {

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

// curl_global_init is not safe to race with itself or with handle creation.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Error requestError(const std::string &url, std::string_view reason) {
  return Error("Put \"" + url + "\": " + std::string(reason));
}

std::string curlMultiError(std::string_view what, CURLMcode code) {
  return std::string(what) + ": " + curl_multi_strerror(code);
}

bool isValidHeaderText(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// A transfer in flight is looked at this many times per limit, so a limit is noticed at most a
// tenth of it late.
constexpr int ChecksPerLimit = 10;

// "30 s" for whole seconds, "250 ms" otherwise: the limits as configured, in error texts.
std::string durationText(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) {
    return std::to_string(duration.count() / 1000) + " s";
  }
  return std::to_string(duration.count()) + " ms";
}

// The seconds of a "Retry-After: <digits>" header line (any letter case, as HTTP/2 sends it).
std::optional<std::chrono::seconds> retryAfterSeconds(std::string_view line) {
  constexpr std::string_view name = "retry-after:";
  if (line.size() < name.size() ||
      !std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
        return a == static_cast<char>(std::tolower(static_cast<unsigned char>(b)));
      })) {
    return std::nullopt;
  }
  std::string_view value = line.substr(name.size());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
    value.remove_prefix(1);
  }
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())) != 0) {
    value.remove_suffix(1);
  }
  std::int64_t seconds = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (value.empty() || error != std::errc() || end != value.data() + value.size() || seconds < 0) {
    return std::nullopt;
  }
  return std::chrono::seconds(seconds);
}

} // namespace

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
  char errorText[CURL_ERROR_SIZE] = {};
  Completion done;

  Stage stage = Stage::Connecting;
  std::uint64_t delivered = 0;            // body bytes the server's side has acknowledged
  std::uint64_t received = 0;             // answer bytes read
  EventLoop::Clock::time_point lastMoved; // when either count last grew
  EventLoop::Clock::time_point bodySent;  // when the whole body was delivered
  EventLoop::TimerId check = 0;           // the next look at the limits, while connected
  int socket = -1;                        // of the connection, when it is known

  // Brings the counts up to date; notes when they grew and when the whole body was delivered.
  void observe(EventLoop::Clock::time_point now) {
    curl_off_t uploaded = 0;
    curl_off_t downloaded = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_SIZE_UPLOAD_T, &uploaded);
    curl_easy_getinfo(easy.get(), CURLINFO_SIZE_DOWNLOAD_T, &downloaded);
    const auto written = static_cast<std::uint64_t>(std::max<curl_off_t>(uploaded, 0));
    // Over HTTP/1.1 the connection carries this request alone, so what the kernel still holds
    // on it is this request's. Over HTTP/2 it carries many: a stream's own count stands, which
    // the peer's flow control keeps close to what it took.
    long version = CURL_HTTP_VERSION_NONE;
    curl_easy_getinfo(easy.get(), CURLINFO_HTTP_VERSION, &version);
    const std::uint64_t queued =
        version == CURL_HTTP_VERSION_2_0 ? 0 : tcp::UnacknowledgedBytes(socket);
    const std::uint64_t deliveredNow = written > queued ? written - queued : 0;
    const auto receivedNow = static_cast<std::uint64_t>(std::max<curl_off_t>(downloaded, 0));
    if (deliveredNow != delivered || receivedNow != received) {
      delivered = deliveredNow;
      received = receivedNow;
      lastMoved = now;
    }
    if (stage == Stage::Sending && delivered >= size) {
      stage = Stage::Awaiting;
      bodySent = now;
    }
  }
};

// The C callbacks curl calls; they reach the client through their user pointers. None of them
// calls back into curl: whatever has to end a transfer happens once curl has returned.
struct ClientCallbacks {
  static int onSocket(CURL *easy, curl_socket_t socket, int what, void *self, void *) {
    auto *client = static_cast<Client *>(self);
    if (what == CURL_POLL_REMOVE) {
      client->loop_.Unwatch(socket);
      client->sockets_.erase(socket);
      return 0;
    }
    std::uint32_t events = 0;
    if ((what & CURL_POLL_IN) != 0) {
      events |= EPOLLIN;
    }
    if ((what & CURL_POLL_OUT) != 0) {
      events |= EPOLLOUT;
    }
    Status watched;
    if (const auto known = client->sockets_.find(socket); known != client->sockets_.end()) {
      if (known->second == events) {
        return 0;
      }
      watched = client->loop_.Modify(socket, events);
      if (watched) {
        known->second = events;
      }
    } else {
      watched = client->loop_.Watch(socket, events, [client, socket](std::uint32_t ready) {
        int flags = 0;
        if ((ready & (EPOLLIN | EPOLLHUP)) != 0) {
          flags |= CURL_CSELECT_IN;
        }
        if ((ready & EPOLLOUT) != 0) {
          flags |= CURL_CSELECT_OUT;
        }
        if ((ready & EPOLLERR) != 0) {
          flags |= CURL_CSELECT_ERR;
        }
        client->socketAction(socket, flags);
      });
      if (watched) {
        client->sockets_[socket] = events;
      }
    }
    if (!watched) {
      // Only this transfer is concerned: it ends once curl returns. Telling curl of a failure
      // here would abort every transfer of the client.
      Client::Transfer *transfer = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
      if (transfer != nullptr && !transfer->socketError) {
        transfer->socketError = Error::wrap("cannot watch the connection: ", watched.error());
        client->broken_.push_back(transfer->id);
      }
    }
    return 0;
  }

  static int onTimer(CURLM *, long timeoutMs, void *self) {
    auto *client = static_cast<Client *>(self);
    if (client->timer_ != 0) {
      client->loop_.Cancel(client->timer_);
      client->timer_ = 0;
    }
    if (timeoutMs >= 0) {
      client->timer_ = client->loop_.After(std::chrono::milliseconds(timeoutMs), [client] {
        client->timer_ = 0;
        client->socketAction(CURL_SOCKET_TIMEOUT, 0);
      });
    }
    return 0;
  }

  // A new connection is being opened (not one reused): the connect limit applies again.
  static curl_socket_t openSocket(void *data, curlsocktype, curl_sockaddr *address) {
    auto *transfer = static_cast<Client::Transfer *>(data);
    transfer->stage = Client::Transfer::Stage::Connecting;
    transfer->socket = -1;
    transfer->client->stopChecks(*transfer);
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) {
      return CURL_SOCKET_BAD;
    }
    transfer->client->connections_.insert(fd);
    return fd;
  }

  // Connections outlive the transfer that opened them, so this reaches the client.
  static int closeSocket(void *self, curl_socket_t socket) {
    auto *client = static_cast<Client *>(self);
    client->connections_.erase(socket);
    // The number may soon name another descriptor: no transfer may look at it any more.
    for (auto &[id, transfer] : client->transfers_) {
      if (transfer->socket == socket) {
        transfer->socket = -1;
      }
    }
    return ::close(socket);
  }

  // The connection is open (or reused) and the request is about to go out. curl does not say
  // which socket that is, only its ends.
  static int onConnected(void *data, char *peerAddress, char *, int peerPort, int localPort) {
    auto *transfer = static_cast<Client::Transfer *>(data);
    transfer->stage = Client::Transfer::Stage::Sending;
    transfer->delivered = 0;
    transfer->received = 0;
    transfer->lastMoved = EventLoop::Clock::now();
    transfer->socket = -1;
    for (const int socket : transfer->client->connections_) {
      if (tcp::Connects(socket, peerAddress, peerPort, localPort)) {
        transfer->socket = socket;
        break;
      }
    }
    transfer->client->startChecks(*transfer);
    return CURL_PREREQFUNC_OK;
  }

  static std::size_t readBody(char *buffer, std::size_t size, std::size_t count, void *data) {
    auto *transfer = static_cast<Client::Transfer *>(data);
    const Request &request = transfer->request;
    const std::size_t room = size * count;
    if (transfer->offset >= transfer->size || room == 0) {
      return 0;
    }
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(room, transfer->size - transfer->offset));
    std::size_t n = 0;
    if (request.source) {
      auto read = request.source->read(transfer->offset, std::span<char>(buffer, wanted));
      if (!read || *read == 0) {
        transfer->sourceError =
            read ? Error("body source ended before its announced length") : read.error();
        return CURL_READFUNC_ABORT;
      }
      n = std::min(*read, wanted);
    } else {
      std::memcpy(buffer, request.body.data() + transfer->offset, wanted);
      n = wanted;
    }
    transfer->offset += n;
    return n;
  }

  static int seekBody(void *data, curl_off_t offset, int origin) {
    auto *transfer = static_cast<Client::Transfer *>(data);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > transfer->size) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    transfer->offset = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  static std::size_t appendBody(char *data, std::size_t size, std::size_t count, void *self) {
    auto *transfer = static_cast<Client::Transfer *>(self);
    const std::size_t n = size * count;
    const std::size_t room =
        MaxResponseBody - std::min(MaxResponseBody, transfer->responseBody.size());
    transfer->responseBody.append(data, std::min(n, room));
    return n;
  }

  // Notes the status of each header block; a final (non-1xx) block that ended means the answer
  // arrived, whatever happens to its body afterwards.
  static std::size_t onHeaderLine(char *data, std::size_t size, std::size_t count, void *self) {
    auto *transfer = static_cast<Client::Transfer *>(self);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      const auto blank = line.find(' ');
      transfer->status = blank == std::string_view::npos ? 0 : std::atol(line.data() + blank + 1);
      transfer->retryAfter.reset();
    } else if (const auto seconds = retryAfterSeconds(line)) {
      transfer->retryAfter = seconds;
    } else if ((line == "\r\n" || line == "\n") && transfer->status >= 200 &&
               !transfer->finalAnswer) {
      transfer->finalAnswer = true;
      transfer->stage = Client::Transfer::Stage::Answered;
      transfer->lastMoved = EventLoop::Clock::now();
    }
    return size * count;
  }
};

Client::Client(EventLoop &loop, TimeLimits limits, std::size_t maxConnections, std::string caFile)
    : loop_(loop), limits_(limits), maxConnections_(maxConnections), caFile_(std::move(caFile)),
      handles_(std::make_unique<Handles>()) {}

Result<std::unique_ptr<Client>> Client::Create(EventLoop &loop, TimeLimits limits,
                                               std::size_t maxConnections, std::string caFile) {
  initCurlOnce();
  std::unique_ptr<Client> client(new Client(loop, limits, maxConnections, std::move(caFile)));
  Handles &handles = *client->handles_;
  handles.multi.reset(curl_multi_init());
  handles.share.reset(curl_share_init());
  if (!handles.multi || !handles.share) {
    return fail("cannot create the HTTP transfer handles");
  }
  CURLSHcode shared =
      curl_share_setopt(handles.share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (shared == CURLSHE_OK) {
    shared = curl_share_setopt(handles.share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  if (shared != CURLSHE_OK) {
    return fail(std::string("cannot set up the HTTP transfer handles: ") +
                curl_share_strerror(shared));
  }
  CURLM *multi = handles.multi.get();
  const long connections = static_cast<long>(maxConnections);
  CURLMcode code = CURLM_OK;
  const auto set = [&code](CURLMcode result) {
    if (code == CURLM_OK) {
      code = result;
    }
  };
  set(curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, connections));
  set(curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, connections));
  set(curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX)));
  set(curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, ClientCallbacks::onSocket));
  set(curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, client.get()));
  set(curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, ClientCallbacks::onTimer));
  set(curl_multi_setopt(multi, CURLMOPT_TIMERDATA, client.get()));
  if (code != CURLM_OK) {
    return fail(curlMultiError("cannot set up the HTTP transfer handles", code));
  }
  return client;
}

Client::~Client() {
  for (auto &[id, transfer] : transfers_) {
    // Abandoned either way: a handle curl would not detach is detached by its cleanup.
    static_cast<void>(curl_multi_remove_handle(handles_->multi.get(), transfer->easy.get()));
    stopChecks(*transfer);
  }
  transfers_.clear();
  handles_->idle.clear();
  // Cleaning up the multi handle closes the kept connections through the socket callback.
  handles_->multi.reset();
  for (const auto &[socket, events] : sockets_) {
    loop_.Unwatch(socket);
  }
  if (timer_ != 0) {
    loop_.Cancel(timer_);
  }
}

Result<Client::RequestId> Client::Put(Request request, Completion done) {
  auto transfer = std::make_unique<Transfer>();
  const std::string &url = request.url;
  auto addHeader = [&transfer](const std::string &line) {
    curl_slist *grown = curl_slist_append(transfer->headers.get(), line.c_str());
    if (grown == nullptr) {
      return false;
    }
    static_cast<void>(transfer->headers.release());
    transfer->headers.reset(grown);
    return true;
  };
  for (const auto &[name, value] : request.headers) {
    // A line break would let a value smuggle further header lines into the request. The value
    // itself stays out of the message: it may be a credential.
    if (name.empty() || !isValidHeaderText(name) || name.find(':') != std::string::npos ||
        !isValidHeaderText(value)) {
      return fail(requestError(url, "invalid header field \"" + name + "\""));
    }
    if (!addHeader(name + ": " + value)) {
      return fail(requestError(url, "out of memory"));
    }
  }
  // The body is sent in one piece with its length; waiting for "100 Continue" gains nothing.
  if (!addHeader("Expect:")) {
    return fail(requestError(url, "out of memory"));
  }

  if (!handles_->idle.empty()) {
    transfer->easy = std::move(handles_->idle.back());
    handles_->idle.pop_back();
  } else {
    transfer->easy.reset(curl_easy_init());
  }
  if (!transfer->easy) {
    return fail(requestError(url, "cannot create a transfer handle"));
  }
  transfer->client = this;
  transfer->id = nextId_++;
  transfer->request = std::move(request);
  transfer->done = std::move(done);
  transfer->size =
      transfer->request.source ? transfer->request.source->size() : transfer->request.body.size();
  CURL *e = transfer->easy.get();
  Transfer *t = transfer.get();
  CURLcode code = CURLE_OK;
  const auto set = [&code](CURLcode result) {
    if (code == CURLE_OK) {
      code = result;
    }
  };
  set(curl_easy_setopt(e, CURLOPT_PRIVATE, t));
  set(curl_easy_setopt(e, CURLOPT_SHARE, handles_->share.get()));
  set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorText));
  set(curl_easy_setopt(e, CURLOPT_URL, t->request.url.c_str()));
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
  if (!caFile_.empty()) {
    set(curl_easy_setopt(e, CURLOPT_CAINFO, caFile_.c_str()));
  }
  // HTTP/2 where the server offers it over TLS: every request on one connection. Otherwise
  // HTTP/1.1, one request at a time on a connection.
  set(curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)));
  // Wait for a connection being opened to learn whether it multiplexes, rather than opening
  // one per request: a whole fleet shares the API.
  set(curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L));
  // The connect limit is curl's; the stall and answer limits are kept here.
  set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect.count())));
  set(curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, ClientCallbacks::openSocket));
  set(curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t));
  set(curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, ClientCallbacks::closeSocket));
  set(curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this));
  set(curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, ClientCallbacks::onConnected));
  set(curl_easy_setopt(e, CURLOPT_PREREQDATA, t));
  set(curl_easy_setopt(e, CURLOPT_UPLOAD, 1L));
  set(curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t->size)));
  set(curl_easy_setopt(e, CURLOPT_READFUNCTION, ClientCallbacks::readBody));
  set(curl_easy_setopt(e, CURLOPT_READDATA, t));
  set(curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, ClientCallbacks::seekBody));
  set(curl_easy_setopt(e, CURLOPT_SEEKDATA, t));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, ClientCallbacks::appendBody));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, t));
  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, ClientCallbacks::onHeaderLine));
  set(curl_easy_setopt(e, CURLOPT_HEADERDATA, t));
  set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers.get()));
#if LIBCURL_VERSION_NUM >= 0x075700
  // Do not wait for a threaded name lookup when the transfer is abandoned: cancellation and
  // the time limits must take effect at once, even while DNS hangs.
  set(curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L));
#endif
  if (code != CURLE_OK) {
    return fail(requestError(t->request.url, std::string("cannot set up the transfer: ") +
                                                 curl_easy_strerror(code)));
  }
  if (const CURLMcode added = curl_multi_add_handle(handles_->multi.get(), e); added != CURLM_OK) {
    return fail(requestError(t->request.url, curlMultiError("cannot start the transfer", added)));
  }
  const RequestId id = t->id;
  transfers_.emplace(id, std::move(transfer));
  return id;
}

void Client::Cancel(RequestId id) {
  const auto found = transfers_.find(id);
  if (found == transfers_.end()) {
    return;
  }
  Transfer &transfer = *found->second;
  finish(transfer, fail(requestError(transfer.request.url, CanceledText).withDetail(Canceled{})));
}

void Client::socketAction(int socket, int flags) {
  int running = 0;
  const CURLMcode code = curl_multi_socket_action(handles_->multi.get(), socket, flags, &running);
  finishDone();
  for (const RequestId id : std::exchange(broken_, {})) {
    if (const auto found = transfers_.find(id); found != transfers_.end()) {
      Transfer &transfer = *found->second;
      finish(transfer, fail(requestError(transfer.request.url, transfer.socketError->message())));
    }
  }
  if (code != CURLM_OK) {
    // curl could not drive its transfers; none of them can be trusted to progress any more.
    failAll(curlMultiError("cannot drive the transfer", code));
  }
}

void Client::failAll(std::string_view reason) {
  std::vector<RequestId> ids;
  ids.reserve(transfers_.size());
  for (const auto &[id, transfer] : transfers_) {
    ids.push_back(id);
  }
  // A completion may start or cancel requests: each id is looked up again.
  for (const RequestId id : ids) {
    if (const auto found = transfers_.find(id); found != transfers_.end()) {
      Transfer &transfer = *found->second;
      finish(transfer, fail(requestError(transfer.request.url, reason)));
    }
  }
}

void Client::finishDone() {
  int remaining = 0;
  while (CURLMsg *message = curl_multi_info_read(handles_->multi.get(), &remaining)) {
    if (message->msg != CURLMSG_DONE) {
      continue;
    }
    Transfer *transfer = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
    const CURLcode result = message->data.result;
    if (transfer == nullptr) {
      continue;
    }
    const std::string &url = transfer->request.url;
    if (result != CURLE_OK && !transfer->finalAnswer) {
      std::string reason;
      if (transfer->sourceError) {
        reason = transfer->sourceError->message();
      } else if (result == CURLE_OPERATION_TIMEDOUT &&
                 transfer->stage == Transfer::Stage::Connecting) {
        reason = "connecting timed out after " + durationText(limits_.connect);
      } else {
        reason = transfer->errorText[0] != '\0' ? transfer->errorText : curl_easy_strerror(result);
      }
      Error error = requestError(url, reason);
      long verified = X509_V_OK;
      if (result == CURLE_PEER_FAILED_VERIFICATION &&
          curl_easy_getinfo(transfer->easy.get(), CURLINFO_SSL_VERIFYRESULT, &verified) ==
              CURLE_OK &&
          verified == X509_V_ERR_CERT_NOT_YET_VALID) {
        error = std::move(error).withDetail(CertificateNotYetValid{});
      }
      finish(*transfer, fail(std::move(error)));
      continue;
    }
    // The server answered; a body that broke off afterwards does not undo the answer (resending
    // an accepted incident would double it), so what was read stands.
    long status = transfer->status;
    if (result == CURLE_OK) {
      curl_easy_getinfo(transfer->easy.get(), CURLINFO_RESPONSE_CODE, &status);
    }
    finish(*transfer, Response{static_cast<int>(status), std::move(transfer->responseBody),
                               transfer->retryAfter});
  }
}

void Client::startChecks(Transfer &transfer) {
  if (transfer.check != 0) {
    return;
  }
  const auto every = std::max(std::chrono::milliseconds(1),
                              std::min(limits_.stall, limits_.answer) / ChecksPerLimit);
  const RequestId id = transfer.id;
  transfer.check = loop_.After(every, [this, id] { onCheck(id); });
}

void Client::stopChecks(Transfer &transfer) {
  if (transfer.check != 0) {
    loop_.Cancel(transfer.check);
    transfer.check = 0;
  }
}

// Ends the transfer when the limit of its stage has passed; otherwise looks again later.
void Client::onCheck(RequestId id) {
  const auto found = transfers_.find(id);
  if (found == transfers_.end()) {
    return;
  }
  Transfer &transfer = *found->second;
  transfer.check = 0;
  const auto now = EventLoop::Clock::now();
  transfer.observe(now);
  const std::string &url = transfer.request.url;
  switch (transfer.stage) {
  case Transfer::Stage::Connecting:
    return; // curl keeps the connect limit
  case Transfer::Stage::Sending:
    if (now - transfer.lastMoved >= limits_.stall) {
      finish(transfer,
             fail(requestError(url, "no progress for " + durationText(limits_.stall) + ", " +
                                        std::to_string(transfer.delivered) + " of " +
                                        std::to_string(transfer.size) + " bytes sent")));
      return;
    }
    break;
  case Transfer::Stage::Awaiting:
    if (now - transfer.bodySent >= limits_.answer) {
      finish(transfer,
             fail(requestError(url, "no answer " + durationText(limits_.answer) +
                                        " after the whole body (" + std::to_string(transfer.size) +
                                        " bytes) was sent")));
      return;
    }
    break;
  case Transfer::Stage::Answered:
    if (now - transfer.lastMoved >= limits_.stall) {
      // As when the answer's body breaks off: the server has answered, and that stands.
      finish(transfer, Response{static_cast<int>(transfer.status), std::move(transfer.responseBody),
                                transfer.retryAfter});
      return;
    }
    break;
  }
  startChecks(transfer);
}

void Client::finish(Transfer &transfer, Result<Response> result) {
  const CURLMcode removed = curl_multi_remove_handle(handles_->multi.get(), transfer.easy.get());
  stopChecks(transfer);
  const auto found = transfers_.find(transfer.id);
  std::unique_ptr<Transfer> owned = std::move(found->second);
  transfers_.erase(found);
  Completion done = std::move(owned->done);
  // As many reset handles are kept as there can be connections. A handle curl would not detach
  // is not reused; its cleanup below detaches it. The outcome stands as it is: an error already
  // says what failed, and an answer was given by the server.
  if (removed == CURLM_OK && handles_->idle.size() < maxConnections_) {
    curl_easy_reset(owned->easy.get());
    handles_->idle.push_back(std::move(owned->easy));
  }
  owned.reset(); // the body source (an open file) closes before the caller hears of the end
  done(std::move(result));
}

} // namespace orvex::http
