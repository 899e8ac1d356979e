/*
 * Builds a throwaway chain with OpenSSL: a self-signed authority and a server certificate signed
 * by it, each with a fresh P-256 key, all handed back as PEM text. The helpers run in a fixed
 * order, key first, then the certificate's fields, its extensions and last the signature, because
 * the signature covers what was set before it. A failure in making a key, an extension or a
 * signature ends the call with std::runtime_error.
 */
#include "test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;

void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("making test certificates: ") + what);
}

Key make_key()
{
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    return key;
}

void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value)
{
    // The context lets values such as "hash" and "keyid:always" be worked out from the two
    // certificates, so the subject's public key must be set before this call.
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "extension");
    // The certificate takes a copy, appended at the end (-1), so the local extension still has to
    // be freed.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// Valid from a day ago for two days; issued by issuer (by itself when issuer is null).
Certificate make_certificate(const std::string& common_name, EVP_PKEY* key, X509* issuer, long serial)
{
    Certificate certificate(X509_new());
    X509* c = certificate.get();
    // The version field counts from zero: 2 means X.509 v3, the version that has extensions.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
    X509_gmtime_adj(X509_getm_notBefore(c), -86400);
    X509_gmtime_adj(X509_getm_notAfter(c), 86400);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    // A null issuer makes the certificate name itself, which works only once the subject name is
    // filled in.
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(c, key);
    return certificate;
}

void sign(X509* certificate, EVP_PKEY* key) { check(X509_sign(certificate, key, EVP_sha256()) > 0, "signature"); }

std::string pem(X509* certificate)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // The memory belongs to the BIO, so the text is copied out before the BIO is freed.
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
}

std::string pem(EVP_PKEY* key)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
}

}  // namespace

TestCertificates TestCertificates::make(const std::vector<std::string>& dns_names,
                                        const std::vector<std::string>& addresses)
{
    // Shared by all calls in the process: the first call uses 1 and 2, the next 3 and 4.
    static long serial = 1;
    const Key authority_key = make_key();
    const Certificate authority = make_certificate("Test Authority", authority_key.get(), nullptr, serial++);
    add_extension(authority.get(), authority.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(authority.get(), authority.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // The server's "keyid:always" below copies this identifier, so it must be in place first.
    add_extension(authority.get(), authority.get(), NID_subject_key_identifier, "hash");
    sign(authority.get(), authority_key.get());

    const Key server_key = make_key();
    const Certificate server = make_certificate("Test Server", server_key.get(), authority.get(), serial++);
    std::string names;
    for (const std::string& n : dns_names)
        names += (names.empty() ? "DNS:" : ",DNS:") + n;
    for (const std::string& a : addresses)
        names += (names.empty() ? "IP:" : ",IP:") + a;
    add_extension(server.get(), authority.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(server.get(), authority.get(), NID_ext_key_usage, "serverAuth");
    add_extension(server.get(), authority.get(), NID_authority_key_identifier, "keyid:always");
    if (!names.empty())
        add_extension(server.get(), authority.get(), NID_subject_alt_name, names);
    sign(server.get(), authority_key.get());

    return TestCertificates{pem(authority.get()), pem(server.get()), pem(server_key.get())};
}
