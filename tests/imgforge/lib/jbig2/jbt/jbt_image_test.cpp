// The JBIG2 library's images: rows and offsets, wrapping caller memory, copies and
// comments, size refusals, packing at word edges, and every type conversion against a
// NumPy model of the conversion rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "jbt_image.h"
#include "jbt_test_support.h"
#include "lib/jbig2/jbt/libimage/image_internal.h"
#include "optest.h"
#include "testsupport.h"

namespace {

using imgforge::jbt::packed_row;
using imgforge::jbt::row_of_index;
using imgforge::jbt::row_start;
using jbttest::StateFixture;

TEST(JbtImage, RowsOffsetsAndSizes) {
    StateFixture fx;
    JbtImage* im = nullptr;
    ASSERT_EQ(JbtImage_new(fx.st, 5, 5, 3, &im), 0);
    EXPECT_EQ(im->h.bytesPerRow, 5);
    JbtImage_free(im);
    ASSERT_EQ(JbtImage_newAligned(fx.st, 5, 5, 3, &im), 0);
    EXPECT_EQ(im->h.bytesPerRow, 8);
    JbtImage_free(im);
    const struct {
        uint32_t type;
        int32_t width, plain, aligned;
    } rows[] = {{1, 5, 5, 8},    {2, 5, 20, 20}, {3, 5, 15, 16}, {4, 5, 40, 40},
                {6, 5, 20, 20},  {7, 5, 20, 20}, {8, 5, 10, 12}, {9, 5, 60, 60},
                {100, 33, 8, 8}, {100, 32, 4, 4}};
    // Plain rows are width times pixel size, and aligned rows round that up to a multiple of 4:
    // type 3 at width 5 takes 15 bytes plain and 16 aligned, type 8 takes 10 and 12. Type 100 is
    // stored in 32-bit words, so width 33 needs two words, 8 bytes, either way.
    for (const auto& r : rows) {
        // The type goes in with 128 added and the plain row size must still come out, so that bit
        // must not be read as part of the type number.
        ASSERT_EQ(JbtImage_new(fx.st, r.type | 128, r.width, 2, &im), 0);
        EXPECT_EQ(im->h.bytesPerRow, r.plain) << r.type;
        JbtImage_free(im);
        ASSERT_EQ(JbtImage_newAligned(fx.st, r.type, r.width, 2, &im), 0);
        EXPECT_EQ(im->h.bytesPerRow, r.aligned) << r.type;
        JbtImage_free(im);
    }

    // Width or height 0: no rows; free and copy take it.
    ASSERT_EQ(JbtImage_new(fx.st, 1, 0, 4, &im), 0);
    EXPECT_EQ(im->rows, nullptr);
    JbtImage* copy = nullptr;
    ASSERT_EQ(JbtImage_dup(im, 1, &copy), 0);
    EXPECT_EQ(copy->rows, nullptr);
    JbtImage_free(copy);
    JbtImage_free(im);

    // Refusals: unknown type, negative sizes, sizes past the cap or 31 bits.
    EXPECT_EQ(JbtImage_new(fx.st, 10, 4, 4, &im), 10004);
    EXPECT_EQ(JbtImage_new(fx.st, 1, -1, 4, &im), 10003);
    EXPECT_EQ(JbtImage_new(fx.st, 1, 4, -1, &im), 10003);
    // At 12 bytes a pixel this one row would need 25769803764 bytes, so the row size has to be
    // worked out in more than 32 bits before it is judged.
    EXPECT_EQ(JbtImage_new(fx.st, 9, 0x7FFFFFFF, 1, &im), 10005);
    // 65536 * 65536 is 2^32, which would wrap to 0 in 32-bit arithmetic and look like an empty
    // image.
    EXPECT_EQ(JbtImage_new(fx.st, 1, 65536, 65536, &im), 10005);
    // A row of 2^20 doubles is 8 MiB and acceptable by itself; it is the total of 2^43 bytes that
    // is refused.
    EXPECT_EQ(JbtImage_new(fx.st, 4, 1 << 20, 1 << 20, &im), 10005);
    EXPECT_EQ(fx.reports.lines.back(), "10005:Insufficient Memory");

    // A packed row of width 33: pixel x offset + 32 is bit 31 of the second word.
    ASSERT_EQ(JbtImage_newOffset(fx.st, 100, 33, 2, 7, -3, &im), 0);
    // packed_row takes the absolute row number. With y offset -3 the two rows are -3 and -2, so
    // this writes to the last word of the image.
    packed_row(im, -2)[1] = 0x80000000u;
    EXPECT_EQ(reinterpret_cast<unsigned char*>(packed_row(im, -2)) -
                  reinterpret_cast<unsigned char*>(packed_row(im, -3)),
              8);
    JbtImage_free(im);

    // Renaming coordinates moves no byte.
    ASSERT_EQ(JbtImage_new(fx.st, 6, 3, 2, &im), 0);
    auto* first = row_start(im, 0);
    reinterpret_cast<int32_t*>(first)[0] = 42;
    ASSERT_EQ(JbtImage_setOffset(im, 10, 20), 0);
    // row_start takes an absolute row and returns its first stored pixel, so under y offset 20 the
    // first row is asked for as 20. row_of_index counts from 0 whatever the offset is.
    EXPECT_EQ(row_start(im, 20) + 10 * 4, first + 10 * 4);
    EXPECT_EQ(row_of_index(im, 0), first);
    int32_t v;
    std::memcpy(&v, row_of_index(im, 0), 4);
    EXPECT_EQ(v, 42);
    // The new offsets replace the old ones and are not added to them: x was 10 and must read back
    // below as -5, not 5.
    ASSERT_EQ(JbtImage_setOffset(im, -5, 3), 0);
    EXPECT_EQ(row_of_index(im, 0), first);
    JbtImageHeader* h = nullptr;
    ASSERT_EQ(JbtImage_getHeader(im, &h), 0);
    // The header is handed out as a pointer into the image, not as a copy, so it must not be used
    // once the image is freed.
    EXPECT_EQ(h, &im->h);
    EXPECT_EQ(h->xOffset, -5);
    EXPECT_EQ(JbtImage_getHeader(im, nullptr), 10003);
    JbtImage_free(im);
}

TEST(JbtImage, WrapCopyAndComments) {
    StateFixture fx;
    // 33 pixels take two words a row, so three rows need six words.
    std::vector<uint32_t> words(2 * 3, 0);
    words[2] = 0xF0000000u;
    JbtImage* im = nullptr;
    // One word a row holds 32 pixels, one too few for width 33, so the row length is refused.
    EXPECT_EQ(JbtImage_wrap(fx.st, words.data(), 33, 3, 1, &im), 10003);
    EXPECT_EQ(JbtImage_wrap(fx.st, nullptr, 33, 3, 2, &im), 10003);
    ASSERT_EQ(JbtImage_wrap(fx.st, words.data(), 33, 3, 2, &im), 0);
    EXPECT_EQ(packed_row(im, 1), words.data() + 2);
    void* back = nullptr;
    // Unwrapping gives back the pointer the image was built on. The vector still owns the words,
    // and the one set above must be unchanged.
    ASSERT_EQ(JbtImage_unwrap(im, &back), 0);
    EXPECT_EQ(back, words.data());
    EXPECT_EQ(words[2], 0xF0000000u);

    std::vector<unsigned char> rgb(4 * 12);
    ASSERT_EQ(JbtImage_wrapRGB(fx.st, rgb.data(), 4, 4, 12, &im), 0);
    EXPECT_EQ(im->h.type, 3);
    ASSERT_EQ(JbtImage_unwrapRGB(im, &back), 0);
    EXPECT_EQ(back, rgb.data());
    EXPECT_EQ(JbtImage_wrapAll(fx.st, rgb.data(), 7, 4, 4, 16, &im), 0);
    ASSERT_EQ(JbtImage_unwrapAll(im, &back), 0);
    EXPECT_EQ(JbtImage_wrapAll(fx.st, rgb.data(), 11, 4, 4, 16, &im), 10004);
    // wrapAll answers a null pointer with 118, where JbtImage_wrap above answers 10003.
    EXPECT_EQ(JbtImage_wrapAll(fx.st, nullptr, 1, 4, 4, 16, &im), 118);
    ASSERT_EQ(JbtImage_wrapAll(fx.st, words.data(), 100, 33, 3, 9, &im), 0);  // 2 words a row
    // The 9 bytes passed for a row hold two whole 4-byte words, so the header keeps 8.
    EXPECT_EQ(im->h.bytesPerRow, 8);
    ASSERT_EQ(JbtImage_unwrapAll(im, &back), 0);

    // Copies: unpacked ones carry the comment when asked, packed ones never.
    ASSERT_EQ(JbtImage_newOffset(fx.st, 8, 3, 2, 5, 7, &im), 0);
    // Row 8 is the second row because the y offset is 7, and index 2 is column 5 + 2.
    reinterpret_cast<int16_t*>(row_start(im, 8))[2] = -9;  // absolute column 7
    ASSERT_EQ(JbtImage_setComment(im, "scan 1\n"), 0);
    JbtImage* copy = nullptr;
    ASSERT_EQ(JbtImage_dup(im, 1, &copy), 0);
    EXPECT_STREQ(copy->h.comment, "scan 1\n");
    // This compares addresses: the copy holds its own string, so freeing either image leaves the
    // other's comment usable.
    EXPECT_NE(copy->h.comment, im->h.comment);
    EXPECT_EQ(reinterpret_cast<int16_t*>(row_start(copy, 8))[2], -9);
    EXPECT_EQ(copy->h.xOffset, 5);
    JbtImage_free(copy);
    ASSERT_EQ(JbtImage_dup(im, 0, &copy), 0);
    EXPECT_EQ(copy->h.comment, nullptr);
    JbtImage_free(copy);
    ASSERT_EQ(JbtImage_setComment(im, nullptr), 0);
    EXPECT_EQ(im->h.comment, nullptr);
    JbtImage_free(im);

    ASSERT_EQ(JbtImage_new(fx.st, 100, 40, 2, &im), 0);
    ASSERT_EQ(JbtImage_setComment(im, "packed"), 0);
    // Width 40 puts pixels 32 to 39 in the top byte of the second word, so 0xAB sets pixels inside
    // the width and the copy must keep them.
    packed_row(im, 1)[1] = 0xAB000000u;
    ASSERT_EQ(JbtImage_dup(im, 1, &copy), 0);
    EXPECT_EQ(copy->h.comment, nullptr);
    EXPECT_EQ(packed_row(copy, 1)[1], 0xAB000000u);
    JbtImage_free(copy);
    JbtImage_free(im);
    EXPECT_EQ(JbtImage_dup(nullptr, 0, &copy), 10003);
    EXPECT_EQ(JbtImage_setComment(nullptr, "x"), 10003);
}

TEST(JbtImage, PackAndUnpackAtWordEdges) {
    StateFixture fx;
    std::mt19937 rng(3);
    // Widths 1, 31 and 32 fit one word, 32 filling it exactly; 33 and 40 spill into a second.
    for (int32_t width : {1, 31, 32, 33, 40}) {
        JbtImage* bytes = nullptr;
        ASSERT_EQ(JbtImage_newOffset(fx.st, 5, width, 3, 2, 1, &bytes), 0);
        // About half the pixels are 0 and the rest 1, 2 or 3, because packing tests for non-zero
        // and must not just take the lowest bit.
        for (int32_t y = 0; y < 3; ++y)
            for (int32_t x = 0; x < width; ++x) row_of_index(bytes, y)[x] = rng() & 1 ? (rng() % 3 + 1) : 0;
        // Setting it by hand makes sure the bit at the very edge is tested at each width, and the
        // grey check below relies on it.
        row_of_index(bytes, 0)[width - 1] = 1;  // the last pixel of a row set
        JbtImage* packed = nullptr;
        ASSERT_EQ(JbtImage_convert(bytes, 100, &packed), 0);
        EXPECT_EQ(packed->h.xOffset, 2);
        EXPECT_EQ(packed->h.yOffset, 1);
        for (int32_t y = 0; y < 3; ++y) {
            // The packed image kept y offset 1, so its rows are 1 to 3 here, while row_of_index
            // counts the same rows from 0.
            const uint32_t* w = packed_row(packed, 1 + y);
            // The loop runs to the end of the last word, not to the width: for width 33 it covers
            // 64 bits, and bits 33 to 63 must be 0.
            for (int32_t x = 0; x < 32 * ((width + 31) / 32); ++x) {
                // The leftmost pixel is the top bit of a word: x = 33 is bit 30 of word 1.
                unsigned bit = (w[x / 32] >> (31 - x % 32)) & 1;
                unsigned want = x < width ? row_of_index(bytes, y)[x] != 0 : 0;
                ASSERT_EQ(bit, want) << "width " << width << " x " << x;
            }
        }
        JbtImage* back = nullptr;
        ASSERT_EQ(JbtImage_convert(packed, 5, &back), 0);
        // Unpacking yields 0 or 1, so a source byte of 3 comes back as 1 and is compared as such.
        for (int32_t y = 0; y < 3; ++y)
            for (int32_t x = 0; x < width; ++x)
                ASSERT_EQ(row_of_index(back, y)[x], row_of_index(bytes, y)[x] != 0);
        JbtImage_free(back);
        // Packed to grey goes through the bilevel bytes.
        ASSERT_EQ(JbtImage_convert(packed, 1, &back), 0);
        // The pixel was set to 1 above, and a set bilevel pixel is black, which is 0 in grey.
        EXPECT_EQ(row_of_index(back, 0)[width - 1], 0);
        JbtImage_free(back);
        JbtImage_free(packed);
        JbtImage_free(bytes);
    }
}

// Source pixels of every type: edges of each element type and of the truncation rules.
template <class E>
std::vector<unsigned char> bytes_of(const std::vector<E>& v) {
    std::vector<unsigned char> b(v.size() * sizeof(E));
    // Copying the raw memory keeps the machine's byte order, the same form in which the pixels lie
    // in an image row.
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

// Each list holds eight pixels, types 3 and 9 using three elements for a pixel, so that the matrix
// test can split it evenly into two rows of four.
std::vector<unsigned char> source_pixels(int type) {
    switch (type) {
        case 1: return bytes_of<uint8_t>({0, 1, 127, 128, 255, 44, 200, 3});
        // 300.7 is past a byte, 65535.9 lies just under 2^16, and 1e10 does not fit 32 bits.
        case 2: return bytes_of<float>({0.0f, 1.0f, -1.5f, 300.7f, -300.7f, 1e10f, -0.0f, 65535.9f});
        case 3:
            return bytes_of<uint8_t>({0, 0, 0, 255, 255, 255, 1, 2, 3, 200, 100, 50, 0, 0, 1, 9,
                                      250, 17, 128, 128, 128, 255, 0, 0});
        case 4:
            // 4294967299.5 is 2^32 + 3.5 and 1099511627781 is 2^40 + 5, so their low 32 bits are
            // the small values 3 and 5, easy to tell from a clamped result.
            return bytes_of<double>({0.0, -1.0, 4294967299.5, -1e30, 1099511627781.0, 255.99,
                                     -256.5, 70000.25});
        case 5: return bytes_of<uint8_t>({1, 0, 0, 1, 2, 0, 1, 1});
        case 6:
            // 65543 is 65536 + 7, so its low 16 bits are 7. The smallest integer is written as a
            // subtraction because the literal 2147483648 does not fit an int.
            return bytes_of<int32_t>({-1, 300, -300, 2147483647, -2147483647 - 1, 65543, 0, 255});
        case 8: return bytes_of<int16_t>({-1, 300, -32768, 32767, 0, 255, -256, 128});
        case 9:
            return bytes_of<float>({0, 0, 0, 1.5f, 2.5f, 3.5f, -1.0f, 300.7f, 0.1f, 255, 255, 255,
                                    0, -0.0f, 0, 1e9f, -1e9f, 7, 0.299f, 0.587f, 0.114f, 12, 0, 0});
        default: return {};
    }
}

// Position in this list ties a source type to its model case, so the requests and the checks must
// both walk it in this order. Type 7 is left out because it converts to nothing here but itself.
constexpr int convertible[] = {1, 2, 3, 4, 5, 6, 8, 9};

TEST(JbtImageConvert, MatrixAgainstNumpyModel) {
    std::vector<optest::Case> asked;
    for (int s : convertible) {
        optest::Case c;
        c.set("name", "type " + std::to_string(s));
        c.set("type", long(s));
        c.put("in", source_pixels(s));
        asked.push_back(std::move(c));
    }
    const std::vector<optest::Case> model =
        optest::model_answers("tests/imgforge/lib/jbig2/jbt/jbt_convert_model.py", asked);
    // Answers are matched to requests by position, so a missing one would shift those after it.
    ASSERT_EQ(model.size(), asked.size());

    StateFixture fx;
    for (size_t k = 0; k < asked.size(); ++k) {
        const int s = convertible[k];
        // Two rows of four pixels, offsets kept through every conversion.
        std::vector<unsigned char> src = source_pixels(s);
        JbtImage* im = nullptr;
        ASSERT_EQ(JbtImage_newOffset(fx.st, static_cast<uint32_t>(s), 4, 2, 5, 7, &im), 0);
        // Half of the source is one row: 24 bytes of type 3 give 12 a row, 64 bytes of type 4 give
        // 32.
        size_t row_bytes = src.size() / 2;
        for (int y = 0; y < 2; ++y) std::memcpy(row_of_index(im, y), src.data() + y * row_bytes, row_bytes);
        ASSERT_EQ(JbtImage_setComment(im, "not copied"), 0);
        for (int t : convertible) {
            JbtImage* out = nullptr;
            ASSERT_EQ(JbtImage_convert(im, static_cast<uint32_t>(t), &out), 0) << s << "->" << t;
            EXPECT_EQ(out->h.type, t);
            EXPECT_EQ(out->h.xOffset, 5);
            EXPECT_EQ(out->h.yOffset, 7);
            // Conversion drops the comment even when the type stays the same, unlike JbtImage_dup
            // with its flag set.
            EXPECT_EQ(out->h.comment, nullptr);
            // A conversion to the same type must be a plain copy, so the source itself is the
            // expected answer and the model is not consulted.
            const std::vector<unsigned char> want = s == t ? src : model[k].bytes("to_" + std::to_string(t));
            std::vector<unsigned char> got;
            for (int y = 0; y < 2; ++y) {
                const unsigned char* r = row_of_index(out, y);
                // The length comes from the expected bytes, so padding after a row would not be
                // compared.
                got.insert(got.end(), r, r + want.size() / 2);
            }
            // Bytes are compared rather than values, so 0.0 and -0.0 count as different.
            EXPECT_EQ(got, want) << "conversion " << s << " -> " << t;
            JbtImage_free(out);
        }
        JbtImage_free(im);
    }
}

TEST(JbtImageConvert, RefusalsAndPromotionEngine) {
    StateFixture fx;
    JbtImage* im = nullptr;
    ASSERT_EQ(JbtImage_new(fx.st, 7, 2, 2, &im), 0);
    JbtImage* out = nullptr;
    EXPECT_EQ(JbtImage_convert(im, 1, &out), 10004);
    ASSERT_EQ(JbtImage_convert(im, 7, &out), 0);  // a copy
    JbtImage_free(out);
    EXPECT_EQ(JbtImage_convert(im, 42, &out), 10004);
    JbtImage_free(im);
    EXPECT_EQ(JbtImage_convert(nullptr, 1, &out), 10003);

    ASSERT_EQ(JbtImage_new(fx.st, 4, 2, 2, &im), 0);
    // Doubles to grey bytes would lose range, so the promotion engine refuses what
    // JbtImage_convert does in the matrix test above.
    EXPECT_EQ(imgforge::jbt::imPromote(im, 1, &out), 10006);
    EXPECT_EQ(fx.reports.lines.back(), "10006:non-promotion request made to imPromote()");
    ASSERT_EQ(imgforge::jbt::imPromote(im, 100, &out), 0);  // through bilevel bytes
    EXPECT_EQ(out->h.type, 100);
    // A packed source is refused even for its own type. The output argument is im, which still
    // holds the source image, so the refused call must leave it untouched for the free below.
    EXPECT_EQ(imgforge::jbt::imPromote(out, 100, &im), 10003);
    JbtImage_free(out);
    JbtImage_free(im);
}

}  // namespace
