// Fuzzes the JBIG2 decoder as the PDF library drives it: the input is a 4-byte big-endian
// globals length, that many bytes of global data (a dictionary stream, possibly empty)
// and a page stream, rendered through JbtDec into a zeroed 2048 x 2048 framed page. The
// library's allocator is capped at 256 MB; a block still held after the handle is closed
// is a leak and ends the run. Streams that declare more than 2^18 pixels of bitmaps are
// passed over, as in the segment target.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "capped_alloc.h"
#include "fuzz_reach.h"
#include "jbig2_declared.h"
#include "jbt_dec.h"

namespace {

constexpr int32_t side = 2048;

void quiet(void*, int, const char*, ...) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::size_t want = std::size_t(data[0]) << 24 | std::size_t(data[1]) << 16 |
                             std::size_t(data[2]) << 8 | data[3];
    const std::size_t glen = std::min(want, size - 4);
    const std::uint8_t* globals = data + 4;
    const std::uint8_t* page = globals + glen;
    const std::size_t plen = size - 4 - glen;

    {
        JbtState* st = nullptr;
        if (Jbt_initJbtState(&st, nullptr, nullptr, nullptr, nullptr, 0, 0) != 0) return 0;
        const int64_t declared = jb2work::declared_pixels(globals, glen, st) +
                                 jb2work::declared_pixels(page, plen, st);
        Jbt_cleanupJbtState(&st);
        if (declared > jb2work::work_pixels) return 0;
    }
    // The framed page of the users: 32 pixels of frame on every side.
    const int32_t stride_words = (side + 64) / 32;
    static std::vector<uint32_t> buffer;
    buffer.assign(std::size_t(stride_words) * (side + 64), 0);

    JbtAllocOps ops = cappedalloc::ops();
    JbtDecoder* dec = nullptr;
    if (JbtDec_init(&dec, &ops, nullptr) != 0) return 0;
    dec->state->reporter->printer = quiet;
    JbtAdtList* list = nullptr;
    void* dict = nullptr;
    JbtResult r = 0;
    if (glen) r = JbtDec_decodeDict(dec, globals, glen, &dict);
    if (r == 0) r = JbtDec_buildDictList(dec, &list, dict);
    if (r == 0) {
        r = JbtDec_renderBinaryImage(dec, list, page, plen, buffer.data() + 32 * stride_words + 1,
                                     side + 32, side + 32, stride_words);
        if (r == 0) fuzzreach::mark();
    }
    JbtDec_close(&dec);
    cappedalloc::expect_none_held();
    return 0;
}
