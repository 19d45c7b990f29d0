// The channel operation run by name: separation judged by ImageMagick's -separate, the
// commands and the parts text as tables over a fixture whose parts are told apart by
// their bytes, the refusals, and the bit-level pixel routine against a per-sample model.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "codecs/channel.h"
#include "core/memory.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_messages.h"
#include "qeng_state.h"
#include "qeng_textdata.h"
#include "op_runner.h"
#include "testsupport.h"

namespace {

using Bytes = std::vector<unsigned char>;

class Channel : public optest::RegisteredEngineTest {};

// image, mask and omega parts of one depth; line bytes filled in by the engine.
QEngGenericHeader raster(unsigned depth, unsigned parts, unsigned pixels, unsigned lines,
                         int interleave = QENG_INTERLEAVE_SCANLINE, unsigned masks = 0, unsigned omegas = 0) {
    QEngGenericHeader h{};
    QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&h));
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = parts;
    h.maskParts = masks;
    h.extraParts = omegas;
    for (unsigned i = 0; i < parts + masks + omegas; ++i) h.bitsPerSample[i] = depth;
    h.dimCount = 2;
    h.dims[0] = pixels;
    h.dims[1] = lines;
    h.interleave = interleave;
    h.photometry = parts == 3 ? QENG_COLOR_RGB_LINEAR : QENG_COLOR_GRAY_LINEAR;
    EXPECT_GE(QEngHeaderFillInBytes(reinterpret_cast<QEngHeaderStruct*>(&h)), 0);
    return h;
}
using optest::hs;
std::size_t total_bytes(const QEngGenericHeader& h) {
    return std::size_t(QEngHeaderGetTotalBytes(reinterpret_cast<const QEngHeaderStruct*>(&h)));
}

struct Input {
    QEngHeaderStruct* header;
    Bytes image;
};

struct Result {
    int init = 0;
    int process = 1;
    std::string message;
    Bytes out;
    int out_lines = 0;
    QEngGenericHeader header{};
};

// Runs "channel" with the commands (or, when parts is set, the parts text) over the
// inputs, all fed step lines a call (0: whole images).
Result run_channel(const std::vector<const char*>& commands, const char* parts, const std::vector<Input>& inputs,
                   unsigned step, const char* color = nullptr) {
    Result r;
    std::vector<QEngHeaderStruct*> headers;
    for (const auto& in : inputs) headers.push_back(in.header);
    headers.push_back(nullptr);
    std::vector<QEngWord> argv = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(headers.data()), 0};
    if (!commands.empty()) {  // text values are the texts themselves
        argv.push_back(reinterpret_cast<QEngWord>("command:#s"));
        for (const char* c : commands) argv.push_back(reinterpret_cast<QEngWord>(c));
        argv.push_back(0);
    }
    if (parts != nullptr) {
        argv.push_back(reinterpret_cast<QEngWord>("parts:s"));
        argv.push_back(reinterpret_cast<QEngWord>(parts));
        argv.push_back(0);
    }
    if (color != nullptr) {
        argv.push_back(reinterpret_cast<QEngWord>("color:s"));
        argv.push_back(reinterpret_cast<QEngWord>(color));
        argv.push_back(0);
    }
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    r.init = QEngCallInitByName("channel", argv.data(), &st);
    if (st == nullptr) return r;
    if (const char* m = QEngGetErrorMsg(st)) r.message = m;
    if (r.init != 1) {
        QEngCallEnd(st);
        return r;
    }
    std::memcpy(&r.header, st->outHeaders[0], sizeof r.header);
    r.header.rest = nullptr;
    const std::size_t lines = inputs[0].image.size() / total_bytes(*reinterpret_cast<QEngGenericHeader*>(inputs[0].header));
    const std::size_t per = step == 0 ? std::max<std::size_t>(lines, 1) : step;
    for (std::size_t at = 0; at < lines; at += per) {
        const std::size_t n = std::min(per, lines - at);
        std::vector<Bytes> chunks;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            const std::size_t lb = total_bytes(*reinterpret_cast<QEngGenericHeader*>(inputs[i].header));
            chunks.emplace_back(inputs[i].image.begin() + long(at * lb), inputs[i].image.begin() + long((at + n) * lb));
            QEngChunk* c = st->inChunks[i];
            *c = QEngChunk{};
            c->data = chunks.back().data();
            c->bytes = int(chunks.back().size());
            c->lines = int(n);
            c->flags = at + n >= lines ? QENG_CHUNK_LAST : 0;
        }
        const int p = QEngCallProcess(st);
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            std::fill(chunks[i].begin(), chunks[i].end(), 0xA5);  // kept input must have been copied
            *st->inChunks[i] = QEngChunk{};
        }
        if (p != 1 && p != 2) {
            r.process = p;
            if (const char* m = QEngGetErrorMsg(st)) r.message = m;
            break;
        }
        const QEngChunk* o = st->outChunks[0];
        if (o->bytes > 0 && o->data != nullptr) {
            r.out.insert(r.out.end(), o->data, o->data + o->bytes);
            r.out_lines += o->lines;
        }
    }
    EXPECT_EQ(QEngCallEnd(st), 1);
    return r;
}

// The samples of a binary PGM or PPM with maxval 255.
Bytes pnm_samples(const Bytes& file) {
    std::size_t at = 0;
    int fields = 0;
    while (at < file.size() && fields < 4) {
        while (at < file.size() && std::isspace(file[at])) ++at;
        if (at < file.size() && file[at] == '#') {
            while (at < file.size() && file[at] != '\n') ++at;
            continue;
        }
        while (at < file.size() && !std::isspace(file[at])) ++at;
        ++fields;
    }
    return Bytes(file.begin() + long(at + 1), file.end());
}

TEST_F(Channel, SeparationOfAnRgbImageEqualsImageMagick) {
    IMGF_REQUIRE_JUDGE("convert");
    constexpr unsigned width = 23, height = 9;
    Bytes rgb(width * height * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>((i * 7919 + i / 3 * 31) % 251);
    testsupport::TempDir dir;
    Bytes ppm;
    const std::string head = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    ppm.assign(head.begin(), head.end());
    ppm.insert(ppm.end(), rgb.begin(), rgb.end());
    testsupport::write_file(dir / "in.ppm", ppm);
    ASSERT_EQ(testsupport::run("convert " + (dir / "in.ppm").string() + " -separate " +
                               (dir / "part-%d.pgm").string()),
              0);
    auto h = raster(8, 3, width, height, QENG_INTERLEAVE_PIXEL);
    for (int part = 1; part <= 3; ++part) {
        const Bytes want = pnm_samples(testsupport::read_file(dir / ("part-" + std::to_string(part - 1) + ".pgm")));
        ASSERT_EQ(want.size(), std::size_t(width) * height);
        const std::string extract = "Extract Image " + std::to_string(part);
        for (unsigned step : {1u, 7u, 0u}) {
            SCOPED_TRACE(extract + ", step " + std::to_string(step));
            const Result r = run_channel({extract.c_str()}, nullptr, {{hs(h), rgb}}, step);
            ASSERT_EQ(r.init, 1) << r.message;
            EXPECT_EQ(r.header.imageParts, 1u);
            EXPECT_EQ(r.header.photometry, QENG_COLOR_GRAY_LINEAR);
            EXPECT_EQ(r.out_lines, int(height));
            EXPECT_EQ(r.out, want);
        }
    }
}

// A scanline fixture of 8-bit parts, each line of part k filled with its tag byte, so the
// output names its parts by their first bytes.
Bytes tagged_image(const QEngGenericHeader& h, const std::vector<unsigned char>& tags, unsigned lines) {
    Bytes image;
    for (unsigned y = 0; y < lines; ++y)
        for (std::size_t k = 0; k < tags.size(); ++k) image.insert(image.end(), h.bytesPerLine[k], tags[k]);
    return image;
}
std::string part_tags(const Result& r) {
    std::string s;
    std::size_t at = 0;
    const unsigned parts = r.header.imageParts + r.header.maskParts + r.header.extraParts;
    for (unsigned k = 0; k < parts && at < r.out.size(); ++k) {
        s += (k ? " " : "") + std::to_string(r.out[at]);
        at += r.header.bytesPerLine[k];
    }
    return s;
}
std::string counts(const Result& r) {
    return std::to_string(r.header.imageParts) + "/" + std::to_string(r.header.maskParts) + "/" +
           std::to_string(r.header.extraParts);
}

TEST_F(Channel, CommandsAndPartsText) {
    auto main_h = raster(8, 3, 5, 4, QENG_INTERLEAVE_SCANLINE, 1);     // image 10 20 30, mask 40
    auto second_h = raster(8, 2, 5, 4, QENG_INTERLEAVE_SCANLINE, 0, 1);  // image 50 60, omega 70
    const Bytes main_image = tagged_image(main_h, {10, 20, 30, 40}, 4);
    const Bytes second_image = tagged_image(second_h, {50, 60, 70}, 4);
    struct Case { const char* what; std::vector<const char*> commands; const char* parts; const char* tags;
                  const char* counts; int photometry; };
    const Case cases[] = {
        {"deletes see renumbered parts", {"Delete Image 1", "Delete Image 2"}, nullptr, "20 40", "1/1/0",
         QENG_COLOR_GRAY_LINEAR},
        {"parts text 2", {}, "2", "20", "1/0/0", QENG_COLOR_GRAY_LINEAR},
        {"parts text 12:m", {}, "12:m", "10 20 40", "2/1/0", QENG_COLOR_MULTI_PART},
        {"parts text mask as image", {}, "m1", "40 10", "2/0/0", QENG_COLOR_MULTI_PART},
        {"swap", {"Swap Image 1 Image 3"}, nullptr, "30 20 10 40", "3/1/0", QENG_COLOR_RGB_LINEAR},
        {"swap ranges of different sizes", {"Swap Image * Mask *"}, nullptr, "40 10 20 30", "1/3/0",
         QENG_COLOR_GRAY_LINEAR},
        {"copy to an appended mask", {"Copy Image 2 Mask A"}, nullptr, "10 20 30 40 20", "3/2/0",
         QENG_COLOR_RGB_LINEAR},
        {"copy with the short form", {"Copy Mask Image 1"}, nullptr, "40 20 30 40", "3/1/0", QENG_COLOR_RGB_LINEAR},
        {"delete from the end", {"Delete Image -1"}, nullptr, "10 20 40", "2/1/0", QENG_COLOR_MULTI_PART},
        {"delete a kind", {"delete mask"}, nullptr, "10 20 30", "3/0/0", QENG_COLOR_RGB_LINEAR},
        {"extract in command order", {"Extract Image 3", "Extract Image 1"}, nullptr, "30 10", "2/0/0",
         QENG_COLOR_MULTI_PART},
        {"assign a mask value", {"Assign Mask 1 7"}, nullptr, "10 20 30 7", "3/1/0", QENG_COLOR_RGB_LINEAR},
        {"assign an appended mask", {"Assign Mask A 255"}, nullptr, "10 20 30 40 255", "3/2/0",
         QENG_COLOR_RGB_LINEAR},
        {"insert appended to its kind", {"Insert Image 2"}, nullptr, "10 20 30 60 40", "4/1/0",
         QENG_COLOR_CMYK_LINEAR},
        // The part at the place and all after it move up; none falls away.
        {"insert at a numbered place keeps every part", {"Insert Image 1 Image 2"}, nullptr, "10 50 20 30 40",
         "4/1/0", QENG_COLOR_CMYK_LINEAR},
        {"insert an omega part", {"Insert Omega 1"}, nullptr, "10 20 30 40 70", "3/1/1", QENG_COLOR_RGB_LINEAR},
        {"unknown command letters are ignored", {"Zap Image 1"}, nullptr, "10 20 30 40", "3/1/0",
         QENG_COLOR_RGB_LINEAR},
    };
    for (const auto& c : cases) {
        for (unsigned step : {1u, 0u}) {
            SCOPED_TRACE(std::string(c.what) + ", step " + std::to_string(step));
            const Result r =
                run_channel(c.commands, c.parts, {{hs(main_h), main_image}, {hs(second_h), second_image}}, step);
            ASSERT_EQ(r.init, 1) << r.message;
            EXPECT_EQ(part_tags(r), c.tags);
            EXPECT_EQ(counts(r), c.counts);
            EXPECT_EQ(r.header.photometry, c.photometry);
            EXPECT_EQ(r.out_lines, 4);
            EXPECT_EQ(r.out.size(), std::size_t(r.header.minimumChunk) * 4);
            // Every line carries the same tags, line after line.
            const std::size_t lb = r.header.minimumChunk;
            for (std::size_t y = 1; y < 4 && r.out.size() == lb * 4; ++y)
                EXPECT_TRUE(std::equal(r.out.begin(), r.out.begin() + long(lb), r.out.begin() + long(y * lb)));
        }
    }
}

TEST_F(Channel, ColourKeywordSetsThePhotometry) {
    auto h = raster(8, 3, 4, 1);
    const Result r = run_channel({"Delete Image 3"}, nullptr, {{hs(h), Bytes(12, 1)}}, 0, "cmykLinear");
    ASSERT_EQ(r.init, 1) << r.message;
    EXPECT_EQ(r.header.photometry, QENG_COLOR_CMYK_LINEAR);
}

TEST_F(Channel, Refusals) {
    auto rgb = raster(8, 3, 5, 2);
    auto rgb_pixel = raster(8, 3, 5, 2, QENG_INTERLEAVE_PIXEL);
    auto twelve = raster(12, 1, 5, 2);
    auto grey4 = raster(4, 1, 5, 2, QENG_INTERLEAVE_PIXEL);
    const Bytes a(total_bytes(rgb) * 2, 1), b(total_bytes(rgb_pixel) * 2, 1);
    std::vector<const char*> forty(40, "Copy Image 1 Mask A");
    struct Case { const char* what; std::vector<const char*> commands; const char* parts; std::vector<Input> inputs;
                  int init; const char* message; };
    const Case cases[] = {
        {"12-bit input", {"Delete Image 1"}, nullptr, {{hs(twelve), {}}}, 0, "QE-09: QEngChannel: Unsupported Bit Depth."},
        {"two interleaves", {"Delete Image 1"}, nullptr, {{hs(rgb), a}, {hs(rgb_pixel), b}}, -1,
         "QE-04: QEngChannel: All images must be in the same interleave."},
        {"two pixel depths", {"Delete Image 1"}, nullptr, {{hs(rgb_pixel), b}, {hs(grey4), {}}}, 0,
         "QE-04: Cannot mix bitdepths for Pixel Interleave."},
        {"neither commands nor parts", {}, nullptr, {{hs(rgb), a}}, -1,
         "QE-02: QEngChannel:  Either commands or parts must be given."},
        {"both", {"Delete Image 1"}, "1", {{hs(rgb), a}}, -1, "QE-02: QEngChannel:  Commands and parts may not both be given."},
        {"insert without a second image", {"Insert Image 1 Mask A"}, nullptr, {{hs(rgb), a}}, 0,
         "QE-02: Insert needs secondary image.\n"},
        {"index past the parts", {"Delete Image 4"}, nullptr, {{hs(rgb), a}}, 0, "QE-02: Index not valid.\n"},
        {"index 0", {"Swap Image 0 Image 1"}, nullptr, {{hs(rgb), a}}, 0, "QE-02: Index not valid.\n"},
        {"append as a copy source", {"Copy Image A Mask A"}, nullptr, {{hs(rgb), a}}, 0, "QE-02: Can't append on src.\n"},
        {"ranges of different sizes", {"Copy Image * Image 1"}, nullptr, {{hs(rgb), a}}, 0,
         "QE-02: Different sized ranges.\n"},
        {"assign past the parts", {"Assign Image 5 1"}, nullptr, {{hs(rgb), a}}, 0, "QE-02: Index Not Valid\n"},
        {"assign a value too wide", {"Assign Image 1 256"}, nullptr, {{hs(rgb), a}}, 0, "Unable to Create Extras Array"},
        {"assign a value too wide for pixel samples", {"Assign Mask A 256"}, nullptr, {{hs(rgb_pixel), b}}, 0,
         "QE-09: Value outside possible range."},
        {"parts text: no such image", {}, "4", {{hs(rgb), a}}, 0, "QE-02: No such seperation.\n "},
        {"parts text: no mask", {}, "1:m", {{hs(rgb), a}}, 0, "QE-02: Mask does not exist.\n "},
        {"parts text: no omega", {}, "o", {{hs(rgb), a}}, 0, "QE-02: Invalid number of omega channels\n "},
        {"parts text: bad character", {}, "1x", {{hs(rgb), a}}, 0, "QE-02: Invalid character in parts arg.\n"},
        {"parts text: two masks", {}, "1:12", {{hs(rgb), a}}, 0, "QE-02: Too many mask or omega channels"},
        {"more than 36 parts", forty, nullptr, {{hs(rgb), a}}, 0, "QE-03: QEngChannel: More than 36 output parts."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = run_channel(c.commands, c.parts, c.inputs, 0);
        EXPECT_EQ(r.init, c.init);
        EXPECT_EQ(r.message, c.message);
    }
}

// Every engine allocation of a two-input run fails in turn; each failure is reported and
// nothing stays behind (the leak checker).
TEST_F(Channel, AllocationFailuresAtEveryStep) {
    auto main_h = raster(8, 3, 5, 4);
    auto second_h = raster(8, 1, 5, 4);
    const Bytes a(total_bytes(main_h) * 4, 3), b(total_bytes(second_h) * 4, 9);
    bool completed = false;
    int failures = 0;
    for (long n = 1; n < 400 && !completed; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        imgforge::memory_testing::fail_allocation(n);
        const Result r = run_channel({"Insert Image 1 Image 2", "Assign Mask A 1"}, nullptr,
                                     {{hs(main_h), a}, {hs(second_h), b}}, 3);
        imgforge::memory_testing::fail_allocation(0);
        completed = r.init == 1 && r.process == 1 && r.out.size() == 4 * 25;
        if (!completed) {
            ++failures;
            EXPECT_TRUE(r.init == 0 || r.init == -1 || r.process == 0) << r.init << " " << r.message;
        }
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(failures, 3);  // the walk went through the run's allocations
}

TEST_F(Channel, ThirtySixPartsAreTheLimit) {
    auto h = raster(8, 1, 3, 1);
    std::vector<const char*> commands(35, "Copy Image 1 Mask A");
    const Result r = run_channel(commands, nullptr, {{hs(h), {1, 2, 3}}}, 0);
    ASSERT_EQ(r.init, 1) << r.message;
    EXPECT_EQ(counts(r), "1/35/0");
    EXPECT_EQ(r.out.size(), 36u * 3);
}

// The bit-level and byte pixel routines against a per-sample model: parts picked from a
// pixel-interleaved line and a constant part appended.
TEST_F(Channel, PixelInterleavedPartsAtEveryDepth) {
    for (unsigned depth : {1u, 2u, 4u, 8u, 16u}) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        constexpr unsigned width = 13, lines = 3, parts = 3;
        auto h = raster(depth, parts, width, lines, QENG_INTERLEAVE_PIXEL);
        const std::size_t lb = total_bytes(h);
        Bytes image(lb * lines);
        for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 131 + 7);
        const unsigned top = depth == 16 ? 0xffff : (1u << depth) - 1;
        auto get = [&](const unsigned char* line, std::size_t i) -> unsigned {
            if (depth == 16) {
                std::uint16_t w;
                std::memcpy(&w, line + 2 * i, 2);
                return w;
            }
            if (depth == 8) return line[i];
            const std::size_t bit = i * depth;
            return (line[bit >> 3] >> (8 - depth - bit % 8)) & top;
        };
        const Result r = run_channel({"Swap Image 1 Image 3", "Delete Image 2", "Assign Image A 1"}, nullptr,
                                     {{hs(h), image}}, 2);
        ASSERT_EQ(r.init, 1) << r.message;
        ASSERT_EQ(r.header.imageParts, 3u);
        ASSERT_EQ(r.out_lines, int(lines));
        const std::size_t out_lb = r.header.bytesPerLine[0];
        ASSERT_EQ(r.out.size(), out_lb * lines);
        for (unsigned y = 0; y < lines; ++y)
            for (unsigned x = 0; x < width; ++x) {
                const unsigned char* in = &image[y * lb];
                const unsigned char* out = &r.out[y * out_lb];
                EXPECT_EQ(get(out, x * 3 + 0), get(in, x * parts + 2)) << y << "," << x;
                EXPECT_EQ(get(out, x * 3 + 1), get(in, x * parts + 0)) << y << "," << x;
                EXPECT_EQ(get(out, x * 3 + 2), 1u) << y << "," << x;
            }
    }
}

// Inserting an omega part brings the second image's segmentation sets along.
TEST_F(Channel, InsertedOmegaBringsTheSegmentationData) {
    auto main_h = raster(8, 1, 4, 1);
    auto second_h = raster(8, 1, 4, 1, QENG_INTERLEAVE_SCANLINE, 0, 1);
    const char text[] = "[OmegaSegmentation]\nregions: 3\n[Other]\nkeep: no\n";
    QEngIO* io = QEngIO_Str(const_cast<char*>(text), sizeof text - 1);
    ASSERT_NE(io, nullptr);
    QEngUserCMData* rest = nullptr;
    ASSERT_EQ(QEngReadUserCMData(io, &rest, 0), 1);
    io->close(io);
    second_h.rest = rest;
    QEngHeaderStruct* inputs[3] = {hs(main_h), hs(second_h), nullptr};
    const char* command = "Insert Omega 1";
    QEngWord argv[] = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(inputs), 0,
                       reinterpret_cast<QEngWord>("command:#s"), reinterpret_cast<QEngWord>(command), 0,
                       QENG_ARGV_END};
    QEngState* st = nullptr;
    ASSERT_EQ(QEngCallInitByName("channel", argv, &st), 1) << QEngGetErrorMsg(st);
    const QEngHeaderStruct* out = st->outHeaders[0];
    std::string sections;
    for (const QEngUserCMData* n = out->rest; n != nullptr; n = n->next)
        if (n->kind == QENG_UCM_KIND_SECTION) sections += std::string(n->text) + ";";
    EXPECT_EQ(sections, "OmegaSegmentation;");
    QEngCallEnd(st);
    QEngFreeUserCMData(rest);  // the input's data stay the caller's
}

}  // namespace
