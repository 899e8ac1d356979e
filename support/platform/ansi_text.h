#pragma once

#include <optional>
#include <string>

namespace platform {

// Text in the system's ANSI code page (Windows) or in the character set of
// the user's locale (POSIX), converted from and to UTF-8. Empty optional
// when the bytes are not valid text in that encoding, or when the text has
// characters that the encoding cannot represent.
std::optional<std::string> ansi_to_utf8(const std::string& bytes);
std::optional<std::string> utf8_to_ansi(const std::string& utf8);

// Name of that encoding, for error messages ("ISO-8859-1", "cp1252").
std::string ansi_encoding_name();

}  // namespace platform
