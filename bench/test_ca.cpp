#include "test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace orvex::bench {
namespace {

// unique_ptr would call delete by default, but OpenSSL objects have to go back through their own
// free functions.
struct KeyFree {
  void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509 *cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO *bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

bool addExtension(X509 *cert, X509 *issuer, int nid, const char *value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // `hash` and `keyid:always` are worked out from the certificates given here, so the subject's
  // public key must be set beforehand.
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) {
    return false;
  }
  // The certificate keeps a copy, so the extension is freed whether or not it was added.
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// A certificate for `subjectKey` named `commonName`, signed by `issuerKey` (the issuer's
// certificate, or nullptr for a self-signed one).
Cert makeCertificate(EVP_PKEY *subjectKey, const char *commonName, X509 *issuer,
                     EVP_PKEY *issuerKey, long serial, bool authority) {
  Cert cert(X509_new());
  if (cert == nullptr) {
    return nullptr;
  }
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour ago tolerates a client clock that runs behind; the end is seven days from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 86400);
  X509_set_pubkey(cert.get(), subjectKey);
  X509_NAME *name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>(commonName), -1, -1, 0);
  // A self-signed certificate is its own signer, so its subject name must be filled in before it
  // is copied as the issuer.
  X509 *signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // The order counts: `keyid:always` takes the signer's subject key identifier, which for a
  // self-signed certificate is the one just added.
  bool ok = addExtension(cert.get(), signer, NID_subject_key_identifier, "hash") &&
            addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (authority) {
    ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1");
  }
  // The signature covers the names, dates, key and extensions, so it comes after all of them.
  if (!ok || X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) {
    return nullptr;
  }
  return cert;
}

} // namespace

Result<TestPki> MakeTestPki() {
  const Key caKey(EVP_EC_gen("P-256"));
  const Key serverKey(EVP_EC_gen("P-256"));
  if (caKey == nullptr || serverKey == nullptr) {
    return fail("cannot create the test keys");
  }
  const Cert ca = makeCertificate(caKey.get(), "orvex benchmark CA", nullptr, caKey.get(), 1, true);
  if (ca == nullptr) {
    return fail("cannot create the test certificate authority");
  }
  const Cert server =
      makeCertificate(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), 2, false);
  if (server == nullptr) {
    return fail("cannot create the server certificate");
  }

  const std::unique_ptr<BIO, BioFree> pem(BIO_new(BIO_s_mem()));
  if (pem == nullptr || PEM_write_bio_X509(pem.get(), ca.get()) != 1) {
    return fail("cannot write the test authority as PEM");
  }
  char *data = nullptr;
  // The bytes belong to `pem` and have no terminating null, so they are copied by length while it
  // lives.
  const long length = BIO_get_mem_data(pem.get(), &data);

  TestPki pki;
  pki.caPem.assign(data, static_cast<std::size_t>(length));
  pki.server.reset(SSL_CTX_new(TLS_server_method()));
  // The context takes its own references to the certificate and key, so the smart pointers can
  // drop theirs on return. The authority's key is freed then, and nothing more can be signed with
  // it.
  if (pki.server == nullptr || SSL_CTX_use_certificate(pki.server.get(), server.get()) != 1 ||
      SSL_CTX_use_PrivateKey(pki.server.get(), serverKey.get()) != 1 ||
      SSL_CTX_check_private_key(pki.server.get()) != 1) {
    return fail("cannot set up the TLS server context");
  }
  // Resumed sessions are what a production server offers too.
  SSL_CTX_set_session_cache_mode(pki.server.get(), SSL_SESS_CACHE_SERVER);
  // A blocking read carries on after records without application data, such as session tickets,
  // instead of asking the caller to retry.
  SSL_CTX_set_mode(pki.server.get(), SSL_MODE_AUTO_RETRY);
  return pki;
}

} // namespace orvex::bench
