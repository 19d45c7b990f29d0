// Records handed across the device table, in zeroed global memory.
#include "records.h"

#include <cstring>

namespace devlink {

namespace {

// Makes, deep-copies and frees the property arrays and the device, ticket, item and user records
// that hold them. Record copies work downwards: a new zeroed record, then its strings, then
// copy_properties, which runs copy_property on the elements in turn. Because memory starts zeroed,
// a half-built record can go to its own free function at the point of failure: what was not
// reached is null and is skipped. A record's property count is set after its array exists, so the
// two stay in step. Strings belong to the BSTR allocator, and records, arrays and blocks to
// GlobalAlloc, and they must be released the same way.
template <typename T>
T* new_record() {
    return static_cast<T*>(GlobalAlloc(GPTR, sizeof(T)));
}

// A null source is a success with a null copy, so callers must test the HRESULT and not the
// pointer. Taking the length from SysStringLen keeps text with embedded zeros whole.
HRESULT copy_string(BSTR from, BSTR* to) {
    *to = nullptr;
    if (from == nullptr) return S_OK;
    *to = SysAllocStringLen(from, SysStringLen(from));
    return *to != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Null means that the allocation failed, for a count of 0 too: the callers turn it into
// E_OUTOFMEMORY.
int32_t* copy_block(const int32_t* from, size_t count) {
    auto* to = static_cast<int32_t*>(GlobalAlloc(GPTR, count * sizeof(int32_t)));
    if (to != nullptr && count > 0) std::memcpy(to, from, count * sizeof(int32_t));
    return to;
}

// Expects a zeroed destination and does not clean up on failure. The flags and type tags are
// written before the blocks they describe, so a failed copy holds null pointers there, and
// copy_properties clears it with the rest of the array.
HRESULT copy_property(const DeviceProperty& from, DeviceProperty& to) {
    to.iSize = from.iSize;
    to.iVersion = from.iVersion;
    to.dwPropID = from.dwPropID;
    to.pvCurrentValue.vt = from.pvCurrentValue.vt;
    to.wpi.lAccessFlags = from.wpi.lAccessFlags;
    to.wpi.vt = from.wpi.vt;
    if (FAILED(copy_string(from.bstrPropName, &to.bstrPropName))) return E_OUTOFMEMORY;
    const VARIANT& v = from.pvCurrentValue;
    // The value is copied by its own type tag: a vector value copied as an integer would
    // leave two records owning one block.
    if (v.vt & VT_VECTOR) {
        // Elements of 2 bytes (an item time's words) or 4: the block is as long as they.
        const size_t width = (v.vt & 0xFFF) == VT_UI2 ? 2 : 4, bytes = v.u.ca.cElems * width;
        // The mask strips the vector flag and leaves the element type. Eight VT_UI2 words give 8 *
        // 2 = 16 bytes, three VT_I4 values 3 * 4 = 12.
        to.pvCurrentValue.u.ca.cElems = v.u.ca.cElems;
        to.pvCurrentValue.u.ca.pElems = GlobalAlloc(GPTR, bytes);
        if (to.pvCurrentValue.u.ca.pElems == nullptr) return E_OUTOFMEMORY;
        if (bytes > 0) std::memcpy(to.pvCurrentValue.u.ca.pElems, v.u.ca.pElems, bytes);
    } else if (v.vt == VT_BSTR) {
        if (FAILED(copy_string(v.u.bstrVal, &to.pvCurrentValue.u.bstrVal))) return E_OUTOFMEMORY;
    } else {
        to.pvCurrentValue.u.lVal = v.u.lVal;
    }
    if (from.wpi.lAccessFlags & WIA_PROP_LIST) {
        to.wpi.ValidVal.List.cNumList = from.wpi.ValidVal.List.cNumList;
        to.wpi.ValidVal.List.Nom = from.wpi.ValidVal.List.Nom;
        // The count is signed, and a negative one converted straight to size_t would ask for a
        // huge block, so it is copied as an empty list.
        const int32_t n = from.wpi.ValidVal.List.cNumList;
        to.wpi.ValidVal.List.pList = copy_block(from.wpi.ValidVal.List.pList, n > 0 ? size_t(n) : 0);
        if (to.wpi.ValidVal.List.pList == nullptr) return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Clears the old contents first, so the property must be zeroed or validly filled, never raw
// memory. The tag and access flags are set before the value exists; a setter that fails later
// leaves null pointers that clear_property can take.
HRESULT start_property(DeviceProperty* p, uint32_t id, const WCHAR* name, uint32_t access, VARTYPE vt) {
    clear_property(p);
    p->iSize = 72;
    p->iVersion = 1;
    p->dwPropID = id;
    p->wpi.lAccessFlags = access;
    p->wpi.vt = vt;
    p->pvCurrentValue.vt = vt;
    if (name == nullptr) return S_OK;  // a property without a name
    p->bstrPropName = SysAllocString(name);
    return p->bstrPropName != nullptr ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

void clear_property(DeviceProperty* p) {
    if (p == nullptr) return;
    SysFreeString(p->bstrPropName);
    VariantClear(&p->pvCurrentValue);
    // The access flag tells whether a list block is owned, so it has to be read before the memset
    // wipes it. The wipe also makes a second clear harmless.
    if (p->wpi.lAccessFlags & WIA_PROP_LIST) GlobalFree(p->wpi.ValidVal.List.pList);
    std::memset(p, 0, sizeof *p);
}

// The count must not exceed the number of elements allocated. Elements that were never filled are
// fine, as they are still zero.
void free_properties(DeviceProperty* props, uint32_t count) {
    if (props == nullptr) return;
    for (uint32_t i = 0; i < count; ++i) clear_property(&props[i]);
    GlobalFree(props);
}

DeviceProperty* new_properties(uint32_t count) {
    return static_cast<DeviceProperty*>(GlobalAlloc(GPTR, size_t(count) * sizeof(DeviceProperty)));
}

HRESULT copy_properties(const DeviceProperty* props, uint32_t count, DeviceProperty** out) {
    *out = nullptr;
    if (count == 0 || props == nullptr) return S_OK;
    DeviceProperty* copy = new_properties(count);
    if (copy == nullptr) return E_OUTOFMEMORY;
    for (uint32_t i = 0; i < count; ++i) {
        if (FAILED(copy_property(props[i], copy[i]))) {
            // The full count is right even halfway through. If element 2 of 5 fails, 0 and 1 are
            // complete, 2 is partly filled, and 3 and 4 are zero, which clears to nothing.
            free_properties(copy, count);
            return E_OUTOFMEMORY;
        }
    }
    *out = copy;
    return S_OK;
}

HRESULT set_string_property(DeviceProperty* p, uint32_t id, const WCHAR* name, const WCHAR* value, uint32_t access) {
    if (FAILED(start_property(p, id, name, access, VT_BSTR))) return E_OUTOFMEMORY;
    // SysAllocString returns null for a null source, so a literal stands in for a missing value; a
    // null result can then mean just a failed allocation.
    p->pvCurrentValue.u.bstrVal = SysAllocString(value != nullptr ? value : u"");
    return p->pvCurrentValue.u.bstrVal != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT set_int_property(DeviceProperty* p, uint32_t id, const WCHAR* name, int32_t value, uint32_t access) {
    if (FAILED(start_property(p, id, name, access, VT_I4))) return E_OUTOFMEMORY;
    p->pvCurrentValue.u.lVal = value;
    return S_OK;
}

// Neither the value nor the nominal is checked against the list; the caller must pass members of
// it.
HRESULT set_list_property(DeviceProperty* p, uint32_t id, const WCHAR* name, int32_t value, int32_t nominal,
                          const std::vector<int32_t>& list) {
    if (FAILED(start_property(p, id, name, WIA_PROP_READ | WIA_PROP_WRITE | WIA_PROP_LIST, VT_I4)))
        return E_OUTOFMEMORY;
    p->pvCurrentValue.u.lVal = value;
    p->wpi.ValidVal.List.cNumList = int32_t(list.size());
    p->wpi.ValidVal.List.Nom = nominal;
    p->wpi.ValidVal.List.pList = copy_block(list.data(), list.size());
    return p->wpi.ValidVal.List.pList != nullptr ? S_OK : E_OUTOFMEMORY;
}

void free_device_info(DeviceInfo* info) {
    if (info == nullptr) return;
    SysFreeString(info->bstrFriendlyName);
    SysFreeString(info->bstrMatchingDeviceId);
    free_properties(info->pProps, info->lNumProps);
    GlobalFree(info);
}

// The source must not be null. The count is taken over when an array was really made: a source
// with a count but a null array gives a copy with count 0.
HRESULT copy_device_info(const DeviceInfo* info, DeviceInfo** out) {
    *out = nullptr;
    DeviceInfo* copy = new_record<DeviceInfo>();
    if (copy == nullptr) return E_OUTOFMEMORY;
    copy->iSize = info->iSize;
    copy->iVersion = info->iVersion;
    if (FAILED(copy_string(info->bstrFriendlyName, &copy->bstrFriendlyName)) ||
        FAILED(copy_string(info->bstrMatchingDeviceId, &copy->bstrMatchingDeviceId)) ||
        FAILED(copy_properties(info->pProps, info->lNumProps, &copy->pProps))) {
        free_device_info(copy);
        return E_OUTOFMEMORY;
    }
    copy->lNumProps = copy->pProps != nullptr ? info->lNumProps : 0;
    *out = copy;
    return S_OK;
}

HRESULT copy_ticket_info(const TicketInfo* ticket, TicketInfo** out) {
    *out = nullptr;
    TicketInfo* copy = new_record<TicketInfo>();
    if (copy == nullptr) return E_OUTOFMEMORY;
    copy->iSize = ticket->iSize;
    copy->iVersion = ticket->iVersion;
    if (FAILED(copy_string(ticket->bstrTicketName, &copy->bstrTicketName)) ||
        FAILED(copy_string(ticket->bstrOwnerSID, &copy->bstrOwnerSID)) ||
        FAILED(copy_properties(ticket->pProps, ticket->lNumProps, &copy->pProps))) {
        // The count is still 0 here and copy_properties has left the array null, so this frees the
        // strings made so far and the record.
        free_ticket_info(copy);
        return E_OUTOFMEMORY;
    }
    copy->lNumProps = copy->pProps != nullptr ? ticket->lNumProps : 0;
    *out = copy;
    return S_OK;
}

void free_ticket_info(TicketInfo* ticket) {
    if (ticket == nullptr) return;
    SysFreeString(ticket->bstrTicketName);
    SysFreeString(ticket->bstrOwnerSID);
    free_properties(ticket->pProps, ticket->lNumProps);
    GlobalFree(ticket);
}

void free_stored_item(StoredItem* item) {
    if (item == nullptr) return;
    for (BSTR s : {item->bstrItemRef, item->bstrItemName, item->bstrOwnerSID, item->bstrParentRef}) SysFreeString(s);
    free_properties(item->pProps, item->lNumProps);
    GlobalFree(item);
}

void free_user_properties(UserProperties* props) {
    if (props == nullptr) return;
    SysFreeString(props->bstrSID);
    free_properties(props->pProps, props->lNumProps);
    GlobalFree(props);
}

HRESULT copy_user_properties(const UserProperties* props, UserProperties** out) {
    *out = nullptr;
    UserProperties* copy = new_record<UserProperties>();
    if (copy == nullptr) return E_OUTOFMEMORY;
    copy->iSize = props->iSize;
    copy->iVersion = props->iVersion;
    if (FAILED(copy_string(props->bstrSID, &copy->bstrSID)) ||
        FAILED(copy_properties(props->pProps, props->lNumProps, &copy->pProps))) {
        free_user_properties(copy);
        return E_OUTOFMEMORY;
    }
    copy->lNumProps = copy->pProps != nullptr ? props->lNumProps : 0;
    *out = copy;
    return S_OK;
}

// A null SID also ends in E_OUTOFMEMORY, because SysAllocString gives null for it.
HRESULT new_user_properties(const WCHAR* sid, UserProperties** out) {
    *out = nullptr;
    UserProperties* props = new_record<UserProperties>();
    if (props == nullptr) return E_OUTOFMEMORY;
    props->iSize = 20;
    props->iVersion = 1;
    props->bstrSID = SysAllocString(sid);
    if (props->bstrSID == nullptr) {
        free_user_properties(props);
        return E_OUTOFMEMORY;
    }
    *out = props;
    return S_OK;
}

HRESULT add_user_values(UserProperties* props) {
    constexpr uint32_t pin = 38946, walkup = 38950, free_value = WIA_PROP_READ | WIA_PROP_WRITE | WIA_PROP_NONE;
    bool has_pin = false, has_walkup = false;
    for (uint32_t i = 0; props->pProps != nullptr && i < props->lNumProps; ++i) {
        has_pin = has_pin || props->pProps[i].dwPropID == pin;
        has_walkup = has_walkup || props->pProps[i].dwPropID == walkup;
    }
    // A null array counts as empty whatever lNumProps says. With 3 properties and both values
    // missing, 5 slots are made, the PIN going to index 3 and the walk-up flag to 4; with the PIN
    // present there are 4 slots and the flag takes index 3.
    const uint32_t kept = props->pProps != nullptr ? props->lNumProps : 0, added = uint32_t(!has_pin) + uint32_t(!has_walkup);
    if (added == 0) return S_OK;
    DeviceProperty* grown = new_properties(kept + added);
    if (grown == nullptr) return E_OUTOFMEMORY;
    // The new ones are made first, so a failure leaves the old array in place.
    DeviceProperty* next = grown + kept;
    if ((!has_pin && FAILED(set_string_property(next++, pin, nullptr, u"", free_value))) ||
        (!has_walkup && FAILED(set_int_property(next, walkup, nullptr, 0, free_value)))) {
        // The first kept slots are still zero at this point, so freeing the new array releases
        // nothing that the old one owns.
        free_properties(grown, kept + added);
        return E_OUTOFMEMORY;
    }
    // The old elements move: what they own goes with them.
    if (kept > 0) std::memcpy(grown, props->pProps, kept * sizeof(DeviceProperty));
    // Just the old block is freed. free_properties would also release the strings and lists that
    // the new array now points to.
    GlobalFree(props->pProps);
    props->pProps = grown;
    props->lNumProps = kept + added;
    return S_OK;
}

}  // namespace devlink
