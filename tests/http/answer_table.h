#pragma once

// Raw HTTP answers and what the client makes of each: the rows of the HTTP
// client's answer test, and the seeds of its fuzz target.

#include "deep_json.h"
#include "support/http_request.h"

#include <string>
#include <vector>

enum class Kind { Ok, Timeout, Connection, Protocol, Decoding };

struct AnswerCase {
    const char* name;
    std::string answer;  // sent after the request, then the connection closes
    Kind kind;
    int status;
    const char* reason;
    std::string result;
    const char* json;  // expected json(); null for none
};

// A 200 answer with that body and its Content-Length.
inline std::string answer_with_body(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::vector<AnswerCase>& answer_table();
