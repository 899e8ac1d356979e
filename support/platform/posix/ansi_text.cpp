#include "support/platform/ansi_text.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

namespace platform {
namespace {

// The user's locale from the environment, without changing the process's
// own locale.
std::string locale_codeset()
{
    locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0))
        loc = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0))
        return "ANSI_X3.4-1968";
    std::string name = nl_langinfo_l(CODESET, loc);
    freelocale(loc);
    return name;
}

// Strict conversion: an invalid or incomplete sequence, or a character that
// the target cannot hold, fails the whole conversion.
std::optional<std::string> convert(const std::string& from, const std::string& to, const std::string& in)
{
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
    std::string out;
    char buffer[4096];
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    bool ok = true;
    bool flushing = false;  // the input is through; write the final shift state
    for (;;) {
        char* dst = buffer;
        size_t dst_left = sizeof buffer;
        const size_t rc = flushing ? iconv(cd, nullptr, nullptr, &dst, &dst_left)
                                   : iconv(cd, &src, &src_left, &dst, &dst_left);
        out.append(buffer, sizeof buffer - dst_left);
        if (rc == static_cast<size_t>(-1)) {
            if (errno == E2BIG)
                continue;
            ok = false;  // EILSEQ or an incomplete sequence at the end
            break;
        }
        if (flushing)
            break;
        flushing = true;
    }
    iconv_close(cd);
    if (!ok)
        return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::string> ansi_to_utf8(const std::string& bytes) { return convert(locale_codeset(), "UTF-8", bytes); }

std::optional<std::string> utf8_to_ansi(const std::string& utf8) { return convert("UTF-8", locale_codeset(), utf8); }

std::string ansi_encoding_name() { return locale_codeset(); }

std::optional<std::string> environment_text(const std::string& name)
{
    const char* value = std::getenv(name.c_str());
    if (!value)
        return std::nullopt;
    std::optional<std::string> utf8 = ansi_to_utf8(value);
    if (!utf8)
        throw std::runtime_error("The environment variable " + name + " is not valid " + locale_codeset() + " text");
    return utf8;
}

}  // namespace platform
