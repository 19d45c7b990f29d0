// Binary header buffers of arbitrary bytes: a buffer that reads must write back as one
// that reads to the same structure and writes to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qeng_binhdr.h"
#include "qeng_memory.h"

#include "fuzz_reach.h"

namespace {

std::vector<unsigned char> write(const QEngHeaderStruct* h) {
    unsigned char* buf = nullptr;
    int size = 0;
    if (QEngBinHdrWriteBuf(h, &buf, &size) != 1) std::abort();
    std::vector<unsigned char> out(buf, buf + size);
    qeng_internal_free(buf);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    QEngHeaderStruct* h = nullptr;
    const int r = QEngBinHdrReadBuf(data, static_cast<int>(size), &h);
    if (r != 1) {
        if (h != nullptr || (r != 0 && r != 2 && r != -1)) std::abort();
        return 0;
    }
    fuzzreach::mark();
    const std::vector<unsigned char> first = write(h);
    QEngHeaderStruct* again = nullptr;
    if (QEngBinHdrReadBuf(first.data(), static_cast<int>(first.size()), &again) != 1) std::abort();
    if (write(again) != first) std::abort();
    if (std::memcmp(&h->type, &again->type,
                    offsetof(QEngHeaderStruct, rest) - offsetof(QEngHeaderStruct, type)) != 0)
        std::abort();
    again->free(again);
    h->free(h);
    return 0;
}
