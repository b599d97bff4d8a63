// A certificate authority made for one test: an EC key and self-signed CA
// certificate, and a server certificate it signs for the given names
// (subjectAltName, e.g. "DNS:localhost,IP:127.0.0.1"). Written as PEM files.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tandro::relay::testing {

// Paths of the three PEM files that make_test_ca writes: the CA certificate, the server
// certificate, and the server's private key, which is written unencrypted.
struct TestCa {
  std::filesystem::path ca_file, certificate_file, key_file;
};

namespace detail {

// Builds one v3 extension from its text form and appends it to cert. Issuer and subject are both
// set in the context, so values that refer to either certificate can be resolved.
inline void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // X509_add_ext stores its own copy, so the built extension is freed right after. Extensions have
  // to be added before X509_sign, because the signature covers them.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate that the caller owns and must sign and free. With a null issuer,
// the issuer name is the certificate's own subject, so the certificate is self-issued.
inline X509* make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, long serial) {
  X509* cert = X509_new();
  // The version field is zero-based: 2 means X.509 v3, which the extensions added later need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // The certificate is valid from one hour before creation to 24 hours after, so a small clock
  // difference does not make it not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert, key);
  return cert;
}

inline void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  // Mode "w" truncates, so each call replaces the file. When both are given, the certificate is
  // written before the key.
  FILE* f = std::fopen(path.c_str(), "w");
  if (cert) PEM_write_X509(f, cert);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace detail

// The CA certificate (serial 1) is signed with its own key. The server certificate (serial 2)
// names the CA as issuer and is signed with the CA key, and names goes verbatim into
// subjectAltName. Only the paths are returned: every key and certificate is freed first.
inline TestCa make_test_ca(const std::filesystem::path& dir, const char* names) {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  X509* ca = detail::make_certificate(ca_key, "Tandro test CA", nullptr, 1);
  detail::add_extension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  detail::add_extension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  X509_sign(ca, ca_key, EVP_sha256());

  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = detail::make_certificate(key, "tandro relay", ca, 2);
  detail::add_extension(cert, ca, NID_basic_constraints, "CA:FALSE");
  detail::add_extension(cert, ca, NID_subject_alt_name, names);
  detail::add_extension(cert, ca, NID_ext_key_usage, "serverAuth");
  X509_sign(cert, ca_key, EVP_sha256());

  TestCa out{dir / "ca.pem", dir / "relay.pem", dir / "relay.key"};
  detail::write_pem(out.ca_file, ca, nullptr);
  detail::write_pem(out.certificate_file, cert, nullptr);
  detail::write_pem(out.key_file, nullptr, key);
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return out;
}

}  // namespace tandro::relay::testing
