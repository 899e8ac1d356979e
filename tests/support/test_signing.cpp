/*
 * Checks the MD5 helper against fixed digests and the timestamp helper against the clock. The
 * digest cases run through one parameterised test. The timestamp tests read the clock before and
 * after the call and require the result to lie between the two readings, since the exact second
 * cannot be known beforehand. The last test changes TZ for the whole process and puts it back
 * before it compares anything.
 */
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

// Local time, not UTC: a zone eight hours east gives its own wall clock.
TEST(DateTimestamp, FollowsTheLocalTimeZone)
{
    // A null result tells an unset TZ from an empty one, so the restore can remove the variable
    // again.
    const QByteArray saved = qgetenv("TZ");
    // POSIX counts the offset from local time to UTC, so the minus sign puts this zone ahead of
    // UTC.
    qputenv("TZ", "CST-8");
    tzset();
    const QString lo = QDateTime::currentDateTimeUtc().addSecs(8 * 3600).toString(QStringLiteral("yyyyMMddHHmmss"));
    const QString stamp = get_date_timestamp();
    const QString hi = QDateTime::currentDateTimeUtc().addSecs(8 * 3600).toString(QStringLiteral("yyyyMMddHHmmss"));
    if (saved.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", saved);
    tzset();
    EXPECT_GE(stamp, lo);
    EXPECT_LE(stamp, hi);
}

}  // namespace
