#pragma once

#include "loopback_server.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

// An MES on 127.0.0.1 for tests: answers "rar51GetBsInfoByQrCode" and
// "rar51Area" from a table of records and checks every request as the
// plant's MES does (method, URL path, content type, the six body members in
// order, application code, signing key, time stamp and token). A request
// that fails a check is answered with the reason as "info".
//
// records maps an identifier to its two answers:
//   {"<identifier>": {"first": <answer>, "second": <answer>}}
// The first call finds the record by the value of its one parameter; the
// second by "qrCode", matched against the first answer's data.qrCode (or
// answer.data.qrCode, or else a record key). An <answer> object may hold:
//   "data"    the "data" member of the answer (left out when absent)
//   "info", "error"  the MES's message members (empty texts when absent)
//   "answer"  the whole JSON answer instead of the three members above
//   "body"    a raw body text instead of JSON
//   "raw"     the raw bytes of the whole HTTP answer, head included
//   "status"  the HTTP status code (200)
//   "delay"   seconds to wait before answering
//   "close"   true: close the connection without answering
class MesStandin {
public:
    struct Call {
        std::string raw;              // the request bytes as received
        nlohmann::ordered_json body;  // the body parsed; null when it is not JSON
        std::string problem;          // why the request was refused; empty when valid
    };

    // observer, when given, sees each call as it arrives (on a server thread).
    MesStandin(std::string signing_key, nlohmann::ordered_json records, unsigned short port = 0,
               std::function<void(const Call&)> observer = {});

    unsigned short port() const { return server_.port(); }
    std::string url() const { return server_.url("/itf/api"); }
    std::vector<Call> calls() const;

private:
    void serve(LoopbackServer::Connection& connection);
    // The answer spec for a valid call, or an "info" answer.
    nlohmann::ordered_json answer_for(const nlohmann::ordered_json& body) const;

    const std::string key_;
    const nlohmann::ordered_json records_;
    const std::function<void(const Call&)> observer_;
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    LoopbackServer server_;
};

// Why the body fails the MES's checks under this key; empty when it passes.
std::string mes_request_problem(const std::string& request, const std::string& signing_key);

// A record of the table above whose two answers succeed: the product of
// `qr` with device id `did`, then the area with `model`.
nlohmann::ordered_json standin_record(const std::string& qr, const std::string& did, const std::string& model);
