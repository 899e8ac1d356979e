#include "support/white_space.h"

#include <gtest/gtest.h>

namespace {

struct StripCase {
    const char* name;
    QString text;
    QString stripped;
};

void PrintTo(const StripCase& c, std::ostream* os) { *os << c.name; }

class StripWhiteSpace : public testing::TestWithParam<StripCase> {};

TEST_P(StripWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds)
{
    EXPECT_EQ(strip_white_space(GetParam().text), GetParam().stripped);
}

INSTANTIATE_TEST_SUITE_P(
    Characters, StripWhiteSpace,
    testing::Values(
        StripCase{"ascii_controls_and_space", QStringLiteral("\t\n\v\f\r x y \r\n"), QStringLiteral("x y")},
        StripCase{"information_separators", QStringLiteral("\x1c\x1dy\x1e\x1f"), QStringLiteral("y")},
        // Next line, no-break space, ogham space mark, en quad, line and
        // paragraph separators, narrow no-break space, ideographic space.
        StripCase{"unicode_spaces", QString::fromUtf16(u"\u0085\u00a0\u1680\u2000y\u2028\u2029\u202f\u3000"),
                  QStringLiteral("y")},
        // Zero-width space, byte-order mark and the Mongolian vowel separator are not white space.
        StripCase{"format_characters_kept", QString::fromUtf16(u"\u200by\ufeff\u180e"),
                  QString::fromUtf16(u"\u200by\ufeff\u180e")},
        StripCase{"inner_white_space_kept", QStringLiteral("a \x1f b"), QStringLiteral("a \x1f b")},
        StripCase{"only_white_space", QStringLiteral(" \x1c\t"), QString()}),
    [](const testing::TestParamInfo<StripCase>& info) { return info.param.name; });

}  // namespace
