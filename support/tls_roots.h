#pragma once

#include <openssl/ssl.h>

// Makes the system's trusted root certificates the trust anchors of a TLS
// client context. The OpenSSL variables SSL_CERT_FILE and SSL_CERT_DIR are
// honoured on every system; on Windows the user's "ROOT" store is added.
void add_system_trusted_roots(SSL_CTX* context);
