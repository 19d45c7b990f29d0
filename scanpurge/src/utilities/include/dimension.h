// Dimension: a length, a Number in one of eleven units, converted through thousandths of a
// millimetre for every comparison and change of units. Paper sizes, margins and the other
// page measures of the library are Dimensions. Unknown units have factor 0: conversions
// into or out of them give 0.
#ifndef DIMENSION_H
#define DIMENSION_H

#include <cstdint>

#include "number.h"

class SCANPURGE_UTIL_API Dimension {
public:
    // The units and their factor to thousandths of a millimetre.
    enum UnitsEnum : int32_t {
        Inches = 0,               // 25400
        TenthsOfInches = 1,       // 2540
        HundredthsOfInches = 2,   // 254
        TenThousandthsOfInches = 3,  // 2.54
        Millimeters = 4,          // 1000
        TenthsOfMillimeters = 5,  // 100
        HundredthsOfMillimeters = 6,   // 10
        ThousandthsOfMillimeters = 7,  // 1
        Points = 8,               // 25400 / 72
        TenthsOfPoints = 9,
        HundredthsOfPoints = 10,
    };

    // 0 in hundredths of a millimetre.
    Dimension() = default;
    Dimension(const Number& value, UnitsEnum units) : m_value(value), m_units(units) {}
    Dimension(const CYString& text, UnitsEnum units) : m_value(text), m_units(units) {}
    Dimension(double value, UnitsEnum units) : m_value(value), m_units(units) {}
    Dimension(const Dimension&) = default;
    Dimension& operator=(const Dimension&) = default;

    UnitsEnum GetUnits() const { return m_units; }
    Number GetValue() const { return m_value; }
    void SetValue(const Number& value) { m_value = value; }
    void SetValue(const Number& value, UnitsEnum units);
    void SetDoubleValue(double value) { m_value.SetValue(value); }
    void SetDoubleValue(double value, UnitsEnum units);
    void SetStringValue(const CYString& text) { m_value.SetStringValue(text); }
    void SetStringValue(const CYString& text, UnitsEnum units);
    void ReverseSign() { m_value.ReverseSign(); }

    // The length in the units given, unrounded.
    double GetDoubleValue(UnitsEnum units) const;
    Number GetValue(UnitsEnum units) const { return Number(GetDoubleValue(units)); }
    // Converted, then Number::Round.
    double GetDoubleValue(UnitsEnum units, unsigned int decimals, double threshold) const;
    Number GetValue(UnitsEnum units, unsigned int decimals, double threshold) const;
    // Converted, then Number::GetStringValue without grouping.
    CYString GetStringValue(UnitsEnum units, unsigned int decimals, double threshold, bool dropTrailingZeros) const;
    // Converts the value into the new units (unrounded) and keeps them.
    void SetUnits(UnitsEnum units);

    // Both sides in thousandths of a millimetre rounded to integers (threshold 0.499999).
    bool operator==(const Dimension& other) const;
    bool operator!=(const Dimension& other) const;
    bool operator<(const Dimension& other) const;
    bool operator>(const Dimension& other) const;
    bool operator<=(const Dimension& other) const;
    bool operator>=(const Dimension& other) const;
    // Both converted to units, then Number::IsEquivalent.
    static bool IsEquivalent(const Dimension& a, const Dimension& b, UnitsEnum units, unsigned int decimals,
                             double threshold);

    // "[Inches]", "[MMs]", "[Pts]" and the rest; "UNKNOWN!" for other units.
    static CYString GetDebugDisplayString(UnitsEnum units);
    CYString GetUnitsDebugDisplayString() const { return GetDebugDisplayString(m_units); }
    // "12.50 [100ths of MMs]"; the flag has no effect.
    CYString GetDumpDisplayString(bool flag) const;

private:
    Number m_value;
    UnitsEnum m_units = HundredthsOfMillimeters;
};

#endif
