// The nmerge operation run by name: every case of the NumPy model in nmerge_model.py (1, 8
// and 16 bits; masks, an output mask, opacities, offsets, pins, fractions, fit, inputs off
// the canvas) fed whole, by 1, 7 and odd line counts, and with the inputs out of step; the geometry of opaque inputs against ImageMagick's
// composite; each refusal of the set-up; and the bit copier at every alignment against a
// plain per-bit copy.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "combine_runner.h"
#include "core/rows.h"
#include "qeng_combine.h"
#include "testsupport.h"

namespace {

using combinetest::Args;
using combinetest::Bytes;
using combinetest::image_header;
using combinetest::run;

class NMergeTest : public optest::EngineTest {};

// Each model case is rebuilt as headers, data and arguments, then merged twice: by expect_feeds,
// whose lambda judges each outcome it hands over, and by a run in which each input has a chunk
// size of its own. Both must give the model's bytes, so the result may not depend on how lines
// arrive.
TEST_F(NMergeTest, AgainstNumPyModel) {
    const std::vector<optest::Case> cases = optest::model_cases("tests/imgforge/flow/nmerge_model.py");
    for (const optest::Case& c : cases) {
        const unsigned depth = unsigned(c.number("depth"));
        std::vector<QEngGenericHeader> headers;
        std::vector<Bytes> data;
        for (long k = 0; k < c.number("inputs"); ++k) {
            const std::string in = "in" + std::to_string(k);
            // The five numbers are width, height, image parts, mask parts and extra parts.
            // image_header wants the parts before the size, hence v[2] to v[4] come first and
            // v[0], v[1] last.
            const std::vector<long> v = c.numbers(in);
            ASSERT_EQ(v.size(), 5u) << c.name();
            headers.push_back(image_header(depth, unsigned(v[2]), unsigned(v[3]), unsigned(v[4]), unsigned(v[0]),
                                           unsigned(v[1])));
            data.push_back(c.bytes(in));
        }
        const std::vector<long> out = c.numbers("shape");
        ASSERT_EQ(out.size(), 5u) << c.name();
        const std::vector<long> out_bytes = c.numbers("line_bytes");
        Args args;
        std::string shown;
        // Searching backwards from position 0 can match only at the start of the key, so this is a
        // prefix test. The four characters of the prefix are cut off and the rest is the
        // argument's name.
        for (const auto& [key, value] : c.fields)
            if (key.rfind("arg_", 0) == 0) {
                args.parse(key.substr(4), value);
                shown += " " + key.substr(4) + "=" + value;
            }
        const Bytes& want = c.bytes("out");
        SCOPED_TRACE(c.name() + shown);
        std::vector<optest::Input> ins;
        for (std::size_t k = 0; k < headers.size(); ++k) {
            // If the model and the engine disagreed on line padding, the output comparison would
            // fail for a reason that has nothing to do with merging, so the layout is checked
            // first.
            ASSERT_EQ(optest::line_bytes(headers[k]) * headers[k].dims[1], data[k].size())
                << "input " << k << " laid out as the model lays it";
            // hs gives a pointer into headers. That is why this loop runs after the one that fills
            // the vector: a later push_back could move the elements.
            ins.push_back({optest::hs(headers[k]), data[k]});
        }
        // The words point into args, which stays unchanged until the runs are done.
        optest::expect_feeds(optest::Op("nmerge", optest::Args(args.words())), ins, [&](const optest::Outcome& r) {
            const QEngGenericHeader& h = r.header();
            EXPECT_EQ(long(h.dims[0]), out[0]);
            EXPECT_EQ(long(h.dims[1]), out[1]);
            EXPECT_EQ(long(h.imageParts), out[2]);
            EXPECT_EQ(long(h.maskParts), out[3]);
            EXPECT_EQ(long(h.extraParts), out[4]);
            std::vector<long> got_bytes;
            for (unsigned k = 0; k < h.imageParts + h.maskParts + h.extraParts; ++k)
                got_bytes.push_back(long(h.bytesPerLine[k]));
            EXPECT_EQ(got_bytes, out_bytes);
            // A merged line can be longer than input 0's, since fit widens the canvas and can add
            // a mask, so both chunk sizes are measured against the output header's own line.
            EXPECT_EQ(h.minimumChunk, optest::line_bytes(h));
            EXPECT_EQ(h.preferredChunk, 32 * h.minimumChunk) << "input 0's 32 lines a chunk";
            EXPECT_TRUE(r.outputs[0].ended);
            EXPECT_EQ(optest::first_difference(r.rows(), want), "") << "against the model";
        });
        // The inputs out of step, as a graph feeds them: each in chunks of its own size.
        std::vector<combinetest::Input> staggered;
        // Input 0 gets chunk size 3, input 1 gets 4, input 2 gets 5, so no two inputs share a size
        // and their chunk ends drift apart. The merge has to hold back whatever arrives ahead of
        // the slowest input.
        for (std::size_t k = 0; k < headers.size(); ++k)
            staggered.push_back({optest::hs(headers[k]), data[k], unsigned(3 + k)});
        const auto r = run("nmerge", args, staggered);
        ASSERT_EQ(r.init, 1) << r.message;
        EXPECT_EQ(r.process, 1) << r.message;
        EXPECT_TRUE(r.ended);
        EXPECT_EQ(optest::first_difference(r.out, want), "") << "inputs fed out of step";
    }
    // A model that yielded no cases would let the loop above pass without comparing anything. At
    // least 41 are required.
    EXPECT_GT(cases.size(), 40u);
}

// ---- ImageMagick as the judge of where opaque inputs land

struct Gray {
    unsigned w, h;
    // Rows run from top to bottom, w bytes each with no padding, because write_pgm appends the
    // bytes to the file as they are.
    Bytes px;
};

// Writes a binary PGM: a text head with width, height and the maximum 255, one newline, then the
// raw samples. A 4 by 2 image gives 11 bytes of head and 8 of samples.
void write_pgm(const std::filesystem::path& file, const Gray& g) {
    std::string head = "P5\n" + std::to_string(g.w) + " " + std::to_string(g.h) + "\n255\n";
    Bytes b(head.begin(), head.end());
    b.insert(b.end(), g.px.begin(), g.px.end());
    testsupport::write_file(file, b);
}

// Each layout is merged by nmerge, then the same placement is rebuilt as an ImageMagick command
// line, and the two pictures may not differ in a single pixel. Layouts with fit have their output
// mask judged in the same way.
TEST_F(NMergeTest, GeometryAgainstImageMagick) {
    IMGF_REQUIRE_JUDGE("convert");
    IMGF_REQUIRE_JUDGE("compare");
    // The sequence of std::mt19937 is fixed by the standard, so the pictures are the same in each
    // run. A layout inserted in the middle of the table changes the pictures of those after it.
    std::mt19937 rng(7);
    auto gray = [&](unsigned w, unsigned h) {
        Gray g{w, h, Bytes(std::size_t(w) * h)};
        for (auto& v : g.px) v = std::uint8_t(1 + rng() % 255);  // never 0, so gaps show
        return g;
    };
    struct Layout {
        const char* what;
        std::vector<std::pair<unsigned, unsigned>> sizes;  // input 0 first
        // Both lists are x, y pairs, and the first pair belongs to input 1, because input 0 is the
        // canvas and is never moved. {5, 6, 33, 25} puts input 1 at 5, 6 and input 2 at 33, 25.
        std::vector<int> offsets, pins;
        bool fit;
    };
    // In the second layout the 15 by 12 input at 33, 25 reaches column 48 and row 37 of a 40 by 30
    // canvas, so 8 columns and 7 rows are cut. In "pins" the last input lands at -4, -4 and loses
    // its first four rows and columns. In "off the canvas" the inputs start at column 40, at row
    // 31 and at -30, -30, each just outside or well outside. "surplus pairs" gives three pairs for
    // one placed input.
    const Layout layouts[] = {
        {"negative offset", {{40, 30}, {25, 20}}, {-7, -4}, {}, false},
        {"inside and right edge", {{40, 30}, {10, 10}, {15, 12}}, {5, 6, 33, 25}, {}, false},
        {"pins", {{40, 30}, {10, 10}, {8, 8}}, {20, 15, 0, 0}, {5, 5, 4, 4}, false},
        {"off the canvas", {{40, 30}, {10, 10}, {10, 10}, {6, 6}}, {40, 0, 0, 31, -30, -30}, {}, false},
        {"fit with gaps", {{20, 10}, {10, 8}, {6, 6}}, {30, 12, -8, 20}, {}, true},
        {"fit negative and pins", {{20, 10}, {10, 8}}, {-5, -3}, {2, 2}, true},
        {"surplus pairs", {{20, 10}, {10, 8}}, {3, 2, 50, 50, 9, 9}, {}, false},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.what);
        testsupport::TempDir dir;
        std::vector<Gray> images;
        std::vector<QEngGenericHeader> headers;
        std::vector<combinetest::Input> ins;
        for (const auto& [w, h] : l.sizes) {
            images.push_back(gray(w, h));
            headers.push_back(image_header(8, 1, 0, 0, w, h));
        }
        // A second loop, since the pointers from hs stay valid only once headers has stopped
        // growing. Chunk sizes start at 2 and rise by one per input, so the inputs arrive out of
        // step.
        for (std::size_t k = 0; k < images.size(); ++k) {
            write_pgm(dir / ("in" + std::to_string(k) + ".pgm"), images[k]);
            ins.push_back({optest::hs(headers[k]), images[k].px, unsigned(2 + k)});
        }
        Args args;
        // An empty list is left out altogether, because an offset argument without values is
        // refused, as SetupRefusals shows.
        if (!l.offsets.empty()) args.integers("offset:#i", l.offsets);
        if (!l.pins.empty()) args.integers("pin:#i", l.pins);
        if (l.fit) args.flag("fit:");
        const auto r = run("nmerge", args, ins);
        ASSERT_EQ(r.init, 1) << r.message;
        ASSERT_TRUE(r.ended);
        const unsigned W = r.header->dims[0], H = r.header->dims[1];
        const std::size_t line = combinetest::line_bytes(r.header.get());
        ASSERT_EQ(r.out.size(), line * H);
        Gray samples{W, H, Bytes(std::size_t(W) * H)}, mask{W, H, Bytes(std::size_t(W) * H)};
        // The output is scanline interleaved: row y has its W samples at y * line and, with fit, W
        // mask bytes right behind them. Splitting the two gives pictures without gaps that can be
        // written as PGM.
        for (unsigned y = 0; y < H; ++y) {
            std::copy_n(r.out.begin() + long(y * line), W, samples.px.begin() + long(y * W));
            if (l.fit) std::copy_n(r.out.begin() + long(y * line + W), W, mask.px.begin() + long(y * W));
        }
        write_pgm(dir / "ours.pgm", samples);
        // The same placement by ImageMagick: each input composited over a black canvas
        // of the output's size at its offset less its pin (shifted by the fit's origin).
        std::vector<std::pair<long, long>> at(images.size(), {0, 0});
        // The origin starts at 0, 0, where input 0 lies, so it can move only left and up. In "fit
        // with gaps" the third input at -8, 20 makes x0 = -8 and leaves y0 = 0; input 0 is then
        // drawn at 8, 0 and the second input at 38, 12.
        long x0 = 0, y0 = 0;
        for (std::size_t k = 1; k < images.size(); ++k) {
            // Input 1 reads the pair at index 0, input 2 the pair at index 2. Testing o + 1 makes
            // sure that both halves exist; an input without a pair stays at 0, 0, and pairs beyond
            // the last input are not looked at.
            const std::size_t o = 2 * (k - 1);
            if (o + 1 < l.offsets.size()) at[k] = {l.offsets[o], l.offsets[o + 1]};
            // The pin is taken off the place the offset has just set, so this line must follow the
            // one above. Offset 20, 15 with pin 5, 5 gives 15, 10.
            if (o + 1 < l.pins.size()) at[k] = {at[k].first - l.pins[o], at[k].second - l.pins[o + 1]};
            x0 = std::min(x0, at[k].first);
            y0 = std::min(y0, at[k].second);
        }
        // Without fit the canvas keeps input 0's origin, and whatever lies at negative places is
        // clipped instead of shifted into view.
        if (!l.fit) x0 = y0 = 0;
        // to_string writes the minus sign itself but no plus, and ImageMagick's geometry needs a
        // sign before each number. -7 and 5 give "-7+5".
        auto geometry = [](long x, long y) {
            return std::string(" -geometry ") + (x < 0 ? "" : "+") + std::to_string(x) + (y < 0 ? "" : "+") +
                   std::to_string(y) + " -composite";
        };
        std::string cmd = "convert -size " + std::to_string(W) + "x" + std::to_string(H) + " xc:black";
        std::string mask_cmd = cmd;
        // Inputs are composited in ascending order, so a later one covers an earlier one where
        // they overlap, and nmerge must stack them the same way.
        for (std::size_t k = 0; k < images.size(); ++k) {
            const long x = at[k].first - x0, y = at[k].second - y0;
            cmd += " " + (dir / ("in" + std::to_string(k) + ".pgm")).string() + geometry(x, y);
            // The mask picture replaces each input by a white rectangle of its size. White is
            // written as 255 and the canvas as 0, the values our mask must have inside and outside
            // the inputs. The backslashes keep the shell from taking the parentheses.
            mask_cmd += " \\( -size " + std::to_string(images[k].w) + "x" + std::to_string(images[k].h) +
                        " xc:white \\)" + geometry(x, y);
        }
        // The gray format is bare samples without a head, so the file can be read straight into a
        // Gray and written again by write_pgm. Both pictures then reach compare in the same form.
        cmd += " -depth 8 gray:" + (dir / "magick.gray").string();
        ASSERT_EQ(testsupport::run(cmd), 0) << cmd;
        Gray magick{W, H, testsupport::read_file(dir / "magick.gray")};
        write_pgm(dir / "magick.pgm", magick);
        std::string diff;
        // compare exits with 0 only when the pictures match, and it prints the count of differing
        // pixels on the error stream, hence the redirection into diff. The null: output discards
        // the difference picture.
        EXPECT_EQ(testsupport::run("compare -metric AE " + (dir / "ours.pgm").string() + " " +
                                       (dir / "magick.pgm").string() + " null: 2>&1",
                                   &diff),
                  0)
            << "pixels that differ: " << diff;
        EXPECT_EQ(diff, "0");
        if (l.fit) {
            write_pgm(dir / "mask.pgm", mask);
            mask_cmd += " -depth 8 gray:" + (dir / "magick_mask.gray").string();
            ASSERT_EQ(testsupport::run(mask_cmd), 0) << mask_cmd;
            write_pgm(dir / "magick_mask.pgm", Gray{W, H, testsupport::read_file(dir / "magick_mask.gray")});
            EXPECT_EQ(testsupport::run("compare -metric AE " + (dir / "mask.pgm").string() + " " +
                                       (dir / "magick_mask.pgm").string() + " null: 2>/dev/null"),
                      0)
                << "the output mask covers exactly the inputs";
        }
    }
}

// Each row spoils one thing and must be refused with its exact message. Two set-ups that do not
// fit the table follow it: an argument vector with nothing in it, and a run that must be accepted.
TEST_F(NMergeTest, SetupRefusals) {
    using optest::hs;
    QEngGenericHeader g8 = image_header(8, 1, 0, 0, 8, 4), g8b = image_header(8, 1, 0, 0, 8, 4);
    QEngGenericHeader g16 = image_header(16, 1, 0, 0, 8, 4), g4 = image_header(4, 1, 0, 0, 8, 4);
    QEngGenericHeader rgb = image_header(8, 3, 0, 0, 8, 4);
    QEngGenericHeader mask16 = image_header(8, 1, 1, 0, 8, 4);
    // Part 1 is the mask, as part 0 is the single image part. Its depth has changed after
    // image_header laid out the lines, so the byte counts are filled in again; otherwise the
    // header would also be wrong in its line length.
    mask16.bitsPerSample[1] = 16;
    QEngHeaderFillInBytes(hs(mask16));
    // Each copy of the good header is spoiled in one field further down, so a refusal can be
    // traced to that field.
    QEngGenericHeader info = g8b, coded = g8b, other_colour = g8b, short_line = g8b;
    // Two parts called pixel interleaved lie otherwise than scanline ones (one part is taken).
    QEngGenericHeader pixel = image_header(8, 1, 1, 0, 8, 4, QENG_INTERLEAVE_PIXEL);
    info.type = QENG_HDR_TYPE_IMAGE_EXT;
    coded.compression = QENG_COMP_JPEG;
    other_colour.photometry = QENG_COLOR_RGB_LINEAR;
    // Eight pixels of one byte need 8 bytes, so 3 cannot hold the line.
    short_line.bytesPerLine[0] = 3;
    // The width is 256 below 2 to the power 31. Offset by 1000 and fitted, two such images need
    // 2147484392 columns, more than a signed 32-bit integer holds.
    QEngGenericHeader wide = image_header(8, 1, 0, 0, 0x7fffff00u, 1);
    struct Refusal {
        const char* what;
        std::vector<QEngHeaderStruct*> inputs;
        Args args;
        const char* message;
    };
    // Differing separation counts are tried with the narrower image first and then with the wider,
    // so a comparison bounded by one image's parts would show. An offset of 2147483647 plus 8
    // columns passes the signed 32-bit range. The fractions of 1e300 lie beyond any integer type,
    // where a plain C++ conversion is undefined, so the size has to be refused before it is used.
    Refusal refusals[] = {
        {"no input headers", {}, Args(), "QE-120: No input headers present"},
        {"not an engine image", {hs(info)}, Args(), "QE-04: Image is non-QEngine type"},
        {"pixel interleave", {hs(pixel)}, Args(), "QE-04: Image is not scanline interleaved"},
        {"pixel interleave after", {hs(g8), hs(pixel)}, Args(),
         "QE-04: Input images must be identical in photometry and bit depths."},
        {"coded", {hs(coded)}, Args(), "QE-04: Image is not uncompressed"},
        {"4 bits", {hs(g4)}, Args(), "QE-04: Input images must be 1, 8 or 16 bpp"},
        {"16-bit mask", {hs(mask16)}, Args(),
         "QE-04: Input images must have 1, 8 or 16 bpp uniformally across all image and mask separations."},
        {"depths differ", {hs(g8), hs(g16)}, Args(), "QE-04: Input images must be identical in photometry and bit depths."},
        {"photometry differs", {hs(g8), hs(other_colour)}, Args(),
         "QE-04: Input images must be identical in photometry and bit depths."},
        {"separation counts differ", {hs(g8), hs(rgb)}, Args(),
         "QE-04: Input images must be identical in photometry and bit depths."},
        {"separation counts differ, first wider", {hs(rgb), hs(g8)}, Args(),
         "QE-04: Input images must be identical in photometry and bit depths."},
        {"short lines", {hs(g8), hs(short_line)}, Args(), "QE-04: Image lines are shorter than their samples."},
        {"odd offsets", {hs(g8), hs(g8b)}, Args().integers("offset:#i", {1, 2, 3}), "QE-02: Offset count is odd"},
        {"odd foffsets", {hs(g8), hs(g8b)}, Args().reals("foffset:#f", {0.5}), "QE-02: FOffset count is odd"},
        {"odd pins", {hs(g8), hs(g8b)}, Args().integers("pin:#i", {1}), "QE-02: pin count is odd"},
        {"odd fpins", {hs(g8), hs(g8b)}, Args().reals("fpin:#f", {0.5, 0.5, 1}), "QE-02: pinf count is odd"},
        {"canvas past the header's fields", {hs(g8), hs(g8b)},
         Args().integers("offset:#i", {2147483647, 0}).flag("fit:"), "QE-06: memory allocation failure"},
        {"canvas from extreme fractions", {hs(g8), hs(g8b)}, Args().reals("foffset:#f", {-1e300, 1e300}).flag("fit:"),
         "QE-06: memory allocation failure"},
        {"line past the engine's cap", {hs(wide), hs(wide)}, Args().integers("offset:#i", {1000, 0}).flag("fit:"),
         "QE-06: memory allocation failure"},
        {"malformed offsets", {hs(g8)}, Args().integers("offset:#i", {}), "QE-02: Error parsing argument vector"},
    };
    for (Refusal& f : refusals) {
        SCOPED_TRACE(f.what);
        std::vector<combinetest::Input> ins;
        // No samples are given, because the refusal must come from the headers and arguments
        // alone.
        for (QEngHeaderStruct* h : f.inputs) ins.push_back({h, {}, 0});
        const auto r = run("nmerge", f.args, ins);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, f.message);
    }
    // A refused set-up still hands back a state, which carries the message and has to be ended by
    // the caller. The text differs from that of the table's first row.
    QEngState* st = nullptr;
    QEngWord no_input[] = {QENG_ARGV_END};
    EXPECT_EQ(QEngCallInitByName("nmerge", no_input, &st), -1);
    ASSERT_NE(st, nullptr);
    EXPECT_STREQ(QEngGetErrorMsg(st), "QE-120: Did not receive input headers");
    EXPECT_EQ(QEngCallEnd(st), 1);
    // The foffset of input 1 is ignored when offset is given, even an odd one.
    const auto r = run("nmerge", Args().integers("offset:#i", {1, 1}).reals("foffset:#f", {0.5}),
                       {{hs(g8), Bytes(32, 1), 0}, {hs(g8b), Bytes(32, 2), 0}});
    EXPECT_EQ(r.init, 1) << r.message;
}

TEST_F(NMergeTest, OnePartCalledPixelInterleavedMergesAsScanline) {
    // Readers call a one-part image pixel interleaved; its bytes are those of the scanline
    // form, so every merge of it equals the merge of that form, with a scanline output (fit
    // gives the output a mask, an input an extra separation).
    std::mt19937 rng(153);
    for (unsigned depth : {1u, 8u, 16u}) {
        // 13 is no multiple of 8, so at 1 bit a line ends inside a byte and the bits left over
        // must not leak into the result.
        const unsigned w = 13, h = 5;
        QEngGenericHeader grey = image_header(depth, 1, 0, 0, w, h), grey_px = image_header(depth, 1, 0, 0, w, h, QENG_INTERLEAVE_PIXEL);
        QEngGenericHeader over = image_header(depth, 1, 1, 1, 7, 3);
        Bytes a(combinetest::line_bytes(optest::hs(grey)) * h), b(combinetest::line_bytes(optest::hs(over)) * 3);
        for (auto& v : a) v = std::uint8_t(rng());
        for (auto& v : b) v = std::uint8_t(rng());
        for (const bool fit : {false, true})
            for (const bool first : {true, false}) {
                SCOPED_TRACE(std::to_string(depth) + " bits" + (fit ? ", fit" : "") + (first ? ", input 0" : ", input 1"));
                // Both placed inputs stick out of the canvas on some side. With over as input 0
                // and no fit, the canvas is 7 by 3, so input 1 at row 3 lies wholly below it and
                // only the third input, at 4, -1, is pasted.
                Args args = Args().integers("offset:#i", {-2, 3, 4, -1});
                if (fit) args.flag("fit:");
                // The header is taken by reference because hs points into it for the whole run.
                // The grey image comes again as third input, so it is merged at a place of its own
                // in both orders.
                auto merged = [&](QEngGenericHeader& g) {
                    std::vector<combinetest::Input> ins = {{optest::hs(g), a, 2}, {optest::hs(over), b, 1}};
                    if (!first) ins = {{optest::hs(over), b, 1}, {optest::hs(g), a, 2}};
                    ins.push_back({optest::hs(g), a, 0});
                    return run("nmerge", args, ins);
                };
                const auto want = merged(grey), got = merged(grey_px);
                ASSERT_EQ(want.init, 1) << want.message;
                ASSERT_EQ(got.init, 1) << got.message;
                // Two empty outputs would compare as equal, so the reference has to hold
                // something.
                EXPECT_FALSE(want.out.empty());
                EXPECT_EQ(got.out, want.out);
                EXPECT_EQ(got.header->interleave, QENG_INTERLEAVE_SCANLINE);
                EXPECT_EQ(got.header->maskParts, want.header->maskParts);
                EXPECT_EQ(got.header->extraParts, 1u);
                for (unsigned k = 0; k < 3; ++k) EXPECT_EQ(got.header->bytesPerLine[k], want.header->bytesPerLine[k]) << k;
            }
    }
}

TEST_F(NMergeTest, EachImageOfAStreamStartsAfresh) {
    // Input 1 lies at row 1 of each 3-row canvas; its rows above are none, its third row is
    // below the canvas and drained.
    QEngGenericHeader h0 = image_header(8, 1, 0, 0, 2, 3), h1 = image_header(8, 1, 0, 0, 2, 3);
    // Twelve bytes are two images of three rows of two pixels. The first image of b is 10 to 15,
    // the second 16 to 21.
    Bytes a(12, 1), b(12);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::uint8_t(10 + i);
    // In the first canvas row 0 keeps input 0's ones and rows 1 and 2 take 10 to 13. The row 14,
    // 15 falls below the canvas but must still be consumed; if it were left over, the second
    // canvas would start with it instead of 16, 17.
    const Bytes want = {1, 1, 10, 11, 12, 13, 1, 1, 16, 17, 18, 19};
    for (unsigned step : {0u, 1u, 2u}) {
        SCOPED_TRACE("chunks of " + std::to_string(step));
        combinetest::Input x{optest::hs(h0), a, step}, y{optest::hs(h1), b, step};
        x.images = y.images = 2;
        const auto r = run("nmerge", Args().integers("offset:#i", {0, 1}), {x, y});
        ASSERT_EQ(r.init, 1) << r.message;
        EXPECT_EQ(r.out, want);
    }
}

// Every engine allocation of a two-input run fails in turn: each failure gives the
// out-of-memory result and leaks nothing, and past the last one the run completes with the
// clean run's lines.
TEST_F(NMergeTest, EveryAllocationFailureIsReportedAndLeaksNothing) {
    // The 4-line patch is placed at row 2 of the 11-line canvas, so it covers rows 2 to 5. The
    // walk thus passes rows with input 0 alone as well as rows where both inputs take part.
    auto canvas = optest::raster(8, 3, 5, 11);
    auto patch = optest::raster(8, 3, 3, 4);
    const Bytes a(optest::line_bytes(canvas) * 11, 3), b(optest::line_bytes(patch) * 4, 9);
    const optest::Walk w =
        optest::walk_allocations(optest::Op("nmerge", optest::Args().ints("offset:#i", {1, 2})),
                                 {optest::Input{optest::hs(canvas), a}, optest::Input{optest::hs(patch), b}},
                                 optest::odd_feed(11));
    EXPECT_GT(w.failed, 3);  // the walk went through the run's allocations
}

TEST(NMergeBits, CopierAgainstPerBitCopy) {
    std::mt19937 rng(3);
    Bytes src(12), mask(12), dst(12);
    for (unsigned trial = 0; trial < 4000; ++trial) {
        for (auto* b : {&src, &mask, &dst})
            for (auto& v : *b) v = std::uint8_t(rng());
        // Starts of 0 to 23 give each bit position within a byte for source and destination
        // independently, and lengths of 0 to 69 include the empty run. The farthest bit used is 23
        // + 69 = 92 bits in, within the 96 bits of a buffer.
        const std::size_t sbit = rng() % 24, dbit = rng() % 24, n = rng() % 70;
        const bool masked = trial % 2 == 1;
        // The expected bytes begin as the old destination, so bits before and after the run, and
        // those the mask leaves out, must survive the copy unchanged.
        Bytes want = dst;
        for (std::size_t k = 0; k < n; ++k) {
            // Bit 0 is the highest bit of byte 0. Bit 9 is therefore in byte 1, shifted down by 6.
            auto bit = [](const Bytes& b, std::size_t i) { return (b[i / 8] >> (7 - i % 8)) & 1; };
            // The mask is read at the source's position, not the destination's, which is why the
            // call below passes sbit a second time as the mask's start.
            if (masked && !bit(mask, sbit + k)) continue;
            const std::size_t d = dbit + k;
            // One bit is cleared and then set from the source. For d = 10 the byte is 1, the
            // cleared bit is 0x20 and the new one is shifted up by 5.
            want[d / 8] = std::uint8_t((want[d / 8] & ~(0x80 >> (d % 8))) | (bit(src, sbit + k) << (7 - d % 8)));
        }
        Bytes got = dst;
        // nmerge pastes through the core's bit run, masked where its input has a mask.
        imgforge::copy_bit_run_where(src.data(), sbit, got.data(), dbit, n, masked ? mask.data() : nullptr, sbit);
        ASSERT_EQ(got, want) << "source bit " << sbit << ", destination bit " << dbit << ", " << n << " bits";
    }
}

}  // namespace
