#include "monitor/main_window.h"
#include "monitor/mes_error.h"
#include "support/http_request.h"
#include "support/settings.h"
#include "support/signing.h"

#include "deep_json.h"
#include "mes_standin.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <QByteArray>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;
using nlohmann::ordered_json;

const char* const kKey = "00112233445566778899AABBCCDDEEFF";
const char* const kChipId = "CHIP0000000000AB";  // 16 characters: asked for as chipId

ordered_json first_data()
{
    return {{"qrCode", "QR-0001"}, {"deviceId", "DID00000000001"}, {"chipId", kChipId}, {"firmwareVersion1", "FW1.2"}};
}

// The default data of a good second answer. The record built from it shows only model and color,
// but region and localization must be present as well: the MesFailure rows that drop either one
// expect an error.
ordered_json second_data()
{
    return {{"model", "KVR71460001"}, {"color", "Black"}, {"region", "EU"}, {"localization", "de"}};
}

// Works on its own copy, so the caller's object keeps the member. Erasing a name that is not there
// changes nothing, so a misspelt name would leave the answer complete.
ordered_json without(ordered_json object, const char* name)
{
    object.erase(name);
    return object;
}

// The MES settings point at a stand-in on loopback for the life of the fixture.
class MesClient : public testing::Test {
protected:
    void start(ordered_json records, std::function<void(const MesStandin::Call&)> observer = {})
    {
        standin_ = std::make_unique<MesStandin>(kKey, std::move(records), 0, std::move(observer));
        point_at(standin_->port());
    }

    static void point_at(unsigned short port)
    {
        qputenv("REDIVOVOD_MES_HOST", "127.0.0.1");
        qputenv("REDIVOVOD_MES_PORT", QByteArray::number(port));
        qputenv("REDIVOVOD_MES_SIGNING_KEY", kKey);
    }

    // Runs after a failed assertion too, so a test that stops early does not leave its port and
    // key behind for the next one.
    void TearDown() override
    {
        for (const char* name : {"REDIVOVOD_MES_HOST", "REDIVOVOD_MES_PORT", "REDIVOVOD_MES_SIGNING_KEY"})
            qunsetenv(name);
    }

    // Every request that reached the stand-in passed its checks.
    void expect_valid_calls() const
    {
        // An empty list passes as well, so this alone does not show that a request arrived; tests
        // that depend on the number of calls check it separately.
        for (const MesStandin::Call& call : standin_->calls())
            EXPECT_EQ(call.problem, "") << call.raw;
    }

    // Null until start() runs, so expect_valid_calls() may be used only after it.
    std::unique_ptr<MesStandin> standin_;
};

TEST_F(MesClient, LookupBuildsTheRecordFromBothResults)
{
    // The first result carries its own model and color and a numeric firmware
    // version; the area record's color is null.
    ordered_json first = first_data();
    // A number, to show that the version reaches the record with its JSON type instead of being
    // turned into text.
    first["firmwareVersion1"] = 5;
    first["model"] = "WRONG";
    first["color"] = "WRONG";
    ordered_json second = second_data();
    // The member is present but null. The lookup must keep that null and not fall back to the
    // first answer's "WRONG".
    second["color"] = nullptr;
    // nlohmann turns a braced list into an object when each element is a pair starting with a
    // string. These braces therefore give {"CHIP0000000000AB": {"first": {"data": ...}, "second":
    // {"data": ...}}}.
    start({{kChipId, {{"first", {{"data", first}}}, {"second", {{"data", second}}}}}});

    const ordered_json record = MainWindow::lookup_info_from_mes(QString::fromLatin1(kChipId));
    // Comparing the dumped text also fixes the order of the members and their types, such as 5
    // without quotes.
    EXPECT_EQ(record.dump(), R"({"MAIN_BARCODE":"QR-0001","DID":"DID00000000001","CHIP_ID":"CHIP0000000000AB",)"
                             R"("FW_VER":5,"MODEL":"KVR71460001","COLOR":null})");

    const auto calls = standin_->calls();
    // A fatal check, because calls[0] and calls[1] are read below and would be out of range after
    // a failed lookup.
    ASSERT_EQ(calls.size(), 2u);
    expect_valid_calls();
    EXPECT_EQ(calls[0].body["type"], "rar51GetBsInfoByQrCode");
    // The param member is JSON text held in a string, not a nested object, so even the space after
    // the colon counts.
    EXPECT_EQ(calls[0].body["param"], R"({"chipId": "CHIP0000000000AB"})");
    EXPECT_EQ(calls[1].body["type"], "rar51Area");
    // "QR-0001" appears nowhere in the lookup's argument; it can only have come from the first
    // answer.
    EXPECT_EQ(calls[1].body["param"], R"({"qrCode": "QR-0001"})");
}

TEST_F(MesClient, RequestOnTheWire)
{
    const std::string id = "\xc3\xa9X";  // "éX": escaped inside param, escaped again in the body
    start({{id, {{"first", {{"data", first_data()}}}, {"second", {{"data", second_data()}}}}}});
    // fromStdString reads the bytes as UTF-8 and gives two characters. fromLatin1, used for the
    // plain identifiers elsewhere, would give three.
    MainWindow::lookup_info_from_mes(QString::fromStdString(id));

    const auto calls = standin_->calls();
    ASSERT_EQ(calls.size(), 2u);
    expect_valid_calls();
    // The time stamp comes from the clock and can't be predicted, so it is read back from the
    // request and the expected token and body are built around it.
    const std::string time = calls[0].body["time"];
    const std::string param = R"({"chipId": "\u00e9X"})";
    // The token is the MD5 of parameter text, key and time joined without separators. The
    // parameter goes in as it was before the body escaped it.
    const std::string token = calculate_md5(QString::fromStdString(param + kKey + time)).toStdString();
    const std::string body = R"({"type": "rar51GetBsInfoByQrCode", "code": "RAR51", "sign": ")" + std::string(kKey) +
                             R"(", "time": ")" + time + R"(", "param": "{\"chipId\": \"\\u00e9X\"}", "token": ")" +
                             token + R"("})";
    const std::string authority = "127.0.0.1:" + std::to_string(standin_->port());
    // The whole request is compared byte for byte, so header order, the absolute address in the
    // request line and the spacing of the JSON all matter. Content-Length is the size of the
    // escaped body, which is plain ASCII here.
    EXPECT_EQ(calls[0].raw, "POST http://" + authority + "/itf/api HTTP/1.1\r\nHost: " + authority +
                                "\r\nAccept-Encoding: identity\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nUser-Agent: " + settings::user_agent().toStdString() +
                                "\r\nContent-Type: application/json\r\n\r\n" + body);
}

TEST_F(MesClient, EachRequestHasItsOwnTimeAndToken)
{
    // The first answer waits for the next whole second of the clock (and a
    // little more), so the second request is made in a later second; the
    // wait stays well within the limit.
    const auto hold_first = [](const MesStandin::Call& call) {
        // The body is null when a request is not JSON, and value() throws on anything but an
        // object, so the type is tested first.
        if (call.body.is_object() && call.body.value("type", "") == "rar51GetBsInfoByQrCode") {
            const auto now = std::chrono::system_clock::now();
            // A call arriving at 10.40 s is held until 11.03 s. The wait is thus at most 1.03 s,
            // while the rows that expect "Access timeout." use a delay of 3 s.
            std::this_thread::sleep_until(std::chrono::floor<std::chrono::seconds>(now) + std::chrono::seconds(1) +
                                          std::chrono::milliseconds(30));
        }
    };
    start({{kChipId, {{"first", {{"data", first_data()}}}, {"second", {{"data", second_data()}}}}}}, hold_first);
    MainWindow::lookup_info_from_mes(QString::fromLatin1(kChipId));
    const auto calls = standin_->calls();
    ASSERT_EQ(calls.size(), 2u);
    expect_valid_calls();
    // A time stamp taken once per lookup and reused for both requests would be equal here.
    EXPECT_NE(calls[0].body["time"], calls[1].body["time"]);
    EXPECT_NE(calls[0].body["token"], calls[1].body["token"]);
}

TEST_F(MesClient, FetchReturnsDataUnchanged)
{
    // The inner list starts with a number, so it stays an array. There is no "second" answer
    // because a single fetch makes one call only.
    start({{"X", {{"first", {{"data", {1, "two", nullptr}}}}}}});
    // The fetch is given address, codes and key as arguments, and returns the data member whatever
    // its type. The demand for an object belongs to the lookup, as the data_array row shows.
    const ordered_json data =
        MainWindow::hvd_api_fetch(QString::fromStdString(standin_->url()), QStringLiteral("rar51GetBsInfoByQrCode"),
                                  QStringLiteral("RAR51"), QString::fromLatin1(kKey), {{"chipId", "X"}});
    EXPECT_EQ(data, ordered_json::parse(R"([1, "two", null])"));
    expect_valid_calls();
}

TEST_F(MesClient, NoSigningKeyFailsAtOnceAndSendsNothing)
{
    start(ordered_json::object());
    // Must follow start(), which sets the key. Host and port stay valid, so the missing key is the
    // only reason to fail.
    qunsetenv("REDIVOVOD_MES_SIGNING_KEY");
    try {
        MainWindow::lookup_info_from_mes(QString::fromLatin1(kChipId));
        // FAIL() records the failure and returns from the test, so it is reached only when nothing
        // was thrown.
        FAIL() << "the lookup succeeded";
    } catch (const MesError& e) {
        EXPECT_NE(std::string(e.what()).find("signing key is not configured"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(standin_->calls().empty());
}

TEST_F(MesClient, RefusedConnection)
{
    unsigned short port = 0;
    {
        // Binding to port 0 yields a port that was free. The acceptor closes at the end of the
        // block, so connecting to that port afterwards is refused.
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
        port = acceptor.local_endpoint().port();
    }
    point_at(port);
    try {
        MainWindow::lookup_info_from_mes(QString::fromLatin1(kChipId));
        FAIL() << "the lookup succeeded";
    } catch (const MesError& e) {
        // The same text as in the closed_without_answer row: a refused and a dropped connection
        // look alike to the caller.
        EXPECT_STREQ(e.what(), "Failed to get data from the server.");
    }
}

// ---- The query member ----------------------------------------------------------

struct QueryCase {
    // Becomes the last part of the test's name, so it must be unique in the suite and made of
    // letters, digits and underscores.
    const char* name;
    // UTF-8 bytes as passed to the lookup, before any trimming.
    std::string identifier;
    std::string param;  // expected parameter text of the first call
};

// GoogleTest finds this by argument type and prints the short name for a row instead of a dump of
// its bytes.
void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }

class MesQuery : public MesClient, public testing::WithParamInterface<QueryCase> {};

TEST_P(MesQuery, ChosenByTrimmedLength)
{
    start(ordered_json::object());  // no records: the lookup fails after the first call
    EXPECT_THROW(MainWindow::lookup_info_from_mes(QString::fromStdString(GetParam().identifier)), MesError);
    const auto calls = standin_->calls();
    ASSERT_EQ(calls.size(), 1u);
    expect_valid_calls();
    EXPECT_EQ(calls[0].body["param"], GetParam().param);
}

// Needed for characters of several bytes, since std::string(n, c) can repeat only a single byte.
std::string repeat(const std::string& text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, MesQuery,
    testing::Values(QueryCase{"barcode_38", std::string(38, 'B'), R"({"barcode": ")" + std::string(38, 'B') + "\"}"},
                    QueryCase{"device_id_14", std::string(14, 'D'), R"({"deviceId": ")" + std::string(14, 'D') + "\"}"},
                    QueryCase{"chip_id_16", std::string(16, 'C'), R"({"chipId": ")" + std::string(16, 'C') + "\"}"},
                    QueryCase{"chip_id_39", std::string(39, 'C'), R"({"chipId": ")" + std::string(39, 'C') + "\"}"},
                    QueryCase{"chip_id_13", std::string(13, 'C'), R"({"chipId": ")" + std::string(13, 'C') + "\"}"},
                    QueryCase{"empty_as_chip_id", "", R"({"chipId": ""})"},
                    QueryCase{"trailing_line_break_trimmed", std::string(14, 'D') + "\r\n",
                              R"({"deviceId": ")" + std::string(14, 'D') + "\"}"},
                    // Tab, space and the ideographic space U+3000 around the identifier.
                    QueryCase{"unicode_white_space_trimmed", "\t \xe3\x80\x80" + std::string(14, 'D') + "\xe3\x80\x80",
                              R"({"deviceId": ")" + std::string(14, 'D') + "\"}"},
                    // The information separators U+001C to U+001F are white space too.
                    QueryCase{"information_separators_trimmed", "\x1c\x1d" + std::string(14, 'D') + "\x1e\x1f",
                              R"({"deviceId": ")" + std::string(14, 'D') + "\"}"},
                    // Fourteen characters of two bytes each.
                    QueryCase{"characters_not_bytes", repeat("\xc3\xa9", 14),
                              R"({"deviceId": ")" + repeat("\\u00e9", 14) + "\"}"}),
    [](const testing::TestParamInfo<QueryCase>& info) { return info.param.name; });

// ---- Failures ------------------------------------------------------------------

enum class Outcome { Success, Mes, Protocol, Decoding };

struct FailureCase {
    const char* name;
    ordered_json first;  // answer specs of the stand-in
    ordered_json second;
    Outcome outcome;
    std::string text;  // the error's text
    std::size_t calls;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class MesFailure : public MesClient, public testing::WithParamInterface<FailureCase> {};

TEST_P(MesFailure, FailsWithItsText)
{
    const FailureCase& row = GetParam();
    start({{kChipId, {{"first", row.first}, {"second", row.second}}}});

    Outcome outcome = Outcome::Success;
    std::string what;
    run_on_small_stack([&] {
        try {
            MainWindow::lookup_info_from_mes(QString::fromLatin1(kChipId));
        } catch (const MesError& e) {
            outcome = Outcome::Mes;
            what = e.text();
        } catch (const ProtocolError& e) {
            outcome = Outcome::Protocol;
            what = e.what();
        } catch (const DecodingError& e) {
            outcome = Outcome::Decoding;
            what = e.what();
        }
    });
    EXPECT_EQ(static_cast<int>(outcome), static_cast<int>(row.outcome)) << what;
    if (row.outcome == Outcome::Mes) {
        EXPECT_EQ(what, row.text);
    }
    EXPECT_EQ(what.find(kKey), std::string::npos);
    EXPECT_EQ(standin_->calls().size(), row.calls);
    expect_valid_calls();
}

// Adds data to a spec so that a row fails for its own reason and not for missing data. A spec
// given as {} is null, and indexing it with a name turns it into an object.
ordered_json with_data(ordered_json spec, const ordered_json& data = first_data())
{
    spec["data"] = data;
    return spec;
}

// Given also to rows that end at the first answer; their call count of 1 shows that it was not
// requested.
const ordered_json kSecond = {{"data", second_data()}};

// A record value nested so deep that the whole answer (its object, then
// "data") nests `depth` levels.
ordered_json with_nested(ordered_json data, const char* name, int depth)
{
    data[name] = ordered_json::parse(nested_arrays(depth - 2));
    return {{"data", data}};
}

INSTANTIATE_TEST_SUITE_P(
    Answers, MesFailure,
    testing::Values(
        FailureCase{"info_text", with_data({{"info", "\xe8\xae\xbe\xe5\xa4\x87\xe6\x9c\xaa\xe7\x99\xbb\xe8\xae\xb0"}}),
                    kSecond, Outcome::Mes, "\xe8\xae\xbe\xe5\xa4\x87\xe6\x9c\xaa\xe7\x99\xbb\xe8\xae\xb0", 1},
        FailureCase{"info_text_with_a_nul", with_data({{"info", "abc\0def"s}}), kSecond, Outcome::Mes, "abc\0def"s,
                    1},
        FailureCase{"info_wins_over_error", with_data({{"info", "A"}, {"error", "B"}}), kSecond, Outcome::Mes, "A", 1},
        FailureCase{"error_when_info_empty", with_data({{"info", ""}, {"error", "B"}}), kSecond, Outcome::Mes, "B", 1},
        FailureCase{"info_text_zero", with_data({{"info", "0"}}), kSecond, Outcome::Mes, "0", 1},
        FailureCase{"info_text_false", with_data({{"info", "false"}}), kSecond, Outcome::Mes, "false", 1},
        FailureCase{"info_number_zero_counts_as_empty",
                    {{"answer", {{"info", 0}, {"data", first_data()}}}},
                    kSecond,
                    Outcome::Success,
                    "",
                    2},
        FailureCase{"info_number_as_text",
                    {{"answer", {{"info", 42}, {"data", first_data()}}}},
                    kSecond,
                    Outcome::Mes,
                    "42",
                    1},
        FailureCase{"error_object_as_json_text",
                    {{"answer", {{"info", false}, {"error", {{"code", 7}}}, {"data", first_data()}}}},
                    kSecond,
                    Outcome::Mes,
                    R"({"code": 7})",
                    1},
        FailureCase{"no_data_member", {{"info", ""}}, kSecond, Outcome::Mes, "'data'", 1},
        FailureCase{"data_null", with_data({}, nullptr), kSecond, Outcome::Mes, "The MES returned no record.", 1},
        FailureCase{"data_array", with_data({}, {1}), kSecond, Outcome::Mes, "The MES returned no record.", 1},
        FailureCase{"html_page",
                    {{"body", "<html><body>Welcome</body></html>"}},
                    kSecond,
                    Outcome::Mes,
                    "Failed to obtain data.",
                    1},
        FailureCase{"empty_body", {{"body", ""}}, kSecond, Outcome::Mes, "Failed to obtain data.", 1},
        FailureCase{"json_null", {{"body", "null"}}, kSecond, Outcome::Mes, "Failed to obtain data.", 1},
        FailureCase{"json_array", {{"body", "[{}]"}}, kSecond, Outcome::Mes, "Failed to obtain data.", 1},
        FailureCase{"json_text", {{"body", "\"ok\""}}, kSecond, Outcome::Mes, "Failed to obtain data.", 1},
        FailureCase{"status_500_with_info", with_data({{"status", 500}, {"info", "Server busy"}}), kSecond,
                    Outcome::Mes, "Server busy", 1},
        FailureCase{"status_404_with_data_succeeds", with_data({{"status", 404}}), kSecond, Outcome::Success, "", 2},
        FailureCase{"closed_without_answer",
                    {{"close", true}},
                    kSecond,
                    Outcome::Mes,
                    "Failed to get data from the server.",
                    1},
        FailureCase{"silent_past_the_limit", with_data({{"delay", 3}}), kSecond, Outcome::Mes, "Access timeout.", 1},
        FailureCase{"first_lacks_qr_code", with_data({}, without(first_data(), "qrCode")), kSecond, Outcome::Mes,
                    "'qrCode'", 1},
        FailureCase{"second_lacks_region_before_first_lacks_device_id",
                    with_data({}, without(first_data(), "deviceId")),
                    {{"data", without(second_data(), "region")}},
                    Outcome::Mes,
                    "'region'",
                    2},
        FailureCase{"second_lacks_model",
                    with_data({}),
                    {{"data", without(second_data(), "model")}},
                    Outcome::Mes,
                    "'model'",
                    2},
        FailureCase{"second_lacks_localization",
                    with_data({}),
                    {{"data", without(second_data(), "localization")}},
                    Outcome::Mes,
                    "'localization'",
                    2},
        FailureCase{"first_lacks_device_id", with_data({}, without(first_data(), "deviceId")), kSecond, Outcome::Mes,
                    "'deviceId'", 2},
        FailureCase{"first_lacks_firmware", with_data({}, without(first_data(), "firmwareVersion1")), kSecond,
                    Outcome::Mes, "'firmwareVersion1'", 2},
        FailureCase{"second_info", with_data({}), {{"info", "No area"}}, Outcome::Mes, "No area", 2},
        FailureCase{
            "second_data_null", with_data({}), {{"data", nullptr}}, Outcome::Mes, "The MES returned no record.", 2},
        FailureCase{"second_silent_past_the_limit", with_data({}), {{"delay", 3}}, Outcome::Mes, "Access timeout.", 2},
        FailureCase{"record_value_nested_to_the_bound", with_data({}),
                    with_nested(second_data(), "model", kMaxJsonDepth), Outcome::Success, "", 2},
        FailureCase{"record_value_nested_past_the_bound", with_data({}),
                    with_nested(second_data(), "model", kMaxJsonDepth + 1), Outcome::Mes, "Failed to obtain data.", 2},
        // Sent back in the second request.
        FailureCase{"qr_code_nested_to_the_bound", with_nested(first_data(), "qrCode", kMaxJsonDepth), kSecond,
                    Outcome::Success, "", 2},
        FailureCase{"unread_member_nested_far_past_the_bound",
                    {{"body", R"({"info": "", "nested": )" + nested_arrays(20000) + "}"}},
                    kSecond,
                    Outcome::Mes,
                    "Failed to obtain data.",
                    1},
        FailureCase{"answer_then_nul_and_garbage",
                    {{"body", std::string(R"({"info": "A"})") + '\0' + "<html>garbage"}},
                    kSecond,
                    Outcome::Mes,
                    "Failed to obtain data.",
                    1},
        FailureCase{"info_with_a_lone_surrogate", {{"body", R"({"info": "\ud800"})"}}, kSecond, Outcome::Mes,
                    "Failed to obtain data.", 1},
        FailureCase{"content_length_of_a_terabyte_passes_through",
                    {{"raw", "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n{}"}},
                    kSecond,
                    Outcome::Protocol,
                    "",
                    1},
        FailureCase{"body_past_the_bound_passes_through",
                    {{"raw", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n" +
                                 std::string(kMaxBodyBytes + 1, ' ')}},
                    kSecond,
                    Outcome::Protocol,
                    "",
                    1},
        FailureCase{"body_not_utf8_passes_through",
                    {{"raw", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n\xc3\x28"}},
                    kSecond,
                    Outcome::Decoding,
                    "",
                    1},
        FailureCase{"malformed_answer_passes_through",
                    {{"raw", "HTTP/1.1 2000 OK\r\n\r\n"}},
                    kSecond,
                    Outcome::Protocol,
                    "",
                    1}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// ---- The time limit ------------------------------------------------------------

// A listener whose backlog is full: a connection to it never completes, as
// with a host that drops every packet.
class FullBacklog {
public:
    FullBacklog()
    {
        using boost::asio::ip::tcp;
        acceptor_.open(tcp::v4());
        acceptor_.bind({boost::asio::ip::address_v4::loopback(), 0});
        acceptor_.listen(0);
        // Queue connections until one no longer completes.
        for (int i = 0; i < 16; ++i) {
            auto socket = std::make_unique<tcp::socket>(io_);
            bool connected = false;
            socket->async_connect(acceptor_.local_endpoint(),
                                  [&](const boost::system::error_code& ec) { connected = !ec; });
            io_.restart();
            io_.run_for(std::chrono::milliseconds(200));
            if (!connected) {
                socket->close();
                io_.restart();
                io_.run();
                return;
            }
            queued_.push_back(std::move(socket));
        }
    }

    unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_{io_};
    std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> queued_;
};

class MesTimeLimit : public MesClient {
protected:
    // "Access timeout." once the 1.5 s limit of the first request has
    // passed, and soon after: the second request is never made.
    static void expect_timeout_after_the_limit()
    {
        using namespace std::chrono_literals;
        const auto start = std::chrono::steady_clock::now();
        std::string text;
        try {
            MainWindow::lookup_info_from_mes(QString::fromLatin1(kChipId));
        } catch (const MesError& e) {
            text = e.text();
        }
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(text, "Access timeout.");
        EXPECT_GE(took, 1500ms);
        // Loose: scheduling adds milliseconds, never most of a second.
        EXPECT_LT(took, 2400ms);
    }
};

TEST_F(MesTimeLimit, SilentServer)
{
    start({{kChipId, {{"first", {{"delay", 60}}}, {"second", kSecond}}}});
    expect_timeout_after_the_limit();
    EXPECT_EQ(standin_->calls().size(), 1u);
}

TEST_F(MesTimeLimit, ConnectionThatNeverCompletes)
{
    const FullBacklog listener;
    point_at(listener.port());
    expect_timeout_after_the_limit();
}

}  // namespace
