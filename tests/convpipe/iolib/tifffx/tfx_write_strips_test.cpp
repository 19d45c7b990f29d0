// Raster rows coded into strips: the gathering of rows into strips, every coding in every
// class that takes it, on the sample scans and on generated grey and colour pages. libtiff
// judges the files: tiffinfo -D accepts them, tiffdump shows the tags, and tiffcp -c none
// decodes them to the source (JPEG within 30 dB PSNR).
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cmath>
#include <sstream>

#include "iolib/tifffx/tfx_lab.h"
#include "iolib/tifffx/tfx_write.h"
#include "ipw_state.h"
#include "testsupport.h"
#include "tfx_fixture.h"
#include "tfx_write_fixture.h"
#include "tfxpixr.h"

using namespace tfxtest;

namespace {

// One state serves all the tests of this file. It is made on the first call and owned by the
// static object, so callers must not free it.
IPWState* ipw() {
    static testsupport::IpwState state;
    return state.st;
}

// A page in file order: rows of (width x bits + 7) / 8 bytes, samples interleaved.
struct Source {
    // The defaults describe a bilevel page. The field bits counts a whole pixel, not a sample, so
    // RGB has 24 here.
    uint32_t width = 0, height = 0, type = 1, channels = 1, bits = 1;
    std::vector<uint8_t> bytes;
    // Rounded up to whole bytes: 1728 bilevel pixels take 216 bytes, 600 RGB pixels take 1800.
    size_t row_bytes() const { return (size_t(width) * bits + 7) / 8; }
};

// The rows as the raster core holds them: one plane per channel, words byte-swapped.
struct Planes {
    std::vector<std::vector<uint8_t>> data;
    // The distance between rows in bytes, the same for all planes and a multiple of 4.
    int32_t stride = 0;
};
Planes raster_rows(const Source& s) {
    Planes p;
    // A single channel keeps its packed rows. Three channels are split into planes of one byte a
    // pixel, so there a row is as long as the width.
    const size_t sample_row = s.channels == 1 ? s.row_bytes() : size_t(s.width);
    // Rounded up to a multiple of 4, because the byte swap below works on whole words: a row of 75
    // bytes gets (75 + 3) / 4 * 4 = 76.
    p.stride = int32_t((sample_row + 3) / 4 * 4);
    p.data.assign(s.channels, std::vector<uint8_t>(size_t(p.stride) * s.height, 0));
    for (uint32_t y = 0; y < s.height; ++y)
        for (uint32_t c = 0; c < s.channels; ++c) {
            uint8_t* row = p.data[c].data() + size_t(y) * p.stride;
            const uint8_t* src = s.bytes.data() + size_t(y) * s.row_bytes();
            // One channel is copied as it stands. Otherwise sample c of pixel x is at 3 * x + c,
            // so channels must be 1 or 3.
            if (s.channels == 1) std::memcpy(row, src, s.row_bytes());
            else
                for (uint32_t x = 0; x < s.width; ++x) row[x] = src[3 * x + c];
            // The swap runs over the full stride with its padding, since the last samples of a row
            // may share a word with padding bytes.
            pixrSwapWordBytes(row, size_t(p.stride), 1);
        }
    return p;
}

struct Written {
    std::vector<unsigned char> bytes;
    // Starts as a failure, so a result that was not set cannot pass for success.
    TfxResult result = -1;
    uint32_t compression = 0, width = 0;
};

// Writes one page of the source through tfxWritePixr in calls of step rows (0: all).
Written write_page(uint8_t cls, const Source& s, uint32_t compression, uint32_t res, uint32_t rps = 0,
                   uint32_t flags = 0, uint32_t step = 0, uint32_t colour_space = 0) {
    Written out;
    LibraryPtr lib = make_library();
    EXPECT_EQ(tfxSetIPWState(lib.get(), ipw()), 0);
    WriteMem mem;
    TfxWriteFile* f = nullptr;
    EXPECT_EQ(mem.create(lib.get(), cls, &f), 0);
    TfxPage* p = nullptr;
    EXPECT_EQ(tfxWriteAddPage(f, -1, &p), 0);
    TfxImage* im = nullptr;
    // Bilevel pages go in as layer 2, grey and colour ones as layer 1.
    out.result = tfxWriteSetPageInfo(p, s.type == 1 ? 2 : 1, s.type, 0, 0, res, res, s.width, s.height, rps, nullptr, &im);
    // A nonzero code below 10000 ends the run here with no bytes in the result. A code from 10000
    // up goes on to tfxWriteBeginImage, whose own result then replaces it.
    if (out.result < 10000 && out.result != 0) {
        tfxClose(f);
        return out;
    }
    // The writer may change these values, so it gets copies. The compression it settled on is
    // handed back in the result, as modified Huffman may turn into T.6.
    uint32_t comp = compression, q = 90, cs = colour_space;
    out.result = tfxWriteBeginImage(im, flags, &comp, &q, &cs);
    out.compression = comp;
    out.width = im->width;
    // Rows are fed when the writer kept the width. If it changed the width, the source rows would
    // no longer fit the image, so none are written; callers therefore check the width as well as
    // the result.
    if (out.result == 0 && im->width == s.width) {
        Planes pl = raster_rows(s);
        // A one-channel page has a single plane, so the other two pointers are null.
        const uint8_t* ch[3] = {pl.data[0].data(), s.channels > 1 ? pl.data[1].data() : nullptr,
                                s.channels > 1 ? pl.data[2].data() : nullptr};
        uint32_t src = 0, row = 0;
        const uint32_t n = step ? step : s.height;
        while (row < s.height && out.result == 0) {
            uint32_t taken = 0;
            out.result = tfxWritePixr(im, ch, pl.stride, &src, std::min(n, s.height - row), row, &taken);
            row += taken;
            // Without this, a call that succeeds but takes no rows would repeat without end.
            if (taken == 0) break;
        }
        EXPECT_EQ(tfxWriteEndImage(im), 0);
    }
    tfxWriteEndPage(p);
    EXPECT_EQ(tfxClose(f), 0);
    // The bytes are fetched after the close, when the file is complete.
    out.bytes = mem.bytes;
    EXPECT_EQ(lib->counters.bytesInUse, 0u);
    return out;
}

// A corpus page (or a part of it) as 1-bit rows, 1 black.
Source corpus_bilevel(const char* name, uint32_t width, uint32_t height) {
    // A scan that cannot be opened gives a Source without bytes, which callers can test for.
    Source s;
    const auto path = testsupport::corpus_dir() / name;
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) return s;
    uint32_t w = 0, h = 0;
    uint16_t photometric = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(t, TIFFTAG_PHOTOMETRIC, &photometric);
    // A width of 0 keeps the scan's own. A larger one widens the page with white on the right, a
    // smaller one cuts it. A height can cut the page but not lengthen it.
    s.width = width ? width : w;
    s.height = height ? std::min(height, h) : h;
    s.bytes.assign(s.row_bytes() * s.height, 0);
    std::vector<uint8_t> line(size_t(TIFFScanlineSize(t)));
    for (uint32_t y = 0; y < s.height; ++y) {
        // Rows after a failed read stay zero, which is white.
        if (TIFFReadScanline(t, line.data(), y, 0) < 0) break;
        uint8_t* dst = s.bytes.data() + y * s.row_bytes();
        // The shorter of the two lengths is copied, as the wanted row may be wider or narrower
        // than the scan's.
        std::memcpy(dst, line.data(), std::min(s.row_bytes(), line.size()));
        // Photometric 1 stores black as 0, so the bits are turned over to make black 1. This also
        // turns the zero bytes beyond the scan's width into black, which the clearing below
        // undoes.
        if (photometric == 1)
            for (size_t i = 0; i < s.row_bytes(); ++i) dst[i] = uint8_t(~dst[i]);
        // For a width of 1725, 1725 % 8 = 5 bits of the last byte are used and the mask is 0xF8.
        // The decoded rows are compared byte for byte, so stray bits there would count as a
        // difference.
        const uint32_t bits = s.width % 8;  // clear what lies past the width
        if (bits) dst[s.row_bytes() - 1] &= uint8_t(0xFF << (8 - bits));
        // On a widened page the pixels from the scan's own width onward are set to white one by
        // one, as that width need not end on a byte boundary.
        if (s.width > w)
            for (uint32_t x = w; x < s.width; ++x) dst[x / 8] &= uint8_t(~(0x80 >> (x % 8)));
    }
    TIFFClose(t);
    return s;
}

// Smooth grey or colour with a little texture, so JPEG has something to keep.
Source generated(uint32_t type, uint32_t width, uint32_t height) {
    Source s;
    s.type = type;
    s.width = width;
    s.height = height;
    // Type 7 gets three samples a pixel; another type gets one grey sample.
    s.channels = type == 7 ? 3 : 1;
    s.bits = type == 7 ? 24 : 8;
    s.bytes.resize(s.row_bytes() * height);
    // The waves add up to at most 70 + 40 = 110, so the samples stay within 18 to 238 and the
    // conversion to a byte does not wrap. The channel number enters both waves, so the colour
    // planes differ and a mix-up of channels would show.
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t c = 0; c < s.channels; ++c)
                s.bytes[y * s.row_bytes() + x * s.channels + c] =
                    uint8_t(128 + 70 * std::sin((x * (c + 1) + y) / 90.0) + 40 * std::cos((y * (3 - c) + x) / 50.0));
    return s;
}

// A corpus JPEG scan as djpeg decodes it (P5 grey or P6 RGB), cut to at most rows rows.
Source corpus_contone(const char* name, uint32_t rows) {
    Source s;
    std::string pnm;
    // If djpeg fails, the Source comes back without bytes and the caller's check for that stops
    // the test.
    if (testsupport::run("djpeg -pnm " + (testsupport::corpus_dir() / name).string(), &pnm) != 0) return s;
    std::istringstream in(pnm);
    std::string magic;
    uint32_t w = 0, h = 0, max = 0;
    in >> magic >> w >> h >> max;
    // Exactly one whitespace byte stands between the header and the samples. The number reader has
    // left it in the stream, and skipping more could swallow a first sample that looks like a
    // space.
    in.get();
    s.type = magic == "P6" ? 7 : 3;
    s.channels = magic == "P6" ? 3 : 1;
    s.bits = 8 * s.channels;
    s.width = w;
    s.height = std::min(h, rows);
    // The stream position is now the offset of the first sample in pnm.
    const size_t start = size_t(in.tellg());
    s.bytes.assign(pnm.begin() + std::ptrdiff_t(start), pnm.begin() + std::ptrdiff_t(start + s.row_bytes() * s.height));
    return s;
}

// Writes the bytes under the given name and returns the path as a string, ready for a command
// line. A later call with the same name replaces the file.
std::string save(const testsupport::TempDir& dir, const std::vector<unsigned char>& bytes, const std::string& name) {
    testsupport::write_file(dir / name, bytes);
    return (dir / name).string();
}

// What tiffcp -c none makes of the file, read back by libtiff: file-order rows.
std::vector<uint8_t> decoded_by_tiffcp(const testsupport::TempDir& dir, const std::string& file, size_t row_bytes,
                                       uint32_t rows) {
    // The name is fixed, so a further call in the same directory replaces the earlier result.
    const std::string plain = (dir / "plain.tif").string();
    EXPECT_EQ(testsupport::run("tiffcp -c none " + file + " " + plain + " 2>/dev/null"), 0) << "tiffcp refuses it";
    std::vector<uint8_t> out;
    TIFF* t = TIFFOpen(plain.c_str(), "r");
    if (!t) return out;
    // Rows that cannot be read stay zero. libtiff writes each scanline straight into this buffer,
    // so row_bytes must be no smaller than the scanline of the decoded file.
    out.assign(row_bytes * rows, 0);
    for (uint32_t y = 0; y < rows; ++y)
        if (TIFFReadScanline(t, out.data() + y * row_bytes, y, 0) < 0) break;
    TIFFClose(t);
    return out;
}

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // Different sizes or no samples count as 0 dB, so a failed decode falls below the limit.
    if (a.size() != b.size() || a.empty()) return 0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += double(a[i] - b[i]) * double(a[i] - b[i]);
    // Equal data has no error to divide by, and 99 stands for a perfect match.
    if (sum == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / (sum / double(a.size())));
}

// tiffdump of the first directory: tag to "TYPE count<value>", and whether tags ascend.
std::map<int, std::string> dump_first(const std::string& file, bool& ascending) {
    std::string out;
    EXPECT_EQ(testsupport::run("tiffdump " + file, &out), 0);
    std::map<int, std::string> tags;
    std::istringstream in(out);
    std::string line;
    int dirs = 0, last = -1;
    ascending = true;
    while (std::getline(in, line)) {
        // The second "Directory" line ends the reading, so later pages do not mix into the map or
        // disturb the order check.
        if (line.rfind("Directory ", 0) == 0) {
            if (++dirs > 1) break;
            continue;
        }
        const auto open = line.find('('), close = line.find(')');
        // Skips what comes before the first directory and lines without a value in angle brackets.
        if (!dirs || open == std::string::npos || line.find('<') == std::string::npos) continue;
        // A known tag is printed by name with its number in parentheses, an unknown one begins
        // with the number itself. The first character tells the two apart.
        const int tag = std::isdigit(static_cast<unsigned char>(line[0])) ? std::stoi(line) : std::stoi(line.substr(open + 1));
        // The comparison is strict, so a tag that occurs twice fails as well. Once false, the
        // result stays false.
        ascending = ascending && tag > last;
        last = tag;
        // Cutting two characters past the parenthesis drops the space too: "Compression (259)
        // SHORT (3) 1<4>" leaves "SHORT (3) 1<4>".
        tags[tag] = line.substr(close + 2);
    }
    return tags;
}

// The field compression is what the writer is asked for and tiff_compression is the value tag 259
// must then hold. They can differ in kind, as when modified Huffman is asked for and T.6 is
// written.
struct CodingCase {
    const char* what;
    uint8_t cls;
    uint32_t compression, res, photometric, tiff_compression;
};

}  // namespace

// Rows arrive whole or in calls of 30: a strip is coded each time 100 rows are in.
TEST(TfxWriteStrips, RowsGatherIntoStrips) {
    Source s;
    s.width = 1728;
    s.height = 2200;
    s.bytes.assign(s.row_bytes() * s.height, 0);
    // One mark of four black pixels moves a byte to the right with each row and starts again after
    // 216 rows, the row's length in bytes. Neighbouring rows thus differ, and a lost or swapped
    // row shows in the comparison.
    for (uint32_t y = 0; y < s.height; ++y) s.bytes[y * s.row_bytes() + (y % 216)] = 0xF0;
    for (uint32_t step : {0u, 30u}) {
        SCOPED_TRACE(step);
        LibraryPtr lib = make_library();
        ASSERT_EQ(tfxSetIPWState(lib.get(), ipw()), 0);
        WriteMem mem;
        TfxWriteFile* f = nullptr;
        ASSERT_EQ(mem.create(lib.get(), TFX_CLASS_PLAIN, &f), 0);
        TfxPage* p = nullptr;
        ASSERT_EQ(tfxWriteAddPage(f, -1, &p), 0);
        TfxImage* im = nullptr;
        ASSERT_EQ(tfxWriteSetPageInfo(p, 2, 1, 0, 0, 200, 200, s.width, s.height, 100, nullptr, &im), 0);
        uint32_t comp = TFX_COMP_G4, q = 0, cs = 0;
        ASSERT_EQ(tfxWriteBeginImage(im, 0, &comp, &q, &cs), 0);
        // 2200 rows in strips of 100 make 22 strips.
        ASSERT_EQ(im->w->strip_count, 22u);
        Planes pl = raster_rows(s);
        const uint8_t* ch[1] = {pl.data[0].data()};
        uint32_t src = 0, row = 0;
        const uint32_t n = step ? step : s.height;
        while (row < s.height) {
            uint32_t taken = 0;
            // The count n is not cut down at the end, so with 30 rows to a call the last call can
            // offer more rows than the page still needs. The writer has to stop at the height by
            // itself.
            ASSERT_EQ(tfxWritePixr(im, ch, pl.stride, &src, n, row, &taken), 0);
            row += taken;
            // The writer moves src on by the rows it took, so the same plane pointers serve the
            // next call.
            ASSERT_EQ(src, row);
            // A strip's byte count stays 0 until it has been coded, so the nonzero counts are the
            // strips done so far.
            const uint32_t coded = uint32_t(std::count_if(im->w->counts.begin(), im->w->counts.end(), [](uint32_t c) { return c != 0; }));
            // At row 90 no strip may be coded yet, at row 120 one must be, since 120 / 100 = 1.
            // The added term is for a last strip that is not full.
            EXPECT_EQ(coded, row / 100 + (row == s.height && row % 100 ? 1 : 0)) << "after row " << row;
        }
        uint32_t again = 0, taken = 0;
        // The page is full, so more rows are no error; the call succeeds and takes none.
        EXPECT_EQ(tfxWritePixr(im, ch, pl.stride, &again, 10, s.height, &taken), 0);
        EXPECT_EQ(taken, 0u) << "nothing past the height";
        ASSERT_EQ(tfxWriteEndImage(im), 0);
        ASSERT_EQ(tfxClose(f), 0);
        EXPECT_EQ(lib->counters.bytesInUse, 0u);
        // The decoded comparison is made for the run that offers all rows at once; the other run
        // checks how the strips fill up.
        if (step == 0) {
            IMGF_REQUIRE_JUDGE("tiffcp");
            testsupport::TempDir dir;
            const std::string file = save(dir, mem.bytes, "strips.tif");
            EXPECT_EQ(decoded_by_tiffcp(dir, file, s.row_bytes(), s.height), s.bytes);
        }
    }
}

// Goes through the refusals of tfxWritePixr and tfxWriteBeginImage on the same library, and checks
// at the end that none of them left memory in use.
TEST(TfxWriteStrips, RefusesRowsOutOfOrder) {
    LibraryPtr lib = make_library();
    WriteMem mem;
    TfxWriteFile* f = nullptr;
    ASSERT_EQ(mem.create(lib.get(), TFX_CLASS_PLAIN, &f), 0);
    TfxPage* p = nullptr;
    ASSERT_EQ(tfxWriteAddPage(f, -1, &p), 0);
    TfxImage* im = nullptr;
    ASSERT_EQ(tfxWriteSetPageInfo(p, 2, 1, 0, 0, 300, 300, 64, 40, 16, nullptr, &im), 0);
    uint32_t comp = TFX_COMP_NONE, q = 0, cs = 0;
    ASSERT_EQ(tfxWriteBeginImage(im, 0, &comp, &q, &cs), 0);
    // 64 bilevel pixels make 8 bytes a row, so a stride of 8 is the shortest one that fits.
    std::vector<uint8_t> rows(8 * 40, 0x55);
    const uint8_t* ch[1] = {rows.data()};
    uint32_t src = 0, taken = 0;
    // The state has not been set on this library yet. Once it is, the same call succeeds, so this
    // refusal must not use up the rows or spoil the image.
    EXPECT_EQ(tfxWritePixr(im, ch, 8, &src, 4, 0, &taken), TFX_MISSING_DATA) << "no bit-level state";
    ASSERT_EQ(tfxSetIPWState(lib.get(), ipw()), 0);
    ASSERT_EQ(tfxWritePixr(im, ch, 8, &src, 4, 0, &taken), 0);
    EXPECT_EQ(taken, 4u);
    // Rows 0 to 3 are in, so the writer expects row 4 and must refuse row 5.
    EXPECT_EQ(tfxWritePixr(im, ch, 8, &src, 4, 5, &taken), TFX_WRONG_SEQUENCE) << "row 4 skipped";
    EXPECT_EQ(tfxWritePixr(im, ch, 4, &src, 4, 4, &taken), TFX_BAD_PARAMETER) << "stride shorter than a row";
    // Four of the 40 rows were given, and ending the image is still expected to succeed.
    ASSERT_EQ(tfxWriteEndImage(im), 0);
    TfxImage* second = nullptr;
    TfxPage* p2 = nullptr;
    ASSERT_EQ(tfxWriteAddPage(f, -1, &p2), 0);
    ASSERT_EQ(tfxWriteSetPageInfo(p2, 1, TFX_TYPE_RGB8, 0, 0, 300, 300, 64, 8, 0, nullptr, &second), 0);
    comp = TFX_COMP_JPEG;
    EXPECT_EQ(tfxWriteBeginImage(second, 0, &comp, &q, &cs), TFX_UNSUPPORTED)
        << "three-sample JPEG rows without the colour flag";
    // The file must close cleanly although its second page was refused an image and was not ended.
    ASSERT_EQ(tfxClose(f), 0);
    // Four-sample rows have no strip raster: refused, not taken as zero rows.
    WriteMem other;
    ASSERT_EQ(other.create(lib.get(), TFX_CLASS_PLAIN, &f), 0);
    ASSERT_EQ(tfxWriteAddPage(f, -1, &p), 0);
    TfxImage* cmyk = nullptr;
    ASSERT_EQ(tfxWriteSetPageInfo(p, 1, TFX_TYPE_CMYK8, 0, 0, 300, 300, 8, 8, 0, nullptr, &cmyk), 0);
    comp = TFX_COMP_NONE;
    // Beginning the image succeeds, because uncompressed four-sample data is accepted as such; the
    // refusal comes when raster rows are offered.
    ASSERT_EQ(tfxWriteBeginImage(cmyk, 0, &comp, &q, &cs), 0);
    // 8 pixels of four samples make 32 bytes a row, for 8 rows.
    std::vector<uint8_t> four(32 * 8, 0);
    const uint8_t* planes[1] = {four.data()};
    src = 0;
    EXPECT_EQ(tfxWritePixr(cmyk, planes, 32, &src, 8, 0, &taken), TFX_UNSUPPORTED);
    EXPECT_EQ(taken, 0u);
    ASSERT_EQ(tfxClose(f), 0);
    // Both files used this library, so the check covers the refusals in each of them.
    EXPECT_EQ(lib->counters.bytesInUse, 0u);
}

// The corpus's grey and colour scans through JPEG strips: libtiff decodes them within 30 dB.
TEST(TfxWriteStrips, CorpusScansAsJpeg) {
    IMGF_REQUIRE_CORPUS();
    IMGF_REQUIRE_JUDGE("djpeg");
    IMGF_REQUIRE_JUDGE("tiffcp");
    testsupport::TempDir dir;
    for (const char* name : {"w91frag.jpg", "1555.007.jpg"}) {
        SCOPED_TRACE(name);
        const Source s = corpus_contone(name, 400);
        ASSERT_FALSE(s.bytes.empty());
        // Colour rows need the colour flag to be taken as JPEG. Grey rows hold 0 for black and
        // have to say so, or they would be written inverted.
        const uint32_t flags = s.type == 7 ? uint32_t(TFX_BEGIN_COLOUR_JPEG) : uint32_t(TFX_BEGIN_BLACK_IS_ZERO);
        // Strips of 64 rows are fed in calls of 50, so a call may end inside a strip and a strip
        // may need rows from two calls.
        const Written w = write_page(TFX_CLASS_PLAIN, s, TFX_COMP_JPEG, 300, 64, flags, 50,
                                     s.type == 7 ? TFX_CS_YCBCR : 0);
        ASSERT_EQ(w.result, 0);
        const std::string file = save(dir, w.bytes, "scan.tif");
        EXPECT_EQ(testsupport::run("tiffinfo -D " + file + " >/dev/null 2>&1"), 0);
        EXPECT_GE(psnr(decoded_by_tiffcp(dir, file, s.row_bytes(), s.height), s.bytes), 30.0);
    }
}

// Every coding each class takes, judged by libtiff.
TEST(TfxWriteStrips, CodingsJudgedByLibtiff) {
    IMGF_REQUIRE_CORPUS();
    IMGF_REQUIRE_JUDGE("tiffinfo");
    IMGF_REQUIRE_JUDGE("tiffdump");
    IMGF_REQUIRE_JUDGE("tiffcp");
    const CodingCase bilevel[] = {
        {"plain, none", TFX_CLASS_PLAIN, TFX_COMP_NONE, 300, 0, 1},
        // The class fitting turns modified Huffman into T.6 (no class takes it).
        {"plain, MH asked", TFX_CLASS_PLAIN, TFX_COMP_CCITT_RLE, 300, 0, 4},
        {"plain, T.4 1-D", TFX_CLASS_PLAIN, TFX_COMP_G3_1D, 300, 0, 3},
        {"plain, T.4 2-D at 150 dpi", TFX_CLASS_PLAIN, TFX_COMP_G3_2D, 150, 0, 3},
        {"plain, T.4 2-D at 300 dpi", TFX_CLASS_PLAIN, TFX_COMP_G3_2D, 300, 0, 3},
        {"plain, T.6", TFX_CLASS_PLAIN, TFX_COMP_G4, 300, 0, 4},
        {"stripped, T.6", TFX_CLASS_STRIPPED, TFX_COMP_G4, 300, 0, 4},
        {"profile S, T.4 1-D", TFX_CLASS_FX_S, TFX_COMP_G3_1D, 200, 0, 3},
        {"profile F, T.4 2-D", TFX_CLASS_FX_F, TFX_COMP_G3_2D, 300, 0, 3},
        {"profile F, T.6", TFX_CLASS_FX_F, TFX_COMP_G4, 300, 0, 4},
    };
    testsupport::TempDir dir;
    for (const CodingCase& c : bilevel) {
        SCOPED_TRACE(c.what);
        // Profile S pages are 1728 wide; profile F takes 2592 at 300 dpi.
        const uint32_t width = c.cls == TFX_CLASS_FX_S ? 1728 : c.cls == TFX_CLASS_FX_F ? 2592 : 0;
        // Profile S gets 1100 rows of the scan, the other classes the full page. The scan is cut
        // or widened to the width the class asks for, so that the writer has no reason to change
        // it.
        const Source s = corpus_bilevel("feyn.tif", width, c.cls == TFX_CLASS_FX_S ? 1100 : 0);
        ASSERT_FALSE(s.bytes.empty());
        const Written w = write_page(c.cls, s, c.compression, c.res, c.cls == TFX_CLASS_PLAIN ? 128 : 0);
        ASSERT_EQ(w.result, 0);
        // With another width write_page would have written no rows, and the checks below would
        // judge an empty image.
        ASSERT_EQ(w.width, s.width);
        const std::string file = save(dir, w.bytes, "page.tif");
        EXPECT_EQ(testsupport::run("tiffinfo -D " + file + " >/dev/null 2>&1"), 0) << "tiffinfo -D refuses it";
        bool ascending = false;
        auto tags = dump_first(file, ascending);
        EXPECT_TRUE(ascending);
        EXPECT_EQ(tags[259], "SHORT (3) 1<" + std::to_string(c.tiff_compression) + ">");
        EXPECT_EQ(tags[262], "SHORT (3) 1<0>");
        // Tag 266 is the bit order within a byte: profile S files have the least significant bit
        // first, the others the most significant.
        EXPECT_EQ(tags[266], c.cls == TFX_CLASS_FX_S ? "SHORT (3) 1<2>" : "SHORT (3) 1<1>");
        // These codings lose nothing, so the decoded rows must equal the source bit for bit.
        EXPECT_EQ(decoded_by_tiffcp(dir, file, s.row_bytes(), s.height), s.bytes);
    }
    // T.6 strips are libtiff's G4 rows up to the end code.
    {
        const Source s = corpus_bilevel("pageseg1.tif", 0, 0);
        const Written w = write_page(TFX_CLASS_STRIPPED, s, TFX_COMP_G4, 300);
        ASSERT_EQ(w.result, 0);
        const std::string ours = save(dir, w.bytes, "ours.tif");
        const std::string theirs = (dir / "theirs.tif").string();
        // More rows to a strip than the page has, so libtiff also writes a single strip and the
        // two can be compared from their first byte.
        ASSERT_EQ(testsupport::run("tiffcp -c g4 -r 100000 " + ours + " " + theirs), 0);
        auto strip_of = [](const std::string& f) {
            std::vector<uint8_t> b;
            TIFF* t = TIFFOpen(f.c_str(), "r");
            if (!t) return b;
            // The raw size of strip 0 sizes the buffer, and the strip is read without being
            // decoded.
            b.resize(size_t(TIFFRawStripSize(t, 0)));
            TIFFReadRawStrip(t, 0, b.data(), tmsize_t(b.size()));
            TIFFClose(t);
            return b;
        };
        const auto a = strip_of(ours), b = strip_of(theirs);
        // Guards the comparison below, which an empty strip would pass.
        ASSERT_GT(a.size(), 1000u);
        size_t same = 0;
        while (same < a.size() && same < b.size() && a[same] == b[same]) ++same;
        // The end code of T.6 is 24 bits long, so up to three bytes at the end may differ: of a
        // strip of 5000 bytes the first 4997 must agree.
        EXPECT_GE(same + 3, a.size()) << "our strip departs from libtiff's G4 before its end code";
    }
    // Grey and colour pages: uncompressed exactly, JPEG within 30 dB.
    const struct {
        const char* what;
        uint8_t cls;
        uint32_t type, compression, colour_space, photometric, tiff_compression;
        uint32_t flags;  // beside black-is-zero for grey and the colour flag for colour JPEG
        bool inverted;   // grey rows that arrive with 0 white are written inverted
    } contone[] = {
        {"plain grey, none", TFX_CLASS_PLAIN, 3, TFX_COMP_NONE, 0, 1, 1, 0, false},
        {"plain grey 0 white, none", TFX_CLASS_PLAIN, 3, TFX_COMP_NONE, 0, 1, 1, 0, true},
        {"plain grey, JPEG", TFX_CLASS_PLAIN, 3, TFX_COMP_JPEG, 0, 1, 7, 0, false},
        {"plain grey, JPEG tables apart", TFX_CLASS_PLAIN, 3, TFX_COMP_JPEG, 0, 1, 7, TFX_BEGIN_JPEG_TABLES, false},
        {"plain RGB, none", TFX_CLASS_PLAIN, 7, TFX_COMP_NONE, TFX_CS_RGB, 2, 1, 0, false},
        {"plain YCbCr, JPEG", TFX_CLASS_PLAIN, 7, TFX_COMP_JPEG, TFX_CS_YCBCR, 6, 7, 0, false},
        {"plain RGB, JPEG", TFX_CLASS_PLAIN, 7, TFX_COMP_JPEG, TFX_CS_RGB, 2, 7, 0, false},
        {"plain YCbCr, JPEG tables apart", TFX_CLASS_PLAIN, 7, TFX_COMP_JPEG, TFX_CS_YCBCR, 6, 7, TFX_BEGIN_JPEG_TABLES, false},
        {"stripped grey, JPEG", TFX_CLASS_STRIPPED, 3, TFX_COMP_JPEG, 0, 1, 6, 0, false},
        {"stripped YCbCr, JPEG", TFX_CLASS_STRIPPED, 7, TFX_COMP_JPEG, TFX_CS_YCBCR, 6, 6, 0, false},
        {"profile C grey, JPEG", TFX_CLASS_FX_C, 3, TFX_COMP_JPEG, 0, 10, 7, 0, false},
        {"plain CIELab, none", TFX_CLASS_PLAIN, 7, TFX_COMP_NONE, TFX_CS_CIELAB, 8, 1, 0, false},
        {"profile C colour, JPEG", TFX_CLASS_FX_C, 7, TFX_COMP_JPEG, 0, 10, 7, 0, false},
    };
    for (const auto& c : contone) {
        SCOPED_TRACE(c.what);
        // Profile C pages get the 2592 pixels that belong to 300 dpi, the others a width of 600.
        const Source s = generated(c.type, c.cls == TFX_CLASS_FX_C ? 2592 : 600, 200);
        // The inverted case leaves out the black-is-zero flag, so the writer takes its rows as 0
        // white.
        uint32_t flags = c.flags | (c.type == 3 && !c.inverted ? TFX_BEGIN_BLACK_IS_ZERO : 0);
        if (c.compression == TFX_COMP_JPEG && c.type == 7) flags |= uint32_t(TFX_BEGIN_COLOUR_JPEG);
        const Written w = write_page(c.cls, s, c.compression, 300, c.cls == TFX_CLASS_PLAIN ? 64 : 0, flags, 0,
                                     c.colour_space);
        ASSERT_EQ(w.result, 0);
        ASSERT_EQ(w.width, s.width);
        const std::string file = save(dir, w.bytes, "contone.tif");
        EXPECT_EQ(testsupport::run("tiffinfo -D " + file + " >/dev/null 2>&1"), 0) << "tiffinfo -D refuses it";
        bool ascending = false;
        auto tags = dump_first(file, ascending);
        EXPECT_TRUE(ascending);
        EXPECT_EQ(tags[259], "SHORT (3) 1<" + std::to_string(c.tiff_compression) + ">");
        EXPECT_EQ(tags[262], "SHORT (3) 1<" + std::to_string(c.photometric) + ">");
        if (c.cls == TFX_CLASS_STRIPPED && c.compression == TFX_COMP_JPEG) {
            // The old JPEG form, compression 6, points at its data through tags 512 to 514, so
            // their presence is checked in place of the decoded picture.
            EXPECT_EQ(tags.count(512), 1u);
            EXPECT_EQ(tags.count(513), 1u);
            EXPECT_EQ(tags.count(514), 1u);
            continue;  // libtiff decodes old-style JPEG only as RGBA, not through tiffcp
        }
        if (c.flags & TFX_BEGIN_JPEG_TABLES) {
            EXPECT_EQ(tags[347].rfind("UNDEFINED (7) ", 0), 0u) << tags[347];
            // The strips keep SOI, SOF, SOS and the scan; the tables live in tag 347 alone.
            TIFF* t = TIFFOpen(file.c_str(), "r");
            ASSERT_NE(t, nullptr);
            std::vector<uint8_t> strip(size_t(TIFFRawStripSize(t, 0)));
            TIFFReadRawStrip(t, 0, strip.data(), tmsize_t(strip.size()));
            TIFFClose(t);
            bool tables = false, frame = false, scan = false;
            // The walk starts behind the two-byte SOI marker and goes from segment to segment
            // until the scan begins. Coded data follows SOS and has no such lengths, so the walk
            // must end there.
            for (size_t i = 2; i + 4 <= strip.size() && !scan;) {
                const uint8_t m = strip[i + 1];
                // 0xDB marks quantisation tables and 0xC4 Huffman tables; neither may appear in
                // the strip when they are kept in the tag.
                tables = tables || m == 0xDB || m == 0xC4;
                frame = frame || m == 0xC0;
                scan = m == 0xDA;
                // The length is stored high byte first and counts its own two bytes but not the
                // marker's two: a segment of length 67 moves the walk on by 69.
                i += 2 + size_t(strip[i + 2] << 8 | strip[i + 3]);
            }
            EXPECT_FALSE(tables);
            EXPECT_TRUE(frame);
            EXPECT_TRUE(scan);
        }
        std::vector<uint8_t> expect = s.bytes;
        // The file stores these pages with black as zero, so the decoded samples are the
        // complement of the source, in which 0 was white.
        if (c.inverted)
            for (uint8_t& b : expect) b = uint8_t(~b);
        if (c.photometric == 8) {
            // ImageMagick turns the CIELab samples back into sRGB.
            IMGF_REQUIRE_JUDGE("convert");
            std::string rgb;
            ASSERT_EQ(testsupport::run("convert " + file + " -colorspace sRGB -depth 8 rgb:-", &rgb), 0);
            // The samples go to CIELab in 8 bits and back again, so a small rounding error is
            // allowed instead of asking for equality.
            EXPECT_GE(psnr(std::vector<uint8_t>(rgb.begin(), rgb.end()), s.bytes), 30.0);
            continue;
        }
        if (c.photometric == 10 && c.type == 7) {
            // libtiff decodes the ITULab JPEG samples; T.42's default ranges turn them to sRGB.
            auto lab = decoded_by_tiffcp(dir, file, s.row_bytes(), s.height);
            const auto tables = convpipe::tfx::sample_tables(convpipe::tfx::lab_itu, convpipe::tfx::default_itu_ranges());
            // Converts three samples at a time and puts the RGB values in their place, so that lab
            // can then be compared with the source directly.
            for (size_t i = 0; i + 3 <= lab.size(); i += 3) convpipe::tfx::lab_to_rgb(tables, lab[i], lab[i + 1], lab[i + 2], &lab[i]);
            EXPECT_GE(psnr(lab, s.bytes), 30.0);
            continue;
        }
        const auto back = decoded_by_tiffcp(dir, file, s.row_bytes(), s.height);
        // Uncompressed pages must come back exactly. JPEG pages are compared with the source
        // itself, as none of the JPEG cases in the table is inverted.
        if (c.compression == TFX_COMP_NONE) EXPECT_EQ(back, expect);
        else EXPECT_GE(psnr(back, s.bytes), 30.0);
    }
}
