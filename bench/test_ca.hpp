// A certificate authority made at run time and a server certificate for 127.0.0.1 that it
// signed, so the benchmark serves https that a client trusts only when told to.
#pragma once

#include "platform/error.hpp"

#include <memory>
#include <openssl/ssl.h>
#include <string>

namespace orvex::bench {

struct SslContextFree {
  void operator()(SSL_CTX *context) const { SSL_CTX_free(context); }
};
using SslContext = std::unique_ptr<SSL_CTX, SslContextFree>;

struct TestPki {
  std::string caPem; // the authority's certificate, to be trusted by the client under test
  SslContext server; // a server context with the certificate for 127.0.0.1 and its key
};

Result<TestPki> MakeTestPki();

} // namespace orvex::bench
