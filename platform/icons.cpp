// Icons and activation contexts. An icon is its size and, when its resource is an icon
// directory, its pixels at that size; an activation context is the manifest bytes it was
// made from. Both are counted so that a test sees what was not given back.
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <tuple>
#include <vector>

#include "bpcom.h"

namespace {

struct Icon {
    int cx, cy;
    bool shared;
    std::vector<uint32_t> argb;  // cx * cy, top row first; empty: the resource held no image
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

// Shared icons by module, name and size: one handle for every load, freed only as the
// process ends.
using SharedKey = std::tuple<HMODULE, const WCHAR*, int, int>;
struct SharedIcons : std::map<SharedKey, Icon*> {
    ~SharedIcons() {
        for (auto& held : *this) delete held.second;
    }
};
SharedIcons& shared_icons() {
    static SharedIcons held;
    return held;
}

HICON make_icon(int cx, int cy, std::vector<uint32_t> argb = {}, bool shared = false) {
    auto* icon = new (std::nothrow) Icon{cx, cy, shared, std::move(argb)};
    if (icon == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(icon_lock());
    icons().insert(icon);
    return icon;
}

uint32_t le32(const uint8_t* b) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
uint16_t le16(const uint8_t* b) { return uint16_t(b[0] | b[1] << 8); }

const uint8_t* resource_bytes(HMODULE module, const WCHAR* name, const WCHAR* type, size_t* size) {
    HRSRC found = FindResourceW(module, name, type);
    if (found == nullptr) return nullptr;
    *size = SizeofResource(module, found);
    return static_cast<const uint8_t*>(LockResource(LoadResource(module, found)));
}

// The pixels of the directory's image nearest cx wide (the larger on a tie), scaled to
// cx x cy by nearest pixel centre. Empty when the group is no icon directory (reserved 0,
// type 1, 14-byte entries) or its image no 32-bit device-independent bitmap (BGRA rows
// bottom-up, twice its height for the AND mask that follows; the alpha decides).
std::vector<uint32_t> icon_pixels(HMODULE module, const uint8_t* group, size_t group_bytes, int cx, int cy) {
    if (group_bytes < 6 || le16(group) != 0 || le16(group + 2) != 1) return {};
    const size_t count = le16(group + 4);
    if (count == 0 || group_bytes < 6 + 14 * count) return {};
    const uint8_t* best = nullptr;
    int best_width = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* e = group + 6 + 14 * i;
        const int width = e[0] == 0 ? 256 : e[0];
        const int gap = std::abs(width - cx), best_gap = std::abs(best_width - cx);
        if (best == nullptr || gap < best_gap || (gap == best_gap && width > best_width)) best = e, best_width = width;
    }
    size_t size = 0;
    const uint8_t* image = resource_bytes(module, MAKEINTRESOURCEW(le16(best + 12)), RT_ICON, &size);
    if (image == nullptr || size < 40 || le32(image) < 40 || le32(image) > size) return {};
    const int32_t width = int32_t(le32(image + 4)), height = int32_t(le32(image + 8)) / 2;
    if (width <= 0 || width > 256 || height <= 0 || height > 256 || le16(image + 14) != 32 || le32(image + 16) != 0)
        return {};
    const size_t bits_at = le32(image), stride = size_t(width) * 4;
    if (stride * size_t(height) > size - bits_at) return {};
    std::vector<uint32_t> argb(size_t(cx) * size_t(cy));
    for (int y = 0; y < cy; ++y) {
        const int from_top = int((2 * int64_t(y) + 1) * height / (2 * int64_t(cy)));
        const uint8_t* row = image + bits_at + size_t(height - 1 - from_top) * stride;
        for (int x = 0; x < cx; ++x) {
            const uint8_t* px = row + size_t((2 * int64_t(x) + 1) * width / (2 * int64_t(cx))) * 4;
            argb[size_t(y) * size_t(cx) + size_t(x)] =
                uint32_t(px[3]) << 24 | uint32_t(px[2]) << 16 | uint32_t(px[1]) << 8 | px[0];
        }
    }
    return argb;
}

// A 24-bit picture of the icon, rows bottom-up as CreateBitmap takes them: its colours, or
// its mask (white where the alpha leaves the pixel see-through, black elsewhere).
HBITMAP icon_picture(const Icon& icon, bool mask) {
    const size_t stride = (size_t(icon.cx) * 3 + 3) / 4 * 4;
    std::vector<uint8_t> rows(stride * size_t(icon.cy));
    for (int y = 0; y < icon.cy; ++y)
        for (int x = 0; x < icon.cx; ++x) {
            const uint32_t p = icon.argb[size_t(y) * size_t(icon.cx) + size_t(x)];
            uint8_t* out = rows.data() + size_t(icon.cy - 1 - y) * stride + size_t(x) * 3;
            const uint8_t see_through = (p >> 24) == 0 ? 255 : 0;
            out[0] = mask ? see_through : uint8_t(p);
            out[1] = mask ? see_through : uint8_t(p >> 8);
            out[2] = mask ? see_through : uint8_t(p >> 16);
        }
    return CreateBitmap(icon.cx, icon.cy, 1, 24, rows.data());
}

}  // namespace

extern "C" {

void* LoadImageW(HMODULE module, const WCHAR* name, UINT type, int cx, int cy, UINT flags) {
    if (type != IMAGE_ICON || cx < 0 || cy < 0) return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
    cx = cx == 0 ? 32 : cx;
    cy = cy == 0 ? 32 : cy;
    // A string name is only as lasting as the caller's text: numbered icons alone are shared.
    const bool shared = (flags & LR_SHARED) != 0 && IS_INTRESOURCE(name);
    const SharedKey key{module, name, cx, cy};
    if (shared) {
        std::lock_guard<std::mutex> hold(icon_lock());
        const auto it = shared_icons().find(key);
        if (it != shared_icons().end()) return it->second;
    }
    size_t group_bytes = 0;
    const uint8_t* group = resource_bytes(module, name, RT_GROUP_ICON, &group_bytes);
    if (group == nullptr) return nullptr;
    try {
        HICON made = make_icon(cx, cy, icon_pixels(module, group, group_bytes, cx, cy), shared);
        if (made != nullptr && shared) {
            std::lock_guard<std::mutex> hold(icon_lock());
            shared_icons().emplace(key, static_cast<Icon*>(made));
        }
        return made;
    } catch (const std::bad_alloc&) {
        return SetLastError(ERROR_NOT_ENOUGH_MEMORY), nullptr;
    }
}

BOOL GetIconInfo(HICON icon, ICONINFO* info) {
    if (info == nullptr) return SetLastError(ERROR_INVALID_PARAMETER), 0;
    Icon copy{};
    {
        std::lock_guard<std::mutex> hold(icon_lock());
        const auto* i = static_cast<const Icon*>(icon);
        if (icons().count(i) == 0) return SetLastError(ERROR_INVALID_HANDLE), 0;
        if (i->argb.empty()) return SetLastError(ERROR_INVALID_DATA), 0;
        try {
            copy = *i;
        } catch (const std::bad_alloc&) {
            return SetLastError(ERROR_NOT_ENOUGH_MEMORY), 0;
        }
    }
    try {
        HBITMAP colour = icon_picture(copy, false);
        HBITMAP mask = icon_picture(copy, true);
        if (colour == nullptr || mask == nullptr) {
            if (colour != nullptr) DeleteObject(colour);
            if (mask != nullptr) DeleteObject(mask);
            return SetLastError(ERROR_NOT_ENOUGH_MEMORY), 0;
        }
        *info = ICONINFO{1, DWORD(copy.cx / 2), DWORD(copy.cy / 2), mask, colour};
        return 1;
    } catch (const std::bad_alloc&) {
        return SetLastError(ERROR_NOT_ENOUGH_MEMORY), 0;
    }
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
    std::vector<uint32_t> argb;
    int cx = 0, cy = 0;
    {
        std::lock_guard<std::mutex> hold(icon_lock());
        const auto* i = static_cast<const Icon*>(icon);
        if (icons().count(i) == 0) return SetLastError(ERROR_INVALID_HANDLE), nullptr;
        cx = i->cx, cy = i->cy;
        try {
            argb = i->argb;
        } catch (const std::bad_alloc&) {
            return SetLastError(ERROR_NOT_ENOUGH_MEMORY), nullptr;
        }
    }
    return make_icon(cx, cy, std::move(argb));
}

BOOL DestroyIcon(HICON icon) {
    auto* i = static_cast<Icon*>(icon);
    {
        std::lock_guard<std::mutex> hold(icon_lock());
        if (icons().count(i) == 0) return SetLastError(ERROR_INVALID_HANDLE), 0;
        if (i->shared) return 1;  // the system's to keep
        icons().erase(i);
    }
    delete i;
    return 1;
}

long BpIconLiveCount(void) {
    std::lock_guard<std::mutex> hold(icon_lock());
    long live = 0;
    for (const Icon* i : icons()) live += i->shared ? 0 : 1;
    return live;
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
