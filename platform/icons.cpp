// Icons and activation contexts. The layer draws nothing, so an icon is its size and an
// activation context the manifest bytes it was made from; both are counted so that a test
// sees what was not given back.
#include <atomic>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "bpcom.h"

namespace {

struct Icon {
    int cx, cy;
};

struct ActCtx {
    std::vector<uint8_t> manifest;
};

std::mutex& icon_lock() {
    static std::mutex lock;
    return lock;
}
// The live icons: a stale or foreign handle is refused, never read.
std::set<const Icon*>& icons() {
    static std::set<const Icon*> live;
    return live;
}

std::atomic<long> live_contexts{0};

HICON make_icon(int cx, int cy) {
    auto* icon = new (std::nothrow) Icon{cx, cy};
    if (icon == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(icon_lock());
    icons().insert(icon);
    return icon;
}

}  // namespace

extern "C" {

void* LoadImageW(HMODULE module, const WCHAR* name, UINT type, int cx, int cy, UINT) {
    if (type != IMAGE_ICON || cx < 0 || cy < 0) return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
    if (FindResourceW(module, name, RT_GROUP_ICON) == nullptr) return nullptr;
    return make_icon(cx == 0 ? 32 : cx, cy == 0 ? 32 : cy);
}

BOOL BpIconSize(HICON icon, int* cx, int* cy) {
    std::lock_guard<std::mutex> hold(icon_lock());
    const auto* i = static_cast<const Icon*>(icon);
    if (icons().count(i) == 0) return 0;
    if (cx != nullptr) *cx = i->cx;
    if (cy != nullptr) *cy = i->cy;
    return 1;
}

HICON CopyIcon(HICON icon) {
    int cx = 0, cy = 0;
    if (!BpIconSize(icon, &cx, &cy)) return SetLastError(ERROR_INVALID_HANDLE), nullptr;
    return make_icon(cx, cy);
}

BOOL DestroyIcon(HICON icon) {
    auto* i = static_cast<Icon*>(icon);
    {
        std::lock_guard<std::mutex> hold(icon_lock());
        if (icons().erase(i) == 0) return SetLastError(ERROR_INVALID_HANDLE), 0;
    }
    delete i;
    return 1;
}

long BpIconLiveCount(void) {
    std::lock_guard<std::mutex> hold(icon_lock());
    return long(icons().size());
}

HANDLE CreateActCtxW(const ACTCTXW* context) {
    if (context == nullptr || context->lpSource == nullptr) return SetLastError(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
    const WCHAR* name = (context->dwFlags & ACTCTX_FLAG_RESOURCE_NAME_VALID) != 0 ? context->lpResourceName
                                                                                  : MAKEINTRESOURCEW(1);
    HMODULE module = LoadLibraryW(context->lpSource);
    if (module == nullptr) return INVALID_HANDLE_VALUE;
    HANDLE made = INVALID_HANDLE_VALUE;
    if (HRSRC found = FindResourceW(module, name, RT_MANIFEST)) {
        const auto* bytes = static_cast<const uint8_t*>(LockResource(LoadResource(module, found)));
        auto* ctx = new (std::nothrow) ActCtx;
        if (ctx != nullptr) {
            try {
                ctx->manifest.assign(bytes, bytes + SizeofResource(module, found));
                made = ctx;
                ++live_contexts;
            } catch (const std::bad_alloc&) {
                delete ctx;
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            }
        }
    }
    FreeLibrary(module);
    return made;
}

void ReleaseActCtx(HANDLE context) {
    if (context == nullptr || context == INVALID_HANDLE_VALUE) return;
    delete static_cast<ActCtx*>(context);
    --live_contexts;
}

long BpActCtxLiveCount(void) { return live_contexts; }

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX*) { return 1; }

}  // extern "C"
