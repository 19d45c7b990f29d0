// Bit blitting: the six operators through the row kernels and the clipped forms against a
// per-pixel reference over random placements across word edges and clips, the image
// forms, and painting into grey and colour images against a NumPy model.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "jbt_blat.h"
#include "jbt_image.h"
#include "jbt_test_support.h"
#include "lib/jbig2/jbt/libimage/image_internal.h"
#include "optest.h"
#include "testsupport.h"

namespace {

using imgforge::jbt::packed_row;
using jbttest::StateFixture;

// A bitmap for the reference: words, stride and its own pixel access.
struct Bitmap {
    int32_t width, height, stride;
    std::vector<uint32_t> words;
    Bitmap(int32_t w, int32_t h, int32_t extra_words = 0)
        : width(w), height(h), stride((w + 31) / 32 + extra_words),
          words(static_cast<size_t>(stride) * static_cast<size_t>(h)) {}
    bool get(int64_t x, int64_t y) const {
        return (words[static_cast<size_t>(y * stride + x / 32)] >> (31 - x % 32)) & 1;
    }
    void set(int64_t x, int64_t y, bool v) {
        uint32_t& w = words[static_cast<size_t>(y * stride + x / 32)];
        uint32_t bit = 1u << (31 - x % 32);
        w = v ? (w | bit) : (w & ~bit);
    }
    void randomize(std::mt19937& rng, bool zero_tail) {
        for (auto& w : words) w = rng();
        if (zero_tail)
            for (int32_t y = 0; y < height; ++y)
                for (int32_t x = width; x < stride * 32; ++x) set(x, y, false);
    }
};

bool apply(int op, bool d, bool s) {
    switch (op) {
        case 6: return d != s;
        case 8: return d && s;
        case 9: return d == s;
        case 12: return s;
        case 14: return d || s;
        case 18: return d && !s;
        default: return d;
    }
}

// The placement a clipped blit must give, one pixel at a time.
void reference_blit(Bitmap& dst, int64_t l, int64_t t, int64_t r, int64_t b, const Bitmap& src,
                    int64_t x, int64_t y, int op) {
    for (int64_t sy = 0; sy < src.height; ++sy)
        for (int64_t sx = 0; sx < src.width; ++sx) {
            int64_t dx = x + sx, dy = y + sy;
            if (dx < l || dx >= r || dy < t || dy >= b) continue;
            dst.set(dx, dy, apply(op, dst.get(dx, dy), src.get(sx, sy)));
        }
}

constexpr int ops[] = {6, 8, 9, 12, 14, 18};

TEST(JbtBlat, ClippedPlacementsAgainstReference) {
    std::mt19937 rng(11);
    for (int round = 0; round < 600; ++round) {
        const int op = ops[round % 6];
        const int32_t wide = round % 4 < 2 ? 400 : 0;  // rows long enough for the vector steps
        Bitmap dst(100 + wide + static_cast<int32_t>(rng() % 60), 30, static_cast<int32_t>(rng() % 2));
        dst.randomize(rng, false);
        Bitmap src(1 + static_cast<int32_t>(rng() % static_cast<unsigned>(90 + wide)),
                   1 + static_cast<int32_t>(rng() % 12), round % 3 == 0 ? 1 : 0);
        src.randomize(rng, true);
        int32_t l = static_cast<int32_t>(rng() % 40), t = static_cast<int32_t>(rng() % 10);
        int32_t r = l + static_cast<int32_t>(rng() % static_cast<unsigned>(dst.width - l + 1));
        int32_t b = t + static_cast<int32_t>(rng() % static_cast<unsigned>(dst.height - t + 1));
        if (round % 5 == 0) l = t = 0, r = dst.width, b = dst.height;
        int32_t x = static_cast<int32_t>(rng() % 200) - 60, y = static_cast<int32_t>(rng() % 50) - 15;
        Bitmap want = dst;
        reference_blit(want, l, t, r, b, src, x, y, op);
        JbtBlat_blitBitsOp(dst.words.data(), dst.stride, l, t, r, b, src.words.data(), src.stride,
                           src.width, src.height, x, y, op, nullptr);
        ASSERT_EQ(dst.words, want.words) << "round " << round << " op " << op << " at " << x << ","
                                         << y << " clip " << l << "," << t << "," << r << "," << b;
    }
    // The OR form by its own name; a code outside the table does nothing.
    Bitmap dst(64, 4), src(20, 2);
    src.randomize(rng, true);
    Bitmap want = dst;
    reference_blit(want, 0, 0, 64, 4, src, -5, 1, 14);
    JbtBlat_orBitsClipped(dst.words.data(), 2, 0, 0, 64, 4, src.words.data(), 1, 20, 2, -5, 1, nullptr);
    EXPECT_EQ(dst.words, want.words);
    EXPECT_EQ(dst.get(0, 1), src.get(5, 0));  // the sixth column lands at column 0
    JbtBlat_blitBitsOp(dst.words.data(), 2, 0, 0, 64, 4, src.words.data(), 1, 20, 2, 3, 0, 7, nullptr);
    EXPECT_EQ(dst.words, want.words);
    // Placements far outside, whose clip arithmetic would wrap in 32 bits.
    for (int32_t far : {INT32_MIN, INT32_MIN + 10, INT32_MAX - 5, INT32_MAX}) {
        JbtBlat_blitBitsOp(dst.words.data(), 2, 0, 0, 64, 4, src.words.data(), 1, 20, 2, far, 0, 12, nullptr);
        JbtBlat_blitBitsOp(dst.words.data(), 2, 0, 0, 64, 4, src.words.data(), 1, 20, 2, 0, far, 14, nullptr);
    }
    EXPECT_EQ(dst.words, want.words);
}

TEST(JbtBlat, RowKernelsAgainstReference) {
    using Kernel = std::function<void(uint32_t*, int32_t, const uint32_t*, int32_t, int32_t,
                                      int32_t, int32_t, int32_t, int32_t)>;
    const std::pair<int, Kernel> kernels[] = {
        {12, JbtBlat_copyBits}, {8, JbtBlat_andBits},  {18, JbtBlat_andNotBits},
        {6, JbtBlat_xorBits},   {9, JbtBlat_xnorBits},
        {14, [](uint32_t* d, int32_t ds, const uint32_t* s, int32_t ss, int32_t sx, int32_t w,
                int32_t n, int32_t dx, int32_t dy) {
             JbtBlat_blitBitsClipLR(d, ds, s, ss, sx, w, n, dx, dy, nullptr);
         }}};
    std::mt19937 rng(5);
    for (int round = 0; round < 600; ++round) {
        const auto& [op, kernel] = kernels[round % 6];
        // Every other round wide enough for the eight-word vector steps and their tails.
        const int32_t span = round % 4 < 2 ? 700 : 130;
        Bitmap dst(span, 8), src(span, 6);
        dst.randomize(rng, false);
        src.randomize(rng, false);  // bits past a run are ignored
        int32_t sx = static_cast<int32_t>(rng() % 100), dx = static_cast<int32_t>(rng() % 100);
        // Every fifth round starts both runs at bit 0 of a word (the unmasked path), every
        // tenth also ends them on a word edge.
        if (round % 5 == 0) sx &= ~31, dx &= ~31;
        int32_t w = 1 + static_cast<int32_t>(rng() % static_cast<unsigned>(span - std::max(sx, dx)));
        if (round % 10 == 0 && w >= 32) w &= ~31;
        int32_t rows = 1 + static_cast<int32_t>(rng() % 4), dy = static_cast<int32_t>(rng() % 4);
        int32_t sy = static_cast<int32_t>(rng() % 2);
        Bitmap want = dst;
        for (int32_t j = 0; j < rows; ++j)
            for (int32_t i = 0; i < w; ++i)
                want.set(dx + i, dy + j, apply(op, dst.get(dx + i, dy + j), src.get(sx + i, sy + j)));
        kernel(dst.words.data(), dst.stride, src.words.data() + sy * src.stride, src.stride, sx, w,
               rows, dx, dy);
        ASSERT_EQ(dst.words, want.words) << "round " << round << " op " << op << " sx " << sx
                                         << " dx " << dx << " w " << w;
    }
    // Width 1 at x = 31 changes the first word's last bit only; width 33 reaches two words.
    Bitmap d(96, 1), ones(64, 1);
    for (auto& w : ones.words) w = ~0u;
    JbtBlat_copyBits(d.words.data(), 3, ones.words.data(), 2, 0, 1, 1, 31, 0);
    EXPECT_EQ(d.words, (std::vector<uint32_t>{1u, 0u, 0u}));
    JbtBlat_copyBits(d.words.data(), 3, ones.words.data(), 2, 0, 33, 1, 31, 0);
    EXPECT_EQ(d.words, (std::vector<uint32_t>{1u, ~0u, 0u}));
    // XNOR of a source with itself over zeros: ones in the run only.
    Bitmap z(64, 1), s(64, 1);
    s.words = {0x12345678u, 0x9ABCDEF0u};
    JbtBlat_copyBits(z.words.data(), 2, s.words.data(), 2, 0, 40, 1, 0, 0);
    JbtBlat_xnorBits(z.words.data(), 2, s.words.data(), 2, 0, 40, 1, 0, 0);
    EXPECT_EQ(z.words, (std::vector<uint32_t>{~0u, 0xFF000000u}));
}

// Every run length from one word to past the vector loops' unrolled steps, at each kind
// of bit offset pair: the vector paths' step counts, overlapping last steps and edge words
// all change with the number of middle words. The source rows are allocated exactly
// (their first word at the start, their last at the end of the allocation), so a read
// before or past the run is a heap overflow under the sanitizer.
TEST(JbtBlat, EveryRunLengthAtEveryOffsetKind) {
    using Kernel = void (*)(uint32_t*, int32_t, const uint32_t*, int32_t, int32_t, int32_t,
                            int32_t, int32_t, int32_t);
    const std::pair<int, Kernel> kernels[] = {{12, JbtBlat_copyBits}, {8, JbtBlat_andBits},
                                              {18, JbtBlat_andNotBits}, {6, JbtBlat_xorBits},
                                              {9, JbtBlat_xnorBits}};
    // (source x, destination x): equal offsets at and off bit 0, source behind and ahead
    // of the destination by small and large shifts.
    const std::pair<int32_t, int32_t> offsets[] = {{0, 0},  {5, 5}, {0, 13}, {13, 0},
                                                   {31, 1}, {1, 31}, {7, 20}};
    std::mt19937 rng(17);
    for (int32_t words = 1; words <= 45; ++words)
        for (const auto& [sx, dx] : offsets)
            for (int32_t trim : {0, 9}) {  // the run ends on a word edge or inside a word
                const int32_t w = 32 * words - trim - std::max(sx, dx) % 32;
                if (w <= 0) continue;
                const int32_t stride = (sx + w + 31) / 32;
                std::vector<uint32_t> src(static_cast<size_t>(stride) * 2);
                for (auto& v : src) v = rng();
                Bitmap s(stride * 32, 2);
                s.words = src;
                Bitmap dst(dx + w + 70, 3);
                for (int k = 0; k < 6; ++k) {
                    dst.randomize(rng, false);
                    Bitmap want = dst;
                    const int op = k < 5 ? kernels[k].first : 14;
                    for (int32_t j = 0; j < 2; ++j)
                        for (int32_t i = 0; i < w; ++i)
                            want.set(dx + i, 1 + j,
                                     apply(op, dst.get(dx + i, 1 + j), s.get(sx + i, j)));
                    if (k < 5)
                        kernels[k].second(dst.words.data(), dst.stride, src.data(), stride, sx, w,
                                          2, dx, 1);
                    else
                        JbtBlat_blitBitsClipLR(dst.words.data(), dst.stride, src.data(), stride,
                                               sx, w, 2, dx, 1, nullptr);
                    ASSERT_EQ(dst.words, want.words)
                        << "op " << op << " sx " << sx << " dx " << dx << " w " << w;
                }
            }
    // Whole rows ORed in (bits past the width zero), with and without the spill word.
    for (int32_t words = 1; words <= 45; ++words)
        for (int32_t x : {0, 1, 13, 31, 45})
            for (int32_t trim : {0, 5, 31}) {
                const int32_t w = 32 * words - trim;
                Bitmap s(w, 2);
                s.randomize(rng, true);
                std::vector<uint32_t> src = s.words;
                Bitmap dst(x + 32 * words + 64, 3);
                dst.randomize(rng, false);
                Bitmap want = dst;
                reference_blit(want, 0, 0, dst.width, 3, s, x, 1, 14);
                JbtBlat_orBits(dst.words.data(), dst.stride, src.data(), words, w, 2, x, 1,
                               nullptr);
                ASSERT_EQ(dst.words, want.words) << "x " << x << " w " << w;
            }
}

TEST(JbtBlat, ImageFormsAndExactOr) {
    StateFixture fx;
    std::mt19937 rng(9);
    JbtImage *dst = nullptr, *src = nullptr;
    ASSERT_EQ(JbtImage_newOffset(fx.st, 100, 70, 9, 3, 2, &dst), 0);
    ASSERT_EQ(JbtImage_newOffset(fx.st, 100, 25, 4, 10, 20, &src), 0);
    Bitmap ref(70, 9), sref(25, 4);
    sref.randomize(rng, true);
    for (int y = 0; y < 4; ++y) std::memcpy(packed_row(src, 20 + y), &sref.words[y], 4);
    // The source lands at its x offset + x - the destination's, rows likewise.
    JbtBlat_orImage(dst, src, -20, -15);
    reference_blit(ref, 0, 0, 70, 9, sref, 10 - 20 - 3, 20 - 15 - 2, 14);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 70; ++x)
            ASSERT_EQ((packed_row(dst, 2 + y)[x / 32] >> (31 - x % 32)) & 1, ref.get(x, y) ? 1u : 0u);

    JbtImage *a = nullptr, *b = nullptr;
    ASSERT_EQ(JbtImage_new(fx.st, 100, 40, 3, &a), 0);
    ASSERT_EQ(JbtImage_new(fx.st, 100, 40, 3, &b), 0);
    JbtBlat_setImage(a);
    for (int y = 0; y < 3; ++y) {
        EXPECT_EQ(packed_row(a, y)[0], ~0u);
        EXPECT_EQ(packed_row(a, y)[1], 0xFF000000u);
    }
    JbtBlat_blitImageOp(b, a, 35, 1, 12);
    EXPECT_EQ(packed_row(b, 1)[1], 0x1F000000u);  // columns 35-39, clipped at the width
    EXPECT_EQ(packed_row(b, 1)[0], 0u);
    EXPECT_EQ(packed_row(b, 0)[1], 0u);
    JbtBlat_blitImageOp(b, a, 0, 0, 3);
    EXPECT_EQ(fx.reports.lines.back(), "10006:bad blitop");
    EXPECT_EQ(packed_row(b, 0)[0], 0u);

    // Exact OR: tightly packed rows from a bit offset.
    std::vector<uint32_t> packed = {0xFFFFFFFFu, 0x80000000u, 0xAAAAAAAAu, 0x00000000u};
    std::vector<uint32_t> out(3 * 2, 0);
    JbtBlat_blitBinaryOrExact(out.data(), 4, 12, packed.data(), 33, 2);
    EXPECT_EQ(out, (std::vector<uint32_t>{0x0FFFFFFFu, 0xF8000000u, 0, 0x0AAAAAAAu, 0xA0000000u, 0}));
    JbtImage_free(a);
    JbtImage_free(b);
    JbtImage_free(dst);
    JbtImage_free(src);
}

std::vector<unsigned char> bytes_of(const std::vector<uint32_t>& w) {
    std::vector<unsigned char> b(w.size() * 4);
    std::memcpy(b.data(), w.data(), b.size());
    return b;
}

TEST(JbtBlat, GreyAndColourAgainstNumpy) {
    std::mt19937 rng(2);
    // Every case is made first and judged by one run of the model.
    std::vector<optest::Case> cases;
    std::vector<std::vector<unsigned char>> painted;
    for (int kind = 0; kind < 2; ++kind) {
        const int px = kind ? 3 : 1;
        for (int round = 0; round < 6; ++round) {
            Bitmap bits(150, 20);
            bits.randomize(rng, false);
            const int32_t bx = -7, by = 3;  // the bitmap's origin in the common space
            const int32_t ix = 2 + round, iy = -1;
            const int32_t istride = 170 * px + 5;
            std::vector<unsigned char> img(static_cast<size_t>(istride) * 30);
            for (auto& v : img) v = static_cast<unsigned char>(rng());
            int32_t x = ix + static_cast<int32_t>(rng() % 20), y = by + static_cast<int32_t>(rng() % 5);
            int32_t w = 1 + static_cast<int32_t>(rng() % 120), h = 1 + static_cast<int32_t>(rng() % 14);
            uint32_t value = kind ? 0x123456u : 0x180u + static_cast<uint32_t>(round);
            optest::Case c;
            c.set("name", std::string(kind ? "rgb " : "grey ") + std::to_string(round));
            c.set("kind", kind ? "rgb" : "grey");
            const std::pair<const char*, long> fields[] = {
                {"bits_stride", long(bits.stride) * 4}, {"bits_x", bx}, {"bits_y", by}, {"img_stride", istride},
                {"img_x", ix}, {"img_y", iy}, {"x", x}, {"y", y}, {"w", w}, {"h", h}, {"value", long(value)}};
            for (const auto& [key, v] : fields) c.set(key, v);
            c.put("bits", bytes_of(bits.words));
            c.put("image", img);
            cases.push_back(std::move(c));
            if (kind)
                JbtBlat_colorBlitBinaryRGB(bits.words.data(), bits.stride * 4, bx, by, img.data(),
                                           istride, ix, iy, x, y, w, h, value);
            else
                JbtBlat_blitBinaryGray(bits.words.data(), bits.stride * 4, bx, by, img.data(),
                                       istride, ix, iy, x, y, w, h, value);
            painted.push_back(img);
        }
    }
    // setImage at word edges.
    StateFixture fx;
    const int32_t widths[] = {1, 31, 32, 33, 40, 64};
    for (int32_t width : widths) {
        JbtImage* im = nullptr;
        ASSERT_EQ(JbtImage_newOffset(fx.st, 100 | 128, width, 3, 4, 9, &im), 0);
        JbtBlat_setImage(im);
        optest::Case c;
        c.set("name", "set " + std::to_string(width));
        c.set("kind", "set");
        c.set("width", long(width));
        c.set("height", 3L);
        c.set("words_per_row", long(im->h.bytesPerRow / 4));
        cases.push_back(std::move(c));
        std::vector<unsigned char> got;
        for (int y = 0; y < 3; ++y) {
            auto* r = reinterpret_cast<unsigned char*>(packed_row(im, 9 + y));
            got.insert(got.end(), r, r + im->h.bytesPerRow);
        }
        painted.push_back(got);
        JbtImage_free(im);
    }
    const std::vector<optest::Case> want = optest::model_answers("tests/imgforge/lib/jbig2/jbt/jbt_blat_model.py", cases);
    ASSERT_EQ(want.size(), painted.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(optest::first_difference(painted[i], want[i].bytes("out")), "") << want[i].name();
}

}  // namespace
