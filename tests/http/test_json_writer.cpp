/*
 * Compares the text that write_json produces, and the verdict of is_empty_json, with tables of
 * expected results. Each table row becomes a test of its own, with the row's name in the test
 * name. Texts are compared whole, so a change in spacing, escaping, member order or number format
 * fails a row. A separate test expects std::invalid_argument for text that is not UTF-8.
 */
#include "support/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace {

using nlohmann::ordered_json;

struct WriterCase {
    // Becomes the end of the test's name, so it must be unique in its table and hold nothing but
    // letters, digits and underscores.
    const char* name;
    ordered_json value;
    const char* text;
};

// GoogleTest finds this by argument-dependent lookup; without it a failure would show the raw
// bytes of the struct.
void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

class JsonWriterTest : public testing::TestWithParam<WriterCase> {};

TEST_P(JsonWriterTest, WritesWireForm) { EXPECT_EQ(write_json(GetParam().value), GetParam().text); }

ordered_json object_in_order()
{
    ordered_json o = ordered_json::object();
    // Put in before alpha, so a writer that sorted the member names would fail.
    o["zeta"] = 1;
    o["alpha"] = ordered_json::array({1, "two", nullptr, true, false});
    o["mid"] = ordered_json::object({{"inner", ordered_json::object()}, {"list", ordered_json::array()}});
    return o;
}

// Numbers change to exponent form between 1e15 and 1e16 and between 0.0001 and 0.00001, so rows
// sit on both sides of each border. For the surrogate pair, U+1F600 less 0x10000 is 0xF600: its
// upper ten bits, 0x3D, give d83d and its lower ten bits, 0x200, give de00.
INSTANTIATE_TEST_SUITE_P(
    Values, JsonWriterTest,
    testing::Values(
        WriterCase{"members_in_insertion_order_with_spaced_separators", object_in_order(),
                   R"({"zeta": 1, "alpha": [1, "two", null, true, false], "mid": {"inner": {}, "list": []}})"},
        WriterCase{"two_character_escapes", "\"\\\b\f\n\r\t/", R"("\"\\\b\f\n\r\t/")"},
        WriterCase{"other_controls_and_delete", std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
        WriterCase{"accented_letter_lower_case_hex", "caf\xc3\xa9", R"("caf\u00e9")"},
        WriterCase{"chinese", "\xe4\xb8\xad", R"("\u4e2d")"},
        WriterCase{"beyond_bmp_as_surrogate_pair", "\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
        WriterCase{"non_ascii_member_name", ordered_json::object({{"\xc3\xa9", 1}}), R"({"\u00e9": 1})"},
        WriterCase{"negative_integer", -42, "-42"},
        WriterCase{"largest_unsigned", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        WriterCase{"whole_float_keeps_point", 1.0, "1.0"}, WriterCase{"negative_zero", -0.0, "-0.0"},
        WriterCase{"shortest_round_trip", 0.1, "0.1"},
        WriterCase{"sixteen_digits_positional", 1e15, "1000000000000000.0"},
        WriterCase{"seventeen_digits_exponent", 1e16, "1e+16"},
        WriterCase{"long_mantissa_exponent", 123456789012345678.0, "1.2345678901234568e+17"},
        WriterCase{"small_positional", 0.0001, "0.0001"}, WriterCase{"small_exponent_two_digits", 0.00001, "1e-05"},
        WriterCase{"fraction_with_exponent", 1.5e-7, "1.5e-07"}, WriterCase{"subnormal", 5e-324, "5e-324"},
        WriterCase{"largest_double", 1.7976931348623157e308, "1.7976931348623157e+308"},
        WriterCase{"not_a_number_as_null", std::numeric_limits<double>::quiet_NaN(), "null"},
        WriterCase{"mixed_point", 3.25, "3.25"}),
    [](const testing::TestParamInfo<WriterCase>& info) { return info.param.name; });

TEST(JsonWriter, RefusesInvalidUtf8)
{
    // In turn: a two-byte sequence cut short, an overlong slash, the surrogate U+D800, U+110000
    // just past the last code point, and a byte that UTF-8 does not use.
    for (const char* bad : {"\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff"})
        EXPECT_THROW(write_json(ordered_json(std::string(bad))), std::invalid_argument) << bad;
}

struct EmptyCase {
    const char* name;
    ordered_json value;
    bool empty;
};

void PrintTo(const EmptyCase& c, std::ostream* os) { *os << c.name; }

class EmptyJsonTest : public testing::TestWithParam<EmptyCase> {};

TEST_P(EmptyJsonTest, Classifies) { EXPECT_EQ(is_empty_json(GetParam().value), GetParam().empty); }

// The type counts as well as the content: the number 0 is empty but the text "0" is not, and an
// array holding one null has an element.
INSTANTIATE_TEST_SUITE_P(Values, EmptyJsonTest,
                         testing::Values(EmptyCase{"null", nullptr, true}, EmptyCase{"false", false, true},
                                         EmptyCase{"integer_zero", 0, true}, EmptyCase{"float_zero", 0.0, true},
                                         EmptyCase{"empty_text", "", true},
                                         EmptyCase{"empty_array", ordered_json::array(), true},
                                         EmptyCase{"empty_object", ordered_json::object(), true},
                                         EmptyCase{"true", true, false}, EmptyCase{"text_zero", "0", false},
                                         EmptyCase{"text_false", "false", false}, EmptyCase{"number", 7, false},
                                         EmptyCase{"array_with_null", ordered_json::array({nullptr}), false}),
                         [](const testing::TestParamInfo<EmptyCase>& info) { return info.param.name; });

}  // namespace
