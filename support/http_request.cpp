#include "http_request.h"

#include "json_writer.h"
#include "settings.h"
#include "tcp_socket.h"
#include "tls_roots.h"
#include "utf8.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Limits on the answer's head.
constexpr std::size_t kMaxLineBytes = 65536;  // one status or header line, its line end included
constexpr int kMaxHeaderLines = 100;

// The parts of a URL that the connection needs. For box:8443 in an https URL, authority is
// box:8443, host is box and port is 8443; for box alone, authority stays box and port becomes 443.
struct Target {
    bool tls = false;
    std::string authority;  // as written in the URL, for the Host line
    std::string host;       // without brackets, for resolving and certificate checks
    std::string port;
    std::string where;  // host:port for error texts
};

// Tells an address literal from a name by trying to parse it. The answer decides whether a lookup
// is needed, how the certificate is matched and whether a server name is sent in the TLS
// handshake.
bool is_ip_address(const std::string& host)
{
    beast::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

Target parse_url(const std::string& url)
{
    Target target;
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos)
        throw ConnectionError("The URL names no host: '" + url + "'");
    target.tls = beast::iequals(beast::string_view(url.data(), scheme_end), "https");

    const std::size_t start = scheme_end + 3;
    const std::size_t end = url.find_first_of("/?#", start);
    target.authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::size_t at = target.authority.rfind('@');
    if (at != std::string::npos)
        target.authority.erase(0, at + 1);

    const std::string& a = target.authority;
    std::size_t host_end = a.size();
    std::size_t colon = std::string::npos;
    // An IPv6 literal has colons of its own, so the brackets mark the host, and a port colon is
    // accepted directly behind the closing bracket or not at all.
    if (!a.empty() && a[0] == '[') {
        const std::size_t close = a.find(']');
        if (close == std::string::npos)
            throw ConnectionError("The URL's host is malformed: '" + url + "'");
        target.host = a.substr(1, close - 1);
        if (close + 1 < a.size()) {
            if (a[close + 1] != ':')
                throw ConnectionError("The URL's host is malformed: '" + url + "'");
            colon = close + 1;
        }
    } else {
        colon = a.rfind(':');
        host_end = colon == std::string::npos ? a.size() : colon;
        target.host = a.substr(0, host_end);
    }
    if (target.host.empty())
        throw ConnectionError("The URL names no host: '" + url + "'");

    target.port = target.tls ? "443" : "80";
    if (colon != std::string::npos && colon + 1 < a.size()) {
        const std::string port = a.substr(colon + 1);
        // The length and digit checks come first, so stoi sees at most 99999 and can neither throw
        // nor overflow.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535)
            throw ConnectionError("The URL's port is not a number from 0 to 65535: '" + url + "'");
        target.port = port;
    }
    target.where = target.host + ":" + target.port;
    return target;
}

// Bytes that would change the meaning of the request head.
void check_head_text(const std::string& text, bool allow_space, const char* what)
{
    for (const unsigned char c : text) {
        // A line break inside a name or value would start a new header line, so it is refused
        // along with the other control characters. Tab and space pass where allow_space is set: a
        // value may hold them, a name or the URL may not. Bytes from 0x80 up pass.
        if (c < 0x20 ? c != '\t' || !allow_space : c == 0x7F || (c == ' ' && !allow_space))
            throw std::invalid_argument(std::string(what) + " holds a control character or space");
    }
}

// Composed by hand: Beast's field container keeps same-named fields
// together, which would move a caller's "user-agent" next to the default
// "User-Agent" and break the caller's order.
std::string compose_head(const char* method, const std::string& url, const Target& target, const std::string* body,
                         const HTTPHeaders& header)
{
    std::string user_agent = settings::user_agent().toStdString();
    check_head_text(user_agent, true, "The User-Agent setting");
    std::vector<std::pair<std::string, std::string>> merged{{"User-Agent", std::move(user_agent)}};
    bool own_host = true, own_encoding = true, own_length = true;
    for (const auto& [name_text, value_text] : header) {
        std::string name = name_text.toStdString();
        std::string value = value_text.toStdString();
        if (name.empty() || name.find(':') != std::string::npos)
            throw std::invalid_argument("A header name is empty or holds a colon");
        check_head_text(name, false, "A header name");
        check_head_text(value, true, "A header value");
        own_host = own_host && !beast::iequals(name, "Host");
        own_encoding = own_encoding && !beast::iequals(name, "Accept-Encoding");
        own_length = own_length && !beast::iequals(name, "Content-Length");
        auto same = std::find_if(merged.begin(), merged.end(), [&](const auto& entry) { return entry.first == name; });
        if (same != merged.end())
            same->second = std::move(value);
        else
            merged.emplace_back(std::move(name), std::move(value));
    }

    std::string head = std::string(method) + " " + url + " HTTP/1.1\r\n";
    if (own_host)
        head += "Host: " + target.authority + "\r\n";
    if (own_encoding)
        head += "Accept-Encoding: identity\r\n";
    if (body && own_length)
        head += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    for (const auto& [name, value] : merged)
        head += name + ": " + value + "\r\n";
    head += "\r\n";
    return head;
}

// Host-name resolution on a thread of its own, so that a slow resolver
// cannot hold the caller beyond the limit: the lookup is abandoned, not
// cancelled, and ends on its own later.
tcp::resolver::results_type resolve(const Target& target, Clock::duration limit)
{
    const auto port = static_cast<unsigned short>(std::stoi(target.port));
    if (is_ip_address(target.host))
        return tcp::resolver::results_type::create(tcp::endpoint(asio::ip::make_address(target.host), port),
                                                   target.host, target.port);

    struct Lookup {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        beast::error_code ec;
        tcp::resolver::results_type results;
    };
    // Shared by the thread and this function: after a time-out the caller leaves, and the thread
    // still has a valid place for its result. For the same reason the lambda copies host and port
    // instead of referring to target.
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host = target.host, service = target.port] {
        asio::io_context io;
        tcp::resolver resolver(io);
        beast::error_code ec;
        auto results = resolver.resolve(host, service, ec);
        const std::lock_guard<std::mutex> lock(lookup->mutex);
        lookup->ec = ec;
        lookup->results = std::move(results);
        lookup->done = true;
        lookup->finished.notify_all();
    }).detach();

    std::unique_lock<std::mutex> lock(lookup->mutex);
    if (!lookup->finished.wait_for(lock, limit, [&] { return lookup->done; }))
        throw TimeoutError("Timed out resolving " + target.host);
    if (lookup->ec)
        throw ConnectionError("Cannot resolve " + target.host + ": " + lookup->ec.message());
    return lookup->results;
}

struct Outcome {
    beast::error_code ec;
    std::size_t bytes = 0;
};

// Runs one asynchronous operation to its end; Beast's stream timer, set
// before each operation, bounds it.
template <class Start>
Outcome run_operation(asio::io_context& io, Start start)
{
    // The completion handler writes into this local through a reference. That holds because run
    // returns after the pending handlers have finished.
    Outcome outcome;
    start(outcome);
    // An earlier run leaves the context stopped, and run would then return at once without doing
    // the work.
    io.restart();
    io.run();
    return outcome;
}

auto on_done(Outcome& outcome)
{
    return [&outcome](beast::error_code ec, std::size_t bytes) {
        outcome.ec = ec;
        outcome.bytes = bytes;
    };
}

// Raises a time-out for the timer's expiry, else a connection error.
void check_transport(const Outcome& outcome, const std::string& doing)
{
    if (!outcome.ec)
        return;
    if (outcome.ec == beast::error::timeout)
        throw TimeoutError("Timed out " + doing);
    throw ConnectionError("Failed " + doing + ": " + outcome.ec.message());
}

// Checks each line of the head as it arrives and finds its end.
class HeadScanner {
public:
    // The length of the head (through its empty line) once it is complete.
    std::optional<std::size_t> scan(const std::string& bytes)
    {
        // Goes on where the last call stopped, so the caller must pass the same text, grown at its
        // end. For HTTP/1.1 200 OK with its line end, 17 bytes, and the two-byte empty line, the
        // result is 19.
        for (; scanned_ < bytes.size(); ++scanned_) {
            if (bytes[scanned_] != '\n')
                continue;
            const std::size_t length = scanned_ + 1 - line_start_;
            check_length(length);
            const bool empty = length == 1 || (length == 2 && bytes[line_start_] == '\r');
            if (lines_ > 0 && empty)
                return scanned_ + 1;
            // The status line and 100 header lines make 101; one more line that is not empty
            // brings the count to 102 and is refused.
            if (++lines_ > kMaxHeaderLines + 1)
                throw ProtocolError("Malformed HTTP answer: more than 100 header lines");
            line_start_ = scanned_ + 1;
        }
        // The unfinished line is measured too. Otherwise a server that never sends a line end
        // could make the buffer grow without limit.
        check_length(bytes.size() - line_start_);
        return std::nullopt;
    }

private:
    void check_length(std::size_t length) const
    {
        if (length > kMaxLineBytes)
            throw ProtocolError(lines_ == 0 ? "Malformed HTTP answer: the status line is too long"
                                            : "Malformed HTTP answer: a header line is too long");
    }

    std::size_t scanned_ = 0;
    std::size_t line_start_ = 0;
    int lines_ = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Beast wants a space after the status code; a status line without a reason
// phrase gets one. Only HTTP/1.x is understood. Returns the reason phrase as
// sent (Beast reports a standard phrase in place of an empty one).
std::string prepare_status_line(std::string& bytes)
{
    const std::size_t end = bytes.find('\n');
    const bool versioned = bytes.size() > 8 && bytes.compare(0, 5, "HTTP/") == 0 && is_digit(bytes[5]) &&
                           bytes[6] == '.' && is_digit(bytes[7]);
    if (!versioned)
        return {};
    if (bytes[5] != '1')
        throw ProtocolError("Malformed HTTP answer: unknown version " + bytes.substr(0, 8));
    const std::size_t code_end = 12;
    // Matches HTTP/1.1 200 followed directly by CR LF, where the LF is byte 13. The variable end
    // keeps its old value after the insertion, so the test 13 < 14 below returns the empty phrase.
    if (end == code_end + 1 && bytes[code_end] == '\r' && bytes[8] == ' ' && is_digit(bytes[9]) &&
        is_digit(bytes[10]) && is_digit(bytes[11]))
        bytes.insert(code_end, " ");
    if (end == std::string::npos || end < code_end + 2)
        return {};
    // In HTTP/1.1 404 Not Found the LF is byte 23, so 10 bytes are taken from byte 13: the phrase
    // and its CR, which the caller trims.
    return bytes.substr(code_end + 1, end - code_end - 1);
}

template <class Stream>
class Exchange {
public:
    Exchange(asio::io_context& io, Stream& stream, const Target& target, Clock::duration limit)
        : io_(io), stream_(stream), target_(target), limit_(limit)
    {
    }

    void write(const std::string& request)
    {
        beast::get_lowest_layer(stream_).expires_after(limit_);
        const Outcome outcome =
            run_operation(io_, [&](Outcome& o) { asio::async_write(stream_, asio::buffer(request), on_done(o)); });
        check_transport(outcome, "writing the request to " + target_.where);
    }

    HTTPResponse read_answer()
    {
        for (;;) {
            HTTPResponse answer = read_one_answer();
            // An interim answer (100 Continue and the like) comes before the real one.
            if (answer.status < 100 || answer.status > 199 || answer.status == 101)
                return answer;
        }
    }

private:
    HTTPResponse read_one_answer()
    {
        HeadScanner scanner;
        std::optional<std::size_t> head_length;
        while (!(head_length = scanner.scan(pending_))) {
            if (!read_more()) {
                if (pending_.empty())
                    throw ConnectionError("The server at " + target_.where +
                                          " closed the connection without an answer");
                throw ProtocolError("Malformed HTTP answer: the connection closed within the header");
            }
        }
        const std::string reason = prepare_status_line(pending_);

        http::response_parser<http::string_body> parser;
        parser.header_limit(std::numeric_limits<std::uint32_t>::max());
        // Checked against an announced length or chunk size before the body
        // is stored, and against the bytes of a body up to the close. The
        // head is parsed alone: going on into the body in the same call,
        // Beast drops its error for an announced length past the bound.
        parser.body_limit(kMaxBodyBytes);
        for (;;) {
            if (!pending_.empty()) {
                beast::error_code ec;
                const std::size_t used = parser.put(asio::buffer(pending_), ec);
                pending_.erase(0, used);
                if (ec == http::error::body_limit)
                    throw ProtocolError("The HTTP answer's body is longer than " +
                                        std::to_string(kMaxBodyBytes / (1024 * 1024)) + " MiB");
                if (ec && ec != http::error::need_more)
                    throw ProtocolError("Malformed HTTP answer: " + ec.message());
                if (parser.is_done())
                    break;
                // What Beast leaves waiting is a chunk line or the trailer, which it
                // would wait for without end.
                if (pending_.size() > kMaxLineBytes)
                    throw ProtocolError("Malformed HTTP answer: a chunk line or the trailer is too long");
                parser.eager(parser.is_header_done());
                if (!ec && used > 0)
                    continue;
            }
            if (!read_more()) {
                beast::error_code ec;
                parser.put_eof(ec);
                if (ec)
                    throw ProtocolError("Malformed HTTP answer: " +
                                        std::string(ec == http::error::partial_message
                                                        ? "the body is shorter than announced"
                                                        : ec.message()));
                break;
            }
        }

        const auto& message = parser.get();
        const std::string& body = message.body();
        const std::size_t valid = utf8_valid_prefix(body);
        if (valid != body.size())
            throw DecodingError("The answer body is not valid UTF-8 (byte " + std::to_string(valid) + ")");
        return HTTPResponse(static_cast<int>(message.result_int()), QString::fromUtf8(reason.data(), static_cast<int>(reason.size())).trimmed(),
                            decode_utf8_strict(body).value_or(QString()));
    }

private:
    // False at the end of the stream.
    bool read_more()
    {
        char buffer[16384];
        // The limit starts afresh with each read, so it bounds the wait for the next piece, not
        // the time for the entire answer.
        beast::get_lowest_layer(stream_).expires_after(limit_);
        const Outcome outcome =
            run_operation(io_, [&](Outcome& o) { stream_.async_read_some(asio::buffer(buffer), on_done(o)); });
        // Appended before the error is looked at, so bytes that come with the end of the stream
        // are kept.
        pending_.append(buffer, outcome.bytes);
        // A TLS peer that closes without its close notice ends the stream too.
        if (outcome.ec == asio::error::eof || outcome.ec == ssl::error::stream_truncated)
            return outcome.bytes > 0;
        check_transport(outcome, "waiting for the answer from " + target_.where);
        return true;
    }

    asio::io_context& io_;
    Stream& stream_;
    const Target& target_;
    Clock::duration limit_;
    std::string pending_;
};

// The addresses in turn, each on a socket of our own making: one that the
// commands of the polling thread never inherit.
void connect(asio::io_context& io, beast::tcp_stream& stream, const Target& target, Clock::duration limit)
{
    const auto endpoints = resolve(target, limit);
    stream.expires_after(limit);
    Outcome outcome;
    outcome.ec = asio::error::not_found;
    for (const auto& entry : endpoints) {
        beast::error_code ignored;
        stream.socket().close(ignored);
        open_uninherited(stream.socket(), entry.endpoint().protocol(), outcome.ec);
        if (outcome.ec)
            continue;
        outcome = run_operation(io, [&](Outcome& o) {
            stream.async_connect(entry.endpoint(), [&o](beast::error_code ec) { o.ec = ec; });
        });
        if (!outcome.ec || outcome.ec == beast::error::timeout)
            break;
    }
    check_transport(outcome, "connecting to " + target.where);
}

void close_quietly(beast::tcp_stream& stream)
{
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
}

// When a step throws, close_quietly is skipped and the stream's destructor closes the socket. The
// stream refers to io, so io has to be declared first.
HTTPResponse exchange_plain(const Target& target, const std::string& request, Clock::duration limit)
{
    asio::io_context io;
    beast::tcp_stream stream(io);
    connect(io, stream, target, limit);
    Exchange<beast::tcp_stream> exchange(io, stream, target, limit);
    exchange.write(request);
    HTTPResponse response = exchange.read_answer();
    close_quietly(stream);
    return response;
}

HTTPResponse exchange_tls(const Target& target, const std::string& request, Clock::duration limit)
{
    ssl::context context(ssl::context::tls_client);
    add_system_trusted_roots(context.native_handle());
    // Makes an untrusted certificate chain fail the handshake. Whether the certificate belongs to
    // this host is a separate check, set up below before the handshake starts.
    context.set_verify_mode(ssl::verify_peer);

    asio::io_context io;
    beast::ssl_stream<beast::tcp_stream> stream(io, context);
    SSL* handle = stream.native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(handle);
    if (is_ip_address(target.host)) {
        // An address is matched against the certificate's IP entries. No server name is sent,
        // because that TLS extension is for host names.
        X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str());
    } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), target.host.size());
        SSL_set_tlsext_host_name(handle, target.host.c_str());
    }

    connect(io, beast::get_lowest_layer(stream), target, limit);
    beast::get_lowest_layer(stream).expires_after(limit);
    const Outcome handshake = run_operation(io, [&](Outcome& o) {
        stream.async_handshake(ssl::stream_base::client, [&o](beast::error_code ec) { o.ec = ec; });
    });
    // A time-out is left to check_transport below, so that it raises TimeoutError. Otherwise the
    // verify result is preferred, since it names the certificate problem where the handshake error
    // is general.
    if (handshake.ec && handshake.ec != beast::error::timeout) {
        const long verify = SSL_get_verify_result(handle);
        const std::string why = verify != X509_V_OK ? X509_verify_cert_error_string(verify) : handshake.ec.message();
        throw ConnectionError("TLS handshake with " + target.where + " failed: " + why);
    }
    check_transport(handshake, "in the TLS handshake with " + target.where);

    Exchange<beast::ssl_stream<beast::tcp_stream>> exchange(io, stream, target, limit);
    exchange.write(request);
    HTTPResponse response = exchange.read_answer();

    // The answer is complete: send the close notice without waiting for the
    // server's; a failed one changes nothing.
    SSL_set_shutdown(handle, SSL_RECEIVED_SHUTDOWN);
    beast::get_lowest_layer(stream).expires_after(limit);
    run_operation(io, [&](Outcome& o) { stream.async_shutdown([&o](beast::error_code ec) { o.ec = ec; }); });
    close_quietly(beast::get_lowest_layer(stream));
    return response;
}

Clock::duration to_limit(double seconds)
{
    // Written as a negation so that NaN, for which the comparison is false, is refused along with
    // zero and negative values.
    if (!(seconds > 0))
        throw std::invalid_argument("The time limit must be a positive number of seconds");
    // About 30 years: beyond that it is no limit at all, and the clock must not overflow.
    const double capped = std::min(seconds, 1e9);
    // 1e9 seconds are 1e18 nanoseconds, below the 9.2e18 that a signed 64-bit count can hold.
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(capped));
}

// A null body means a request without one. The input is checked and the head composed before a
// connection is opened, so an invalid_argument means that nothing was sent.
HTTPResponse send(const char* method, const QString& url_text, const std::string* body, const HTTPHeaders& header,
                  double timeout)
{
    const Clock::duration limit = to_limit(timeout);
    const std::string url = url_text.toStdString();
    check_head_text(url, false, "The URL");
    for (const unsigned char c : url) {
        if (c >= 0x80)
            throw std::invalid_argument("The URL holds a character outside ASCII");
    }
    const Target target = parse_url(url);
    std::string request = compose_head(method, url, target, body, header);
    if (body)
        request += *body;
    return target.tls ? exchange_tls(target, request, limit) : exchange_plain(target, request, limit);
}

}  // namespace

std::optional<nlohmann::ordered_json> HTTPResponse::json() const
{
    // A byte-order mark is not JSON; the parser would skip it silently. A NUL
    // is never part of a JSON text, and the parser would end the text there.
    if (result.startsWith(QChar(0xFEFF)) || result.contains(QChar(0)))
        return std::nullopt;
    const QByteArray bytes = result.toUtf8();
    // The parser counts the depth; past the bound it stops at once.
    struct TooDeep {};
    const auto limit_depth = [](int depth, nlohmann::ordered_json::parse_event_t event, nlohmann::ordered_json&) {
        using Event = nlohmann::ordered_json::parse_event_t;
        if ((event == Event::object_start || event == Event::array_start) && depth >= kMaxJsonDepth)
            throw TooDeep();
        return true;
    };
    std::optional<nlohmann::ordered_json> value;
    try {
        value = nlohmann::ordered_json::parse(bytes.constData(), bytes.constData() + bytes.size(), limit_depth, false);
    } catch (const TooDeep&) {
        return std::nullopt;
    }
    if (value->is_discarded() || value->is_null())
        return std::nullopt;
    return value;
}

// JSON that is_empty_json does not call empty wins over data; otherwise data is sent, and failing
// both the body is empty. No Content-Type is added, so a caller who needs one has to put it in
// header.
HTTPResponse HTTPRequest::post(const QString& url, const std::optional<QString>& data,
                               const std::optional<nlohmann::ordered_json>& json_data, const HTTPHeaders& header,
                               double timeout)
{
    std::string body;
    if (json_data && !is_empty_json(*json_data))
        body = write_json(*json_data);
    else if (data && !data->isEmpty())
        body = data->toStdString();
    return send("POST", url, &body, header, timeout);
}

HTTPResponse HTTPRequest::get(const QString& url, const HTTPHeaders& header, double timeout)
{
    return send("GET", url, nullptr, header, timeout);
}
