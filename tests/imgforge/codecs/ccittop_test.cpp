// The ccitt operation run by name: its Group 3 and Group 4 streams are judged by netpbm's
// g3topbm and by libtiff (tiffcp of a TIFF around the strip), whatever the chunking; coded
// strips from libtiff and from the sample scans decode through it; damage fails with QE-09.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <random>

#include "op_runner.h"
#include "qeng_compdata.h"
#include "testsupport.h"

namespace {

using namespace optest;
using Bytes = std::vector<unsigned char>;

// Rows are packed with the leftmost pixel in the high bit. Pad bits after the last pixel must be
// 0, because the tests compare whole byte vectors: a width of 37 gives a stride of 5 bytes, so 3
// pad bits per row take part in each comparison.
struct Page {
    unsigned width = 0, height = 0;
    Bytes bits;  // rows of (width + 7) / 8 bytes, 1 black
    std::size_t stride() const { return (width + 7) / 8; }
};

// Text-like blobs, noise rows and solid rows, so every coding mode occurs.
Page make_page(unsigned w, unsigned h, unsigned seed) {
    // The page starts all white, and set is only called with x below w and y below h, so pad bits
    // stay 0. Both sizes must be non-zero, since the blob positions are taken modulo w and h.
    Page p{w, h, Bytes(std::size_t((w + 7) / 8) * h, 0)};
    std::mt19937 rng(seed);
    auto set = [&](unsigned x, unsigned y) {
        // For x = 10 this is byte 1 of the row and the mask 0x80 >> 2 = 0x20.
        p.bits[y * p.stride() + x / 8] |= std::uint8_t(0x80 >> (x % 8));
    };
    // Rows 7, 16, 25 and so on are solid black, and rows 3, 12, 21 and so on are noise. The
    // generator is only drawn from in noise rows, so changing this condition also moves every blob
    // that follows for the same seed.
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            if ((y % 9 == 3 && (rng() & 1)) || y % 9 == 7) set(x, y);
    // The added 1 gives even a tiny page a blob: 37 x 5 yields 185 / 300 + 1 = 1, while 1728 x 60
    // yields 346.
    for (unsigned blob = 0; blob < w * h / 300 + 1; ++blob) {
        // A blob may start near the right or bottom edge; the loops below clip it to the page.
        const unsigned bx = rng() % w, by = rng() % h, bw = 1 + rng() % 40, bh = 1 + rng() % 12;
        for (unsigned y = by; y < std::min(h, by + bh); ++y)
            for (unsigned x = bx; x < std::min(w, bx + bw); ++x)
                if ((x ^ y) % 5 != 0) set(x, y);
    }
    return p;
}

// The handlers are global to the process. With them null, libtiff prints nothing, and failures
// show only in the return values the helpers check.
void quiet_libtiff() {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
}

// Wraps a strip that is already coded: libtiff stores the bytes as they are and encodes nothing,
// so a bad stream only shows when the file is read. MINISWHITE matches Page, where 1 is black. The
// options are ignored unless the compression is Group 3.
bool write_raw_tiff(const std::string& path, const Page& p, int compression, int options,
                    const Bytes& strip) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t) return false;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    // One strip holds the whole page, which is why a single write of strip 0 completes the image.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, p.height);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    if (compression == COMPRESSION_CCITTFAX3) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, options);
    const bool ok = TIFFWriteRawStrip(t, 0, const_cast<unsigned char*>(strip.data()),
                                      tmsize_t(strip.size())) >= 0;
    TIFFClose(t);
    return ok;
}

// Pixels of a one-strip bilevel TIFF as libtiff decodes them: black as 1, or with raw the
// file's coded samples and its strip.
bool read_tiff(const std::string& path, Page& p, Bytes* raw = nullptr, int* compression = nullptr) {
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) return false;
    std::uint32_t w = 0, h = 0;
    // TIFFGetField leaves its argument alone when a tag is absent, so these starting values act as
    // the defaults.
    std::uint16_t photometric = PHOTOMETRIC_MINISWHITE, c = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetField(t, TIFFTAG_COMPRESSION, &c);
    p = Page{w, h, Bytes(std::size_t((w + 7) / 8) * h)};
    // This check protects the row reads below: a file with more bits or samples per pixel has
    // longer scanlines than the stride and would write beyond p.bits.
    bool ok = TIFFScanlineSize(t) == tmsize_t(p.stride());
    for (std::uint32_t y = 0; ok && y < h; ++y)
        ok = TIFFReadScanline(t, p.bits.data() + y * p.stride(), y) >= 0;
    if (ok && raw != nullptr) {
        // The raw bytes are handed to the decoder as one stream, so a file split into several
        // strips is refused, as is an empty or partly read strip.
        ok = TIFFNumberOfStrips(t) == 1;
        const tmsize_t n = ok ? TIFFRawStripSize(t, 0) : 0;
        raw->resize(std::size_t(n > 0 ? n : 0));
        ok = ok && n > 0 && TIFFReadRawStrip(t, 0, raw->data(), n) == n;
        if (compression != nullptr) *compression = c;  // pixels stay the coded samples
    } else if (photometric == PHOTOMETRIC_MINISBLACK) {
        // Brings both polarities to 1 for black. The complement flips the pad bits too; for width
        // 37 the mask below is 0xF8, which keeps the five real pixels of the last byte.
        for (auto& b : p.bits) b = std::uint8_t(~b);
    }
    TIFFClose(t);
    // Inverting whole bytes set the pad bits after the last pixel of each row.
    if (const unsigned tail = w % 8; tail != 0)
        for (std::uint32_t y = 0; y < h; ++y)
            p.bits[(y + 1) * p.stride() - 1] &= std::uint8_t(0xFF << (8 - tail));
    return ok;
}

// One way to run the encoder: args selects it, and code is both the compression expected in the
// output header and the one the decoding header is given.
struct Mode {
    const char* name;
    std::vector<QEngWord> args;
    int code;
};
// Tests pick entries 0 and 1 by index as Group 4 and plain Group 3, so the order matters. The
// fillbits entry shares the plain Group 3 code: its stream is decoded with no extra hint.
std::vector<Mode> modes() {
    return {{"g4 by default", {}, QENG_COMP_CCITT_G4},
            {"g3", flag("g3:"), QENG_COMP_CCITT_G3},
            {"g3 fillbits", join({flag("g3:"), flag("fillbits:")}), QENG_COMP_CCITT_G3},
            {"g32d", flag("g32d:"), QENG_COMP_CCITT_G3_2D}};
}

// Our stream judged by an independent decoder; "" when it gives the page back.
std::string judge(const Page& p, const Mode& m, const Bytes& coded) {
    // Each call works in its own directory, so files from an earlier stream cannot be mistaken for
    // this one's result.
    testsupport::TempDir dir;
    Page back;
    // One-dimensional Group 3 goes to g3topbm as a bare stream. Group 4 and two-dimensional Group
    // 3 are put in a TIFF that states their size and coding.
    if (m.code == QENG_COMP_CCITT_G3) {
        if (!testsupport::have_tool("g3topbm")) return testsupport::missing_judge("g3topbm");
        testsupport::write_file(dir / "in.g3", coded);
        if (testsupport::run("g3topbm " + (dir / "in.g3").string() + " > " +
                             (dir / "out.pbm").string() + " 2>/dev/null") != 0)
            return "g3topbm failed";
        // The bitmap is turned into a TIFF only so that read_tiff can load both judges' results
        // and settle their polarity.
        if (testsupport::run("pnmtotiff " + (dir / "out.pbm").string() + " > " +
                             (dir / "out.tif").string() + " 2>/dev/null") != 0)
            return "pnmtotiff failed";
        if (!read_tiff((dir / "out.tif").string(), back)) return "no TIFF from netpbm";
    } else {
        if (!testsupport::have_tool("tiffcp")) return testsupport::missing_judge("tiffcp");
        const std::string in = (dir / "in.tif").string(), out = (dir / "out.tif").string();
        const bool g4 = m.code == QENG_COMP_CCITT_G4;
        if (!write_raw_tiff(in, p, g4 ? COMPRESSION_CCITTFAX4 : COMPRESSION_CCITTFAX3,
                            g4 ? 0 : GROUP3OPT_2DENCODING, coded))
            return "cannot write TIFF";
        // Copying to no compression makes libtiff decode the strip, so the pixels read back below
        // are its own reading of the stream.
        if (testsupport::run("tiffcp -c none " + in + " " + out + " 2>&1") != 0)
            return "tiffcp failed";
        if (!read_tiff(out, back)) return "no TIFF from tiffcp";
    }
    // A bare Group 3 stream carries no size, so for g3topbm the dimensions are themselves a
    // finding. They are checked first to give a clearer message than differing pixels.
    if (back.width != p.width || back.height != p.height)
        return "size " + std::to_string(back.width) + "x" + std::to_string(back.height);
    return back.bits == p.bits ? "" : "pixels differ";
}

// Builds the header of a coded bilevel image from the page's size alone; its bits are not used, so
// callers may pass a Page without any.
HeaderPtr coded_header(const Page& p, int code) {
    auto raw = raster(1, 1, p.width, p.height);
    HeaderPtr h(hs(raw)->copy(hs(raw)));
    QEngCompressionData* comp = nullptr;
    // These are EXPECT checks because gtest's ASSERT macros return without a value, which a
    // function returning a header cannot do.
    EXPECT_EQ(QEngCreateCompressionData(&comp), 1);
    EXPECT_EQ(QEngPushCompressionData(comp, code, nullptr), 1);
    EXPECT_EQ(QEngSaveCompressionData(h.get(), comp), 1);
    comp->free(comp);
    h->interleave = QENG_INTERLEAVE_COMPRESSION;
    return h;
}

// The coded bytes are passed with a stride of 1, so here step counts bytes, whereas the encoding
// runs pass the page's stride and step counts lines.
OpRun decode(const Page& p, int code, const Bytes& coded, std::size_t step) {
    HeaderPtr h = coded_header(p, code);
    return run_stream("ccitt", flag("decode:"), h.get(), {coded}, 1, step);
}

class CcittOp : public RegisteredEngineTest {
protected:
    void SetUp() override {
        RegisteredEngineTest::SetUp();
        quiet_libtiff();
    }
};

// Encodes each page in each mode at three chunk sizes, has every stream judged, then decodes each
// at three chunk sizes. The width of 1728 fills its last byte, while 37 leaves pad bits that the
// decoder must return as 0.
TEST_F(CcittOp, EveryModeIsJudgedAndDecodesWhateverTheChunking) {
    for (const Page& page : {make_page(1728, 60, 1), make_page(37, 5, 2)})
        for (const Mode& m : modes()) {
            Bytes first;
            for (std::size_t step : {1, 7, 0}) {
                SCOPED_TRACE(std::string(m.name) + ", width " + std::to_string(page.width) +
                             ", lines per chunk " + std::to_string(step));
                auto h = raster(1, 1, page.width, page.height);
                OpRun r = run_stream("ccitt", m.args, hs(h), {page.bits}, page.stride(), step);
                ASSERT_EQ(r.init, 1) << r.message;
                ASSERT_EQ(r.process, 1) << r.message;
                ASSERT_TRUE(r.ended);
                ASSERT_TRUE(r.header);
                EXPECT_EQ(r.header->compression, m.code);
                // Step 1 is the reference, so it must stay first in the list; otherwise the
                // comparison below would be made against an empty stream.
                if (step == 1) first = r.out;
                EXPECT_EQ(r.out, first) << "the stream depends on the chunking";
                EXPECT_EQ(judge(page, m, r.out), "");
                for (std::size_t in_step : {1, 7, 0}) {
                    SCOPED_TRACE("coded bytes per chunk " + std::to_string(in_step));
                    OpRun d = decode(page, m.code, r.out, in_step);
                    ASSERT_EQ(d.process, 1) << d.message;
                    ASSERT_TRUE(d.header);
                    // Decoding must undo both marks set by coded_header, the compression and the
                    // compressed interleave, so that the output describes plain pixels.
                    EXPECT_EQ(d.header->compression, 0);
                    EXPECT_EQ(d.header->interleave, QENG_INTERLEAVE_PIXEL);
                    EXPECT_EQ(d.out, page.bits);
                }
            }
        }
}

TEST_F(CcittOp, FillBitsEndEveryEolOnAByte) {
    const Page page = make_page(200, 12, 3);
    auto h = raster(1, 1, page.width, page.height);
    OpRun r = run_stream("ccitt", join({flag("g3:"), flag("fillbits:")}), hs(h), {page.bits},
                     page.stride(), 0);
    ASSERT_EQ(r.process, 1) << r.message;
    // Each EOL (eleven 0s then a 1) of the rows ends a byte: the 1 is the byte's last bit.
    std::string bits;
    for (unsigned char b : r.out)
        for (int k = 7; k >= 0; --k) bits += char('0' + (b >> k & 1));
    int eols = 0;
    // The search finds the last eleven zeros before a 1, so fill zeros in front are skipped. A
    // match at bit 4 ends at 16 and passes; one at bit 5 ends at 17 and fails. Counting stops at
    // one EOL per row, so any later ones are not examined.
    for (std::size_t at = bits.find("000000000001");
         at != std::string::npos && eols < int(page.height);
         at = bits.find("000000000001", at + 12), ++eols)
        EXPECT_EQ((at + 12) % 8, 0u) << "EOL " << eols;
    EXPECT_EQ(eols, int(page.height));
}

TEST_F(CcittOp, LibtiffAndSampleScanStripsDecode) {
    testsupport::TempDir dir;
    std::vector<std::string> files;
    // libtiff's own G4 and G3 2-D of a generated fax page.
    const Page page = make_page(1728, 40, 4);
    for (int c : {COMPRESSION_CCITTFAX4, COMPRESSION_CCITTFAX3}) {
        const std::string path = (dir / ("lib" + std::to_string(c) + ".tif")).string();
        TIFF* t = TIFFOpen(path.c_str(), "w");
        ASSERT_NE(t, nullptr);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, page.width);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, page.height);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, page.height);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(t, TIFFTAG_COMPRESSION, c);
        if (c == COMPRESSION_CCITTFAX3)
            TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, GROUP3OPT_2DENCODING);
        // Here libtiff does the encoding, unlike in write_raw_tiff, so the strip owes nothing to
        // the operation under test.
        ASSERT_GE(TIFFWriteEncodedStrip(t, 0, const_cast<unsigned char*>(page.bits.data()),
                                        tmsize_t(page.bits.size())),
                  0);
        // Closing writes the file's directory, so it must happen before read_tiff opens the path.
        TIFFClose(t);
        files.push_back(path);
    }
    // Without a corpus directory, or when a scan is absent from it, the test still runs on the two
    // generated files.
    const auto corpus = testsupport::corpus_dir();
    if (!corpus.empty())
        for (const char* name : {"feyn.tif", "witten.tif"})
            if (std::filesystem::exists(corpus / name)) files.push_back((corpus / name).string());
    for (const auto& path : files) {
        SCOPED_TRACE(path);
        Page truth;
        Bytes strip;
        int compression = 0;
        // Asking for the raw strip also leaves the pixels in their coded polarity, which is what
        // the decoder's output is compared with.
        ASSERT_TRUE(read_tiff(path, truth, &strip, &compression));
        // Anything other than Group 4 is decoded as two-dimensional Group 3, so a file added to
        // the list must use one of these two codings.
        const int code =
            compression == COMPRESSION_CCITTFAX4 ? QENG_COMP_CCITT_G4 : QENG_COMP_CCITT_G3_2D;
        for (std::size_t step : {4093, 0}) {
            OpRun d = decode(truth, code, strip, step);
            ASSERT_EQ(d.process, 1) << d.message;
            // EXPECT_TRUE keeps a failure from printing the contents of two whole pages.
            EXPECT_TRUE(d.out == truth.bits);
        }
        // And back: a scan coded by the operation, judged by libtiff.
        if (path.find("lib") == std::string::npos) {
            auto h = raster(1, 1, truth.width, truth.height);
            OpRun r = run_stream("ccitt", {}, hs(h), {truth.bits}, truth.stride(), 97);
            ASSERT_EQ(r.process, 1) << r.message;
            // The empty arguments above select Group 4, so the mode given to the judge has to be
            // entry 0.
            EXPECT_EQ(judge(truth, modes()[0], r.out), "");
        }
    }
}

TEST_F(CcittOp, DamagedStreamsFail) {
    const Page page = make_page(300, 30, 5);
    auto h = raster(1, 1, page.width, page.height);
    OpRun g4 = run_stream("ccitt", {}, hs(h), {page.bits}, page.stride(), 0);
    OpRun g3 = run_stream("ccitt", flag("g3:"), hs(h), {page.bits}, page.stride(), 0);
    ASSERT_EQ(g4.process, 1);
    ASSERT_EQ(g3.process, 1);
    // The first ten bytes stay valid, so decoding begins normally and meets the damage partway
    // through the stream.
    Bytes garbage = g4.out;
    for (std::size_t k = 10; k < garbage.size(); ++k)
        garbage[k] = 0;  // zero bits: no valid G4 mode
    struct Case {
        const char* what;
        int code;
        Bytes data;
    };
    const Case cases[] = {
        {"g4 cut in half", QENG_COMP_CCITT_G4,
         Bytes(g4.out.begin(), g4.out.begin() + long(g4.out.size() / 2))},
        {"g4 one byte", QENG_COMP_CCITT_G4, Bytes(g4.out.begin(), g4.out.begin() + 1)},
        {"g4 zeroed tail", QENG_COMP_CCITT_G4, garbage},
        {"g3 cut in half", QENG_COMP_CCITT_G3,
         Bytes(g3.out.begin(), g3.out.begin() + long(g3.out.size() / 2))},
    };
    for (const auto& c : cases)
        for (std::size_t step : {1, 0}) {
            SCOPED_TRACE(std::string(c.what) + ", step " + std::to_string(step));
            OpRun d = decode(page, c.code, c.data, step);
            // Damage lies in the data, not the header, so init has to succeed and the failure must
            // come from processing.
            ASSERT_EQ(d.init, 1) << d.message;
            EXPECT_NE(d.process, 1);
            // Only the start of the message is compared, since the rest may differ with the kind
            // of damage and where it is met.
            EXPECT_EQ(d.message.rfind("QE-09: Ccitt error", 0), 0u) << d.message;
        }
}

TEST_F(CcittOp, AnInputImageShortOfItsLinesFails) {
    const Page page = make_page(64, 20, 6);
    auto h = raster(1, 1, page.width, 30);  // the header promises 30 lines
    // The 20 rows arrive as 7, 7 and 6, so the shortage is only known when the input ends, and the
    // message must count rows across chunks.
    OpRun r = run_stream("ccitt", {}, hs(h), {page.bits}, page.stride(), 7);
    EXPECT_NE(r.process, 1);
    EXPECT_EQ(r.message, "QE-09: Ccitt error: the input image ended at row 20 of 30.");
}

TEST_F(CcittOp, AStreamOfFewerRowsThanItsHeaderFails) {
    const Page page = make_page(64, 10, 7);
    auto h = raster(1, 1, page.width, page.height);
    for (const Mode& m : {modes()[0], modes()[1]}) {
        SCOPED_TRACE(m.name);
        OpRun r = run_stream("ccitt", m.args, hs(h), {page.bits}, page.stride(), 0);
        ASSERT_EQ(r.process, 1) << r.message;
        // Only the size matters here, so the bits are empty. The stream holds 10 rows, and the
        // decoder must report the lack instead of returning a short image.
        const Page taller{64, 20, {}};  // the header of the decode says 20 rows
        OpRun d = decode(taller, m.code, r.out, 0);
        EXPECT_NE(d.process, 1);
        EXPECT_EQ(d.message.rfind("QE-09: Ccitt error", 0), 0u) << d.message;
    }
}

// Every case passes no image data, so the refusal must rest on the header and arguments alone.
TEST_F(CcittOp, RefusedAtInit) {
    auto rgb = raster(1, 3, 16, 4);
    auto grey = raster(8, 1, 16, 4);
    auto bilevel = raster(1, 1, 16, 4);
    Page p{16, 4, {}};
    HeaderPtr jpeg = coded_header(p, QENG_COMP_JPEG);
    HeaderPtr g4 = coded_header(p, QENG_COMP_CCITT_G4);
    struct Case {
        const char* what;
        // A borrowed pointer: the headers built above own the data and must outlive the table.
        QEngHeaderStruct* h;
        std::vector<QEngWord> args;
        const char* message;
    };
    // The messages are compared in full, so a change to the operation's wording has to be repeated
    // here exactly.
    const Case cases[] = {
        {"three parts", hs(rgb), {}, "QE-04: Error image must only have one separation."},
        {"8 bits", hs(grey), {}, "QE-04: Error image must 1 bit per separation."},
        {"decode jpeg", jpeg.get(), flag("decode:"), "QE-04: Input is not compressed with CCITT."},
        {"decode raw", hs(bilevel), flag("decode:"), "QE-04: Input is not compressed with CCITT."},
        {"encode coded", g4.get(), {}, "QE-04: CCITT compression requires an uncompressed input."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OpRun r = run_stream("ccitt", c.args, c.h, {}, 1, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
}

}  // namespace
