// The DCT codec fed chunk by chunk: any cut of the input and any output room give cjpeg's
// stream and djpeg's rows; long markers, early ends and bad data across chunks.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pdf_fixture.h"
#include "pdffile_fixture.h"
#include "qeng_pdffile.h"
#include "testsupport.h"

namespace {

using namespace pdftest;
using pdffile_test::Bytes;
using testsupport::run;
using testsupport::TempDir;

struct Picture {
    // Samples are interleaved, row after row with no padding, so samples holds exactly w * h *
    // comps bytes.
    int w, h, comps;
    Bytes samples;
};

// Shading, edges and noise, so that coded units vary in length.
Picture picture(int w, int h, int comps, unsigned seed) {
    // The standard fixes the output of mt19937 for a given seed, so a picture is the same on every
    // run and platform.
    std::mt19937 rng(seed);
    Picture p{w, h, comps, Bytes(std::size_t(w) * std::size_t(h) * std::size_t(comps))};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < comps; ++c) {
                // A slanted ramp, steeper in each further component: at x = 10, y = 5 the first
                // component gets 35 and the second 45.
                int v = (x * (2 + c) + y * 3) % 256;
                // Inverts every third tile of 17 by 11 pixels along the diagonals. Such tile edges
                // don't line up with the 8 by 8 blocks of the DCT, so sharp steps fall inside
                // blocks.
                if ((x / 17 + y / 11) % 3 == 0) v = 255 - v;
                // Noise of -15 to 14 can push v out of the byte range, hence the clamp below.
                v += int(rng() % 30) - 15;
                p.samples[(std::size_t(y) * std::size_t(w) + std::size_t(x)) * std::size_t(comps) + std::size_t(c)] =
                    std::uint8_t(std::clamp(v, 0, 255));
            }
    return p;
}

const char* space_of(int comps) { return comps == 1 ? "DeviceGray" : "DeviceRGB"; }

// An image stream of the picture's size and space, holding data.
PDFObject* image_stream(PDFDocument* d, const Picture& p, const Bytes& data) {
    PDFObject* s = PDFCreateStream(d);
    PDFObject* dict = s->u.stream.dict;
    PDFAddDictEntry(d, dict, "Width", PDFCreateInteger(d, p.w));
    PDFAddDictEntry(d, dict, "Height", PDFCreateInteger(d, p.h));
    PDFAddDictEntry(d, dict, "ColorSpace", PDFCreateName(d, space_of(p.comps)));
    PDFAddDictEntry(d, dict, "BitsPerComponent", PDFCreateInteger(d, 8));
    // With empty data the stream stays empty, as the chunked path of code() needs: there the input
    // arrives through feed_chunks instead.
    if (!data.empty()) QEngSBAppend(s->u.stream.data, data.data(), intptr_t(data.size()));
    return s;
}

// The result stays 0 when no codec could be made, so a test that expects 1 fails there.
struct Coded {
    int result = 0;
    Bytes out;
    Error error;
};

// The codec run through the stream driver (chunk 0) or fed chunks of the given size.
Coded code(const Picture& p, const Bytes& data, int encode, int quality, std::size_t chunk, std::size_t room) {
    Coded r;
    Doc doc = new_doc();
    PDFDocument* d = doc.get();
    PDFObject* s = image_stream(d, p, chunk == 0 ? data : Bytes{});
    PDFObject* parms = PDFCreateDict(d);
    // A negative quality leaves the entry out of the parameters; the decoding tests pass -1.
    if (quality >= 0) PDFAddDictEntry(d, parms, "Quality", PDFCreateInteger(d, quality));
    PDFCodec* codec = PDFInitJpegCodec(d, s, parms, encode);
    if (codec == nullptr) return r;
    if (chunk == 0) {
        r.result = PDFProcessCodecSB(d, codec);
        // The driver leaves its result in the same stream buffer that held the input, so the
        // output is drained from there.
        r.out = pdffile_test::drain(s->u.stream.data);
    } else {
        r.result = feed_chunks(d, codec, data, chunk, room, r.out);
    }
    // The error lives in the document, which goes away on return, so it is taken out into the
    // result first.
    r.error = error_of(d);
    codec->free(d, codec);
    PDFFreeObject(d, s);
    PDFFreeObject(d, parms);
    return r;
}

// Binary PGM for one component, PPM otherwise. A maximum of 255 means one byte per sample, so the
// samples follow the header as they are.
Bytes pnm_of(const Picture& p) {
    const std::string head = std::string(p.comps == 1 ? "P5" : "P6") + "\n" + std::to_string(p.w) + " " +
                             std::to_string(p.h) + "\n255\n";
    Bytes f(head.begin(), head.end());
    f.insert(f.end(), p.samples.begin(), p.samples.end());
    return f;
}

Bytes cjpeg(const Picture& p, const std::string& opts) {
    TempDir dir;
    testsupport::write_file(dir / "in.pnm", pnm_of(p));
    // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and can't be used
    // in a function that returns Bytes.
    EXPECT_EQ(run("cjpeg " + opts + " -outfile '" + (dir / "out.jpg").string() + "' '" + (dir / "in.pnm").string() + "'"), 0);
    return testsupport::read_file(dir / "out.jpg");
}

Bytes without_app0(Bytes b) {
    // A segment's big-endian length counts its own two bytes but not the marker. For a length of
    // 16, bytes 2 to 19 go: the marker at 2 and 3, then 16 more. The SOI before it stays.
    if (b.size() > 6 && b[3] == 0xE0) b.erase(b.begin() + 2, b.begin() + 4 + (std::ptrdiff_t(b[4]) << 8 | b[5]));
    return b;
}

Bytes djpeg(const Bytes& jpg) {
    TempDir dir;
    testsupport::write_file(dir / "in.jpg", jpg);
    // Exit 2: warnings only (a stream that ends early).
    const int rc = run("djpeg -pnm -outfile '" + (dir / "out.pnm").string() + "' '" + (dir / "in.jpg").string() + "' 2>/dev/null");
    EXPECT_TRUE(rc == 0 || rc == 2) << rc;
    // Only the samples are compared, so the PNM header plays no part in the tests.
    return pdffile_test::read_pnm(dir / "out.pnm").samples;
}

class DctChunks : public ::testing::Test {
protected:
    void SetUp() override {
        IMGF_REQUIRE_JUDGE("cjpeg");
        IMGF_REQUIRE_JUDGE("djpeg");
    }
};

TEST_F(DctChunks, CodingEqualsCjpegWhateverTheChunksAndRoom) {
    for (int comps : {1, 3}) {
        // Neither side is a multiple of 8 (both leave a remainder of 5), so the right and bottom
        // blocks are partly filled and their padding must equal cjpeg's too.
        const Picture p = picture(301, 157, comps, unsigned(comps));
        const Bytes expected = without_app0(cjpeg(p, "-quality 83"));
        // Rows straddle chunks of 16 KB and of odd sizes; output rooms smaller than a unit.
        const std::pair<std::size_t, std::size_t> cuts[] = {{0, 0}, {16384, 16384}, {1000, 700}, {7, 13}, {300 * 3 + 1, 4096}};
        // An RGB row is 903 bytes, so chunks of 901 cut each row two bytes further from its end
        // than the last. Chunk 0 goes through the stream driver, where the room isn't used.
        for (const auto& [chunk, room] : cuts) {
            const Coded r = code(p, p.samples, 1, 83, chunk, room);
            ASSERT_EQ(r.result, 1) << comps << " " << chunk << ": " << r.error;
            EXPECT_EQ(r.out, expected) << comps << " components, chunks " << chunk << ", room " << room;
        }
    }
}

TEST_F(DctChunks, DecodingEqualsDjpegWhateverTheChunksAndRoom) {
    struct Case {
        int comps;
        const char* opts;
    };
    // Progressive files spread each block over several scans, so final rows need data from the
    // whole file. With -restart 1 a restart marker follows each row of coded units, which a chunk
    // may split.
    for (const Case& c : {Case{3, "-quality 75"}, Case{3, "-quality 75 -progressive"}, Case{3, "-quality 75 -restart 1"},
                          Case{1, "-quality 90"}, Case{1, "-quality 60 -progressive"}}) {
        const Picture p = picture(203, 97, c.comps, 9);
        const Bytes jpg = cjpeg(p, c.opts);
        const Bytes expected = djpeg(jpg);
        const std::pair<std::size_t, std::size_t> cuts[] = {{0, 0}, {16384, 16384}, {97, 500}, {1, 16384}, {4096, 100}};
        for (const auto& [chunk, room] : cuts) {
            // When decoding, the picture supplies just the width, height and colour space of the
            // image; its samples aren't compared, because the JPEG is lossy. Chunks of one byte
            // split every marker and length field.
            const Coded r = code(p, jpg, 0, -1, chunk, room);
            ASSERT_EQ(r.result, 1) << c.opts << " " << chunk << " room " << room << ": " << r.error;
            EXPECT_EQ(r.out, expected) << c.opts << ", chunks " << chunk << ", room " << room;
        }
    }
}

TEST_F(DctChunks, LongMarkersEarlyEndsAndBadData) {
    const Picture p = picture(120, 80, 3, 4);
    const Bytes jpg = cjpeg(p, "-quality 80");
    // A 60 KB APP2 segment after SOI runs across several chunks and is skipped.
    Bytes app2 = {0xFF, 0xE2, 0, 0};
    const std::size_t len = 60000;
    // 60000 is 0xEA60, so the length bytes are EA 60. The length includes these two bytes, which
    // leaves 59998 bytes of filler.
    app2[2] = std::uint8_t(len >> 8);
    app2[3] = std::uint8_t(len & 0xFF);
    app2.resize(2 + len, 0x5A);
    Bytes marked(jpg.begin(), jpg.begin() + 2);
    marked.insert(marked.end(), app2.begin(), app2.end());
    marked.insert(marked.end(), jpg.begin() + 2, jpg.end());
    // Taken from the file without the extra segment, so skipping it must not change a single
    // sample.
    const Bytes expected = djpeg(jpg);
    for (std::size_t chunk : {std::size_t{0}, std::size_t{16384}, std::size_t{1000}}) {
        const Coded r = code(p, marked, 0, -1, chunk, 16384);
        ASSERT_EQ(r.result, 1) << chunk << ": " << r.error;
        EXPECT_EQ(r.out, expected) << "APP2 across chunks of " << chunk;
    }
    // Cut in the middle: the decoder ends the stream itself, as djpeg does, with every row.
    const Bytes cut(jpg.begin(), jpg.begin() + std::ptrdiff_t(jpg.size() / 2));
    const Bytes cut_rows = djpeg(cut);
    for (std::size_t chunk : {std::size_t{0}, std::size_t{333}}) {
        const Coded r = code(p, cut, 0, -1, chunk, 16384);
        ASSERT_EQ(r.result, 1) << r.error;
        EXPECT_EQ(r.out, cut_rows) << chunk;
    }
    // Not JPEG data, a tables-only stream and a size other than the image's fail with code 5.
    Bytes tables(jpg.begin(), jpg.begin() + 2);
    // Copies whole segments up to the baseline frame header (C0), stepping by marker plus length:
    // a 16-byte APP0 at 2 moves i to 20. The bound keeps the length bytes within the file.
    for (std::size_t i = 2; i + 4 <= jpg.size();) {
        const std::size_t seg = 2 + (std::size_t(jpg[i + 2]) << 8 | jpg[i + 3]);
        if (jpg[i + 1] == 0xC0) break;
        tables.insert(tables.end(), jpg.begin() + std::ptrdiff_t(i), jpg.begin() + std::ptrdiff_t(i + seg));
        i += seg;
    }
    // An EOI closes the stream properly, so what it lacks is an image, not an ending.
    tables.insert(tables.end(), {0xFF, 0xD9});
    // One column wider than the JPEG, the smallest mismatch in width.
    const Picture other = picture(121, 80, 3, 4);
    const Bytes garbage(5000, 0x37);
    struct Bad {
        const char* what;
        const Picture* pic;
        const Bytes* data;
    };
    for (const Bad& b : {Bad{"garbage", &p, &garbage}, Bad{"tables only", &p, &tables}, Bad{"other width", &other, &jpg}}) {
        for (std::size_t chunk : {std::size_t{0}, std::size_t{100}}) {
            const Coded r = code(*b.pic, *b.data, 0, -1, chunk, 16384);
            EXPECT_EQ(r.result, 0) << b.what << " " << chunk;
            EXPECT_EQ(r.error.code, 5) << b.what << " " << chunk;
        }
    }
    // Too few rows to code fail too.
    const Bytes short_rows(p.samples.begin(), p.samples.end() - 1);
    EXPECT_EQ(code(p, short_rows, 1, 80, 1000, 4096).result, 0);
}

}  // namespace
