// The loaders of the header section "Photometry" on arbitrary headers: white point,
// primaries, RLab, non-linearity, encoding and colormap, then the savers on what loaded.
// The first line gives the colour-space code, the bits per sample and the interleave; the
// rest is the header text. Header values never name files, so any open during the loaders
// is a fault.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/headers/hdr.h"
#include "core/memory.h"
#include "qeng_colorenc.h"
#include "qeng_colormap.h"

#include "fuzz_reach.h"

namespace {
bool loading = false;
}

// Every open of a file by name in this program comes through here.
extern "C" int open(const char* path, int flags, ...) {
    if (loading) __builtin_trap();
    va_list ap;
    va_start(ap, flags);
    const int mode = va_arg(ap, int);
    va_end(ap);
    return int(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const std::size_t eol = all.find('\n');
    if (eol == std::string_view::npos) return 0;
    int space = 0, bits = 0, interleave = 0;
    const std::string first(all.substr(0, eol));
    if (std::sscanf(first.c_str(), "%d %d %d", &space, &bits, &interleave) != 3) return 0;
    QEHdr* hdr = nullptr;
    std::size_t used = 0;
    if (imgforge::hdr::read_string(all.substr(eol + 1), &hdr, &used) != 1) return 0;
    fuzzreach::mark();

    QEngGenericHeader g{};
    QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&g));
    auto* h = reinterpret_cast<QEngHeaderStruct*>(&g);
    h->photometry = space;
    h->interleave = interleave;
    h->imageParts = std::uint32_t(space % 5);  // 0..4 parts, not always the space's count
    for (std::uint32_t i = 0; i < 36; ++i) h->bitsPerSample[i] = std::uint32_t(bits) + i % 2;
    h->rest = hdr;

    loading = true;
    QEngWhitePoint* wp = nullptr;
    QEngLoadWhitePoint(h, &wp);
    QEngPrimInfo* prim = nullptr;
    QEngLoadPrimInfo(h, &prim);
    QEngRLabParams* rlab = nullptr;
    QEngLoadRLabParams(h, &rlab);
    QEngNonLinParams* nl = nullptr;
    QEngLoadNonLinParams(h, &nl);
    QEngEncodeParams* enc = nullptr;
    QEngLoadEncodeParams(h, &enc);
    QEngColormap* cm = nullptr;
    QEngLoadColormap(h, &cm);
    loading = false;

    if (nl != nullptr) {
        double y = 0;
        __QEngY2L(&y, 0.5, nl);
        __QEngL2Y(&y, 0.5, nl);
    }
    if (wp != nullptr && prim != nullptr) {
        QEngMatrix* m = QEngPrimInfo2Matrix(prim, wp);
        QEngFreeMatrix(&m);
    }
    if (cm != nullptr && cm->entries > 0) {
        int32_t entry[36] = {};
        if (cm->channels <= 36) QEngGetColormapValue(cm, cm->entries - 1, entry);
        QEngColormap* copy = cm->copy(cm);
        if (copy != nullptr) copy->free(copy);
    }
    QEngSaveWhitePoint(h, wp);
    QEngSavePrimInfo(h, prim);
    QEngSaveRLabParams(h, rlab);
    QEngSaveNonLinParams(h, nl);
    QEngSaveEncodeParams(h, enc);
    QEngSaveColormap(h, cm);

    for (void* p : {static_cast<void*>(wp), static_cast<void*>(prim), static_cast<void*>(rlab),
                    static_cast<void*>(nl)})
        qeng_internal_free(p);
    if (enc != nullptr) enc->free(enc);
    if (cm != nullptr) cm->free(cm);
    QEHdrFree(h->rest);
    return 0;
}
