#include "support/http_request.h"
#include "support/settings.h"

#include "answer_table.h"
#include "loopback_server.h"
#include "tests/under_wine.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Tests compare these texts rather than the enumerators, so a failed expectation prints words
// instead of numbers.
const char* kind_name(Kind kind)
{
    switch (kind) {
    case Kind::Ok: return "success";
    case Kind::Timeout: return "time-out error";
    case Kind::Connection: return "connection error";
    case Kind::Protocol: return "protocol error";
    case Kind::Decoding: return "decoding error";
    }
    return "?";
}

// The kind of the call's outcome; the most specific type wins.
Kind outcome_of(const std::function<void()>& call, std::string* what = nullptr)
{
    // Handlers are tried from top to bottom, so a TimeoutError counts as Timeout even where it
    // could also be caught as a ConnectionError; swapping the two could hide time-outs. An
    // exception of another type is not caught here and reaches the test itself.
    try {
        call();
        return Kind::Ok;
    } catch (const TimeoutError& e) {
        if (what)
            *what = e.what();
        return Kind::Timeout;
    } catch (const ConnectionError& e) {
        if (what)
            *what = e.what();
        return Kind::Connection;
    } catch (const ProtocolError& e) {
        if (what)
            *what = e.what();
        return Kind::Protocol;
    } catch (const DecodingError& e) {
        if (what)
            *what = e.what();
        return Kind::Decoding;
    }
}

std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text is not expanded again. The searched text must not be empty, as it would be found at
    // every position and the loop would not end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

QString q(const std::string& text) { return QString::fromStdString(text); }

// Records every request and answers each with an empty 200.
class RecordingServer {
public:
    RecordingServer()
        : server_([this](LoopbackServer::Connection& c) {
              const std::string request = c.read_request();
              {
                  // Handlers run on the server's threads while the test thread reads the list, so
                  // both sides take the lock. The inner block releases it before the answer is
                  // written.
                  const std::lock_guard<std::mutex> lock(mutex_);
                  requests_.push_back(request);
              }
              // The answer goes out only after the request is stored. A client call that has
              // returned with this answer therefore finds its request in requests().
              c.write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
          })
    {
    }

    // There is no slash at the end, because the cases append their own path.
    std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
    std::string authority() const { return "127.0.0.1:" + std::to_string(server_.port()); }
    std::vector<std::string> requests()
    {
        // The caller gets a copy made under the lock, so it can look through it while the server
        // keeps running.
        const std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> requests_;
    // Must stay the last member. Members are destroyed in reverse order, so the server joins its
    // handler threads while the mutex and the list they use still exist; it also starts only after
    // both are built.
    LoopbackServer server_;
};

// ---- What the peer receives -------------------------------------------------

struct RequestCase {
    // Also becomes the last part of the test's name, so it has to be unique in its table and made
    // of letters, digits and underscores.
    const char* name;
    std::function<void(const std::string& base)> send;
    // "{authority}" and "{ua}" stand for the server's host:port and the default token.
    std::string expected;
};

// GoogleTest finds this overload by argument type and prints the name in place of a dump of the
// object's bytes.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class RequestBytesTest : public testing::TestWithParam<RequestCase> {};

TEST_P(RequestBytesTest, PeerReceivesExactly)
{
    RecordingServer server;
    GetParam().send(server.base());
    const std::vector<std::string> requests = server.requests();
    // Stops the test here on a mismatch, since the comparison below reads element 0.
    ASSERT_EQ(requests.size(), 1u);
    // The port is picked when the server starts, so the expected text can be completed only now.
    std::string expected = replace_all(GetParam().expected, "{authority}", server.authority());
    expected = replace_all(expected, "{ua}", settings::user_agent().toStdString());
    EXPECT_EQ(requests[0], expected);
}

// The start shared by the POST cases, with the full URL in the request line. It stops before
// Content-Length, so each case states its own length and the lines after it.
const std::string kJsonHead =
    "POST http://{authority}/itf/api HTTP/1.1\r\nHost: {authority}\r\n"
    "Accept-Encoding: identity\r\n";

INSTANTIATE_TEST_SUITE_P(
    Layout, RequestBytesTest,
    testing::Values(
        // "é" goes out as its six-character escape, so the length counts characters of the JSON text.
        RequestCase{"json_body_with_full_url_and_escaped_length",
                    [](const std::string& base) {
                        HTTPRequest::post(q(base + "/itf/api"), std::nullopt,
                                          ordered_json::object({{"name", "\xc3\xa9"}}),
                                          {{"Content-Type", "application/json"}}, 1.5);
                    },
                    kJsonHead + "Content-Length: 18\r\nUser-Agent: {ua}\r\nContent-Type: application/json\r\n\r\n"
                                "{\"name\": \"\\u00e9\"}"},
        RequestCase{
            "json_wins_over_data",
            [](const std::string& base) {
                // Both bodies are given, and only the JSON one is sent: {"a": 1} is 8 bytes, and
                // "raw" does not appear.
                HTTPRequest::post(q(base + "/itf/api"), QStringLiteral("raw"), ordered_json::object({{"a", 1}}));
            },
            kJsonHead + "Content-Length: 8\r\nUser-Agent: {ua}\r\n\r\n{\"a\": 1}"},
        RequestCase{"empty_json_object_sends_no_body",
                    [](const std::string& base) {
                        // An empty object counts as no body: the length is 0, not the 2 that "{}"
                        // would need.
                        HTTPRequest::post(q(base + "/itf/api"), std::nullopt, ordered_json::object());
                    },
                    kJsonHead + "Content-Length: 0\r\nUser-Agent: {ua}\r\n\r\n"},
        RequestCase{
            "data_as_utf8_bytes",
            [](const std::string& base) { HTTPRequest::post(q(base + "/itf/api"), QString::fromUtf8("\xc3\xa9")); },
            kJsonHead + "Content-Length: 2\r\nUser-Agent: {ua}\r\n\r\n\xc3\xa9"},
        RequestCase{"caller_user_agent_replaces_default_in_its_place",
                    [](const std::string& base) {
                        // The caller lists User-Agent second, yet it goes out ahead of X-First, in
                        // the place where the default would stand.
                        HTTPRequest::post(q(base + "/itf/api"), QStringLiteral("x"), std::nullopt,
                                          {{"X-First", "1"}, {"User-Agent", "Mine/2"}});
                    },
                    kJsonHead + "Content-Length: 1\r\nUser-Agent: Mine/2\r\nX-First: 1\r\n\r\nx"},
        RequestCase{
            "user_agent_in_other_case_is_a_second_line",
            [](const std::string& base) {
                // The default is replaced only under the exact spelling "User-Agent"; a lower-case
                // name is treated as a different header, and both lines are sent.
                HTTPRequest::post(q(base + "/itf/api"), QStringLiteral("x"), std::nullopt, {{"user-agent", "mine"}});
            },
            kJsonHead + "Content-Length: 1\r\nUser-Agent: {ua}\r\nuser-agent: mine\r\n\r\nx"},
        RequestCase{
            "caller_host_encoding_and_length_replace_own_lines",
            [](const std::string& base) {
                // For these three names the case does not matter. The client's own lines
                // disappear, and the caller's follow User-Agent in the caller's order and
                // spelling. The given length of 1 agrees with the one-byte body, which
                // read_request relies on to know where the request ends.
                HTTPRequest::post(
                    q(base + "/itf/api"), QStringLiteral("x"), std::nullopt,
                    {{"X-A", "a"}, {"host", "example.test"}, {"CONTENT-LENGTH", "1"}, {"accept-encoding", "gzip"}});
            },
            "POST http://{authority}/itf/api HTTP/1.1\r\nUser-Agent: {ua}\r\nX-A: a\r\n"
            "host: example.test\r\nCONTENT-LENGTH: 1\r\naccept-encoding: gzip\r\n\r\nx"},
        RequestCase{"caller_order_kept",
                    [](const std::string& base) {
                        // A name given twice is sent once, in its first place and with its last
                        // value: X-B stays ahead of X-A but carries 3. With neither text nor JSON,
                        // a POST still states a length of 0.
                        HTTPRequest::post(q(base + "/itf/api"), std::nullopt, std::nullopt,
                                          {{"X-B", "2"}, {"X-A", "1"}, {"X-B", "3"}});
                    },
                    kJsonHead + "Content-Length: 0\r\nUser-Agent: {ua}\r\nX-B: 3\r\nX-A: 1\r\n\r\n"},
        RequestCase{"get_has_no_length_and_no_body",
                    [](const std::string& base) {
                        // The query stays part of the full URL in the request line.
                        HTTPRequest::get(q(base + "/p?q=1"), {{"Accept", "*/*"}});
                    },
                    "GET http://{authority}/p?q=1 HTTP/1.1\r\nHost: {authority}\r\nAccept-Encoding: identity\r\n"
                    "User-Agent: {ua}\r\nAccept: */*\r\n\r\n"}),
    [](const testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

TEST(RequestRefused, LineBreaksInHeadersUrlOrUserAgentSettingSendNothing)
{
    RecordingServer server;
    const QString url = q(server.base() + "/itf/api");
    EXPECT_THROW(HTTPRequest::post(url, QStringLiteral("x"), std::nullopt, {{"X-A", "a\r\nX-Injected: 1"}}),
                 std::invalid_argument);
    EXPECT_THROW(HTTPRequest::post(url, QStringLiteral("x"), std::nullopt, {{"X-A\nB", "a"}}), std::invalid_argument);
    EXPECT_THROW(HTTPRequest::post(url + QStringLiteral(" HTTP/1.0\r\nX: y")), std::invalid_argument);
    qputenv("REDIVOVOD_USER_AGENT", "UA\r\nX-Injected: 1");
    EXPECT_THROW(HTTPRequest::post(url, QStringLiteral("x")), std::invalid_argument);
    qunsetenv("REDIVOVOD_USER_AGENT");
    EXPECT_TRUE(server.requests().empty());
}

// ---- What the client makes of answers -----------------------------------------

HTTPResponse post_to(const LoopbackServer& server)
{
    return HTTPRequest::post(q(server.url("/itf/api")), QStringLiteral("q"), std::nullopt, {}, 5.0);
}

// Bytewise puts a break at every position, so the client has to carry on from the middle of a
// status line, a header, a chunk size or a multi-byte character.
enum class Delivery { Whole, Bytewise };

class AnswerTest : public testing::TestWithParam<std::tuple<AnswerCase, Delivery>> {};

TEST_P(AnswerTest, ReadsAnswer)
{
    const auto& [row, delivery] = GetParam();
    LoopbackServer server([&](LoopbackServer::Connection& c) {
        c.read_request();
        if (delivery == Delivery::Whole)
            c.write(row.answer);
        else
            c.write_bytewise(row.answer, row.answer.size() < 4096 ? 200us : 0us);
    });

    std::optional<HTTPResponse> response;
    std::string what;
    const Kind kind = outcome_of([&] { response = post_to(server); }, &what);
    ASSERT_EQ(kind_name(kind), std::string(kind_name(row.kind))) << what;
    if (row.kind != Kind::Ok)
        return;
    EXPECT_EQ(response->status, row.status);
    EXPECT_EQ(response->reason.toStdString(), row.reason);
    EXPECT_EQ(response->result.toStdString(), row.result);
    const std::optional<ordered_json> json = response->json();
    if (row.json)
        EXPECT_EQ(json, ordered_json::parse(row.json));
    else
        EXPECT_FALSE(json.has_value()) << json->dump();
}

INSTANTIATE_TEST_SUITE_P(Answers, AnswerTest,
                         testing::Combine(testing::ValuesIn(answer_table()),
                                          testing::Values(Delivery::Whole, Delivery::Bytewise)),
                         [](const testing::TestParamInfo<AnswerTest::ParamType>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Delivery::Whole ? "_whole" : "_bytewise");
                         });

// ---- The bound on the body ---------------------------------------------------------

enum class Framing { Length, Chunked, Close };

struct BodyCase {
    const char* name;
    Framing framing;
    std::size_t size;
    Kind kind;
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

std::string framed(Framing framing, const std::string& body)
{
    switch (framing) {
    case Framing::Length:
        return answer_with_body(body);
    case Framing::Chunked: {
        const std::size_t chunk = 1024 * 1024;
        std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        char size[32];
        for (std::size_t at = 0; at < body.size(); at += chunk) {
            const std::size_t n = std::min(chunk, body.size() - at);
            std::snprintf(size, sizeof size, "%zx\r\n", n);
            answer += size + body.substr(at, n) + "\r\n";
        }
        return answer + "0\r\n\r\n";
    }
    case Framing::Close:
        return "HTTP/1.1 200 OK\r\n\r\n" + body;
    }
    return {};
}

class BodyLimitTest : public testing::TestWithParam<BodyCase> {};

TEST_P(BodyLimitTest, ReadsTheWholeBodyUpToTheBound)
{
    const BodyCase& row = GetParam();
    std::string body;
    for (std::size_t i = 0; body.size() < row.size; ++i)
        body += std::to_string(i) + ' ';
    body.resize(row.size);
    LoopbackServer server([&](LoopbackServer::Connection& c) {
        c.read_request();
        c.write(framed(row.framing, body));
    });
    std::optional<HTTPResponse> response;
    std::string what;
    const Kind kind = outcome_of([&] { response = post_to(server); }, &what);
    ASSERT_EQ(kind_name(kind), std::string(kind_name(row.kind))) << what;
    if (row.kind == Kind::Ok)
        EXPECT_TRUE(response->result.toStdString() == body) << response->result.size() << " characters";
    else
        EXPECT_EQ(what, "The HTTP answer's body is longer than 16 MiB");
}

INSTANTIATE_TEST_SUITE_P(
    Framings, BodyLimitTest,
    testing::Values(BodyCase{"length_at_the_bound", Framing::Length, kMaxBodyBytes, Kind::Ok},
                    BodyCase{"length_past_the_bound", Framing::Length, kMaxBodyBytes + 1, Kind::Protocol},
                    BodyCase{"chunked_at_the_bound", Framing::Chunked, kMaxBodyBytes, Kind::Ok},
                    BodyCase{"chunked_past_the_bound", Framing::Chunked, kMaxBodyBytes + 1, Kind::Protocol},
                    BodyCase{"close_delimited_at_the_bound", Framing::Close, kMaxBodyBytes, Kind::Ok},
                    BodyCase{"close_delimited_past_the_bound", Framing::Close, kMaxBodyBytes + 1, Kind::Protocol}),
    [](const testing::TestParamInfo<BodyCase>& info) { return info.param.name; });

// ---- Connection failures and the time limit -------------------------------------

struct TransportCase {
    const char* name;
    // Runs as the server's handler; returning from it closes the connection.
    std::function<void(LoopbackServer::Connection&)> serve;
    // In seconds. It limits each wait for progress and not the whole exchange, as the trickle row
    // shows.
    double timeout;
    Kind kind;
    std::string data = "q";
};

void PrintTo(const TransportCase& c, std::ostream* os) { *os << c.name; }

class TransportTest : public testing::TestWithParam<TransportCase> {};

// Reads the request, sends these bytes and keeps the connection open.
std::function<void(LoopbackServer::Connection&)> sends_then_waits(std::string bytes)
{
    return [bytes = std::move(bytes)](LoopbackServer::Connection& c) {
        c.read_request();
        c.write(bytes);
        c.wait(60s);
    };
}

TEST_P(TransportTest, EndsAsExpected)
{
    if (under_wine() && GetParam().data.size() > 1024 * 1024)
        GTEST_SKIP() << "under Wine a send that the peer never reads is not cancelled when the socket is "
                        "closed; it ends only when the peer closes";
    LoopbackServer server(GetParam().serve);
    std::string what;
    const auto start = Clock::now();
    const Kind kind = outcome_of(
        [&] {
            const HTTPResponse r =
                HTTPRequest::post(q(server.url("/itf/api")), q(GetParam().data), std::nullopt, {}, GetParam().timeout);
            EXPECT_EQ(r.result.toStdString(), "0123456789");
        },
        &what);
    EXPECT_EQ(kind_name(kind), std::string(kind_name(GetParam().kind))) << what;
    EXPECT_LT(Clock::now() - start, 10s);  // no hang
}

INSTANTIATE_TEST_SUITE_P(
    Limits, TransportTest,
    testing::Values(TransportCase{"accept_then_close_without_a_byte",
                                  [](LoopbackServer::Connection& c) { c.read_request(); }, 5.0, Kind::Connection},
                    TransportCase{"silence_past_the_limit",
                                  [](LoopbackServer::Connection& c) {
                                      c.read_request();
                                      c.wait(60s);
                                  },
                                  0.3, Kind::Timeout},
                    TransportCase{"silence_after_the_status_line", sends_then_waits("HTTP/1.1 200 OK\r\n"), 0.3,
                                  Kind::Timeout},
                    TransportCase{"silence_within_the_body",
                                  sends_then_waits("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234"), 0.3,
                                  Kind::Timeout},
                    // A body announced past the bound fails at once, before any of it arrives.
                    TransportCase{"announced_length_past_the_bound",
                                  sends_then_waits("HTTP/1.1 200 OK\r\nContent-Length: " +
                                                   std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n"),
                                  5.0, Kind::Protocol},
                    TransportCase{"announced_length_of_a_terabyte",
                                  sends_then_waits("HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n{}"), 5.0,
                                  Kind::Protocol},
                    TransportCase{"announced_chunk_past_the_bound",
                                  sends_then_waits("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000001\r\n"),
                                  5.0, Kind::Protocol},
                    // Chunk framing that never ends, held by nothing but the server's patience.
                    TransportCase{"endless_chunk_extension",
                                  sends_then_waits("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;x=" +
                                                   std::string(1024 * 1024, 'a')),
                                  5.0, Kind::Protocol},
                    TransportCase{"endless_trailer",
                                  sends_then_waits("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " +
                                                   std::string(1024 * 1024, 'a')),
                                  5.0, Kind::Protocol},
                    // The body is far more than the socket buffers hold, and the server never reads it.
                    TransportCase{"server_never_reads_a_large_body",
                                  [](LoopbackServer::Connection& c) { c.wait(60s); }, 0.3, Kind::Timeout,
                                  std::string(16 * 1024 * 1024, 'x')},
                    // Each wait is well within the limit; the whole answer takes more than twice the limit.
                    TransportCase{"slow_trickle_longer_than_the_limit_in_total",
                                  [](LoopbackServer::Connection& c) {
                                      c.read_request();
                                      const std::string answer =
                                          "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789";
                                      for (std::size_t at = 0; at < answer.size(); at += 4) {
                                          c.write(answer.substr(at, 4));
                                          if (c.wait(200ms))
                                              return;
                                      }
                                  },
                                  1.0, Kind::Ok}),
    [](const testing::TestParamInfo<TransportCase>& info) { return info.param.name; });

// Binds to port 0 so that the system picks a free port, reads the number and closes the acceptor
// on return. Nothing listens there afterwards, so a connection is refused unless another program
// takes the port in the meantime.
unsigned short closed_port()
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
    return acceptor.local_endpoint().port();
}

TEST(Connection, RefusedIsAConnectionErrorNotATimeout)
{
    const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/itf/api";
    std::string what;
    // The refusal should arrive well before the 5 s limit, so Timeout would be the wrong kind
    // here.
    EXPECT_EQ(outcome_of([&] { HTTPRequest::post(q(url), std::nullopt, std::nullopt, {}, 5.0); }, &what),
              Kind::Connection)
        << what;
}

TEST(Connection, UrlWithoutHostIsAConnectionError)
{
    // In turn: an empty text, a scheme with no host, a port with no host, and a path alone. None
    // names a host to connect to.
    for (const char* url : {"", "http:///itf/api", "http://:8814/itf/api", "itf/api"})
        EXPECT_EQ(outcome_of([&] { HTTPRequest::post(QString::fromLatin1(url)); }), Kind::Connection) << url;
}

// Without a name service the lookup fails or outlasts the limit; either way the
// call ends as a connection error, bounded by the limit.
TEST(Connection, UnresolvableHostEndsWithinTheLimit)
{
    // The top-level name "invalid" is reserved and never resolves in the public name system.
    const auto start = Clock::now();
    const Kind kind = outcome_of([] {
        HTTPRequest::post(QStringLiteral("http://host.invalid:8814/itf/api"), std::nullopt, std::nullopt, {}, 1.0);
    });
    EXPECT_TRUE(kind == Kind::Connection || kind == Kind::Timeout) << kind_name(kind);
    // Allows much more than the 1 s limit, so a slow machine passes while a lookup without a bound
    // does not.
    EXPECT_LT(Clock::now() - start, 10s);
}

}  // namespace
