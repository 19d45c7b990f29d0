// The descriptor file reader on arbitrary bytes: a read that succeeds must give a
// descriptor whose lists are well ended and which copies and frees cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qeng_desc.h"
#include "qeng_io.h"

#include "fuzz_reach.h"

namespace {

std::size_t list_length(const char* const* list) {
    std::size_t n = 0;
    if (list != nullptr)
        while (list[n] != nullptr) ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    QEngIO* io = QEngIO_Str(text.data(), static_cast<intptr_t>(text.size()));
    QEngFuncDesc* d = QEngAllocFuncDesc();
    if (io == nullptr || d == nullptr) std::abort();
    if (QEngReadFuncDesc(io, d) == 1) {
        fuzzreach::mark();
        if (d->interleaveMask < 0 || d->interleaveMask > 15) std::abort();
        std::size_t total = list_length(d->argSpecs) + list_length(d->colorSpaces) +
                            list_length(d->tests) + list_length(d->formats) +
                            list_length(d->categories);
        if (d->bitDepths != nullptr)
            for (const int* p = d->bitDepths; *p != -1; ++p) ++total;
        if (total > size) std::abort();  // every entry comes from some input
        QEngFuncDesc* copy = QEngCopyFuncDesc(d);
        if (copy == nullptr) std::abort();
        QEngFreeFuncDesc(copy);
    }
    QEngFreeFuncDesc(d);
    io->close(io);
    return 0;
}
