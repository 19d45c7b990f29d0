// Dimension: lengths in eleven units, converted through thousandths of a millimetre.
#include "dimension.h"

#include <iterator>

namespace {

struct UnitRow {
    double factor;  // thousandths of a millimetre per unit
    const WCHAR* text;
};

// By UnitsEnum value; points are 1/72 inch.
const UnitRow unit_rows[] = {
    {25400, u"[Inches]"},
    {2540, u"[10ths of Inches]"},
    {254, u"[100ths of Inches]"},
    {2.54, u"[10,000ths of Inches]"},
    {1000, u"[MMs]"},
    {100, u"[10ths of MMs]"},
    {10, u"[100ths of MMs]"},
    {1, u"[1,000ths of MMs]"},
    {352.77777777777777, u"[Pts]"},
    {35.27777777777778, u"[10ths of Pts]"},
    {3.5277777777777777, u"[100ths of Pts]"},
};

bool known(Dimension::UnitsEnum units) { return units >= 0 && size_t(units) < std::size(unit_rows); }
double factor(Dimension::UnitsEnum units) { return known(units) ? unit_rows[units].factor : 0.0; }

// Comparisons and stored forms see a length as whole thousandths of a millimetre.
LONG thousandths(const Dimension& d) {
    return d.GetValue(Dimension::ThousandthsOfMillimeters).GetLongValue(0.499999);
}

}  // namespace

void Dimension::SetValue(const Number& value, UnitsEnum units) {
    m_value = value;
    m_units = units;
}

void Dimension::SetDoubleValue(double value, UnitsEnum units) {
    m_value.SetValue(value);
    m_units = units;
}

void Dimension::SetStringValue(const CYString& text, UnitsEnum units) {
    m_value.SetStringValue(text);
    m_units = units;
}

double Dimension::GetDoubleValue(UnitsEnum units) const {
    const double t = m_value.GetDoubleValue() * factor(m_units);
    if (units == ThousandthsOfMillimeters) return t;
    const double f = factor(units);
    return f == 0.0 ? 0.0 : t / f;
}

double Dimension::GetDoubleValue(UnitsEnum units, unsigned int decimals, double threshold) const {
    return Number::Round(GetDoubleValue(units), decimals, threshold);
}

Number Dimension::GetValue(UnitsEnum units, unsigned int decimals, double threshold) const {
    return Number(GetDoubleValue(units, decimals, threshold));
}

CYString Dimension::GetStringValue(UnitsEnum units, unsigned int decimals, double threshold,
                                   bool dropTrailingZeros) const {
    return GetValue(units).GetStringValue(decimals, threshold, false, dropTrailingZeros);
}

void Dimension::SetUnits(UnitsEnum units) {
    m_value.SetValue(GetDoubleValue(units));
    m_units = units;
}

bool Dimension::operator==(const Dimension& other) const { return thousandths(*this) == thousandths(other); }
bool Dimension::operator!=(const Dimension& other) const { return thousandths(*this) != thousandths(other); }
bool Dimension::operator<(const Dimension& other) const { return thousandths(*this) < thousandths(other); }
bool Dimension::operator>(const Dimension& other) const { return thousandths(*this) > thousandths(other); }
bool Dimension::operator<=(const Dimension& other) const { return thousandths(*this) <= thousandths(other); }
bool Dimension::operator>=(const Dimension& other) const { return thousandths(*this) >= thousandths(other); }

bool Dimension::IsEquivalent(const Dimension& a, const Dimension& b, UnitsEnum units, unsigned int decimals,
                             double threshold) {
    return Number::IsEquivalent(a.GetValue(units), b.GetValue(units), decimals, threshold);
}

CYString Dimension::GetDebugDisplayString(UnitsEnum units) {
    return known(units) ? CYString(unit_rows[units].text) : CYString(u"UNKNOWN!");
}

CYString Dimension::GetDumpDisplayString(bool) const {
    const CYString value = m_value.GetDumpDisplayString(2, 0.499999);
    const CYString units = GetUnitsDebugDisplayString();
    return value + u" " + units;
}
