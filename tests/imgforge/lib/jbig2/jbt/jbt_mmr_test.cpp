// MMR and T.4 codec of the JBIG2 library. T.6 leaves an encoder no choice, so our MMR
// must equal libtiff's Group 4 strip byte for byte; the decoders are judged by strips of
// libtiff (in process and through tiffcp), netpbm's pbmtog3 and the engine's CCITT codec,
// on generated pages and on the sample scans, plus the exact cases small enough to write
// down: clipping, consumed bytes, end codes, and streams that must fail rather than loop.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "jbt_test_support.h"
#include "lib/jbig2/jbt/libencode/mmr.h"
#include "qeng_ccitt.h"
#include "bilevel_pages.h"
#include "testsupport.h"

namespace {

using namespace bilevel;
using Words = std::vector<uint32_t>;
using jbttest::StateFixture;

// The bit offset counts as part of the row: 70 pixels fit 3 words at offset 0 but take (70 + 31 +
// 31) / 32 = 4 at offset 31.
int words_per_row(int w, int x = 0) { return (w + x + 31) / 32; }

// Packs the bytes so that the leftmost pixel is bit 31 of its word, whatever the byte order of the
// machine. Byte 0 is shifted by 24 and byte 3 by 0; byte 5 lands in word 1, shifted by 16. The
// bytes are ORed in, so the words have to start at zero.
Words to_words(const Page& p) {
    const int wpr = words_per_row(p.width);
    Words out(std::size_t(wpr) * p.height, 0);
    for (int y = 0; y < p.height; ++y)
        for (int b = 0; b < p.stride; ++b)
            out[std::size_t(y) * wpr + b / 4] |= uint32_t(p.bits[std::size_t(y) * p.stride + b])
                                                  << (24 - 8 * (b % 4));
    return out;
}

// Our rows (bit offset x) back in the byte layout; pixels past the width must be zero.
Page from_words(const Words& w, int width, int height, int x = 0) {
    Page p = blank(width, height);
    const int wpr = words_per_row(width, x);
    for (int y = 0; y < height; ++y)
        for (int i = 0; i < width; ++i) {
            // Pixel i is bit x + i of its row. At offset 31, pixel 3 is bit 34, which is word 1
            // shifted down by 31 - 2 = 29.
            const int bit = x + i;
            if (w[std::size_t(y) * wpr + bit / 32] >> (31 - bit % 32) & 1) p.set(i, y);
        }
    return p;
}

// --- our codec -------------------------------------------------------------------------

Bytes mmr_encode(JbtState* st, const Page& p, bool eofb = true) {
    const Words w = to_words(p);
    Bytes out(std::size_t(p.stride) * p.height * 2 + 64);
    // Goes in as the capacity of the buffer and comes back as the number of bytes written, to
    // which the buffer is then cut.
    intptr_t n = intptr_t(out.size());
    EXPECT_EQ(JbtMMR_encodePage(w.data(), p.width, p.height, words_per_row(p.width), out.data(), &n,
                                eofb, st),
              0);
    out.resize(std::size_t(n));
    return out;
}

// mmr is the call that needs only a state; the other three run on a decoder object that has to be
// created and freed around them.
enum class Decoder { mmr, g4, g3_1d, g3_2d };

struct Decoded {
    JbtResult result = -99;
    Page page;
    intptr_t consumed = -1;
};

// Decodes into rows that start x bits into their first word and returns the page shifted back to
// column 0. The default limits lie far beyond any test page, so nothing is clipped, yet half of
// INT32_MAX leaves room for adding to them without overflow.
Decoded decode(JbtState* st, Decoder which, const Bytes& data, int width, int height,
               int x = 0, int last_col = INT32_MAX / 2, int last_row = INT32_MAX / 2,
               bool end_code = true) {
    const int wpr = words_per_row(width, x);
    // Starts as zeros, so pixels the decoder leaves out, through clipping or after an error, read
    // back as white.
    Words rows(std::size_t(wpr) * height, 0);
    Decoded d;
    if (which == Decoder::mmr) {
        d.result = JbtMMR_decode(rows.data(), width, height, wpr, x, last_col, last_row, data.data(),
                                 intptr_t(data.size()), end_code, &d.consumed, st);
    } else {
        JbtMMRDecoder* dec = nullptr;
        EXPECT_EQ(JbtMMR_newDecoder(&dec, st), 0);
        auto fn = which == Decoder::g4 ? g4DecodeC : which == Decoder::g3_1d ? g3_1DDecodeC : g3_2DDecodeC;
        // These functions report the bytes left over, while JbtMMR_decode reports the bytes used.
        // The subtraction below turns one into the other, so that consumed means the same for all
        // four decoders.
        intptr_t left = -1;
        d.result = fn(dec, rows.data(), width, height, wpr, x, last_col, last_row, data.data(),
                      intptr_t(data.size()), end_code, &left);
        d.consumed = intptr_t(data.size()) - left;
        JbtMMR_freeDecoder(&dec);
        EXPECT_EQ(dec, nullptr);
    }
    d.page = from_words(rows, width, height, x);
    return d;
}

// --- judges: libtiff, the engine's CCITT codec, netpbm ----------------------------------

Bytes libtiff_strip(const testsupport::TempDir& dir, const Page& p, int compression, int options) {
    // One file name serves every call and is overwritten each time. The strip is read back
    // undecoded, which lets the callers compare coded bytes and not just pixels.
    const std::string path = (dir / "libtiff.tif").string();
    Bytes strip;
    EXPECT_TRUE(write_coded_tiff(path, p, compression, options));
    EXPECT_TRUE(read_raw_strip(path, strip));
    return strip;
}

struct EngineSink {
    Bytes out, buffer = Bytes(65536);
};
// Called by the engine to empty its output buffer. The bytes are appended to the sink first, then
// position and count are wound back so the engine can fill the buffer from the start; a count left
// standing would put the same bytes out again.
int engine_drain(QEngCCITTFax* f, void* user) {
    auto* s = static_cast<EngineSink*>(user);
    s->out.insert(s->out.end(), f->bufferStart, f->bufferStart + f->count);
    f->position = f->bufferStart;
    f->count = 0;
    return 1;
}

// Settings shared by both directions. The flags are ORed in, so the struct must come in zeroed,
// and the decoder adds its own flag between this call and the init.
void engine_setup(QEngCCITTFax& f, const Page& p) {
    f.width = p.width;
    f.height = p.height;
    f.bitsPerSample = 1;
    f.rowBytes = p.stride;
    f.resolution = 300;
    f.flags |= QENG_CCITT_GROUP4;
}

Bytes engine_g4_encode(const Page& p) {
    QEngCCITTFax f{};
    engine_setup(f, p);
    EXPECT_EQ(QEngCCITTFaxInit(&f), 1);
    EngineSink s;
    f.bufferStart = f.position = s.buffer.data();
    f.bufferSize = int(s.buffer.size());
    f.drain = engine_drain;
    f.userData = &s;
    QEngCCITTProcess(&f, const_cast<uint8_t*>(p.bits.data()), int(p.bits.size()));
    // What has gathered in the buffer since the last drain is still there when the call returns.
    // Without this step a strip smaller than the 65536-byte buffer could come out empty.
    s.out.insert(s.out.end(), f.bufferStart, f.bufferStart + f.count);
    QEngCCITTClose(&f);
    return s.out;
}

Page engine_g4_decode(const Bytes& data, int w, int h, int* rows) {
    Page p = blank(w, h);
    QEngCCITTFax f{};
    engine_setup(f, p);
    f.flags |= QENG_CCITT_DECODE;
    EXPECT_EQ(QEngCCITTFaxInit(&f), 1);
    // For decoding the roles are swapped: position and count describe the coded input, and the
    // buffer given to QEngCCITTProcess receives the pixels. The row counter is read before the
    // close and lets callers see that the whole page was reached.
    f.position = const_cast<uint8_t*>(data.data());
    f.count = int(data.size());
    QEngCCITTProcess(&f, p.bits.data(), int(p.bits.size()));
    *rows = f.row;
    QEngCCITTClose(&f);
    return p;
}

// --- exact cases -----------------------------------------------------------------------

TEST(JbtMMR, WhiteRowIsOneVerticalCode) {
    StateFixture fx;
    const Page white = blank(100, 1);
    // The line above counts as white, so one V0 code, a single 1 bit, covers the row and seven
    // zero bits fill the byte. EOFB adds twice 000000000001 straight after that bit: the ones fall
    // on bits 0, 12 and 24, which gives 80 08 00 80.
    EXPECT_EQ(mmr_encode(fx.st, white, false), (Bytes{0x80}));
    EXPECT_EQ(mmr_encode(fx.st, white, true), (Bytes{0x80, 0x08, 0x00, 0x80}));
}

TEST(JbtMMR, FirstRowWithLeadingBlackRunCodesHorizontalMode) {
    StateFixture fx;
    Page p = blank(100, 1);
    for (int x = 0; x < 10; ++x) p.set(x, 0);
    // 001, white run 0 (00110101), black run 10 (0000100), V0 (1): 19 bits.
    const Bytes expect = from_bits("001 00110101 0000100 1");
    EXPECT_EQ(mmr_encode(fx.st, p, false), expect);
    // The stream holds no EOFB although the decoder is told to look for one; reaching the full
    // height is enough for success.
    const Decoded d = decode(fx.st, Decoder::mmr, expect, 100, 1);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(first_difference(d.page, p), "");
}

TEST(JbtMMR, ClippingByLastRowAndColumnAndBitOffset) {
    StateFixture fx;
    const Page p = make_page(70, 10, 5, 300);
    const Bytes data = mmr_encode(fx.st, p);
    struct Case {
        const char* what;
        int x, last_col, last_row;
    };
    const Case cases[] = {
        {"last row 2", 0, 1000, 2},
        {"last column 5", 0, 5, 1000},
        {"bit offset 7, last column 40", 7, 40, 1000},
        {"bit offset 31", 31, 1000, 1000},
        {"last column before the offset", 9, 4, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Page expect = blank(p.width, p.height);
        // The expected page follows the clipping rule pixel by pixel. Both limits are inclusive,
        // and the column limit counts from the start of the word row, not of the picture: at
        // offset 7 and last column 40, pixels 0 to 33 stay. With offset 9 and last column 4 none
        // do, and the call must still succeed.
        for (int y = 0; y <= std::min(c.last_row, p.height - 1); ++y)
            for (int i = 0; i < p.width && c.x + i <= c.last_col; ++i)
                if (p.bits[std::size_t(y) * p.stride + i / 8] >> (7 - i % 8) & 1) expect.set(i, y);
        for (Decoder which : {Decoder::mmr, Decoder::g4}) {
            const Decoded d = decode(fx.st, which, data, p.width, p.height, c.x, c.last_col, c.last_row);
            EXPECT_EQ(d.result, 0);
            EXPECT_EQ(first_difference(d.page, expect), "");
        }
    }
}

TEST(JbtMMR, BytesConsumedAndEndCodes) {
    StateFixture fx;
    const Page p = make_page(45, 12, 9, 300);
    const Bytes with_eofb = mmr_encode(fx.st, p, true);
    const Bytes without = mmr_encode(fx.st, p, false);
    Decoded d = decode(fx.st, Decoder::mmr, with_eofb, p.width, p.height);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.consumed, intptr_t(with_eofb.size()));
    d = decode(fx.st, Decoder::g4, with_eofb, p.width, p.height);
    EXPECT_EQ(d.consumed, intptr_t(with_eofb.size()));
    // Without the end-code flag the EOFB stays; its 24 bits span at least two bytes.
    d = decode(fx.st, Decoder::mmr, with_eofb, p.width, p.height, 0, 1000, 1000, false);
    EXPECT_LE(d.consumed, intptr_t(with_eofb.size()) - 2);
    // A stream without EOFB: the rows past its data decode from zero bits, as white.
    d = decode(fx.st, Decoder::mmr, without, p.width, p.height + 5);
    EXPECT_EQ(d.result, 0);
    Page expect = blank(p.width, p.height + 5);
    // The width is the same, so both pages have the same stride and the copy fills the first 12
    // rows, leaving the five added ones white.
    std::copy(p.bits.begin(), p.bits.end(), expect.bits.begin());
    EXPECT_EQ(first_difference(d.page, expect), "");
    // The zero bits made up past the end do not count as consumed; the figure stops at the real
    // size.
    EXPECT_EQ(d.consumed, intptr_t(without.size()));
    // Rows after EOFB are white.
    d = decode(fx.st, Decoder::mmr, with_eofb, p.width, p.height + 5);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(first_difference(d.page, expect), "") << "with EOFB";
}

TEST(JbtMMR, BadStreamsFailOrEndWithoutLooping) {
    StateFixture fx;
    struct Case {
        const char* what;
        int width;
        std::string bits;
        JbtResult expect;
    };
    // In the second case the line above is white, so b1 is at 2, the width, and VL3 would put a1
    // at -1. The zero bits of the third case are no error: the result is 0.
    const Case cases[] = {
        // H: white 10, black 5, so a0 = 15; then VL3 from b1 = 16 puts a1 at 13.
        {"vertical code before a0", 16, "001 00111 0011 0000010", JBT_ERR_FORMAT},
        {"vertical code before the line", 2, "0000010", JBT_ERR_FORMAT},
        {"all zero", 16, "0000 0000 0000 0000", 0},
        {"make-up codes far past the width", 100, "001" + [] {
             // 2000 codes of 2560 add up to 5,120,000 white pixels on a line of 100. The run has
             // to be held to the width, and the stream counts as good once the closing codes for
             // white 0 and black 10 are read.
             std::string s;
             for (int i = 0; i < 2000; ++i) s += "000000011111";  // 2560 each
             return s + "00110101" + "0000100";
         }(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes data = from_bits(c.bits);
        // The second pass uses the same state, so it shows that a failed decode leaves nothing
        // behind that changes the next result.
        for (int again = 0; again < 2; ++again) {
            const Decoded d = decode(fx.st, Decoder::mmr, data, c.width, 3);
            EXPECT_EQ(d.result, c.expect);
        }
    }
    EXPECT_FALSE(fx.reports.lines.empty());
    EXPECT_EQ(fx.reports.lines.front(), "107:error in line transitions");
}

TEST(JbtMMR, UncompressedMode) {
    StateFixture fx;
    // Pixels 1 0 1 0 0 0 0 0 as uncompressed codes (1, 01, 000001), the exit code with no
    // further white pixel and the tag for white, then the rest of the row in normal mode.
    const std::string pixels = "1 01 000001 0000001 0";
    Page expect = blank(16, 1);
    expect.set(0, 0);
    expect.set(2, 0);
    struct Case {
        const char* what;
        Decoder which;
        std::string bits;
    };
    // The codes cover 1 + 2 + 5 = 8 pixels, which leaves 8 white ones of the 16. In two dimensions
    // a V0 reaches the end of the white line above; in one dimension it takes 10011, the code for
    // a white run of 8.
    const Case cases[] = {
        {"two-dimensional", Decoder::mmr, "0000001111 " + pixels + " 1"},
        {"one-dimensional", Decoder::g3_1d, "000000000001 000000001111 " + pixels + " 10011"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Decoded d = decode(fx.st, c.which, from_bits(c.bits), 16, 1);
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(first_difference(d.page, expect), "");
    }
}

TEST(JbtMMR, TruncationAtEveryByteIsSafe) {
    StateFixture fx;
    const Page p = make_page(83, 20, 4, 300);
    const Bytes data = mmr_encode(fx.st, p);
    for (std::size_t n = 0; n <= data.size(); ++n) {
        // Each prefix is a vector of its own with exactly n bytes, so a read past the cut leaves
        // the vector instead of quietly finding the rest of the data.
        const Bytes cut(data.begin(), data.begin() + std::ptrdiff_t(n));
        // The strip is Group 4 data, so for the two Group 3 decoders it is wrong input at any
        // length. They may refuse it or return some page, but no other result code is allowed.
        for (Decoder which : {Decoder::mmr, Decoder::g3_1d, Decoder::g3_2d}) {
            const Decoded d = decode(fx.st, which, cut, p.width, p.height);
            EXPECT_TRUE(d.result == 0 || d.result == JBT_ERR_FORMAT) << n;
        }
    }
}

TEST(JbtMMR, ArgumentsAndMemory) {
    StateFixture fx;
    Words rows(4, 0);
    const Bytes data{0x80};
    EXPECT_EQ(JbtMMR_decode(rows.data(), 0, 1, 1, 0, 10, 10, data.data(), 1, 1, nullptr, fx.st),
              JBT_ERR_BAD_PARAMETER);
    EXPECT_EQ(JbtMMR_decode(rows.data(), 40, 1, 1, 0, 10, 10, data.data(), 1, 1, nullptr, fx.st),
              JBT_ERR_BAD_PARAMETER);  // stride too small
    EXPECT_EQ(JbtMMR_decode(nullptr, 8, 1, 1, 0, 10, 10, data.data(), 1, 1, nullptr, fx.st),
              JBT_ERR_NULL_POINTER);
    const Page p = make_page(50, 6, 1, 300);
    const Words w = to_words(p);
    Bytes out(3);
    intptr_t n = 3;
    EXPECT_EQ(JbtMMR_encodePage(w.data(), p.width, p.height, 2, out.data(), &n, 1, fx.st),
              JBT_ERR_BUFFER_OVERFLOW);
    EXPECT_LE(n, 3);
    // Every allocation failing in turn gives 1 and leaks nothing.
    const Bytes coded = mmr_encode(fx.st, p);
    for (long fail = 0; fail < 20; ++fail) {
        // Armed once for both calls below. A request number beyond what the decoder asks for falls
        // to the encoder, and one beyond both lets the two succeed, which is why 0 is accepted as
        // well.
        jbttest::CountingAlloc::reset(fail);
        const long live = jbttest::CountingAlloc::live;
        Words r(std::size_t(2) * p.height, 0);
        const JbtResult a = JbtMMR_decode(r.data(), p.width, p.height, 2, 0, 100, 100, coded.data(),
                                          intptr_t(coded.size()), 1, nullptr, fx.st);
        Bytes o(256);
        intptr_t on = 256;
        const JbtResult b = JbtMMR_encodePage(w.data(), p.width, p.height, 2, o.data(), &on, 1, fx.st);
        jbttest::CountingAlloc::reset();
        EXPECT_TRUE(a == 0 || a == JBT_ERR_NO_MEMORY) << fail;
        EXPECT_TRUE(b == 0 || b == JBT_ERR_NO_MEMORY) << fail;
        EXPECT_EQ(jbttest::CountingAlloc::live, live) << fail;
    }
}

TEST(JbtMMR, SeparateDecodersRunAtOnce) {
    StateFixture fx;
    const Page p = make_page(300, 60, 12, 300);
    const Bytes data = mmr_encode(fx.st, p);
    // One slot per thread, so no two threads write to the same string, and the page and its coded
    // data are only read. Each thread makes its own state; fx has done its work before the first
    // one starts. The slots are looked at after all joins.
    std::vector<std::string> diffs(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < diffs.size(); ++i)
        threads.emplace_back([&, i] {
            JbtState* st = nullptr;
            if (Jbt_initJbtState(&st, nullptr, nullptr, nullptr, nullptr, 0, 0) != 0) return;
            diffs[i] = first_difference(decode(st, Decoder::mmr, data, p.width, p.height).page, p);
            Jbt_cleanupJbtState(&st);
        });
    for (auto& t : threads) t.join();
    for (const auto& d : diffs) EXPECT_EQ(d, "");
}

// --- against libtiff, the engine and netpbm --------------------------------------------

TEST(JbtMMR, GeneratedPagesEqualLibtiffAndDecodeEverywhere) {
    quiet_libtiff();
    StateFixture fx;
    testsupport::TempDir dir;
    // 31 and 33 lie on either side of a full 32-bit word, 1 is the narrowest page there is, 1728
    // is the standard fax width, and 2480 is A4 at 300 dpi.
    const int sizes[][2] = {{1, 9}, {31, 17}, {33, 17}, {1728, 60}, {2480, 40}};
    for (const auto& s : sizes) {
        SCOPED_TRACE("width " + std::to_string(s[0]));
        const Page p = make_page(s[0], s[1], unsigned(s[0]), 300);
        const Bytes ours = mmr_encode(fx.st, p);
        const Bytes theirs = libtiff_strip(dir, p, COMPRESSION_CCITTFAX4, 0);
        EXPECT_EQ(ours, theirs);
        int rows = 0;
        EXPECT_EQ(first_difference(engine_g4_decode(ours, p.width, p.height, &rows), p), "");
        EXPECT_EQ(rows, p.height);
        const Bytes engine = engine_g4_encode(p);
        // Strips from both foreign encoders go through both Group 4 entry points, so an error
        // shared by our own encoder and decoder cannot hide.
        for (const Bytes* strip : {&theirs, &engine})
            for (Decoder which : {Decoder::mmr, Decoder::g4}) {
                const Decoded d = decode(fx.st, which, *strip, p.width, p.height);
                EXPECT_EQ(d.result, 0);
                EXPECT_EQ(first_difference(d.page, p), "");
            }
    }
}

TEST(JbtMMR, Group3StripsOfTiffcpAndPbmtog3Decode) {
    IMGF_REQUIRE_JUDGE("tiffcp");
    IMGF_REQUIRE_JUDGE("pbmtog3");
    quiet_libtiff();
    StateFixture fx;
    testsupport::TempDir dir;
    for (int width : {33, 1728, 2480}) {
        SCOPED_TRACE("width " + std::to_string(width));
        const Page p = make_page(width, 45, unsigned(width) + 1, 300);
        const std::string in = (dir / "in.tif").string();
        ASSERT_TRUE(write_coded_tiff(in, p, COMPRESSION_NONE, 0));
        struct Run {
            const char* option;
            Decoder which;
        };
        // The fill variants put zero bits before an EOL so that it ends on a byte boundary. The
        // decoder has to skip those bits rather than take them for part of a code.
        for (const Run& r : {Run{"g3:1d", Decoder::g3_1d}, Run{"g3:2d", Decoder::g3_2d},
                             Run{"g3:1d:fill", Decoder::g3_1d}, Run{"g3:2d:fill", Decoder::g3_2d}}) {
            SCOPED_TRACE(r.option);
            const std::string out = (dir / "g3.tif").string();
            // The row count given with -r is far above the 45 rows of the page, so tiffcp writes a
            // single strip and the raw read below gets the whole picture.
            ASSERT_EQ(testsupport::run(std::string("tiffcp -r 100000 -c ") + r.option + " " + in + " " + out +
                                       " 2>&1"),
                      0);
            Bytes strip;
            ASSERT_TRUE(read_raw_strip(out, strip));
            const Decoded d = decode(fx.st, r.which, strip, p.width, p.height);
            EXPECT_EQ(d.result, 0);
            EXPECT_EQ(first_difference(d.page, p), "");
        }
    }
    // pbmtog3 codes 1728-pixel fax rows, one-dimensionally, each after an EOL.
    const Page p = make_page(1728, 50, 77, 300);
    const std::string pbm = (dir / "in.pbm").string();
    // A binary PBM is this header followed by the rows, eight pixels to a byte with the leftmost
    // in the top bit and 1 for black, 216 bytes a row here. The page bits can therefore be
    // appended as they are.
    std::string head = "P4\n1728 50\n";
    Bytes file(head.begin(), head.end());
    file.insert(file.end(), p.bits.begin(), p.bits.end());
    testsupport::write_file(pbm, file);
    const std::string g3 = (dir / "out.g3").string();
    ASSERT_EQ(testsupport::run("pbmtog3 " + pbm + " > " + g3 + " 2>/dev/null"), 0);
    const Bytes data = testsupport::read_file(g3);
    const Decoded d = decode(fx.st, Decoder::g3_1d, data, p.width, p.height);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(first_difference(d.page, p), "");
    // pbmtog3 ends with seven EOLs; the six of RTC are consumed, the seventh (with its
    // fill to the byte) is left.
    EXPECT_EQ(d.consumed, intptr_t(data.size()) - 2);
}

TEST(JbtMMR, SampleScans) {
    const auto corpus = testsupport::corpus_dir();
    if (corpus.empty()) GTEST_SKIP() << "no sample scans";
    quiet_libtiff();
    StateFixture fx;
    testsupport::TempDir dir;
    for (const char* name : {"feyn.tif", "pageseg1.tif", "witten.tif", "scots-frag.tif"}) {
        SCOPED_TRACE(name);
        const std::string path = (corpus / name).string();
        if (!std::filesystem::exists(path)) continue;
        Page p;
        ASSERT_TRUE(read_tiff_pixels(path, p, true));
        Bytes scan_strip;
        ASSERT_TRUE(read_raw_strip(path, scan_strip));
        // Our output is held against libtiff's coding of the same pixels, not against the strip
        // stored in the scan, which another encoder may have ended or padded differently. The
        // stored strip serves as decoder input further down.
        const Bytes ours = mmr_encode(fx.st, p);
        EXPECT_EQ(ours, libtiff_strip(dir, p, COMPRESSION_CCITTFAX4, 0));
        int rows = 0;
        EXPECT_EQ(first_difference(engine_g4_decode(ours, p.width, p.height, &rows), p), "");
        const Decoded d = decode(fx.st, Decoder::mmr, scan_strip, p.width, p.height);
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(first_difference(d.page, p), "");
    }
}

}  // namespace
