// The row kernels of the morphology records on the chosen vector unit against the portable
// path, word for word: bricks of every shape the fused kernel takes (runs left of, across
// and right of the centre, short and long; 1 to 63 rows, each way of building the row
// levels) and records that are no brick (a cross, hit-or-miss, a row without hits, mixed
// hits, misses and ignored cells), rows 1 to 40 words long (pixel widths 1 to 1280: the
// vector blocks, the overlapped last one and rows too short for one), with random frame
// and tail bits, as they are read, and with clear frames. Nothing past a row's last word
// is written.
#include "ipmorph.h"
#include "ipw_state.h"

#include "ipshared/i_morph.h"
#include "ipshared/i_vector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using convpipe::ip::KernelUnit;

struct Element {
    const char* name;
    int32_t w, h, cx, cy;
    std::vector<uint8_t> cells;  // empty: a solid brick
};

std::vector<uint8_t> record_of(const Element& e, bool dilate) {
    std::vector<uint8_t> cells = e.cells;
    if (cells.empty()) cells.assign(static_cast<std::size_t>(e.w * e.h), 1);
    IPWState st{};
    int32_t capacity = 0, info = 0, length = 0;
    EXPECT_EQ(dilate ? ipMorphGenDilateSize(&st, e.w, e.h, e.cx, e.cy, &capacity)
                     : ipMorphGenErodeSize(&st, e.w, e.h, e.cx, e.cy, &capacity), IPS_OK) << e.name;
    std::vector<uint8_t> rec(static_cast<std::size_t>(capacity));
    void* code = rec.data();
    EXPECT_EQ(dilate ? ipMorphGenDilate(&st, e.w, e.h, e.cx, e.cy, cells.data(), &info, &code, &length)
                     : ipMorphGenErode(&st, e.w, e.h, e.cx, e.cy, cells.data(), &info, &code, &length), IPS_OK);
    return rec;
}

// A framed image: 32 rows and a word of frame around rows * words image words, plus a
// few spare words a row as real strides have.
struct Framed {
    int32_t words, rows, stride;  // stride in words
    std::vector<uint32_t> px;
    Framed(int32_t w, int32_t r, int32_t spare) : words(w), rows(r), stride(w + 2 + spare),
        px(static_cast<std::size_t>(stride) * static_cast<std::size_t>(r + 64)) {}
    uint32_t* origin() { return px.data() + 32 * static_cast<std::size_t>(stride) + 1; }
};

std::vector<uint32_t> run(const std::vector<uint8_t>& rec, Framed& src, int32_t rows, KernelUnit unit) {
    Framed dst(src.words, rows, src.stride - src.words - 2);
    for (uint32_t& v : dst.px) v = 0xA5A5A5A5u;
    std::vector<uint32_t> work(convpipe::ip::morph_row_work_slots(rec.data(), src.words, unit));
    convpipe::ip::morph_run_rows(rec.data(), src.origin(), dst.origin(), intptr_t{src.stride} * 4,
                                 intptr_t{dst.stride} * 4, src.words, rows, work.data(), unit);
    return dst.px;
}

TEST(MorphRowKernels, VectorUnitEqualsPortablePath) {
    const KernelUnit unit = convpipe::ip::kernel_unit();
    if (unit == KernelUnit::scalar) GTEST_SKIP() << "no vector unit chosen";
    const std::vector<uint8_t> cross = {0, 1, 0, 1, 1, 1, 0, 1, 0};
    const std::vector<uint8_t> hit_miss = {2, 2, 2, 2, 1, 2, 2, 2, 2};
    std::vector<uint8_t> gap_row(5 * 4, 1);  // a dilation row with no hit inside the kept rows
    for (int c = 0; c < 5; ++c) gap_row[static_cast<std::size_t>(5 + c)] = 0;
    // Hits, misses and ignored cells: many runs, some long, shared between rows.
    auto mixed = [](int32_t w, int32_t h, unsigned seed) {
        std::mt19937 r(seed);
        std::vector<uint8_t> v(static_cast<std::size_t>(w * h));
        for (auto& c : v) c = static_cast<uint8_t>(r() % 5 < 3 ? 1 : r() % 2 ? 2 : 0);
        v[0] = 1;
        return v;
    };
    const Element elements[] = {
        {"3x3", 3, 3, 1, 1, {}},          {"2x2", 2, 2, 0, 0, {}},
        {"1x19", 1, 19, 0, 9, {}},        {"50x1", 50, 1, 25, 0, {}},
        {"19x1", 19, 1, 9, 0, {}},        {"5x4", 5, 4, 2, 1, {}},
        {"63x63", 63, 63, 31, 31, {}},    {"1x32 top", 1, 32, 0, 0, {}},
        {"1x63", 1, 63, 0, 31, {}},      {"16x1", 16, 1, 0, 0, {}},
        {"7x1 all right", 7, 1, -5, 0, {}}, {"7x1 all left", 7, 1, 12, 0, {}},
        {"33x2 off-centre", 33, 2, 31, 1, {}}, {"4x17", 4, 17, 3, 16, {}},
        {"1x1", 1, 1, 0, 0, {}},         {"2x5", 2, 5, 1, 2, {}},
        {"1x12", 1, 12, 0, 6, {}},       {"3x48", 3, 48, 1, 24, {}},
        {"cross", 3, 3, 1, 1, cross},     {"hit-miss", 3, 3, 1, 1, hit_miss},
        {"gap row", 5, 4, 2, 1, gap_row}, {"mixed 7x7", 7, 7, 3, 3, mixed(7, 7, 1)},
        {"mixed 40x9 off-centre", 40, 9, 30, 2, mixed(40, 9, 2)},
    };
    std::mt19937 rng(72);
    for (const Element& e : elements)
        for (bool dilate : {true, false}) {
            const std::vector<uint8_t> rec = record_of(e, dilate);
            for (int32_t words = 1; words <= 40; ++words)
                for (bool clear_frame : {true, false}) {
                    const std::string at = std::string(e.name) + (dilate ? " dilate" : " erode") + ", " +
                                           std::to_string(words) + " words" + (clear_frame ? ", clear frame" : "");
                    SCOPED_TRACE(at);
                    const int32_t rows = 1 + static_cast<int32_t>(rng() % 45);
                    Framed src(words, rows, static_cast<int32_t>(rng() % 3));
                    // Dense for erosion, sparse for dilation, so both give mixed words.
                    for (uint32_t& v : src.px) v = dilate ? rng() & rng() & rng() : rng() | rng() | rng();
                    if (clear_frame)
                        for (int32_t y = 0; y < rows + 64; ++y)
                            for (int32_t x = 0; x < src.stride; ++x)
                                if (y < 32 || y >= rows + 32 || x == 0 || x > words)
                                    src.px[static_cast<std::size_t>(y * src.stride + x)] = 0;
                    ASSERT_EQ(run(rec, src, rows, unit), run(rec, src, rows, KernelUnit::scalar));
                }
        }
}

}  // namespace
