// Grey-mask row kernels: the worked cases, random rows of every kind against the NumPy
// model (greymask_model.py), the portable and 64-bit forms giving the same bytes at every
// weight, width and mask alignment, and the extent each kernel writes.
#include "ipexptable.h"
#include "ipgreymask.h"
#include "ipshared/i_greymask.h"
#include "ipshared/i_vector.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// Fill value for every word of a new Row. A word that still holds it after a kernel ran counts as
// untouched, so the extent checks compare the first word past the written pixels with it. A kernel
// that stored this very value there would pass unnoticed.
constexpr uint32_t guard = 0xA5A5A5A5u;

// A row of host words (first pixel in the most significant bits) starting `offset` words
// into its buffer, with room after it.
struct Row {
    // Sixteen spare words follow the pixels, so a kernel that rounds its width up to a whole group
    // still stays inside the buffer, and there is a guard word left to look at behind the group.
    std::vector<uint32_t> words;
    size_t offset;
    // The size is counted in 8-bit pixels whatever depth is used later, so a row holding 2-bit or
    // 4-bit pixels has more room than it needs.
    Row(size_t pixels_8bit, size_t offset_words = 0)
        : words(offset_words + (pixels_8bit + 3) / 4 + 16, guard), offset(offset_words) {}
    unsigned char* data() { return reinterpret_cast<unsigned char*>(words.data() + offset); }
    // Reads through whole words, so the result doesn't depend on the host's byte order. With 8-bit
    // pixels, p = 5 is bit 40, which is word 1 with a shift of 32 - 8 - 8 = 16. The depth must
    // divide 32 and be less than 32, so that a pixel never straddles two words and the mask shift
    // stays defined.
    unsigned get(size_t p, int depth = 8) const {
        const size_t bit = p * static_cast<size_t>(depth);
        return (words[offset + bit / 32] >> (32 - depth - bit % 32)) & ((1u << depth) - 1);
    }
    // Replaces one pixel and keeps its neighbours in the word. The value isn't masked, so v must
    // fit in depth bits or it would spill into the pixels before it.
    void put(size_t p, unsigned v, int depth = 8) {
        const size_t bit = p * static_cast<size_t>(depth);
        uint32_t& w = words[offset + bit / 32];
        const unsigned shift = static_cast<unsigned>(32 - depth - bit % 32);
        w = (w & ~(((1u << depth) - 1) << shift)) | (v << shift);
    }
};

// Mask bytes in logical order from an address at any byte of a word.
struct Mask {
    // 256 zeroed bytes, so any mask byte a test doesn't set reads as 0. The shift plus the byte
    // index must stay below 256, because neither accessor checks it.
    std::vector<uint32_t> words = std::vector<uint32_t>(64);
    int shift;
    explicit Mask(int byte_offset) : shift(byte_offset) {}
    // The plain address, without the exchange of bytes that put_byte and byte apply. A kernel
    // therefore gets a pointer that may lie at any byte of a word, which is what the shift is
    // there to exercise.
    const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(words.data()) + shift; }
    void put_byte(size_t k, uint8_t v) {
        // The XOR with 3 turns a logical position into a memory position within its 32-bit word,
        // so that logical byte 0 is the most significant one on a little-endian host. With shift
        // 1, logical byte 0 goes to memory byte 1 ^ 3 = 2. The shift has to be added before the
        // XOR, or bytes would land in the wrong word.
        reinterpret_cast<unsigned char*>(words.data())[(static_cast<size_t>(shift) + k) ^ 3] = v;
    }
    uint8_t byte(size_t k) const { return reinterpret_cast<const unsigned char*>(words.data())[(static_cast<size_t>(shift) + k) ^ 3]; }
    // One bit for each pixel, the first in the top bit: pixel 10 is bit 5 of byte 1.
    unsigned bit(size_t p) const { return (byte(p / 8) >> (7 - p % 8)) & 1u; }
    // One 4-bit weight for each pixel, the even pixel in the high half: pixel 3 is the low half of
    // byte 1.
    unsigned weight(size_t p) const { return p % 2 == 0 ? byte(p / 2) >> 4 : byte(p / 2) & 15u; }
};

// Lookup tables handed to the kernels. Their sizes give each of the 256 mask byte values eight
// pixels: 16 bits at depth 2, 32 bits at depth 4, and two words at depth 8.
struct ExpTables {
    std::vector<uint16_t> t2 = std::vector<uint16_t>(256);
    std::vector<uint32_t> t4 = std::vector<uint32_t>(256), t8 = std::vector<uint32_t>(512), inv = std::vector<uint32_t>(512);
    ExpTables() {
        // EXPECT rather than ASSERT, since a fatal assertion returns from its function and
        // googletest doesn't allow that in a constructor.
        EXPECT_EQ(ipExpTableBuild2(nullptr, 1, t2.data()), 0);
        EXPECT_EQ(ipExpTableBuild4(nullptr, 1, t4.data()), 0);
        EXPECT_EQ(ipExpTableBuild8(nullptr, 1, t8.data()), 0);
        // The complement of the 8-bit table, which the portable select, and, or and expand kernels
        // take. It has to come after the build of t8.
        for (size_t i = 0; i < 512; ++i) inv[i] = ~t8[i];
    }
};

TEST(GreyMaskRows, WorkedCases) {
    const ExpTables t;
    // 4-bit pixels 1..8 under mask byte 0xF0.
    Row grey(8), out(8);
    for (unsigned p = 0; p < 8; ++p) grey.put(p, p + 1, 4);
    Mask m(0);
    m.put_byte(0, 0xF0);
    // The count is in bytes, as is the return value: eight 4-bit pixels are 4 bytes. Pixels under
    // set mask bits keep their value, and those under clear bits become 15.
    EXPECT_EQ(ipGrayMaskOrNot4(nullptr, grey.data(), m.data(), out.data(), 4, t.t4.data()), 4);
    std::vector<unsigned> got;
    for (unsigned p = 0; p < 8; ++p) got.push_back(out.get(p, 4));
    EXPECT_EQ(got, (std::vector<unsigned>{1, 2, 3, 4, 15, 15, 15, 15}));
    // The opposite case into the same output row: set mask bits clear the pixel and clear bits
    // keep it, so 1 to 4 vanish and 5 to 8 remain.
    EXPECT_EQ(ipGrayMaskAndNot4(nullptr, grey.data(), m.data(), out.data(), 4, t.t4.data()), 4);
    got.clear();
    for (unsigned p = 0; p < 8; ++p) got.push_back(out.get(p, 4));
    EXPECT_EQ(got, (std::vector<unsigned>{0, 0, 0, 0, 5, 6, 7, 8}));
    // Eight 4-bit pixels fill word 0 exactly, so word 1 must still hold the fill value after both
    // calls.
    EXPECT_EQ(out.words[1], guard);

    // Select by 0x80 from 10s and 20s: pixel 0 from the second, the rest from the first.
    Row tens(32), twenties(32), sel(32), sel64(32);
    for (unsigned p = 0; p < 32; ++p) tens.put(p, 10), twenties.put(p, 20);
    Mask s(0);
    s.put_byte(0, 0x80);
    // The two forms take their pointers in a different order: here the mask comes before the
    // output, while the 64-bit form takes the output first. Keep this in mind when copying a call
    // from one to the other.
    ipGrayMaskSelect8(nullptr, tens.data(), twenties.data(), s.data(), sel.data(), 8, t.inv.data());
    ipGrayMaskSelect8Mmx(nullptr, tens.data(), twenties.data(), sel64.data(), s.data(), 8);
    for (unsigned p = 0; p < 8; ++p) {
        EXPECT_EQ(sel.get(p), p == 0 ? 20u : 10u) << p;
        EXPECT_EQ(sel64.get(p), p == 0 ? 20u : 10u) << p;
    }

    // Weight 15 in a mixed word gives the first source, as the all-15 copy does; 255 and
    // 255 blend to 255 at every weight, in both forms.
    Row two_hundreds(8), full(8), blend(8), blend64(8);
    for (unsigned p = 0; p < 8; ++p) two_hundreds.put(p, 200), full.put(p, 255);
    Mask mixed(0), all15(0), eights(0);
    // Eight weights fill one 32-bit word. In mixed, the last byte 0xF7 gives pixel 7 weight 7
    // while the other seven have 15, so the word is not all 15 and can't be treated as a plain
    // copy. In eights, every pixel has weight 8.
    for (size_t k = 0; k < 4; ++k) mixed.put_byte(k, k == 3 ? 0xF7 : 0xFF), all15.put_byte(k, 0xFF), eights.put_byte(k, 0x88);
    for (const Mask* w : {&mixed, &all15}) {
        ipGrayWeightBlend8(nullptr, two_hundreds.data(), full.data(), w->data(), blend.data(), 8);
        ipGrayWeightBlend8Mmx(nullptr, two_hundreds.data(), full.data(), w->data(), blend64.data(), 8);
        EXPECT_EQ(blend.get(0), 200u);
        EXPECT_EQ(blend64.get(0), 200u);
    }
    // With weight 8 the sum is 136 * 255 + 119 * 255 = 65025, which divides by 255 to exactly 255.
    // An approximate division could lose one here.
    ipGrayWeightBlend8(nullptr, full.data(), full.data(), eights.data(), blend.data(), 8);
    ipGrayWeightBlend8Mmx(nullptr, full.data(), full.data(), eights.data(), blend64.data(), 8);
    EXPECT_EQ(blend.get(3), 255u);
    EXPECT_EQ(blend64.get(3), 255u);
}

// One kernel under a common call, so the random test can loop over all of them. Each entry's
// lambda hides the differences in argument order, table and width unit. Kernels that use only one
// source, or none, ignore the other row.
struct Kind {
    const char* name;
    int depth;
    // Runs the kernel; returns the pixels it covers (whole written units).
    std::function<size_t(const ExpTables&, Row& a, Row& b, const Mask& m, Row& out, int32_t w, bool wide)> run;
    // False where the lambda ignores its wide argument; the random test then skips the comparison
    // of the two forms.
    bool has_wide;
};

// Rounds v up to a multiple of u, which must not be 0: round_up(5, 4) is 8, and 8 stays 8.
size_t round_up(size_t v, size_t u) { return (v + u - 1) / u * u; }

const Kind kinds[] = {
    {"ornot", 2, [](const ExpTables& t, Row& a, Row&, const Mask& m, Row& o, int32_t w, bool) {
         // The kernel takes bytes in whole 32-bit words. Width 5 is 10 bits, rounded to 32 bits or
         // 4 bytes; the result times four pixels a byte gives 16 pixels covered.
         const int32_t count = static_cast<int32_t>(round_up(static_cast<size_t>(w) * 2, 32) / 8);
         return size_t(ipGrayMaskOrNot2(nullptr, a.data(), m.data(), o.data(), count, t.t2.data())) * 4; }, false},
    {"andnot", 2, [](const ExpTables& t, Row& a, Row&, const Mask& m, Row& o, int32_t w, bool) {
         const int32_t count = static_cast<int32_t>(round_up(static_cast<size_t>(w) * 2, 32) / 8);
         return size_t(ipGrayMaskAndNot2(nullptr, a.data(), m.data(), o.data(), count, t.t2.data())) * 4; }, false},
    {"ornot", 4, [](const ExpTables& t, Row& a, Row&, const Mask& m, Row& o, int32_t w, bool) {
         // At depth 4, width 9 is 36 bits, rounded to 64 bits or 8 bytes, and so 16 pixels at two
         // a byte.
         const int32_t count = static_cast<int32_t>(round_up(static_cast<size_t>(w) * 4, 32) / 8);
         return size_t(ipGrayMaskOrNot4(nullptr, a.data(), m.data(), o.data(), count, t.t4.data())) * 2; }, false},
    {"andnot", 4, [](const ExpTables& t, Row& a, Row&, const Mask& m, Row& o, int32_t w, bool) {
         const int32_t count = static_cast<int32_t>(round_up(static_cast<size_t>(w) * 4, 32) / 8);
         return size_t(ipGrayMaskAndNot4(nullptr, a.data(), m.data(), o.data(), count, t.t4.data())) * 2; }, false},
    {"ornot", 8, [](const ExpTables& t, Row& a, Row&, const Mask& m, Row& o, int32_t w, bool) {
         // At depth 8 bytes and pixels are the same, so the returned count needs no scaling.
         const int32_t count = static_cast<int32_t>(round_up(static_cast<size_t>(w), 4));
         return size_t(ipGrayMaskOrNot8(nullptr, a.data(), m.data(), o.data(), count, t.t8.data())); }, false},
    {"andnot", 8, [](const ExpTables& t, Row& a, Row&, const Mask& m, Row& o, int32_t w, bool) {
         const int32_t count = static_cast<int32_t>(round_up(static_cast<size_t>(w), 4));
         return size_t(ipGrayMaskAndNot8(nullptr, a.data(), m.data(), o.data(), count, t.t8.data())); }, false},
    {"select", 8, [](const ExpTables& t, Row& a, Row& b, const Mask& m, Row& o, int32_t w, bool wide) {
         if (wide) ipGrayMaskSelect8Mmx(nullptr, a.data(), b.data(), o.data(), m.data(), w);
         else ipGrayMaskSelect8(nullptr, a.data(), b.data(), m.data(), o.data(), w, t.inv.data());
         // The forms write different extents: for width 5 the portable one covers 8 pixels and the
         // 64-bit one 32. That is why their outputs are compared only below the width.
         return round_up(size_t(w), wide ? 32 : 4); }, true},
    {"and", 8, [](const ExpTables& t, Row& a, Row&, const Mask& m, Row& o, int32_t w, bool wide) {
         if (wide) ipGrayMaskAnd8Mmx(nullptr, a.data(), o.data(), m.data(), w);
         else ipGrayMaskAnd8(nullptr, a.data(), m.data(), o.data(), w, t.inv.data());
         return round_up(size_t(w), wide ? 32 : 4); }, true},
    {"or", 8, [](const ExpTables& t, Row&, Row& b, const Mask& m, Row& o, int32_t w, bool wide) {
         if (wide) ipGrayMaskOr8Mmx(nullptr, b.data(), o.data(), m.data(), w);
         else ipGrayMaskOr8(nullptr, b.data(), m.data(), o.data(), w, t.inv.data());
         return round_up(size_t(w), wide ? 32 : 4); }, true},
    {"expand", 8, [](const ExpTables& t, Row&, Row&, const Mask& m, Row& o, int32_t w, bool wide) {
         if (wide) ipMaskExpandToBytes8Mmx(nullptr, o.data(), m.data(), w);
         else ipMaskExpandToBytes8(nullptr, m.data(), o.data(), w, t.inv.data());
         return round_up(size_t(w), wide ? 32 : 4); }, true},
    {"blend", 8, [](const ExpTables&, Row& a, Row& b, const Mask& m, Row& o, int32_t w, bool wide) {
         (wide ? ipGrayWeightBlend8Mmx : ipGrayWeightBlend8)(nullptr, a.data(), b.data(), m.data(), o.data(), w);
         // Both weight forms work in groups of eight pixels, the number of 4-bit weights in a
         // 32-bit word, so here the extent is the same for either form.
         return round_up(size_t(w), 8); }, true},
    {"first", 8, [](const ExpTables&, Row& a, Row&, const Mask& m, Row& o, int32_t w, bool wide) {
         (wide ? ipGrayWeightFirst8Mmx : ipGrayWeightFirst8)(nullptr, a.data(), m.data(), o.data(), w);
         return round_up(size_t(w), 8); }, true},
    {"second", 8, [](const ExpTables&, Row&, Row& b, const Mask& m, Row& o, int32_t w, bool wide) {
         (wide ? ipGrayWeightSecond8Mmx : ipGrayWeightSecond8)(nullptr, b.data(), m.data(), o.data(), w);
         return round_up(size_t(w), 8); }, true},
    {"none", 8, [](const ExpTables&, Row&, Row&, const Mask& m, Row& o, int32_t w, bool wide) {
         (wide ? ipWeightToGray8Mmx : ipWeightToGray8)(nullptr, m.data(), o.data(), w);
         return round_up(size_t(w), 8); }, true},
};

// Decides by name whether the mask holds 4-bit weights or single bits, and so how the expected
// data is written and how far the two forms must agree. A new weight kernel added to the table
// must be named here too.
bool is_weight(const Kind& k) {
    const std::string n = k.name;
    return n == "blend" || n == "first" || n == "second" || n == "none";
}

TEST(GreyMaskRows, RandomRowsAgainstNumPyAndBothFormsAgree) {
    const ExpTables t;
    // A fixed seed, so a failing row comes back with the same bytes on the next run.
    std::mt19937 rng(77);
    testsupport::TempDir dir;
    std::string manifest;
    std::vector<std::pair<std::string, std::vector<unsigned char>>> results;
    for (const Kind& k : kinds)
        for (int32_t width = 1; width <= 100; ++width)
            for (int shift = 0; shift < 4; ++shift) {
                const std::string name = std::string(k.name) + std::to_string(k.depth) + "_" +
                                         std::to_string(width) + "_" + std::to_string(shift);
                SCOPED_TRACE(name);
                // The widest case is width 100 in the 64-bit select family, which writes 128
                // pixels.
                const size_t cap = 128;
                // The rows start at different word offsets, which change with the shift: for shift
                // 3 they are 6, 3, 0 and 2 words. This mixes the relative alignments of sources
                // and outputs.
                Row a(cap, size_t(shift) * 2), b(cap, size_t(shift)), out(cap), out64(cap, 8 - size_t(shift) * 2);
                // Random data goes 8 words past the 128 pixels, so a kernel that reads too far
                // into its result shows up as a difference instead of meeting the constant fill.
                for (size_t i = 0; i < cap / 4 + 8; ++i) a.words[a.offset + i] = static_cast<uint32_t>(rng()), b.words[b.offset + i] = static_cast<uint32_t>(rng());
                Mask m(shift);
                // Mask bytes: random, with runs of 0 and of all ones (weight words of 15).
                for (size_t i = 0; i < 200; ++i) {
                    const unsigned r = rng() % 4;
                    m.put_byte(i, static_cast<uint8_t>(r == 0 ? 0 : r == 1 ? 0xFF : rng()));
                }
                // Makes one whole group of four bytes all ones, since random bytes seldom give
                // eight weights of 15 in a row. Width 21 picks group 1, bytes 4 to 7, the weights
                // of pixels 8 to 15. For small widths the group may lie past the row.
                for (size_t i = 4 * (size_t(width) % 5); i < 4 * (size_t(width) % 5) + 4; ++i) m.put_byte(i, 0xFF);
                const size_t covered = k.run(t, a, b, m, out, width, false);
                const size_t pixels = covered;
                // Nothing written past the covered pixels.
                EXPECT_EQ(out.words[(pixels * size_t(k.depth) + 31) / 32], guard);
                std::vector<unsigned char> va, vb, vm, got;
                for (size_t p = 0; p < pixels; ++p) {
                    va.push_back(static_cast<unsigned char>(a.get(p, k.depth)));
                    vb.push_back(static_cast<unsigned char>(b.get(p, k.depth)));
                    // The model gets one byte for each pixel, either a weight from 0 to 15 or a
                    // bit, so it needs to know nothing of the packing or the mask's alignment.
                    vm.push_back(static_cast<unsigned char>(is_weight(k) ? m.weight(p) : m.bit(p)));
                    got.push_back(static_cast<unsigned char>(out.get(p, k.depth)));
                }
                // At depths 2 and 4 the kernel is told only the rounded byte count, so all the
                // pixels it wrote are checked. At depth 8 the check stops at the requested width.
                const size_t check = k.depth == 8 ? size_t(width) : pixels;
                va.resize(check), vb.resize(check), vm.resize(check), got.resize(check);
                // One line for each case, such as "blend8_5_0 blend 8 5": file stem, kind, depth
                // and pixel count. The stem is also what ties the input files to the expected
                // output read back below.
                manifest += name + " " + k.name + " " + std::to_string(k.depth) + " " + std::to_string(check) + "\n";
                testsupport::write_file(dir / (name + ".a"), va);
                testsupport::write_file(dir / (name + ".b"), vb);
                testsupport::write_file(dir / (name + ".m"), vm);
                // The output is kept until the loop ends, so that the Python model is started once
                // for all cases and not once for each row.
                results.emplace_back(name, got);
                if (!k.has_wide) continue;
                const size_t covered64 = k.run(t, a, b, m, out64, width, true);
                // Every kernel with a 64-bit form has 8-bit pixels, so four of them make a word
                // and the index needs no depth.
                EXPECT_EQ(out64.words[out64.offset + covered64 / 4], guard);
                // The same bytes: below the width for the select family, over every written
                // group for the weight family.
                const size_t same = is_weight(k) ? covered : size_t(width);
                for (size_t p = 0; p < same; ++p) ASSERT_EQ(out.get(p), out64.get(p)) << p;
            }
    testsupport::write_file(dir / "manifest.txt", std::vector<unsigned char>(manifest.begin(), manifest.end()));
    const auto script = testsupport::source_dir() / "tests/convpipe/suppliers/voveru/ipshared/greymask_model.py";
    std::string log;
    // Fatal on failure, because the loop below reads files that exist only if the model ran to its
    // end. Its output goes into the message.
    ASSERT_EQ(testsupport::run(testsupport::python() + " " + script.string() + " " + dir.path().string(), &log), 0) << log;
    for (const auto& [name, got] : results) EXPECT_EQ(got, testsupport::read_file(dir / (name + ".exp"))) << name;
}

// Every block kind of the 64-bit blend this processor runs.
std::vector<convpipe::ip::BlendBlocks> blend_paths() {
    using convpipe::ip::BlendBlocks;
    // The scalar path needs no processor feature and is present everywhere. The others are added
    // only if the processor has their instructions, since running them without would stop the
    // process. On a lesser machine the tests thus cover fewer paths instead of failing.
    std::vector<BlendBlocks> paths{BlendBlocks::scalar};
#if defined(__x86_64__)
    if (convpipe::ip::avx2_usable()) paths.push_back(BlendBlocks::avx2);
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vbmi"))
        paths.push_back(BlendBlocks::permute);
#endif
    return paths;
}

TEST(GreyMaskRows, BothWeightFormsAgreeAtEveryWeightAndValue) {
    // Every weight against every pair of values the blend can see, in the portable form and
    // every path of the 64-bit one, against the plain formula. The vector blocks treat the
    // pixels of even and odd memory bytes differently, so each first value goes through
    // both: at pixel p, then at pixel p ^ 1.
    Row first(256), second(256), out(256), out64(256);
    Mask w(0);
    for (unsigned weight = 0; weight < 16; ++weight) {
        // Multiplying by 17 repeats the weight in both halves of the byte: 8 gives 0x88. 128 bytes
        // cover the 256 pixels.
        for (size_t k = 0; k < 128; ++k) w.put_byte(k, static_cast<uint8_t>(weight * 17));
        for (unsigned s = 0; s < 256; ++s)
            for (unsigned swap = 0; swap < 2; ++swap) {
                // The row holds all 256 first values at once against a single second value. With
                // swap set, value 6 moves from pixel 6 to pixel 7 and value 7 to pixel 6.
                for (unsigned p = 0; p < 256; ++p) first.put(p, p ^ swap), second.put(p, s);
                ipGrayWeightBlend8(nullptr, first.data(), second.data(), w.data(), out.data(), 256);
                for (unsigned p = 0; p < 256; ++p) {
                    const unsigned f = p ^ swap;
                    // 17 * weight stretches 0..15 to 0..255, so weight 15 gives exactly the first
                    // source and 0 the second. Adding 127 rounds to nearest: weight 8 with 200 and
                    // 100 is (27200 + 11900 + 127) / 255 = 153.
                    const unsigned want = (17 * weight * f + (255 - 17 * weight) * s + 127) / 255;
                    ASSERT_EQ(out.get(p), want) << weight << " " << f << " " << s;
                }
                for (const auto path : blend_paths()) {
                    // The path is passed in explicitly, so each one is tested whatever the kernel
                    // would choose by itself. It is compared with the portable row, which has just
                    // been checked against the formula.
                    convpipe::ip::weight_blend_row(first.data(), second.data(), w.data(), out64.data(), 256, path);
                    for (unsigned p = 0; p < 256; ++p)
                        ASSERT_EQ(out64.get(p), out.get(p)) << int(path) << " " << weight << " " << (p ^ swap) << " " << s;
                }
            }
    }
}

TEST(GreyMaskRows, EveryBlendPathAtEveryWidthAndWeightAlignment) {
    // Widths 0 to past eight 32-pixel blocks (the AVX2 kernel's two-block steps and its odd
    // last block, the 64-pixel blocks' short last one, tails short of a group), weights at
    // every byte of a word, rows at either half of a 32-byte line, missing sources: the same
    // bytes over every written group, nothing past it.
    std::mt19937 rng(97);
    for (int32_t width = 0; width <= 257; ++width)
        for (int shift = 0; shift < 4; ++shift)
            for (int absent = 0; absent < 3; ++absent) {
                // Either 0 or 4 words, that is 0 or 16 bytes, changing with width and shift. The
                // second source gets the other offset, so the two sources never share an alignment
                // here.
                const size_t offset = size_t(width + shift) % 2 * 4;
                Row a(288, offset), b(288, 4 - offset), want(288);
                for (size_t i = 0; i < 72; ++i)
                    a.words[a.offset + i] = static_cast<uint32_t>(rng()), b.words[b.offset + i] = static_cast<uint32_t>(rng());
                Mask m(shift);
                // About a third of the bytes are forced to 0xFF, so weights of 15 appear in long
                // and short runs among mixed ones. Width 257 rounds up to 264 pixels and needs 132
                // of these 140 bytes.
                for (size_t i = 0; i < 140; ++i) m.put_byte(i, static_cast<uint8_t>(rng() % 3 == 0 ? 0xFF : rng()));
                // Case 0 has both sources, case 1 no first and case 2 no second. The portable form
                // gets the same null pointers, so its result sets what each path must give.
                const void* f = absent == 1 ? nullptr : a.data();
                const void* s = absent == 2 ? nullptr : b.data();
                const size_t groups = (size_t(width) + 7) / 8;
                ipGrayWeightBlend8(nullptr, f, s, m.data(), want.data(), width);
                for (const auto path : blend_paths()) {
                    // A fresh row for each path, so the fill value behind the last group is intact
                    // and can't have been left there by the path before.
                    Row got(288, offset);
                    convpipe::ip::weight_blend_row(f, s, m.data(), got.data(), width, path);
                    for (size_t p = 0; p < 8 * groups; ++p)
                        ASSERT_EQ(got.get(p), want.get(p)) << int(path) << " " << width << " " << shift << " " << p;
                    // Each group of eight pixels is two words: width 9 has 2 groups, so word 4
                    // must be unchanged. At width 0 there are no groups and the very first word
                    // must be.
                    ASSERT_EQ(got.words[got.offset + 2 * groups], guard) << int(path) << " " << width;
                }
            }
}

TEST(GreyMaskRows, BlendOverEitherSource) {
    // The output over the first or the second source, at widths that end in a whole block,
    // in part of one and short of one: the bytes of the blend into a row of its own.
    std::mt19937 rng(5);
    for (const int32_t width : {8, 24, 32, 40, 64, 100, 128, 131, 255})
        for (int over = 0; over < 2; ++over) {
            Row a(288), b(288), want(288);
            for (size_t i = 0; i < 72; ++i)
                a.words[i] = static_cast<uint32_t>(rng()), b.words[i] = static_cast<uint32_t>(rng());
            Mask m(0);
            for (size_t i = 0; i < 140; ++i) m.put_byte(i, static_cast<uint8_t>(rng()));
            // The reference is blended into a third row while both sources are still whole. It
            // can't be taken from the overlapping runs below.
            ipGrayWeightBlend8(nullptr, a.data(), b.data(), m.data(), want.data(), width);
            for (const auto path : blend_paths()) {
                // A copy, made anew for each path, because the blend overwrites one of its own
                // sources. Without it the second path would start from blended pixels.
                Row got = over == 0 ? a : b;
                // Output and one source are the same address, so a path must load a block's pixels
                // before it stores over them, including in the tail.
                convpipe::ip::weight_blend_row(over == 0 ? got.data() : a.data(), over == 0 ? b.data() : got.data(),
                                               m.data(), got.data(), width, path);
                // Compares up to the end of the last group of eight, past the width where it is
                // not a multiple: width 100 is checked to pixel 104.
                for (size_t p = 0; p < (size_t(width) + 7) / 8 * 8; ++p)
                    ASSERT_EQ(got.get(p), want.get(p)) << int(path) << " " << width << " " << over << " " << p;
            }
        }
}

}  // namespace
