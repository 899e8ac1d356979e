// The end of an exchange: interim answers before the real one, and a TLS
// server that keeps the connection open after its answer.

#include "support/http_request.h"

#include "loopback_server.h"
#include "test_certificates.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstdlib>
#include <string>

using namespace std::chrono_literals;

namespace {

TEST(HttpExchange, InterimAnswersAreSkipped)
{
    LoopbackServer server([](LoopbackServer::Connection& c) {
        c.read_request();
        c.write("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
                "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    });
    const HTTPResponse response =
        HTTPRequest::post(QString::fromStdString(server.url("/itf/api")), QStringLiteral("q"), std::nullopt, {}, 5.0);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.result, QStringLiteral("{}"));
}

TEST(HttpExchange, TlsAnswerEndsWithoutWaitingForTheServersCloseNotice)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const TestCertificates certificates = TestCertificates::make({"localhost"}, {});
    const QString roots = dir.filePath(QStringLiteral("roots.pem"));
    {
        QFile file(roots);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(certificates.authority_pem.data(), static_cast<qint64>(certificates.authority_pem.size()));
    }
    qputenv("SSL_CERT_FILE", roots.toLocal8Bit());
    LoopbackServer server(
        [](LoopbackServer::Connection& c) {
            c.read_request();
            c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
            c.wait(60s);  // keeps the connection, sends no close notice
        },
        LoopbackServer::TlsIdentity{certificates.server_certificate_pem, certificates.server_key_pem});
    const std::string url = "https://localhost:" + std::to_string(server.port()) + "/";

    const auto start = std::chrono::steady_clock::now();
    const HTTPResponse response = HTTPRequest::post(QString::fromStdString(url), QStringLiteral("q"), std::nullopt, {}, 20.0);
    const auto took = std::chrono::steady_clock::now() - start;
    qunsetenv("SSL_CERT_FILE");
    EXPECT_EQ(response.result, QStringLiteral("ok"));
    // A hang guard, far from the limit: waiting for the server would take all 20 s.
    EXPECT_LT(took, 10s);
}

}  // namespace
