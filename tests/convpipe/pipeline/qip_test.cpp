// Layered images: rasters to one-layer images and back, pages flattened by the merge
// against pdftoppm's rendering of the same PDF, and the records' tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ipw_state.h"
#include "pipeline/qip.h"
#include "pipeline/sio_engine.h"
#include "sio_fixtures.h"
#include "testsupport.h"

using namespace siotest;

namespace {

// The samples of a raster's channel c as bytes, one per pixel (1-bit: ink 0, else 255).
std::vector<std::uint8_t> samples(IPWState* ipw, Pixr* raster, int c) {
    Pixr* ch = nullptr;
    void* origin = nullptr;
    int32_t w = 0, h = 0, depth = 0, stride = 0;
    pixrGetChannel(ipw, raster, c, &ch);
    pixrGetImageOrigin(ipw, ch, &origin);
    pixrGetWidth(ipw, ch, &w);
    pixrGetHeight(ipw, ch, &h);
    pixrGetDepth(ipw, ch, &depth);
    pixrGetStride(ipw, ch, &stride);
    std::vector<std::uint8_t> out;
    for (int y = 0; y < h; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(static_cast<std::uint8_t*>(origin) + y * stride);
        for (int x = 0; x < w; ++x) {
            const std::uint32_t bit = std::uint32_t(x) * std::uint32_t(depth);
            const std::uint32_t v = (row[bit / 32] >> (32 - depth - bit % 32)) & ((1u << depth) - 1);
            out.push_back(depth == 1 ? (v ? 0 : 255) : std::uint8_t(v));
        }
    }
    return out;
}

struct Raster {
    IPWState* ipw;
    Pixr* r = nullptr;
    explicit Raster(IPWState* s) : ipw(s) {}
    ~Raster() { pixrDestroy(ipw, &r); }
};

// Fills every channel with a pattern that differs per pixel and per channel.
void pattern(IPWState* ipw, Pixr* raster) {
    int32_t channels = 0;
    pixrGetChannelCount(ipw, raster, &channels);
    for (int c = 0; c < channels; ++c) {
        Pixr* ch = nullptr;
        void* origin = nullptr;
        int32_t h = 0, stride = 0;
        pixrGetChannel(ipw, raster, c, &ch);
        pixrGetImageOrigin(ipw, ch, &origin);
        pixrGetHeight(ipw, ch, &h);
        pixrGetStride(ipw, ch, &stride);
        auto* p = static_cast<std::uint8_t*>(origin);
        for (int y = 0; y < h; ++y)
            for (int i = 0; i < stride; ++i) p[y * stride + i] = std::uint8_t((y * 37 + i * 11 + c * 101) ^ (i >> 2));
    }
}

TEST(QipRasters, RasterToLayerAndBackIsExact) {
    testsupport::IpwState ipw;
    struct Case {
        int width, height, depth, channels, model, interleave;
    };
    const Case cases[] = {{37, 5, 1, 1, 5, 0}, {33, 7, 8, 1, 5, 0}, {31, 4, 8, 3, 1, 1}, {17, 3, 8, 3, 1, 0},
                          {64, 2, 1, 1, 5, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " depth " + std::to_string(c.depth) +
                     " channels " + std::to_string(c.channels) + " interleave " + std::to_string(c.interleave));
        Raster in(ipw.st);
        ASSERT_EQ(pixrCreate(ipw.st, c.width, c.height, c.depth, 300 << 16, 200 << 16, 0, c.channels, c.model,
                             nullptr, &in.r),
                  0);
        pattern(ipw.st, in.r);
        QipImage* image = nullptr;
        ASSERT_EQ(convpipe::qip::raster_to_image(ipw.st, in.r, c.interleave, &image), SIO_OK);
        convpipe::qip::ImagePtr own{image};
        ASSERT_EQ(image->layerCount, 1);
        EXPECT_STREQ(image->name, "sio_qip_from_pixr");
        EXPECT_STREQ(image->layers->desc->name, "QIPLAYER1");
        EXPECT_EQ(image->layers->kind, c.depth == 1 ? 7 : 1);
        EXPECT_DOUBLE_EQ(image->xResolution, 300);
        EXPECT_DOUBLE_EQ(image->yResolution, 200);
        Raster out(ipw.st);
        ASSERT_EQ(convpipe::qip::render_to_raster(ipw.st, image, &out.r), SIO_OK);
        int32_t channels = 0, xr = 0, yr = 0;
        pixrGetChannelCount(ipw.st, out.r, &channels);
        pixrGetResolution(ipw.st, out.r, &xr, &yr);
        ASSERT_EQ(channels, c.channels);
        EXPECT_EQ(xr, 300 << 16);
        EXPECT_EQ(yr, 200 << 16);
        for (int k = 0; k < c.channels; ++k)
            EXPECT_EQ(samples(ipw.st, out.r, k), samples(ipw.st, in.r, k)) << "channel " << k;
    }
}

TEST(QipRasters, Tables) {
    int32_t w[4];
    convpipe::qip::white_of_colour(18, w);
    EXPECT_EQ(std::vector<int32_t>(w, w + 3), (std::vector<int32_t>{255, 255, 255}));
    convpipe::qip::white_of_colour(21, w);
    EXPECT_EQ(w[0], 0);
    convpipe::qip::white_of_colour(99, w);
    EXPECT_EQ(std::vector<int32_t>(w, w + 4), (std::vector<int32_t>{255, 128, 128, 0}));
    EXPECT_EQ(convpipe::qip::channels_of_colour(107), 4);
    EXPECT_EQ(convpipe::qip::channels_of_colour(118), 1);
    EXPECT_EQ(convpipe::qip::flag_of_code(12), 131088);
    EXPECT_EQ(convpipe::qip::flag_of_code(10), 16416);
    EXPECT_EQ(convpipe::qip::raster_space_of_colour(118), 1);
    EXPECT_EQ(convpipe::qip::raster_space_of_colour(21), 2);
}

// A layer whose chain cannot be built fails the merge instead of leaving the page.
TEST(QipRasters, UndecodableLayerFailsTheMerge) {
    convpipe::qip::ImagePtr im{convpipe::qip::create_image("bad", 8, 8, 300, 300)};
    convpipe::qip::LayerSpec s;
    s.width = s.height = 8;
    s.row_bytes = 8;
    s.x_res = s.y_res = 300;
    for (int code : {0, -1}) {
        s.compression = code;
        // code 0 with too few bytes for its rows; -1 a chain nothing decodes
        auto* bytes = static_cast<uint8_t*>(std::calloc(1, 16));
        ASSERT_NE(convpipe::qip::add_layer(im.get(), s, bytes, 16), nullptr);
    }
    convpipe::qip::Merge merge;
    EXPECT_EQ(merge.start(im.get(), convpipe::qip::MergeOptions{}), SIO_INTERNAL);
    testsupport::IpwState ipw;
    Pixr* r = nullptr;
    EXPECT_EQ(convpipe::qip::render_to_raster(ipw.st, im.get(), &r), SIO_INTERNAL);
    EXPECT_EQ(r, nullptr);
    SioAttributes a{};
    // 1728 x 1100 at 204 x 98 dpi is taller than wide.
    convpipe::qip::ImagePtr fax{convpipe::qip::create_image("fax", 1728, 1100, 204, 98)};
    convpipe::qip::attributes_of(fax.get(), a);
    EXPECT_EQ(a.orientation, 1);
}

// ---- Flattened pages against pdftoppm ----

struct Pnm {
    int width = 0, height = 0, channels = 0;
    std::vector<std::uint8_t> bytes;
};

Pnm read_pnm(const fs::path& file) {
    const std::vector<unsigned char> b = testsupport::read_file(file);
    Pnm p;
    std::size_t at = 0;
    auto token = [&]() {
        while (at < b.size() && (std::isspace(b[at]) || b[at] == '#')) {
            if (b[at] == '#')
                while (at < b.size() && b[at] != '\n') ++at;
            else
                ++at;
        }
        std::string t;
        while (at < b.size() && !std::isspace(b[at])) t += char(b[at++]);
        return t;
    };
    const std::string magic = token();
    p.channels = magic == "P6" ? 3 : 1;
    p.width = std::stoi(token());
    p.height = std::stoi(token());
    if (magic != "P4") token();  // a bitmap has no maximum value
    ++at;
    p.bytes.assign(b.begin() + std::ptrdiff_t(at), b.end());
    return p;
}

double rmse(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return 1e9;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = (double(a[i]) - double(b[i])) / 255.0;
        sum += d * d;
    }
    return std::sqrt(sum / double(a.size()));
}

struct QipPages : ::testing::Test {
    static void SetUpTestSuite() { fixtures(); }
};

TEST_F(QipPages, FlattenedLikePdftoppm) {
    IMGF_REQUIRE_JUDGE("pdftoppm");
    struct Case {
        const char* file;
        bool colour;
    };
    // pdftoppm places a 1-bit image's edges a pixel off here and there (8 % of a checkerboard
    // at its own resolution); the Group 4 page is judged by pdfimages below.
    std::vector<Case> cases = {{"two_res.pdf", false}, {"img2pdf_png.pdf", false}, {"img2pdf_jpeg.pdf", true},
                               {"flate_dct.pdf", true},  {"masked.pdf", false}, {"stencil.pdf", true},
                               {"stencil_g4.pdf", true},  {"grey_rgb.pdf", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Source src(fixtures() / c.file);
        ASSERT_TRUE(src.ok());
        Page page(src, 1);
        Pixr* raster = nullptr;
        ASSERT_EQ(page.page->ops.getPixr(page.page->pageState, &raster), SIO_OK);
        QipImage* im = page.image();
        const long dpi = std::lround(im->xResolution);
        const fs::path out = fixtures() / (std::string("ppm_") + c.file);
        ASSERT_EQ(testsupport::run("pdftoppm -aa no -aaVector no -r " + std::to_string(dpi) + (c.colour ? "" : " -gray") +
                                   " -singlefile " + (fixtures() / c.file).string() + " " + out.string()),
                  0);
        const Pnm want = read_pnm(out.string() + (c.colour ? ".ppm" : ".pgm"));
        IPWState* ipw = src.st.s->ipw;
        int32_t w = 0, h = 0, channels = 0;
        pixrGetWidth(ipw, raster, &w);
        pixrGetHeight(ipw, raster, &h);
        pixrGetChannelCount(ipw, raster, &channels);
        ASSERT_EQ(w, want.width);
        ASSERT_EQ(h, want.height);
        ASSERT_EQ(channels, want.channels);
        std::vector<std::uint8_t> got;
        if (channels == 1) {
            got = samples(ipw, raster, 0);
        } else {
            const auto r = samples(ipw, raster, 0), g = samples(ipw, raster, 1), b = samples(ipw, raster, 2);
            for (std::size_t i = 0; i < r.size(); ++i) got.insert(got.end(), {r[i], g[i], b[i]});
        }
        EXPECT_LE(rmse(got, want.bytes), 0.05);
    }
}

// 1-bit pages rendered (Group 4 from img2pdf and under ASCII85 armour, JBIG2 from the
// engine's writer with its globals) against poppler's own decoding of their streams.
TEST_F(QipPages, BilevelPagesEqualPdfimages) {
    IMGF_REQUIRE_JUDGE("pdfimages");
    for (const fs::path& file : {fixtures() / "img2pdf_g4.pdf", fixtures() / "a85_g4.pdf",
                                 testsupport::source_dir() / "tests/fuzz/seeds/siosource/jbig2-ours-page.pdf"}) {
        SCOPED_TRACE(file.filename().string());
        Source src(file);
        ASSERT_TRUE(src.ok());
        Page page(src, 1);
        Pixr* raster = nullptr;
        ASSERT_EQ(page.page->ops.getPixr(page.page->pageState, &raster), SIO_OK);
        const fs::path out = fixtures() / ("bits_" + file.stem().string());
        ASSERT_EQ(testsupport::run("pdfimages -f 1 -l 1 " + file.string() + " " + out.string()), 0);
        const Pnm want = read_pnm(out.string() + "-000.pbm");
        const std::vector<std::uint8_t> got = samples(src.st.s->ipw, raster, 0);
        ASSERT_EQ(got.size(), std::size_t(want.width) * std::size_t(want.height));
        // PBM: 1 is black, rows padded to bytes.
        std::size_t differ = 0;
        const std::size_t row = (std::size_t(want.width) + 7) / 8;
        for (int y = 0; y < want.height; ++y)
            for (int x = 0; x < want.width; ++x) {
                const bool black = (want.bytes[std::size_t(y) * row + std::size_t(x) / 8] >> (7 - x % 8)) & 1;
                differ += (got[std::size_t(y) * std::size_t(want.width) + std::size_t(x)] == 0) != black;
            }
        EXPECT_EQ(differ, 0u);
    }
}

// A 1-bit image over the right half of a grey one: the page is 8-bit grey, its left half
// the grey image and its right half the 1-bit one, each as pdfimages decodes it (pdftoppm
// would place the 1-bit image's edges a pixel off).
TEST_F(QipPages, OneBitImageOverGrey) {
    IMGF_REQUIRE_JUDGE("pdfimages");
    const fs::path file = fixtures() / "grey_g4.pdf", out = fixtures() / "grey_g4";
    Source src(file);
    ASSERT_TRUE(src.ok());
    Page page(src, 1);
    Pixr* raster = nullptr;
    ASSERT_EQ(page.page->ops.getPixr(page.page->pageState, &raster), SIO_OK);
    IPWState* ipw = src.st.s->ipw;
    int32_t depth = 0;
    pixrGetDepth(ipw, raster, &depth);
    EXPECT_EQ(depth, 8);
    ASSERT_EQ(testsupport::run("pdfimages -f 1 -l 1 " + file.string() + " " + out.string()), 0);
    // pdfimages writes the Flate grey image as a PPM whose three samples are equal.
    const Pnm grey = read_pnm(out.string() + "-000.ppm"), bits = read_pnm(out.string() + "-001.pbm");
    ASSERT_EQ(grey.width, 40);
    ASSERT_EQ(grey.channels, 3);
    ASSERT_EQ(bits.width, 20);
    std::vector<std::uint8_t> want;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            want.push_back(x < 20 ? grey.bytes[std::size_t(y * 40 + x) * 3]
                                  : ((bits.bytes[std::size_t(y * 3 + (x - 20) / 8)] >> (7 - (x - 20) % 8)) & 1 ? 0 : 255));
    EXPECT_EQ(samples(ipw, raster, 0), want);
}

// 1-bit samples under /Decode [1 0] are black where 1: alone (a 1-bit page), over a grey
// image (widened) and decoded from Group 4, each equal to pdfimages' decoding of the first
// page's image, which applies the decode array; 8-bit ones are turned over.
TEST_F(QipPages, InvertedDecodeBits) {
    IMGF_REQUIRE_JUDGE("pdfimages");
    const fs::path file = fixtures() / "decode_bits.pdf", out = fixtures() / "decode_bits";
    ASSERT_EQ(testsupport::run("pdfimages -f 1 -l 1 " + file.string() + " " + out.string()), 0);
    const Pnm bits = read_pnm(out.string() + "-000.pbm");
    ASSERT_EQ(bits.width, 40);
    std::vector<std::uint8_t> want;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) want.push_back((bits.bytes[std::size_t(y * 5 + x / 8)] >> (7 - x % 8)) & 1 ? 0 : 255);
    Source src(file);
    ASSERT_TRUE(src.ok());
    for (int n : {1, 2, 3}) {
        SCOPED_TRACE("page " + std::to_string(n));
        Page page(src, n);
        Pixr* raster = nullptr;
        ASSERT_EQ(page.page->ops.getPixr(page.page->pageState, &raster), SIO_OK);
        EXPECT_EQ(samples(src.st.s->ipw, raster, 0), want);
    }
    // The grey page stores 255 - v of the ramp the other fixtures draw; pdfimages applies
    // the array (as a PPM of three equal samples).
    Page page(src, 4);
    Pixr* raster = nullptr;
    ASSERT_EQ(page.page->ops.getPixr(page.page->pageState, &raster), SIO_OK);
    ASSERT_EQ(testsupport::run("pdfimages -f 4 -l 4 " + file.string() + " " + out.string() + "_grey"), 0);
    const Pnm decoded = read_pnm(out.string() + "_grey-000.ppm");
    ASSERT_EQ(decoded.bytes.size(), 40u * 30u * 3u);
    std::vector<std::uint8_t> shown;
    for (std::size_t k = 0; k < decoded.bytes.size(); k += 3) shown.push_back(decoded.bytes[k]);
    EXPECT_EQ(shown[1], 6);
    EXPECT_EQ(samples(src.st.s->ipw, raster, 0), shown);
}

TEST_F(QipPages, DecompressAndRelayer) {
    Source src(fixtures() / "two_res.pdf");
    Page page(src, 1);
    QipImage* im = page.image();
    ASSERT_NE(im, nullptr);
    IPWState* ipw = src.st.s->ipw;
    // Only 1-bit layers asked: the Flate and JPEG layers are copied with their bytes.
    QipImage* same = nullptr;
    ASSERT_EQ(convpipe::qip::decompress(ipw, im, true, false, false, 1, &same), SIO_OK);
    convpipe::qip::ImagePtr own_same{same};
    ASSERT_EQ(same->layerCount, 2);
    EXPECT_STREQ(same->name, "sio_qip_decompress");
    const QipLayer* jpeg = same->layers->next;
    EXPECT_EQ(jpeg->desc->compression, 1);
    EXPECT_EQ(std::vector<uint8_t>(jpeg->data, jpeg->data + jpeg->dataSize),
              std::vector<uint8_t>(im->layers->next->data, im->layers->next->data + im->layers->next->dataSize));
    EXPECT_STREQ(jpeg->desc->name, "QIPLAYER2");
    // Deeper layers decoded: both uncompressed, in place, at their own resolutions.
    QipImage* plain = nullptr;
    ASSERT_EQ(convpipe::qip::decompress(ipw, im, true, true, false, 1, &plain), SIO_OK);
    convpipe::qip::ImagePtr own_plain{plain};
    for (const QipLayer* l = plain->layers; l != nullptr; l = l->next) EXPECT_EQ(l->desc->compression, 0);
    EXPECT_EQ(plain->layers->next->x, im->layers->next->x);
    EXPECT_EQ(plain->layers->next->dataSize, 100u * 60u);
    EXPECT_DOUBLE_EQ(plain->layers->next->desc->xResolution, 200);
    QipImage* one = nullptr;
    ASSERT_EQ(convpipe::qip::relayer(ipw, im, &one), SIO_OK);
    convpipe::qip::ImagePtr own_one{one};
    ASSERT_EQ(one->layerCount, 1);
    EXPECT_EQ(one->layers->width, im->width);
    // The one layer is the merged page.
    Raster a(ipw), c(ipw);
    ASSERT_EQ(convpipe::qip::render_to_raster(ipw, im, &a.r), SIO_OK);
    ASSERT_EQ(convpipe::qip::render_to_raster(ipw, one, &c.r), SIO_OK);
    EXPECT_EQ(samples(ipw, c.r, 0), samples(ipw, a.r, 0));
}

TEST_F(QipPages, StencilMaskWithItsFill) {
    Source src(fixtures() / "stencil.pdf");
    Page page(src, 1);
    ASSERT_NE(page.image(), nullptr);
    const QipLayer* l = page.image()->layers->next;
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->kind, 3);
    EXPECT_EQ(l->fillColour, 18);
    EXPECT_EQ(l->fill[0], 255);
    EXPECT_EQ(l->fill[1], 0);
}

}  // namespace
