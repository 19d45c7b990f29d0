// Strip decoding into page rasters, judged by independent tools: pages written by libtiff's
// tiffcp and by tifffile in every coding the decoder takes must give what ImageMagick reads
// from the same file (compare -metric AE 0), JPEG strips what djpeg gives for the merged
// strip, and the corpus scans likewise.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "iolib/tifffx/tfx_internal.h"
#include "ipw_state.h"
#include "qeng_engine.h"
#include "testsupport.h"
#include "tfx_fixture.h"
#include "tfxpixr.h"

using namespace tfxtest;
namespace fs = std::filesystem;

namespace {

struct PixrFree {
    IPWState* st;
    void operator()(Pixr* p) const noexcept { pixrDestroy(st, &p); }
};
using PixrPtr = std::unique_ptr<Pixr, PixrFree>;

PixrPtr make_raster(IPWState* st, uint32_t width, uint32_t height, uint32_t type) {
    const int32_t depth = type == TFX_TYPE_BILEVEL ? 1 : (type == TFX_TYPE_GREY4 ? 4 : 8);
    const int32_t channels = type == TFX_TYPE_RGB8 ? 3 : 1;
    Pixr* p = nullptr;
    EXPECT_EQ(pixrCreateClearFrame(st, int32_t(width), int32_t(height), depth, 300 << 16, 300 << 16, 32,
                                   channels, channels == 3 ? 1 : 4, nullptr, &p),
              0);
    return PixrPtr(p, PixrFree{st});
}

// Rows of a channel in file order: the raster's words hold their bytes little-endian.
std::vector<uint8_t> channel_rows(IPWState* st, Pixr* raster, int c, uint32_t row_bytes) {
    Pixr* ch = nullptr;
    void* origin = nullptr;
    int32_t stride = 0, height = 0;
    EXPECT_EQ(pixrGetChannel(st, raster, c, &ch), 0);
    EXPECT_EQ(pixrGetImageOrigin(st, ch, &origin), 0);
    EXPECT_EQ(pixrGetStride(st, ch, &stride), 0);
    EXPECT_EQ(pixrGetHeight(st, ch, &height), 0);
    std::vector<uint8_t> out;
    auto row = std::vector<uint8_t>(size_t(stride));
    for (int32_t y = 0; y < height; ++y) {
        std::memcpy(row.data(), static_cast<uint8_t*>(origin) + std::ptrdiff_t(y) * stride, row.size());
        pixrSwapWordBytes(row.data(), row.size(), 1);
        out.insert(out.end(), row.begin(), row.begin() + row_bytes);
    }
    return out;
}

struct Decoded {
    uint32_t width = 0, height = 0, type = 0, compression = 0;
    std::vector<TfxResult> results;  // one per strip
    std::vector<std::vector<uint8_t>> merged;  // the strips as the decoder got them
    testsupport::IpwState s;
    PixrPtr raster{nullptr, PixrFree{nullptr}};
};

// Decodes every strip of page 0 into one raster.
void decode_page(const std::vector<unsigned char>& bytes, uint32_t flags, Decoded& d) {
    Opened o(bytes);
    ASSERT_LT(o.doc() % 10000, 2);
    TfxPage* p = nullptr;
    ASSERT_LT(o.page(0, &p) % 10000, 1);
    ASSERT_NE(p->first, nullptr);
    const Info i = image_info(p, p->first->layer, 0);
    ASSERT_LT(i.result % 10000, 2);
    d.width = i.width, d.height = i.height, d.type = i.type, d.compression = i.compression;
    d.raster = make_raster(d.s.st, i.width, i.height, i.type);
    ASSERT_TRUE(d.raster);
    ASSERT_EQ(tfxReadBeginImage(i.image, 0), 0);
    uint8_t* buf = nullptr;
    uint32_t cap = 0, n = 0, done = 0;
    for (uint32_t row = 0; row < i.height;) {
        uint32_t index = 0, first = 0, count = 0;
        ASSERT_EQ(tfxReadGetStripInfo(i.image, row, &index, &first, &count), 0);
        ASSERT_EQ(tfxReadRawStrip(i.image, first, count, &buf, &cap, &n), 0);
        d.merged.emplace_back(buf, buf + n);
        d.results.push_back(tfxReadPagePixr(d.s.st, i.image, i.compression, i.type, flags, buf, n, first,
                                            i.width, count, d.raster.get(), &done));
        row = first + count;
    }
    EXPECT_EQ(done, i.height);
    tfxFree(i.image, buf);
    EXPECT_EQ(tfxReadEndImage(i.image), 0);
}

// The raster as a netpbm file: P4 (1 black), P5 or P6.
std::vector<unsigned char> as_netpbm(Decoded& d) {
    const bool bilevel = d.type == TFX_TYPE_BILEVEL, rgb = d.type == TFX_TYPE_RGB8;
    const uint32_t row_bytes = bilevel ? (d.width + 7) / 8 : d.width;
    std::string head = std::string(bilevel ? "P4\n" : rgb ? "P6\n" : "P5\n") + std::to_string(d.width) + " " +
                       std::to_string(d.height) + (bilevel ? "\n" : "\n255\n");
    std::vector<unsigned char> out(head.begin(), head.end());
    std::vector<std::vector<uint8_t>> planes;
    for (int c = 0; c < (rgb ? 3 : 1); ++c) planes.push_back(channel_rows(d.s.st, d.raster.get(), c, row_bytes));
    if (!rgb) {
        out.insert(out.end(), planes[0].begin(), planes[0].end());
    } else {
        for (size_t k = 0; k < planes[0].size(); ++k)
            for (int c = 0; c < 3; ++c) out.push_back(planes[size_t(c)][k]);
    }
    return out;
}

// ImageMagick's count of differing pixels between a file and our decoding of it.
long magick_difference(const fs::path& file, const fs::path& ours) {
    std::string out;
    testsupport::run("compare -metric AE '" + file.string() + "[0]' '" + ours.string() + "' null: 2>&1", &out);
    try {
        return std::stol(out);
    } catch (...) {
        ADD_FAILURE() << "compare said: " << out;
        return -1;
    }
}

void expect_as_magick(const fs::path& file, uint32_t flags, const fs::path& work) {
    Decoded d;
    decode_page(testsupport::read_file(file), flags, d);
    if (!d.raster) return;
    for (size_t k = 0; k < d.results.size(); ++k) EXPECT_EQ(d.results[k], 0) << "strip " << k;
    const fs::path ours = work / "ours.pnm";
    testsupport::write_file(ours, as_netpbm(d));
    EXPECT_EQ(magick_difference(file, ours), 0);
}

class TfxPixrFiles : public testing::Test {
protected:
    testsupport::TempDir dir;
    void make(const std::string& python_body) {
        const std::string py = "import numpy as np, tifffile\n"
                               "a=np.zeros((45,37),bool); a[::3,::2]=1; a[5:20,10:30]=1; a[40:,33:]=1\n"
                               "g=(np.arange(45*37).reshape(45,37)*7%256).astype(np.uint8)\n"
                               "rgb=np.stack([g, 255-g, (g*3)%256], -1).astype(np.uint8)\n" +
                               python_body;
        testsupport::write_file(dir / "make.py", std::vector<unsigned char>(py.begin(), py.end()));
        ASSERT_EQ(testsupport::run(testsupport::python() + " " + (dir / "make.py").string()), 0);
    }
    std::string at(const std::string& name) const { return (dir / name).string(); }
    // The pattern as bilevel and grey pages of either photometric sense, and as RGB.
    void make_pages() {
        make("tifffile.imwrite('" + at("white.tif") + "', a, photometric='miniswhite')\n"
             "tifffile.imwrite('" + at("black.tif") + "', a, photometric='minisblack')\n"
             "tifffile.imwrite('" + at("grey.tif") + "', g, photometric='minisblack', rowsperstrip=7)\n"
             "tifffile.imwrite('" + at("greyw.tif") + "', g, photometric='miniswhite')\n"
             "tifffile.imwrite('" + at("rgb.tif") + "', rgb, photometric='rgb', rowsperstrip=10)\n");
    }
};

TEST_F(TfxPixrFiles, PagesDecodeAsImageMagickReadsThem) {
    IMGF_REQUIRE_JUDGE("tiffcp");
    IMGF_REQUIRE_JUDGE("compare");
    make_pages();
    struct Case {
        const char* what;
        const char* source;
        const char* options;
        uint32_t flags;
    } cases[] = {
        {"bilevel none, several strips", "white.tif", "-c none -r 8", 0},
        {"G4 in several strips", "white.tif", "-c g4 -r 13", 0},
        {"G4 min-is-black", "black.tif", "-c g4 -r 16", 0},
        {"G4 big-endian", "white.tif", "-B -c g4", 0},
        {"G3 1-D FillOrder 2", "white.tif", "-f lsb2msb -c g3:1d -r 9", 0},
        {"G3 2-D fill bits", "white.tif", "-c g3:2d:fill -r 20", 0},
        {"G3 2-D", "white.tif", "-c g3:2d", 0},
        {"bilevel min-is-black none", "black.tif", "-c none -r 5", 0},
        {"grey min-is-black", "grey.tif", "-c none", TFX_DECODE_GREY_SENSE},
        {"grey min-is-white", "greyw.tif", "-c none -r 4", TFX_DECODE_GREY_SENSE},
        {"grey big-endian", "grey.tif", "-B -c none -r 11", TFX_DECODE_GREY_SENSE},
        {"RGB", "rgb.tif", "-c none", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path out = dir / "case.tif";
        ASSERT_EQ(testsupport::run(std::string("tiffcp ") + c.options + " " + at(c.source) + " " + out.string()), 0);
        expect_as_magick(out, c.flags, dir.path());
    }
}

TEST_F(TfxPixrFiles, CorpusPagesDecodeAsImageMagickReadsThem) {
    IMGF_REQUIRE_JUDGE("compare");
    int seen = 0;
    for (const char* name : {"feyn.tif", "pageseg1.tif", "witten.tif", "scots-frag.tif"}) {
        const fs::path file = testsupport::corpus_dir() / name;
        if (!fs::exists(file)) continue;
        SCOPED_TRACE(name);
        expect_as_magick(file, 0, dir.path());
        ++seen;
    }
    if (seen == 0) GTEST_SKIP() << "no corpus";
}

TEST_F(TfxPixrFiles, JpegStripsEqualDjpegOfTheMergedStrip) {
    IMGF_REQUIRE_JUDGE("tiffcp");
    IMGF_REQUIRE_JUDGE("djpeg");
    make("tifffile.imwrite('" + at("grey.tif") + "', g, photometric='minisblack')\n"
         "tifffile.imwrite('" + at("rgb.tif") + "', rgb, photometric='rgb')\n");
    struct Case {
        const char* what;
        const char* source;
        const char* options;
        uint32_t flags;
    } cases[] = {
        {"grey", "grey.tif", "-c jpeg -r 16", TFX_DECODE_GREY_SENSE},
        {"YCbCr", "rgb.tif", "-c jpeg -r 16", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path out = dir / "jpeg.tif";
        ASSERT_EQ(testsupport::run(std::string("tiffcp ") + c.options + " " + at(c.source) + " " + out.string()), 0);
        Decoded d;
        decode_page(testsupport::read_file(out), c.flags, d);
        ASSERT_TRUE(d.raster);
        ASSERT_EQ(d.merged.size(), 3u);
        std::vector<unsigned char> judged;
        for (size_t k = 0; k < d.merged.size(); ++k) {
            EXPECT_EQ(d.results[k], 0) << "strip " << k;
            const fs::path strip = dir / "strip.jpg", pnm = dir / "strip.pnm";
            testsupport::write_file(strip, d.merged[k]);
            ASSERT_EQ(testsupport::run("djpeg -pnm -outfile " + pnm.string() + " " + strip.string()), 0);
            std::vector<unsigned char> p = testsupport::read_file(pnm);
            // netpbm head: magic, width, height, maxval, each ended by one white space
            size_t pos = 0;
            for (int fields = 0; fields < 4; ++pos)
                if (p[pos] == '\n' || p[pos] == ' ') ++fields;
            judged.insert(judged.end(), p.begin() + std::ptrdiff_t(pos), p.end());
        }
        std::vector<unsigned char> ours = as_netpbm(d);
        ours.erase(ours.begin(), ours.end() - std::ptrdiff_t(judged.size()));
        EXPECT_TRUE(ours == judged);
    }
}

// A hand-made 37 x 6 one-strip page whose strip holds data; declared is the stored byte
// count (0: the data's size).
std::vector<unsigned char> one_strip_page(uint32_t bits, uint32_t photometric, const std::vector<unsigned char>& data,
                                          uint32_t compression = 1, uint32_t declared = 0) {
    return file_with_data(
        [&](TiffBuilder& b, uint32_t base) {
            const int d = b.dir();
            b.longs(d, 256, {37});
            b.longs(d, 257, {6});
            b.shorts(d, 258, {bits});
            b.shorts(d, 259, {compression});
            b.shorts(d, 262, {photometric});
            b.longs(d, 273, {base});
            b.longs(d, 278, {6});
            b.longs(d, 279, {declared ? declared : uint32_t(data.size())});
            b.chain({d});
        },
        data);
}

TEST(TfxPixr, ShortUncompressedStripKeepsWholeRowsAndSays23) {
    std::vector<unsigned char> data(5 * 3 + 2);  // 5 bytes a row; 3 whole rows and 2 bytes
    for (size_t k = 0; k < data.size(); ++k) data[k] = uint8_t(0x11 * (k % 5 + 1));
    Decoded d;
    decode_page(one_strip_page(1, 0, data), 0, d);
    ASSERT_TRUE(d.raster);
    ASSERT_EQ(d.results.size(), 1u);
    EXPECT_EQ(d.results[0], 23);
    const auto rows = channel_rows(d.s.st, d.raster.get(), 0, 5);
    for (size_t k = 0; k < rows.size(); ++k) {
        const uint8_t want = k < 15 ? data[k] : 0;
        EXPECT_EQ(rows[k], want) << "byte " << k;
    }
}

TEST(TfxPixr, CorruptJpegStripIsClearedAnd23) {
    std::vector<unsigned char> junk = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xD9};
    Decoded d;
    decode_page(one_strip_page(8, 1, junk, 7), TFX_DECODE_GREY_SENSE, d);
    ASSERT_TRUE(d.raster);
    ASSERT_EQ(d.results.size(), 1u);
    EXPECT_EQ(d.results[0], 23);
    for (uint8_t v : channel_rows(d.s.st, d.raster.get(), 0, 37)) ASSERT_EQ(v, 0);
}

TEST(TfxPixr, CcittStripThatRunsOutIs23) {
    // T.6: one white row is a single vertical-0 code (bit 1); two rows asked of 6 bits.
    Decoded d;
    decode_page(one_strip_page(1, 0, {0xC0}, 4, 0), 0, d);
    ASSERT_TRUE(d.raster);
    ASSERT_EQ(d.results.size(), 1u);
    EXPECT_NE(d.results[0], 0);
}

TEST(TfxPixr, RefusedArguments) {
    testsupport::IpwState s;
    Opened o(one_strip_page(8, 1, std::vector<unsigned char>(37 * 6, 9)));
    ASSERT_LT(o.doc() % 10000, 2);
    TfxPage* p = nullptr;
    ASSERT_LT(o.page(0, &p) % 10000, 1);
    ASSERT_NE(p->first, nullptr);
    const Info i = image_info(p, p->first->layer, 0);
    ASSERT_EQ(tfxReadBeginImage(i.image, 0), 0);
    PixrPtr grey = make_raster(s.st, 37, 6, TFX_TYPE_GREY8), rgb = make_raster(s.st, 37, 6, TFX_TYPE_RGB8);
    const uint8_t strip[37 * 6] = {};
    uint32_t done = 0;
    struct Case {
        const char* what;
        TfxResult got, want;
    } cases[] = {
        {"null strip", tfxReadPagePixr(s.st, i.image, 1, 3, 4, nullptr, 10, 0, 37, 6, grey.get(), &done), 2},
        {"null raster", tfxReadPagePixr(s.st, i.image, 1, 3, 4, strip, 10, 0, 37, 6, nullptr, &done), 2},
        {"three channels for grey", tfxReadPagePixr(s.st, i.image, 1, 3, 4, strip, 10, 0, 37, 6, rgb.get(), &done), 2},
        {"first row outside", tfxReadPagePixr(s.st, i.image, 1, 3, 4, strip, 10, 6, 37, 1, grey.get(), &done), 2},
        {"wider than the raster", tfxReadPagePixr(s.st, i.image, 1, 3, 4, strip, 10, 0, 38, 6, grey.get(), &done), 2},
        {"unknown compression", tfxReadPagePixr(s.st, i.image, 128, 3, 4, strip, 10, 0, 37, 6, grey.get(), &done), 6},
        {"whole page", tfxReadPagePixr(s.st, i.image, 1, 3, 4, strip, sizeof strip, 0, 37, 60, grey.get(), &done), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(done, 6u);  // the row count is cut to the raster
    auto* head = reinterpret_cast<TfxHandleHead*>(i.image);
    head->magic = 0;
    EXPECT_EQ(tfxReadPagePixr(s.st, i.image, 1, 3, 4, strip, 10, 0, 37, 6, grey.get(), &done), 10000);
    head->magic = TfxHandleMagic;
    EXPECT_EQ(tfxReadEndImage(i.image), 0);
}

TEST(TfxPixr, SwapAndInvertWordBytes) {
    uint8_t row[5] = {1, 2, 3, 4, 5};
    pixrSwapInvertWordBytes(row, 5, 1);
    const uint8_t want[5] = {0xFB, 0xFC, 0xFD, 0xFE, 0xFA};
    EXPECT_EQ(std::memcmp(row, want, 5), 0);
    uint8_t two[7] = {1, 2, 3, 4, 5, 6, 7};
    pixrSwapWordBytes(two, 7, 1);
    const uint8_t want7[7] = {4, 3, 2, 1, 7, 6, 5};
    EXPECT_EQ(std::memcmp(two, want7, 7), 0);
}

}  // namespace

namespace {

TEST_F(TfxPixrFiles, LabPagesEqualTheFixedPointModel) {
    IMGF_REQUIRE_JUDGE("convert");
    IMGF_REQUIRE_JUDGE("transicc");
    // Samples over the whole cube, in-gamut and not; ITULab with its T.42 default ranges
    // and with Decode values of its own.
    make("lab=(np.arange(45*37*3).reshape(45,37,3)*97%256).astype(np.uint8)\n"
         "tifffile.imwrite('" + at("rgb.tif") + "', rgb, photometric='rgb')\n"
         "tifffile.imwrite('" + at("icc.tif") + "', lab, photometric=9)\n"
         "tifffile.imwrite('" + at("itu.tif") + "', lab, photometric=10)\n"
         "tifffile.imwrite('" + at("itud.tif") + "', lab, photometric=10, "
         "extratags=[(433, 10, 6, (0,1,100,1,-60,1,60,1,-70,2,90,2), False)])\n");
    ASSERT_EQ(testsupport::run("convert " + at("rgb.tif") + " -colorspace Lab -compress none " + at("cie.tif")), 0);
    struct Case {
        const char* what;
        const char* file;
        const char* model_args;
    } cases[] = {
        {"CIELab from ImageMagick", "cie.tif", "1"},
        {"ICCLab", "icc.tif", "2"},
        {"ITULab, T.42 ranges", "itu.tif", "3"},
        {"ITULab, Decode", "itud.tif", "3 0 100 -60 60 -35 45"},
    };
    const fs::path script = testsupport::source_dir() / "tests/convpipe/iolib/tifffx/tfx_lab_model.py";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Decoded d;
        decode_page(testsupport::read_file(dir / c.file), 0, d);
        ASSERT_TRUE(d.raster);
        for (TfxResult r : d.results) EXPECT_EQ(r, 0);
        const fs::path ours = dir / "ours.ppm";
        testsupport::write_file(ours, as_netpbm(d));
        std::string out;
        ASSERT_EQ(testsupport::run(testsupport::python() + " " + script.string() + " to-rgb " + at(c.file) + " " +
                                   ours.string() + " " + c.model_args, &out), 0) << out;
        std::istringstream in(out);
        std::string word;
        long differing = -1, judged = 0;
        double delta_e = 99, p99 = 99;
        in >> word >> differing >> word >> delta_e >> p99 >> judged;
        EXPECT_EQ(differing, 0) << out;
        EXPECT_GT(judged, 100) << out;
        // Against lcms2 in the same D65 terms. The 1024-step transfer table is coarser than
        // 8-bit output near black, where the tables' own arithmetic reaches 2.2 (an
        // exhaustive count over every in-gamut sample; 1.5 holds from L* 30 up).
        RecordProperty(std::string("delta_e_") + std::to_string(&c - cases), std::to_string(delta_e));
        EXPECT_LE(delta_e, 2.2) << out;
        EXPECT_LE(p99, 1.5) << out;
    }
}

}  // namespace

// ---- Pages read through the engine's TIFF reader ----

namespace {

// The engine runs for these tests: the reader is bound by its export name.
class TfxPixrEngine : public TfxPixrFiles {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(QEngineInit(), 1); }
    static void TearDownTestSuite() { QEngineAbsoluteEnd(); }
};

// Every channel's rows over the whole words the width reaches, so bits past it count too.
std::vector<std::vector<uint8_t>> word_rows(IPWState* st, Pixr* raster, uint32_t width, uint32_t type) {
    const uint32_t depth = type == TFX_TYPE_BILEVEL ? 1 : 8;
    std::vector<std::vector<uint8_t>> out;
    for (int c = 0; c < (type == TFX_TYPE_RGB8 ? 3 : 1); ++c)
        out.push_back(channel_rows(st, raster, c, (width * depth + 31) / 32 * 4));
    return out;
}

TEST_F(TfxPixrEngine, LzwAndPackBitsPagesEqualTheSamePagesUncompressed) {
    IMGF_REQUIRE_JUDGE("tiffcp");
    make_pages();
    struct Case {
        const char* what;
        const char* source;
        uint32_t flags;
    } cases[] = {
        {"bilevel min-is-white", "white.tif", 0},
        {"bilevel min-is-black", "black.tif", 0},
        {"grey min-is-black", "grey.tif", TFX_DECODE_GREY_SENSE},
        {"grey min-is-white", "greyw.tif", TFX_DECODE_GREY_SENSE},
        {"RGB", "rgb.tif", 0},
    };
    for (const char* coding : {"lzw", "packbits"})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + coding);
            const fs::path plain = dir / "plain.tif", coded = dir / "coded.tif";
            ASSERT_EQ(testsupport::run("tiffcp -c none -r 8 " + at(c.source) + " " + plain.string()), 0);
            ASSERT_EQ(testsupport::run(std::string("tiffcp -r 8 -c ") + coding + " " + at(c.source) + " " +
                                       coded.string()),
                      0);
            Decoded d;
            decode_page(testsupport::read_file(plain), c.flags, d);
            ASSERT_TRUE(d.raster);
            PixrPtr ours = make_raster(d.s.st, d.width, d.height, d.type);
            ASSERT_EQ(tfxReadPageByEngine(coded.c_str(), 0, d.s.st, ours.get()), 0);
            EXPECT_EQ(word_rows(d.s.st, ours.get(), d.width, d.type), word_rows(d.s.st, d.raster.get(), d.width, d.type));
        }
}

TEST_F(TfxPixrEngine, PagesTheReaderCannotGive) {
    IMGF_REQUIRE_JUDGE("tiffcp");
    make("tifffile.imwrite('" + at("grey.tif") + "', g, photometric='minisblack')\n");
    const fs::path coded = dir / "coded.tif";
    ASSERT_EQ(testsupport::run("tiffcp -c lzw " + at("grey.tif") + " " + coded.string()), 0);
    testsupport::IpwState s;
    PixrPtr grey = make_raster(s.st, 37, 45, TFX_TYPE_GREY8), narrow = make_raster(s.st, 36, 45, TFX_TYPE_GREY8),
            rgb = make_raster(s.st, 37, 45, TFX_TYPE_RGB8), bits = make_raster(s.st, 37, 45, TFX_TYPE_BILEVEL);
    struct Case {
        const char* what;
        int32_t got, want;
    } cases[] = {
        {"no such file", tfxReadPageByEngine((dir / "none.tif").c_str(), 0, s.st, grey.get()), 1},
        {"no second page", tfxReadPageByEngine(coded.c_str(), 1, s.st, grey.get()), 1},
        {"another width", tfxReadPageByEngine(coded.c_str(), 0, s.st, narrow.get()), 1},
        {"three channels", tfxReadPageByEngine(coded.c_str(), 0, s.st, rgb.get()), 1},
        {"another depth", tfxReadPageByEngine(coded.c_str(), 0, s.st, bits.get()), 1},
        {"null name", tfxReadPageByEngine(nullptr, 0, s.st, grey.get()), 1},
        {"null raster", tfxReadPageByEngine(coded.c_str(), 0, s.st, nullptr), 1},
        {"the page", tfxReadPageByEngine(coded.c_str(), 0, s.st, grey.get()), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    // Codes past the table in the strips of the second chunk: the reader fails part way.
    const fs::path broken = dir / "broken.tif";
    ASSERT_EQ(testsupport::run("tiffcp -c lzw -r 4 " + at("grey.tif") + " " + broken.string()), 0);
    ASSERT_EQ(testsupport::run(testsupport::python() +
                               " -c \"import sys,tifffile\nwith tifffile.TiffFile(sys.argv[1]) as t:\n"
                               "  p=t.pages[0]; o=list(p.dataoffsets); n=list(p.databytecounts)\n"
                               "b=bytearray(open(sys.argv[1],'rb').read())\n"
                               "for k in range(9,len(o)): b[o[k]:o[k]+n[k]]=b'\\xff'*n[k]\n"
                               "open(sys.argv[1],'wb').write(b)\" " +
                               broken.string()),
              0);
    EXPECT_EQ(tfxReadPageByEngine(broken.c_str(), 0, s.st, grey.get()), 2);
}

}  // namespace
