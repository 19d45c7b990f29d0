// Global memory with a count of live blocks, the last-error word, and variants.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "briskplat.h"

namespace {
// Counts blocks up in GlobalAlloc and down in GlobalFree, so BpGlobalLiveBlocks shows how many are
// still held; LocalFree and VariantClear's vectors go through the same count.
std::atomic<long> live_blocks{0};
thread_local DWORD last_error = 0;
}  // namespace

extern "C" {

DWORD GetLastError(void) { return last_error; }
void SetLastError(DWORD error) { last_error = error; }

void* GlobalAlloc(uint32_t flags, size_t bytes) {
    // A request for 0 bytes takes 1, so a null result can only mean failure.
    void* p = (flags & GMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
    if (p == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    ++live_blocks;
    return p;
}

void* GlobalFree(void* block) {
    if (block != nullptr) {
        --live_blocks;
        std::free(block);
    }
    return nullptr;
}

void* LocalFree(void* block) { return GlobalFree(block); }

long BpGlobalLiveBlocks(void) { return live_blocks.load(); }

HRESULT VariantClear(VARIANT* v) {
    if (v == nullptr) return E_INVALIDARG;
    if (v->vt == VT_BSTR) SysFreeString(v->u.bstrVal);
    else if (v->vt & VT_VECTOR) GlobalFree(v->u.ca.pElems);
    else if (v->vt == VT_DISPATCH && v->u.pdispVal != nullptr) v->u.pdispVal->lpVtbl->Release(v->u.pdispVal);
    // Zeroing the type as well as the pointer makes a second clear release nothing.
    std::memset(v, 0, sizeof *v);
    return S_OK;
}

}  // extern "C"
