#include "tls_roots.h"

void add_system_trusted_roots(SSL_CTX* context)
{
    // A failure leaves no anchors, and every certificate check fails.
    SSL_CTX_set_default_verify_paths(context);
}
