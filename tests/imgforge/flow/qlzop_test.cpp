// The qlz operation: its coded bytes are the codec's own for the whole image whatever the
// chunking, decoding them in any chunking gives the lines back with the header's
// compression stack as it was, and it refuses what it cannot code or decode.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "../codecs/op_runner.h"
#include "qeng_compdata.h"
#include "qeng_rowdiff.h"

namespace {

using namespace optest;
using Bytes = std::vector<unsigned char>;

// What the codec makes of the whole image in one buffer.
Bytes codec_bytes(const Bytes& image, int width, int lines, int row_bytes) {
    // The codec takes writable pointers, so it gets a copy of the image. The output has twice the
    // input's size plus 1024 bytes, so that noisy data has room to grow.
    Bytes in = image, out(image.size() * 2 + 1024);
    QLZCodec* c = QEngQLZInit(1, in.data(), static_cast<int>(in.size()), out.data(), static_cast<int>(out.size()), width,
                              lines, row_bytes);
    // ASSERT_NE needs a function returning void, so the failure is recorded here and an empty
    // result returned, which stops the caller at its own check.
    EXPECT_NE(c, nullptr);
    if (c == nullptr) return {};
    QEngQLZUpdateInputBuffer(c, in.data(), static_cast<int>(in.size()), 0, static_cast<int>(in.size()));
    QEngQLZUpdateOutputBuffer(c, out.data(), static_cast<int>(out.size()), 0, 0);
    // The whole image is already in the input buffer, so the end is declared before the first
    // process call.
    QEngQLZAssertEndOfData(c);
    // The count keeps a codec that makes no progress from hanging the test. Leaving early, by the
    // count or by a zero return, is caught by the end-of-data check that follows.
    for (int k = 0; k < 100000 && !QEngQLZReadEndOfData(c); ++k)
        if (QEngQLZProcess(c) == 0) break;
    EXPECT_EQ(QEngQLZReadEndOfData(c), 1);
    int fill = 0;
    // Just the fill is wanted, so the other results are passed as null; it then cuts the buffer to
    // the coded bytes.
    QEngQLZReadOutputBuffer(c, nullptr, nullptr, nullptr, &fill);
    QEngQLZFree(c);
    out.resize(static_cast<std::size_t>(fill));
    return out;
}

// Rows of runs and noise, so that the codec's distance codes and literals both occur.
Bytes image_of(std::size_t line_bytes, unsigned lines, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes img(line_bytes * lines);
    // Works in periods of 21 bytes: seven random ones, then fourteen holding five times the row
    // number, so row 2 has tens. The pattern runs on across row ends, and the same seed gives the
    // same image.
    for (std::size_t i = 0; i < img.size(); ++i)
        img[i] = (i / 7) % 3 == 0 ? static_cast<unsigned char>(rng()) : static_cast<unsigned char>(i / line_bytes * 5);
    return img;
}

// Lists the entries from the top down as code and parameters. Null parameters become an empty
// string and a missing stack an empty list, so both compare plainly. The texts are copied before
// the stack is freed.
std::vector<std::pair<int, std::string>> stack_of(QEngHeaderStruct* h) {
    QEngCompressionData* comp = nullptr;
    EXPECT_EQ(QEngLoadCompressionData(h, &comp), 1);
    std::vector<std::pair<int, std::string>> entries;
    for (const QEngCompressionEntry* e = comp != nullptr ? comp->top : nullptr; e != nullptr; e = e->next)
        entries.emplace_back(e->code, e->parameters != nullptr ? e->parameters : "");
    if (comp != nullptr) comp->free(comp);
    return entries;
}

class Qlz : public EngineTest {};

TEST_F(Qlz, RoundTripInAnyChunking) {
    struct Case {
        const char* what;
        unsigned depth, parts, pixels;
        int interleave;
    };
    // 37 pixels of 1 bit fill four bytes and five bits of a fifth, so the row does not end on a
    // byte boundary.
    const Case cases[] = {
        {"8-bit grey, 33 pixels", 8, 1, 33, QENG_INTERLEAVE_SCANLINE},
        {"1-bit, 37 pixels", 1, 1, 37, QENG_INTERLEAVE_SCANLINE},
        {"16-bit RGB scanline", 16, 3, 19, QENG_INTERLEAVE_SCANLINE},
        {"8-bit RGB pixel", 8, 3, 21, QENG_INTERLEAVE_PIXEL},
    };
    constexpr unsigned lines = 13;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QEngGenericHeader h = raster(c.depth, c.parts, c.pixels, lines, c.interleave);
        // The row size comes from the header and covers the parts of a pixel together, as the
        // image is built from this size times the number of lines.
        const std::size_t line = static_cast<std::size_t>(QEngHeaderGetTotalBytes(hs(h)));
        const Bytes img = image_of(line, lines, c.pixels);
        const Bytes want = codec_bytes(img, static_cast<int>(c.pixels), static_cast<int>(lines), static_cast<int>(line));
        ASSERT_FALSE(want.empty());
        // With 13 lines, steps of 3 and 7 leave a shorter last chunk of 1 and 6 lines.
        for (std::size_t step : {0, 1, 3, 7}) {
            SCOPED_TRACE("encoded in chunks of " + std::to_string(step) + " lines");
            OpRun enc = run_stream("qlz", {}, hs(h), {img}, line, step);
            ASSERT_EQ(enc.init, 1) << enc.message;
            ASSERT_EQ(enc.process, 1) << enc.message;
            EXPECT_EQ(enc.out, want) << "the codec's own bytes";
            ASSERT_TRUE(enc.header);
            EXPECT_EQ(enc.header->compression, QENG_COMP_QLZ);
            // Coding leaves exactly one entry on the stack, without parameters, and decoding has
            // to take it off again.
            EXPECT_EQ(stack_of(enc.header.get()), (std::vector<std::pair<int, std::string>>{{QENG_COMP_QLZ, ""}}));
            for (std::size_t bytes : {0, 1, 5, 64}) {
                SCOPED_TRACE("decoded in chunks of " + std::to_string(bytes) + " bytes");
                // Decoding starts from the encoder's header, since the stack there is what lets it
                // accept the data. The unit is now one byte, so chunks can end anywhere in the
                // coded stream, not just at a row.
                OpRun dec = run_stream("qlz", flag("decode:"), enc.header.get(), {enc.out}, 1, bytes);
                ASSERT_EQ(dec.init, 1) << dec.message;
                EXPECT_EQ(dec.process, 1) << dec.message;
                EXPECT_EQ(dec.out, img);
                ASSERT_TRUE(dec.header);
                EXPECT_EQ(dec.header->compression, 0);
                EXPECT_TRUE(stack_of(dec.header.get()).empty()) << "the stack is as it was before coding";
            }
        }
    }
}

TEST_F(Qlz, Refusals) {
    QEngGenericHeader raw = raster(8, 1, 16, 4);
    // No data is passed: the header alone makes the start fail with -1.
    OpRun not_coded = run_stream("qlz", flag("decode:"), hs(raw), {}, 1, 0);
    EXPECT_EQ(not_coded.init, -1);
    EXPECT_EQ(not_coded.message, "QE-04: Input is not compressed with QLZ.");

    // A stream whose top entry is another codec's.
    HeaderPtr lzw(QEngGenericHeaderCopy(hs(raw)));
    QEngCompressionData* comp = nullptr;
    ASSERT_EQ(QEngCreateCompressionData(&comp), 1);
    ASSERT_EQ(QEngPushCompressionData(comp, QENG_COMP_LZW, nullptr), 1);
    ASSERT_EQ(QEngSaveCompressionData(lzw.get(), comp), 1);
    // The stack has been saved into the header, which is used below after this object is gone.
    comp->free(comp);
    OpRun other = run_stream("qlz", flag("decode:"), lzw.get(), {}, 1, 0);
    EXPECT_EQ(other.message, "QE-04: Input is not compressed with QLZ.");
    // The same header is refused for coding too, because data that already has a compression entry
    // is not coded again.
    OpRun twice = run_stream("qlz", {}, lzw.get(), {}, 1, 0);
    EXPECT_EQ(twice.message, "QE-04: Input must not be compressed to use with QLZ.");

    // A damaged stream fails the process call with the decoder's message.
    const Bytes img = image_of(16, 4, 3);
    // The 16 by 4 image fits the 8-bit, one-part header above: 16 bytes a row.
    OpRun enc = run_stream("qlz", {}, hs(raw), {img}, 16, 0);
    ASSERT_EQ(enc.process, 1) << enc.message;
    // Keeps the first half of the coded bytes, so the stream stops before its end while the header
    // still promises the full image.
    Bytes cut(enc.out.begin(), enc.out.begin() + static_cast<long>(enc.out.size() / 2));
    OpRun dec = run_stream("qlz", flag("decode:"), enc.header.get(), {cut}, 1, 0);
    EXPECT_NE(dec.process, 1);
    // Searched for as a part of the message, so text around it does not matter.
    EXPECT_NE(dec.message.find("QE-09: Error during decompression."), std::string::npos) << dec.message;
}

}  // namespace
