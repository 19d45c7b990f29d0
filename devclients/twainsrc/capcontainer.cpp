// The capability containers: one value, enumeration and array, with the TWAIN standard's
// packed layouts written field by field in the machine's byte order, as an application
// on the same machine reads them.
#include "capcontainer.h"

#include <cstring>

#include "globalmem.h"

namespace twainsrc {

namespace {

CCapContainer* instance = nullptr;

// An item list larger than this is no capability's (the largest, 22 entries, is 44 bytes).
constexpr uint64_t max_item_bytes = 1u << 20;

template <class T>
void put(uint8_t* at, T v) {
    std::memcpy(at, &v, sizeof v);
}
template <class T>
T get(const uint8_t* at) {
    T v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

// An item of a list as a number for the value search: FIX32 by its whole part, the others
// by their own width, so a list of 1-byte items is never read past its end.
uint32_t item_value(const uint8_t* items, size_t index, TW_UINT16 type, size_t size) {
    const uint8_t* at = items + index * size;
    if (type == TWTY_FIX32) return uint32_t(int32_t(get<int16_t>(at)));
    switch (size) {
    case 1: return at[0];
    case 2: return get<uint16_t>(at);
    case 4: return get<uint32_t>(at);
    default: return get<uint16_t>(at);
    }
}

// The application's block, locked while it is read.
class Locked {
public:
    explicit Locked(TW_HANDLE h) : handle_(h), at_(static_cast<const uint8_t*>(GlobalLock(h))), bytes_(GlobalSize(h)) {}
    ~Locked() {
        if (at_ != nullptr) GlobalUnlock(handle_);
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    const uint8_t* at() const { return at_; }
    size_t bytes() const { return bytes_; }

private:
    TW_HANDLE handle_;
    const uint8_t* at_;
    size_t bytes_;
};

}  // namespace

CCapContainer* CCapContainer::Instance() { return instance; }
CCapContainer::CCapContainer() {
    if (instance == nullptr) instance = this;
}
CCapContainer::~CCapContainer() {
    if (instance == this) instance = nullptr;
}

size_t CCapContainer::ItemSize(TW_UINT16 type) {
    switch (type) {
    case TWTY_INT8:
    case TWTY_UINT8: return 1;
    case TWTY_INT16:
    case TWTY_UINT16:
    case TWTY_BOOL: return 2;
    case TWTY_INT32:
    case TWTY_UINT32:
    case TWTY_FIX32: return 4;
    case TWTY_FRAME: return 16;
    case TWTY_STR32: return 34;
    case TWTY_STR64: return 66;
    case TWTY_STR128: return 130;
    case TWTY_STR255: return 256;
    case TWTY_STR1024: return 1026;
    case TWTY_UNI512: return 1024;
    default: return 0;
    }
}

HRESULT CCapContainer::make_block(TW_CAPABILITY* cap, TW_UINT16 con_type, size_t bytes, void** block) {
    if (cap == nullptr) return E_FAIL;
    cap->ConType = con_type;
    cap->hContainer = GlobalAlloc(GPTR, bytes);
    *block = cap->hContainer;
    return cap->hContainer != nullptr ? S_OK : E_FAIL;
}

HRESULT CCapContainer::MakeOneValue(TW_CAPABILITY* cap, TW_UINT16 type, TW_UINT32 value) {
    void* block = nullptr;
    if (FAILED(make_block(cap, TWON_ONEVALUE, 6, &block))) return E_FAIL;
    auto* p = static_cast<uint8_t*>(block);
    put<uint16_t>(p, type);
    put<uint32_t>(p + TW_ONEVALUE_ITEM, value);
    return S_OK;
}

HRESULT CCapContainer::MakeEnumeration(TW_CAPABILITY* cap, TW_UINT16 type, TW_UINT32 count, TW_UINT32 current,
                                       TW_UINT32 default_value, const void* items) {
    const size_t size = ItemSize(type);
    const uint64_t item_bytes = uint64_t(size) * count;
    if (cap == nullptr || item_bytes > max_item_bytes || (count > 0 && items == nullptr)) return E_FAIL;
    const auto* list = static_cast<const uint8_t*>(items);
    uint32_t current_index = count, default_index = count;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t v = item_value(list, i, type, size);
        if (current_index == count && v == current) current_index = i;
        if (default_index == count && v == default_value) default_index = i;
    }
    // A value outside the list makes no container: the caller fails the call, and a block
    // left in the record would be nobody's.
    if (current_index == count || default_index == count) {
        cap->ConType = TWON_ENUMERATION;
        cap->hContainer = nullptr;
        return E_FAIL;
    }
    void* block = nullptr;
    if (FAILED(make_block(cap, TWON_ENUMERATION, size_t(item_bytes) + 16, &block))) return E_FAIL;
    auto* p = static_cast<uint8_t*>(block);
    put<uint16_t>(p, type);
    put<uint32_t>(p + 2, count);
    put<uint32_t>(p + 6, current_index);
    put<uint32_t>(p + 10, default_index);
    if (item_bytes > 0) std::memcpy(p + TW_ENUMERATION_ITEMS, list, size_t(item_bytes));
    return S_OK;
}

HRESULT CCapContainer::MakeArray(TW_CAPABILITY* cap, TW_UINT16 type, TW_UINT32 count, const void* items) {
    const uint64_t item_bytes = uint64_t(ItemSize(type)) * count;
    if (cap == nullptr || item_bytes > max_item_bytes || (count > 0 && items == nullptr)) return E_FAIL;
    void* block = nullptr;
    if (FAILED(make_block(cap, TWON_ARRAY, size_t(item_bytes) + 8, &block))) return E_FAIL;
    auto* p = static_cast<uint8_t*>(block);
    put<uint16_t>(p, type);
    put<uint32_t>(p + 2, count);
    if (item_bytes > 0) std::memcpy(p + TW_ARRAY_ITEMS, items, size_t(item_bytes));
    return S_OK;
}

HRESULT CCapContainer::ReadOneValue(const TW_CAPABILITY* cap, TW_UINT16* type, TW_UINT32* value) {
    if (cap == nullptr || cap->ConType != TWON_ONEVALUE) return E_FAIL;
    Locked block(cap->hContainer);
    if (block.at() == nullptr || block.bytes() < 6) return E_FAIL;
    if (type != nullptr) *type = get<uint16_t>(block.at());
    if (value != nullptr) *value = get<uint32_t>(block.at() + TW_ONEVALUE_ITEM);
    return S_OK;
}

HRESULT CCapContainer::ReadEnumeration(const TW_CAPABILITY* cap, TW_UINT16* type, TW_UINT16* count,
                                       TW_UINT16* current, TW_UINT16* default_index, void* items, size_t bytes) {
    if (cap == nullptr || cap->ConType != TWON_ENUMERATION) return E_FAIL;
    Locked block(cap->hContainer);
    if (block.at() == nullptr || block.bytes() < TW_ENUMERATION_ITEMS) return E_FAIL;
    const uint8_t* p = block.at();
    const uint16_t item_type = get<uint16_t>(p);
    const uint32_t n = get<uint32_t>(p + 2);
    // The count is the application's: it must fit the block it came in.
    const uint64_t item_bytes = uint64_t(ItemSize(item_type)) * n;
    if (item_bytes > block.bytes() - TW_ENUMERATION_ITEMS) return E_FAIL;
    if (items != nullptr && bytes < item_bytes) return E_FAIL;
    if (type != nullptr) *type = item_type;
    if (count != nullptr) *count = TW_UINT16(n);
    if (current != nullptr) *current = TW_UINT16(get<uint32_t>(p + 6));
    if (default_index != nullptr) *default_index = TW_UINT16(get<uint32_t>(p + 10));
    if (items != nullptr && item_bytes > 0) std::memcpy(items, p + TW_ENUMERATION_ITEMS, size_t(item_bytes));
    return S_OK;
}

}  // namespace twainsrc
