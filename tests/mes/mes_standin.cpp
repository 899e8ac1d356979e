#include "mes_standin.h"

#include <openssl/evp.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>

using nlohmann::ordered_json;
using namespace nlohmann::literals;

namespace {

const char* const kInfoMethod = "rar51GetBsInfoByQrCode";
const char* const kAreaMethod = "rar51Area";

// Two lower-case digits for each byte, with a leading zero where needed, so the 16 bytes of an MD5
// digest give 32 characters.
std::string md5_hex(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The value of a header line, matched without regard to case; none when absent.
std::optional<std::string> header_value(const std::string& head, const std::string& name)
{
    // The leading line break ties the match to the start of a line, so "X-Content-Type" is not
    // taken for "Content-Type". It also leaves out the request line.
    const std::string wanted = "\r\n" + lower(name) + ":";
    // Lowering keeps the length, so a position found in the copy is valid in head.
    const std::size_t at = lower(head).find(wanted);
    if (at == std::string::npos)
        return std::nullopt;
    const std::size_t start = head.find_first_not_of(' ', at + wanted.size());
    // Searching from at + 2 steps over the line break that the match began with and finds the one
    // that ends this header.
    const std::size_t end = head.find("\r\n", at + 2);
    return head.substr(start, end - start);
}

// Within ten minutes of the local clock.
bool fresh_time_stamp(const std::string& stamp)
{
    if (stamp.size() != 14 || stamp.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // std::tm counts years from 1900 and months from 0, so month "06" is stored as 5. mktime
    // carries over fields that are out of range instead of refusing them, so a month 13 is judged
    // as January of the next year.
    std::tm parts{};
    parts.tm_year = std::stoi(stamp.substr(0, 4)) - 1900;
    parts.tm_mon = std::stoi(stamp.substr(4, 2)) - 1;
    parts.tm_mday = std::stoi(stamp.substr(6, 2));
    parts.tm_hour = std::stoi(stamp.substr(8, 2));
    parts.tm_min = std::stoi(stamp.substr(10, 2));
    parts.tm_sec = std::stoi(stamp.substr(12, 2));
    // Lets mktime find out whether daylight saving time applies; a fixed 0 could put the stamp an
    // hour off, beyond the 600 seconds allowed either way.
    parts.tm_isdst = -1;
    const std::time_t then = std::mktime(&parts);
    return then != -1 && std::abs(std::difftime(std::time(nullptr), then)) <= 600;
}

std::string body_of(const std::string& request)
{
    const std::size_t end = request.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : request.substr(end + 4);
}

const char* reason_for(int status)
{
    switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

}  // namespace

// Returns the first problem found, or an empty text for a request that passes. The order matters:
// later checks read members whose presence and type the earlier ones have established.
std::string mes_request_problem(const std::string& request, const std::string& signing_key)
{
    const std::size_t head_end = request.find("\r\n\r\n");
    if (head_end == std::string::npos)
        return "Incomplete request.";
    // Keeps the line break of the last header, which header_value needs to find the end of that
    // line.
    const std::string head = request.substr(0, head_end + 2);
    const std::string line = head.substr(0, head.find("\r\n"));
    const std::size_t first_space = line.find(' ');
    const std::size_t last_space = line.rfind(' ');
    const std::string target = line.substr(first_space + 1, last_space - first_space - 1);
    if (line.compare(0, first_space, "POST") != 0 || line.substr(last_space + 1) != "HTTP/1.1")
        return "Only POST over HTTP/1.1 is served.";
    const bool absolute = target.compare(0, 7, "http://") == 0 && target.size() > 15 &&
                          target.compare(target.size() - 8, 8, "/itf/api") == 0;
    if (target != "/itf/api" && !absolute)
        return "Not the API endpoint: " + target;
    if (header_value(head, "Content-Type") != std::optional<std::string>("application/json"))
        return "The content type is not application/json.";

    // With false as the last argument, malformed JSON gives a discarded value instead of an
    // exception.
    const ordered_json body = ordered_json::parse(body_of(request), nullptr, false);
    if (body.is_discarded() || !body.is_object())
        return "The body is not a JSON object.";
    const std::vector<std::string> expected{"type", "code", "sign", "time", "param", "token"};
    std::vector<std::string> names;
    for (const auto& [name, value] : body.items()) {
        names.push_back(name);
        if (!value.is_string())
            return "The member " + name + " is not a text.";
    }
    // ordered_json keeps the members as they were sent, so this compares their order as well as
    // their names.
    if (names != expected)
        return "The body members are not type, code, sign, time, param, token in this order.";

    const std::string type = body["type"];
    const std::string param = body["param"];
    const std::string time = body["time"];
    if (type != kInfoMethod && type != kAreaMethod)
        return "Unknown method " + type + ".";
    if (body["code"] != "RAR51")
        return "Unknown application code.";
    if (body["sign"] != signing_key)
        return "Invalid application key.";
    if (!fresh_time_stamp(time))
        return "Invalid time stamp.";
    // Hashes param exactly as received; writing the parsed parameters out again could change
    // spacing or escapes and so the digest.
    if (body["token"] != md5_hex(param + signing_key + time))
        return "Invalid token.";
    // param is a text that itself contains JSON, hence the second parse.
    const ordered_json parameters = ordered_json::parse(param, nullptr, false);
    if (parameters.is_discarded() || !parameters.is_object() || parameters.size() != 1)
        return "The parameters are not a JSON object of one member.";
    const std::string query = parameters.begin().key();
    const bool known =
        type == kAreaMethod ? query == "qrCode" : query == "barcode" || query == "deviceId" || query == "chipId";
    if (!known)
        return "Unknown parameter " + query + ".";
    return {};
}

// The server's handler uses the key, the records and the observer, so these must be ready before
// server_ can take a connection. The order in which the class declares its members decides that,
// not the order of this list.
MesStandin::MesStandin(std::string signing_key, ordered_json records, unsigned short port,
                       std::function<void(const Call&)> observer)
    : key_(std::move(signing_key)),
      records_(std::move(records)),
      observer_(std::move(observer)),
      server_([this](LoopbackServer::Connection& c) { serve(c); }, std::nullopt, port)
{
}

std::vector<MesStandin::Call> MesStandin::calls() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

// Expects a body that passed mes_request_problem: the parse here throws on bad JSON, and begin()
// needs a member.
ordered_json MesStandin::answer_for(const ordered_json& body) const
{
    const ordered_json parameters = ordered_json::parse(body["param"].get<std::string>());
    const ordered_json& value = parameters.begin().value();
    const bool first = body["type"] == kInfoMethod;
    if (!first) {
        // An area request carries the QR code that an earlier first answer gave out, so the record
        // is found by that code, either directly under "first" or inside a complete "answer".
        // Without a match the value is tried as a record's key below.
        for (const auto& [id, record] : records_.items()) {
            const ordered_json qr =
                record.value("/first/data/qrCode"_json_pointer,
                             record.value("/first/answer/data/qrCode"_json_pointer, ordered_json()));
            if (!qr.is_null() && qr == value && record.contains("second"))
                return record["second"];
        }
    }
    // Record keys are texts, so a number such as 7 is looked up as "7".
    const std::string key = value.is_string() ? value.get<std::string>() : value.dump();
    const auto found = records_.find(key);
    const char* part = first ? "first" : "second";
    if (found != records_.end() && found->contains(part))
        return (*found)[part];
    return ordered_json{{"info", std::string(first ? "No record for " : "No area record for ") + key + "."}};
}

void MesStandin::serve(LoopbackServer::Connection& connection)
{
    Call call;
    call.raw = connection.read_request();
    call.problem = mes_request_problem(call.raw, key_);
    call.body = ordered_json::parse(body_of(call.raw), nullptr, false);
    // The body is parsed even for a refused request; null stands in when it is not JSON, so that
    // observers get an ordinary value.
    if (call.body.is_discarded())
        call.body = nullptr;
    {
        // Recorded before any answer goes out, so a client that has its answer will find its call
        // in calls(). The lock ends with this block, which lets the observer use calls() without a
        // deadlock.
        const std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
    }
    if (observer_)
        observer_(call);

    const ordered_json spec = call.problem.empty() ? answer_for(call.body) : ordered_json{{"info", call.problem}};
    // The delay is in seconds, so 0.5 waits 500 ms. When wait returns true, the exchange ends
    // without an answer.
    if (spec.contains("delay") &&
        connection.wait(std::chrono::milliseconds(static_cast<long>(spec["delay"].get<double>() * 1000))))
        return;
    if (spec.value("close", false))
        return;
    if (spec.contains("raw")) {
        // Sent as it stands, without a status line or headers being added, so the record must hold
        // the whole response.
        connection.write(spec["raw"].get<std::string>());
        return;
    }

    std::string text;
    // "body" goes out verbatim and may be malformed JSON, "answer" is a complete JSON value, and
    // failing both the usual info, error and data members are put together, with data left out
    // unless the record has it.
    if (spec.contains("body")) {
        text = spec["body"].get<std::string>();
    } else if (spec.contains("answer")) {
        text = spec["answer"].dump();
    } else {
        ordered_json answer{{"info", spec.value("info", ordered_json(""))},
                            {"error", spec.value("error", ordered_json(""))}};
        if (spec.contains("data"))
            answer["data"] = spec["data"];
        text = answer.dump();
    }
    const int status = spec.value("status", 200);
    // Content-Length counts bytes, which is what size() gives for UTF-8 text.
    connection.write("HTTP/1.1 " + std::to_string(status) + " " + reason_for(status) +
                     "\r\nContent-Type: application/json;charset=UTF-8\r\nContent-Length: " +
                     std::to_string(text.size()) + "\r\n\r\n" + text);
}

nlohmann::ordered_json standin_record(const std::string& qr, const std::string& did, const std::string& model)
{
    nlohmann::ordered_json r = nlohmann::ordered_json::object();
    r["first"]["data"] = {{"qrCode", qr}, {"deviceId", did}, {"chipId", "CHIP"}, {"firmwareVersion1", "FW1"}};
    r["second"]["data"] = {{"model", model}, {"color", "Black"}, {"region", "EU"}, {"localization", "en"}};
    return r;
}
