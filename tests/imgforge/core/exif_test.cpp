// The EXIF reader: blocks that exiftool writes (it puts a maker note in XMP, so that one
// is hand-made), in both byte orders, read back as
// exiftool -n reads them; hand-made blocks for the edge cases.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "qeng_exif.h"
#include "qeng_io.h"
#include "qeng_memory.h"
#include "testsupport.h"

namespace {

using testsupport::run;

// Owns a text returned by the reader. Reader::tag uses it as a temporary: str() copies the
// characters before the destructor frees them at the end of the expression.
struct Text {
    char* p;
    explicit Text(char* t) : p(t) {}
    ~Text() { qeng_internal_free(p); }
    bool null() const { return p == nullptr; }
    std::string str() const { return p ? p : "(null)"; }
};

// Opens the EXIF reader over a block held in memory. The stream is given a pointer to the vector's
// data, so block must stay unchanged in size for as long as io and r are in use. A test reads open
// to see how the opening went.
struct Reader {
    std::vector<unsigned char> block;
    QEngIO* io = nullptr;
    QEngEXIFReader* r = nullptr;
    int open = 0;
    explicit Reader(std::vector<unsigned char> b) : block(std::move(b)) {
        io = QEngIO_Str(reinterpret_cast<char*>(block.data()), static_cast<intptr_t>(block.size()));
        open = QEngEXIFOpen(&r, io);
    }
    // The reader is closed before the stream it was opened on. This also runs after an open that
    // failed.
    ~Reader() {
        QEngEXIFClose(r);
        if (io) io->close(io);
    }
    std::string tag(int t) { return Text(QEngEXIFGetTag(r, t)).str(); }
};

// exiftool -n prints numbers where the reader answers with names. These maps turn the printed
// number into the expected name, including values such as light source 255 and colour space 2 that
// must read as "Unknown".
const std::map<long, std::string> light_names = {{21, "D65"}, {255, "Unknown"}, {3, "Tungsten"}};
const std::map<long, std::string> space_names = {{1, "sRGB"}, {65535, "Uncalibrated"}, {2, "Unknown"}};

// Uses exiftool as the reference: a small JPEG is made and tagged, its raw EXIF block is extracted
// to a file, and the reader's answers from that block are compared with exiftool's own listing.
TEST(ExifReader, ExiftoolBlocksReadAsExiftoolReadsThem) {
    IMGF_REQUIRE_JUDGE("exiftool");
    IMGF_REQUIRE_JUDGE("cjpeg");
    struct Case {
        const char* order;
        long light, space;
        const char* exposure;
        const char* fnumber;
    };
    for (const Case& c : {Case{"II", 21, 65535, "0.004", "2.8"}, Case{"MM", 255, 1, "0.5", "11"},
                          Case{"MM", 3, 2, "1", "1.4"}}) {
        testsupport::TempDir dir;
        const std::string jpg = (dir.path() / "a.jpg").string();
        // The header announces 8 by 8 pixels with a maximum of 255, so exactly 64 grey bytes must
        // follow.
        std::vector<unsigned char> pgm = {'P', '5', '\n', '8', ' ', '8', '\n', '2', '5', '5', '\n'};
        pgm.resize(pgm.size() + 64, 100);
        testsupport::write_file(dir.path() / "a.pgm", pgm);
        ASSERT_EQ(run("cjpeg -outfile " + jpg + " " + (dir.path() / "a.pgm").string()), 0);
        // The "#=" form makes exiftool store the given number as it is instead of looking it up as
        // a printed name.
        const std::string set = std::string("exiftool -q -q -overwrite_original -ExifByteOrder=") + c.order +
                                " -ExposureTime=" + c.exposure + " -FNumber=" + c.fnumber +
                                " -ExifVersion=0230 '-DateTimeOriginal=2024:01:02 03:04:05'"
                                " '-CreateDate=2024:05:06 07:08:09' -LightSource#=" +
                                std::to_string(c.light) + " -ColorSpace#=" + std::to_string(c.space) + " " + jpg;
        ASSERT_EQ(run(set), 0) << set;
        ASSERT_EQ(run("exiftool -b -EXIF " + jpg + " > " + (dir.path() / "exif.bin").string()), 0);
        std::string listing;
        // With -s3 only the values are printed, one to a line and in the order asked for; that
        // order gives the indexes of want. An absent tag prints no line, so the check for seven
        // values guards against shifted indexes.
        ASSERT_EQ(run("exiftool -n -s3 -ExposureTime -FNumber -ExifVersion -DateTimeOriginal -CreateDate "
                      "-LightSource -ColorSpace " + jpg, &listing), 0);
        std::vector<std::string> want;
        // Splits at line feeds: "0.004\n2.8\n" gives "0.004" from 0 to 5, then "2.8" from 6 to 9,
        // and stops at 10. A last value without a line feed is taken up to the end.
        for (std::size_t at = 0; at < listing.size();) {
            const std::size_t end = listing.find('\n', at);
            want.push_back(listing.substr(at, end - at));
            at = end == std::string::npos ? listing.size() : end + 1;
        }
        ASSERT_EQ(want.size(), 7u) << listing;
        Reader rd(testsupport::read_file(dir.path() / "exif.bin"));
        // Confirms that exiftool obeyed the requested byte order; otherwise both orders would not
        // really be tested.
        ASSERT_EQ(std::string(rd.block.begin(), rd.block.begin() + 2), c.order);
        ASSERT_EQ(rd.open, 1) << c.order;
        // Compared as numbers, because the two programs may write the same fraction with different
        // digits.
        EXPECT_DOUBLE_EQ(std::atof(rd.tag(33434).c_str()), std::atof(want[0].c_str())) << c.order;
        EXPECT_DOUBLE_EQ(std::atof(rd.tag(33437).c_str()), std::atof(want[1].c_str())) << c.order;
        EXPECT_EQ(rd.tag(36864), want[2]) << c.order;
        EXPECT_EQ(rd.tag(36867), want[3]) << c.order;
        EXPECT_EQ(rd.tag(36868), want[4]) << c.order;
        EXPECT_EQ(rd.tag(37384), light_names.at(std::atol(want[5].c_str()))) << c.order;
        EXPECT_EQ(rd.tag(40961), space_names.at(std::atol(want[6].c_str()))) << c.order;
        EXPECT_EQ(rd.tag(37386), "(null)");  // present or not, not one the reader handles
    }
}

// A block of one directory holding the EXIF pointer, and an EXIF directory of entries.
struct Entry {
    int tag, type;
    unsigned count;
    std::vector<unsigned char> value;  // the 4-byte field as stored
};

// The header takes 8 bytes, the first directory 2 + 12 + 4 = 18, so the EXIF directory starts at
// 26, the offset written into the pointer entry. Without with_pointer that entry gets tag 274 and
// nothing leads to the EXIF directory. The tail follows the second directory directly.
std::vector<unsigned char> block(bool big, const std::vector<Entry>& exif, bool with_pointer = true,
                                 std::vector<unsigned char> tail = {}) {
    std::vector<unsigned char> b;
    auto put16 = [&](unsigned v) {
        if (big) b.push_back(static_cast<unsigned char>(v >> 8)), b.push_back(static_cast<unsigned char>(v));
        else b.push_back(static_cast<unsigned char>(v)), b.push_back(static_cast<unsigned char>(v >> 8));
    };
    auto put32 = [&](unsigned v) {
        // The halves are ordered here and the bytes within them by put16: 8 becomes 0 0 0 8 in
        // "MM" order and 8 0 0 0 in "II" order.
        if (big) { put16(v >> 16); put16(v & 0xFFFF); }
        else { put16(v & 0xFFFF); put16(v >> 16); }
    };
    b.push_back(big ? 'M' : 'I');
    b.push_back(big ? 'M' : 'I');
    put16(42);
    put32(8);
    put16(1);
    put16(with_pointer ? 34665 : 274);
    put16(4);
    put32(1);
    put32(26);
    put32(0);
    put16(static_cast<unsigned>(exif.size()));
    for (const Entry& e : exif) {
        put16(static_cast<unsigned>(e.tag));
        put16(static_cast<unsigned>(e.type));
        put32(e.count);
        b.insert(b.end(), e.value.begin(), e.value.end());
    }
    put32(0);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

TEST(ExifReader, EdgeCases) {
    {
        Reader rd({'X', 'X', 0, 42, 0, 0, 0, 8});
        EXPECT_EQ(rd.open, 0);
        Reader shortb({'I', 'I', 42});
        EXPECT_EQ(shortb.open, 0);
    }
    {
        // A well-formed block without an EXIF pointer gives -1, distinct from the 0 for a bad or
        // cut header, and its tags then read as null.
        Reader rd(block(false, {{40961, 3, 1, {1, 0, 0, 0}}}, false));
        EXPECT_EQ(rd.open, -1);
        EXPECT_EQ(rd.tag(40961), "(null)");
    }
    for (bool big : {false, true}) {
        // Comes to 104. The 6 is the number of entries passed below and must change with it, or
        // the offsets miss the tail.
        const unsigned tail_at = 26 + 2 + 12 * 6 + 4;  // where the tail's bytes begin
        std::vector<unsigned char> rational_zero = big ? std::vector<unsigned char>{0, 0, 0, 1, 0, 0, 0, 0}
                                                       : std::vector<unsigned char>{1, 0, 0, 0, 0, 0, 0, 0};
        auto off = [&](unsigned v) {
            return big ? std::vector<unsigned char>{0, 0, static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)}
                       : std::vector<unsigned char>{static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8), 0, 0};
        };
        // The rational lies in the 8-byte tail, so the block ends at 112; 200 characters from
        // offset 104 would need 304. The three characters of 37500 fit in the entry, and the
        // fourth byte is padding that must not show up. A 16-bit value fills the first two bytes
        // of its field in either order.
        Reader rd(block(big,
                        {{33434, 5, 1, off(tail_at)},
                         {36864, 7, 4, {'0', '2', '2', '1'}},
                         {37500, 7, 3, {'a', 'b', 'c', 0}},
                         {36867, 2, 200, off(tail_at)},  // runs past the block
                         {37384, 3, 1, big ? std::vector<unsigned char>{0, 255, 0, 0} : std::vector<unsigned char>{255, 0, 0, 0}},
                         {40961, 3, 1, big ? std::vector<unsigned char>{255, 255, 0, 0} : std::vector<unsigned char>{255, 255, 0, 0}}},
                        true, rational_zero));
        ASSERT_EQ(rd.open, 1);
        EXPECT_EQ(rd.tag(36864), "0221") << big;
        EXPECT_EQ(rd.tag(37500), "abc") << big;
        EXPECT_EQ(rd.tag(33434), "(null)") << "zero denominator";
        EXPECT_EQ(rd.tag(36867), "(null)") << "values beyond the block";
        EXPECT_EQ(rd.tag(37384), "Unknown");
        EXPECT_EQ(rd.tag(40961), "Uncalibrated");
        // The failed move also leaves no directory to read from: the tag that was "Uncalibrated"
        // just before is now null.
        EXPECT_EQ(QEngEXIFSetDirectory(rd.r, 1), -1);  // the chain has one directory
        EXPECT_EQ(rd.tag(40961), "(null)");
    }
}

}  // namespace
