#include "support/http_request.h"

#include "loopback_server.h"
#include "test_certificates.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

enum class Trust { AuthorityFile, AuthorityDirectory, OtherAuthority };

struct TlsCase {
    const char* name;
    std::vector<std::string> dns_names;  // of the server certificate
    std::vector<std::string> addresses;
    Trust trust;
    const char* url;  // "{port}" stands for the server's port
    // False means that the call must end in a ConnectionError.
    bool succeeds;
};

void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }

// ASSERT_TRUE needs a function returning void, and it leaves only this function: after a failed
// open the caller carries on.
void write_file(const QString& path, const std::string& text)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text.data(), static_cast<qint64>(text.size()));
}

// The file name OpenSSL looks for in a trust directory: the subject hash.
std::string hashed_name(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    char name[32];
    // Eight hexadecimal digits, a dot and a counter; 0 marks the first certificate with that hash.
    // With the closing null this takes 11 of the 32 bytes.
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(certificate));
    X509_free(certificate);
    BIO_free(bio);
    return name;
}

class HttpsTest : public testing::TestWithParam<TlsCase> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        QDir(dir_.path()).mkdir(QStringLiteral("certs"));
        const TestCertificates server = TestCertificates::make(GetParam().dns_names, GetParam().addresses);
        identity_ = {server.server_certificate_pem, server.server_key_pem};
        const std::string file = dir_.filePath(QStringLiteral("roots.pem")).toStdString();
        const std::string directory = dir_.filePath(QStringLiteral("certs")).toStdString();
        switch (GetParam().trust) {
        case Trust::AuthorityFile: write_file(QString::fromStdString(file), server.authority_pem); break;
        case Trust::AuthorityDirectory:
            write_file(QString::fromStdString(file), "");
            write_file(QString::fromStdString(directory + "/" + hashed_name(server.authority_pem)),
                       server.authority_pem);
            break;
        case Trust::OtherAuthority:
            write_file(QString::fromStdString(file), TestCertificates::make({"localhost"}, {}).authority_pem);
            break;
        }
        qputenv("SSL_CERT_FILE", QByteArray::fromStdString(file));
        qputenv("SSL_CERT_DIR", QByteArray::fromStdString(directory));
    }

    void TearDown() override
    {
        qunsetenv("SSL_CERT_FILE");
        qunsetenv("SSL_CERT_DIR");
    }

    QTemporaryDir dir_;
    LoopbackServer::TlsIdentity identity_;
};

TEST_P(HttpsTest, ChecksTheServer)
{
    LoopbackServer server(
        [](LoopbackServer::Connection& c) {
            c.read_request();
            c.write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure");
        },
        identity_);
    std::string url = GetParam().url;
    // Every URL in the table must contain "{port}", whose length is the 6; without it, replace
    // would throw.
    url.replace(url.find("{port}"), 6, std::to_string(server.port()));

    if (GetParam().succeeds) {
        const HTTPResponse response =
            HTTPRequest::post(QString::fromStdString(url), QStringLiteral("q"), std::nullopt, {}, 5.0);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.result, QStringLiteral("secure"));
    } else {
        EXPECT_THROW(HTTPRequest::post(QString::fromStdString(url), QStringLiteral("q"), std::nullopt, {}, 5.0),
                     ConnectionError);
    }
}

// Each failing row breaks one condition only. "untrusted_authority" names both the host and the
// address correctly, so just the authority is wrong, while "address_not_in_certificate" has a
// trusted authority but names only localhost.
INSTANTIATE_TEST_SUITE_P(
    Certificates, HttpsTest,
    testing::Values(
        TlsCase{
            "trusted_by_file_host_name", {"localhost"}, {}, Trust::AuthorityFile, "https://localhost:{port}/a", true},
        TlsCase{
            "trusted_by_file_ip_address", {}, {"127.0.0.1"}, Trust::AuthorityFile, "https://127.0.0.1:{port}/a", true},
        TlsCase{
            "trusted_by_directory", {"localhost"}, {}, Trust::AuthorityDirectory, "https://localhost:{port}/a", true},
        TlsCase{
            "scheme_in_capitals_uses_tls", {"localhost"}, {}, Trust::AuthorityFile, "HTTPS://localhost:{port}/a", true},
        TlsCase{"wrong_host_name", {"other.example"}, {}, Trust::AuthorityFile, "https://localhost:{port}/a", false},
        TlsCase{
            "address_not_in_certificate", {"localhost"}, {}, Trust::AuthorityFile, "https://127.0.0.1:{port}/a", false},
        TlsCase{"untrusted_authority",
                {"localhost"},
                {"127.0.0.1"},
                Trust::OtherAuthority,
                "https://localhost:{port}/a",
                false}),
    [](const testing::TestParamInfo<TlsCase>& info) { return info.param.name; });

}  // namespace
