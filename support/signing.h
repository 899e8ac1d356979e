#pragma once

#include <QString>

#include <ctime>

// 32 lower-case hex digits of the MD5 digest of the UTF-8 bytes of the text.
QString calculate_md5(const QString& input_string);

// Local time as "%Y%m%d%H%M%S" (14 digits, seconds truncated).
QString get_date_timestamp();
// The same for a given moment.
QString date_timestamp(std::time_t moment);
