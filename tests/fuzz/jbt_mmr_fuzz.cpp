// Fuzzes the JBIG2 library's MMR and T.4 decoders. Byte 0 picks the decoder (mod 3: MMR,
// T.4 one-dimensional, T.4 two-dimensional) and, in its high bits, a bit offset; bytes
// 1-2 and 3-4 (big-endian) give the width (at most 8192) and the rows (at most 4096);
// the rest is the coded data. Each decoder also runs once clipped to part of the bitmap.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "jbt_state.h"
#include "lib/jbig2/jbt/libencode/mmr.h"

#include "fuzz_reach.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    const int mode = data[0] % 3;
    const int x = data[0] >> 3;
    const int width = 1 + (data[1] << 8 | data[2]) % 8192;
    const int rows = 1 + (data[3] << 8 | data[4]) % 4096;
    const std::uint8_t* coded = data + 5;
    const intptr_t length = intptr_t(size - 5);
    JbtState* st = nullptr;
    if (Jbt_initJbtState(&st, nullptr, nullptr, nullptr, nullptr, 0, 0) != 0) return 0;
    const intptr_t stride = (width + x + 31) / 32;
    std::vector<uint32_t> out(std::size_t(stride) * std::size_t(rows), 0);
    for (int clip = 0; clip < 2; ++clip) {
        const int32_t last_col = clip ? width / 2 : width + x;
        const int32_t last_row = clip ? rows / 3 : rows;
        if (mode == 0) {
            intptr_t used = 0;
            const int r = JbtMMR_decode(out.data(), width, rows, stride, x, last_col, last_row,
                                        coded, length, 1, &used, st);
            if (clip == 0 && r == 0) fuzzreach::mark();
        } else {
            JbtMMRDecoder* dec = nullptr;
            if (JbtMMR_newDecoder(&dec, st) == 0) {
                intptr_t left = 0;
                auto fn = mode == 1 ? g3_1DDecodeC : g3_2DDecodeC;
                const int r = fn(dec, out.data(), width, rows, stride, x, last_col, last_row, coded,
                                 length, 1, &left);
                if (clip == 0 && r == 0) fuzzreach::mark();
                // The same decoder again, as T.6, over the same data.
                (void)g4DecodeC(dec, out.data(), width, rows, stride, x, last_col, last_row, coded,
                                length, 0, &left);
                JbtMMR_freeDecoder(&dec);
            }
        }
        std::fill(out.begin(), out.end(), 0u);
    }
    Jbt_cleanupJbtState(&st);
    return 0;
}
