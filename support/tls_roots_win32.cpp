#include "tls_roots.h"

#include <windows.h>
#include <wincrypt.h>

#include <openssl/x509.h>

// OpenSSL's default paths hold no roots on Windows: the certificates of the
// system's "ROOT" store are copied into the context's store.
void add_system_trusted_roots(SSL_CTX* context)
{
    SSL_CTX_set_default_verify_paths(context);
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (!store)
        return;
    X509_STORE* trusted = SSL_CTX_get_cert_store(context);
    PCCERT_CONTEXT certificate = nullptr;
    while ((certificate = CertEnumCertificatesInStore(store, certificate)) != nullptr) {
        const unsigned char* der = certificate->pbCertEncoded;
        X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(certificate->cbCertEncoded));
        if (x509) {
            X509_STORE_add_cert(trusted, x509);
            X509_free(x509);
        }
    }
    CertCloseStore(store, 0);
}
