#include "signing.h"

#include <QByteArray>

#include <openssl/evp.h>

#include <ctime>
#include <stdexcept>

QString calculate_md5(const QString& input_string)
{
    const QByteArray bytes = input_string.toUtf8();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.constData(), static_cast<size_t>(bytes.size()), digest, &length, EVP_md5(), nullptr) != 1)
        throw std::runtime_error("MD5 digest failed");
    // The 16 digest bytes become 32 hex characters.
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), static_cast<int>(length)).toHex());
}

QString get_date_timestamp() { return date_timestamp(std::time(nullptr)); }

QString date_timestamp(std::time_t moment)
{
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &moment);
#else
    localtime_r(&moment, &local);
#endif
    char text[32];
    const size_t n = std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
    return QString::fromLatin1(text, static_cast<int>(n));
}
