// CCapContainer: builds the TWAIN capability containers that the source answers with and
// reads those that applications send. Blocks the source builds are fixed global blocks
// that pass to the owner of the capability record; blocks it reads are the application's,
// locked for the read and checked against their size.
#ifndef TWAINSRC_CAPCONTAINER_H
#define TWAINSRC_CAPCONTAINER_H

#include <cstddef>

#include "briskplat.h"
#include "twain.h"

namespace twainsrc {

class CCapContainer {
public:
    // The process's one object, made by the source at start; null before.
    static CCapContainer* Instance();
    CCapContainer();
    ~CCapContainer();
    CCapContainer(const CCapContainer&) = delete;
    CCapContainer& operator=(const CCapContainer&) = delete;

    // Bytes per item of a TWAIN item type; 0 for an unknown type.
    static size_t ItemSize(TW_UINT16 type);

    // Each Make sets cap->ConType and a new block into cap->hContainer: S_OK, or E_FAIL
    // when the block cannot be had (the handle is then null).
    HRESULT MakeOneValue(TW_CAPABILITY* cap, TW_UINT16 type, TW_UINT32 value);
    // items: count items of the type. The current and default values are found among them
    // (FIX32 by whole part): E_FAIL, and no block, when either is missing.
    HRESULT MakeEnumeration(TW_CAPABILITY* cap, TW_UINT16 type, TW_UINT32 count, TW_UINT32 current,
                            TW_UINT32 default_value, const void* items);
    HRESULT MakeArray(TW_CAPABILITY* cap, TW_UINT16 type, TW_UINT32 count, const void* items);

    // Reads a one-value container: E_FAIL when it is another kind, its handle cannot be
    // locked or its block is shorter than the container. Outputs are optional.
    HRESULT ReadOneValue(const TW_CAPABILITY* cap, TW_UINT16* type, TW_UINT32* value);
    // Reads an enumeration (count and indexes as their low 16 bits); items, when given, get
    // every item if bytes holds them all. E_FAIL, copying no item, for another kind, a
    // handle that cannot be locked, a block shorter than its count of items says, or a
    // buffer too small.
    HRESULT ReadEnumeration(const TW_CAPABILITY* cap, TW_UINT16* type, TW_UINT16* count, TW_UINT16* current,
                            TW_UINT16* default_index, void* items, size_t bytes);

private:
    HRESULT make_block(TW_CAPABILITY* cap, TW_UINT16 con_type, size_t bytes, void** block);
};

}  // namespace twainsrc

#endif
