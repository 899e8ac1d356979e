#pragma once

#include <nlohmann/json.hpp>

#include <QString>

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

// Errors of one HTTP exchange. The status code of an answer is never one.
class HTTPError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Resolution, connection, TLS or transport failure, or a close before the
// status line.
class ConnectionError : public HTTPError {
public:
    using HTTPError::HTTPError;
};

// Resolving, connecting, writing or a wait for answer bytes took longer than
// the time limit. Also a connection error, so test for it first.
class TimeoutError : public ConnectionError {
public:
    using ConnectionError::ConnectionError;
};

// The answer breaks HTTP/1.1 (status line, header lines, framing of the body).
class ProtocolError : public HTTPError {
public:
    using HTTPError::HTTPError;
};

// The answer body is not valid UTF-8.
class DecodingError : public HTTPError {
public:
    using HTTPError::HTTPError;
};

// An answer body longer than this, announced or received, is a protocol
// error before it is stored, whatever its framing: far above any real answer,
// and little for a 32-bit program.
constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;

// Arrays and objects nested deeper than this are not JSON for this client: far
// above any real answer, and low enough that recursive work on a value (copies,
// writes) stays well within a 1 MiB stack.
constexpr int kMaxJsonDepth = 256;

// One received answer.
class HTTPResponse {
public:
    HTTPResponse(int status, QString reason, QString result)
        : status(status), reason(std::move(reason)), result(std::move(result))
    {
    }

    // The body parsed as strict JSON, one text with only white space around
    // it; none when it is not valid JSON (a leading byte-order mark, a NUL
    // and an escaped lone surrogate included), when it nests deeper than
    // kMaxJsonDepth, and for the literal null.
    std::optional<nlohmann::ordered_json> json() const;

    int status;
    QString reason;
    QString result;
};

// Header entries in the caller's order.
using HTTPHeaders = std::vector<std::pair<QString, QString>>;

// One request over a connection of its own, closed before returning.
// "https" in any letter case means TLS checked against the system's trusted
// roots (SSL_CERT_FILE / SSL_CERT_DIR are honoured) with the host name
// matched; any other scheme is plain TCP. No proxy is consulted.
// The time limit, in seconds, bounds separately the host-name resolution,
// the connection (and TLS handshake), the writing of the request, each wait
// for answer bytes and the TLS close.
// A URL or header (the User-Agent setting included) holding line breaks or
// other control characters (the URL also spaces) is refused with
// std::invalid_argument before anything is sent.
class HTTPRequest {
public:
    HTTPRequest() = delete;

    // The body is the JSON text of json_data when it is present and not
    // empty, else the UTF-8 of data when it is not empty, else none.
    static HTTPResponse post(const QString& url = QString(), const std::optional<QString>& data = std::nullopt,
                             const std::optional<nlohmann::ordered_json>& json_data = std::nullopt,
                             const HTTPHeaders& header = {}, double timeout = 15.0);
    static HTTPResponse get(const QString& url = QString(), const HTTPHeaders& header = {}, double timeout = 15.0);
};
