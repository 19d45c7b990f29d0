// The reader against independent tools: files written by libtiff's tiffcp in every coding
// the pipeline meets, and the TIFF-FX fixtures of tests/fixtures/mktiffx.py. tiffinfo -D
// must accept each file first; tiffdump judges the tag values, tifffile the strips, and
// djpeg the JPEG strips with their tables merged in.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "iolib/tifffx/tfx_internal.h"
#include "testsupport.h"
#include "tfx_fixture.h"

using namespace tfxtest;
namespace fs = std::filesystem;

namespace {

// One page as the Python judge printed it, with hex holding the strips' bytes as text in the order
// they were printed.
struct JudgedPage {
    uint32_t width = 0, length = 0, compression = 0, photometric = 0, fill = 0, rps = 0, strips = 0;
    std::vector<std::string> hex;
};

// Runs the judge script and parses its words. A "page" record carries an index and seven numbers,
// and any other record carries a page index, a strip index and the hex text.
std::vector<JudgedPage> judge(const fs::path& file) {
    std::string out;
    const fs::path script = testsupport::source_dir() / "tests/convpipe/iolib/tifffx/tfx_judge.py";
    EXPECT_EQ(testsupport::run(testsupport::python() + " " + script.string() + " " + file.string(), &out), 0);
    std::vector<JudgedPage> pages;
    std::istringstream in(out);
    std::string word;
    while (in >> word) {
        if (word == "page") {
            JudgedPage p;
            uint32_t index;
            in >> index >> p.width >> p.length >> p.compression >> p.photometric >> p.fill >> p.rps >> p.strips;
            pages.push_back(p);
        } else {
            uint32_t i, j;
            std::string hex;
            in >> i >> j >> hex;
            // A lone dash marks an empty strip, since stream extraction cannot read an empty word.
            // Strips are appended in printed order, and at() throws if a strip names a page that
            // has not been printed yet.
            pages.at(i).hex.push_back(hex == "-" ? "" : hex);
        }
    }
    return pages;
}

// tiffdump's value of a tag in directory dir, as its text between < and >.
std::string dumped(const std::string& dump, int dir, int tag) {
    std::istringstream in(dump);
    std::string line;
    int current = -1;
    while (std::getline(in, line)) {
        // The directory number starts after the ten characters of "Directory ", and stoi stops at
        // the first non-digit. Until such a line is seen current is -1 and matches no page.
        if (line.rfind("Directory ", 0) == 0) current = std::stoi(line.substr(10));
        const std::string key = "(" + std::to_string(tag) + ")";
        const auto at = line.find(key);
        // The bracketed tag number must stand at the line start or after a space, so that a
        // similar text inside a longer word does not count.
        if (current == dir && at != std::string::npos && (at == 0 || line[at - 1] == ' ')) {
            const auto lt = line.find('<'), gt = line.rfind('>');
            return line.substr(lt + 1, gt - lt - 1);
        }
    }
    // An empty string means the directory has no such tag, and the caller uses it as the test for
    // absence.
    return "";
}

// Gives two lower-case digits per byte, high half first, so that strips can be compared as plain
// strings with the judge's output.
std::string hex_of(const uint8_t* p, uint32_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint32_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Maps a TIFF compression number to the library's coding flag. Compression 3 covers two codings,
// told apart by bit 0 of tag 292: 4 when it is clear, 8 when it is set for two-dimensional coding.
uint32_t expected_code(uint32_t tiff_compression, uint32_t t4) {
    switch (tiff_compression) {
    case 1: return 1;
    case 3: return t4 & 1 ? 8 : 4;
    case 4: return 16;
    case 5: return 0x80000;
    case 7: return 32;
    case 32773: return 0x100000;
    default: return 0x10000;
    }
}

// Reads every page of file through the library and compares it with the judges.
void compare_with_judges(const fs::path& file) {
    IMGF_REQUIRE_JUDGE("tiffinfo");
    IMGF_REQUIRE_JUDGE("tiffdump");
    ASSERT_EQ(testsupport::run("tiffinfo -D " + file.string() + " >/dev/null 2>&1"), 0) << "tiffinfo -D refuses it";
    std::string dump;
    ASSERT_EQ(testsupport::run("tiffdump " + file.string(), &dump), 0);
    const auto judged = judge(file);
    Opened o(testsupport::read_file(file));
    uint16_t pages = 0;
    // The remainder lets a result of 10000 pass as 0, while an error such as 12 stays 12 and
    // fails. The image check further down uses a limit of 2, so that 10001 passes as well.
    ASSERT_LT(o.doc(&pages) % 10000, 1);
    ASSERT_EQ(pages, judged.size());
    for (uint32_t pi = 0; pi < pages; ++pi) {
        SCOPED_TRACE("page " + std::to_string(pi));
        const JudgedPage& j = judged[pi];
        TfxPage* p = nullptr;
        // The page's first image is the one its top-level directory describes.
        ASSERT_LT(o.page(int32_t(pi), &p) % 10000, 1);
        ASSERT_NE(p->first, nullptr);
        // Asks for image 0 of the first image's own layer, which must lead back to the same
        // object, as the pointer comparison below confirms.
        const Info fi = image_info(p, p->first->layer, 0);
        ASSERT_LT(fi.result % 10000, 2);
        TfxImage* first = fi.image;
        ASSERT_EQ(first, p->first);
        EXPECT_EQ(fi.width, j.width);
        EXPECT_EQ(fi.height, j.length);
        uint32_t t4 = 0;
        int32_t has = 0;
        // The result is not checked because the tag is often absent. t4 then keeps 0, which means
        // one-dimensional coding if the compression is 3.
        tfxReadGetTagLong(first, 292, &t4, &has);
        EXPECT_EQ(fi.compression, expected_code(j.compression, t4));
        ASSERT_NE(first, nullptr);
        struct ShortTag {
            int tag;
        } shorts[] = {{259}, {262}, {284}, {296}, {274}};
        for (const ShortTag& t : shorts) {
            SCOPED_TRACE("tag " + std::to_string(t.tag));
            uint16_t v = 0;
            int32_t present = 0;
            ASSERT_EQ(tfxReadGetTagShort(first, uint32_t(t.tag), &v, &present), 0);
            const std::string d = dumped(dump, int(pi), t.tag);
            // Presence must agree both ways: a tag tiffdump does not list must be reported absent,
            // and a listed one present with the same decimal value.
            EXPECT_EQ(present != 0, !d.empty());
            if (present) {
                EXPECT_EQ(std::to_string(v), d);
            }
        }
        {
            uint32_t v = 0;
            int32_t present = 0;
            // Rows per strip may be stored as a short or a long, so it is read through the long
            // call. Its value is compared when present, but its presence is not.
            ASSERT_EQ(tfxReadGetTagLong(first, 278, &v, &present), 0);
            const std::string d = dumped(dump, int(pi), 278);
            if (present) {
                EXPECT_EQ(std::to_string(v), d);
            }
        }
        ASSERT_EQ(tfxReadBeginImage(first, 0), 0);
        uint8_t* buf = nullptr;
        uint32_t cap = 0;
        uint32_t row = 0;
        for (uint32_t s = 0; s < j.strips; ++s) {
            SCOPED_TRACE("strip " + std::to_string(s));
            uint32_t index, first_row, count, n = 0;
            // Strips are found by row, not by number, so this also checks the mapping. For 40 rows
            // in strips of 7 the walk visits rows 0, 7, 14, 21, 28 and 35, and the last strip has
            // 5 rows.
            ASSERT_EQ(tfxReadGetStripInfo(first, row, &index, &first_row, &count), 0);
            EXPECT_EQ(index, s);
            ASSERT_EQ(tfxReadRawStrip(first, first_row, count, &buf, &cap, &n), 0);
            if (j.compression != 7) {  // JPEG strips gain their tables; djpeg judges them
                EXPECT_EQ(hex_of(buf, n), j.hex[s]);
            }
            row = first_row + count;
        }
        // One buffer serves all strips of the page, passed back with its capacity on each read, so
        // it is freed once after the loop.
        tfxFree(first, buf);
        EXPECT_EQ(tfxReadEndImage(first), 0);
    }
}

// Makes one bilevel and one grey source image in a temporary directory for each test. The tests
// recode these with tiffcp instead of storing sample files.
class TiffcpFiles : public testing::Test {
protected:
    testsupport::TempDir dir;
    fs::path base_bilevel, base_grey;
    void SetUp() override {
        base_bilevel = dir / "bilevel.tif";
        base_grey = dir / "grey.tif";
        // Width 37 is not a multiple of 8, so a bilevel row takes 5 bytes and ends in 3 padding
        // bits. The patterns are computed, so each run gets the same pixels.
        const std::string py =
            "import numpy as np, tifffile\n"
            "a=np.zeros((40,37),bool); a[::3,::2]=1; a[5:20,10:30]=1\n"
            "tifffile.imwrite('" + base_bilevel.string() + "', a, photometric='miniswhite', resolution=(300,300))\n"
            "g=(np.arange(40*37).reshape(40,37)*7%256).astype(np.uint8)\n"
            "tifffile.imwrite('" + base_grey.string() + "', g, photometric='minisblack')\n";
        testsupport::write_file(dir / "make.py", std::vector<unsigned char>(py.begin(), py.end()));
        ASSERT_EQ(testsupport::run(testsupport::python() + " " + (dir / "make.py").string()), 0);
    }
};

TEST_F(TiffcpFiles, EveryCodingAgreesWithTheJudges) {
    IMGF_REQUIRE_JUDGE("tiffcp");
    struct Case {
        const char* what;
        const char* options;
        bool grey;
    } cases[] = {
        {"none", "-c none -r 8", false},      {"LZW", "-c lzw", false},
        {"PackBits", "-c packbits -r 16", false}, {"G3 1-D", "-c g3:1d", false},
        {"G3 2-D fill", "-c g3:2d:fill", false}, {"G4", "-c g4", false},
        {"big-endian", "-B -c g4", false},    {"FillOrder 2", "-f lsb2msb -c none -r 7", false},
        {"tiled", "-t -w 48 -l 16", false},   {"JPEG", "-c jpeg -r 16", true},
        {"grey LZW", "-c lzw -r 5", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The index comes from the element's address, so the loop variable has to stay a reference
        // into the array.
        const fs::path out = dir / (std::string("out_") + std::to_string(&c - cases) + ".tif");
        ASSERT_EQ(testsupport::run(std::string("tiffcp ") + c.options + " " +
                                   (c.grey ? base_grey : base_bilevel).string() + " " + out.string()), 0);
        compare_with_judges(out);
    }
    const fs::path multi = dir / "multi.tif";
    // Without a -c option tiffcp keeps each source's coding, so the pages of this file differ in
    // compression and pixel depth.
    ASSERT_EQ(testsupport::run("tiffcp " + (dir / "out_5.tif").string() + " " + base_grey.string() + " " +
                               (dir / "out_1.tif").string() + " " + multi.string()), 0);
    SCOPED_TRACE("multi-page");
    compare_with_judges(multi);
}

TEST_F(TiffcpFiles, MergedJpegStripsDecodeToLibtiffsPixels) {
    IMGF_REQUIRE_JUDGE("djpeg");
    const fs::path jpeg = dir / "jpeg.tif", plain = dir / "plain.tif";
    // With 40 rows per strip the whole image is one strip, so the merged strip is a complete JPEG
    // file that djpeg can open by itself.
    ASSERT_EQ(testsupport::run("tiffcp -c jpeg -r 40 " + base_grey.string() + " " + jpeg.string()), 0);
    // JPEG loses detail, so the grey original cannot serve as the reference. libtiff's own
    // decoding of the same JPEG data can.
    ASSERT_EQ(testsupport::run("tiffcp -c none " + jpeg.string() + " " + plain.string()), 0);
    Opened o(testsupport::read_file(jpeg));
    ASSERT_EQ(o.doc(), 0);
    TfxPage* p = nullptr;
    ASSERT_EQ(o.page(0, &p), 0);
    const Info i = image_info(p, 1, 0);
    ASSERT_LT(i.result % 10000, 2);
    ASSERT_EQ(tfxReadBeginImage(i.image, 0), 0);
    uint8_t* buf = nullptr;
    uint32_t cap = 0, n = 0;
    ASSERT_EQ(tfxReadRawStrip(i.image, 0, 40, &buf, &cap, &n), 0);
    testsupport::write_file(dir / "strip.jpg", std::vector<unsigned char>(buf, buf + n));
    tfxFree(i.image, buf);
    tfxReadEndImage(i.image);
    std::string pgm;
    ASSERT_EQ(testsupport::run("djpeg -pnm " + (dir / "strip.jpg").string(), &pgm), 0);
    const std::string header = "P5\n37 40\n255\n";
    // The PGM header must match before it is skipped, so what follows is 37 x 40 = 1480 bytes of
    // grey pixels.
    ASSERT_EQ(pgm.substr(0, header.size()), header);
    const auto judged = judge(plain);
    ASSERT_EQ(judged.size(), 1u);
    std::string pixels;
    // The uncompressed copy may be split into several strips, so their hex text is joined into one
    // image before the comparison.
    for (const auto& h : judged[0].hex) pixels += h;
    EXPECT_EQ(hex_of(reinterpret_cast<const uint8_t*>(pgm.data() + header.size()),
                     uint32_t(pgm.size() - header.size())), pixels);
}

// Runs the fixture generator into a new temporary directory before each test, so no test sees
// files changed by another.
class TiffFxFixtures : public testing::Test {
protected:
    testsupport::TempDir dir;
    void SetUp() override {
        const fs::path script = testsupport::source_dir() / "tests/fixtures/mktiffx.py";
        ASSERT_EQ(testsupport::run(testsupport::python() + " " + script.string() + " " + dir.path().string()), 0);
    }
    std::vector<unsigned char> bytes(const char* name) { return testsupport::read_file(dir / name); }
};

TEST_F(TiffFxFixtures, EachAgreesWithTheJudges) {
    for (const char* name : {"mrc.tif", "annot32.tif", "annot28.tif", "shared437.tif", "shared34689.tif", "attached.tif"}) {
        SCOPED_TRACE(name);
        compare_with_judges(dir / name);
    }
}

TEST_F(TiffFxFixtures, MixedRasterLayersAndGlobalDirectory) {
    Opened o(bytes("mrc.tif"));
    uint16_t pages = 0;
    ASSERT_EQ(o.doc(&pages), 0);
    EXPECT_EQ(pages, 2);
    TfxPage* p = nullptr;
    const uint32_t* layers = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(o.page(0, &p, &layers, &count), 0);
    ASSERT_EQ(count, 3u);
    // Each of the three layers holds one image. Layer 2 is the bilevel mask, with the background
    // in layer 1 and the foreground in layer 3.
    EXPECT_EQ(std::vector<uint32_t>(layers, layers + 3), (std::vector<uint32_t>{1, 1, 1}));
    const Info mask = image_info(p, 2, 0), bg = image_info(p, 1, 0), fg = image_info(p, 3, 0);
    EXPECT_EQ(mask.result, 0);
    EXPECT_EQ(mask.width, 64u);
    EXPECT_EQ(mask.type, 1u);
    EXPECT_EQ(bg.result, 0);
    EXPECT_EQ(bg.type, 3u);
    EXPECT_EQ(bg.xres, 100u);
    EXPECT_EQ(fg.result, 0);
    EXPECT_NE(fg.image, bg.image);
    uint32_t mode = 0, coding = 0;
    int32_t present = 0;
    // Just the presence of the mode positions is checked; the two values themselves are not
    // compared.
    ASSERT_EQ(tfxReadGetModePositions(o.file, &mode, &coding, &present), 0);
    EXPECT_EQ(present, 1);
    TfxFileType type{};
    EXPECT_EQ(tfxReadGetFileType(o.file, &type), 0);
    EXPECT_EQ(type.type, 6u);
}

TEST_F(TiffFxFixtures, AnnotationDirectoriesInBothLayouts) {
    for (const char* name : {"annot32.tif", "annot28.tif"}) {
        SCOPED_TRACE(name);
        const bool wide = std::string(name) == "annot32.tif";
        Opened o(bytes(name));
        ASSERT_EQ(o.doc(), 0);
        TfxPage* p = nullptr;
        uint32_t count = 0;
        uint16_t annotations = 0;
        // The page call is made directly because this test needs the annotation count, which the
        // other tests do not ask for.
        ASSERT_EQ(tfxReadGetPage(o.file, 0, nullptr, &count, &annotations, &p), 0);
        ASSERT_EQ(annotations, 4);
        for (uint32_t k = 0; k < 4; ++k) {
            uint16_t type = 0;
            uint32_t values[5], length = 0;
            ASSERT_EQ(tfxReadGetAnnotation(p, k, &type, values, &length), 0);
            EXPECT_EQ(type, 7 + k);
            EXPECT_EQ(values[3], k * 4);
            // The fifth value is filled from annot32.tif alone; the other layout reports 0 for it.
            // Apart from that the two files must give the same annotations.
            EXPECT_EQ(values[4], wide ? 0xA0 + k : 0u);
            EXPECT_EQ(length, k == 0 ? 10u : k == 3 ? 6u : 0u);
        }
        char text[16] = {};
        // The length passed in must equal the stored one: 6 works for "fourth" and 5 is refused
        // with 2. An annotation without data gives 21. The array starts zeroed, which ends the
        // string after the six copied bytes.
        EXPECT_EQ(tfxReadGetAnnotationData(p, 3, 6, text), 0);
        EXPECT_STREQ(text, "fourth");
        EXPECT_EQ(tfxReadGetAnnotationData(p, 3, 5, text), 2);
        EXPECT_EQ(tfxReadGetAnnotationData(p, 1, 0, text), 21);
        uint16_t type;
        uint32_t values[5], length;
        EXPECT_EQ(tfxReadGetAnnotation(p, 4, &type, values, &length), 2);
    }
}

TEST_F(TiffFxFixtures, SharedTablesAndAttachedImages) {
    for (const char* name : {"shared437.tif", "shared34689.tif"}) {
        SCOPED_TRACE(name);
        Opened o(bytes(name));
        ASSERT_EQ(o.doc(), 0);
        uint32_t off, len, r32;
        uint16_t kind, r16;
        // Both files must yield the same table, whichever tag holds it. Entry 2 is read before
        // entry 0, so lookups do not depend on order.
        ASSERT_EQ(tfxReadGetSharedEntry(o.file, 2, &off, &len, &kind, &r16, &r32), 0);
        EXPECT_EQ(len, 5u);
        EXPECT_EQ(kind, 1);
        ASSERT_EQ(tfxReadGetSharedEntry(o.file, 0, &off, &len, &kind, &r16, &r32), 0);
        EXPECT_EQ(len, 11u);
        // The offset counts from the start of the file, so it can index the in-memory copy
        // directly.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(o.mem.bytes.data() + off), len), "shared zero");
        EXPECT_EQ(tfxReadGetSharedEntry(o.file, 3, &off, &len, &kind, &r16, &r32), 23);
    }
    Opened o(bytes("attached.tif"));
    ASSERT_EQ(o.doc(), 0);
    TfxPage* p = nullptr;
    ASSERT_EQ(o.page(0, &p), 0);
    const Info i = image_info(p, 2, 0);
    uint32_t count = 0;
    ASSERT_EQ(tfxReadGetAttachedCount(i.image, &count), 0);
    ASSERT_EQ(count, 2u);
    const Attached second = attached_info(i.image, 1);
    ASSERT_EQ(second.result, 0);
    EXPECT_EQ(second.width, 16u);
    EXPECT_EQ(second.xres, 50u);
    TfxImage* a = second.image;
    const char* text = nullptr;
    uint32_t length = 0;
    int32_t present = 0;
    // The text tag is read from the page's own image, not from the attached one.
    ASSERT_EQ(tfxReadGetTagText(i.image, 34693, &text, &length, &present), 0);
    EXPECT_STREQ(text, "reduced copies");
    ASSERT_EQ(tfxReadBeginImage(a, 0), 0);
    uint8_t* buf = nullptr;
    uint32_t cap = 0, n = 0;
    EXPECT_EQ(tfxReadRawStrip(a, 0, 4, &buf, &cap, &n), 0);
    // An attached image takes the same begin, read and end calls as a page image. Four rows of 16
    // one-bit pixels make 4 x 2 = 8 bytes.
    EXPECT_EQ(n, 8u);
    tfxFree(a, buf);
    tfxReadEndImage(a);
}

}  // namespace
