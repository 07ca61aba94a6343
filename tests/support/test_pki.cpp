/*
 * Builds a two-certificate chain in memory with OpenSSL: a self-signed authority, then a server
 * certificate signed with the authority's key. Both go through the same steps of key, blank
 * certificate, issuer name, extensions and signature, and the signature must come last because it
 * covers the rest. The results are handed out both as OpenSSL objects and as PEM text, and the
 * authority's private key is dropped on return.
 */
#include "support/test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace orvex::testing {
namespace {

std::shared_ptr<EVP_PKEY> newKey() {
  std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (key == nullptr) {
    throw std::runtime_error("cannot create a key");
  }
  return key;
}

// `issuer` gives the extension its context; for the self-signed authority it is the same
// certificate as `cert`.
void addExtension(X509 *cert, X509 *issuer, int nid, const char *value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr || X509_add_ext(cert, extension, -1) != 1) {
    X509_EXTENSION_free(extension);
    throw std::runtime_error("cannot add a certificate extension");
  }
  // X509_add_ext stores a copy, so the original is freed here as well as on failure, where it may
  // be null.
  X509_EXTENSION_free(extension);
}

std::shared_ptr<X509> newCert(const char *commonName, long serial, std::chrono::seconds notBefore,
                              EVP_PKEY *key) {
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  if (cert == nullptr) {
    throw std::runtime_error("cannot create a certificate");
  }
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(notBefore.count()));
  // Both ends are offsets from now: a `notBefore` of -3600 seconds ends the validity 82800 seconds
  // (23 hours) ahead.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(notBefore.count()) + 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>(commonName), -1, -1, 0);
  return cert;
}

// `write` gets a memory BIO and must return 1, as the PEM_write_bio functions do. The text is
// copied out because the BIO owns its buffer and frees it on return.
template <class Write> std::string pemOf(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new(BIO_s_mem()), BIO_free);
  if (pem == nullptr || write(pem.get()) != 1) {
    throw std::runtime_error("cannot write a PEM text");
  }
  char *data = nullptr;
  const long length = BIO_get_mem_data(pem.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

} // namespace

TestPki MakeTestPki(std::chrono::seconds notBefore) {
  const auto caKey = newKey();
  const auto ca = newCert("orvex test authority", 1, std::chrono::hours(-1), caKey.get());
  // Issuer equal to subject makes this certificate self-signed.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  if (X509_sign(ca.get(), caKey.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("cannot sign the authority's certificate");
  }

  TestPki pki;
  pki.key = newKey();
  pki.cert = newCert("127.0.0.1", 2, notBefore, pki.key.get());
  X509_set_issuer_name(pki.cert.get(), X509_get_subject_name(ca.get()));
  // Clients that connect to an IP address match it against this entry, not against the common
  // name.
  addExtension(pki.cert.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1");
  if (X509_sign(pki.cert.get(), caKey.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("cannot sign the server's certificate");
  }

  pki.caPem = pemOf([&](BIO *out) { return PEM_write_bio_X509(out, ca.get()); });
  pki.certPem = pemOf([&](BIO *out) { return PEM_write_bio_X509(out, pki.cert.get()); });
  pki.keyPem = pemOf([&](BIO *out) {
    return PEM_write_bio_PrivateKey(out, pki.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return pki;
}

} // namespace orvex::testing
