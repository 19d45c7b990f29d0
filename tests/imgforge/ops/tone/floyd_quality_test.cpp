// floyd's two-level diffusion beside Leptonica's binary dither (pixDitherToBinary) on two
// grey corpus scans, a grey page made from the colour scan and one drawn from a bilevel
// scan: the mean of every 16 x 16 tile stays within 8 of the input's, and the output seen
// through a 5 x 5 box blur is as close to the input (PSNR) as Leptonica's, within 0.5 dB.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>
#include <string>
#include <vector>

#ifdef HAVE_LEPTONICA
#include <leptonica/allheaders.h>
#endif

#include "corpus_jpeg.h"
#include "optest.h"
#include "qeng_color.h"
#include "testsupport.h"

namespace {

using optest::Bytes;

struct Grey {
    int width = 0, height = 0;
    Bytes pixels;
};

// A JPEG scan decoded to grey.
Grey read_grey(const std::string& name) {
    testsupport::JpegPage j = testsupport::read_corpus_jpeg(name, true);
    return Grey{j.width, j.height, std::move(j.pixels)};
}

// The bilevel scan feyn.tif drawn as a grey page (blurred ink, a ramp and noise) by the
// binarizer tests' page maker, a 1400 x 1400 piece of it.
Grey degraded_page() {
    Grey g;
    testsupport::TempDir dir;
    const std::string maker = (testsupport::source_dir() / "tests/convpipe/suppliers/voveru/page_maker.py").string();
    const std::string command = testsupport::python() + " " + maker + " degrade " +
                                (testsupport::corpus_dir() / "feyn.tif").string() + " 136 " + (dir / "page").string() +
                                " " + (dir / "truth").string() + " 400 600 1400 1400";
    if (testsupport::run(command) != 0) return g;
    const Bytes file = testsupport::read_file(dir / "page");
    if (file.size() < 8) return g;
    std::int32_t wh[2];
    std::memcpy(wh, file.data(), 8);
    g.width = wh[0];
    g.height = wh[1];
    g.pixels.assign(file.begin() + 8, file.end());
    if (g.pixels.size() != std::size_t(g.width) * std::size_t(g.height)) g = Grey{};
    return g;
}

// The worst difference between the mean of a 16 x 16 tile of a and of b.
double worst_tile(const Grey& a, const Bytes& b) {
    double worst = 0;
    for (int ty = 0; ty + 16 <= a.height; ty += 16)
        for (int tx = 0; tx + 16 <= a.width; tx += 16) {
            long sa = 0, sb = 0;
            for (int y = ty; y < ty + 16; ++y)
                for (int x = tx; x < tx + 16; ++x) {
                    const std::size_t i = std::size_t(y) * std::size_t(a.width) + std::size_t(x);
                    sa += a.pixels[i];
                    sb += b[i];
                }
            worst = std::max(worst, std::fabs(double(sa - sb)) / 256.0);
        }
    return worst;
}

// PSNR of b's 5 x 5 box blur (edges repeated) against a.
double blurred_psnr(const Grey& a, const Bytes& b) {
    double sq = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            int sum = 0;
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx) {
                    const int yy = std::clamp(y + dy, 0, a.height - 1), xx = std::clamp(x + dx, 0, a.width - 1);
                    sum += b[std::size_t(yy) * std::size_t(a.width) + std::size_t(xx)];
                }
            const double d = sum / 25.0 - a.pixels[std::size_t(y) * std::size_t(a.width) + std::size_t(x)];
            sq += d * d;
        }
    return 10 * std::log10(255.0 * 255.0 / (sq / (double(a.width) * a.height)));
}

class FloydQuality : public optest::EngineTest {};

TEST_F(FloydQuality, BesideLeptonicasBinaryDither) {
    IMGF_REQUIRE_CORPUS();
#ifndef HAVE_LEPTONICA
    FAIL() << "Leptonica (libleptonica-dev) is missing: it judges the error diffusion's quality";
#else
    for (const char* name : {"lucasta.047.jpg", "w91frag.jpg", "1555.007.jpg", "feyn.tif degraded"}) {
        SCOPED_TRACE(name);
        const Grey g = std::string(name) == "feyn.tif degraded" ? degraded_page() : read_grey(name);
        ASSERT_GT(g.width, 0);
        QEngGenericHeader h = optest::raster(8, 1, unsigned(g.width), unsigned(g.height));
        h.photometry = QENG_COLOR_GRAY_LINEAR;
        const optest::Outcome r = optest::run(optest::Op("floyd"), optest::Input{optest::hs(h), g.pixels}, 0);
        ASSERT_TRUE(r.ok()) << r.message;
        ASSERT_EQ(r.rows().size(), g.pixels.size());

        PIX* pix = pixCreate(g.width, g.height, 8);
        l_uint32* data = pixGetData(pix);
        const l_int32 wpl = pixGetWpl(pix);
        for (int y = 0; y < g.height; ++y)
            for (int x = 0; x < g.width; ++x)
                SET_DATA_BYTE(data + y * wpl, x, g.pixels[std::size_t(y) * std::size_t(g.width) + std::size_t(x)]);
        PIX* bits = pixDitherToBinary(pix);
        ASSERT_NE(bits, nullptr);
        Bytes lept(g.pixels.size());
        const l_uint32* bd = pixGetData(bits);
        const l_int32 bwpl = pixGetWpl(bits);
        for (int y = 0; y < g.height; ++y)
            for (int x = 0; x < g.width; ++x)
                lept[std::size_t(y) * std::size_t(g.width) + std::size_t(x)] = GET_DATA_BIT(bd + y * bwpl, x) ? 0 : 255;
        pixDestroy(&bits);
        pixDestroy(&pix);

        EXPECT_LE(worst_tile(g, r.rows()), 8.0);
        const double ours = blurred_psnr(g, r.rows()), theirs = blurred_psnr(g, lept);
        EXPECT_GE(ours, theirs - 0.5) << "ours " << ours << " dB, Leptonica's " << theirs << " dB";
        std::printf("%s: worst tile %.2f, PSNR ours %.2f dB, Leptonica %.2f dB (worst tile %.2f)\n", name,
                    worst_tile(g, r.rows()), ours, theirs, worst_tile(g, lept));
    }
#endif
}

}  // namespace
