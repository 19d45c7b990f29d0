// Fuzzes the data source's entry with triplet sequences an application could send,
// carrying containers the application made: any item type, count, CurrentIndex and block
// size, strings without terminators. Each input is one load of the library (attach, the
// triplets, detach): nothing may crash, every answer block goes to the application and is
// freed here, and no global block or handle may be left afterwards.
//
// An input is a list of records, little-endian: dg (1 byte), dat (2), msg (2), n (2), then
// n bytes. For DAT_CAPABILITY the bytes are the capability (2), its container type (2) and
// the container's block as the application made it, exactly that long; for
// MSG_PROCESSEVENT the window message's code, wParam and lParam (4 each); for any other
// triplet the record's bytes (at most 512), or no record at all when n is 0. The transfers'
// records hold the application's memory: SETUPFILEXFER2's FileName points into a 1024-byte
// name block made of the bytes after the record, IMAGEMEMXFER's TheMem is a buffer (or,
// with TWMF_HANDLE in the flags, a movable block) of the record's Length, at most 1 MiB,
// and a native transfer's block is freed as the application would.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "globalmem.h"
#include "twainsource.h"
#include "winmsg.h"

#include "fuzz_reach.h"

namespace {

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 16384) return 0;
    // Without a machine there is no device: the source opens no further than the scanner
    // object, and an enable never waits.
    unsetenv("BRISKPLAT_MACHINE");
    const long blocks = BpGlobalLiveBlocks(), handles = BpGlobalLiveHandles();
    twainsrc::Attach();
    TW_IDENTITY app{};
    app.Id = 1;
    std::memcpy(app.ProductName, "fuzz", 5);
    size_t at = 0;
    for (int calls = 0; at + 7 <= size && calls < 256; ++calls) {
        const uint8_t dg = data[at];
        const uint16_t dat = le16(data + at + 1), msg = le16(data + at + 3), n = le16(data + at + 5);
        at += 7;
        if (n > size - at) break;
        const uint8_t* body = data + at;
        at += n;
        TW_UINT16 rc = TWRC_FAILURE;
        if (dat == DAT_CAPABILITY && n >= 4) {
            TW_CAPABILITY cap{le16(body), le16(body + 2), nullptr};
            HGLOBAL mine = BpGlobalAllocHandle(GHND, n - 4u);
            if (mine == nullptr) break;
            if (n > 4) {
                std::memcpy(GlobalLock(mine), body + 4, n - 4u);
                GlobalUnlock(mine);
            }
            cap.hContainer = mine;
            rc = twainsrc::Dispatch(&app, dg, dat, msg, &cap);
            if (BpGlobalLockCount(mine) != 0) std::abort();  // the source unlocks what it reads
            void* answer = cap.hContainer;
            if (answer != mine) GlobalFree(answer);  // an answer is the application's
            BpGlobalFreeHandle(mine);
        } else if (msg == MSG_PROCESSEVENT && n >= 12) {
            MSG m{};
            m.message = le32(body);
            m.wParam = le32(body + 4);
            m.lParam = LPARAM(int32_t(le32(body + 8)));
            TW_EVENT e{&m, 0};
            rc = twainsrc::Dispatch(&app, dg, dat, msg, &e);
        } else {
            alignas(8) uint8_t record[512] = {};
            std::memcpy(record, body, n < sizeof record ? n : sizeof record);
            if (dat == DAT_USERINTERFACE) {
                TW_USERINTERFACE ui{};
                std::memcpy(&ui, record, 4);
                ui.hParent = nullptr;
                std::memcpy(record, &ui, sizeof ui);
            }
            std::vector<uint8_t> name(1024, 0), memory;
            HGLOBAL memory_handle = nullptr;
            if (dat == DAT_SETUPFILEXFER2) {
                TW_SETUPFILEXFER2 x{};
                std::memcpy(&x, record, sizeof x);
                if (n > sizeof x) std::memcpy(name.data(), body + sizeof x, std::min<size_t>(n - sizeof x, name.size()));
                x.FileName = x.FileNameType % 2 == 0 ? name.data() : nullptr;
                std::memcpy(record, &x, sizeof x);
            } else if (dat == DAT_IMAGEMEMXFER) {
                TW_IMAGEMEMXFER x{};
                std::memcpy(&x, record, sizeof x);
                const TW_UINT32 asked = x.Memory.Length;  // a packed field: no reference to it
                x.Memory.Length = asked < (1u << 20) ? asked : (1u << 20);
                if ((x.Memory.Flags & TWMF_HANDLE) != 0 && (x.Memory.Flags & TWMF_POINTER) == 0) {
                    memory_handle = BpGlobalAllocHandle(GHND, x.Memory.Length);
                    x.Memory.TheMem = memory_handle;
                } else {
                    memory.assign(x.Memory.Length, 0);
                    x.Memory.TheMem = memory.data();
                }
                std::memcpy(record, &x, sizeof x);
            } else if (dat == DAT_IMAGENATIVEXFER) {
                std::memset(record, 0, sizeof(TW_HANDLE));
            }
            rc = twainsrc::Dispatch(&app, dg, dat, msg, n == 0 ? nullptr : record);
            if (dat == DAT_CAPABILITY && n != 0) {
                // A capability record too short for a container of the application's own:
                // whatever container the source answered with is the application's to free.
                TW_CAPABILITY cap{};
                std::memcpy(&cap, record, sizeof cap);
                if (cap.hContainer != nullptr) GlobalFree(cap.hContainer);
            }
            if (dat == DAT_IMAGENATIVEXFER && n != 0) {
                TW_HANDLE block = nullptr;
                std::memcpy(&block, record, sizeof block);
                if (block != nullptr) BpGlobalFreeHandle(block);
            }
            if (memory_handle != nullptr) {
                if (BpGlobalLockCount(memory_handle) != 0) std::abort();  // every lock is undone
                BpGlobalFreeHandle(memory_handle);
            }
        }
        if (rc > TWRC_XFERDONE) std::abort();
        if (rc == TWRC_SUCCESS) fuzzreach::mark();
    }
    twainsrc::Detach();
    if (BpGlobalLiveBlocks() != blocks || BpGlobalLiveHandles() != handles) std::abort();
    return 0;
}
