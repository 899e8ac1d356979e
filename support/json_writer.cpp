/*
 * Turns a JSON value into ASCII text by walking it recursively and appending every piece to one
 * shared output string. write_json starts the walk, write_value picks the form for each type and
 * calls itself for nested items, and strings and floating-point numbers go to helpers of their
 * own. An exception from a helper passes straight through write_json, so a caller never gets
 * partial text. The emptiness test is separate from the walk and writes nothing.
 */
#include "json_writer.h"

#include "utf8.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <system_error>

// Written by hand: no JSON library emits this exact form (nlohmann's dump
// uses "," and ":" without spaces and its own float layout).

namespace {

void append_u_escape(std::string& out, std::uint32_t unit)
{
    static const char digits[] = "0123456789abcdef";
    out += "\\u";
    // Four hex digits, highest first, so leading zeros are kept: 0xE9 gives 00e9.
    for (int shift = 12; shift >= 0; shift -= 4)
        out += digits[(unit >> shift) & 0xF];
}

void write_string(std::string& out, const std::string& text)
{
    out += '"';
    // The loop has no step of its own; next_utf8_code_point moves i past each character it
    // decodes.
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t cp = 0;
        if (!next_utf8_code_point(text, i, cp))
            throw std::invalid_argument("JSON text is not valid UTF-8");
        // The quote and the backslash lie inside the printable range, so they must be matched
        // before the range test in the default branch.
        switch (cp) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (cp >= 0x20 && cp <= 0x7E) {
                out += static_cast<char>(cp);
            } else if (cp > 0xFFFF) {
                // For example U+1F600 leaves v = 0xF600, whose upper bits give d83d and lower ten
                // bits de00.
                const std::uint32_t v = cp - 0x10000;
                append_u_escape(out, 0xD800 + (v >> 10));
                append_u_escape(out, 0xDC00 + (v & 0x3FF));
            } else {
                append_u_escape(out, cp);
            }
        }
    }
    out += '"';
}

// Shortest round-trip digits, laid out in positional notation while the
// decimal point falls within 16 places, else as d.ddde+XX.
void write_float(std::string& out, double value)
{
    // Must come first: infinities and NaN convert to text without an exponent, which the parsing
    // below depends on.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buffer[64];
    // With no precision given, to_chars yields the fewest digits that read back as the same
    // double.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (result.ec != std::errc())
        throw std::runtime_error("number conversion failed");
    // to_chars writes no terminating zero, so the length comes from result.ptr.
    const std::string sci(buffer, result.ptr);
    std::size_t pos = 0;
    std::string sign;
    if (sci[0] == '-') {
        sign = "-";
        pos = 1;
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (std::size_t k = pos; k < e; ++k)
        if (sci[k] != '.')
            digits += sci[k];
    const int exponent = std::stoi(sci.substr(e + 1));
    // 1234.5 arrives as 1.2345e+03: digits 12345, exponent 3, point 4, hence 1234.5.
    const int point = exponent + 1;  // digits before the decimal point
    const int n = static_cast<int>(digits.size());

    out += sign;
    // At the edges, 0.0001 (point -3) and 1e15 (point 16) stay positional, while 0.00001 becomes
    // 1e-05 and 1e16 becomes 1e+16.
    if (point > -4 && point <= 16) {
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        } else if (point >= n) {
            out += digits;
            out.append(static_cast<std::size_t>(point - n), '0');
            // Keeps a whole number recognisable as floating point: 100.0 is written as 100.0, not
            // 100.
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(point));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(point));
        }
        return;
    }
    out += digits[0];
    if (n > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = exponent < 0 ? -exponent : exponent;
    // The exponent has at least two digits, as in 1e-07; three-digit ones are written as they are.
    if (magnitude < 10)
        out += '0';
    out += std::to_string(magnitude);
}

// Each nesting level uses one more call, so depth is bounded by the stack.
void write_value(std::string& out, const nlohmann::ordered_json& value)
{
    using value_t = nlohmann::ordered_json::value_t;
    switch (value.type()) {
    case value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& [name, member] : value.items()) {
            if (!first)
                out += ", ";
            first = false;
            write_string(out, name);
            out += ": ";
            write_value(out, member);
        }
        out += '}';
        break;
    }
    case value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first)
                out += ", ";
            first = false;
            write_value(out, item);
        }
        out += ']';
        break;
    }
    case value_t::string: write_string(out, value.get_ref<const std::string&>()); break;
    case value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
    // Kept apart from the signed case so that values above the int64 maximum survive.
    case value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
    case value_t::number_float: write_float(out, value.get<double>()); break;
    case value_t::null:
    case value_t::discarded:
    case value_t::binary: out += "null"; break;
    }
}

}  // namespace

std::string write_json(const nlohmann::ordered_json& value)
{
    std::string out;
    write_value(out, value);
    return out;
}

bool is_empty_json(const nlohmann::ordered_json& value)
{
    using value_t = nlohmann::ordered_json::value_t;
    switch (value.type()) {
    case value_t::null:
    case value_t::discarded: return true;
    case value_t::boolean: return !value.get<bool>();
    case value_t::number_integer: return value.get<std::int64_t>() == 0;
    case value_t::number_unsigned: return value.get<std::uint64_t>() == 0;
    // Negative zero also compares equal here, but NaN does not, so NaN is not empty although it is
    // written as null.
    case value_t::number_float: return value.get<double>() == 0.0;
    case value_t::string: return value.get_ref<const std::string&>().empty();
    case value_t::array:
    case value_t::object: return value.empty();
    case value_t::binary: return value.get_binary().empty();
    }
    return false;
}
