#include "support/signing.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QRegularExpression>

#include <ctime>

namespace {

struct Md5Case {
    const char* name;
    QString input;
    const char* digest;
};

// Keeps test names free of raw bytes.
void PrintTo(const Md5Case& c, std::ostream* os) { *os << c.name; }

class Md5Test : public testing::TestWithParam<Md5Case> {};

TEST_P(Md5Test, DigestsUtf8Bytes)
{
    EXPECT_EQ(calculate_md5(GetParam().input), QString::fromLatin1(GetParam().digest));
}

// The 80 digits are longer than MD5's 64-byte block, so that case needs more than one block.
INSTANTIATE_TEST_SUITE_P(
    Rfc1321AndUtf8, Md5Test,
    testing::Values(Md5Case{"empty", QString(), "d41d8cd98f00b204e9800998ecf8427e"},
                    Md5Case{"abc", QStringLiteral("abc"), "900150983cd24fb0d6963f7d28e17f72"},
                    Md5Case{"digits", QStringLiteral("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
                            "57edf4a22be3c955ac49da2e2107b67a"},
                    // "é" is the two bytes C3 A9, not the Latin-1 byte E9.
                    Md5Case{"accented", QStringLiteral("\u00e9"), "66ddcd97cfdeabb2f6fb8a999b4bc76f"}),
    [](const testing::TestParamInfo<Md5Case>& info) { return info.param.name; });

TEST(Md5, OnlyLowerCaseHex)
{
    const QString digest = calculate_md5(QStringLiteral("The quick brown fox"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(digest).hasMatch()) << digest.toStdString();
}

TEST(DateTimestamp, FourteenDigitsOfLocalTime)
{
    const QDateTime before = QDateTime::currentDateTime();
    const QString stamp = get_date_timestamp();
    const QDateTime after = QDateTime::currentDateTime();
    ASSERT_TRUE(QRegularExpression(QStringLiteral("^[0-9]{14}$")).match(stamp).hasMatch()) << stamp.toStdString();
    const QString lo = before.toString(QStringLiteral("yyyyMMddHHmmss"));
    const QString hi = after.toString(QStringLiteral("yyyyMMddHHmmss"));
    // Fixed-width digits with the largest unit first sort as text in time order: a time part of
    // 095959 comes before 100000.
    EXPECT_GE(stamp, lo);
    EXPECT_LE(stamp, hi);
}

// The local time zone for the life of the scope, as a POSIX TZ value.
class TimeZone {
public:
    explicit TimeZone(const char* tz) : saved_(qgetenv("TZ"))
    {
        qputenv("TZ", tz);
        tzset();
    }
    ~TimeZone()
    {
        if (saved_.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", saved_);
        tzset();
    }

private:
    QByteArray saved_;
};

// Local time, not UTC: a zone eight hours east gives its own wall clock.
TEST(DateTimestamp, FollowsTheLocalTimeZone)
{
    const TimeZone zone("CST-8");
    const QString lo = QDateTime::currentDateTimeUtc().addSecs(8 * 3600).toString(QStringLiteral("yyyyMMddHHmmss"));
    const QString stamp = get_date_timestamp();
    const QString hi = QDateTime::currentDateTimeUtc().addSecs(8 * 3600).toString(QStringLiteral("yyyyMMddHHmmss"));
    EXPECT_GE(stamp, lo);
    EXPECT_LE(stamp, hi);
}

struct MomentCase {
    const char* name;
    const char* tz;
    const char* utc;  // ISO 8601
    const char* stamp;
};

void PrintTo(const MomentCase& c, std::ostream* os) { *os << c.name; }

class DateTimestampAt : public testing::TestWithParam<MomentCase> {};

TEST_P(DateTimestampAt, WritesTheLocalWallClockInTwentyFourHours)
{
    const TimeZone zone(GetParam().tz);
    const QDateTime utc = QDateTime::fromString(QString::fromLatin1(GetParam().utc), Qt::ISODate);
    ASSERT_TRUE(utc.isValid());
    EXPECT_EQ(date_timestamp(static_cast<std::time_t>(utc.toSecsSinceEpoch())), QString::fromLatin1(GetParam().stamp));
}

INSTANTIATE_TEST_SUITE_P(
    FixedMoments, DateTimestampAt,
    testing::Values(MomentCase{"five_minutes_three_seconds_past_nine", "UTC0", "2026-03-04T09:05:03Z", "20260304090503"},
                    MomentCase{"noon", "UTC0", "2026-03-04T12:00:00Z", "20260304120000"},
                    MomentCase{"an_hour_after_noon", "UTC0", "2026-03-04T13:07:09Z", "20260304130709"},
                    MomentCase{"last_second_of_the_day", "UTC0", "2026-03-04T23:59:59Z", "20260304235959"},
                    MomentCase{"midnight", "UTC0", "2026-03-05T00:00:00Z", "20260305000000"},
                    MomentCase{"east_zone_afternoon", "CST-8", "2026-03-04T05:15:00Z", "20260304131500"},
                    MomentCase{"east_zone_into_the_next_year", "CST-8", "2026-12-31T16:30:00Z", "20270101003000"},
                    MomentCase{"west_zone_back_to_the_day_before", "EST5", "2026-03-01T02:00:00Z", "20260228210000"},
                    MomentCase{"leap_day", "UTC0", "2028-02-29T18:45:30Z", "20280229184530"}),
    [](const testing::TestParamInfo<MomentCase>& info) { return info.param.name; });

}  // namespace
