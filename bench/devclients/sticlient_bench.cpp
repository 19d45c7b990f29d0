// The still-image client's cost over the bare device plug-in: a listing of 500 stored items
// (a job folder of 499 small JPEGs) through CSTIScanner's GetItemList and FreeItemList
// (lock, escape, unlock, the driver's size checks) beside the same devlink's
// GetUserStoredItemList and FreeStoredItem called directly; and the bytes of each corpus
// file as item data of kind 3 (one exchange into a buffer of the item's size) beside a
// read() of the file; and the device lock taken and given back once a file, the part of each
// exchange the bare call has not. Counters: items a listing, bytes a pass.
#define STICLIENT_BUILD STICLIENT_TWAINSRC
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "briskplat.h"
#include "devlink.h"
#include "sti.h"
#include "stiscanner.h"
#include "rows.h"
#include "sti_machine.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using sticlient::twainsrc::CSTIScanner;

namespace {

using benchsupport::sti_user;

// The machine, the user made active through the client, and the items.
struct Bench {
    fs::path root, docs, install;
    std::vector<fs::path> corpus_files;
    bool ok = false;
    Bench() {
        const fs::path corpus = testsupport::corpus_dir();
        if (corpus.empty()) return;
        const fs::path dir = fs::path(IMGF_BINARY_DIR) / "bench-work" / "sticlient";
        const fs::path filing = dir / "filing";
        root = benchsupport::lay_out_sti_machine(dir, DEVLINK_PATH, PIPEFRONT_PATH,
                                                 {{"0001", "Orvel Copperline/Pro TWAIN Scanner", "R", filing}});
        install = dir / "install";
        if (!benchsupport::enter_sti_machine(dir)) return;
        docs = filing / "alice_OrvelPC" / "Documents";
        fs::create_directories(docs / "big.qsm");
        fs::create_directories(docs / "many.qsm");
        const fs::path small = dir / "small.jpg";
        if (testsupport::run("convert '" + (corpus / "w91frag.jpg").string() + "' -resize 48x48 '" + small.string() + "'") != 0)
            return;
        for (int i = 0; i < 498; ++i) fs::copy_file(small, docs / "many.qsm" / ("s" + std::to_string(i) + ".jpg"));
        for (const char* n : {"feyn.tif", "witten.tif", "pageseg1.tif", "scots-frag.tif", "1555.007.jpg", "lucasta.047.jpg",
                              "w91frag.jpg"}) {
            fs::copy_file(corpus / n, docs / "big.qsm" / n);
            corpus_files.push_back(docs / "big.qsm" / n);
        }
        ok = true;
    }
};

// A file read whole into buffer with open, fstat and read: the bytes read.
size_t read_whole(const char* file, std::vector<uint8_t>& buffer) {
    const int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st {};
    fstat(fd, &st);
    size_t at = 0;
    while (at < size_t(st.st_size) && at < buffer.size()) {
        const ssize_t n = read(fd, buffer.data() + at, std::min(buffer.size(), size_t(st.st_size)) - at);
        if (n <= 0) break;
        at += size_t(n);
    }
    close(fd);
    return at;
}

Bench& bench() {
    static Bench b;
    return b;
}

CSTIScanner& client() {
    static CSTIScanner* s = [] {
        auto* c = new CSTIScanner;
        c->InitializeSTI();
        c->SelectDevice();
        c->CreateUser();
        return c;
    }();
    return *s;
}

// The installed devlink called directly, on the same device key, the user active.
struct BarePlugIn {
    HMODULE module = nullptr;
    HKEY key = nullptr;
    DeviceInterface* table = nullptr;
    HRESULT (*release)(DeviceInterface*) = nullptr;
    BarePlugIn() {
        module = LoadLibraryW(testsupport::backslash_path(bench().install / "devlink.so").c_str());
        auto init = reinterpret_cast<DeviceInterface* (*)(HKEY)>(GetProcAddress(module, "InitDeviceInterface"));
        release = reinterpret_cast<HRESULT (*)(DeviceInterface*)>(GetProcAddress(module, "ReleaseDeviceInterface"));
        RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                      u"System\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0001", KEY_READ,
                      &key);
        table = init(key);
        table->CreateUser(table->hDevice, sti_user);
    }
    ~BarePlugIn() {
        release(table);
        RegCloseKey(key);
        FreeLibrary(module);
    }
};

void client_listing(benchmark::State& state) {
    if (!bench().ok) return state.SkipWithError("the sample scans or ImageMagick are missing");
    CSTIScanner& s = client();
    uint32_t count = 0;
    for (auto _ : state) {
        if (s.GetItemList(&count) != S_OK || s.FreeItemList() != S_OK) return state.SkipWithError("listing failed");
    }
    state.counters["items"] = count;
}

void devlink_listing(benchmark::State& state) {
    if (!bench().ok) return state.SkipWithError("the sample scans or ImageMagick are missing");
    client();  // the user active, as for the client
    BarePlugIn bare;
    DeviceInterface* t = bare.table;
    uint32_t count = 0;
    for (auto _ : state) {
        StoredItem** items = nullptr;
        if (t->GetUserStoredItemList(t->hDevice, sti_user, &items, &count) != S_OK) return state.SkipWithError("listing failed");
        for (uint32_t i = 0; i < count; ++i) t->FreeStoredItem(t->hDevice, items[i]);
        GlobalFree(items);
    }
    state.counters["items"] = count;
}

void client_item_bytes(benchmark::State& state) {
    if (!bench().ok) return state.SkipWithError("the sample scans or ImageMagick are missing");
    CSTIScanner& s = client();
    uint32_t count = 0;
    s.GetItemList(&count);
    // The items of the corpus files and their sizes, as the listing gives them.
    std::vector<std::pair<WCHAR*, uint32_t>> items;
    for (uint32_t i = 0; i < count; ++i) {
        auto* item = static_cast<StoredItem*>(s.item_list()->items[i]);
        const DeviceProperty* p = sticlient::FindProperty(item, sticlient::RecordKind::StoredItem, 4116);
        if (p != nullptr && std::u16string(item->bstrParentRef).find(u"big.qsm") != std::u16string::npos)
            items.emplace_back(item->bstrItemRef, uint32_t(p->pvCurrentValue.u.lVal));
    }
    std::vector<uint8_t> buffer(1 << 22);
    double bytes = 0;
    for (auto _ : state) {
        for (const auto& [ref, size] : items) {
            ItemDataRequest r{};
            r.kind = 3;
            r.item_path = ref;
            DWORD got = 0;
            if (s.Exchange(ETD_GET_ITEM_DATA, &r, 24, buffer.data(), DWORD(buffer.size()), 0, &got) != S_OK)
                return state.SkipWithError("item data failed");
            bytes += got;
            benchmark::DoNotOptimize(buffer.data());
        }
    }
    state.counters["files"] = double(items.size());
    state.SetBytesProcessed(int64_t(bytes));
    s.FreeItemList();
}

// The lock round of each exchange alone: LockDevice and UnLockDevice once a corpus file, the
// open-file-description lock on the device's lock file that keeps other programs out.
void client_lock_rounds(benchmark::State& state) {
    if (!bench().ok) return state.SkipWithError("the sample scans or ImageMagick are missing");
    IStiDevice* d = client().device();
    if (d == nullptr) return state.SkipWithError("no device");
    const size_t files = bench().corpus_files.size();
    for (auto _ : state) {
        for (size_t i = 0; i < files; ++i) {
            if (d->lpVtbl->LockDevice(d, sticlient::twainsrc_lock_ms) != S_OK || d->lpVtbl->UnLockDevice(d) != S_OK)
                return state.SkipWithError("lock failed");
        }
    }
    state.counters["files"] = double(files);
}

// The bare plug-in's part of kind 3: the item's path from devlink, then the file read.
void devlink_item_bytes(benchmark::State& state) {
    if (!bench().ok) return state.SkipWithError("the sample scans or ImageMagick are missing");
    client();
    BarePlugIn bare;
    DeviceInterface* t = bare.table;
    std::vector<std::u16string> refs;
    for (const auto& f : bench().corpus_files)
        refs.push_back(u"alice_OrvelPC\\Documents\\big.qsm\\" + testsupport::backslash_path(f.filename()));
    std::vector<uint8_t> buffer(1 << 22);
    double bytes = 0;
    for (auto _ : state) {
        for (const auto& ref : refs) {
            WCHAR* path = nullptr;
            if (t->GetItemDataByReference(t->hDevice, ref.c_str(), &path) != S_OK) return state.SkipWithError("no path");
            char posix[1024];
            BpPosixPath(path, posix, sizeof posix);
            GlobalFree(path);
            bytes += double(read_whole(posix, buffer));
            benchmark::DoNotOptimize(buffer.data());
        }
    }
    state.counters["files"] = double(refs.size());
    state.SetBytesProcessed(int64_t(bytes));
}

void posix_read(benchmark::State& state) {
    if (!bench().ok) return state.SkipWithError("the sample scans or ImageMagick are missing");
    std::vector<uint8_t> buffer(1 << 22);
    double bytes = 0;
    for (auto _ : state) {
        for (const auto& f : bench().corpus_files) {
            bytes += double(read_whole(f.c_str(), buffer));
            benchmark::DoNotOptimize(buffer.data());
        }
    }
    state.counters["files"] = double(bench().corpus_files.size());
    state.SetBytesProcessed(int64_t(bytes));
}

}  // namespace

BENCHMARK(client_listing)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(devlink_listing)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(client_item_bytes)->Unit(benchmark::kMicrosecond);
BENCHMARK(client_lock_rounds)->Unit(benchmark::kMicrosecond);
BENCHMARK(devlink_item_bytes)->Unit(benchmark::kMicrosecond);
BENCHMARK(posix_read)->Unit(benchmark::kMicrosecond);

// No goal is set: the client's share over the bare plug-in and read(), and the lock's share of an exchange.
BENCHROWS(benchrows::info("client_listing", "devlink_listing"),
          benchrows::info("client_item_bytes", "posix_read"),
          benchrows::info("devlink_item_bytes", "posix_read"),
          benchrows::info("client_lock_rounds", "client_item_bytes"));

BENCHROWS_MAIN();
