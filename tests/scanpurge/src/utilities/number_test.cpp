// Number and Dimension: the rounding rule, tolerant comparison, the decimal and
// hexadecimal parsers, both text forms with the number texts of the fixture library
// (tests/support/numtxt: ".", "%d", "-%d", ","), and conversions between units.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "dimension.h"
#include "number.h"
#include "resourceloader.h"
#include "scanpurge_machine.h"

using scanpurge_test::u8;

namespace {

// The parser and GetStringValue take their separators and sign formats from loaded texts, so a
// test that uses either derives from this fixture. The texts are loaded once for the suite, ahead
// of its first test.
class NumberTexts : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(TextResourceLoader::Initialize(CYString(NUMTXT_PATH), true)); }
};

// The magnitude is rounded at the given decimals, then the sign is put back and 0.0000001 is added
// away from zero. So -1.234 at two decimals goes 123.4, 123, -1.2300001. Zero counts as positive
// and gives 1e-7.
TEST(NumberRound, Rows) {
    const struct {
        double value;
        unsigned decimals;
        double threshold, expect;
    } rows[] = {
        {2.5, 0, 0.5, 2.0000001},        // a fraction equal to the threshold rounds down
        {2.500011, 0, 0.5, 3.0000001},
        {2.6, 0, 0.5, 3.0000001},
        {-1.234, 2, 0.5, -1.2300001},
        {-1.235, 2, 0.5, -1.2300001},    // 123.49999999999999: under the threshold
        {25399.6, 0, 0.5, 25400.0000001},
        {25399.999999999996, 0, 0.499999, 25400.0000001},
        {0.0, 3, 0.5, 1e-7},
        {1e12, 0, 0.5, 2147483647.0000001},  // saturates
        {-1e300, 0, 0.5, -2147483647.0000001},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.value);
        // The comparison allows four units in the last place. Near 2 that is far finer than 1e-7,
        // so the added offset is checked too.
        EXPECT_DOUBLE_EQ(Number::Round(r.value, r.decimals, r.threshold), r.expect);
    }
    // NaN gives the same result as zero and does not spread to the caller.
    EXPECT_DOUBLE_EQ(Number::Round(std::nan(""), 2, 0.5), 1e-7);
    EXPECT_EQ(Number(-2.6).GetLongValue(0.5), -3);
    EXPECT_EQ(Number(2.5).GetIntValue(0.5), 2);
    // Both sides are rounded before they are compared: 1.004 becomes 1.00 and matches, while 1.006
    // becomes 1.01 and does not.
    EXPECT_TRUE(Number::IsEquivalent(Number(1.004), Number(1.0), 2, 0.5));
    EXPECT_FALSE(Number::IsEquivalent(Number(1.006), Number(1.0), 2, 0.5));
}

TEST(NumberCompare, Tolerance) {
    // The tolerance lies between the two gaps: 0.0000005 counts as equal, 0.000002 does not. The
    // ordering operators must use it as well, or near would be both equal to one and greater than
    // it.
    const Number one(1.0), near(1.0000005), far(1.000002);
    EXPECT_TRUE(one == near);
    EXPECT_FALSE(one != near);
    EXPECT_FALSE(one < near);
    EXPECT_FALSE(near > one);
    EXPECT_TRUE(one <= near && one >= near);
    EXPECT_TRUE(one < far && far > one && one != far);
    EXPECT_FALSE(one >= far);
    Number n(3);
    n.ReverseSign();
    EXPECT_DOUBLE_EQ(n.GetDoubleValue(), -3.0);
}

// A sign, a 0x prefix in either case and surrounding blanks are accepted. Malformed text gives 0,
// not the value of its valid beginning. Nine digits keep the low 32 bits, so 123456789 becomes
// 0x23456789.
TEST(NumberHex, Rows) {
    const struct {
        const char16_t* text;
        LONG expect;
    } rows[] = {
        {u"0x1A", 26}, {u"-0x10", -16}, {u"1a", 26},  {u"0x1G", 0},        {u"--1", 0},
        {u"10x1", 0},  {u"-1A", -26},   {u" 0XfF ", 255}, {u"0x", 0},      {u"", 0},
        {u"1-", 0},    {u"0x0x1", 0},   {u"7FFFFFFF", 0x7FFFFFFF}, {u"123456789", 0x23456789},
    };
    for (const auto& r : rows) EXPECT_EQ(Number::ConvertHexStringToDecimalInt(r.text), r.expect) << u8(r.text);
}

// A comma followed by a point is grouping, as in 1,234.5, while the lone comma in 3,25 is the
// decimal separator. Unlike the hexadecimal parser, a decimal text keeps its valid beginning, so
// 12a gives 12. Values too large for a LONG saturate.
TEST_F(NumberTexts, Parse) {
    const struct {
        const char16_t* text;
        double expect;
    } rows[] = {
        {u"3.25", 3.25},  {u"3,25", 3.25},   {u" 0x1F ", 31},  {u"1,234.5", 1234.5}, {u"12a", 12},
        {u"-7.5", -7.5},  {u"0x1.F", 0},     {u"", 0},         {u"1,234,567.25", 1234567.25},
        {u"99999999999", 2147483647},
    };
    for (const auto& r : rows) EXPECT_DOUBLE_EQ(Number(CYString(r.text)).GetDoubleValue(), r.expect) << u8(r.text);
}

// The third argument turns grouping on, and the fourth drops trailing zeros, along with the
// separator when no decimals remain. The 0.05 row needs the fraction padded on the left, or 5
// hundredths would read as 0.5.
TEST_F(NumberTexts, Format) {
    EXPECT_EQ(u8(Number(1234.5).GetDumpDisplayString(2, 0.5)), "1234.50");
    EXPECT_EQ(u8(Number(1234.5).GetStringValue(2, 0.5, true, true)), "1,234.5");
    EXPECT_EQ(u8(Number(1234.5).GetStringValue(2, 0.5, false, false)), "1234.50");
    EXPECT_EQ(u8(Number(-0.25).GetStringValue(2, 0.5, false, false)), "-0.25");  // the negative-zero format
    EXPECT_EQ(u8(Number(-1234567.0).GetStringValue(0, 0.5, true, false)), "-1,234,567");
    EXPECT_EQ(u8(Number(123.0).GetStringValue(2, 0.5, true, false)), "123.00");
    EXPECT_EQ(u8(Number(2.0).GetStringValue(3, 0.5, false, true)), "2");
    EXPECT_EQ(u8(Number(0.05).GetStringValue(2, 0.5, false, false)), "0.05");
    EXPECT_EQ(u8(Number(7.0).GetDumpDisplayString(0, 0.5)), "7");
}

TEST(DimensionUnits, Conversions) {
    const Dimension inch(1.0, Dimension::Inches);
    EXPECT_TRUE(inch == Dimension(25.4, Dimension::Millimeters));
    // The points conversion misses 25400 by a few units in the last place, so equality has to
    // absorb that error, yet still tell 25.401 mm apart.
    EXPECT_TRUE(inch == Dimension(72.0, Dimension::Points));  // 25399.999999999996 thousandths
    EXPECT_DOUBLE_EQ(Dimension(72.0, Dimension::Points).GetDoubleValue(Dimension::ThousandthsOfMillimeters),
                     25399.999999999996);
    EXPECT_TRUE(inch < Dimension(25.401, Dimension::Millimeters));
    EXPECT_TRUE(inch != Dimension(25.401, Dimension::Millimeters));
    EXPECT_TRUE(inch <= inch && inch >= inch && !(inch > inch));

    Dimension ten(10.0, Dimension::Millimeters);
    // SetUnits converts the stored value instead of relabelling it: 10 / 25.4 = 0.3937.
    ten.SetUnits(Dimension::Inches);
    EXPECT_EQ(ten.GetUnits(), Dimension::Inches);
    EXPECT_NEAR(ten.GetValue().GetDoubleValue(), 0.3937007874, 1e-10);
    // An unknown unit gives 0 both as the target and as the source of a conversion.
    EXPECT_DOUBLE_EQ(ten.GetDoubleValue(Dimension::UnitsEnum(99)), 0.0);
    EXPECT_DOUBLE_EQ(Dimension(5.0, Dimension::UnitsEnum(99)).GetDoubleValue(Dimension::Millimeters), 0.0);
    EXPECT_DOUBLE_EQ(inch.GetDoubleValue(Dimension::TenThousandthsOfInches), 10000.0);
    // With decimals and a threshold the result carries the offset of Number::Round: 72 points are
    // 7200 hundredths, plus 1e-7.
    EXPECT_DOUBLE_EQ(inch.GetDoubleValue(Dimension::HundredthsOfPoints, 0, 0.5), 7200.0000001);
    EXPECT_TRUE(Dimension::IsEquivalent(inch, Dimension(25.41, Dimension::Millimeters), Dimension::Millimeters, 1, 0.5));

    EXPECT_EQ(u8(Dimension().GetDumpDisplayString(false)), "0.00 [100ths of MMs]");
    EXPECT_EQ(u8(Dimension(12.5, Dimension::HundredthsOfMillimeters).GetDumpDisplayString(true)), "12.50 [100ths of MMs]");
    // The numbers pin the order of the enumerators; 11 and -1 lie just outside the range.
    const struct {
        int units;
        const char* text;
    } names[] = {{0, "[Inches]"},       {1, "[10ths of Inches]"}, {2, "[100ths of Inches]"}, {3, "[10,000ths of Inches]"},
                 {4, "[MMs]"},          {5, "[10ths of MMs]"},    {6, "[100ths of MMs]"},    {7, "[1,000ths of MMs]"},
                 {8, "[Pts]"},          {9, "[10ths of Pts]"},    {10, "[100ths of Pts]"},   {11, "UNKNOWN!"},
                 {-1, "UNKNOWN!"}};
    for (const auto& n : names) EXPECT_EQ(u8(Dimension::GetDebugDisplayString(Dimension::UnitsEnum(n.units))), n.text);
}

TEST_F(NumberTexts, DimensionText) {
    Dimension d(u"1,234.5", Dimension::Millimeters);
    EXPECT_EQ(u8(d.GetStringValue(Dimension::Millimeters, 2, 0.5, false)), "1234.50");  // never grouped
    // 1234.5 / 25.4 = 48.6023..., cut to three decimals.
    EXPECT_EQ(u8(d.GetStringValue(Dimension::Inches, 3, 0.5, true)), "48.602");
    d.SetStringValue(u"2.5", Dimension::Inches);
    EXPECT_TRUE(d == Dimension(63.5, Dimension::Millimeters));
}

}  // namespace
