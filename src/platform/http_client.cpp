#include "platform/http_client.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <mutex>
#include <optional>
#include <sys/epoll.h>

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

bool isValidHeaderText(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

} // namespace

struct Client::Handles {
  std::unique_ptr<CURLM, MultiDeleter> multi;
  // New connections resume TLS sessions and skip name lookups that an earlier one made.
  std::unique_ptr<CURLSH, ShareDeleter> share;
  std::vector<EasyHandle> idle; // reset handles kept for the next requests
};

struct Client::Transfer {
  RequestId id = 0;
  EasyHandle easy;
  HeaderList headers;
  Request request;
  std::uint64_t offset = 0; // next body byte curl asks for
  std::optional<Error> sourceError;
  std::string responseBody;
  long status = 0;
  bool finalAnswer = false; // a non-1xx header block ended: the server has answered
  char errorText[CURL_ERROR_SIZE] = {};
  Completion done;
};

// The C callbacks curl calls; they reach the client through their user pointers.
struct ClientCallbacks {
  static int onSocket(CURL *, curl_socket_t socket, int what, void *self, void *) {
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
    const auto known = client->sockets_.find(socket);
    if (known != client->sockets_.end()) {
      if (known->second != events && client->loop_.Modify(socket, events)) {
        known->second = events;
      }
      return 0;
    }
    const auto watched = client->loop_.Watch(socket, events, [client, socket](std::uint32_t ready) {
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
    if (!watched) {
      return -1; // curl fails the transfer
    }
    client->sockets_[socket] = events;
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

  static std::size_t readBody(char *buffer, std::size_t size, std::size_t count, void *data) {
    auto *transfer = static_cast<Client::Transfer *>(data);
    const Request &request = transfer->request;
    const std::uint64_t total = request.source ? request.source->size() : request.body.size();
    const std::size_t room = size * count;
    if (transfer->offset >= total || room == 0) {
      return 0;
    }
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(room, total - transfer->offset));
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
    const Request &request = transfer->request;
    const std::uint64_t total = request.source ? request.source->size() : request.body.size();
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > total) {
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
    } else if ((line == "\r\n" || line == "\n") && transfer->status >= 200) {
      transfer->finalAnswer = true;
    }
    return size * count;
  }
};

Client::Client(EventLoop &loop, std::chrono::milliseconds timeLimit, std::size_t maxConnections)
    : loop_(loop), timeLimit_(timeLimit), maxConnections_(maxConnections),
      handles_(std::make_unique<Handles>()) {}

Result<std::unique_ptr<Client>> Client::Create(EventLoop &loop, std::chrono::milliseconds timeLimit,
                                               std::size_t maxConnections) {
  initCurlOnce();
  std::unique_ptr<Client> client(new Client(loop, timeLimit, maxConnections));
  Handles &handles = *client->handles_;
  handles.multi.reset(curl_multi_init());
  handles.share.reset(curl_share_init());
  if (!handles.multi || !handles.share) {
    return fail("cannot create the HTTP transfer handles");
  }
  curl_share_setopt(handles.share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(handles.share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  CURLM *multi = handles.multi.get();
  const long connections = static_cast<long>(maxConnections);
  curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, connections);
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, connections);
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, ClientCallbacks::onSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, client.get());
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, ClientCallbacks::onTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, client.get());
  return client;
}

Client::~Client() {
  for (auto &[id, transfer] : transfers_) {
    curl_multi_remove_handle(handles_->multi.get(), transfer->easy.get());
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
  transfer->id = nextId_++;
  transfer->request = std::move(request);
  transfer->done = std::move(done);
  const std::uint64_t size =
      transfer->request.source ? transfer->request.source->size() : transfer->request.body.size();
  CURL *e = transfer->easy.get();
  Transfer *t = transfer.get();
  curl_easy_setopt(e, CURLOPT_PRIVATE, t);
  curl_easy_setopt(e, CURLOPT_SHARE, handles_->share.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorText);
  curl_easy_setopt(e, CURLOPT_URL, t->request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeLimit_.count()));
  curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  curl_easy_setopt(e, CURLOPT_READFUNCTION, ClientCallbacks::readBody);
  curl_easy_setopt(e, CURLOPT_READDATA, t);
  curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, ClientCallbacks::seekBody);
  curl_easy_setopt(e, CURLOPT_SEEKDATA, t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, ClientCallbacks::appendBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, ClientCallbacks::onHeaderLine);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers.get());
#if LIBCURL_VERSION_NUM >= 0x075700
  // Do not wait for a threaded name lookup when the transfer is abandoned: cancellation and
  // the time limit must take effect at once, even while DNS hangs.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
#endif
  if (curl_multi_add_handle(handles_->multi.get(), e) != CURLM_OK) {
    return fail(requestError(t->request.url, "cannot start the transfer"));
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
  curl_multi_socket_action(handles_->multi.get(), socket, flags, &running);
  finishDone();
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
      if (transfer->sourceError) {
        finish(*transfer, fail(requestError(url, transfer->sourceError->message())));
      } else {
        finish(*transfer, fail(requestError(url, transfer->errorText[0] != '\0'
                                                     ? transfer->errorText
                                                     : curl_easy_strerror(result))));
      }
      continue;
    }
    // The server answered; a body that broke off afterwards does not undo the answer (resending
    // an accepted incident would double it), so what was read stands.
    long status = transfer->status;
    if (result == CURLE_OK) {
      curl_easy_getinfo(transfer->easy.get(), CURLINFO_RESPONSE_CODE, &status);
    }
    finish(*transfer, Response{static_cast<int>(status), std::move(transfer->responseBody)});
  }
}

void Client::finish(Transfer &transfer, Result<Response> result) {
  curl_multi_remove_handle(handles_->multi.get(), transfer.easy.get());
  const auto found = transfers_.find(transfer.id);
  std::unique_ptr<Transfer> owned = std::move(found->second);
  transfers_.erase(found);
  Completion done = std::move(owned->done);
  // As many reset handles are kept as there can be connections.
  if (handles_->idle.size() < maxConnections_) {
    curl_easy_reset(owned->easy.get());
    handles_->idle.push_back(std::move(owned->easy));
  }
  owned.reset(); // the body source (an open file) closes before the caller hears of the end
  done(std::move(result));
}

} // namespace orvex::http
