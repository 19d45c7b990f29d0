// Number: the library's decimal value, a double with tolerant comparisons, an explicit
// rounding rule with a caller's threshold, a parser of decimal text (either separator) and
// hexadecimal text, and a formatter with optional grouping and trailing-zero removal whose
// separators and integer formats come from the text-resource library (ids 311 decimal
// point, 34606 integer format, 34607 format of a negative value whose integer part is 0,
// 10235 thousands separator). Nothing here throws but for memory.
#ifndef NUMBER_H
#define NUMBER_H

#include "cystring.h"

class SCANPURGE_UTIL_API Number {
public:
    Number() = default;
    Number(int value) : m_value(value) {}
    Number(long value) : m_value(double(value)) {}
    Number(double value) : m_value(value) {}
    // SetStringValue of the text.
    Number(const CYString& text);
    Number(const Number&) = default;
    Number& operator=(const Number&) = default;

    void SetValue(int value) { m_value = value; }
    void SetValue(long value) { m_value = double(value); }
    void SetValue(double value) { m_value = value; }
    double GetDoubleValue() const { return m_value; }
    void ReverseSign() { m_value = -m_value; }

    // With tolerance 1e-6 on d = this - other: equal when -1e-6 < d < 1e-6.
    bool operator==(const Number& other) const;
    bool operator!=(const Number& other) const;
    bool operator<(const Number& other) const;
    bool operator>(const Number& other) const;
    bool operator<=(const Number& other) const;
    bool operator>=(const Number& other) const;

    // Rounds |value| at decimals places: up when the fraction beyond them, in units of
    // 1e-5, exceeds trunc(100000 x threshold) (a fraction equal to it rounds down); the
    // sign is put back and 1e-7 added to the magnitude so that later truncations never
    // fall one unit short. Round(2.5, 0, 0.5) is 2.0000001. The power of ten is single
    // precision; a magnitude beyond 2^31 - 1 units saturates there; NaN gives 1e-7.
    static double Round(double value, unsigned int decimals, double threshold);
    double GetDoubleValue(unsigned int decimals, double threshold) const { return Round(m_value, decimals, threshold); }
    Number GetValue(unsigned int decimals, double threshold) const { return Number(GetDoubleValue(decimals, threshold)); }
    // Round(value, 0, threshold) truncated.
    LONG GetLongValue(double threshold) const;
    int GetIntValue(double threshold) const { return int(GetLongValue(threshold)); }
    // Whether the integer parts of a and b rounded at decimals, times 10^decimals, agree.
    static bool IsEquivalent(const Number& a, const Number& b, unsigned int decimals, double threshold);

    // Trimmed text holding "0x" or "0X" is hexadecimal (ConvertHexStringToDecimalInt);
    // otherwise the decimal separator is the resource decimal point, else '.', else ',',
    // and the leading digits are read (so "12a" is 12). Group separators ',' before a '.'
    // separator are dropped: "1,234.5" is 1234.5, and "3,25" stays 3.25.
    void SetStringValue(const CYString& text);
    // Hexadecimal text with an optional leading '-' and an optional leading "0x"/"0X"
    // (one prefix at most); 0 for anything malformed ("0x1G", "--1", "10x1"). Digits
    // beyond 32 bits wrap as 32-bit arithmetic does.
    static LONG ConvertHexStringToDecimalInt(const CYString& text);

    // The value rounded at decimals places: the integer part in the resource's integer
    // format (34607 for a negative value whose integer part is 0, else 34606; a format
    // holding anything but one integer conversion is taken as "%d"), then the decimal
    // point and the fraction padded to decimals digits (dropTrailingZeros removes its
    // trailing zeros, possibly all, and then the point), grouped by the resource
    // separator when group is set. Missing resources give empty pieces.
    CYString GetStringValue(unsigned int decimals, double threshold, bool group, bool dropTrailingZeros) const;
    // The same with "%d" or "-%d" and no grouping nor zero removal; the point is the
    // process's decimal point, "." when this form is its first need.
    CYString GetDumpDisplayString(unsigned int decimals, double threshold) const;

    // The decimal point: filled at its first need (by the resource, or "." for the dump
    // form) and then kept for the process. Filled without a lock: the first use of the
    // text functions comes before several threads use them.
    static CYString m_scsDecimalPoint;

private:
    CYString GetStringValueHelper(unsigned int decimals, double threshold, bool localized, bool group,
                                  bool dropTrailingZeros) const;
    double m_value = 0.0;
};

#endif
