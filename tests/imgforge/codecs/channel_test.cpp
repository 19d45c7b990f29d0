// The channel operation run by name through the operation test kit: separation judged by
// ImageMagick's -separate, the commands and the parts text as tables over a fixture whose
// parts are told apart by their bytes, in every feed; the refusals; the bit-level pixel
// routine against a per-sample model; every allocation failure of a two-input run.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "qeng_color.h"
#include "qeng_textdata.h"
#include "optest.h"
#include "testsupport.h"

namespace {

using namespace optest;

// Builds small images in memory, runs them with command or parts text through the operation
// registered as "channel", and checks the output header, rows or error message. The headers come
// from raster and the argument list from channel_op; run or expect_feeds then yields an Outcome to
// inspect. In the scanline table test, tagged_image and part_tags form a pair: the byte a part is
// filled with going in is its name coming out. The segmentation test calls the engine directly,
// because it attaches user data to an input header and inspects what the output header carries.
class Channel : public RegisteredEngineTest {};

// image, mask and omega parts of one depth; line bytes filled in by the engine.
QEngGenericHeader raster(unsigned depth, unsigned parts, unsigned pixels, unsigned lines,
                         int interleave = QENG_INTERLEAVE_SCANLINE, unsigned masks = 0, unsigned omegas = 0) {
    QEngGenericHeader h{};
    QEngInitGenericHeader(hs(h));
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = parts;
    h.maskParts = masks;
    h.extraParts = omegas;
    // Depths are stored in part order: image, then mask, then omega. With three image parts and
    // one mask, entry 3 belongs to the mask; bytesPerLine is indexed the same way below.
    for (unsigned i = 0; i < parts + masks + omegas; ++i) h.bitsPerSample[i] = depth;
    h.dimCount = 2;
    h.dims[0] = pixels;
    h.dims[1] = lines;
    h.interleave = interleave;
    // Three image parts are labelled RGB and any other number gray, so a two-part fixture also
    // enters as gray.
    h.photometry = parts == 3 ? QENG_COLOR_RGB_LINEAR : QENG_COLOR_GRAY_LINEAR;
    // Must follow the depths, dimensions and interleave, from which the line sizes are worked out.
    // A negative result fails the test, but the header is still returned.
    EXPECT_GE(QEngHeaderFillInBytes(hs(h)), 0);
    return h;
}

// "channel" with the commands (or, when parts is set, the parts text) and the colour keyword.
Op channel_op(const std::vector<const char*>& commands, const char* parts, const char* color = nullptr) {
    Args args;
    // An empty list leaves the argument out altogether, which the "neither commands nor parts"
    // refusal depends on. Commands and parts are not made exclusive here, so the "both" refusal
    // can be reached too. The texts are copied into strings, so the caller's pointers need only
    // last for this call.
    if (!commands.empty()) args.texts("command:#s", std::vector<std::string>(commands.begin(), commands.end()));
    if (parts != nullptr) args.text("parts:s", parts);
    if (color != nullptr) args.text("color:s", color);
    return Op("channel", args);
}

// The samples of a binary PGM or PPM with maxval 255.
Bytes pnm_samples(const Bytes& file) {
    std::size_t at = 0;
    // The header has four fields separated by whitespace: the magic, width, height and maxval. The
    // samples start after the fourth.
    int fields = 0;
    while (at < file.size() && fields < 4) {
        while (at < file.size() && std::isspace(file[at])) ++at;
        // A comment runs to the end of its line and is not counted as a field; otherwise its words
        // would use up the four and the samples would start too early.
        if (at < file.size() && file[at] == '#') {
            while (at < file.size() && file[at] != '\n') ++at;
            continue;
        }
        while (at < file.size() && !std::isspace(file[at])) ++at;
        ++fields;
    }
    // Exactly one whitespace byte follows maxval. Skipping a whole run of whitespace would swallow
    // leading samples whose values happen to be 10 or 32.
    return Bytes(file.begin() + long(at + 1), file.end());
}

TEST_F(Channel, SeparationOfAnRgbImageEqualsImageMagick) {
    IMGF_REQUIRE_JUDGE("convert");
    constexpr unsigned width = 23, height = 9;
    Bytes rgb(width * height * 3);
    // The three samples of a pixel differ, so a mixed-up part shows: the first pixel is 0, 138, 25
    // and the second starts with 194.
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
        // ImageMagick numbers its files from 0 while the command counts parts from 1, so "Extract
        // Image 1" is compared with part-0.pgm.
        const Bytes want = pnm_samples(testsupport::read_file(dir / ("part-" + std::to_string(part - 1) + ".pgm")));
        // One byte per sample, 23 * 9 = 207 in all. A file with two-byte samples would stop here
        // instead of giving a confusing byte mismatch.
        ASSERT_EQ(want.size(), std::size_t(width) * height);
        const std::string extract = "Extract Image " + std::to_string(part);
        SCOPED_TRACE(extract);
        const Outcome r = expect_feeds(channel_op({extract.c_str()}, nullptr), {Input{hs(h), rgb}}, want);
        EXPECT_EQ(r.header().imageParts, 1u);
        EXPECT_EQ(r.header().photometry, QENG_COLOR_GRAY_LINEAR);
        ASSERT_FALSE(r.outputs.empty());
        EXPECT_EQ(r.outputs[0].lines, int(height));
    }
}

// A scanline fixture of 8-bit parts, each line of part k filled with its tag byte, so the
// output names its parts by their first bytes.
Bytes tagged_image(const QEngGenericHeader& h, const std::vector<unsigned char>& tags, unsigned lines) {
    // The tags are listed in part order, one for each part of the header. With 5 pixels at 8 bits
    // and tags 10 20 30 40, each line is five bytes of 10, five of 20, five of 30 and five of 40.
    Bytes image;
    for (unsigned y = 0; y < lines; ++y)
        for (std::size_t k = 0; k < tags.size(); ++k) image.insert(image.end(), h.bytesPerLine[k], tags[k]);
    return image;
}
// Reads one byte at the start of each part within the first line, stepping by the output's own
// line sizes. Rows that end early give a shorter text, which fails the comparison without reading
// past the end. Later lines are not looked at here; the table test compares them with the first.
std::string part_tags(const Outcome& r) {
    std::string s;
    std::size_t at = 0;
    const QEngGenericHeader& h = r.header();
    const unsigned parts = h.imageParts + h.maskParts + h.extraParts;
    for (unsigned k = 0; k < parts && at < r.rows().size(); ++k) {
        s += (k ? " " : "") + std::to_string(r.rows()[at]);
        at += h.bytesPerLine[k];
    }
    return s;
}
// Gives image/mask/omega counts, such as "3/1/0". The tags alone can't show a part that has the
// right bytes but landed in the wrong kind.
std::string counts(const Outcome& r) {
    const QEngGenericHeader& h = r.header();
    return std::to_string(h.imageParts) + "/" + std::to_string(h.maskParts) + "/" + std::to_string(h.extraParts);
}

TEST_F(Channel, CommandsAndPartsText) {
    // Every case gets both images, even where only the first is used; the Insert commands take
    // their source from the second.
    auto main_h = raster(8, 3, 5, 4, QENG_INTERLEAVE_SCANLINE, 1);     // image 10 20 30, mask 40
    auto second_h = raster(8, 2, 5, 4, QENG_INTERLEAVE_SCANLINE, 0, 1);  // image 50 60, omega 70
    const Bytes main_image = tagged_image(main_h, {10, 20, 30, 40}, 4);
    const Bytes second_image = tagged_image(second_h, {50, 60, 70}, 4);
    // The expected photometry follows the number of image parts left: one is gray, two multi-part,
    // three RGB and four CMYK. Masks and omegas don't count towards it.
    struct Case { const char* what; std::vector<const char*> commands; const char* parts; const char* tags;
                  const char* counts; int photometry; };
    // Commands act in order on the current list. Deleting image 1 from 10 20 30 leaves 20 30, so
    // the next "Delete Image 2" removes 30 and the result is 20 40 with the mask. In parts text
    // each digit is a part of its own: "12:m" picks images 1 and 2 and then the mask as a mask,
    // while an m before the colon becomes an image part.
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
        SCOPED_TRACE(c.what);
        expect_feeds(channel_op(c.commands, c.parts), {Input{hs(main_h), main_image}, Input{hs(second_h), second_image}},
                     [&](const Outcome& r) {
                         EXPECT_EQ(part_tags(r), c.tags);
                         EXPECT_EQ(counts(r), c.counts);
                         EXPECT_EQ(r.header().photometry, c.photometry);
                         EXPECT_EQ(r.outputs[0].lines, 4);
                         // Taken as the length of one output line across all parts. Four parts of
                         // 5 bytes make 20, so four lines should hold 80.
                         const std::size_t lb = r.header().minimumChunk;
                         const Bytes& out = r.rows();
                         EXPECT_EQ(out.size(), lb * 4);
                         // Every line carries the same tags, line after line.
                         for (std::size_t y = 1; y < 4 && out.size() == lb * 4; ++y)
                             EXPECT_TRUE(std::equal(out.begin(), out.begin() + long(lb), out.begin() + long(y * lb)));
                     });
    }
}

TEST_F(Channel, ColourKeywordSetsThePhotometry) {
    auto h = raster(8, 3, 4, 1);
    // Two image parts remain, which the table above shows as multi-part when no colour is given.
    // The keyword wins, although two parts don't match the four of CMYK.
    const Outcome r = run(channel_op({"Delete Image 3"}, nullptr, "cmykLinear"), Input{hs(h), Bytes(12, 1)}, 0);
    ASSERT_EQ(r.init, 1) << r.message;
    EXPECT_EQ(r.header().photometry, QENG_COLOR_CMYK_LINEAR);
}

TEST_F(Channel, Refusals) {
    auto rgb = raster(8, 3, 5, 2);
    auto rgb_pixel = raster(8, 3, 5, 2, QENG_INTERLEAVE_PIXEL);
    auto twelve = raster(12, 1, 5, 2);
    auto grey4 = raster(4, 1, 5, 2, QENG_INTERLEAVE_PIXEL);
    const Bytes a(line_bytes(rgb) * 2, 1), b(line_bytes(rgb_pixel) * 2, 1);
    // Each copy appends a mask, so the three image parts would grow to 43.
    std::vector<const char*> forty(40, "Copy Image 1 Mask A");
    // The expected init result is part of each case, since some refusals give -1 and others 0.
    struct Case { const char* what; std::vector<const char*> commands; const char* parts; std::vector<Input> inputs;
                  int init; const char* message; };
    // Messages are compared whole, with their spelling, double spaces and trailing newlines, so
    // any rewording in the engine must be repeated here. Some inputs carry no bytes because the
    // refusal comes at set-up. The value 256 is one past what 8 bits hold, and it is tried in both
    // interleaves because the messages differ.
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
        const Outcome r = run(channel_op(c.commands, c.parts), c.inputs, 0);
        EXPECT_EQ(r.init, c.init);
        EXPECT_EQ(r.message, c.message);
    }
}

// Every engine allocation of a two-input run fails in turn: each failure gives the
// out-of-memory result and leaks nothing, and past the last one the run completes.
TEST_F(Channel, EveryAllocationFailureIsReportedAndLeaksNothing) {
    auto main_h = raster(8, 3, 5, 11);
    auto second_h = raster(8, 1, 5, 11);
    const Bytes a(line_bytes(main_h) * 11, 3), b(line_bytes(second_h) * 11, 9);
    // The two commands make the run build both a part taken from the second image and a constant
    // part, so allocations for either are among those made to fail.
    const Walk w = walk_allocations(channel_op({"Insert Image 1 Image 2", "Assign Mask A 1"}, nullptr),
                                    {Input{hs(main_h), a}, Input{hs(second_h), b}}, odd_feed(11));
    EXPECT_GT(w.failed, 3);  // the walk went through the run's allocations
}

TEST_F(Channel, ThirtySixPartsAreTheLimit) {
    auto h = raster(8, 1, 3, 1);
    // The source part and 35 copies make exactly 36, the largest count accepted; the refusal table
    // covers the other side of the limit.
    std::vector<const char*> commands(35, "Copy Image 1 Mask A");
    const Outcome r = run(channel_op(commands, nullptr), Input{hs(h), {1, 2, 3}}, 0);
    ASSERT_EQ(r.init, 1) << r.message;
    EXPECT_EQ(counts(r), "1/35/0");
    EXPECT_EQ(r.rows().size(), 36u * 3);
}

// The bit-level and byte pixel routines against a per-sample model: parts picked from a
// pixel-interleaved line and a constant part appended.
TEST_F(Channel, PixelInterleavedPartsAtEveryDepth) {
    for (unsigned depth : {1u, 2u, 4u, 8u, 16u}) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        // 13 pixels of 3 parts are 39 samples, which take 39, 78 or 156 bits at depths 1, 2 and 4.
        // None of these fills its last byte, so the partial byte at the end of a line is exercised
        // as well.
        constexpr unsigned width = 13, lines = 3, parts = 3;
        auto h = raster(depth, parts, width, lines, QENG_INTERLEAVE_PIXEL);
        const std::size_t lb = line_bytes(h);
        Bytes image(lb * lines);
        for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 131 + 7);
        const unsigned top = depth == 16 ? 0xffff : (1u << depth) - 1;
        // Reads sample i of a line, counted across all parts, so part p of pixel x is sample x * 3
        // + p. The same reader serves input and output.
        auto get = [&](const unsigned char* line, std::size_t i) -> unsigned {
            if (depth == 16) {
                std::uint16_t w;
                // Copied out in the machine's byte order, with no need for the line to be aligned
                // for 16-bit access.
                std::memcpy(&w, line + 2 * i, 2);
                return w;
            }
            if (depth == 8) return line[i];
            const std::size_t bit = i * depth;
            // Samples are packed from the high bit down. At depth 2, sample 5 starts at bit 10,
            // which is byte 1, bit 2, so the shift is 8 - 2 - 2 = 4 before masking with 3.
            return (line[bit >> 3] >> (8 - depth - bit % 8)) & top;
        };
        // The swap gives parts 3 2 1, the delete leaves 3 1, and the assign appends a constant.
        // The constant is 1 because that value fits even at depth 1.
        expect_feeds(channel_op({"Swap Image 1 Image 3", "Delete Image 2", "Assign Image A 1"}, nullptr),
                     {Input{hs(h), image}}, [&](const Outcome& r) {
                         ASSERT_EQ(r.header().imageParts, 3u);
                         ASSERT_EQ(r.outputs[0].lines, int(lines));
                         // With pixel interleave all parts share one line, so entry 0 is the
                         // length of the whole line.
                         const std::size_t out_lb = r.header().bytesPerLine[0];
                         // Must stop the check on a mismatch, because the loops below index the
                         // rows without testing bounds.
                         ASSERT_EQ(r.rows().size(), out_lb * lines);
                         for (unsigned y = 0; y < lines; ++y)
                             for (unsigned x = 0; x < width; ++x) {
                                 const unsigned char* in = &image[y * lb];
                                 const unsigned char* out = &r.rows()[y * out_lb];
                                 EXPECT_EQ(get(out, x * 3 + 0), get(in, x * parts + 2)) << y << "," << x;
                                 EXPECT_EQ(get(out, x * 3 + 1), get(in, x * parts + 0)) << y << "," << x;
                                 EXPECT_EQ(get(out, x * 3 + 2), 1u) << y << "," << x;
                             }
                     });
    }
}

// Inserting an omega part brings the second image's segmentation sets along.
TEST_F(Channel, InsertedOmegaBringsTheSegmentationData) {
    auto main_h = raster(8, 1, 4, 1);
    auto second_h = raster(8, 1, 4, 1, QENG_INTERLEAVE_SCANLINE, 0, 1);
    // Two sections, of which only the segmentation one should follow the omega part; the other
    // shows that the list isn't copied wholesale.
    const char text[] = "[OmegaSegmentation]\nregions: 3\n[Other]\nkeep: no\n";
    QEngIO* io = QEngIO_Str(const_cast<char*>(text), sizeof text - 1);
    ASSERT_NE(io, nullptr);
    QEngUserCMData* rest = nullptr;
    ASSERT_EQ(QEngReadUserCMData(io, &rest, 0), 1);
    io->close(io);
    // The header only borrows the list. It must stay alive through the run and is freed by this
    // test at the end.
    second_h.rest = rest;
    QEngHeaderStruct* inputs[3] = {hs(main_h), hs(second_h), nullptr};
    const char* command = "Insert Omega 1";
    QEngWord argv[] = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(inputs), 0,
                       reinterpret_cast<QEngWord>("command:#s"), reinterpret_cast<QEngWord>(command), 0,
                       QENG_ARGV_END};
    QEngState* st = nullptr;
    ASSERT_EQ(QEngCallInitByName("channel", argv, &st), 1) << QEngGetErrorMsg(st);
    // Belongs to the state, so everything read from it has to be read before QEngCallEnd.
    const QEngHeaderStruct* out = st->outHeaders[0];
    std::string sections;
    // Only section nodes are collected, so the key lines inside a section don't appear in the text
    // compared below.
    for (const QEngUserCMData* n = out->rest; n != nullptr; n = n->next)
        if (n->kind == QENG_UCM_KIND_SECTION) sections += std::string(n->text) + ";";
    EXPECT_EQ(sections, "OmegaSegmentation;");
    QEngCallEnd(st);
    QEngFreeUserCMData(rest);  // the input's data stay the caller's
}

}  // namespace
