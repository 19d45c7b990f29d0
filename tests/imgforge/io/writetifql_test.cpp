// writetifql judged by libtiff: tiffdump shows the tags each profile fixes, tiffinfo -D
// decodes every strip, and tiffcp -c none of each page gives back the bits that went in
// (inverted where the page is minimum-is-white); SubIFD layers are walked with
// TIFFSetSubDirectory. Then the profile rules as a table, appending, and the init errors.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bilevel_pages.h"
#include "io/tifql_chain.h"
#include "io/writetifql.h"
#include "qeng_color.h"
#include "writer_runner.h"

namespace {

using namespace wtest;
using testsupport::run;

// Shared helpers of the tests that write files. A test writes into dir_, checks tags by searching
// the text of dump(), has libtiff decode the file through decodes(), and compares samples() with
// the raster it put in. The helpers that read files report trouble as a text or an empty vector
// instead of stopping, so a failure shows up in the caller's own comparison.
class WriteTifQL : public optest::EngineTest {
protected:
    void SetUp() override {
        optest::EngineTest::SetUp();
        for (const char* tool : {"tiffinfo", "tiffcp", "tiffdump"}) IMGF_REQUIRE_JUDGE(tool);
        // A QE_VERS inherited from the shell would add a Software tag and fail the check in
        // FaxPagesAreReadByLibtiff. The one test that needs the variable sets it itself.
        unsetenv("QE_VERS");
    }
    std::string at(const std::string& name) const { return (dir_ / name).string(); }
    std::string dump(const std::string& file) {
        std::string out;
        // The exit status is dropped on purpose: the tool's complaints are merged into the text,
        // and the callers print that text when a tag they look for is not found.
        run("tiffdump '" + file + "' 2>&1", &out);
        return out;
    }
    // tiffdump of the Global Parameters IFD that tag 400 of the dump d points to.
    std::string gp_dump(const std::string& file, const std::string& d) {
        // The pattern is 23 characters long and ends just after the opening bracket, so the
        // offset's digits begin at p + 23. For "1<1234>" the closing bracket is at p + 27 and the
        // length works out as 27 - 23 = 4. Changing the pattern means changing both 23s. With
        // several pages the first match wins.
        const std::size_t p = d.find("400 (0x190) LONG (4) 1<");
        // This text holds no tag line, so the callers' positive checks on it fail and print the
        // reason.
        if (p == std::string::npos) return "(no tag 400)";
        const std::string offset = d.substr(p + 23, d.find('>', p) - p - 23);
        std::string out;
        run("tiffdump -o " + offset + " '" + file + "' 2>&1", &out);
        return out;
    }
    // tiffinfo -D decodes every strip; its complaints go to the standard error stream.
    void decodes(const std::string& file) {
        std::string out;
        // Two runs are needed, because the exit status of the second command is that of grep,
        // which is 1 when no line is left over. The first run judges the decoding, the second only
        // collects complaints.
        EXPECT_EQ(run("tiffinfo -D '" + file + "' >/dev/null 2>&1"), 0);
        // The order of the redirections matters: 2>&1 first points the error stream at the pipe,
        // then the standard output alone is thrown away. The other way round both would go to
        // /dev/null and no warning could be seen.
        run("tiffinfo -D '" + file + "' 2>&1 >/dev/null | grep -v 'Unknown field with tag'", &out);
        EXPECT_EQ(out, "") << file << ": libtiff warns of nothing but the layered file's own tags";
    }
    // The samples of directory dir (and SubIFD sub, when >= 0) after tiffcp -c none.
    std::vector<unsigned char> samples(const std::string& file, int dir = 0, int sub = -1) {
        std::vector<unsigned char> out;
        TIFF* t = TIFFOpen(file.c_str(), "r");
        // An empty result stands for any failure up to the choice of directory. Callers compare it
        // with data that is not empty, so it cannot pass for a match.
        if (t == nullptr) return out;
        bool ok = TIFFSetDirectory(t, tdir_t(dir)) == 1;
        if (ok && sub >= 0) {
            std::uint16_t n = 0;
            toff_t* offs = nullptr;
            // libtiff hands out a count and a pointer to its own array of offsets, one for each
            // SubIFD chain. The index is checked against the count before the array is read.
            ok = TIFFGetField(t, TIFFTAG_SUBIFD, &n, &offs) == 1 && sub < n;
            if (ok) {
                const toff_t o = offs[sub];
                ok = TIFFSetSubDirectory(t, o) == 1;
            }
        }
        if (ok) {
            // The size of one packed row in bytes: 1728 pixels of 1 bit give 216. The rows are
            // joined without gaps, the layout the tests compare with Raster::data.
            const tmsize_t line = TIFFScanlineSize(t);
            std::uint32_t h = 0;
            TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
            std::vector<unsigned char> row(static_cast<std::size_t>(line));
            for (std::uint32_t y = 0; y < h; ++y) {
                // A row that cannot be read ends the loop, and the shorter result then differs in
                // size from what the caller expects.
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
        // The bits are taken over as one block, so the generator and the raster must agree on the
        // bytes per line; otherwise the rows would slide against each other. ASSERT returns from
        // this helper only, the calling test goes on with its failure recorded.
        ASSERT_EQ(r.line_bytes, std::size_t(p.stride));
        r.data = p.bits;
    }
    // gtest builds a new fixture object for each test, so equal names such as plain.tif in
    // different tests do not meet. Inside one test the loops do reuse a name, and the later case
    // writes over the earlier file.
    testsupport::TempDir dir_;
};

// Works on its own copy, so the caller's raster stays usable as the reference. The complement is
// computed as int and cut back to a byte: 0x0f becomes 0xf0. Pad bits at the end of a row are
// flipped too, which matters for widths that are not a multiple of 8; see no_pad in CorpusScans.
std::vector<unsigned char> inverted(std::vector<unsigned char> v) {
    for (auto& b : v) b = static_cast<unsigned char>(~b);
    return v;
}

// A plain substring search over the whole text, so it does not say which page's IFD holds the
// line. Patterns that end in ">" pin the full value, since "1<3" alone would also match "1<30>".
// Patterns left open after "<" check the tag and its count only, for values such as offsets that
// depend on the coded size.
bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// One fax page to write and the traces it must leave. The step is passed to write() as its last
// argument and, unless singlestrip: is given, comes back as RowsPerStrip: 33 rows with a step of
// 10 make strips of 10, 10, 10 and 3 rows.
struct FaxCase {
    const char* what;
    const char* args;
    unsigned width, height, step;
    // Unused places are null, whether written out or left to aggregate initialisation, and the
    // loops over tags skip them.
    const char* tags[6];  // lines tiffdump must show
    bool invert;
};
// In Magic, 0x4949 is little-endian and 0x4d4d big-endian. The fillorder argument selects this
// byte order, not the FillOrder tag: the MR case asks for 2 and gets 0x4949 with FillOrder 1.
// Profile S stays little-endian with FillOrder 2 even when 1 is asked for. Group3Options 5 is 1
// for two-dimensional coding plus 4 for the byte-aligned line ends.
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
        // An ASSERT leaves the whole test, so the cases after a failing one do not run. That is
        // wanted here, since the checks below would only read a missing or half-written file.
        ASSERT_EQ(w.init, 1) << w.message;
        ASSERT_EQ(w.process, 1) << w.message;
        const std::string d = dump(file);
        for (const char* t : c.tags) {
            if (t == nullptr) continue;
            EXPECT_TRUE(has(d, t)) << t << "\n" << d;
        }
        EXPECT_FALSE(has(d, "Software")) << "no Software tag without QE_VERS";
        decodes(file);
        // tiffcp undoes the fax coding but keeps the photometric tag and does not touch the sample
        // values. A minimum-is-white page therefore still holds white as 0 in the copy, while the
        // raster has white as 1, hence the inversion in the comparison.
        ASSERT_EQ(run("tiffcp -c none '" + file + "' '" + plain + "'"), 0);
        EXPECT_EQ(samples(plain), c.invert ? inverted(r.data) : r.data);
    }
}

}  // namespace

namespace {

// A raster written as an internal image file by the engine's writeint.
void write_int(const std::string& path, Raster& r) {
    // The job tests use this to lay out layer files such as mask.int and lower.int. A failing
    // ASSERT ends only this helper, so the test itself continues and fails again when the job does
    // not find a usable file.
    const WriteResult w = write("writeint", Args("filename:s " + path).words(), r, 64);
    ASSERT_EQ(w.init, 1) << w.message;
    ASSERT_EQ(w.process, 1) << w.message;
}

}  // namespace

// An M page from a job: mask (MMR, two strips), lower and upper (JPEG, the lower cut into
// bands by its strip counts) in SubIFD chains; libtiff reads the mask, Pillow the JPEG strips.
TEST_F(WriteTifQL, JobPagesOfProfileM) {
        // The job names only the directory Source. The page's files are found by their place and
        // name: page1 below it, and in there mask.int, lower.int and upper.int.
        // PageDefinitionsWithBandsAndBaseColours shows the other way, with a definition file
        // naming them.
        const std::string src = at("src"), page = src + "/page1";
    std::filesystem::create_directories(page);
    // The sizes and resolutions in the job belong together: 1728 x 32 at 200 dpi and 864 x 16 at
    // 100 dpi both cover 8.64 by 0.16 inches, so each layer fills the page.
    Raster mask(1, 1, 1728, 32, QENG_COLOR_GRAY_LINEAR);
    fill_page(mask, 5);
    Raster lower(8, 3, 864, 16, QENG_COLOR_FAXLAB, false, 0, 2), upper(8, 3, 864, 16, QENG_COLOR_FAXLAB, false, 0, 3);
    write_int(page + "/mask.int", mask);
    write_int(page + "/lower.int", lower);
    write_int(page + "/upper.int", upper);
    const std::string out = at("m.tif");
    // The strip counts are rows. The mask's 12 and 20 add up to its 32 rows. The lower layer names
    // only 10 of its 16 rows, and the 6 left over form a second band.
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
    // SubFileType 18 is 16 for a layered image plus 2 for a page of a document; the layers below
    // carry 16 alone. The two SubIFD offsets start the lower and the upper chain. The description
    // counts 11 because its 10 characters are followed by a NUL.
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
    // Reads the two numbers after the first "<" that follows the key, so "StripOffsets (273) LONG
    // (4) 2<8 1200>" gives 8 and 1200. The first match in the dump belongs to the page's main IFD,
    // which is the mask. A missing key leaves both at 0, and the comparison of the bits then
    // fails.
    auto two = [&](const std::string& key) {
        const std::size_t p = d.find(key);
        std::vector<std::size_t> v(2, 0);
        if (p != std::string::npos) std::sscanf(d.c_str() + d.find('<', p) + 1, "%zu %zu", &v[0], &v[1]);
        return v;
    };
    const auto offsets = two("StripOffsets (273)"), counts = two("StripByteCounts (279)");
    for (int s = 0; s < 2; ++s) {
        // Checked before the iterators are formed, since moving an iterator past the end of the
        // vector is undefined behaviour.
        ASSERT_LE(offsets[std::size_t(s)] + counts[std::size_t(s)], file.size());
        std::vector<unsigned char> raw(file.begin() + long(offsets[std::size_t(s)]),
                                       file.begin() + long(offsets[std::size_t(s)] + counts[std::size_t(s)]));
        const std::string one = at("one.tif");
        // A strip of Group 4 data starts from an imaginary white line and does not refer to the
        // strip before it, so it can stand alone as the only strip of a file. The height has to be
        // given, because the raw data is copied without being looked at.
        TIFF* o = TIFFOpen(one.c_str(), "w");
        TIFFSetField(o, TIFFTAG_IMAGEWIDTH, 1728u);
        TIFFSetField(o, TIFFTAG_IMAGELENGTH, std::uint32_t(strip_rows[s]));
        TIFFSetField(o, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(o, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
        // The same photometric value as the mask in the layered file, so the decoded bits can be
        // compared with the raster without inverting them.
        TIFFSetField(o, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(o, TIFFTAG_ROWSPERSTRIP, std::uint32_t(strip_rows[s]));
        TIFFWriteRawStrip(o, 0, raw.data(), tmsize_t(raw.size()));
        TIFFClose(o);
        const auto part = samples(one);
        bits.insert(bits.end(), part.begin(), part.end());
    }
    // The parts were joined from top to bottom: 12 + 20 rows of 216 bytes make the 6912 bytes of
    // the mask.
    EXPECT_EQ(bits, mask.data);
    // Lower bands (SubIFD chain 0: two IFDs of 10 and 6 rows) and upper, through djpeg.
    auto jpeg_rows = [&](int sub, int ifd_in_chain) {
        TIFF* t = TIFFOpen(out.c_str(), "r");
        std::uint16_t n = 0;
        toff_t* offs = nullptr;
        EXPECT_EQ(TIFFGetField(t, TIFFTAG_SUBIFD, &n, &offs), 1);
        const toff_t o = offs[sub];
        EXPECT_EQ(TIFFSetSubDirectory(t, o), 1);
        // Inside a SubIFD chain TIFFReadDirectory follows the link to the next IFD of that chain,
        // so band 1 is reached by one step from the chain's first IFD.
        for (int i = 0; i < ifd_in_chain; ++i) EXPECT_EQ(TIFFReadDirectory(t), 1);
        std::uint32_t nst = 0;
        std::uint16_t photometric = 0;
        // Starts at a value no band can have, so a missing YPosition tag is not mistaken for the
        // first band's 0.
        float y = -1;
        EXPECT_EQ(TIFFGetField(t, TIFFTAG_SUBFILETYPE, &nst), 1);
        EXPECT_EQ(nst, 16u);
        EXPECT_EQ(TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric), 1);
        EXPECT_EQ(photometric, 10);
        EXPECT_EQ(TIFFGetField(t, TIFFTAG_YPOSITION, &y), 1);
        // Band 1 begins after the 10 rows of band 0, at 100 dpi, which is 0.1 inch.
        EXPECT_FLOAT_EQ(y, float(ifd_in_chain) * 10 / 100.0f) << "bands sit below each other, in inches";
        // The strip is taken out still coded and saved as it is, which works only because each
        // strip is a complete JPEG stream that another decoder can open.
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
        // The rows are taken from the end of the decoded data, which needs at least that many
        // bytes to be there. The first band is 10 rows of 864 pixels with 3 samples, 25920 bytes.
        ASSERT_GE(part.size(), rows * lower.line_bytes);
        decoded.insert(decoded.end(), part.end() - long(rows * lower.line_bytes), part.end());
    }
    ASSERT_EQ(decoded.size(), lower.data.size());
    // Within JPEG's loss.
    double diff = 0;
    for (std::size_t i = 0; i < decoded.size(); ++i) diff += std::abs(int(decoded[i]) - int(lower.data[i]));
    // The limit is the mean difference per sample on the scale of 0 to 255. A wrong band order or
    // a colour transform applied by mistake moves many samples at once and shows in the mean.
    EXPECT_LT(diff / double(decoded.size()), 6.0);
    // The upper layer is chain 1 and was not cut into strips by the job, so its first IFD holds
    // all 16 rows.
    const auto up = jpeg_rows(1, 0);
    ASSERT_GE(up.size(), upper.data.size());
    diff = 0;
    for (std::size_t i = 0; i < upper.data.size(); ++i)
        diff += std::abs(int(up[up.size() - upper.data.size() + i]) - int(upper.data[i]));
    EXPECT_LT(diff / double(upper.data.size()), 6.0);
}

TEST(WriteTifQLTable, ResolutionsAndWidths) {
    using imgforge::io::tiffql::__CheckResAndWidth;
    // Each resolution of a row is tried with each of its widths, so profile 2's first row makes 15
    // calls. The array has room for three widths; profile S allows only one and repeats it. Widths
    // grow with the resolution: 1728 at 200 dpi becomes 2592 at 300 and 3456 at 400.
    struct Row { int profile; int widths[3]; std::vector<std::pair<int, int>> res; };
    const Row accepted[] = {
        {1, {1728, 1728, 1728}, {{200, 100}, {200, 200}, {204, 98}, {204, 196}}},
        {2, {1728, 2048, 2432}, {{200, 100}, {200, 200}, {204, 98}, {204, 196}, {204, 391}}},
        {2, {2592, 3072, 3648}, {{300, 300}}},
        {2, {3456, 4096, 4864}, {{400, 400}, {408, 391}}},
        {4, {864, 1024, 1216}, {{100, 100}}},   {4, {1728, 2048, 2432}, {{200, 200}}},
        {4, {2592, 3072, 3648}, {{300, 300}}},  {4, {3456, 4096, 4864}, {{400, 400}}},
        {6, {864, 1024, 1216}, {{100, 100}}},   {6, {3456, 4096, 4864}, {{400, 400}}},
    };
    for (const auto& r : accepted)
        for (const auto& [x, y] : r.res)
            for (int w : r.widths) EXPECT_EQ(__CheckResAndWidth(x, y, r.profile, w), 1) << r.profile << " " << x << "x" << y << " " << w;
    // The fields stand in the order profile, x, y, width, while the function takes x, y, profile,
    // width. Most rows break a single rule, such as a valid resolution with the width of another
    // one (300 x 300 at 1728) or a pair mixed from two (204 x 200). Profile 9 has no entry in the
    // function's table and gives 0 as well.
    struct No { int profile, x, y, w; };
    const No refused[] = {{1, 300, 300, 1728}, {1, 200, 200, 2048}, {2, 204, 200, 1728}, {2, 300, 300, 1728},
                          {4, 200, 100, 1728}, {4, 204, 196, 1728}, {6, 408, 391, 4864}, {9, 200, 200, 1728}};
    for (const auto& r : refused) EXPECT_EQ(__CheckResAndWidth(r.x, r.y, r.profile, r.w), 0) << r.profile << " " << r.x;
}

// One page and the outcome its arguments must have. When init is -1 no rows are processed, and the
// process value in the row is only a filler that is not compared.
struct RuleCase {
    const char* what;
    unsigned bits, parts;
    int colour;
    bool planar;
    unsigned width;
    const char* args;
    int init, process;
    const char* message;  // the start of the state's message; empty: accepted
};

// The numbers of the profile argument are 1 for S, 2 for F, 3 for J, 4 for C, 6 for M and 9 for
// QLTIFF M. Messages are compared byte by byte, so their double spaces, leading line breaks and
// odd wording belong to the expected text. Where a page breaks more than one rule, the message
// also fixes which check comes first.
const RuleCase rule_cases[] = {
    {"S at 300 dpi", 1, 1, QENG_COLOR_GRAY_LINEAR, false, 1728, "profile:i 1 resolution:ff 300 300", 1, -1,
     "QE-04: QEngWriteTifQL: Profile S allows only the following resolutions  and image widths:\n         "
     "RESOLUTION (Pixels per inch)   IMAGE WIDTH (pixels)\n         200 x 100          \\ \n"},
    {"S not MH", 1, 1, QENG_COLOR_GRAY_LINEAR, false, 1728, "profile:i 1 mmr: resolution:ff 200 200", 1, -1,
     "\nQEngWriteTifQL: Compressor must be MH for Profile S.\n"},
    {"S of 8 bits reaches the coder", 8, 1, QENG_COLOR_GRAY_LINEAR, false, 1728, "profile:i 1 resolution:ff 200 200",
     1, -1, "\nQE-04: Error image must 1 bit per separation.\n"},
    {"F at 200 x 100, 2048 wide", 1, 1, QENG_COLOR_GRAY_LINEAR, false, 2048, "profile:i 2 resolution:ff 200 100", 1,
     1, ""},
    {"F at 204 x 200", 1, 1, QENG_COLOR_GRAY_LINEAR, false, 1728, "profile:i 2 resolution:ff 204 200", 1, -1,
     "QE-04: QEngWriteTifQL: Profile F allows only the following resolutions  and image widths:\n"},
    {"F of RGB", 8, 3, QENG_COLOR_RGB_LINEAR, false, 1728, "profile:i 2 resolution:ff 200 200", 1, -1,
     "\nQEngWriteTifQL: Image must be graylinear for Profile F.\n"},
    {"F JPEG", 1, 1, QENG_COLOR_GRAY_LINEAR, false, 1728, "profile:i 2 jpeg: resolution:ff 200 200", 1, -1,
     "\nQEngWriteTifQL: Compressor must be MH,MR, or MMR for Profile F.\n"},
    {"C accepted", 8, 3, QENG_COLOR_FAXLAB, false, 864, "profile:i 4 jpeg: resolution:ff 100 100 quality:i 80", 1, 1,
     ""},
    {"C of RGB", 8, 3, QENG_COLOR_RGB_LINEAR, false, 864, "profile:i 4 jpeg: resolution:ff 100 100", 1, -1,
     "\nQEngWriteTifQL: Image must be ITU LAB (FAXLAB || itul) for Profile C.\n"},
    {"C not JPEG", 8, 3, QENG_COLOR_FAXLAB, false, 864, "profile:i 4 resolution:ff 100 100", 1, -1,
     "\nQEngWriteTifQL: Profile C requires JPEG compression.\n"},
    // The image check starts the coder before the interleave rule: the coder refuses first.
    {"C planar", 8, 3, QENG_COLOR_FAXLAB, true, 864, "profile:i 4 jpeg: resolution:ff 100 100", 1, -1,
     "\nQE-04: Input image must pixel interleaved.\n"},
    {"C at 300 x 300, 864 wide", 8, 3, QENG_COLOR_FAXLAB, false, 864, "profile:i 4 jpeg: resolution:ff 300 300", 1,
     -1, "QE-04: QEngWriteTifQL: Profile C allows only the following resolutions  and image widths:\n"},
    {"J", 1, 1, QENG_COLOR_GRAY_LINEAR, false, 1728, "profile:i 3 resolution:ff 200 200", 1, -1,
     "QE-09: QEngWriteTifQL: Specified profile is not currently  supported. "},
    {"M mask from the input", 1, 1, QENG_COLOR_GRAY_LINEAR, false, 1728, "profile:i 6 mmr: resolution:ff 200 200", 1,
     1, ""},
    {"M mask at 204 x 196", 1, 1, QENG_COLOR_GRAY_LINEAR, false, 1728, "profile:i 6 mmr: resolution:ff 204 196", 1,
     -1,
     "QE-04: QEngWriteTifQL: Profile M allows only the following resolutions  and image widths:\n         RESOLUTION"},
    {"M mask JPEG", 8, 1, QENG_COLOR_GRAY_LINEAR, false, 1728, "profile:i 6 jpeg: resolution:ff 200 200", 1, -1,
     "\nQEngWriteTifQL: Mask layer for Profile M must have MH, MR, or MMR compression\n"},
    {"M lower of RGB", 8, 3, QENG_COLOR_RGB_LINEAR, false, 1728, "profile:i 6 jpeg: resolution:ff 200 200", 1, -1,
     "\nQEngWriteTifQL: ITU LAB (FAXLAB) CIELAB or ITUL colorspaces are required for JPEG  compression.\n"},
    {"M lower MMR", 8, 3, QENG_COLOR_FAXLAB, false, 1728, "profile:i 6 mmr: resolution:ff 200 200", 1, -1,
     "\nQEngWriteTifQL: Layers 1 and 3 cannot be compressed with MH, MR, or MMR\n"},
    {"QLTIFF M lower of RGB", 8, 3, QENG_COLOR_RGB_LINEAR, false, 1000, "profile:i 9 jpeg: resolution:ff 150 150", 1,
     1, ""},
    {"QLTIFF M mask of 8 bits", 8, 1, QENG_COLOR_GRAY_LINEAR, false, 1000, "profile:i 9 mh: resolution:ff 150 150", 1,
     -1, "\nQEngWriteTifQL: Mask layer must be 1 bpp for Profile QLM.\n"},
    {"2400 wide without resolution", 1, 1, QENG_COLOR_GRAY_LINEAR, false, 2400, "profile:i 2", 1, -1,
     "QE-04: QEngWriteTifQL: Profile F allows only"},
    {"no filename", 1, 1, QENG_COLOR_GRAY_LINEAR, false, 1728, "profile:i 2", -1, 1,
     "QE-02: QEngWriteTifQL: A filename must be specified."},
    {"resunit 4", 1, 1, QENG_COLOR_GRAY_LINEAR, false, 1728, "resunit:i 4", -1, 1,
     "QE-02: QEngWriteTifQL: resunit must be either 2 for inch or\n                3 for centimeter."},
    {"fillorder 3", 1, 1, QENG_COLOR_GRAY_LINEAR, false, 1728, "fillorder:i 3", -1, 1,
     "QE-02: QEngWriteTifQL: fillorder must be 1 for big endian or 2 for little endian."},
    {"append to F", 1, 1, QENG_COLOR_GRAY_LINEAR, false, 1728, "profile:i 2 append:", -1, 1,
     "QE-02: QEngWriteTifQL: Can only append QLTIFF files"},
    {"two compressions", 1, 1, QENG_COLOR_GRAY_LINEAR, false, 1728, "mh: mmr:", -1, 1,
     "QE-02: QEngWriteTifQL: One one type of compression can be specifed."},
    {"zero resolution", 1, 1, QENG_COLOR_GRAY_LINEAR, false, 1728, "resolution:ff 0 200", -1, 1,
     "QE-02: QEngWriteTifQL: The resolution must be positive."},
};

TEST_F(WriteTifQL, ProfileRules) {
    for (const auto& c : rule_cases) {
        SCOPED_TRACE(c.what);
        Raster r(c.bits, c.parts, c.width, 6, c.colour, c.planar);
        // The row without a file name is recognised by its text in the table, so renaming that row
        // would give it a name and change what it tests.
        const std::string name = std::string(c.what) == "no filename" ? "" : "filename:s " + at("rule.tif") + " ";
        const WriteResult w = write("writetifql", Args(name + c.args).words(), r, 6);
        EXPECT_EQ(w.init, c.init) << w.message;
        if (c.init == 1) {
            EXPECT_EQ(w.process, c.process) << w.message;
        }
        // Only as much of the message is compared as the table gives, which keeps long lists of
        // resolutions out of it. An empty entry compares nothing; accepted rows are judged by init
        // and process alone.
        EXPECT_EQ(w.message.substr(0, std::strlen(c.message)), c.message);
        // libtiff decodes JPEG strips of ITU L*a*b* pages only without chroma subsampling.
        if (c.init == 1 && c.process == 1 && c.bits == 1) decodes(at("rule.tif"));
    }
}

TEST_F(WriteTifQL, NoInputHeader) {
    const std::string file = at("x.tif");
    const Args args("filename:s " + file);
    Words argv = args.words();
    // The engine is called directly here, without the helper that would supply a header, so the
    // end marker of the argument list has to be added by hand.
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    EXPECT_EQ(QEngCallInitByName("writetifql", argv.data(), &st), -1);
    EXPECT_EQ(iotest::message_of(st), "QE-120: QEngWriteTifQL:  Requires input headers.");
    // A failed init still hands back a state. The message is read from it first, and it has to be
    // ended like that of a successful call.
    QEngCallEnd(st);
}

// The caller's chunk is not changed by the inversion of a minimum-is-white page.
TEST_F(WriteTifQL, InputChunksStayAsGiven) {
    Raster r(1, 1, 1728, 4, QENG_COLOR_GRAY_LINEAR);
    fill_page(r, 3);
    // The copy must be made before the run, because the writer is given a pointer straight into
    // r.data and not a duplicate. All four rows go in as one chunk that is also marked as the
    // last.
    const auto before = r.data;
    const HandRun h = run_by_hand("writetifql", Args("filename:s " + at("s.tif") + " resolution:ff 200 200").words(),
                                  r.get(), r.data.data(), int(r.data.size()), 4, QENG_CHUNK_LAST);
    EXPECT_EQ(h.init, 1) << h.message;
    EXPECT_EQ(h.process, 1) << h.message;
    EXPECT_EQ(r.data, before);
    decodes(at("s.tif"));
}

// QLTIFF M pages from the input, appended twice: every page's total follows, the GP IFD's
// CodingMethods gather each page's coding, and the mask is minimum-is-white.
TEST_F(WriteTifQL, AppendingUpdatesTotalsAndCodingMethods) {
    const std::string file = at("ql.tif");
    Raster mask(1, 1, 1728, 10, QENG_COLOR_GRAY_LINEAR);
    fill_page(mask, 8);
    Raster colour(8, 3, 864, 8, QENG_COLOR_FAXLAB);
    struct Step { Raster* r; const char* args; };
    // Only the first step asks for the Global Parameters IFD; the two appending steps have to find
    // it in the file and update it. The colour page turns chroma subsampling off because libtiff
    // could not decode its ITU L*a*b* strips otherwise, and decodes() below goes through all the
    // pages.
    const Step steps[] = {{&mask, "profile:i 9 mmr: addgpifd: resolution:ff 200 200"},
                          {&colour, "profile:i 9 jpeg: append: resolution:ff 100 100 chromasubsampling:ii 1 1"},
                          {&mask, "profile:i 9 mh: append: resolution:ff 200 200"}};
    for (const auto& s : steps) {
        const WriteResult w = write("writetifql", Args("filename:s " + file + " " + s.args).words(), *s.r, 4);
        ASSERT_EQ(w.init, 1) << w.message;
        ASSERT_EQ(w.process, 1) << w.message;
    }
    const std::string d = dump(file);
    // The second number of PageNumber is the total. Page 0 was written when it was the only page,
    // so finding 3 there shows that earlier pages are rewritten on each append. ImageLayer is 2 1
    // for the two masks and 1 1 for the colour page, which is a lower layer.
    for (const char* t : {"PageNumber (297) SHORT (3) 2<0 3>", "PageNumber (297) SHORT (3) 2<1 3>",
                          "PageNumber (297) SHORT (3) 2<2 3>", "34732 (0x87ac) LONG (4) 2<2 1>",
                          "34732 (0x87ac) LONG (4) 2<1 1>", "PlanarConfig (284) SHORT (3) 1<1>"})
        EXPECT_TRUE(has(d, t)) << t << "\n" << d;
    const std::string gp = gp_dump(file, d);
    // 42 is the sum of one bit for each coding used: 2 for MH, 8 for MMR and 32 for JPEG. A writer
    // that replaced the value when appending would leave only the last page's 2.
    EXPECT_TRUE(has(gp, "403 (0x193) LONG (4) 1<42>")) << gp;
    EXPECT_TRUE(has(gp, "401 (0x191) LONG (4) 1<1>")) << gp;
    EXPECT_FALSE(has(gp, "402 (0x192)")) << "QLTIFF files carry no FaxProfile";
    EXPECT_NE(d.find("Photometric (262) SHORT (3) 1<0>"), std::string::npos) << "a QLTIFF M mask is minimum-is-white";
    decodes(file);
    const std::string plain = at("plain.tif");
    ASSERT_EQ(run("tiffcp -c none '" + file + "' '" + plain + "'"), 0);
    // Directories 0 and 2 are the two mask pages, written from the same raster with different
    // codings. Page 1 is JPEG and cannot be compared bit by bit.
    EXPECT_EQ(samples(plain, 0), inverted(mask.data));
    EXPECT_EQ(samples(plain, 2), inverted(mask.data));
}

// The Global Parameters IFD of a profile F page from the input and of profile M jobs:
// VersionYear for the fax profiles, ModeNumber for M only and only when the job gives it.
TEST_F(WriteTifQL, GlobalParametersIFD) {
    Raster r(1, 1, 1728, 8, QENG_COLOR_GRAY_LINEAR);
    fill_page(r, 4);
    const std::string f = at("f.tif");
    const WriteResult w = write("writetifql", Args("filename:s " + f + " profile:i 2 mmr: addgpifd: resolution:ff 200 200").words(), r, 8);
    ASSERT_EQ(w.process, 1) << w.message;
    const std::string gf = gp_dump(f, dump(f));
    // FaxProfile repeats the number given as the profile argument, CodingMethods 8 is MMR alone,
    // and VersionYear is the four ASCII digits of 2000.
    for (const char* t : {"401 (0x191) LONG (4) 1<1>", "402 (0x192) BYTE (1) 1<0x2>", "403 (0x193) LONG (4) 1<8>",
                          "404 (0x194) BYTE (1) 4<0x32 0x30 0x30 0x30>"})
        EXPECT_TRUE(has(gf, t)) << t << "\n" << gf;
    EXPECT_FALSE(has(gf, "405 (0x195)")) << gf;

    const std::string src = at("src"), page = src + "/page1";
    std::filesystem::create_directories(page);
    write_int(page + "/mask.int", r);
    // Both rounds write the same job to the same file, with and without the ModeNumber line. The
    // profile and the year are expected in both, the year now ending in 0x31 because the job says
    // 2001.
    for (const char* mode : {"ModeNumber: 2\n", ""}) {
        SCOPED_TRACE(mode);
        const std::string out = at("m.tif");
        const std::string job = "<Document>\nSource: " + src + "\nOutput: " + out + "\nFaxProfile: M\nVersionYear: 2001\n" +
                                mode + "<Page1>\n[Mask]\nCompression: MMR\nResolution: 200 200\n";
        testsupport::write_file(at("job.txt"), std::vector<unsigned char>(job.begin(), job.end()));
        const WriteResult m = write("writetifql", Args("job:s " + at("job.txt")).words(), r, 8);
        ASSERT_EQ(m.process, 1) << m.message;
        const std::string gm = gp_dump(out, dump(out));
        EXPECT_TRUE(has(gm, "402 (0x192) BYTE (1) 1<0x6>")) << gm;
        EXPECT_TRUE(has(gm, "404 (0x194) BYTE (1) 4<0x32 0x30 0x30 0x31>")) << gm;
        // The expectation follows the round: the tag must be there with value 2 when the line was
        // given.
        EXPECT_EQ(has(gm, "405 (0x195) BYTE (1) 1<0x2>"), *mode != '\0') << gm;
        // Searched again without a value, because in the round without the line the check above
        // would also pass if the tag were there with some other number.
        EXPECT_EQ(has(gm, "405 (0x195)"), *mode != '\0') << gm;
    }
}

TEST_F(WriteTifQL, AppendingWithoutGPIFDWarns) {
    const std::string file = at("plain.tif");
    Raster mask(1, 1, 1728, 6, QENG_COLOR_GRAY_LINEAR);
    fill_page(mask, 2);
    // The first round creates the file without a Global Parameters IFD, the second appends to it.
    // The order is the point of the test: only the second can meet a file that lacks the IFD, so
    // only there is the warning looked for.
    for (const char* extra : {"", " append:"}) {
        // Capturing must be ended by GetCapturedStderr before it can start again, so the pair
        // encloses just the write and is closed before any ASSERT can leave the loop.
        testing::internal::CaptureStderr();
        const WriteResult w =
            write("writetifql", Args("filename:s " + file + " profile:i 9 mmr: resolution:ff 200 200" + extra).words(),
                  mask, 6);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(w.init, 1) << w.message;
        ASSERT_EQ(w.process, 1) << w.message;
        if (*extra != '\0') {
            EXPECT_TRUE(has(err, "No GPIFD present, assuming QLTIFF MRC profile.\nWARNING: Output file may not be valid."))
                << err;
        }
    }
    const std::string d = dump(file);
    // The totals are brought up to date even though the file has no Global Parameters IFD, and
    // appending does not add one.
    EXPECT_TRUE(has(d, "PageNumber (297) SHORT (3) 2<0 2>")) << d;
    EXPECT_TRUE(has(d, "PageNumber (297) SHORT (3) 2<1 2>")) << d;
    EXPECT_FALSE(has(d, "400 (0x190)"));
    decodes(file);
}

TEST_F(WriteTifQL, SoftwareNamesQEVersFromTheProcessEnvironment) {
    setenv("QE_VERS", "7.1", 1);
    Raster r(1, 1, 1728, 3, QENG_COLOR_GRAY_LINEAR);
    const WriteResult w = write("writetifql", Args("filename:s " + at("v.tif") + " profile:i 2 resolution:ff 200 200").words(), r, 3);
    // Removed before the first ASSERT, which could leave the test early and let the variable reach
    // other code running in the same process.
    unsetenv("QE_VERS");
    ASSERT_EQ(w.process, 1) << w.message;
    // The count of 20 is the 19 visible characters of the text plus the closing NUL.
    EXPECT_TRUE(has(dump(at("v.tif")), "Software (305) ASCII (2) 20<Orvel QEngines v7.1\\0>")) << dump(at("v.tif"));
}

// A page definition: two mask bands collapse into one image of two strips, the lower layer
// is a base colour with no data, the upper image sits below the first mask strip.
TEST_F(WriteTifQL, PageDefinitionsWithBandsAndBaseColours) {
    const std::string src = at("defs"), page = src + "/page1";
    std::filesystem::create_directories(page);
    // The heights match the scanlines of the two bands in the definition, 20 and 12, and together
    // they make the page's 32 rows.
    Raster m0(1, 1, 1728, 20, QENG_COLOR_GRAY_LINEAR), m1(1, 1, 1728, 12, QENG_COLOR_GRAY_LINEAR);
    fill_page(m0, 1);
    fill_page(m1, 2);
    Raster up(8, 3, 864, 6, QENG_COLOR_FAXLAB, false, 0, 4);
    write_int(page + "/m0.int", m0);
    write_int(page + "/m1.int", m1);
    write_int(page + "/u.int", up);
    // Band 0 has a mask and a base colour given as three LAB numbers instead of a file. Band 1 has
    // a mask and an upper image placed at 16 0, x first. The offset is counted in pixels of the
    // mask, not of the layer: 16 at 200 dpi gives the 0.08 inch checked below, where 100 dpi would
    // give 0.16.
    const std::string def = "[band 0]\nscanlines: 20\nmask: m0.int 0 0\nlower: none 0 0 LAB 200 10 20 end\n"
                            "[band 1]\nscanlines: 12\nmask: m1.int 0 0\nupper: u.int 16 0\n";
    testsupport::write_file(page + "/definition", std::vector<unsigned char>(def.begin(), def.end()));
    const std::string out = at("def.tif");
    const std::string job = "<Document>\nSource: " + src + "\nOutput: " + out +
                            "\nFaxProfile: M\n<Page1>\n[Mask]\nCompression: MMR\nResolution: 200 200\n"
                            "[Lower]\nResolution: 100 100\n[Upper]\nCompression: JPEG\nResolution: 100 100\n";
    testsupport::write_file(at("job.txt"), std::vector<unsigned char>(job.begin(), job.end()));
    // The raster handed to write() does not decide the page: m0 has 20 rows, yet the file must
    // have 32, because the content comes from the job.
    const WriteResult w = write("writetifql", Args("job:s " + at("job.txt")).words(), m0, 64);
    ASSERT_EQ(w.init, 1) << w.message;
    ASSERT_EQ(w.process, 1) << w.message;
    const std::string d = dump(out);
    // RowsPerStrip is the 20 rows of the first band. The second strip has 12, which a reader
    // accepts because only the last strip may be shorter.
    for (const char* t : {"ImageLength (257) LONG (4) 1<32>", "RowsPerStrip (278) LONG (4) 1<20>",
                          "StripByteCounts (279) LONG (4) 2<", "SubIFD (330) LONG (4) 2<"})
        EXPECT_TRUE(has(d, t)) << t << "\n" << d;
    TIFF* t = TIFFOpen(out.c_str(), "r");
    ASSERT_NE(t, nullptr);
    std::uint16_t n = 0;
    toff_t* offs = nullptr;
    ASSERT_EQ(TIFFGetField(t, TIFFTAG_SUBIFD, &n, &offs), 1);
    // Both offsets are copied before moving to another directory, because the array belongs to
    // libtiff's current directory and is released when the next one is read.
    const toff_t lower = offs[0], upper = offs[1];
    ASSERT_EQ(TIFFSetSubDirectory(t, lower), 1);
    std::uint32_t width = 0, height = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
    EXPECT_EQ(width, 1728u) << "a base colour takes the page's width";
    EXPECT_EQ(height, 20u);
    toff_t* counts = nullptr;
    ASSERT_EQ(TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts), 1);
    EXPECT_EQ(counts[0], 0u) << "no data for a base colour";
    ASSERT_EQ(TIFFSetSubDirectory(t, upper), 1);
    float y = -1, x = -1;
    EXPECT_EQ(TIFFGetField(t, TIFFTAG_YPOSITION, &y), 1);
    EXPECT_EQ(TIFFGetField(t, TIFFTAG_XPOSITION, &x), 1);
    EXPECT_FLOAT_EQ(y, 0.1f) << "below the first mask strip of 20 rows at 200 dpi";
    EXPECT_FLOAT_EQ(x, 0.08f);
    TIFFClose(t);
    std::string lower_dump;
    // The plain dump follows only the chain of main IFDs, so the layer's own IFD is reached by
    // giving tiffdump its offset.
    run("tiffdump -o " + std::to_string(lower) + " '" + out + "' 2>&1", &lower_dump);
    EXPECT_TRUE(has(lower_dump, "434 (0x1b2) SHORT (3) 3<200 10 20>")) << lower_dump;
    EXPECT_TRUE(has(lower_dump, "Photometric (262) SHORT (3) 1<10>")) << lower_dump;

    // A band that names a mask strip past the last one.
    const std::string beyond = def + "[band 2]\nscanlines: 4\nupper: u.int 0 0\n";
    testsupport::write_file(page + "/definition", std::vector<unsigned char>(beyond.begin(), beyond.end()));
    // The job file is unchanged and only the page's definition was replaced. Strips are counted
    // from 0, so band 2 is the first one beyond a mask of two. The definition is judged while
    // processing, which is why init still succeeds.
    const WriteResult b = write("writetifql", Args("job:s " + at("job.txt")).words(), m0, 64);
    ASSERT_EQ(b.init, 1) << b.message;
    EXPECT_EQ(b.process, -1);
    EXPECT_EQ(b.message, "QE-09: QEngWriteTifQL: Band 2 lies beyond the mask's 2 strips.");
}

// The CEF rules on a QLTIFF M page of a 600 dpi mask: a background at half the mask's
// resolution passes and marks the file; at a third it is refused.
TEST_F(WriteTifQL, CefRules) {
    const std::string src = at("cef"), page = src + "/page1";
    std::filesystem::create_directories(page);
    Raster mask(1, 1, 64, 16, QENG_COLOR_GRAY_LINEAR);
    fill_page(mask, 6);
    write_int(page + "/mask.int", mask);
    struct Case { const char* what; int res; unsigned w, h; const char* byte_order; int process; const char* message; };
    // The mask is 64 x 16 at 600 dpi. At 300 dpi the same area is 32 x 8 and the ratio 2 is
    // allowed. At 200 dpi it is 21.3 x 5.3, rounded up to 22 x 6, so that the ratio of 3 is what
    // is refused. The last row keeps the good ratio but is 30 pixels wide where 32 are needed.
    const Case cases[] = {
        {"half", 300, 32, 8, "B", 1, ""},
        {"a third", 200, 22, 6, "B", -1,
         "QE-04: QEngWriteTifQL: Background layer resolution must  be mask resolution divided by 1, 2, 4 or 8."},
        {"little-endian", 300, 32, 8, "L", -1, "QE-09: QEngWriteTifQL: File must be Big Endian byte order. "},
        {"not full width", 300, 30, 8, "B", -1, "QE-04: QEngWriteTifQL: Background layer must be full page width. "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Raster lower(8, 3, c.w, c.h, QENG_COLOR_FAXLAB, false, 0, 7);
        write_int(page + "/lower.int", lower);
        const std::string out = at("cef.tif");
        const std::string job = "<Document>\nSource: " + src + "\nOutput: " + out + "\nFaxProfile: QLM\nByteOrder: " +
                                c.byte_order + "\n<Page1>\n[Mask]\nCompression: MMR\nResolution: 600 600\n"
                                "[Lower]\nCompression: JPEG\nResolution: " + std::to_string(c.res) + " " +
                                std::to_string(c.res) + "\nChromaSubsampling: 1 1\n";
        testsupport::write_file(at("job.txt"), std::vector<unsigned char>(job.begin(), job.end()));
        const WriteResult w = write("writetifql", Args("job:s " + at("job.txt") + " cef:").words(), mask, 64);
        ASSERT_EQ(w.init, 1) << w.message;
        EXPECT_EQ(w.process, c.process) << w.message;
        // The whole message is compared here, so an accepted page must leave it empty, unlike in
        // ProfileRules, where only the start counts.
        EXPECT_EQ(w.message, c.message);
        if (c.process == 1) {
            const std::string d = dump(out);
            EXPECT_TRUE(has(d, "34697 (0x8789) LONG (4) 1<1>")) << d;
            EXPECT_TRUE(has(d, "Photometric (262) SHORT (3) 1<0>")) << d;
            decodes(out);
        }
    }
}

namespace {

// Bands of rows of corpus scans ("file:width:first row"), each laid on a white page of its
// width (cut where the scan is wider), as engine bilevel lines (1 white): one Python run for
// all; an empty band where the corpus or the scan is absent.
std::vector<std::vector<unsigned char>> corpus_bands(const std::vector<std::string>& wanted, unsigned rows,
                                                     const std::string& dir) {
    // One entry for each wanted band from the beginning, so the caller can index the result by its
    // own table on every way out. An entry stays empty when there is nothing for it.
    std::vector<std::vector<unsigned char>> out(wanted.size());
    const auto corpus = testsupport::corpus_dir();
    if (corpus.empty()) return out;
    // The script numbers its files by the position of the band in the arguments, and a scan it
    // skips leaves a gap in the numbers, so file i still belongs to wanted[i]. Pillow's bytes of a
    // two-level image have eight pixels each, leftmost in the highest bit, 1 for white and rows
    // filled up to a byte, which is the engine's own layout.
    const std::string script =
        "import os, sys\nfrom PIL import Image\ncorpus, rows, dir = sys.argv[1], int(sys.argv[2]), sys.argv[3]\n"
        "for i, band in enumerate(sys.argv[4:]):\n"
        "    name, w, y0 = band.split(':')\n    w, y0 = int(w), int(y0)\n"
        "    if not os.path.exists(os.path.join(corpus, name)): continue\n"
        "    src = Image.open(os.path.join(corpus, name)).convert('1')\n"
        "    page = Image.new('1', (w, rows), 1)\n    page.paste(src.crop((0, y0, min(w, src.width), y0 + rows)), (0, 0))\n"
        "    open(os.path.join(dir, 'band%d.raw' % i), 'wb').write(page.tobytes())\n";
    testsupport::write_file(dir + "/bands.py", std::vector<unsigned char>(script.begin(), script.end()));
    std::string args;
    for (const std::string& s : wanted) args += " '" + s + "'";
    if (run(testsupport::python() + " '" + dir + "/bands.py' '" + corpus.string() + "' " + std::to_string(rows) + " '" +
            dir + "'" + args) != 0)
        return out;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const std::string f = dir + "/band" + std::to_string(i) + ".raw";
        if (std::filesystem::exists(f)) out[i] = testsupport::read_file(f);
    }
    return out;
}

}  // namespace

// Bands of real scans as pages of profiles S, F and QLTIFF M: libtiff reads every strip and
// tiffcp gives back the scan's bits; witten's header resolution of 1200 dpi (no aspect) is
// the page's.
TEST_F(WriteTifQL, CorpusScans) {
    // A header_dpi of 0 means that no resolution is put into the header. The witten row gives no
    // resolution argument either, so its expected 1200 can only come from the header.
    struct Case { const char* scan; unsigned width, y0; const char* args; const char* tags[3]; bool invert; double header_dpi; };
    const Case cases[] = {
        {"feyn.tif", 2592, 900, "profile:i 2 mmr: resolution:ff 300 300",
         {"Compression (259) SHORT (3) 1<4>", "XResolution (282) RATIONAL (5) 1<300>", "RowsPerStrip (278) LONG (4) 1<16>"},
         false, 0},
        {"pageseg1.tif", 1728, 400, "profile:i 1 resolution:ff 204 196",
         {"Magic: 0x4949", "Compression (259) SHORT (3) 1<3>", "Photometric (262) SHORT (3) 1<0>"}, true, 0},
        {"scots-frag.tif", 2900, 1500, "profile:i 9 mmr: singlestrip:",
         {"RowsPerStrip (278) LONG (4) 1<48>", "34732 (0x87ac) LONG (4) 2<2 1>", "Photometric (262) SHORT (3) 1<0>"},
         true, 0},
        {"witten.tif", 2293, 1000, "profile:i 9 mh:",
         {"XResolution (282) RATIONAL (5) 1<1200>", "YResolution (283) RATIONAL (5) 1<1200>", nullptr}, true, 1200},
    };
    std::vector<std::string> wanted;
    for (const auto& c : cases) wanted.push_back(std::string(c.scan) + ":" + std::to_string(c.width) + ":" + std::to_string(c.y0));
    const auto bands = corpus_bands(wanted, 48, dir_.path().string());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.scan);
        const auto& band = bands[i];
        if (band.empty()) {
            std::printf("corpus scan %s absent, skipped\n", c.scan);
            continue;
        }
        Raster r(1, 1, c.width, 48, QENG_COLOR_GRAY_LINEAR);
        // A band is 48 rows of the width rounded up to bytes: 2293 pixels take 287 bytes, 13776 in
        // all. A size that differs would mean that the script and the raster disagree on the
        // layout.
        ASSERT_EQ(band.size(), r.data.size());
        r.data = band;
        if (c.header_dpi > 0) r.set("Origin", "resolution", c.header_dpi);
        const std::string file = at("scan.tif"), plain = at("plain.tif");
        const WriteResult w = write("writetifql", Args("filename:s " + file + " " + c.args).words(), r, 16);
        ASSERT_EQ(w.init, 1) << w.message;
        ASSERT_EQ(w.process, 1) << w.message;
        const std::string d = dump(file);
        for (const char* t : c.tags) {
            if (t == nullptr) continue;
            EXPECT_TRUE(has(d, t)) << t << "\n" << d;
        }
        decodes(file);
        ASSERT_EQ(run("tiffcp -c none '" + file + "' '" + plain + "'"), 0);
        // The coder ignores the pad bits of a row, which the copy gives as 0.
        auto no_pad = [&](std::vector<unsigned char> v) {
            const std::size_t line = (c.width + 7) / 8;
            // The test on the width is needed: for a multiple of 8 the shift would be 0, the low
            // byte of 0xff00 is 0, and the last eight pixels would be wiped out. For 2293 the
            // remainder is 5 and the mask becomes 0xf8, keeping five pixels and clearing three pad
            // bits.
            if (c.width % 8 != 0)
                for (std::size_t y = 0; y < v.size() / line; ++y)
                    v[y * line + line - 1] &= static_cast<unsigned char>(0xff00u >> (c.width % 8));
            return v;
        };
        // Both sides are masked, since inverted() also turns the pad bits of the scan over.
        EXPECT_EQ(no_pad(samples(plain)), no_pad(c.invert ? inverted(band) : band));
        // readtifql gives a plain page back as it came (minimum-is-white bytes inverted
        // again); a QLTIFF M page is composed, at 8 bits: where the mask shows no upper
        // layer (the input's white) the white of the absent lower layer, else black.
        const iotest::ReadResult back = iotest::read_all("readtifql", iotest::entry("filename:s", {file.c_str()}));
        ASSERT_EQ(back.init, 1) << back.message;
        ASSERT_EQ(back.process, 1) << back.message;
        // The profile is read from the argument text of the row, so a layered case must spell it
        // in just this way to be compared with the composed page.
        if (std::string(c.args).find("profile:i 9") == std::string::npos) {
            EXPECT_EQ(no_pad(back.bytes), no_pad(band));
        } else {
            const std::size_t line = (c.width + 7) / 8;
            // One byte for each pixel, with the leftmost pixel in the highest bit: pixel 10 of a
            // row is in byte 1 and is moved down by 5. Pad bits do not appear here, because x
            // stops at the width.
            std::vector<unsigned char> grey;
            for (std::size_t y = 0; y < 48; ++y)
                for (std::size_t x = 0; x < c.width; ++x)
                    grey.push_back((band[y * line + x / 8] >> (7 - x % 8)) & 1 ? 255 : 0);
            EXPECT_EQ(back.bytes, grey);
        }
    }
}

namespace {

// Runs a qerun chain with no input of its own (its first stage reads a file): the
// failing stage's message, empty when the chain finished.
std::string run_chain(const std::vector<std::string>& words) {
    imgforge::io::tiffql::Chain c;
    // The chain runs only after open() returned 1; the "or" stops at the first step that fails. No
    // headers or rows are passed in, since the first stage brings its own.
    if (c.open(words, {}, false) != 1 || !c.run({}, 0)) return c.message("the chain failed");
    return "";
}

// exiftool -validate on a layered file: no error, and no warning but those the TIFF-FX
// structure itself draws from a baseline check (its ImageLayer tag, its CCITT and JPEG
// codings) and exiftool's own complaint about a JPEG page of several strips.
void validates(const std::string& file) {
    std::string out;
    ASSERT_EQ(run("exiftool -validate -warning -error -a -s '" + file + "' 2>&1", &out), 0) << out;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // Finding the word at position 0 means that the line starts with it; this is the summary
        // line. Each line after that must match one of the known warnings, so a new kind of
        // warning fails the test.
        if (line.rfind("Validate", 0) == 0) continue;
        const bool known = has(line, "Non-standard IFD0 tag 0x87ac ImageLayer") ||
                           has(line, "Invalid value for IFD0 tag 0x0103 Compression") ||
                           has(line, "RawConv PreviewImage: Argument");
        EXPECT_TRUE(known) << file << ": " << line;
    }
}

// ImageMagick's compare of two images: the number it prints for the metric.
double magick_compare(const std::string& metric, const std::string& a, const std::string& b) {
    std::string out;
    // compare prints its number on the error stream, so that stream has to be collected. The exit
    // status is no use here, as it is also non-zero when the images merely differ.
    run("compare -metric " + metric + " '" + a + "' '" + b + "' null: 2>&1", &out);
    return std::atof(out.c_str());
}

}  // namespace

// Plain scans as the readers give them, device grey (two-level G4 pages) and device RGB
// (the colour JPEG), written by qerun readimage : writetifql with no other stage: the
// colour page is converted to rgbLinear through changespace, the two-level grey page
// relabelled; libtiff decodes every strip, exiftool validates, and ImageMagick reads back
// the source's pixels (two-level exactly, colour within JPEG's loss of what changespace
// makes of the source). Pages a profile cannot carry are refused by its own rule, and no
// file is left.
TEST_F(WriteTifQL, DeviceGreyAndColourScans) {
    IMGF_REQUIRE_CORPUS();
    for (const char* tool : {"exiftool", "compare"}) IMGF_REQUIRE_JUDGE(tool);
    const auto corpus = testsupport::corpus_dir();
    struct Case {
        const char* what;
        const char* scan;
        std::vector<std::string> args;
        const char* tags[3];  // lines tiffdump must show
        double min_psnr;      // 0: the same pixels as the source
        const char* refused;  // the profile's refusal, or null
    };
    const Case cases[] = {
        {"colour, QLTIFF M JPEG", "1555.007.jpg", {"-profile", "9", "-jpeg"},
         {"Photometric (262) SHORT (3) 1<2>", "Compression (259) SHORT (3) 1<7>", "BitsPerSample (258) SHORT (3) 3<8 8 8>"},
         36, nullptr},
        {"colour, QLTIFF M JPEG one strip at quality 90", "1555.007.jpg",
         {"-profile", "9", "-jpeg", "-singlestrip", "-quality", "90"},
         {"Photometric (262) SHORT (3) 1<2>", "RowsPerStrip (278) LONG (4) 1<1472>", nullptr}, 42, nullptr},
        {"two-level grey, QLTIFF M MMR", "feyn.tif", {"-profile", "9", "-mmr"},
         {"Compression (259) SHORT (3) 1<4>", "Photometric (262) SHORT (3) 1<0>", "34732 (0x87ac) LONG (4) 2<2 1>"}, 0,
         nullptr},
        {"two-level grey, QLTIFF M MH", "witten.tif", {"-profile", "9", "-mh"},
         {"Compression (259) SHORT (3) 1<3>", "XResolution (282) RATIONAL (5) 1<1200>", nullptr}, 0, nullptr},
        {"colour, profile C", "1555.007.jpg", {"-profile", "4", "-jpeg"}, {}, 0,
         "Image must be ITU LAB (FAXLAB || itul) for Profile C."},
        {"colour, profile F", "1555.007.jpg", {"-profile", "2", "-mmr"}, {}, 0, "Image must be graylinear for Profile F."},
        {"8-bit grey, QLTIFF M JPEG", "lucasta.047.jpg", {"-profile", "9", "-jpeg"}, {}, 0,
         "Mask layer for Profile QLM must have MH, MR, or MMR compression"},
        {"8-bit grey, QLTIFF M MMR", "w91frag.jpg", {"-profile", "9", "-mmr"}, {}, 0,
         "Mask layer must be 1 bpp for Profile QLM."},
    };
    // The source after the colour conversion alone, written by a different writer without loss
    // from JPEG. Measuring against it and not against the scan keeps the change made by
    // changespace out of the PSNR. It is made once, as both colour cases use the same scan.
    const std::string reference = at("reference.tif");
    ASSERT_EQ(run_chain({"readimage", "-filename", (corpus / "1555.007.jpg").string(), ":", "changespace", "-outspace",
                         "rgbLinear", "-precise", ":", "writetif", "-filename", reference, "-allvalid"}),
              "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string src = (corpus / c.scan).string(), file = at("page.tif");
        std::vector<std::string> words{"readimage", "-filename", src, ":", "writetifql", "-filename", file};
        words.insert(words.end(), c.args.begin(), c.args.end());
        const std::string failed = run_chain(words);
        // The refusal must come from the profile's own rule, not from a general complaint that the
        // colour space cannot be written. Nothing was produced, so the checks of the file are
        // passed over.
        if (c.refused != nullptr) {
            EXPECT_TRUE(has(failed, c.refused)) << failed;
            EXPECT_FALSE(has(failed, "cannot be written")) << failed;
            EXPECT_FALSE(std::filesystem::exists(file)) << "a refused page leaves no file";
            continue;
        }
        ASSERT_EQ(failed, "");
        const std::string d = dump(file);
        for (const char* t : c.tags) {
            if (t == nullptr) continue;
            EXPECT_TRUE(has(d, t)) << t << "\n" << d;
        }
        decodes(file);
        validates(file);
        // 0 marks a lossless case, where AE counts the pixels that differ from the scan and must
        // be 0. Otherwise the value is the lowest PSNR allowed, higher for the case with quality
        // 90 than for the one with the default.
        if (c.min_psnr == 0)
            EXPECT_EQ(magick_compare("AE", file, src), 0) << "pixels differing from the scan";
        else
            EXPECT_GE(magick_compare("PSNR", file, reference), c.min_psnr) << "dB against the converted scan";
        if (c.min_psnr != 0) {
            // Our own reader takes the strips' plain RGB (components named R, G, B) as such.
            const std::string back = at("back.tif");
            ASSERT_EQ(run_chain({"readtifql", "-filename", file, ":", "writetif", "-filename", back, "-allvalid"}), "");
            EXPECT_GE(magick_compare("PSNR", back, reference), c.min_psnr) << "dB read back by readtifql";
            std::filesystem::remove(back);
        }
        // Must stay at the end of the loop: a refused case uses the same name and checks that no
        // file exists, which a page left over from an earlier case would spoil.
        std::filesystem::remove(file);
    }
}

// A two-level device grey page fed in odd chunks is written as grayLinear would be.
TEST_F(WriteTifQL, TwoLevelDeviceGreyPage) {
    // 37 rows with a step of 7 make five full chunks and one of 2 rows, so the last chunk is
    // shorter than the others.
    Raster r(1, 1, 1728, 37, QENG_COLOR_DEVICE_GRAY);
    fill_page(r, 60);
    const std::string file = at("grey.tif"), plain = at("plain.tif");
    const WriteResult w = write("writetifql", Args("filename:s " + file + " profile:i 1 resolution:ff 204 196").words(),
                                r, 7);
    ASSERT_EQ(w.init, 1) << w.message;
    ASSERT_EQ(w.process, 1) << w.message;
    EXPECT_TRUE(has(dump(file), "Photometric (262) SHORT (3) 1<0>"));
    decodes(file);
    ASSERT_EQ(run("tiffcp -c none '" + file + "' '" + plain + "'"), 0);
    EXPECT_EQ(samples(plain), inverted(r.data));
}

// A QLTIFF M job of files as the readers leave them: a two-level device grey mask and a
// device RGB lower layer. The mask is written as grayLinear would be; the lower layer is
// converted to rgbLinear, and libtiff's samples of its JPEG strip are those of changespace
// run on the file's rows, within JPEG's loss.
TEST_F(WriteTifQL, JobFilesInDeviceSpaces) {
    const std::string src = at("src"), page = src + "/page1";
    std::filesystem::create_directories(page);
    Raster mask(1, 1, 1728, 32, QENG_COLOR_DEVICE_GRAY);
    fill_page(mask, 9);
    Raster lower(8, 3, 864, 16, QENG_COLOR_DEVICE_RGB, false, 0, 4);
    write_int(page + "/mask.int", mask);
    write_int(page + "/lower.int", lower);
    const std::string out = at("qlm.tif");
    const std::string job = "<Document>\nSource: " + src + "\nOutput: " + out +
                            "\nFaxProfile: QLM\n<Page1>\n[Mask]\nCompression: MMR\nResolution: 200 200\n"
                            "[Lower]\nCompression: JPEG\nResolution: 100 100\nJPEGQuality: 90\n";
    testsupport::write_file(at("job.txt"), std::vector<unsigned char>(job.begin(), job.end()));
    const WriteResult w = write("writetifql", Args("job:s " + at("job.txt")).words(), mask, 64);
    ASSERT_EQ(w.init, 1) << w.message;
    ASSERT_EQ(w.process, 1) << w.message;
    decodes(out);
    // The samples are read straight from the layered file, with libtiff decoding the mask itself,
    // so no tiffcp copy is needed.
    EXPECT_EQ(samples(out), inverted(mask.data)) << "a QLTIFF M mask is minimum-is-white";
    imgforge::io::tiffql::Chain c;
    // The generic header is the header struct's leading part, as the engine hands it.
    auto* h = reinterpret_cast<QEngHeaderStruct*>(&lower.h);
    // The reference is made in memory by the same stage and options that DeviceGreyAndColourScans
    // uses for its reference file. Here the chain has no reading stage, so it is given the layer's
    // header on opening and its 16 rows on running.
    ASSERT_EQ(c.open({"changespace", "-outspace", "rgbLinear", "-precise"}, {h}, true), 1) << c.message("");
    ASSERT_TRUE(c.run({imgforge::io::tiffql::ChainInput{h, lower.data.data(), lower.line_bytes, 16}}, 5))
        << c.message("");
    const std::vector<unsigned char> want = c.out();
    ASSERT_EQ(want.size(), lower.data.size());
    // Chain 0 is the lower layer. Its IFD must hold all 16 rows, which the size check below
    // confirms before the samples are compared one by one.
    const auto got = samples(out, 0, 0);
    ASSERT_EQ(got.size(), want.size());
    double diff = 0, moved = 0;
    // Two means are gathered: how far the file is from the converted samples, and how far the
    // conversion moved the samples from the raster.
    for (std::size_t i = 0; i < got.size(); ++i) {
        diff += std::abs(int(got[i]) - int(want[i]));
        moved += std::abs(int(want[i]) - int(lower.data[i]));
    }
    EXPECT_LT(diff / double(got.size()), 3.0);
    // Keeps the limit above meaningful. If the conversion changed little, a layer written without
    // it would also stay under 3; with a mean shift above 10 such a layer must fail.
    EXPECT_GT(moved / double(got.size()), 10.0) << "the conversion changes the device samples";
}
