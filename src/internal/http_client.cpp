#include "internal/http_client.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <memory>
#include <mutex>

namespace orvex::http {
namespace {

struct EasyDeleter {
  void operator()(CURL *easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM *multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// Keeps an easy handle attached to its multi handle; detaching must precede both cleanups.
class Attachment {
public:
  Attachment(CURLM *multi, CURL *easy) : multi_(multi), easy_(easy) {}
  Attachment(const Attachment &) = delete;
  Attachment &operator=(const Attachment &) = delete;
  ~Attachment() { curl_multi_remove_handle(multi_, easy_); }

private:
  CURLM *multi_;
  CURL *easy_;
};

// The request body as curl reads it; seeking lets curl rewind if it must send it again.
struct BodySource {
  std::string_view bytes;
  std::size_t offset = 0;
};

std::size_t readBody(char *buffer, std::size_t size, std::size_t count, void *userdata) {
  auto *source = static_cast<BodySource *>(userdata);
  const std::size_t n = std::min(size * count, source->bytes.size() - source->offset);
  std::memcpy(buffer, source->bytes.data() + source->offset, n);
  source->offset += n;
  return n;
}

int seekBody(void *userdata, curl_off_t offset, int origin) {
  auto *source = static_cast<BodySource *>(userdata);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > source->bytes.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  source->offset = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

std::size_t appendBody(char *data, std::size_t size, std::size_t count, void *userdata) {
  static_cast<std::string *>(userdata)->append(data, size * count);
  return size * count;
}

// Notes the status of each header block; a final (non-1xx) block that ended means the answer
// arrived, whatever happens to its body afterwards.
struct HeaderState {
  long status = 0;
  bool finalAnswer = false;
};

std::size_t onHeaderLine(char *data, std::size_t size, std::size_t count, void *userdata) {
  auto *state = static_cast<HeaderState *>(userdata);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    const auto blank = line.find(' ');
    state->status = blank == std::string_view::npos ? 0 : std::atol(line.data() + blank + 1);
  } else if ((line == "\r\n" || line == "\n") && state->status >= 200) {
    state->finalAnswer = true;
  }
  return size * count;
}

bool isValidHeaderText(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// curl_global_init is not safe to race with itself or with handle creation.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Error requestError(const std::string &url, std::string_view reason) {
  return Error("Put \"" + url + "\": " + std::string(reason));
}

} // namespace

HttpClient::HttpClient(std::chrono::milliseconds timeLimit) : timeLimit_(timeLimit) {
  initCurlOnce();
}

Result<Response> HttpClient::Put(std::stop_token stop, const std::string &url,
                                 const std::vector<Header> &headers, std::string_view body) const {
  HeaderList headerList;
  auto addHeader = [&headerList](const std::string &line) {
    curl_slist *grown = curl_slist_append(headerList.get(), line.c_str());
    if (grown == nullptr) {
      return false;
    }
    static_cast<void>(headerList.release());
    headerList.reset(grown);
    return true;
  };
  for (const auto &[name, value] : headers) {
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

  EasyHandle easy(curl_easy_init());
  MultiHandle multi(curl_multi_init());
  if (easy == nullptr || multi == nullptr) {
    return fail(requestError(url, "cannot create a transfer handle"));
  }

  BodySource source{body};
  std::string responseBody;
  char errorText[CURL_ERROR_SIZE] = {};
  CURL *e = easy.get();
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeLimit_.count()));
  curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(e, CURLOPT_READFUNCTION, readBody);
  curl_easy_setopt(e, CURLOPT_READDATA, &source);
  curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, seekBody);
  curl_easy_setopt(e, CURLOPT_SEEKDATA, &source);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &responseBody);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList.get());
  HeaderState headerState;
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &headerState);
#if LIBCURL_VERSION_NUM >= 0x075700
  // Do not wait for a threaded name lookup when the transfer is abandoned: cancellation and
  // the time limit must take effect at once, even while DNS hangs.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
#endif

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
    return fail(requestError(url, "cannot start the transfer"));
  }
  const Attachment attachment(multi.get(), e);

  // Declared last so it is gone before the multi handle it wakes. Runs at once if the token
  // has already fired.
  std::atomic<bool> canceled{false};
  const std::stop_callback onStop(stop, [&canceled, m = multi.get()] {
    canceled.store(true);
    curl_multi_wakeup(m);
  });

  for (;;) {
    if (canceled.load()) {
      return fail(requestError(url, kCanceledText).withDetail(Canceled{}));
    }
    int running = 0;
    CURLMcode code = curl_multi_perform(multi.get(), &running);
    if (code != CURLM_OK) {
      return fail(requestError(url, curl_multi_strerror(code)));
    }
    if (running == 0) {
      break;
    }
    // Wakes for socket activity, curl's own timers (the time limit among them) or the stop
    // callback; the timeout is only an upper bound on one sleep.
    code = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    if (code != CURLM_OK) {
      return fail(requestError(url, curl_multi_strerror(code)));
    }
  }

  CURLcode result = CURLE_OK;
  int remaining = 0;
  while (CURLMsg *message = curl_multi_info_read(multi.get(), &remaining)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == e) {
      result = message->data.result;
    }
  }
  if (result != CURLE_OK && !headerState.finalAnswer) {
    return fail(requestError(url, errorText[0] != '\0' ? errorText : curl_easy_strerror(result)));
  }
  // The server answered; a body that broke off afterwards does not undo the answer (resending
  // an accepted incident would double it), so what was read stands.
  long status = headerState.status;
  if (result == CURLE_OK) {
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  }
  return Response{static_cast<int>(status), std::move(responseBody)};
}

} // namespace orvex::http
