#include "answer_table.h"

using namespace std::string_literals;

namespace {

AnswerCase ok(const char* name, std::string answer, int status, const char* reason, std::string result,
              const char* json = nullptr)
{
    return AnswerCase{name, std::move(answer), Kind::Ok, status, reason, std::move(result), json};
}

AnswerCase fails(const char* name, std::string answer, Kind kind)
{
    return AnswerCase{name, std::move(answer), kind, 0, "", "", nullptr};
}

std::string headers(int count)
{
    std::string lines;
    for (int i = 0; i < count - 1; ++i)
        lines += "X-" + std::to_string(i) + ": v\r\n";
    return lines + "Content-Length: 0\r\n";
}

std::string nested_objects(int depth)
{
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "{\"a\": ";
    return text + "0" + std::string(static_cast<std::size_t>(depth), '}');
}

}  // namespace

const std::vector<AnswerCase>& answer_table()
{
    static const std::string kNestedToTheBound = nested_arrays(kMaxJsonDepth);
    static const std::string kNestedPastTheBound = nested_arrays(kMaxJsonDepth + 1);
    static const std::string kObjectsNestedPastTheBound = nested_objects(kMaxJsonDepth + 1);
    // An MES answer whose data, if it were kept, would overflow a stack of
    // 1 MiB and more wherever it is copied.
    static const std::string kNestedFarPastTheBound = R"({"info": "", "data": )" + nested_arrays(20000) + "}";
    static const std::string kMesRecord =
        R"({"info": "", "error": "", "data": {"qrCode": "QR-0001", "deviceId": "DID00000000001", )"
        R"("chipId": "CHIP0000000000AB", "firmwareVersion1": "FW1.2", "model": "KVR71460001", "color": "Black", )"
        R"("region": "EU", "localization": "de"}})";

    static const std::vector<AnswerCase> rows = {
        ok("status_500_with_json",
           "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 13\r\n\r\n{\"info\": \"x\"}", 500,
           "Internal Server Error", "{\"info\": \"x\"}", "{\"info\": \"x\"}"),
        ok("redirect_not_followed",
           "HTTP/1.1 301 Moved\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 2\r\n\r\n[]", 301, "Moved",
           "[]", "[]"),
        ok("empty_body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, "OK", "", nullptr),
        ok("json_null", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnull", 200, "OK", "null", nullptr),
        ok("json_with_surrounding_white_space", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n\r\n 7 \n", 200, "OK",
           "\r\n 7 \n", "7"),
        ok("json_nested_to_the_depth_bound", answer_with_body(kNestedToTheBound), 200, "OK", kNestedToTheBound,
           kNestedToTheBound.c_str()),
        ok("json_nested_past_the_depth_bound", answer_with_body(kNestedPastTheBound), 200, "OK", kNestedPastTheBound),
        ok("json_nested_far_past_the_depth_bound", answer_with_body(kNestedFarPastTheBound), 200, "OK",
           kNestedFarPastTheBound),
        ok("json_objects_nested_past_the_depth_bound", answer_with_body(kObjectsNestedPastTheBound), 200, "OK",
           kObjectsNestedPastTheBound),
        // An MES answer whose record serves both calls of a lookup.
        ok("mes_record", answer_with_body(kMesRecord), 200, "OK", kMesRecord, kMesRecord.c_str()),
        ok("two_json_texts", answer_with_body("{} {}"), 200, "OK", "{} {}"),
        // The parser would stop at the NUL as at the end of the text.
        ok("json_then_nul_and_garbage", answer_with_body("{\"info\": \"A\"}\0<html>garbage"s), 200, "OK",
           "{\"info\": \"A\"}\0<html>garbage"s),
        // Not text: a lone surrogate has no UTF-8 form, and the body is never mended.
        ok("lone_high_surrogate_escape", answer_with_body(R"("\ud800")"), 200, "OK", R"("\ud800")"),
        ok("lone_low_surrogate_escape", answer_with_body(R"(["\udc00x"])"), 200, "OK", R"(["\udc00x"])"),
        ok("surrogate_pair_escape", answer_with_body(R"("\ud83d\ude00")"), 200, "OK", R"("\ud83d\ude00")",
           "\"\xf0\x9f\x98\x80\""),
        ok("not_json", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n<html>", 200, "OK", "<html>", nullptr),
        ok("byte_order_mark_kept_and_not_json", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n\xef\xbb\xbf{}", 200, "OK",
           "\xef\xbb\xbf{}", nullptr),
        ok("utf8_text", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n\"\xe4\xb8\xad\xc3\xa9\"", 200, "OK",
           "\"\xe4\xb8\xad\xc3\xa9\"", "\"\xe4\xb8\xad\xc3\xa9\""),
        fails("invalid_utf8", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n\xc3\x28", Kind::Decoding),
        fails("overlong_utf8", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n\xc0\xaf", Kind::Decoding),
        fails("encoded_surrogate", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n\xed\xa0\x80", Kind::Decoding),
        ok("chunked",
           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"a\"\r\na;ext=1\r\n: 1}      \r\n0\r\n\r\n",
           200, "OK", "{\"a\": 1}      ", "{\"a\": 1}"),
        ok("close_delimited", "HTTP/1.1 200 OK\r\n\r\n{\"a\": [1, 2]}", 200, "OK", "{\"a\": [1, 2]}",
           "{\"a\": [1, 2]}"),
        fails("truncated_body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345", Kind::Protocol),
        fails("truncated_chunked_body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12", Kind::Protocol),
        fails("content_length_not_a_number", "HTTP/1.1 200 OK\r\nContent-Length: ten\r\n\r\n0123456789",
              Kind::Protocol),
        fails("content_length_two_values", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n1234",
              Kind::Protocol),
        fails("content_length_with_chunked",
              "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
              Kind::Protocol),
        fails("chunk_size_not_hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
              Kind::Protocol),
        fails("chunk_size_overflow",
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffff1\r\nabc\r\n0\r\n\r\n",
              Kind::Protocol),
        fails("status_line_of_words", "Invalid status line\r\n\r\n", Kind::Protocol),
        fails("status_code_with_decimals", "HTTP/1.1 400.100\r\n\r\n", Kind::Protocol),
        fails("status_line_without_version", "12 OK\r\n\r\n", Kind::Protocol),
        fails("status_code_of_two_digits", "HTTP/1.1 20 OK\r\n\r\n", Kind::Protocol),
        ok("status_line_without_reason", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", 200, "", "ok"),
        ok("reason_trimmed", "HTTP/1.1 404 Not Found  \r\nContent-Length: 0\r\n\r\n", 404, "Not Found", ""),
        ok("http_1_0_close_delimited", "HTTP/1.0 200 OK\r\n\r\nold", 200, "OK", "old"),
        fails("unknown_version", "HTTP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n", Kind::Protocol),
        fails("header_line_without_colon", "HTTP/1.1 200 OK\r\nNoColonHere\r\nContent-Length: 0\r\n\r\n",
              Kind::Protocol),
        fails("bare_line_feeds", "HTTP/1.1 200 OK\nContent-Length: 0\n\n", Kind::Protocol),
        fails("over_long_header_line",
              "HTTP/1.1 200 OK\r\nX-Long: " + std::string(70000, 'a') + "\r\nContent-Length: 0\r\n\r\n",
              Kind::Protocol),
        fails("over_long_status_line", "HTTP/1.1 200 " + std::string(70000, 'K') + "\r\nContent-Length: 0\r\n\r\n",
              Kind::Protocol),
        ok("hundred_headers", "HTTP/1.1 200 OK\r\n" + headers(100) + "\r\n", 200, "OK", ""),
        fails("too_many_headers", "HTTP/1.1 200 OK\r\n" + headers(101) + "\r\n", Kind::Protocol),
        fails("closed_within_header", "HTTP/1.1 200 OK\r\nContent-Le", Kind::Protocol),
    };
    return rows;
}
