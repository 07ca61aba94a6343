#include "platform/http_client.hpp"

#include "platform/http_transfer.hpp"
#include "platform/local_time.hpp"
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

// A transfer in flight is looked at this many times per limit, and at least every
// LongestCheck, so a limit is noticed well within a second.
constexpr int ChecksPerLimit = 10;
constexpr std::chrono::milliseconds LongestCheck{250};

// Debian's curl trusts both its bundle file and the CA directory it is made from.
bool defaultBundleExists() {
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> probe(curl_easy_init(),
                                                                  curl_easy_cleanup);
  char *bundle = nullptr;
  return probe && curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &bundle) == CURLE_OK &&
         bundle != nullptr && ::access(bundle, R_OK) == 0;
}

} // namespace

// A race that says nothing about the request: it is sent again on a new connection, once, its
// body read again from its first byte. Only over HTTP/1.1, where a server closes a kept-alive
// connection it thinks idle: over HTTP/2 a server says by GOAWAY which requests it never took,
// and curl sends those again itself; a stream that breaks off otherwise may have been taken.
bool ClientCallbacks::closedBeforeAnswer(const Client::Transfer &transfer, CURLcode result) {
  if (transfer.client->multiplexed_ || transfer.resent || transfer.sourceError ||
      transfer.socketError || transfer.status != 0 ||
      (result != CURLE_SEND_ERROR && result != CURLE_RECV_ERROR && result != CURLE_GOT_NOTHING)) {
    return false;
  }
  long connects = -1;
  long headerBytes = -1;
  curl_off_t received = -1;
  CURL *easy = transfer.easy.get();
  return curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK &&
         curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &headerBytes) == CURLE_OK &&
         curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &received) == CURLE_OK &&
         connects == 0 && headerBytes == 0 && received == 0;
}

Client::Client(EventLoop &loop, TimeLimits limits, std::size_t maxConnections, std::string caFile)
    : loop_(loop), limits_(limits), maxConnections_(maxConnections), caFile_(std::move(caFile)),
      handles_(std::make_unique<Handles>()) {}

Result<std::unique_ptr<Client>> Client::Create(EventLoop &loop, TimeLimits limits,
                                               std::size_t maxConnections, std::string caFile) {
  initCurlOnce();
  std::unique_ptr<Client> client(new Client(loop, limits, maxConnections, std::move(caFile)));
  client->bundleOnly_ = !client->caFile_.empty() || defaultBundleExists();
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
  // A proxy's answer to CONNECT is not the server's: only the status is kept (finishDone).
  set(curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
  if (!caFile_.empty()) {
    set(curl_easy_setopt(e, CURLOPT_CAINFO, caFile_.c_str()));
  }
  if (bundleOnly_) {
    // With a CA directory beside the bundle curl parses the whole bundle anew for every
    // connection (about 0.5 MiB each); with the bundle alone it keeps one store for all.
    set(curl_easy_setopt(e, CURLOPT_CAPATH, nullptr));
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
  boundHosts();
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
    long tunnel = 0; // the proxy's answer to CONNECT
    curl_easy_getinfo(transfer->easy.get(), CURLINFO_HTTP_CONNECTCODE, &tunnel);
    if (result != CURLE_OK && !transfer->finalAnswer && tunnel >= 300) {
      Response refused{static_cast<int>(tunnel), {}, std::nullopt};
      refused.fromProxy = true;
      finish(*transfer, std::move(refused));
      continue;
    }
    if (result != CURLE_OK && !transfer->finalAnswer &&
        ClientCallbacks::closedBeforeAnswer(*transfer, result)) {
      if (resend(*transfer)) {
        continue;
      }
    }
    if (result != CURLE_OK && !transfer->finalAnswer) {
      std::string reason;
      if (transfer->sourceError) {
        reason = transfer->sourceError->message();
      } else if (result == CURLE_OPERATION_TIMEDOUT &&
                 transfer->stage == Transfer::Stage::Connecting) {
        reason = "connecting timed out after " + DurationText(limits_.connect);
      } else {
        reason = transfer->errorText[0] != '\0' ? transfer->errorText : curl_easy_strerror(result);
      }
      // Before the tunnel stands (or, without one, before the request went out) the only peer
      // was the proxy: the operator is told where to look.
      if (transfer->stage == Transfer::Stage::Connecting && tunnel == 0 &&
          reason.find("proxy") == std::string::npos) {
        if (const std::string proxy = proxyFor(url); !proxy.empty()) {
          reason += " (through the proxy " + proxy + ")";
        }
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
    followProtocol(*transfer);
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
  const auto every = std::clamp(std::min(limits_.stall, limits_.answer) / ChecksPerLimit,
                                std::chrono::milliseconds(1), LongestCheck);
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
  const bool shared =
      transfer.socket >= 0 && std::any_of(transfers_.begin(), transfers_.end(), [&](const auto &t) {
        return t.second.get() != &transfer && t.second->socket == transfer.socket;
      });
  transfer.observe(now, shared);
  const std::string &url = transfer.request.url;
  switch (transfer.stage) {
  case Transfer::Stage::Connecting:
    return; // curl keeps the connect limit
  case Transfer::Stage::Sending:
    if (now - transfer.lastMoved >= limits_.stall) {
      finish(transfer,
             fail(requestError(url, "no progress for " + DurationText(limits_.stall) + ", " +
                                        std::to_string(transfer.delivered) + " of " +
                                        std::to_string(transfer.size) + " bytes sent")));
      return;
    }
    break;
  case Transfer::Stage::Awaiting:
    if (now - transfer.bodySent >= limits_.answer) {
      finish(transfer,
             fail(requestError(url, "no answer " + DurationText(limits_.answer) +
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

// Whether the latest answer came over HTTP/2, where curl itself sends again what a GOAWAY says
// was not taken (and a resend of ours could double a request the server took).
void Client::followProtocol(Transfer &transfer) {
  long version = CURL_HTTP_VERSION_NONE;
  if (curl_easy_getinfo(transfer.easy.get(), CURLINFO_HTTP_VERSION, &version) != CURLE_OK ||
      version == CURL_HTTP_VERSION_NONE) {
    return;
  }
  multiplexed_ = version == CURL_HTTP_VERSION_2_0;
}

// An HTTP/2 server gets two connections at most: the one in use and, after a GOAWAY, its
// successor, which the requests then share; without the bound each request the GOAWAY sends
// elsewhere may open one of its own. Not one: the new requests would wait until the old
// connection's last upload, a large PDF on a slow uplink perhaps, is done. While a connection
// is still being opened, one: curl does not count it as one to wait for, and would open yet
// another once the old one closes. Over HTTP/1.1 curl's own bound holds. Set after each round of
// curl's work: curl refuses options from inside its callbacks.
void Client::boundHosts() {
  const long bound = !multiplexed_ ? 0L : opening_.empty() ? 2L : 1L;
  if (bound != hostBound_ &&
      curl_multi_setopt(handles_->multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, bound) == CURLM_OK) {
    hostBound_ = bound;
  }
}

bool Client::resend(Transfer &transfer) {
  CURLM *multi = handles_->multi.get();
  CURL *easy = transfer.easy.get();
  if (curl_multi_remove_handle(multi, easy) != CURLM_OK) {
    return false;
  }
  stopChecks(transfer);
  transfer.resent = true;
  transfer.responseBody.clear();
  transfer.retryAfter.reset();
  transfer.errorText[0] = '\0';
  transfer.stage = Transfer::Stage::Connecting;
  transfer.socket = -1;
  return curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK &&
         curl_multi_add_handle(multi, easy) == CURLM_OK;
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
