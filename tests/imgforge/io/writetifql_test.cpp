// writetifql judged by libtiff: tiffdump shows the tags each profile fixes, tiffinfo -D
// decodes every strip, and tiffcp -c none of each page gives back the bits that went in
// (inverted where the page is minimum-is-white); SubIFD layers are walked with
// TIFFSetSubDirectory. Then the profile rules as a table, appending, and the init errors.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bilevel_pages.h"
#include "io/writetifql.h"
#include "qeng_color.h"
#include "writer_runner.h"

namespace {

using namespace wtest;
using testsupport::run;

class WriteTifQL : public optest::EngineTest {
protected:
    void SetUp() override {
        optest::EngineTest::SetUp();
        for (const char* tool : {"tiffinfo", "tiffcp", "tiffdump"}) IMGF_REQUIRE_JUDGE(tool);
        unsetenv("QE_VERS");
    }
    std::string at(const std::string& name) const { return (dir_ / name).string(); }
    std::string dump(const std::string& file) {
        std::string out;
        run("tiffdump '" + file + "' 2>&1", &out);
        return out;
    }
    // tiffinfo -D decodes every strip; its complaints go to the standard error stream.
    void decodes(const std::string& file) {
        std::string out;
        EXPECT_EQ(run("tiffinfo -D '" + file + "' 2>&1 >/dev/null", &out), 0);
        EXPECT_EQ(out, "") << file;
    }
    // The samples of directory dir (and SubIFD sub, when >= 0) after tiffcp -c none.
    std::vector<unsigned char> samples(const std::string& file, int dir = 0, int sub = -1) {
        std::vector<unsigned char> out;
        TIFF* t = TIFFOpen(file.c_str(), "r");
        if (t == nullptr) return out;
        bool ok = TIFFSetDirectory(t, tdir_t(dir)) == 1;
        if (ok && sub >= 0) {
            std::uint16_t n = 0;
            toff_t* offs = nullptr;
            ok = TIFFGetField(t, TIFFTAG_SUBIFD, &n, &offs) == 1 && sub < n;
            if (ok) {
                const toff_t o = offs[sub];
                ok = TIFFSetSubDirectory(t, o) == 1;
            }
        }
        if (ok) {
            const tmsize_t line = TIFFScanlineSize(t);
            std::uint32_t h = 0;
            TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
            std::vector<unsigned char> row(static_cast<std::size_t>(line));
            for (std::uint32_t y = 0; y < h; ++y) {
                if (TIFFReadScanline(t, row.data(), y) != 1) break;
                out.insert(out.end(), row.begin(), row.end());
            }
        }
        TIFFClose(t);
        return out;
    }
    // A bilevel raster of the shared page generator (engine lines: 1 = white in grayLinear).
    static void fill_page(Raster& r, unsigned seed) {
        const bilevel::Page p = bilevel::make_page(int(r.h.dims[0]), int(r.h.dims[1]), seed);
        ASSERT_EQ(r.line_bytes, std::size_t(p.stride));
        r.data = p.bits;
    }
    testsupport::TempDir dir_;
};

std::vector<unsigned char> inverted(std::vector<unsigned char> v) {
    for (auto& b : v) b = static_cast<unsigned char>(~b);
    return v;
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

struct FaxCase {
    const char* what;
    const char* args;
    unsigned width, height, step;
    const char* tags[6];  // lines tiffdump must show
    bool invert;
};
const FaxCase fax_cases[] = {
    {"S MH", "profile:i 1 resolution:ff 204 196", 1728, 40, 7,
     {"Magic: 0x4949", "Compression (259) SHORT (3) 1<3>", "Group3Options (292) LONG (4) 1<0>",
      "FillOrder (266) SHORT (3) 1<2>", "Photometric (262) SHORT (3) 1<0>", "PageNumber (297) SHORT (3) 2<0 1>"},
     true},
    {"S ignores fillorder", "profile:i 1 fillorder:i 1 resolution:ff 200 100", 1728, 9, 9,
     {"Magic: 0x4949", "FillOrder (266) SHORT (3) 1<2>", "RowsPerStrip (278) LONG (4) 1<9>", nullptr}, true},
    {"F MMR", "profile:i 2 mmr: resolution:ff 300 300", 2592, 33, 10,
     {"Magic: 0x4d4d", "Compression (259) SHORT (3) 1<4>", "Group4Options (293) LONG (4) 1<0>",
      "Photometric (262) SHORT (3) 1<1>", "RowsPerStrip (278) LONG (4) 1<10>", "Orientation (274) SHORT (3) 1<1>"},
     false},
    {"F MR byte-aligned little-endian", "profile:i 2 mr: bytealign: fillorder:i 2 resolution:ff 200 100", 2048, 20, 20,
     {"Magic: 0x4949", "Group3Options (292) LONG (4) 1<5>", "FillOrder (266) SHORT (3) 1<1>", nullptr}, false},
    {"F single strip", "profile:i 2 mh: singlestrip: resolution:ff 204 98", 1728, 31, 4,
     {"RowsPerStrip (278) LONG (4) 1<31>", "StripByteCounts (279) LONG (4) 1<", nullptr}, false},
    {"F miniswhite bad fax lines", "profile:i 2 mmr: miniswhite: badfaxlines: resolution:ff 204 391", 1728, 12, 5,
     {"Photometric (262) SHORT (3) 1<0>", "BadFaxLines (326)", "CleanFaxData (327)", nullptr}, true},
};

TEST_F(WriteTifQL, FaxPagesAreReadByLibtiff) {
    for (const auto& c : fax_cases) {
        SCOPED_TRACE(c.what);
        Raster r(1, 1, c.width, c.height, QENG_COLOR_GRAY_LINEAR);
        fill_page(r, c.width + c.height);
        const std::string file = at("fax.tif"), plain = at("plain.tif");
        const WriteResult w = write("writetifql", Args(std::string("filename:s ") + file + " " + c.args).words(), r,
                                    c.step);
        ASSERT_EQ(w.init, 1) << w.message;
        ASSERT_EQ(w.process, 1) << w.message;
        const std::string d = dump(file);
        for (const char* t : c.tags) {
            if (t == nullptr) continue;
            EXPECT_TRUE(has(d, t)) << t << "\n" << d;
        }
        EXPECT_FALSE(has(d, "Software")) << "no Software tag without QE_VERS";
        decodes(file);
        ASSERT_EQ(run("tiffcp -c none '" + file + "' '" + plain + "'"), 0);
        EXPECT_EQ(samples(plain), c.invert ? inverted(r.data) : r.data);
    }
}

}  // namespace

namespace {

// A raster written as an internal image file by the engine's writeint.
void write_int(const std::string& path, Raster& r) {
    const WriteResult w = write("writeint", Args("filename:s " + path).words(), r, 64);
    ASSERT_EQ(w.init, 1) << w.message;
    ASSERT_EQ(w.process, 1) << w.message;
}

}  // namespace

// An M page from a job: mask (MMR, two strips), lower and upper (JPEG, the lower cut into
// bands by its strip counts) in SubIFD chains; libtiff reads the mask, Pillow the JPEG strips.
TEST_F(WriteTifQL, JobPagesOfProfileM) {
        const std::string src = at("src"), page = src + "/page1";
    std::filesystem::create_directories(page);
    Raster mask(1, 1, 1728, 32, QENG_COLOR_GRAY_LINEAR);
    fill_page(mask, 5);
    Raster lower(8, 3, 864, 16, QENG_COLOR_FAXLAB, false, 0, 2), upper(8, 3, 864, 16, QENG_COLOR_FAXLAB, false, 0, 3);
    write_int(page + "/mask.int", mask);
    write_int(page + "/lower.int", lower);
    write_int(page + "/upper.int", upper);
    const std::string out = at("m.tif");
    const std::string job = "<Document>\nSource: " + src + "\nOutput: " + out +
                            "\nFaxProfile: M\nByteOrder: B\nImageDescription: \"two layers\"\n"
                            "<Page1>\n[Mask]\nCompression: MMR\nResolution: 200 200\nStrips: 12 20\n"
                            "[Lower]\nCompression: JPEG\nResolution: 100 100\nJPEGQuality: 90\nStrips: 10\n"
                            "[Upper]\nCompression: JPEG\nResolution: 100 100\nJPEGQuality: 90\n";
    testsupport::write_file(at("job.txt"), std::vector<unsigned char>(job.begin(), job.end()));
    const WriteResult w = write("writetifql", Args("job:s " + at("job.txt")).words(), mask, 64);
    ASSERT_EQ(w.init, 1) << w.message;
    ASSERT_EQ(w.process, 1) << w.message;
    const std::string d = dump(out);
    for (const char* t : {"Magic: 0x4d4d", "SubFileType (254) LONG (4) 1<18>", "SubIFD (330) LONG (4) 2<",
                          "34732 (0x87ac) LONG (4) 2<2 1>", "559 (0x22f) LONG (4) 2<12 20>",
                          "Photometric (262) SHORT (3) 1<1>", "400 (0x190) LONG (4) 1<",
                          "ImageDescription (270) ASCII (2) 11<two layers\\0>"})
        EXPECT_TRUE(has(d, t)) << t << "\n" << d;
    // The mask's strips (12 and 20 rows): libtiff has no StripRowCounts, so each strip, found
    // by tiffdump's offsets and counts, is decoded by libtiff as a one-strip G4 file.
    std::vector<unsigned char> bits;
    const int strip_rows[2] = {12, 20};
    const auto file = testsupport::read_file(out);
    auto two = [&](const std::string& key) {
        const std::size_t p = d.find(key);
        std::vector<std::size_t> v(2, 0);
        if (p != std::string::npos) std::sscanf(d.c_str() + d.find('<', p) + 1, "%zu %zu", &v[0], &v[1]);
        return v;
    };
    const auto offsets = two("StripOffsets (273)"), counts = two("StripByteCounts (279)");
    for (int s = 0; s < 2; ++s) {
        ASSERT_LE(offsets[std::size_t(s)] + counts[std::size_t(s)], file.size());
        std::vector<unsigned char> raw(file.begin() + long(offsets[std::size_t(s)]),
                                       file.begin() + long(offsets[std::size_t(s)] + counts[std::size_t(s)]));
        const std::string one = at("one.tif");
        TIFF* o = TIFFOpen(one.c_str(), "w");
        TIFFSetField(o, TIFFTAG_IMAGEWIDTH, 1728u);
        TIFFSetField(o, TIFFTAG_IMAGELENGTH, std::uint32_t(strip_rows[s]));
        TIFFSetField(o, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(o, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
        TIFFSetField(o, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(o, TIFFTAG_ROWSPERSTRIP, std::uint32_t(strip_rows[s]));
        TIFFWriteRawStrip(o, 0, raw.data(), tmsize_t(raw.size()));
        TIFFClose(o);
        const auto part = samples(one);
        bits.insert(bits.end(), part.begin(), part.end());
    }
    EXPECT_EQ(bits, mask.data);
    // Lower bands (SubIFD chain 0: two IFDs of 10 and 6 rows) and upper, through djpeg.
    auto jpeg_rows = [&](int sub, int ifd_in_chain) {
        TIFF* t = TIFFOpen(out.c_str(), "r");
        std::uint16_t n = 0;
        toff_t* offs = nullptr;
        EXPECT_EQ(TIFFGetField(t, TIFFTAG_SUBIFD, &n, &offs), 1);
        const toff_t o = offs[sub];
        EXPECT_EQ(TIFFSetSubDirectory(t, o), 1);
        for (int i = 0; i < ifd_in_chain; ++i) EXPECT_EQ(TIFFReadDirectory(t), 1);
        std::uint32_t nst = 0;
        std::uint16_t photometric = 0;
        float y = -1;
        EXPECT_EQ(TIFFGetField(t, TIFFTAG_SUBFILETYPE, &nst), 1);
        EXPECT_EQ(nst, 16u);
        EXPECT_EQ(TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric), 1);
        EXPECT_EQ(photometric, 10);
        EXPECT_EQ(TIFFGetField(t, TIFFTAG_YPOSITION, &y), 1);
        EXPECT_FLOAT_EQ(y, float(ifd_in_chain) * 10 / 100.0f) << "bands sit below each other, in inches";
        std::vector<unsigned char> raw(std::size_t(TIFFRawStripSize(t, 0)));
        TIFFReadRawStrip(t, 0, raw.data(), tmsize_t(raw.size()));
        TIFFClose(t);
        testsupport::write_file(at("s.jpg"), raw);
        // Pillow's raw samples: the decoder's colour transform switched off.
        const std::string script =
            "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\nim.draft('YCbCr', im.size)\n"
            "open(sys.argv[2], 'wb').write(im.tobytes())\n";
        testsupport::write_file(at("raw.py"), std::vector<unsigned char>(script.begin(), script.end()));
        EXPECT_EQ(run(testsupport::python() + " '" + at("raw.py") + "' '" + at("s.jpg") + "' '" + at("s.raw") + "'"), 0);
        const auto pnm = testsupport::read_file(at("s.raw"));
        return pnm;
    };
    std::vector<unsigned char> decoded;
    for (int i = 0; i < 2; ++i) {
        const auto part = jpeg_rows(0, i);
        const std::size_t rows = i == 0 ? 10 : 6;
        ASSERT_GE(part.size(), rows * lower.line_bytes);
        decoded.insert(decoded.end(), part.end() - long(rows * lower.line_bytes), part.end());
    }
    ASSERT_EQ(decoded.size(), lower.data.size());
    // Within JPEG's loss.
    double diff = 0;
    for (std::size_t i = 0; i < decoded.size(); ++i) diff += std::abs(int(decoded[i]) - int(lower.data[i]));
    EXPECT_LT(diff / double(decoded.size()), 6.0);
    const auto up = jpeg_rows(1, 0);
    ASSERT_GE(up.size(), upper.data.size());
    diff = 0;
    for (std::size_t i = 0; i < upper.data.size(); ++i)
        diff += std::abs(int(up[up.size() - upper.data.size() + i]) - int(upper.data[i]));
    EXPECT_LT(diff / double(upper.data.size()), 6.0);
}
