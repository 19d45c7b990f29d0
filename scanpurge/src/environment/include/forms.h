// CForms: a snapshot of a printer's forms database (the paper sizes the spooler knows for
// it) as an array of fixed-size records, searched by name (ordinal, so case matters) or by
// position, each search sorting the same array its way; single forms added or tested
// through the spooler. Pointers from a search stay valid until the next snapshot or
// CleanUp, but a search of the other kind re-sorts what they point at.
#ifndef FORMS_H
#define FORMS_H

#include <vector>

#include "bpspool.h"
#include "printer.h"

class SCANPURGE_UTIL_API CForms {
public:
    struct _ORV_FORM_INFO {
        unsigned short index;  // 1-based position in the spooler's enumeration
        DWORD flags;
        WCHAR name[66];        // at most 63 characters and the terminator
        LONG width, height;    // thousandths of a millimetre
        LONG left, top, right, bottom;
    };

    CForms();
    CForms(HANDLE printer, bool enumerate);
    // A printer that cannot be opened leaves the object without forms.
    CForms(const WCHAR* printerName, bool enumerate);
    virtual ~CForms();
    CForms(const CForms&) = delete;
    CForms& operator=(const CForms&) = delete;

    unsigned long EnumPrinterForms(HANDLE printer);
    unsigned long EnumPrinterForms() { return EnumPrinterForms(m_printer.GetPrinterHandle(false)); }
    unsigned short GetNumForms() const { return m_count; }
    unsigned long GetPrinterFormsDBSize() const { return (unsigned long)(m_records.size() * sizeof(_ORV_FORM_INFO)); }
    _ORV_FORM_INFO* GetFormW(const WCHAR* name);
    _ORV_FORM_INFO* GetFormW(unsigned short index);
    bool AddFormW(HANDLE printer, FORM_INFO_1W* form);
    bool AddFormW(FORM_INFO_1W* form) { return AddFormW(m_printer.GetPrinterHandle(false), form); }
    bool DoesFormExist(HANDLE printer, const WCHAR* name);
    bool DoesFormExist(const WCHAR* name) { return DoesFormExist(m_printer.GetPrinterHandle(false), name); }
    void CleanUp();

private:
    _ORV_FORM_INFO* m_first;
    Printer m_printer;
    unsigned short m_count;
    bool m_sortedByName;
    bool m_sortedByIndex;
    std::vector<_ORV_FORM_INFO> m_records;
};

#endif
