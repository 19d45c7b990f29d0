// Fuzzes the platform's cabinet reader: FDIIsCabinet and FDICopy over any bytes held in
// memory, every file offered copied into memory (at most 16 MiB in all, so a cabinet that
// claims more is cut off by a failed write, as a full disk would). A copy that succeeds
// must have written each file's recorded size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bpcabinet.h"

#include "fuzz_reach.h"

namespace {

constexpr size_t output_cap = size_t(16) << 20;
constexpr INT_PTR cabinet_handle = 7, output_handle = 9;

struct Memory {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t at = 0;
    size_t written = 0;
    long expected = 0;
    bool open_output = false;
    bool sizes_ok = true;
};

thread_local Memory m;

void* alloc(ULONG bytes) { return std::malloc(bytes); }
void release(void* p) { std::free(p); }
INT_PTR open_file(char*, int, int) {
    m.at = 0;
    return cabinet_handle;
}
UINT read_file(INT_PTR hf, void* buffer, UINT count) {
    if (hf != cabinet_handle) std::abort();
    const size_t n = m.at >= m.size ? 0 : std::min<size_t>(count, m.size - m.at);
    if (n) std::memcpy(buffer, m.data + m.at, n);
    m.at += n;
    return UINT(n);
}
UINT write_file(INT_PTR hf, void*, UINT count) {
    if (hf != output_handle || !m.open_output) std::abort();
    if (m.written + count > output_cap) return UINT(-1);
    m.written += count;
    return count;
}
int close_file(INT_PTR hf) {
    if (hf == output_handle) m.open_output = false;
    return 0;
}
long seek_file(INT_PTR hf, long offset, int origin) {
    if (hf != cabinet_handle) std::abort();
    const long base = origin == 0 ? 0 : origin == 1 ? long(m.at) : long(m.size);
    if (origin < 0 || origin > 2 || base + offset < 0) return -1;
    m.at = size_t(base + offset);
    return long(m.at);
}
INT_PTR notify(FDINOTIFICATIONTYPE type, PFDINOTIFICATION n) {
    switch (type) {
        case fdintCOPY_FILE:
            if (m.open_output) std::abort();
            m.open_output = true;
            m.written = 0;
            m.expected = n->cb;
            return output_handle;
        case fdintCLOSE_FILE_INFO:
            if (n->hf != output_handle) std::abort();
            if (long(m.written) != m.expected) m.sizes_ok = false;
            m.open_output = false;
            return 1;
        default:
            return 0;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    m = Memory{};
    m.data = data;
    m.size = size;
    ERF erf{};
    HFDI fdi = FDICreate(alloc, release, open_file, read_file, write_file, close_file, seek_file, cpu80386, &erf);
    if (fdi == nullptr) std::abort();
    FDICABINETINFO info{};
    if (FDIIsCabinet(fdi, open_file(nullptr, 0, 0), &info)) {
        fuzzreach::mark();
        char name[] = "fuzz.cab", path[] = "";
        const BOOL ok = FDICopy(fdi, name, path, 0, notify, nullptr, nullptr);
        if (ok && !m.sizes_ok) std::abort();
        if (!ok && !erf.fError) std::abort();
        if (m.open_output) std::abort();  // a failed copy closes what it opened
    }
    FDIDestroy(fdi);
    return 0;
}
