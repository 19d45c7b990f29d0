#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "codecs/lzw.h"
#include "core/memory.h"
#include "qeng_lzw.h"
#include "testsupport.h"

namespace {

using imgforge::lzw::Dialect;
using imgforge::lzw::gif_dialect;
using imgforge::lzw::late_change_dialect;
using imgforge::lzw::tiff_dialect;
using Bytes = std::vector<std::uint8_t>;

struct CodecFree {
    void operator()(LZWCodec* c) const { LZWFree(c); }
};
using Codec = std::unique_ptr<LZWCodec, CodecFree>;

Codec make(bool encode, const Dialect& d) {
    return Codec(LZWInit(encode, d.root_code_size, nullptr, 0, nullptr, 0, d.blocked,
                         d.early_change, d.lsb_first));
}

struct Coded {
    Bytes out;
    int result = -1;  // 1 finished, 0 failed, -1 stopped without finishing
    int input_left = 0;
};

// Feeds input in steps of in_step bytes (0: all at once) into buffers of exactly that
// size and takes output in buffers of out_step bytes, so that every resumption point is
// crossed and reads or writes past a buffer are caught.
Coded drive(bool encode, const Dialect& d, const Bytes& in, std::size_t in_step,
          std::size_t out_step) {
    Coded run;
    Codec c = make(encode, d);
    if (!c) return run;
    const std::size_t chunk_size = in_step ? in_step : std::max<std::size_t>(in.size(), 1);
    std::vector<std::uint8_t> chunk(chunk_size);
    std::vector<std::uint8_t> out(out_step);
    std::size_t fed = 0;
    for (long guard = 0; guard < 50'000'000; ++guard) {
        if (c->inputPosition == c->inputFill && !c->endOfInput) {
            const std::size_t n = std::min(chunk_size, in.size() - fed);
            std::copy_n(in.begin() + std::ptrdiff_t(fed), n, chunk.begin());
            fed += n;
            EXPECT_EQ(LZWUpdateInputBuffer(c.get(), chunk.data(), int(chunk_size), 0, int(n)), 1);
            if (fed == in.size()) LZWAssertEndOfData(c.get());
        }
        EXPECT_EQ(LZWUpdateOutputBuffer(c.get(), out.data(), int(out_step), 0, 0), 1);
        const int r = c->process(c.get());
        run.out.insert(run.out.end(), out.begin(), out.begin() + c->outputFill);
        run.input_left = c->inputFill - c->inputPosition;
        if (r == 0 || c->endOfData) {
            run.result = r;
            return run;
        }
    }
    ADD_FAILURE() << "codec made no progress";
    return run;
}

// Codes as (value, width) pairs packed in the dialect's bit order.
Bytes pack(const std::vector<std::pair<int, int>>& codes, bool lsb_first) {
    Bytes out;
    std::uint64_t acc = 0;
    int bits = 0;
    for (auto [value, width] : codes) {
        if (lsb_first) {
            acc |= std::uint64_t(value) << bits;
        } else {
            acc = (acc << width) | std::uint64_t(value);
        }
        bits += width;
        while (bits >= 8) {
            bits -= 8;
            if (lsb_first) {
                out.push_back(std::uint8_t(acc));
                acc >>= 8;
            } else {
                out.push_back(std::uint8_t(acc >> bits));
            }
        }
    }
    if (bits) out.push_back(std::uint8_t(lsb_first ? acc : acc << (8 - bits)));
    return out;
}

// A code stream for a root code size of 8, with the widths a decoder expects: after
// each code that follows another string code the table grows by one, and the width with
// it (one code sooner with early change).
Bytes stream_of(const std::vector<int>& codes, const Dialect& d) {
    std::vector<std::pair<int, int>> sized;
    int width = 9, next_free = 258;
    bool previous = false;
    for (int code : codes) {
        sized.push_back({code, width});
        if (code == 256) {
            width = 9, next_free = 258, previous = false;
            continue;
        }
        if (previous) ++next_free;
        previous = true;
        if (next_free + (d.early_change ? 1 : 0) >= (1 << width) && width < 12) ++width;
    }
    return pack(sized, d.lsb_first);
}

Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }

// Runs of repeated bytes, short patterns and noise: enough new strings to fill the
// table several times over, and long strings that do not fit small output buffers.
Bytes sample(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < n) {
        switch (rng() % 3) {
            case 0: b.insert(b.end(), rng() % 300, std::uint8_t(rng())); break;
            case 1:
                for (int i = 0, k = int(rng() % 200); i < k; ++i) b.push_back(std::uint8_t(i % 7));
                break;
            default:
                for (int i = 0, k = int(rng() % 500); i < k; ++i) b.push_back(std::uint8_t(rng()));
        }
    }
    b.resize(n);
    return b;
}

struct DecodeCase {
    const char* what;
    std::vector<int> codes;
    const char* expect;  // decoded bytes, or null when the stream must fail
};

const DecodeCase decode_cases[] = {
    {"clear then end", {256, 257}, ""},
    {"no leading clear", {65, 66, 257}, "AB"},
    {"string made from its own first byte", {256, 65, 258, 257}, "AAA"},
    {"clear inside the stream", {256, 65, 66, 256, 66, 65, 258, 257}, "ABBABA"},
    {"code beyond the table", {256, 65, 300, 257}, nullptr},
    // 258 is the string being made (valid); 259 is one past it, and only a damaged stream
    // names it.
    {"code one past the next free code", {256, 65, 259, 257}, nullptr},
    {"code one past the next free code later on", {256, 65, 66, 67, 261, 257}, nullptr},
    {"string code right after clear", {256, 258, 257}, nullptr},
    {"stream ends before the end code", {256, 65, 66}, nullptr},
};

TEST(LzwDecode, CaseTable) {
    for (const Dialect& d : {tiff_dialect, late_change_dialect, Dialect{false, true, false, 8}})
        for (const auto& c : decode_cases)
            for (std::size_t step : {0, 1, 3}) {
                SCOPED_TRACE(std::string(c.what) + ", lsb " + std::to_string(d.lsb_first) +
                             ", step " + std::to_string(step));
                const Coded r = drive(false, d, stream_of(c.codes, d), step, 5);
                if (c.expect) {
                    EXPECT_EQ(r.result, 1);
                    EXPECT_EQ(r.out, text(c.expect));
                } else {
                    EXPECT_EQ(r.result, 0);
                }
            }
}

TEST(LzwDecode, FailureKeepsOutputZeroesTheRestAndSticks) {
    Codec c = make(false, tiff_dialect);
    Bytes in = stream_of({256, 65, 66, 400}, tiff_dialect);
    Bytes out(8, 0xEE);
    LZWUpdateInputBuffer(c.get(), in.data(), int(in.size()), 0, int(in.size()));
    LZWUpdateOutputBuffer(c.get(), out.data(), int(out.size()), 0, 0);
    EXPECT_EQ(c->process(c.get()), 0);
    EXPECT_EQ(c->state, LZW_STATE_FAILED);
    EXPECT_EQ(c->outputFill, 2);
    EXPECT_EQ(out, (Bytes{'A', 'B', 0, 0, 0, 0, 0, 0}));
    LZWUpdateInputBuffer(c.get(), in.data(), int(in.size()), 0, int(in.size()));
    EXPECT_EQ(c->process(c.get()), 0);  // failed stays failed until a reset
    LZWReset(c.get());
    Bytes good = stream_of({256, 67, 257}, tiff_dialect);
    LZWUpdateInputBuffer(c.get(), good.data(), int(good.size()), 0, int(good.size()));
    LZWUpdateOutputBuffer(c.get(), out.data(), int(out.size()), 0, 0);
    EXPECT_EQ(c->process(c.get()), 1);
    EXPECT_EQ(c->outputFill, 1);
    EXPECT_EQ(out[0], 'C');
}

// Each code after the first adds a two-byte string, so 3839 codes take all 4096 codes.
TEST(LzwDecode, FullTableNeedsAClearCode) {
    for (const Dialect& d : {tiff_dialect, late_change_dialect}) {
        SCOPED_TRACE(d.early_change);
        std::vector<int> codes{256};
        for (int i = 0; i < 3839; ++i) codes.push_back(65 + i % 2);
        std::vector<int> cleared = codes;
        cleared.insert(cleared.end(), {256, 67, 257});
        codes.insert(codes.end(), {67, 257});
        EXPECT_EQ(drive(false, d, stream_of(cleared, d), 0, 4096).result, 1);
        const Coded r = drive(false, d, stream_of(codes, d), 0, 1 << 16);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.out.size(), 3839u);
    }
}

TEST(LzwDecode, EndCodeLeavesTheRestOfTheInput) {
    Bytes in = stream_of({256, 65, 257}, tiff_dialect);
    const std::size_t coded = in.size();
    in.insert(in.end(), {1, 2, 3});
    const Coded r = drive(false, tiff_dialect, in, 0, 16);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.input_left, int(in.size() - coded));
}

TEST(LzwDecode, BlockedStreams) {
    Bytes codes = stream_of({256, 65, 66, 258, 257}, gif_dialect);
    Bytes blocked{std::uint8_t(codes.size())};
    blocked.insert(blocked.end(), codes.begin(), codes.end());
    for (std::size_t step : {0, 1, 2}) {
        const Coded ok = drive(false, gif_dialect, blocked, step, 1);
        EXPECT_EQ(ok.result, 1);
        EXPECT_EQ(ok.out, text("ABAB"));
    }
    // A terminator block where code bytes should follow.
    Bytes cut{2, codes[0], codes[1], 0};
    EXPECT_EQ(drive(false, gif_dialect, cut, 0, 16).result, 0);
}

TEST(LzwEncode, EmptyInputIsClearEndEnd) {
    EXPECT_EQ(drive(true, tiff_dialect, {}, 0, 16).out, pack({{256, 9}, {257, 9}, {257, 9}}, false));
    EXPECT_EQ(drive(true, gif_dialect, {}, 0, 16).out,
              (Bytes{4, 0x00, 0x03, 0x06, 0x04}));  // one block: 27 bits, LSB first
}

TEST(LzwEncode, BytesAboveTheRootCodeSizeFail) {
    const Dialect four_bits{false, true, false, 4};
    EXPECT_EQ(drive(true, four_bits, {1, 15, 2}, 0, 16).result, 1);
    EXPECT_EQ(drive(true, four_bits, {1, 16, 2}, 0, 16).result, 0);
}

// The same stream whatever the input and output steps; each decodes back whatever its
// steps. Output steps of 1 and 2 stop the coders inside every kind of burst.
TEST(LzwCodec, StepsDoNotChangeTheStream) {
    const Bytes data = sample(30000, 7);
    for (const Dialect& d : {tiff_dialect, late_change_dialect, gif_dialect,
                             Dialect{true, true, true, 8}, Dialect{false, false, true, 8}}) {
        SCOPED_TRACE("early " + std::to_string(d.early_change) + " lsb " +
                     std::to_string(d.lsb_first) + " blocked " + std::to_string(d.blocked));
        const Coded whole = drive(true, d, data, 0, 1 << 20);
        ASSERT_EQ(whole.result, 1);
        EXPECT_LT(whole.out.size(), data.size());
        for (auto [in_step, out_step] : {std::pair<std::size_t, std::size_t>{1, 1}, {3, 2},
                                         {7, 255}, {1000, 256}, {0, 5}}) {
            SCOPED_TRACE(std::to_string(in_step) + "/" + std::to_string(out_step));
            const Coded e = drive(true, d, data, in_step, out_step);
            EXPECT_EQ(e.result, 1);
            EXPECT_EQ(e.out, whole.out);
            const Coded back = drive(false, d, whole.out, in_step, out_step);
            EXPECT_EQ(back.result, 1);
            EXPECT_EQ(back.out, data);
        }
    }
}

// A decoder resumed in a new call copies the strings of earlier calls from its own copy
// of the output since the table was cleared, up to 256 KiB of it. A megabyte run makes one
// table's strings lie in more than that; a later shorter run names a string from the
// run's early part, beyond the copy, which is walked. The copy's first allocation fails
// once, leaving nothing kept for the next call. Every split of the input and output decodes
// the same bytes.
TEST(LzwDecode, StringsOfEarlierCallsBeyondTheKeptOutput) {
    using imgforge::memory_testing::fail_allocation;
    Bytes data(1 << 20, 7);
    const Bytes noise = sample(20000, 5);
    data.insert(data.end(), noise.begin(), noise.end());
    data.insert(data.end(), 600, 7);
    data.insert(data.end(), noise.begin(), noise.begin() + 3000);
    for (const Dialect& d : {tiff_dialect, late_change_dialect}) {
        SCOPED_TRACE(d.early_change);
        const Coded coded = drive(true, d, data, 0, 1 << 22);
        ASSERT_EQ(coded.result, 1);
        for (auto [in_step, out_step] : {std::pair<std::size_t, std::size_t>{7, 1 << 22},
                                         {100, 5000}, {1000, 300000}}) {
            SCOPED_TRACE(std::to_string(in_step) + "/" + std::to_string(out_step));
            fail_allocation(3);  // the codec record and its table come first
            const Coded back = drive(false, d, coded.out, in_step, out_step);
            fail_allocation(0);
            EXPECT_EQ(back.result, 1);
            EXPECT_TRUE(back.out == data);
        }
    }
}

// A caller that keeps each call's output in place lets the decoder read earlier strings
// there: output continued in one buffer (read in place, past the kept copy's 256 KiB
// after the long run), output in two scratch buffers used in turn (copied when the next
// call begins elsewhere), in blocks each filled over several calls (read in place only
// from the current block), and the promise withdrawn halfway. All decode the same bytes.
TEST(LzwDecode, OutputKeptInPlaceByTheCaller) {
    Bytes data = sample(200000, 11);
    data.insert(data.end(), 400000, 9);
    const Bytes noise = sample(50000, 12);
    data.insert(data.end(), noise.begin(), noise.end());
    const Coded coded = drive(true, tiff_dialect, data, 0, 1 << 22);
    ASSERT_EQ(coded.result, 1);
    enum Layout { one_buffer, two_scratch, blocks, withdrawn };
    for (Layout layout : {one_buffer, two_scratch, blocks, withdrawn}) {
        for (auto [in_step, out_step] : {std::pair<std::size_t, std::size_t>{16384, 1 << 22},
                                         {1000, 3000}, {7, 100000}}) {
            SCOPED_TRACE(std::to_string(layout) + " " + std::to_string(in_step) + "/" +
                         std::to_string(out_step));
            Codec c = make(false, tiff_dialect);
            ASSERT_TRUE(c);
            imgforge::lzw::keep_outputs(c.get(), true);
            Bytes out(data.size() + 64), scratch[2] = {Bytes(out_step), Bytes(out_step)};
            std::vector<Bytes> kept_blocks;
            std::size_t fed = 0, fill = 0, block_fill = 0;
            int result = 1;
            for (int call = 0; result == 1 && !LZWReadEndOfData(c.get()) && call < 10'000'000; ++call) {
                if (c->inputPosition == c->inputFill) {
                    if (fed == coded.out.size()) break;
                    const std::size_t n = std::min(in_step, coded.out.size() - fed);
                    LZWUpdateInputBuffer(c.get(), const_cast<std::uint8_t*>(coded.out.data() + fed),
                                         int(n), 0, int(n));
                    fed += n;
                    if (fed == coded.out.size()) LZWAssertEndOfData(c.get());
                }
                if (layout == withdrawn && fill > data.size() / 2)
                    imgforge::lzw::keep_outputs(c.get(), false);
                if (layout == two_scratch) {
                    Bytes& area = scratch[call & 1];
                    LZWUpdateOutputBuffer(c.get(), area.data(), int(area.size()), 0, 0);
                    result = c->process(c.get());
                    const std::size_t n = std::size_t(c->outputFill);
                    ASSERT_LE(fill + n, out.size());
                    std::copy_n(area.begin(), n, out.begin() + std::ptrdiff_t(fill));
                    fill += n;
                } else if (layout == blocks) {
                    // Blocks of 7 input steps' worth, each filled over several calls.
                    const std::size_t block = 7 * std::min<std::size_t>(in_step, 1000) + 1;
                    if (kept_blocks.empty() || block_fill == block) {
                        kept_blocks.emplace_back(block, std::uint8_t(0xA5));
                        block_fill = 0;
                    }
                    Bytes& area = kept_blocks.back();
                    LZWUpdateOutputBuffer(c.get(), area.data(), int(block), 0, int(block_fill));
                    result = c->process(c.get());
                    const std::size_t n = std::size_t(c->outputFill) - block_fill;
                    ASSERT_LE(fill + n, out.size());
                    std::copy_n(area.begin() + std::ptrdiff_t(block_fill), n,
                                out.begin() + std::ptrdiff_t(fill));
                    fill += n;
                    block_fill += n;
                } else {
                    const std::size_t end = std::min(fill + out_step, out.size());
                    LZWUpdateOutputBuffer(c.get(), out.data(), int(end), 0, int(fill));
                    result = c->process(c.get());
                    fill = std::size_t(c->outputFill);
                }
            }
            EXPECT_EQ(result, 1);
            EXPECT_TRUE(LZWReadEndOfData(c.get()));
            out.resize(fill);
            EXPECT_TRUE(out == data);
        }
    }
}

TEST(LzwCodec, SmallRootCodeSizes) {
    for (int n = 1; n <= 7; ++n) {
        SCOPED_TRACE(n);
        Bytes data = sample(5000, unsigned(n));
        for (auto& b : data) b = std::uint8_t(b & ((1 << n) - 1));
        const Dialect d{false, true, true, n};
        const Coded e = drive(true, d, data, 0, 1 << 16);
        ASSERT_EQ(e.result, 1);
        EXPECT_EQ(drive(false, d, e.out, 3, 7).out, data);
    }
}

TEST(LzwCodec, BufferMarksAreChecked) {
    Codec c = make(false, tiff_dialect);
    std::uint8_t buf[4] = {};
    EXPECT_EQ(LZWUpdateInputBuffer(c.get(), buf, 4, 3, 2), 0);
    EXPECT_EQ(LZWUpdateInputBuffer(c.get(), buf, 4, 0, 5), 0);
    EXPECT_EQ(LZWUpdateInputBuffer(c.get(), nullptr, 4, 0, 1), 0);  // no buffer to mark
    EXPECT_EQ(LZWUpdateOutputBuffer(c.get(), buf, 4, 0, 5), 0);
    EXPECT_EQ(LZWUpdateInputBuffer(c.get(), buf, 4, 1, 3), 1);
    EXPECT_EQ(c->inputRemaining, 2);
    c->inputFill = 9;  // set by hand past the capacity
    EXPECT_EQ(c->process(c.get()), 0);
    EXPECT_EQ(LZWInit(0, 9, nullptr, 0, nullptr, 0, 0, 0, 0), nullptr);
    EXPECT_EQ(LZWInit(0, 8, nullptr, -1, nullptr, 0, 0, 0, 0), nullptr);
    EXPECT_EQ(LZWFree(nullptr), 0);
    EXPECT_EQ(LZWReset(nullptr), 0);
}

TEST(LzwCodec, OutOfMemoryAtEachAllocation) {
    using imgforge::memory_testing::fail_allocation;
    for (int encode : {0, 1})
        for (long nth = 1; nth <= 5; ++nth) {
            fail_allocation(nth);
            LZWCodec* c = LZWInit(encode, 8, nullptr, 100, nullptr, 100, 1, 0, 1);
            fail_allocation(0);
            if (nth <= 4 + encode) {
                EXPECT_EQ(c, nullptr) << "allocation " << nth;
            } else {
                EXPECT_NE(c, nullptr);
            }
            LZWFree(c);  // LeakSanitizer checks that nothing stays behind
        }
}

// ---- independent peers --------------------------------------------------------------

using testsupport::run;
using testsupport::TempDir;

struct Image {
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 8;
    Bytes pixels;
    std::size_t row_bytes() const { return (std::size_t(width) * bits + 7) / 8; }
};

Image grey_image() {
    Image im{301, 203, 8, {}};
    std::mt19937 rng(3);
    for (std::uint32_t y = 0; y < im.height; ++y)
        for (std::uint32_t x = 0; x < im.width; ++x)
            im.pixels.push_back(std::uint8_t(x % 64 < 40 ? (x + y) / 3 : rng()));
    return im;
}

// Writes im as a TIFF with strips of rows_per_strip rows; with lzw the strips are our
// TIFF-dialect streams written raw, so libtiff's decoder judges them.
void write_tiff(const std::string& path, const Image& im, bool lzw, std::uint32_t rows_per_strip) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, im.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, im.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, im.bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, im.bits == 1 ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
    TIFFSetField(t, TIFFTAG_COMPRESSION, lzw ? COMPRESSION_LZW : COMPRESSION_NONE);
    for (std::uint32_t s = 0, y = 0; y < im.height; ++s, y += rows_per_strip) {
        const std::size_t rows = std::min(rows_per_strip, im.height - y);
        Bytes strip(im.pixels.begin() + std::ptrdiff_t(y * im.row_bytes()),
                    im.pixels.begin() + std::ptrdiff_t((y + rows) * im.row_bytes()));
        if (lzw) {
            auto coded = imgforge::lzw::encode(strip, tiff_dialect);
            ASSERT_TRUE(coded);
            ASSERT_GE(TIFFWriteRawStrip(t, s, coded->data(), tmsize_t(coded->size())), 0);
        } else {
            ASSERT_GE(TIFFWriteEncodedStrip(t, s, strip.data(), tmsize_t(strip.size())), 0);
        }
    }
    TIFFClose(t);
}

// Our decoding of every raw LZW strip of a file, joined.
Bytes decode_tiff_strips(const std::string& path, Image* shape) {
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) return {};
    std::uint16_t compression = 0;
    TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
    EXPECT_EQ(compression, COMPRESSION_LZW);
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &shape->width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &shape->height);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &shape->bits);
    Bytes all;
    for (tstrip_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
        Bytes raw(std::size_t(TIFFRawStripSize(t, s)));
        TIFFReadRawStrip(t, s, raw.data(), tmsize_t(raw.size()));
        const auto d = imgforge::lzw::decode(raw, tiff_dialect, std::size_t(TIFFStripSize(t)));
        EXPECT_TRUE(d.ok) << "strip " << s;
        all.insert(all.end(), d.bytes.begin(), d.bytes.end());
    }
    TIFFClose(t);
    return all;
}

// Pixels of an uncompressed TIFF made by tiffcp.
Image read_plain_tiff(const std::string& path) {
    Image im;
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) return im;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &im.width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &im.height);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &im.bits);
    im.pixels.resize(im.row_bytes() * im.height);
    for (std::uint32_t y = 0; y < im.height; ++y)
        TIFFReadScanline(t, im.pixels.data() + y * im.row_bytes(), y);
    TIFFClose(t);
    return im;
}

std::vector<Image> test_images(const TempDir& dir) {
    std::vector<Image> images{grey_image()};
    const auto corpus = testsupport::corpus_dir();
    if (corpus.empty()) return images;
    for (const char* name : {"feyn.tif", "witten.tif"}) {
        const auto plain = (dir / (std::string(name) + ".plain.tif")).string();
        if (run("tiffcp -c none " + (corpus / name).string() + " " + plain) == 0)
            images.push_back(read_plain_tiff(plain));
    }
    return images;
}

TEST(LzwTiff, OurStripsPassTiffcmp) {
    IMGF_REQUIRE_JUDGE("tiffcmp");
    TempDir dir;
    int i = 0;
    for (const Image& im : test_images(dir)) {
        SCOPED_TRACE(i);
        const auto ref = (dir / ("ref" + std::to_string(i) + ".tif")).string();
        const auto ours = (dir / ("ours" + std::to_string(i++) + ".tif")).string();
        write_tiff(ref, im, false, im.height);
        for (std::uint32_t rows : {im.height, 64u}) {
            write_tiff(ours, im, true, rows);
            std::string out;
            EXPECT_EQ(run("tiffcmp -t " + ref + " " + ours + " 2>&1", &out), 0) << out;
        }
    }
}

TEST(LzwTiff, LibtiffStripsDecodeThroughOurs) {
    IMGF_REQUIRE_JUDGE("tiffcp");
    TempDir dir;
    int i = 0;
    for (const Image& im : test_images(dir)) {
        SCOPED_TRACE(i);
        const auto ref = (dir / ("ref" + std::to_string(i) + ".tif")).string();
        const auto lib = (dir / ("lib" + std::to_string(i++) + ".tif")).string();
        write_tiff(ref, im, false, im.height);
        for (const char* rows : {"", " -r 64"}) {
            ASSERT_EQ(run(std::string("tiffcp -c lzw") + rows + " " + ref + " " + lib), 0);
            Image shape;
            const Bytes decoded = decode_tiff_strips(lib, &shape);
            EXPECT_EQ(shape.width, im.width);
            EXPECT_TRUE(decoded == im.pixels) << "rows" << rows;
        }
    }
}

// A stream over a byte vector that moves at most per_call bytes a call and fails (-1)
// once fail_at bytes have moved, as a pipe or a broken file would.
struct TestStream {
    QEngIO io{};
    Bytes bytes;
    std::size_t read_pos = 0;
    int per_call = 1;
    std::size_t fail_at = SIZE_MAX;

    TestStream() {
        io.close = [](QEngIO*) { return 1; };
        io.read = [](QEngIO* s, void* buf, int count) {
            auto& t = *reinterpret_cast<TestStream*>(s);
            if (t.read_pos >= t.fail_at) return -1;
            const std::size_t n = std::min({std::size_t(count), std::size_t(t.per_call),
                                            t.bytes.size() - t.read_pos, t.fail_at - t.read_pos});
            std::memcpy(buf, t.bytes.data() + t.read_pos, n);
            t.read_pos += n;
            return int(n);
        };
        io.write = [](QEngIO* s, const void* b, int count) {
            auto& t = *reinterpret_cast<TestStream*>(s);
            if (t.bytes.size() >= t.fail_at) return -1;
            const std::size_t n = std::min({std::size_t(count), std::size_t(t.per_call),
                                            t.fail_at - t.bytes.size()});
            const auto* p = static_cast<const std::uint8_t*>(b);
            t.bytes.insert(t.bytes.end(), p, p + n);
            return int(n);
        };
        io.flush = [](QEngIO*) { return 1; };
        io.seek = [](QEngIO*, intptr_t, int) { return intptr_t{-1}; };
    }
    QEngIO* get() { return &io; }
};
static_assert(std::is_standard_layout_v<TestStream>, "the record must start the stream");

// LZWWrite as the GIF and PostScript writers use it: an 8192-byte output buffer, the data
// handed over in odd pieces, the last call final.
Bytes write_through_stream(const Dialect& d, const Bytes& data, TestStream& s) {
    Codec c(LZWInit(1, d.root_code_size, nullptr, 0, nullptr, 8192, d.blocked, d.early_change,
                    d.lsb_first));
    std::size_t done = 0;
    for (std::size_t piece = 1; done < data.size(); piece = piece * 3 + 1) {
        const std::size_t n = std::min(piece, data.size() - done);
        EXPECT_EQ(LZWWrite(c.get(), s.get(), data.data() + done, int(n), 0), 1);
        done += n;
    }
    EXPECT_EQ(LZWWrite(c.get(), s.get(), nullptr, 0, 1), 1);
    EXPECT_EQ(LZWReadEndOfData(c.get()), 1);
    return s.bytes;
}

// LZWRead as the GIF reader uses it: an 8192-byte input buffer, the output asked for in
// pieces of step bytes until a call gives fewer.
Bytes read_through_stream(const Dialect& d, TestStream& s, int step, int* state = nullptr) {
    Codec c(LZWInit(0, d.root_code_size, nullptr, 8192, nullptr, 0, d.blocked, d.early_change,
                    d.lsb_first));
    Bytes out;
    Bytes piece(std::size_t(step), 0xAA);
    for (int got = step; got == step;) {
        got = LZWRead(c.get(), s.get(), piece.data(), step);
        out.insert(out.end(), piece.begin(), piece.begin() + got);
    }
    if (state) *state = c->state;
    return out;
}

// A GIF file around our GIF-dialect stream of 8-bit palette indices.
Bytes gif_file(const Image& im, const Bytes& blocks) {
    Bytes g = text("GIF89a");
    auto le16 = [&](std::uint32_t v) {
        g.push_back(std::uint8_t(v));
        g.push_back(std::uint8_t(v >> 8));
    };
    le16(im.width), le16(im.height);
    g.insert(g.end(), {0xF7, 0, 0});  // a global table of 256 entries
    for (int c = 0; c < 256; ++c) g.insert(g.end(), {std::uint8_t(c), std::uint8_t(c), std::uint8_t(c)});
    g.push_back(0x2C);
    le16(0), le16(0), le16(im.width), le16(im.height);
    g.insert(g.end(), {0, 8});  // no local table; root code size 8
    g.insert(g.end(), blocks.begin(), blocks.end());
    g.insert(g.end(), {0, 0x3B});  // terminator block, trailer
    return g;
}

std::string peers() { return (testsupport::source_dir() / "tests/imgforge/codecs/lzw_peers.py").string(); }

TEST(LzwGif, OurStreamsDecodeInPillow) {
    TempDir dir;
    for (const Image& im : {grey_image(), Image{1, 1, 8, {42}}, Image{4000, 3, 8, sample(12000, 5)}}) {
        SCOPED_TRACE(im.width);
        const auto blocks = imgforge::lzw::encode(im.pixels, gif_dialect);
        ASSERT_TRUE(blocks);
        TestStream s;
        const Bytes streamed = write_through_stream(gif_dialect, im.pixels, s);
        for (const Bytes* b : {&*blocks, &streamed}) {
            testsupport::write_file(dir / "ours.gif", gif_file(im, *b));
            ASSERT_EQ(run(testsupport::python() + " " + peers() + " gif-pixels " +
                          (dir / "ours.gif").string() + " " + (dir / "px").string()), 0);
            EXPECT_TRUE(testsupport::read_file(dir / "px") == im.pixels);
        }
    }
}

TEST(LzwGif, PillowStreamsDecodeThroughOurs) {
    TempDir dir;
    Image few = grey_image();
    for (auto& p : few.pixels) p = std::uint8_t(p & 0xC0);  // four grey levels: a small root code
    for (const Image& im : {grey_image(), few}) {
        testsupport::write_file(dir / "raw", im.pixels);
        ASSERT_EQ(run(testsupport::python() + " " + peers() + " make-gif " + (dir / "raw").string() +
                      " " + std::to_string(im.width) + " " + std::to_string(im.height) + " " +
                      (dir / "p.gif").string() + " " + (dir / "data").string()), 0);
        const Bytes data = testsupport::read_file(dir / "data");
        const Bytes expect = testsupport::read_file(dir / "p.gif.idx");
        ASSERT_GE(data.size(), 2u);
        const Dialect d{false, true, true, data[0]};
        const Bytes blocks(data.begin() + 1, data.end());
        for (std::size_t step : {0, 1, 3}) {
            SCOPED_TRACE("root " + std::to_string(data[0]) + " step " + std::to_string(step));
            const Coded r = drive(false, d, blocks, step, step ? 17 : 1 << 20);
            EXPECT_EQ(r.result, 1);
            EXPECT_TRUE(r.out == expect);
        }
        TestStream s;
        s.bytes = blocks;
        int state = 0;
        EXPECT_TRUE(read_through_stream(d, s, 1000, &state) == expect);
        EXPECT_EQ(state, LZW_STATE_FINISHED);
    }
}

// A one-page PDF whose object 4 is the stream, for qpdf to decode.
std::string pdf_with_stream(const Bytes& data, int early_change) {
    std::ostringstream body;
    std::vector<std::size_t> offsets;
    body << "%PDF-1.4\n";
    auto object = [&](const std::string& s) {
        offsets.push_back(std::size_t(body.tellp()));
        body << offsets.size() << " 0 obj\n" << s << "\nendobj\n";
    };
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Contents 4 0 R >>");
    object("<< /Length " + std::to_string(data.size()) +
           " /Filter /LZWDecode /DecodeParms << /EarlyChange " + std::to_string(early_change) +
           " >> >>\nstream\n" + std::string(data.begin(), data.end()) + "\nendstream");
    const std::size_t xref = std::size_t(body.tellp());
    body << "xref\n0 5\n0000000000 65535 f \n";
    for (std::size_t off : offsets) {
        char line[24];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        body << line;
    }
    body << "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" << xref << "\n%%EOF\n";
    return body.str();
}

TEST(LzwPdf, QpdfDecodesBothEarlyChanges) {
    IMGF_REQUIRE_JUDGE("qpdf");
    TempDir dir;
    const Bytes data = sample(40000, 11);
    for (int early : {0, 1}) {
        SCOPED_TRACE(early);
        const auto coded = imgforge::lzw::encode(data, early ? tiff_dialect : late_change_dialect);
        ASSERT_TRUE(coded);
        const std::string pdf = pdf_with_stream(*coded, early);
        testsupport::write_file(dir / "s.pdf", Bytes(pdf.begin(), pdf.end()));
        std::string out;
        EXPECT_EQ(run("qpdf --show-object=4 --filtered-stream-data " + (dir / "s.pdf").string() +
                      " > " + (dir / "out").string(), &out), 0);
        EXPECT_TRUE(testsupport::read_file(dir / "out") == data);
    }
}

TEST(LzwPdf, ModelStreamsDecodeThroughOurs) {
    TempDir dir;
    const Bytes data = sample(40000, 13);
    testsupport::write_file(dir / "raw", data);
    for (int early : {0, 1}) {
        SCOPED_TRACE(early);
        ASSERT_EQ(run(testsupport::python() + " " + peers() + " encode " + std::to_string(early) +
                      " " + (dir / "raw").string() + " " + (dir / "coded").string()), 0);
        const Bytes coded = testsupport::read_file(dir / "coded");
        const Dialect d = early ? tiff_dialect : late_change_dialect;
        for (std::size_t step : {0, 1, 5}) {
            const Coded r = drive(false, d, coded, step, step ? 3 : 1 << 20);
            EXPECT_EQ(r.result, 1);
            EXPECT_TRUE(r.out == data);
        }
        // Read with the other early change, the stream must not pass for good data.
        const Coded wrong = drive(false, early ? late_change_dialect : tiff_dialect, coded, 0, 1 << 20);
        EXPECT_FALSE(wrong.result == 1 && wrong.out == data);
    }
}

}  // namespace

// The stream functions give the same code bytes as the buffer interface and decode them
// back, however few bytes the stream moves a call and however the output is asked for.
TEST(LzwStream, TrickleStreamsInBothDirections) {
    const Bytes data = sample(20000, 11);
    for (const Dialect& d : {tiff_dialect, late_change_dialect, gif_dialect,
                             Dialect{false, true, false, 8}}) {
        SCOPED_TRACE("early " + std::to_string(d.early_change) + " blocked " +
                     std::to_string(d.blocked));
        const auto whole = imgforge::lzw::encode(data, d);
        ASSERT_TRUE(whole);
        for (int per_call : {1, 4096}) {
            TestStream w;
            w.per_call = per_call;
            EXPECT_TRUE(write_through_stream(d, data, w) == *whole);
            for (int step : {1, 777, 1 << 16}) {
                SCOPED_TRACE(std::to_string(per_call) + " per call, step " + std::to_string(step));
                TestStream r;
                r.per_call = per_call;
                r.bytes = *whole;
                int state = 0;
                EXPECT_TRUE(read_through_stream(d, r, step, &state) == data);
                EXPECT_EQ(state, LZW_STATE_FINISHED);
            }
        }
    }
}

TEST(LzwStream, FailingStreamsAreReported) {
    const Bytes data = sample(20000, 12);
    for (const Dialect& d : {tiff_dialect, gif_dialect}) {
        SCOPED_TRACE(d.blocked ? "blocked" : "plain");
        const auto whole = imgforge::lzw::encode(data, d);
        ASSERT_TRUE(whole);
        {   // a writer that breaks down: the lost bytes make the call fail
            Codec c(LZWInit(1, 8, nullptr, 0, nullptr, 8192, d.blocked, d.early_change, d.lsb_first));
            TestStream w;
            w.per_call = 100;
            w.fail_at = 5000;
            const int first = LZWWrite(c.get(), w.get(), data.data(), int(data.size()), 0);
            const int last = LZWWrite(c.get(), w.get(), nullptr, 0, 1);
            EXPECT_EQ(first && last, 0);
        }
        for (std::size_t cut : {std::size_t(0), std::size_t(1), whole->size() / 2, whole->size() - 1}) {
            SCOPED_TRACE("read error after " + std::to_string(cut));
            TestStream r;
            r.bytes = *whole;
            r.fail_at = cut;
            r.per_call = 3;
            int state = 0;
            const Bytes got = read_through_stream(d, r, 4096, &state);
            // Without its last byte the stream may hold all the data but not the end code.
            EXPECT_LE(got.size(), data.size());
            EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
            // A blocked stream that stops before a length byte ends like a terminator.
            if (!d.blocked || cut % 256 != 0) {
                EXPECT_EQ(state, LZW_STATE_FAILED);
            }
        }
    }
}

TEST(LzwStream, RefusedCalls) {
    TestStream s;
    std::uint8_t buf[300] = {};
    Codec enc(LZWInit(1, 4, nullptr, 0, nullptr, 64, 0, 1, 0));
    Codec dec(LZWInit(0, 8, nullptr, 64, nullptr, 0, 0, 1, 0));
    Codec no_output(LZWInit(1, 8, nullptr, 0, nullptr, 0, 0, 1, 0));
    Codec small_blocks(LZWInit(0, 8, nullptr, 254, nullptr, 0, 1, 0, 1));
    EXPECT_EQ(LZWWrite(nullptr, s.get(), buf, 1, 0), 0);
    EXPECT_EQ(LZWWrite(dec.get(), s.get(), buf, 1, 0), 0);
    EXPECT_EQ(LZWWrite(enc.get(), nullptr, buf, 1, 0), 0);
    EXPECT_EQ(LZWWrite(enc.get(), s.get(), nullptr, 1, 0), 0);
    EXPECT_EQ(LZWWrite(no_output.get(), s.get(), buf, 1, 1), 0);
    EXPECT_EQ(LZWRead(nullptr, s.get(), buf, 1), 0);
    EXPECT_EQ(LZWRead(enc.get(), s.get(), buf, 1), 0);
    EXPECT_EQ(LZWRead(dec.get(), nullptr, buf, 1), 0);
    EXPECT_EQ(LZWRead(dec.get(), s.get(), nullptr, 1), 0);
    EXPECT_EQ(LZWRead(dec.get(), s.get(), buf, 0), 0);
    EXPECT_EQ(LZWRead(small_blocks.get(), s.get(), buf, 1), 0);
    // A byte above 2^4 fails the encoder; bytes after the final call are refused.
    const std::uint8_t above[] = {1, 2, 16};
    EXPECT_EQ(LZWWrite(enc.get(), s.get(), above, 3, 0), 0);
    EXPECT_EQ(enc->state, LZW_STATE_FAILED);
    LZWReset(enc.get());
    EXPECT_EQ(LZWWrite(enc.get(), s.get(), buf, 3, 1), 1);
    EXPECT_EQ(LZWWrite(enc.get(), s.get(), buf, 3, 0), 0);
    EXPECT_EQ(LZWWrite(enc.get(), s.get(), nullptr, 0, 1), 1);
}
