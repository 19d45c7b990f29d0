// Fuzzes what the spooler process reads back of its own stores: the input's bytes are
// taken as a printer's CRC-guarded data value, as a data-cache entry of the machine's
// hive and as a cached group record. Each reader must answer exactly what the format
// says of those bytes: the guarded payload only when its first word is the CRC of the
// rest, a cache entry's payload only when it has its 12-byte head and its check value
// matches, a group identifier only from a whole record whose identifier the membership
// check can read; and a payload stored through the writers must read back whole.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bpspool.h"
#include "bptokens.h"
#include "datacache.h"
#include "groupmembership.h"
#include "printer.h"
#include "user.h"

#include "admin_machine.h"
#include "fuzz_reach.h"
#include "scratch.h"

namespace {

// A machine of this run with one printer and an administrator, removed at exit.
struct Machine {
    fuzzscratch::Folder root{"/tmp/printerdata_fuzz_XXXXXX"};
    std::string folder = root.path;
    HANDLE printer = nullptr;
    Machine() {
        if (folder.empty()) std::abort();
        const std::filesystem::path at(folder);
        std::filesystem::create_directories(at / ".briskplat");
        std::filesystem::create_directories(at / "Users" / "Default");
        std::ofstream(at / ".briskplat" / "spool")
            << "[Printers\\Fuzz Printer]\n\"Driver\" = \"Fuzz Driver\"\n\"Port\" = \"LPT1:\"\n";
        fuzzmachine::load_admin_machine(at);
        PRINTER_DEFAULTSW all{nullptr, nullptr, PRINTER_ALL_ACCESS};
        if (!OpenPrinterW(u"Fuzz Printer", &printer, &all)) std::abort();
    }
    ~Machine() { ClosePrinter(printer); }
};

const Machine& machine() {
    static const Machine m;
    return m;
}

DWORD le32(const uint8_t* p) { return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24; }

void guarded_data(HANDLE h, const uint8_t* data, size_t size) {
    static const uint8_t none = 0;
    if (SetPrinterDataW(h, u"Guarded", REG_BINARY, size != 0 ? data : &none, DWORD(size)) != ERROR_SUCCESS)
        std::abort();
    Printer p(h);
    const unsigned char* payload = p.GetCrc32PrinterData(u"Guarded");
    const bool matches = size >= 4 && le32(data) == Crc32::GetCrc(data + 4, DWORD(size - 4));
    if (!matches) {
        if (payload != nullptr || p.GetPrinterDataSize() != 0) std::abort();
        return;
    }
    if (payload == nullptr || p.GetCrc32PrinterDataSize() != size - 4) std::abort();
    if (size > 4 && std::memcmp(payload, data + 4, size - 4) != 0) std::abort();
    fuzzreach::mark();
}

void cache_entry(const uint8_t* data, size_t size) {
    DataCache cache(HKEY_LOCAL_MACHINE, CYString(u"Fuzz"), 0xFFFFFFFFul);
    User(HKEY_LOCAL_MACHINE).StoreUserDataBytesInRegistry(cache.GetCachePath(), CYString(u"Entry"), false,
                                                          ByteBuffer(data, DWORD(size)), true);
    FILETIME stored{0, 0};
    const ByteBuffer payload = cache.GetCachedBytesValue(u"Entry", &stored);
    if (!payload.empty()) {
        if (size < 12 || payload.size() != size - 12 || std::memcmp(payload.data(), data + 12, size - 12) != 0 ||
            le32(data) != Crc32::GetCrc(data + 12, DWORD(size - 12), DWORD(cache.GetCurrentCRC())))
            std::abort();
        fuzzreach::mark();
    }
    // The writer's entry of the same bytes reads back whole.
    const ByteBuffer bytes(data, DWORD(size));
    cache.DeleteCache(u"Round", false);
    if (cache.SetCachedValue(u"Round", bytes, false) != !bytes.empty()) std::abort();
    if (cache.GetCachedBytesValue(u"Round", nullptr) != bytes) std::abort();
}

void group_record(const uint8_t* data, size_t size) {
    ByteBuffer sid;
    if (!GroupMembership::ReadSidRecord(ByteBuffer(data, DWORD(size)), CYString(u"FUZZ"), sid)) {
        if (!sid.empty()) std::abort();
        return;
    }
    BOOL member = 0;
    if (sid.empty() || sid.size() > size || !CheckTokenMembership(nullptr, sid.data(), &member)) std::abort();
    fuzzreach::mark();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Machine& m = machine();
    if (size > 4096) return 0;  // the hive's values, not its file size, are the subject
    guarded_data(m.printer, data, size);
    cache_entry(data, size);
    group_record(data, size);
    return 0;
}
