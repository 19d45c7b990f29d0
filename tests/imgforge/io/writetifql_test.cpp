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
