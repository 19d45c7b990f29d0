// What the devices keep of the user's PIN and walk-up flag, read back the way a client
// would: a still-image device's user record fetched again through the connection (the held
// copy dropped first, so the answer is the plug-in's), a WIA device's pair through a root
// of the test's own with the private properties open.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "devconn.h"
#include "machine.h"

struct KeptValues {
    std::string pin = "<none>";
    int32_t walkup = -1;
    bool operator==(const KeptValues& o) const { return pin == o.pin && walkup == o.walkup; }
};
inline std::ostream& operator<<(std::ostream& out, const KeptValues& k) {
    return out << "{pin \"" << k.pin << "\", walk-up " << k.walkup << "}";
}

inline KeptValues values_of(const UserProperties* record) {
    KeptValues k;
    for (uint32_t i = 0; record != nullptr && record->pProps != nullptr && i < record->lNumProps; ++i) {
        const DeviceProperty& p = record->pProps[i];
        if (p.dwPropID == 38946 && p.pvCurrentValue.vt == VT_BSTR) k.pin = clienttest::utf8(p.pvCurrentValue.u.bstrVal);
        if (p.dwPropID == 38950 && p.pvCurrentValue.vt == VT_I4) k.walkup = p.pvCurrentValue.u.lVal;
    }
    return k;
}

// The first Lantor still-image device's record, as the plug-in holds it now; the
// connection holds a record afterwards only when it held one before.
inline KeptValues kept_on_still_image(briskscanui::DeviceConnection* c) {
    const bool held = c->user_properties() != nullptr;
    EXPECT_EQ(c->FreeUserProperties(), S_OK);
    EXPECT_EQ(c->user_properties(), nullptr);
    EXPECT_EQ(c->GetUserProperties(), S_OK);
    const KeptValues k = values_of(c->user_properties());
    if (!held) {
        EXPECT_EQ(c->FreeUserProperties(), S_OK);
    }
    return k;
}

// A WIA device's pair for the calling user; with open false the private properties stay
// closed, and the pair must read empty.
inline KeptValues kept_on_wia(const char16_t* device_id, bool open = true) {
    KeptValues k;
    IWiaDevMgr* manager = nullptr;
    IWiaItem* root = nullptr;
    IWiaPropertyStorage* storage = nullptr;
    IWiaItemExtras* extras = nullptr;
    BSTR id = SysAllocString(device_id);
    if (BpWiaCreateDevMgr(&manager) == S_OK && manager->lpVtbl->CreateDevice(manager, id, &root) == S_OK &&
        root->lpVtbl->QueryInterface(root, &IID_IWiaPropertyStorage, reinterpret_cast<void**>(&storage)) == S_OK &&
        root->lpVtbl->QueryInterface(root, &IID_IWiaItemExtras, reinterpret_cast<void**>(&extras)) == S_OK) {
        const DWORD access = BpWiaAccessValue();
        uint32_t token = 0;
        DWORD returned = 0;
        if (!open || extras->lpVtbl->Escape(extras, 1, &access, 4, &token, 4, &returned) == S_OK) {
            PROPSPEC specs[2] = {{PRSPEC_PROPID, 38946}, {PRSPEC_PROPID, 38950}};
            PROPVARIANT v[2] = {};
            const HRESULT hr = storage->lpVtbl->ReadMultiple(storage, 2, specs, v);
            EXPECT_EQ(hr, open ? S_OK : S_FALSE);
            if (v[0].vt == VT_BSTR) k.pin = clienttest::utf8(v[0].u.bstrVal);
            if (v[1].vt == VT_I4) k.walkup = v[1].u.lVal;
            if (!open) {
                EXPECT_TRUE(v[0].vt == VT_EMPTY && v[1].vt == VT_EMPTY);
            } else {
                EXPECT_EQ(extras->lpVtbl->Escape(extras, 2, &token, 4, &token, 4, &returned), S_OK);
            }
            for (auto& x : v) BpPropVariantClear(&x);
        } else {
            ADD_FAILURE() << "the private properties did not open";
        }
    } else {
        ADD_FAILURE() << "no root for the WIA device";
    }
    if (storage != nullptr) storage->lpVtbl->Release(storage);
    if (extras != nullptr) extras->lpVtbl->Release(extras);
    if (root != nullptr) root->lpVtbl->Release(root);
    if (manager != nullptr) manager->lpVtbl->Release(manager);
    SysFreeString(id);
    return k;
}
