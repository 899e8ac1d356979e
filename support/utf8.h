#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// Strict UTF-8: no overlong forms, no surrogates, nothing beyond U+10FFFF.

// Decodes the sequence at text[i] into code_point and moves i past it;
// false (i unchanged) when no valid sequence starts there.
bool next_utf8_code_point(std::string_view text, std::size_t& i, std::uint32_t& code_point);

// The offset of the first invalid byte, or text.size() when all is valid.
std::size_t utf8_valid_prefix(std::string_view text);

// The text of strict UTF-8 bytes, a leading byte-order mark kept as a
// character; none when any byte sequence is invalid or incomplete.
std::optional<QString> decode_utf8_strict(std::string_view bytes);
