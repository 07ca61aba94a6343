// A certificate authority made at run time and a certificate for 127.0.0.1 that it signed, so a
// test serves https that a client trusts only when handed the authority's file.
#pragma once

#include <chrono>
#include <memory>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <string>

namespace orvex::testing {

struct TestPki {
  std::string caPem;   // the authority's certificate
  std::string certPem; // the server's certificate and key, for servers in other processes
  std::string keyPem;
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
};

// The server certificate is valid from `notBefore` (relative to now; negative is the past)
// for a day; the authority from an hour ago. Throws when OpenSSL fails.
TestPki MakeTestPki(std::chrono::seconds notBefore = std::chrono::hours(-1));

} // namespace orvex::testing
