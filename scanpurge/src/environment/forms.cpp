// The printer's forms database as a snapshot of fixed-size records.
#include "forms.h"

#include <algorithm>
#include <cstring>

#include "orvelexception.h"

// The sum is 2 bytes of index, 2 of padding, 4 of flags, 132 of name and 24 for the six LONG
// values.
static_assert(sizeof(CForms::_ORV_FORM_INFO) == 164, "a form record is 164 bytes");

namespace {

// Ordinal order of the 16-bit characters.
int compare_names(const WCHAR* a, const WCHAR* b) {
    while (*a != 0 && *a == *b) ++a, ++b;
    // Both values are 16-bit, so the difference cannot overflow an int. A name that is a prefix of
    // another sorts first, since its terminator is 0.
    return int(*a) - int(*b);
}

}  // namespace

CForms::CForms() : m_first(nullptr), m_count(0), m_sortedByName(false), m_sortedByIndex(false) {}

CForms::CForms(HANDLE printer, bool enumerate)
    : m_first(nullptr), m_printer(printer), m_count(0), m_sortedByName(false), m_sortedByIndex(false) {
    if (enumerate) EnumPrinterForms(printer);
}

CForms::CForms(const WCHAR* printerName, bool enumerate)
    : m_first(nullptr), m_count(0), m_sortedByName(false), m_sortedByIndex(false) {
    try {
        m_printer.CreateHandle(printerName);
    } catch (const ExceptionPrinterFailure&) {
        return;
    }
    if (enumerate) EnumPrinterForms();
}

CForms::~CForms() = default;

void CForms::CleanUp() {
    m_records.clear();
    m_first = nullptr;
    m_count = 0;
    m_sortedByName = false;
    m_sortedByIndex = false;
}

unsigned long CForms::EnumPrinterForms(HANDLE printer) {
    // The old snapshot goes before anything can fail, so a failed enumeration leaves no forms
    // rather than outdated ones.
    CleanUp();
    if (!Printer::IsValidHandle(printer)) return 0;
    DWORD needed = 0, returned = 0;
    std::vector<unsigned char> list;
    // This call has no buffer and only learns the size needed. If the database outgrows that size
    // before the second call, that call fails and the snapshot ends up empty.
    bool read = EnumFormsW(printer, 1, nullptr, 0, &needed, &returned) != 0;
    if (needed != 0) {
        list.assign(needed, 0);
        read = EnumFormsW(printer, 1, list.data(), needed, &needed, &returned) != 0;
    }
    // The count is 16-bit; a larger database is cut to what it holds.
    returned = std::min<DWORD>(returned, 0xFFFF);
    if (!read || returned == 0 || list.size() < size_t(returned) * sizeof(FORM_INFO_1W)) {
        CleanUp();
        return 0;
    }
    // Records start zeroed, so a form without a name keeps an empty, terminated one.
    m_records.assign(returned, _ORV_FORM_INFO{});
    for (DWORD i = 0; i < returned; ++i) {
        FORM_INFO_1W form;
        // The list is plain bytes, so each structure is copied out instead of being read in place.
        // Its pName still points into the spooler's list, so the name has to be copied while list
        // exists.
        std::memcpy(&form, list.data() + i * sizeof form, sizeof form);
        _ORV_FORM_INFO& r = m_records[i];
        r.index = (unsigned short)(i + 1);
        r.flags = form.Flags;
        if (form.pName != nullptr) BpWcsCopy(r.name, 64, form.pName);  // cut to 63 and the terminator
        r.width = form.Size.cx;
        r.height = form.Size.cy;
        r.left = form.ImageableArea.left;
        r.top = form.ImageableArea.top;
        r.right = form.ImageableArea.right;
        r.bottom = form.ImageableArea.bottom;
    }
    m_count = (unsigned short)returned;
    m_first = m_records.data();
    m_sortedByIndex = true;
    return m_count;
}

// Sorts the records by name unless they already are, then does a binary search. The result points
// into m_records: changing its name or index would break the order that the sorted flags promise.
// Of several records with the same name, which one comes back is not defined, because std::sort
// does not keep equal elements in order.
CForms::_ORV_FORM_INFO* CForms::GetFormW(const WCHAR* name) {
    if (name == nullptr || m_records.empty()) return nullptr;
    if (!m_sortedByName) {
        std::sort(m_records.begin(), m_records.end(),
                  [](const _ORV_FORM_INFO& a, const _ORV_FORM_INFO& b) { return compare_names(a.name, b.name) < 0; });
        m_sortedByName = true;
        m_sortedByIndex = false;
    }
    const auto at = std::lower_bound(m_records.begin(), m_records.end(), name,
                                     [](const _ORV_FORM_INFO& r, const WCHAR* n) { return compare_names(r.name, n) < 0; });
    return at != m_records.end() && compare_names(at->name, name) == 0 ? &*at : nullptr;
}

CForms::_ORV_FORM_INFO* CForms::GetFormW(unsigned short index) {
    if (m_records.empty()) return nullptr;
    if (!m_sortedByIndex) {
        std::sort(m_records.begin(), m_records.end(),
                  [](const _ORV_FORM_INFO& a, const _ORV_FORM_INFO& b) { return a.index < b.index; });
        m_sortedByIndex = true;
        m_sortedByName = false;
    }
    const auto at = std::lower_bound(m_records.begin(), m_records.end(), index,
                                     [](const _ORV_FORM_INFO& r, unsigned short i) { return r.index < i; });
    // lower_bound gives the first record not below index, so equality must still be tested. Index
    // 0 lands on the record numbered 1 and gives null; an index past the last form lands on the
    // end.
    return at != m_records.end() && at->index == index ? &*at : nullptr;
}

bool CForms::AddFormW(HANDLE printer, FORM_INFO_1W* form) { return ::AddFormW(printer, 1, form) == 1; }

bool CForms::DoesFormExist(HANDLE printer, const WCHAR* name) {
    if (!Printer::IsValidHandle(printer) || name == nullptr) return false;
    DWORD needed = 0;
    ::GetFormW(printer, name, 1, nullptr, 0, &needed);
    // Asks the spooler directly, not the snapshot. A size of 0 means there is nothing to fetch, so
    // the form counts as absent; otherwise the second call must really deliver it.
    if (needed == 0) return false;
    std::vector<unsigned char> form(needed);
    return ::GetFormW(printer, name, 1, form.data(), needed, &needed) == 1;
}
