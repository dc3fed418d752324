// TLS client contexts and sessions for the TAK server link.
#include "cot/cot_tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/secret_file.h"

namespace quar_cot {

// Builds an OpenSSL client context from PEM files, then makes sessions from it that are tied to
// the expected server name. The context is made once when a target starts and reused for each
// connection; the handshake is left to the caller. Both steps clear the thread's OpenSSL error
// queue first, so that tls_errors(), which empties that queue into one string, reports only what
// the current call caused.
std::string tls_errors()
{
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty())
      text += "; ";
    text += buf;
  }
  return text.empty() ? "no detail from the TLS library" : text;
}

std::shared_ptr<SSL_CTX> tls_context(const TlsFiles &files, std::string &why)
{
  ERR_clear_error();
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) {
    why = "cannot make a TLS context: " + tls_errors();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // For a client, this makes the handshake fail when the server's certificate does not verify.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // A given CA file is used instead of the system's CAs, not in addition to them.
  if (!files.ca.empty()) {
    if (SSL_CTX_load_verify_locations(ctx.get(), files.ca.c_str(), nullptr) != 1) {
      why = "the CA file '" + files.ca + "' cannot be used: " + tls_errors();
      return nullptr;
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    why = "the system's CAs cannot be read: " + tls_errors();
    return nullptr;
  }
  // True when exactly one is given: a certificate without a key compares false with true. Both
  // empty is allowed and means no client certificate.
  if (files.cert.empty() != files.key.empty()) {
    why = files.cert.empty() ? "a key file without a certificate file" : "a certificate file without a key file";
    return nullptr;
  }
  if (files.cert.empty())
    return ctx;
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), files.cert.c_str()) != 1) {
    why = "the certificate file '" + files.cert + "' cannot be used: " + tls_errors();
    return nullptr;
  }
  std::string pem;
  if (!quar_core::secret_file_read(files.key, "the TLS key file", 1 << 20, pem, why))
    return nullptr;
  // The BIO reads straight from pem's memory without copying it, so pem must stay unchanged until
  // the BIO is freed.
  BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY *key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  // Wipes the key text on success and failure alike; unlike a plain memset, the compiler cannot
  // drop this call.
  OPENSSL_cleanse(pem.data(), pem.size());
  if (!key) {
    ERR_clear_error();
    why = "the key file '" + files.key + "' holds no PEM private key (an encrypted key is not read)";
    return nullptr;
  }
  const int used = SSL_CTX_use_PrivateKey(ctx.get(), key);
  // The context holds its own reference to the key, so this one is released whether or not the
  // call worked.
  EVP_PKEY_free(key);
  if (used != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
    ERR_clear_error();
    why = "the key file '" + files.key + "' is not the key of the certificate '" + files.cert + "'";
    return nullptr;
  }
  return ctx;
}

// The caller owns the returned session and must free it; fd stays the caller's to close, even on
// failure.
SSL *tls_session(SSL_CTX *context, int fd, const std::string &host, std::string &why)
{
  ERR_clear_error();
  SSL *ssl = SSL_new(context);
  if (!ssl || SSL_set_fd(ssl, fd) != 1) {
    why = "cannot make a TLS session: " + tls_errors();
    SSL_free(ssl);
    return nullptr;
  }
  unsigned char address[16];
  const bool literal = inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
  X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
  // Addresses and names are matched against different certificate entries. Only a name is also
  // sent as SNI below, since SNI does not allow literal addresses.
  const int checked = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) : SSL_set1_host(ssl, host.c_str());
  if (checked != 1 || (!literal && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)) {
    why = "cannot check the server's name '" + host + "': " + tls_errors();
    SSL_free(ssl);
    return nullptr;
  }
  return ssl;
}

} // namespace quar_cot
