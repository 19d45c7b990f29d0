// Colour conversions of the TIFF library: RGB rasters into the three Lab encodings equal a
// NumPy model of the fixed-point tables and lie near lcms2's Lab of the source; single
// colours at the edges that matter; the raster conversion's repacking against a plain
// per-byte model, its grey ITULab lightness and its refusals.
#include <gtest/gtest.h>

#include <cstring>

#include "iolib/tifffx/tfx_lab.h"
#include "ipw_state.h"
#include "testsupport.h"
#include "tfx_fixture.h"
#include "tfxpixr.h"

using namespace convpipe::tfx;
using tfxtest::PixrFree;
using tfxtest::PixrPtr;
namespace fs = std::filesystem;

namespace {

PixrPtr make_raster(IPWState* st, int32_t width, int32_t height, int32_t channels, int32_t depth = 8) {
    Pixr* p = nullptr;
    EXPECT_EQ(pixrCreateClearFrame(st, width, height, depth, 300 << 16, 300 << 16, 32, channels,
                                   channels == 3 ? 1 : 5, nullptr, &p),
              0);
    return PixrPtr(p, PixrFree{st});
}

// Row y of channel c as its memory holds it (the raster's word order).
uint8_t* row_of(IPWState* st, Pixr* raster, int c, int32_t y) {
    Pixr* ch = raster;
    int32_t count = 0;
    pixrGetChannelCount(st, raster, &count);
    if (count > 1) pixrGetChannel(st, raster, c, &ch);
    void* origin = nullptr;
    int32_t stride = 0;
    pixrGetImageOrigin(st, ch, &origin);
    pixrGetStride(st, ch, &stride);
    return static_cast<uint8_t*>(origin) + std::ptrdiff_t(y) * stride;
}

// Pixel x of an 8-bit row in file order.
uint8_t& sample(uint8_t* row, uint32_t x) { return row[x ^ 3]; }

const TfxLibrary& library() {
    static tfxtest::LibraryPtr lib = tfxtest::make_library();
    return *lib;
}
TfxLibrary* lib() { return const_cast<TfxLibrary*>(&library()); }

const LabRanges plain_ranges = {0, 100, -128, 127, -128, 127};

TEST(TfxLab, RgbRastersEqualTheModelAndLcms) {
    IMGF_REQUIRE_JUDGE("transicc");
    testsupport::IpwState s;
    testsupport::TempDir dir;
    constexpr int32_t w = 64, h = 64;  // 4096 colours spread over the cube, white and black
    std::vector<uint8_t> rgb(size_t(w * h * 3));
    for (size_t k = 0; k < size_t(w * h); ++k) {
        rgb[3 * k] = uint8_t(k * 37 % 256);
        rgb[3 * k + 1] = uint8_t((k * 101 + 7) % 256);
        rgb[3 * k + 2] = uint8_t((k * 211 + 13) % 256);
    }
    std::fill(rgb.begin(), rgb.begin() + 3, uint8_t(255));
    std::fill(rgb.begin() + 3, rgb.begin() + 6, uint8_t(0));
    const auto ppm = [](const std::vector<uint8_t>& px) {
        const std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
        std::vector<unsigned char> out(head.begin(), head.end());
        out.insert(out.end(), px.begin(), px.end());
        return out;
    };
    testsupport::write_file(dir / "src.ppm", ppm(rgb));
    struct Case {
        const char* what;
        uint32_t op;
        LabRanges itu;
        const char* model_args;
        double worst;  // the largest distance the case's encoding allows
    } cases[] = {
        // CIELab holds whole units of a* and b*, which the final shift truncates: up to 1
        // each, and 0.4 of L*, before any other error.
        {"CIELab", convert_to_cielab, default_itu_ranges(), "1", 1.7},
        {"ICCLab", convert_to_icclab, default_itu_ranges(), "2", 1.5},
        {"ITULab, T.42 ranges", convert_to_itulab, default_itu_ranges(), "3", 1.5},
        {"ITULab, own ranges", convert_to_itulab, {0, 100, -90, 100, -110, 100}, "3 0 100 -90 100 -110 100", 1.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PixrPtr r = make_raster(s.st, w, h, 3);
        for (int32_t y = 0; y < h; ++y)
            for (int ch = 0; ch < 3; ++ch)
                for (uint32_t x = 0; x < uint32_t(w); ++x)
                    sample(row_of(s.st, r.get(), ch, y), x) = rgb[size_t((y * w + int32_t(x)) * 3 + ch)];
        ASSERT_EQ(convert_raster(s.st, lib(), c.itu, r.get(), c.op, 0, uint32_t(h)), 0);
        std::vector<uint8_t> lab(rgb.size());
        for (int32_t y = 0; y < h; ++y)
            for (int ch = 0; ch < 3; ++ch)
                for (uint32_t x = 0; x < uint32_t(w); ++x)
                    lab[size_t((y * w + int32_t(x)) * 3 + ch)] = sample(row_of(s.st, r.get(), ch, y), x);
        testsupport::write_file(dir / "ours.ppm", ppm(lab));
        const tfxtest::LabVerdict v = tfxtest::lab_model("to-lab " + (dir / "src.ppm").string() + " " +
                                                         (dir / "ours.ppm").string() + " " + c.model_args);
        EXPECT_EQ(v.differing, 0) << v.said;
        EXPECT_GT(v.judged, 3000) << v.said;
        RecordProperty(std::string("delta_e_") + std::to_string(&c - cases), std::to_string(v.delta_e));
        EXPECT_LE(v.delta_e, c.worst) << v.said;
    }
}

TEST(TfxLab, SingleColoursAtTheirEdges) {
    const LabRanges t42 = default_itu_ranges();
    struct Case {
        const char* what;
        int kind;
        uint8_t rgb[3];
        uint8_t lab[3];  // expected samples
    } cases[] = {
        {"white, CIELab", lab_cie, {255, 255, 255}, {255, 0, 0}},
        {"black, CIELab", lab_cie, {0, 0, 0}, {0, 0, 0}},
        {"white, ICCLab", lab_icc, {255, 255, 255}, {255, 128, 128}},
        // T.42: a* 0 sits at 21760 / 43350 of the range, b* 0 at 19200 / 51000.
        {"white, ITULab", lab_itu, {255, 255, 255}, {255, 128, 96}},
        {"grey of L* 50, ITULab", lab_itu, {119, 119, 119}, {128, 128, 96}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t lab[3] = {1, 1, 1}, back[3] = {1, 1, 1};
        rgb_colour_to_lab(c.kind, t42, c.rgb, lab);
        EXPECT_EQ(std::vector<uint8_t>(lab, lab + 3), std::vector<uint8_t>(c.lab, c.lab + 3));
        lab_colour_to_rgb(c.kind, t42, lab, back);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(back[k], c.rgb[k], 1) << "channel " << k;
    }
    // The raster path agrees at white both ways.
    testsupport::IpwState s;
    PixrPtr r = make_raster(s.st, 5, 1, 3);
    for (int ch = 0; ch < 3; ++ch) std::memset(row_of(s.st, r.get(), ch, 0), 255, 8);
    ASSERT_EQ(convert_raster(s.st, lib(), t42, r.get(), convert_to_cielab, 0, 1), 0);
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(sample(row_of(s.st, r.get(), ch, 0), 4), ch ? 0 : 255) << ch;
    ASSERT_EQ(convert_raster(s.st, lib(), t42, r.get(), convert_from_cielab, 0, 1), 0);
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(sample(row_of(s.st, r.get(), ch, 0), 4), 255) << ch;
}

// The repacking bits against a per-byte model: the three channels' rows as one stream,
// either all of channel 0's rows then 1's and 2's, or pixel-interleaved.
TEST(TfxLab, RepackingBitsMoveBytesAsTheModelSays) {
    testsupport::IpwState s;
    constexpr uint32_t w = 37, h = 5;
    const auto value = [](int c, uint32_t x, uint32_t y) { return uint8_t(c * 80 + x * 2 + y * 50 + 1); };
    for (uint32_t keep : {0u, uint32_t(convert_keep_word_order)}) {
        // with keep the bytes are taken as memory holds them, else in file order
        const auto at = [keep](uint32_t x) { return keep ? x : x ^ 3; };
        for (uint32_t op : {uint32_t(convert_interleave), uint32_t(convert_deinterleave)}) {
            SCOPED_TRACE(std::string(op == convert_interleave ? "interleave" : "deinterleave") +
                         (keep ? ", word order kept" : ""));
            PixrPtr r = make_raster(s.st, int32_t(w), int32_t(h), 3);
            for (int c = 0; c < 3; ++c)
                for (uint32_t y = 0; y < h; ++y)
                    for (uint32_t x = 0; x < w; ++x) row_of(s.st, r.get(), c, int32_t(y))[at(x)] = value(c, x, y);
            std::vector<uint8_t> planes, pixels;  // the two stream forms of the source
            for (int c = 0; c < 3; ++c)
                for (uint32_t y = 0; y < h; ++y)
                    for (uint32_t x = 0; x < w; ++x) planes.push_back(value(c, x, y));
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x)
                    for (int c = 0; c < 3; ++c) pixels.push_back(value(c, x, y));
            ASSERT_EQ(convert_raster(s.st, lib(), plain_ranges, r.get(), op | keep, 0, h), 0);
            // interleave lays the pixel stream over the channels; deinterleave reads the
            // planes stream as pixels and gives back its planes.
            std::vector<uint8_t> want;
            if (op == convert_interleave) {
                want = pixels;
            } else {
                const size_t n = size_t(w) * h;
                for (int c = 0; c < 3; ++c)
                    for (size_t k = 0; k < n; ++k) want.push_back(planes[3 * k + size_t(c)]);
            }
            std::vector<uint8_t> got;
            for (int c = 0; c < 3; ++c)
                for (uint32_t y = 0; y < h; ++y)
                    for (uint32_t x = 0; x < w; ++x) got.push_back(row_of(s.st, r.get(), c, int32_t(y))[at(x)]);
            EXPECT_EQ(got, want);
            // The other bit undoes it.
            const uint32_t undo = op == convert_interleave ? convert_deinterleave : convert_interleave;
            ASSERT_EQ(convert_raster(s.st, lib(), plain_ranges, r.get(), undo | keep, 0, h), 0);
            got.clear();
            for (int c = 0; c < 3; ++c)
                for (uint32_t y = 0; y < h; ++y)
                    for (uint32_t x = 0; x < w; ++x) got.push_back(row_of(s.st, r.get(), c, int32_t(y))[at(x)]);
            EXPECT_EQ(got, planes);
        }
    }
}

TEST(TfxLab, GreyLightnessAndRefusals) {
    testsupport::IpwState s;
    struct Case {
        const char* what;
        uint32_t op;
        LabRanges ranges;
        uint8_t in[4], out[4];
    } cases[] = {
        {"to ITULab, 0 to 100", convert_to_itulab, default_itu_ranges(), {0, 77, 128, 255}, {0, 77, 128, 255}},
        {"from ITULab, 0 to 100", convert_from_itulab, default_itu_ranges(), {0, 77, 128, 255}, {0, 77, 128, 255}},
        // L = g x 100 / 255 clamped to 20..80, then over the range by 256
        {"to ITULab, 20 to 80", convert_to_itulab, {20, 80, -85, 85, -75, 125}, {0, 51, 128, 255}, {0, 0, 128, 255}},
        {"from ITULab, 20 to 80", convert_from_itulab, {20, 80, -85, 85, -75, 125}, {0, 51, 128, 255}, {51, 81, 127, 204}},
        {"CIELab on one channel does nothing", convert_from_cielab, default_itu_ranges(), {0, 1, 2, 3}, {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PixrPtr r = make_raster(s.st, 4, 2, 1);
        for (uint32_t x = 0; x < 4; ++x) sample(row_of(s.st, r.get(), 0, 1), x) = c.in[x];
        ASSERT_EQ(convert_raster(s.st, lib(), c.ranges, r.get(), c.op, 1, 5), 0);  // rows cut to the raster
        for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(sample(row_of(s.st, r.get(), 0, 1), x), c.out[x]) << "pixel " << x;
    }
    PixrPtr rgb4 = make_raster(s.st, 4, 2, 3, 4);
    EXPECT_EQ(convert_raster(s.st, lib(), plain_ranges, rgb4.get(), convert_from_cielab, 0, 2), 6);
    EXPECT_EQ(convert_raster(nullptr, lib(), plain_ranges, rgb4.get(), convert_from_cielab, 0, 2), 12);
    EXPECT_EQ(convert_raster(s.st, lib(), plain_ranges, nullptr, convert_from_cielab, 0, 2), 2);
}

}  // namespace
