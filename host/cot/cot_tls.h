// TLS for the TAK server link (OpenSSL): the client's certificate and key,
// the CAs that its server's certificate must chain to, and the server's
// name or address checked against that certificate.
#ifndef QUAR_HOST_COT_COT_TLS_H
#define QUAR_HOST_COT_COT_TLS_H

#include <memory>
#include <string>

#include "quar/api.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace quar_cot {

struct TlsFiles {
  std::string cert;  // PEM: the client's certificate (and its chain); empty: none
  std::string key;   // PEM: its private key, a file only its owner may read
  std::string ca;    // PEM: the CAs trusted for the server; empty: the system's
};

// The files as a client context; null with the cause (never the key) in why.
QUAR_API std::shared_ptr<SSL_CTX> tls_context(const TlsFiles &files, std::string &why);

// A connection over the connected socket fd to host, its certificate
// checked for host (a name or an address); the handshake is not run yet.
SSL *tls_session(SSL_CTX *context, int fd, const std::string &host, std::string &why);

// OpenSSL's queued errors as one text (and the queue emptied).
std::string tls_errors();

} // namespace quar_cot

#endif // QUAR_HOST_COT_COT_TLS_H
