// The interleave line kernels on the vector unit against the scalar loops, and both against
// the NumPy layout model (layoutops_model.py): 8-bit samples of three and four parts, to
// pixel and to scanline order, at every tail width and from starts 0 to 3 bytes past
// alignment; bytes past the line stay untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codecs/interleave.h"
#include "ipshared/i_vector.h"
#include "testsupport.h"

namespace {

using Bytes = std::vector<unsigned char>;
using convpipe::ip::VectorUnit;

constexpr std::size_t model_pixels = 2481;
constexpr std::size_t guard = 64;

TEST(InterleaveKernel, VectorAndScalarUnitsMatchTheModelAtEveryTail) {
    std::vector<VectorUnit> units{VectorUnit::scalar};
    if (convpipe::ip::avx2_usable()) units.push_back(VectorUnit::avx2);
    const std::string model =
        (testsupport::source_dir() / "tests/imgforge/codecs/layoutops_model.py").string();
    for (unsigned parts : {3u, 4u}) {
        testsupport::TempDir dir;
        ASSERT_EQ(testsupport::run(testsupport::python() + " " + model + " interleave 8 " +
                                   std::to_string(parts) + " " + std::to_string(model_pixels) + " 1 " +
                                   std::to_string(parts) + " " + dir.path().string()),
                  0);
        // One line: the parts' lines one after another, and the pixel-order line. A prefix
        // of w pixels of each part is the case of width w.
        const Bytes scan = testsupport::read_file(dir / "scan.bin");
        const Bytes pixel = testsupport::read_file(dir / "pixel.bin");
        ASSERT_EQ(scan.size(), parts * model_pixels);
        ASSERT_EQ(pixel.size(), parts * model_pixels);
        for (std::size_t w : {1, 7, 8, 15, 16, 31, 33, 63, 65, 257, 2481})
            for (std::size_t shift = 0; shift < 4; ++shift)
                for (VectorUnit unit : units) {
                    SCOPED_TRACE(std::to_string(parts) + " parts, width " + std::to_string(w) + " shift " +
                                 std::to_string(shift) + (unit == VectorUnit::avx2 ? " avx2" : " scalar"));
                    std::size_t offsets[4];
                    for (unsigned c = 0; c < parts; ++c) offsets[c] = c * w;
                    Bytes planes(shift + parts * w), want_planes(parts * w);
                    for (unsigned c = 0; c < parts; ++c)
                        for (std::size_t j = 0; j < w; ++j) {
                            planes[shift + c * w + j] = scan[c * model_pixels + j];
                            want_planes[c * w + j] = scan[c * model_pixels + j];
                        }
                    const Bytes want_pixels(pixel.begin(), pixel.begin() + long(parts * w));

                    Bytes out(shift + parts * w + guard, 0xEE);
                    imgforge::interleave_to_pixel(planes.data() + shift, offsets, parts, w, 8,
                                                  out.data() + shift, parts * w, unit);
                    EXPECT_TRUE(std::equal(want_pixels.begin(), want_pixels.end(), out.begin() + long(shift)));
                    EXPECT_EQ(std::count(out.begin() + long(shift + parts * w), out.end(), 0xEE), long(guard));

                    Bytes src(shift + parts * w);
                    std::copy(want_pixels.begin(), want_pixels.end(), src.begin() + long(shift));
                    Bytes back(shift + parts * w + guard, 0xEE);
                    imgforge::interleave_to_scanline(src.data() + shift, offsets, parts, w, 8,
                                                     back.data() + shift, parts * w, unit);
                    EXPECT_TRUE(std::equal(want_planes.begin(), want_planes.end(), back.begin() + long(shift)));
                    EXPECT_EQ(std::count(back.begin() + long(shift + parts * w), back.end(), 0xEE), long(guard));
                }
    }
}

// Lines written anywhere hold what the offsets form writes, on both units, for the packed,
// word and whole-byte depths and the part counts with and without a vector kernel; the
// bytes around each line stay untouched.
TEST(InterleaveKernel, SeparateLinesMatchTheOffsetForm) {
    std::vector<VectorUnit> units{VectorUnit::scalar};
    if (convpipe::ip::avx2_usable()) units.push_back(VectorUnit::avx2);
    for (unsigned depth : {1u, 2u, 4u, 8u, 12u, 16u, 32u})
        for (unsigned parts : {1u, 3u, 4u, 5u})
            for (std::size_t w : {1, 15, 16, 31, 32, 33, 47, 64, 97, 1000})
                for (VectorUnit vector : units) {
                    SCOPED_TRACE(std::to_string(depth) + " bits, " + std::to_string(parts) + " parts, width " +
                                 std::to_string(w) + (vector == VectorUnit::avx2 ? " avx2" : " scalar"));
                    // Lines of 9 to 15 bits are whole 16-bit words.
                    const std::size_t unit = depth > 8 && depth < 16 ? 16 : 8;
                    const std::size_t line = (w * depth + unit - 1) / unit * (unit / 8);
                    const std::size_t in_bytes = (parts * w * depth + unit - 1) / unit * (unit / 8);
                    Bytes in(in_bytes);
                    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(i * 151 + i / 7 + 13);
                    std::size_t offsets[5];
                    for (unsigned c = 0; c < parts; ++c) offsets[c] = c * line;
                    Bytes want(parts * line, 0xEE);
                    imgforge::interleave_to_scanline(in.data(), offsets, parts, w, depth, want.data(), want.size(),
                                                     vector);
                    // Each line between guards, in reverse order, so no line follows the last.
                    const std::size_t slot = guard + line + guard;
                    Bytes lines(parts * slot, 0xEE);
                    unsigned char* outs[5];
                    for (unsigned c = 0; c < parts; ++c) outs[c] = lines.data() + (parts - 1 - c) * slot + guard;
                    imgforge::interleave_to_planes(in.data(), outs, parts, w, depth, vector);
                    for (unsigned c = 0; c < parts; ++c) {
                        EXPECT_TRUE(std::equal(want.begin() + long(c * line), want.begin() + long((c + 1) * line),
                                               outs[c]))
                            << "part " << c;
                        EXPECT_EQ(std::count(outs[c] - guard, outs[c], 0xEE), long(guard)) << "part " << c;
                        EXPECT_EQ(std::count(outs[c] + line, outs[c] + line + guard, 0xEE), long(guard)) << "part " << c;
                    }
                }
}

}  // namespace
