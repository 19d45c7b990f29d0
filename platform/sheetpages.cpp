// Page handles a component gives a host's sheet (include/bpui.h): a copy of the page
// record with its own title text, so the record may go once the page is made.
#include <new>
#include <string>

#include "bpui.h"

struct BpPropSheetPage {
    PROPSHEETPAGEW record;
    std::u16string title;
};

extern "C" {

HPROPSHEETPAGE CreatePropertySheetPageW(const PROPSHEETPAGEW* page) {
    if (page == nullptr || page->dwSize < PROPSHEETPAGEW_V1_SIZE || page->pfnDlgProc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* handle = new (std::nothrow) BpPropSheetPage;
    if (handle == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    try {
        handle->record = *page;
        handle->record.dwSize = PROPSHEETPAGEW_V1_SIZE;
        // A title id (a small number in the pointer) has no text of its own here.
        if ((page->dwFlags & PSP_USETITLE) != 0 && page->pszTitle != nullptr && uintptr_t(page->pszTitle) > 0xFFFF)
            handle->title = page->pszTitle;
    } catch (const std::bad_alloc&) {
        delete handle;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    handle->record.pszTitle = handle->title.c_str();
    return handle;
}

BOOL DestroyPropertySheetPage(HPROPSHEETPAGE page) {
    if (page == nullptr) return 0;
    if ((page->record.dwFlags & PSP_USECALLBACK) != 0 && page->record.pfnCallback != nullptr)
        page->record.pfnCallback(nullptr, PSPCB_RELEASE, &page->record);
    delete page;
    return 1;
}

PROPSHEETPAGEW* BpPropSheetPageRecord(HPROPSHEETPAGE page) { return page != nullptr ? &page->record : nullptr; }

}  // extern "C"
