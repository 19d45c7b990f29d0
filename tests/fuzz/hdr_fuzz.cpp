// The image header reader on arbitrary bytes, with the typed getters and the compression
// stack over what it read. A header that reads must write out as one that reads back to
// the same bytes and ends where the writer's mark ends.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/headers/hdr.h"
#include "core/memory.h"
#include "qeng_compdata.h"

#include "fuzz_reach.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    QEHdr* hdr = nullptr;
    std::size_t used = 0;
    if (imgforge::hdr::read_string(text, &hdr, &used) != 1) {
        if (hdr != nullptr) __builtin_trap();
        return 0;
    }
    if (used > size) __builtin_trap();
    fuzzreach::mark();

    int ints[36];
    double doubles[36];
    int count = 36;
    QEHdrGetHeaderInts(hdr, "Raster", "bits/sample", ints, &count);
    count = 36;
    QEHdrGetHeaderDoubles(hdr, "Photometry", "whitePoint", doubles, &count);
    int* matrix = nullptr;
    int row = 0;
    QEHdrGetHeaderIntsList(hdr, "Photometry", "values", &matrix, &row);
    qeng_internal_free(matrix);
    double* dmatrix = nullptr;
    QEHdrGetHeaderDoublesList(hdr, "Photometry", "matrix", &dmatrix, &row);
    qeng_internal_free(dmatrix);

    QEngHeaderStruct hs{};
    hs.rest = hdr;
    QEngCompressionData* stack = nullptr;
    if (QEngLoadCompressionData(&hs, &stack) == 1) {
        QEngCompressionData* copy = stack->copy(stack);
        if (QEngSaveCompressionData(&hs, copy) != 1 && copy != nullptr) __builtin_trap();
        if (copy != nullptr) copy->free(copy);
        stack->free(stack);
    }
    hdr = QEHdrArrange(hs.rest);

    bool ok = false;
    const std::string written = imgforge::hdr::write_string(hdr, &ok);
    QEHdrFree(hdr);
    if (ok) {
        QEHdr* back = nullptr;
        std::size_t back_used = 0;
        if (imgforge::hdr::read_string(written + "D", &back, &back_used) != 1 ||
            back_used != written.size() || imgforge::hdr::write_string(back, nullptr) != written)
            __builtin_trap();
        QEHdrFree(back);
    }
    return 0;
}
