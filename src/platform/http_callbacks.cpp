#include "platform/http_transfer.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvex::http {

// Accepts only a complete, non-negative decimal number: "Retry-After: 120\r\n" gives 120 s, while
// a date, "12x" or a number too large for 64 bits gives nullopt, as if the header were absent.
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
  // The line still carries its CRLF, which would otherwise fail the check below that parsing
  // reached the end.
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

// sockets_ mirrors what the loop watches and so decides between Watch and Modify; the two must
// change together.
int ClientCallbacks::onSocket(CURL *easy, curl_socket_t socket, int what, void *self, void *) {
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
    // Recorded only on success, so a failed change is tried again when curl repeats the request.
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
    // The first error is kept and the id queued once; socketAction empties broken_ after curl
    // returns.
    if (transfer != nullptr && !transfer->socketError) {
      transfer->socketError = Error::wrap("cannot watch the connection: ", watched.error());
      client->broken_.push_back(transfer->id);
    }
  }
  return 0;
}

// curl has a single timeout per multi handle: each call replaces the previous one, and a negative
// value only removes it. Even 0 ms goes through the loop, because curl must not be re-entered from
// its own callback.
int ClientCallbacks::onTimer(CURLM *, long timeoutMs, void *self) {
  auto *client = static_cast<Client *>(self);
  if (client->timer_ != 0) {
    client->loop_.Cancel(client->timer_);
    client->timer_ = 0;
  }
  if (timeoutMs >= 0) {
    client->timer_ = client->loop_.After(std::chrono::milliseconds(timeoutMs), [client] {
      // Cleared before curl runs, since curl may set a new timer during the call; clearing
      // afterwards would lose that timer's id.
      client->timer_ = 0;
      client->socketAction(CURL_SOCKET_TIMEOUT, 0);
    });
  }
  return 0;
}

curl_socket_t ClientCallbacks::openSocket(void *data, curlsocktype, curl_sockaddr *address) {
  auto *transfer = static_cast<Client::Transfer *>(data);
  transfer->stage = Client::Transfer::Stage::Connecting;
  transfer->socket = -1;
  transfer->client->stopChecks(*transfer);
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) {
    return CURL_SOCKET_BAD;
  }
  transfer->client->connections_.insert(fd);
  transfer->client->opening_.insert(fd);
  return fd;
}

int ClientCallbacks::closeSocket(void *self, curl_socket_t socket) {
  auto *client = static_cast<Client *>(self);
  client->connections_.erase(socket);
  client->opening_.erase(socket);
  // The number may soon name another descriptor: no transfer may look at it any more.
  for (auto &[id, transfer] : client->transfers_) {
    if (transfer->socket == socket) {
      transfer->socket = -1;
    }
  }
  return ::close(socket);
}

int ClientCallbacks::onConnected(void *data, char *peerAddress, char *, int peerPort,
                                 int localPort) {
  auto *transfer = static_cast<Client::Transfer *>(data);
  transfer->stage = Client::Transfer::Stage::Sending;
  // Called before each request curl makes, its own sends again included. It rewinds the body
  // only when it wrote some of it before, yet it may have read a piece that it never wrote: the
  // next request would then go without its body, and the server would wait for it.
  transfer->offset = 0;
  transfer->written = 0;
  transfer->mark = 0;
  transfer->delivered = 0;
  transfer->received = 0;
  transfer->lastMoved = EventLoop::Clock::now();
  transfer->socket = -1;
  for (const int socket : transfer->client->connections_) {
    if (tcp::Connects(socket, peerAddress, peerPort, localPort)) {
      transfer->socket = socket;
      transfer->client->opening_.erase(socket);
      break;
    }
  }
  transfer->client->startChecks(*transfer);
  return CURL_PREREQFUNC_OK;
}

std::size_t ClientCallbacks::readBody(char *buffer, std::size_t size, std::size_t count,
                                      void *data) {
  auto *transfer = static_cast<Client::Transfer *>(data);
  const Request &request = transfer->request;
  const std::size_t room = size * count;
  if (transfer->offset >= transfer->size || room == 0) {
    return 0;
  }
  // With 100000 bytes in all, 65536 already read and room for 65536, this asks for 34464.
  const std::size_t wanted =
      static_cast<std::size_t>(std::min<std::uint64_t>(room, transfer->size - transfer->offset));
  std::size_t n = 0;
  if (request.source) {
    auto read = request.source->read(transfer->offset, std::span<char>(buffer, wanted));
    // Returning 0 would mean a normal end of the body, short of the announced length; aborting
    // lets finishDone report sourceError instead.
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

// Lets curl rewind when it must send the body again. An offset equal to the size is valid: the
// next read then returns 0.
int ClientCallbacks::seekBody(void *data, curl_off_t offset, int origin) {
  auto *transfer = static_cast<Client::Transfer *>(data);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > transfer->size) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  transfer->offset = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

std::size_t ClientCallbacks::appendBody(char *data, std::size_t size, std::size_t count,
                                        void *self) {
  auto *transfer = static_cast<Client::Transfer *>(self);
  const std::size_t n = size * count;
  const std::size_t room =
      MaxResponseBody - std::min(MaxResponseBody, transfer->responseBody.size());
  // With 1048000 bytes stored, a 16384-byte chunk adds only 576. The full count is still returned,
  // as curl treats a smaller one as a write error.
  transfer->responseBody.append(data, std::min(n, room));
  return n;
}

std::size_t ClientCallbacks::onHeaderLine(char *data, std::size_t size, std::size_t count,
                                          void *self) {
  auto *transfer = static_cast<Client::Transfer *>(self);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    const auto blank = line.find(' ');
    transfer->status = blank == std::string_view::npos ? 0 : std::atol(line.data() + blank + 1);
    // Each status line begins a new response, so a value from an interim one (1xx) does not carry
    // over.
    transfer->retryAfter.reset();
  } else if (const auto seconds = retryAfterSeconds(line)) {
    transfer->retryAfter = seconds;
  } else if ((line == "\r\n" || line == "\n") && transfer->status >= 200 &&
             !transfer->finalAnswer) {
    // The blank line after a 1xx response does not get here. Once set, finishDone reports a
    // response even if the transfer fails later.
    transfer->finalAnswer = true;
    transfer->stage = Client::Transfer::Stage::Answered;
    transfer->lastMoved = EventLoop::Clock::now();
  }
  return size * count;
}

} // namespace orvex::http
