// Fuzzes the JBIG2 library's image file reader and point-list reader. The first byte picks
// the reader (bit 0: point list, bit 5: its packed form) and the requested type (bits 1-4,
// an index into the readable types); the rest is the file, read through a memory stream.
// A loaded image is written back and converted, so the writer sees what the reader made.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "jbt_image.h"
#include "jbt_state.h"

#include "fuzz_reach.h"

namespace {

constexpr uint32_t types[] = {1, 2, 3, 4, 5, 6, 8, 9, 100};

void exercise(JbtImage* im) {
    char* buf = nullptr;
    size_t len = 0;
    if (FILE* out = open_memstream(&buf, &len)) {
        (void)JbtImage_pSaveF(im, out);
        std::fclose(out);
        std::free(buf);
    }
    JbtImage* other = nullptr;
    uint32_t target = im->h.type == 100 ? 1 : 100;
    if (JbtImage_convert(im, target, &other) == 0) JbtImage_free(other);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t mode = data[0];
    JbtState* st = nullptr;
    if (Jbt_initJbtState(&st, nullptr, nullptr, nullptr, nullptr, 0, 0) != 0) return 0;
    FILE* f = fmemopen(const_cast<std::uint8_t*>(data + 1), size - 1, "rb");
    if (f) {
        if (mode & 1) {
            int32_t w = 0, h = 0, n = 0;
            JbtImage* im = nullptr;
            JbtPoint* pts = nullptr;
            int r = (mode & 0x20) ? JbtImage_read_pts_packed(f, &w, &h, &n, &im, &pts, st)
                                  : JbtImage_read_pts(f, &w, &h, &n, &im, &pts, st);
            if (r == 0) {
                fuzzreach::mark();
                JbtImage_shuffle_pts(pts, n);
                st->free(pts);
                JbtImage_free(im);
            }
        } else {
            JbtImage* im = nullptr;
            if (JbtImage_pLoadF(st, types[((mode >> 1) & 15) % 9], f, &im) == 0) {
                fuzzreach::mark();
                exercise(im);
                JbtImage_free(im);
            }
        }
        std::fclose(f);
    }
    Jbt_cleanupJbtState(&st);
    return 0;
}
