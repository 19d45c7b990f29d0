// The device connection's cost over the same calls issued bare: GetItemLists of 500 stored
// items (250 small JPEGs on a still-image device, 250 on a WIA device) followed by each
// still-image item's thumbnail, as the received-jobs list asks for them, beside the same
// escapes (lock, escape, unlock: the user's list, each thumbnail, the list handed back) and
// the same WIA reads (the device manager, the root, the tree walked, the 30 properties of
// each item read) made directly in one run. Goal: ours at most 1.1 x the bare calls.
// Counters: items a pass.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "devconn.h"
#include "thumbnail_pass.h"
#include "rows.h"
#include "sti_machine.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using briskscanui::DeviceConnection;

namespace {

using benchsupport::sti_user;
constexpr int items_per_device = 250;

// The machine: one device of each kind, each with the user's job of small JPEGs.
struct Bench {
    bool ok = false;
    Bench() {
        const fs::path corpus = testsupport::corpus_dir();
        if (corpus.empty()) return;
        const fs::path dir = fs::path(IMGF_BINARY_DIR) / "bench-work" / "connection";
        const std::vector<benchsupport::StiDevice> devices = {
            {"0001", "Orvel Copperline/Pro TWAIN Scanner", "0001", dir / "filing-0001"},
            {"0002", "Orvel Copperline/Pro WIA Scanner", "0002", dir / "filing-0002"}};
        benchsupport::lay_out_sti_machine(dir, DEVLINK_PATH, PIPEFRONT_PATH, devices, "5.1.2600");
        const fs::path small = dir / "small.jpg";
        if (testsupport::run("convert '" + (corpus / "w91frag.jpg").string() + "' -resize 48x48 '" + small.string() + "'") != 0)
            return;
        for (const auto& d : devices) {
            const fs::path job = d.filing / "alice_OrvelPC" / "Documents" / "many.qsm";
            fs::create_directories(job);
            // The still-image list holds the job folder too: 250 items a device either way.
            const int files = d.key == "0001" ? items_per_device - 1 : items_per_device;
            for (int i = 0; i < files; ++i) fs::copy_file(small, job / ("s" + std::to_string(i) + ".jpg"));
        }
        if (!benchsupport::enter_sti_machine(dir)) return;
        ok = true;
    }
};

Bench& bench() {
    static Bench b;
    return b;
}

void connection_lists(benchmark::State& state) {
    if (!bench().ok) return state.SkipWithError("the sample scans or ImageMagick are missing");
    DeviceConnection* c = DeviceConnection::Instance();
    if (c->Connect() != S_OK || c->supported_count() != 2) return state.SkipWithError("no devices");
    // One pass untimed: the plug-in makes its thumbnail files at the first listing.
    DWORD total = thumbnail_pass(c);
    for (auto _ : state)
        if ((total = thumbnail_pass(c)) != 2 * items_per_device) return state.SkipWithError("listing failed");
    state.counters["items"] = total;
    c->CloseConnection();
    DeviceConnection::Destroy();
}

// One escape between lock and unlock, as the connection sends it.
HRESULT exchange(IStiDevice* d, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size, DWORD sub = 0) {
    if (FAILED(d->lpVtbl->LockDevice(d, 20000))) return E_FAIL;
    DWORD returned = sub;
    const HRESULT hr = d->lpVtbl->Escape(d, code, in, in_size, out, out_size, &returned);
    d->lpVtbl->UnLockDevice(d);
    return hr;
}

// The WIA reads: every file item's 30 properties, read and cleared.
DWORD walk(IWiaItem* item, int depth) {
    LONG type = 0;
    if (depth > 8 || item->lpVtbl->GetItemType(item, &type) != S_OK) return 0;
    DWORD files = 0;
    if ((type & WiaItemTypeFolder) != 0) {
        IEnumWiaItem* e = nullptr;
        if (item->lpVtbl->EnumChildItems(item, &e) != S_OK) return 0;
        IWiaItem* child = nullptr;
        uint32_t fetched = 0;
        while (e->lpVtbl->Next(e, 1, &child, &fetched) == S_OK && fetched == 1) {
            files += walk(child, depth + 1);
            child->lpVtbl->Release(child);
        }
        e->lpVtbl->Release(e);
        return files;
    }
    IWiaPropertyStorage* storage = nullptr;
    if (item->lpVtbl->QueryInterface(item, &IID_IWiaPropertyStorage, reinterpret_cast<void**>(&storage)) != S_OK) return 0;
    PROPSPEC specs[30];
    PROPVARIANT values[30] = {};
    for (int i = 0; i < 30; ++i) specs[i] = {PRSPEC_PROPID, briskscanui::wia_item_properties[i]};
    if (storage->lpVtbl->ReadMultiple(storage, 30, specs, values) == S_OK) ++files;
    benchmark::DoNotOptimize(values);
    for (auto& v : values) BpPropVariantClear(&v);
    storage->lpVtbl->Release(storage);
    return files;
}

// The bare pass: the still-image device's list, thumbnails and release by escapes, then
// the WIA device's tree and properties.
DWORD bare_pass(IStiDevice* d) {
    const DWORD sid_bytes = DWORD((BpWcsLen(sti_user) + 1) * 2);
    StoredItemList list{};
    if (exchange(d, ETD_GET_USER_ITEM_LIST, const_cast<char16_t*>(sti_user), sid_bytes, &list, 8) != S_OK) return 0;
    for (uintptr_t i = 0; i < list.count; ++i) {
        auto* item = static_cast<StoredItem*>(list.items[i]);
        if (item->dwItemType != 2) continue;
        HBITMAP bitmap = nullptr;
        exchange(d, ETD_GET_ITEM_THUMBNAIL, item, 36, &bitmap, 4);
        DeleteObject(bitmap);
    }
    DWORD total = DWORD(list.count);
    exchange(d, ETD_FREE_MEMPTR, &list, 8, nullptr, 0, ETE_ORV_ITEMLIST);
    IWiaDevMgr* manager = nullptr;
    IWiaItem* root = nullptr;
    BSTR id = SysAllocString(u"0002");
    if (BpWiaCreateDevMgr(&manager) == S_OK && manager->lpVtbl->CreateDevice(manager, id, &root) == S_OK) {
        total += walk(root, 0);
        root->lpVtbl->Release(root);
    }
    SysFreeString(id);
    if (manager != nullptr) manager->lpVtbl->Release(manager);
    return total;
}

void bare_calls(benchmark::State& state) {
    if (!bench().ok) return state.SkipWithError("the sample scans or ImageMagick are missing");
    IStillImage* sti = nullptr;
    IStiDevice* d = nullptr;
    if (StiCreateInstanceW(nullptr, STI_VERSION, &sti, nullptr) != S_OK ||
        sti->lpVtbl->CreateDevice(sti, u"0001", STI_DEVICE_CREATE_STATUS, &d, nullptr) != S_OK)
        return state.SkipWithError("no device");
    exchange(d, ETD_CREATE_USER, const_cast<char16_t*>(sti_user), DWORD((BpWcsLen(sti_user) + 1) * 2), nullptr, 0);
    DWORD total = bare_pass(d);  // untimed, as for the connection
    for (auto _ : state)
        if ((total = bare_pass(d)) != 2 * items_per_device) return state.SkipWithError("listing failed");
    state.counters["items"] = total;
    d->lpVtbl->Release(d);
    sti->lpVtbl->Release(sti);
}

}  // namespace

BENCHMARK(connection_lists)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(bare_calls)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

BENCHROWS(benchrows::at_most("connection_lists", "bare_calls", 1.1));

BENCHROWS_MAIN();
