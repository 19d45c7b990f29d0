// Number: tolerant comparison, the rounding rule, the decimal and hexadecimal parsers and
// the two text forms (localized from the text-resource library, and the dump form).
//
// Every conversion of a double to an integer here saturates: the rule was made for
// 32-bit registers whose out-of-range truncations give 0x80000000, and the one case the
// rule names (a positive magnitude beyond 2^31 - 1 units) is kept, the others bounded.
#include "number.h"

#include <cmath>
#include <cstdint>

#include "orvelutilities.h"
#include "resourceloader.h"

CYString Number::m_scsDecimalPoint;

namespace {

constexpr double tolerance = 1e-6;
constexpr unsigned decimal_point_id = 311;
constexpr unsigned integer_format_id = 34606;
constexpr unsigned negative_zero_format_id = 34607;
constexpr unsigned thousands_separator_id = 10235;

// 10^n in single precision by repeated squaring, as the rule computes it.
float power_of_ten(unsigned n) {
    float result = 1.0f;
    float base = 10.0f;
    while (n != 0) {
        if (n & 1u) result *= base;
        base *= base;
        n >>= 1;
    }
    return result;
}

int64_t trunc64(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 9223372036854775807.0) return INT64_MAX;
    if (x <= -9223372036854775808.0) return INT64_MIN;
    return int64_t(x);
}

int32_t trunc32(double x) {
    const int64_t t = trunc64(x);
    return t > INT32_MAX ? INT32_MAX : t < INT32_MIN ? INT32_MIN : int32_t(t);
}

bool is_digit(WCHAR c) { return c >= u'0' && c <= u'9'; }
bool is_space(WCHAR c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// The runtime's _wtoi: blanks, an optional sign and the leading digits; saturated to 32 bits.
int32_t leading_integer(const WCHAR* p) {
    while (is_space(*p)) ++p;
    bool negative = false;
    if (*p == u'-' || *p == u'+') negative = *p++ == u'-';
    int64_t v = 0;
    for (; is_digit(*p); ++p) {
        v = v * 10 + (*p - u'0');
        if (v > int64_t(INT32_MAX) + 1) v = int64_t(INT32_MAX) + 1;
    }
    if (negative) v = -v;
    return v > INT32_MAX ? INT32_MAX : int32_t(v);
}

// A format from the text library is used only when its one conversion takes the integer:
// any other conversion would read an argument that is not there.
bool single_integer_format(const CYString& format) {
    int conversions = 0;
    for (int i = 0; i < format.GetLength(); ++i) {
        if (format[i] != u'%') continue;
        if (++i < format.GetLength() && format[i] == u'%') continue;
        while (i < format.GetLength() && (format[i] == u'-' || format[i] == u'+' || format[i] == u' ' ||
                                          format[i] == u'#' || format[i] == u'0'))
            ++i;
        while (i < format.GetLength() && (is_digit(format[i]) || format[i] == u'.')) ++i;
        if (i < format.GetLength() && format[i] == u'l') ++i;
        if (i >= format.GetLength() || (format[i] != u'd' && format[i] != u'i')) return false;
        ++conversions;
    }
    return conversions == 1;
}

}  // namespace

Number::Number(const CYString& text) { SetStringValue(text); }

bool Number::operator==(const Number& other) const {
    const double d = m_value - other.m_value;
    return d > -tolerance && d < tolerance;
}
bool Number::operator!=(const Number& other) const {
    const double d = m_value - other.m_value;
    return d > tolerance || d < -tolerance;
}
bool Number::operator<(const Number& other) const { return m_value - other.m_value < -tolerance; }
bool Number::operator>(const Number& other) const { return m_value - other.m_value > tolerance; }
bool Number::operator<=(const Number& other) const { return m_value - other.m_value < tolerance; }
bool Number::operator>=(const Number& other) const { return m_value - other.m_value > -tolerance; }

double Number::Round(double value, unsigned int decimals, double threshold) {
    const double sign = value < 0 ? -1.0 : 1.0;
    const double a = std::fabs(value);
    const float p = power_of_ten(decimals);
    const double s = a * double(p);
    int32_t n = trunc32(s);
    if (s > 0 && s >= 2147483648.0) n = 0x7FFFFFFE;  // the truncation that overflowed
    const int64_t f = trunc64(100000.0 * s) - 100000 * int64_t(n);
    if (trunc64(100000.0 * threshold) < f && n < INT32_MAX) ++n;
    const double r = decimals > 0 ? double(n) / double(p) : double(n);
    return sign * (r + 1e-7);
}

LONG Number::GetLongValue(double threshold) const { return trunc32(Round(m_value, 0, threshold)); }

bool Number::IsEquivalent(const Number& a, const Number& b, unsigned int decimals, double threshold) {
    const double m = decimals == 0 ? 1.0 : double(trunc64(double(power_of_ten(decimals))));
    return trunc64(a.GetDoubleValue(decimals, threshold) * m) == trunc64(b.GetDoubleValue(decimals, threshold) * m);
}

void Number::SetStringValue(const CYString& text) {
    CYString t = text;
    t.TrimLeft();
    t.TrimRight();
    const bool hex = t.Find(u"0x") >= 0 || t.Find(u"0X") >= 0;
    if (m_scsDecimalPoint.IsEmpty()) m_scsDecimalPoint = TextResourceLoader::LoadStringW(decimal_point_id);
    const CYString point = m_scsDecimalPoint.IsEmpty() ? CYString(u".") : m_scsDecimalPoint;

    CYString separator = point;
    int at = t.Find(point);
    if (at < 0) at = t.Find(separator = u".");
    if (at < 0) at = t.Find(separator = u",");
    int fraction_digits = 0;
    if (at >= 0) {
        if (hex) {
            t = u"0";
        } else {
            if (separator == u".") {
                // "1,234.5": the commas before a '.' group the digits; left in, the
                // reading would stop at the first of them.
                const int before = t.GetLength();
                CYString head = t.Left(at);
                head.Remove(u',');
                t = head + t.Mid(at);
                at -= before - t.GetLength();
            }
            t.Delete(at, separator.GetLength());
            fraction_digits = t.GetLength() - at;
        }
    }
    double v = hex ? double(ConvertHexStringToDecimalInt(t)) : double(leading_integer(t));
    if (fraction_digits > 0) v /= double(power_of_ten(unsigned(fraction_digits)));
    m_value = v;
}

LONG Number::ConvertHexStringToDecimalInt(const CYString& text) {
    CYString t = text;
    t.TrimLeft();
    t.TrimRight();
    bool negative = false;
    for (int i = 0; i < t.GetLength(); ++i)
        if (t[i] == u'-' && (i != 0 || negative)) return 0;
        else if (t[i] == u'-') negative = true;
    if (negative) t.Delete(0, 1);
    int prefixes = 0;
    for (int i = 0; i + 1 < t.GetLength(); ++i)
        if (t[i] == u'0' && (t[i + 1] == u'x' || t[i + 1] == u'X')) {
            if (i != 0 || ++prefixes > 1) return 0;
        }
    if (prefixes == 1) t.Delete(0, 2);
    uint32_t result = 0;  // 32-bit arithmetic: longer texts wrap as the registers do
    for (int i = 0; i < t.GetLength(); ++i) {
        const WCHAR c = t[i];
        if (int32_t(result) > 0) result <<= 4;
        if (is_digit(c)) result += uint32_t(c - u'0');
        else if (c >= u'A' && c <= u'F') result += uint32_t(c - u'A' + 10);
        else if (c >= u'a' && c <= u'f') result += uint32_t(c - u'a' + 10);
        else return 0;
    }
    return LONG(negative ? 0u - result : result);
}

CYString Number::GetStringValue(unsigned int decimals, double threshold, bool group, bool dropTrailingZeros) const {
    return GetStringValueHelper(decimals, threshold, true, group, dropTrailingZeros);
}

CYString Number::GetDumpDisplayString(unsigned int decimals, double threshold) const {
    return GetStringValueHelper(decimals, threshold, false, false, false);
}

CYString Number::GetStringValueHelper(unsigned int decimals, double threshold, bool localized, bool group,
                                      bool dropTrailingZeros) const {
    const double v = GetDoubleValue(decimals, threshold);
    const int32_t i = trunc32(v);
    const bool negative_zero = v < 0 && i == 0;
    CYString format = negative_zero ? CYString(u"-%d") : CYString(u"%d");
    if (localized) {
        const CYString loaded = TextResourceLoader::LoadStringW(negative_zero ? negative_zero_format_id : integer_format_id);
        if (loaded.IsEmpty() || single_integer_format(loaded)) format = loaded;
    }
    CYString text = format.IsEmpty() ? CYString() : OrvelUtilities::formatString(static_cast<const WCHAR*>(format), i);
    const int integer_units = text.GetLength();

    if (decimals > 0) {
        if (m_scsDecimalPoint.IsEmpty())
            m_scsDecimalPoint = localized ? TextResourceLoader::LoadStringW(decimal_point_id) : CYString(u".");
        const double p = double(power_of_ten(decimals));
        const int64_t h = trunc64(p * v) - trunc64(p * double(i));
        const uint64_t magnitude = h < 0 ? 0 - uint64_t(h) : uint64_t(h);
        CYString fraction = OrvelUtilities::formatString(u"%I64u", magnitude);
        // Pad to decimals digits; the count is bounded by the units a text can hold.
        if (unsigned(fraction.GetLength()) < decimals && decimals < 0x7FFFFFF0u)
            fraction = CYString(u'0', int(decimals) - fraction.GetLength()) + fraction;
        if (dropTrailingZeros) fraction.TrimRight(u'0');
        if (!fraction.IsEmpty()) text += m_scsDecimalPoint + fraction;
    }

    if (group) {
        const CYString separator = localized ? TextResourceLoader::LoadStringW(thousands_separator_id) : CYString(u",");
        // Right to left over the integer part: a separator after every third digit that
        // has another digit before it, so never before a leading minus sign.
        CYString grouped = text.Mid(integer_units);
        int digits = 0;
        for (int k = integer_units - 1; k >= 0; --k) {
            grouped = CYString(text[k], 1) + grouped;
            if (!is_digit(text[k])) {
                digits = 0;
                continue;
            }
            if (++digits % 3 == 0 && k > 0 && is_digit(text[k - 1])) grouped = separator + grouped;
        }
        text = grouped;
    }
    return text;
}
