// A certificate authority and a server certificate, made in memory for one test run.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "fakes/service/fake_service.h"

namespace velmora::fakes {

namespace {

// Parses value with OpenSSL's extension text syntax. The issuer matters for values derived from
// another certificate: "keyid" reads the issuer's key identifier, while "hash" is computed from
// cert's own public key, so that key must already be set.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // No configuration database is attached, so a value has to be complete in itself and cannot
  // refer to a named section.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr)
    throw std::runtime_error("bad certificate extension");
  // X509_add_ext stores a copy, at the end because of -1, so the original still has to be freed
  // here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* newCertificate(EVP_PKEY* key, const char* commonName, long serial) {
  X509* cert = X509_new();
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago, which tolerates a slightly slow clock, until seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  return cert;
}

template <class Write>
std::string pem(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // The data belongs to the BIO, so it is copied before BIO_free releases it.
  std::string out(data, static_cast<size_t>(size));
  BIO_free(bio);
  return out;
}

}  // namespace

TestCertificates makeTestCertificates() {
  EVP_PKEY* caKey = EVP_EC_gen("P-256");
  EVP_PKEY* serverKey = EVP_EC_gen("P-256");

  X509* ca = newCertificate(caKey, "Velmora test authority", 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  addExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must precede the server certificate's "keyid" extension, which copies this identifier from the
  // authority.
  addExtension(ca, ca, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the names and extensions set above.
  X509_sign(ca, caKey, EVP_sha256());

  X509* server = newCertificate(serverKey, "localhost", 2);
  X509_set_issuer_name(server, X509_get_subject_name(ca));
  addExtension(server, ca, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(server, ca, NID_key_usage, "critical,digitalSignature");
  addExtension(server, ca, NID_ext_key_usage, "serverAuth");
  addExtension(server, ca, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  addExtension(server, ca, NID_authority_key_identifier, "keyid");
  X509_sign(server, caKey, EVP_sha256());

  TestCertificates out;
  out.caPem = pem([&](BIO* b) { PEM_write_bio_X509(b, ca); });
  out.certPem = pem([&](BIO* b) { PEM_write_bio_X509(b, server); });
  out.keyPem = pem([&](BIO* b) {
    PEM_write_bio_PrivateKey(b, serverKey, nullptr, nullptr, 0, nullptr, nullptr);
  });
  X509_free(server);
  X509_free(ca);
  EVP_PKEY_free(serverKey);
  EVP_PKEY_free(caKey);
  return out;
}

}  // namespace velmora::fakes
