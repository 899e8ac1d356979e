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

// The value of the environment variable `name` as UTF-8, or none when it is
// not set. POSIX values are bytes in the locale's character set, decoded
// like the text above; the Windows environment holds UTF-16. Throws
// std::runtime_error naming the variable when the value is not valid text.
std::optional<std::string> environment_text(const std::string& name);

}  // namespace platform
