/*
 * Checks and decodes strict UTF-8 one sequence at a time. The whole-text scan repeats the
 * single-step decoder until it stops, and the conversion to QString runs only once that scan has
 * covered each byte.
 */
#include "utf8.h"

#include <QTextCodec>

bool next_utf8_code_point(std::string_view text, std::size_t& i, std::uint32_t& code_point)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    // The lead byte is read unchecked, so the caller must keep i below text.size().
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        code_point = lead;
        ++i;
        return true;
    }
    std::size_t length = 0;
    std::uint32_t cp = 0;
    std::uint32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, minimum = 0x10000;
    } else {
        return false;
    }
    if (i + length > text.size())
        return false;
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80)
            return false;
        cp = (cp << 6) | (b & 0x3F);
    }
    // The bytes C0 80 give 0, below the two-byte minimum 0x80, and are refused as overlong; ED A0
    // 80 gives 0xD800, a surrogate.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return false;
    code_point = cp;
    i += length;
    return true;
}

std::size_t utf8_valid_prefix(std::string_view text)
{
    std::size_t i = 0;
    std::uint32_t cp = 0;
    // A failed step leaves i where the bad sequence starts, which is the result.
    while (i < text.size() && next_utf8_code_point(text, i, cp)) {
    }
    return i;
}

std::optional<QString> decode_utf8_strict(std::string_view bytes)
{
    if (utf8_valid_prefix(bytes) != bytes.size())
        return std::nullopt;
    // Told to ignore the header, Qt's decoder keeps a leading byte-order mark,
    // which is part of the text here.
    QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
    return QTextCodec::codecForMib(106)->toUnicode(bytes.data(), static_cast<int>(bytes.size()), &state);
}
