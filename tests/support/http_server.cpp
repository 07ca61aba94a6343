/*
 * Wraps a cpp-httplib server that runs on its own thread and keeps a copy of the requests its
 * handlers receive. Handlers are registered first, each wrapped so that it records before it runs;
 * Start() then binds, launches the thread and waits until the server is running. The request list
 * and the release flag are shared between the server's threads and the test, so both are touched
 * under one mutex. Hold() and Release() let a test keep a handler waiting until it chooses.
 */
#include "support/http_server.hpp"

#include "support/testing.hpp"

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace orvex::testing {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct X509Deleter {
  void operator()(X509 *cert) const { X509_free(cert); }
};

// A certificate for 127.0.0.1 signed by its own key: no trusted root vouches for it.
std::unique_ptr<httplib::Server> makeSelfSignedServer() {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, X509Deleter> cert(X509_new());
  if (key == nullptr || cert == nullptr) {
    throw std::runtime_error("cannot create a key or certificate");
  }
  // X.509 versions count from zero, so 2 means version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from an hour ago until a day from now, so a certificate made this moment is already in
  // force.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME *name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate requires.
  X509_set_issuer_name(cert.get(), name);
  // Signing comes last because the signature covers the fields set above. X509_sign returns the
  // signature's size, or 0 on failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("cannot sign the certificate");
  }
  // The server context takes its own references.
  auto server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  if (!server->is_valid()) {
    throw std::runtime_error("cannot set up the TLS server");
  }
  return server;
}

} // namespace

HttpServer::HttpServer(Scheme scheme)
    : scheme_(scheme), server_(scheme == Scheme::Http ? std::make_unique<httplib::Server>()
                                                      : makeSelfSignedServer()) {}

HttpServer::HttpServer(const TestPki &pki)
    : scheme_(Scheme::Https),
      server_(std::make_unique<httplib::SSLServer>(pki.cert.get(), pki.key.get())) {
  if (!server_->is_valid()) {
    throw std::runtime_error("cannot set up the TLS server");
  }
}

HttpServer::~HttpServer() {
  // Must come before the join: a handler still in Hold() would keep the server's thread from
  // ending until its limit ran out.
  Release();
  // Not joinable if Start() never launched the thread, and then there is nothing to stop.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

void HttpServer::record(const httplib::Request &request) {
  const std::lock_guard lock(mu_);
  requests_.push_back(
      {request.method, request.path, request.headers, request.body, request.remote_port});
}

// Records before the handler runs, so a test can see a request while its handler is still held.
// The wrapper captures this, which is why the object must stay where it is.
httplib::Server::Handler HttpServer::recording(httplib::Server::Handler handler) {
  return [this, handler = std::move(handler)](const httplib::Request &req, httplib::Response &res) {
    record(req);
    handler(req, res);
  };
}

void HttpServer::Put(const std::string &pattern, httplib::Server::Handler handler) {
  server_->Put(pattern, recording(std::move(handler)));
}

void HttpServer::PutStreaming(const std::string &pattern,
                              httplib::Server::HandlerWithContentReader handler) {
  server_->Put(pattern, [this, handler = std::move(handler)](const httplib::Request &req,
                                                             httplib::Response &res,
                                                             const httplib::ContentReader &reader) {
    // The body has not been read at this point, so the recorded one is empty.
    record(req);
    handler(req, res, reader);
  });
}

void HttpServer::KeepConnections(std::size_t requests) {
  server_->set_keep_alive_max_count(requests);
}

void HttpServer::Threads(std::size_t count) {
  // A factory rather than a pool: the library calls it when it starts listening and owns the pool
  // it returns.
  server_->new_task_queue = [count] { return new httplib::ThreadPool(count); };
}

void HttpServer::Get(const std::string &pattern, httplib::Server::Handler handler) {
  server_->Get(pattern, recording(std::move(handler)));
}

void HttpServer::Start() {
  // Binding happens on the calling thread, so port_ is settled before the server's thread exists
  // and url() is valid once Start() returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    throw std::runtime_error("cannot bind the test server");
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() before the accept loop runs would be lost.
  if (!WaitFor([this] { return server_->is_running(); })) {
    throw std::runtime_error("the test server did not start");
  }
}

std::string HttpServer::url() const {
  return std::string(scheme_ == Scheme::Http ? "http" : "https") +
         "://127.0.0.1:" + std::to_string(port_);
}

std::vector<RecordedRequest> HttpServer::requests() const {
  // Returns a copy made under the lock, which the caller can walk while further requests arrive.
  const std::lock_guard lock(mu_);
  return requests_;
}

std::size_t HttpServer::requestCount() const {
  const std::lock_guard lock(mu_);
  return requests_.size();
}

void HttpServer::Hold(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The wait gives up the mutex, so other requests can still be recorded meanwhile. If Release()
  // has already been called, the predicate holds and this returns at once.
  releasedChanged_.wait_for(lock, limit, [this] { return released_; });
}

void HttpServer::Release() {
  {
    const std::lock_guard lock(mu_);
    // Nothing sets this back to false, so one Release() also lets through every later Hold().
    released_ = true;
  }
  releasedChanged_.notify_all();
}

int UnusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw std::runtime_error("socket failed");
  }
  // The zeroed port asks the kernel to choose a free one; getsockname then reads back which it
  // was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

} // namespace orvex::testing
