#include "file_names.h"

#include "support/platform/ansi_text.h"

#include <QFile>
#include <QTextCodec>

#include <cstdio>
#include <stdexcept>

namespace {

// Undecodable bytes shown as escapes, so the message itself is text.
std::string printable(const std::string& bytes)
{
    std::string out;
    for (const unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        }
    }
    return out;
}

}  // namespace

void use_locale_character_set()
{
    const std::string name = platform::ansi_encoding_name();
    QTextCodec* codec = QTextCodec::codecForName(name.c_str());
    if (!codec)
        throw std::runtime_error("Qt has no codec for the character set " + name + " of the locale");
    QTextCodec::setCodecForLocale(codec);
}

QString file_name_text(const std::string& name, const std::string& what)
{
    const QByteArray bytes = QByteArray::fromStdString(name);
    const QString text = QFile::decodeName(bytes);
    if (QFile::encodeName(text) != bytes)
        throw std::runtime_error(what + " " + printable(name) + " is not valid text in the character set " +
                                 platform::ansi_encoding_name() + " of the locale");
    return text;
}
