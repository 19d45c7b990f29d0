// The fill operation against its NumPy model (fill_model.py) at depths 1, 2, 4, 8 and 16
// in both interleaves and on a lone grey sample, in every feed: values and their defaults,
// the samples filled, windows (clipped, fractional, outside, bottom-up, also labelled by
// modheader in a chain), a colormap's nearest black, and the rectangles of INFO records
// under the default and a renamed field; two images through one state; the refusals in
// their own words; the bit-span copies and pattern rows; every allocation failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "ops/colour/fillpattern.h"
#include "ops/render/fill.h"
#include "optest.h"
#include "qeng_color.h"
#include "qeng_colorenc.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"
#include "qeng_infofield.h"
#include "qeng_messages.h"
#include "qeng_state.h"
#include "render_testing.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;

using rendertest::held_arg;

// What a case fills with (empty lists are not given).
struct Fill {
    // The text opens the case name that case_of builds and that the trace prints when a run
    // differs, so keep the texts distinct within the table.
    const char* what;
    // Every member has a default, so a table row can stop after the last value it needs. An empty
    // list is left out of both the arguments and the model's case, which puts the operation's own
    // default under test.
    std::vector<int> colors = {}, maskvalue = {}, omegavalues = {}, separations = {}, omegaseparations = {};
    // The four numbers are x, y, width and height. Thousandths let the model's case carry plain
    // integers, while args_of divides them by 1000.0, so 250 reaches the operation as 0.25.
    std::vector<int> window = {}, fwindow = {};  // fwindow in thousandths
    bool outside = false, bottomup = false;
};

const Fill fills[] = {
    {"black by default"},
    {"colors 255 fills every image sample", {255}},
    {"colors 255 0", {255, 0}},
    {"a value above 65535 is left alone", {70000, 3}},
    {"maskvalue only", {}, {1}},
    {"omegavalues with omegaseparations", {}, {}, {2}, {}, {1}},
    {"outside without a window", {1}, {}, {}, {}, {}, {}, {}, true},
    {"a window cut by the edge", {2}, {}, {}, {}, {}, {30, 5, 20, 20}},
    {"a window past the width", {2}, {}, {}, {}, {}, {40, 0, 5, 5}},
    {"outside a window", {1, 2, 3}, {}, {}, {}, {}, {3, 2, 10, 4}, {}, true},
    {"a fractional window", {3}, {}, {}, {}, {}, {}, {250, 100, 500, 300}},
    {"x = 3", {0}, {}, {}, {}, {}, {3, 0, 10, 9}},
    {"bottom-up rows", {1}, {}, {}, {}, {}, {0, 0, 10, 3}, {}, false, true},
    {"separation 2", {5}, {}, {}, {2}},
    {"a separation past the count", {1}, {}, {}, {9}},
    {"masked pixels and values", {1, 2, 3}, {0}, {3}, {1, 3}, {1}},
};

// The depths below 8 share a byte between samples, so a filled run can begin or end inside a byte;
// at 8 and 16 bits runs fall on byte boundaries.
const unsigned depths[] = {1, 2, 4, 8, 16};

// An RGB image with one mask and one extra sample, a grey palette image or a grey image
// alone (one sample a pixel, as a scanned page).
struct Image {
    // The header is held by value and get() hands out a pointer made from it, so an Image must
    // outlive the inputs and runs that use it.
    QEngGenericHeader h{};
    // Palette and grey both give one image sample and differ only in photometry. When neither is
    // set, the mask and the extra sample bring a pixel to five samples, which is why the loop
    // below sets five depths.
    Image(unsigned bits, int interleave, unsigned width, unsigned lines, bool bottomup, bool palette = false,
          bool grey = false) {
        h = optest::raster(bits, palette || grey ? 1 : 3, width, lines, interleave);
        if (grey) {
            h.photometry = QENG_COLOR_GRAY_LINEAR;
        } else if (!palette) {
            h.maskParts = 1;
            h.extraParts = 1;
            h.photometry = QENG_COLOR_RGB_LINEAR;
        } else {
            h.photometry = QENG_COLOR_BUILD_MAP;
        }
        for (unsigned p = 0; p < 5; ++p) h.bitsPerSample[p] = bits;
        // The line sizes are cleared and filled in again only after the parts, depths and
        // interleave are set, so that they count the mask and the extra sample too. The check is
        // an EXPECT because an ASSERT returns from its function, which a constructor does not
        // allow.
        for (auto& b : h.bytesPerLine) b = 0;
        EXPECT_GT(QEngHeaderFillInBytes(optest::hs(h)), 0);
        // The setter returns the list to use from then on, so its result must be stored back. The
        // row order travels in this header parameter and not in an argument of the operation.
        if (bottomup) h.rest = QEHdrSetHeaderParam(h.rest, "Raster", "orientation", "LRBT");
    }
    // The parameter list belongs to this object. Copies are deleted because two headers sharing
    // one list would free it twice; this also rules out moves, so the tests keep images in a
    // vector of unique_ptr.
    ~Image() { QEHdrFree(h.rest); }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    QEngHeaderStruct* get() { return optest::hs(h); }
    // Counts the entries of bytesPerLine in use: one for pixel interleave, where the samples of a
    // pixel share a line, otherwise one per sample, so 3 + 1 + 1 = 5 for the RGB image.
    unsigned separations() const { return h.interleave == QENG_INTERLEAVE_PIXEL ? 1 : h.imageParts + h.maskParts + h.extraParts; }
};

// The standard fixes the sequence of mt19937 for a given seed, so a failing case has the same
// input again on any platform. The low byte of each draw is kept.
Bytes random_rows(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& v : b) v = static_cast<unsigned char>(rng());
    return b;
}

// Leaves the key out for an empty list, so the model can tell an option that was not given from
// one that was. Values are widened to long, the number type the cases hold.
void put_list(optest::Case& c, const char* key, const std::vector<int>& v) {
    if (!v.empty()) c.set(key, std::vector<long>(v.begin(), v.end()));
}

// Describes one run to the model: geometry and line sizes come from the image's header, the
// options from f. The depth passed in must be the one the image was built with, as the black level
// below is scaled with it.
optest::Case case_of(const Fill& f, Image& img, unsigned bits, Bytes rows) {
    optest::Case c;
    const QEngGenericHeader& h = img.h;
    c.set("name", std::string(f.what) + ", " + std::to_string(bits) + " bits, " +
                      (h.imageParts == 1 ? "grey" : h.interleave == QENG_INTERLEAVE_PIXEL ? "pixel" : "scanline"));
    c.set("bits", long(bits));
    c.set("image", long(h.imageParts));
    c.set("mask", long(h.maskParts));
    c.set("extra", long(h.extraParts));
    c.set("width", long(h.dims[0]));
    c.set("lines", long(h.dims[1]));
    c.set("interleave", long(h.interleave));
    std::vector<long> bytes;
    for (unsigned s = 0; s < img.separations(); ++s) bytes.push_back(long(h.bytesPerLine[s]));
    c.set("bytes", bytes);
    float black[8] = {};
    // The model gets the engine's black level for this photometry instead of working one out. The
    // palette photometry has its own test, so "none" tells the model only that no level was
    // returned.
    if (QEngGetBlackColor(QEngColor(h.photometry), 32, black) == 1) {
        std::vector<long> b;
        // Scales a level in 0 to 1 to the sample range and rounds to nearest: a level of 0.5 at 4
        // bits gives 15 * 0.5 + 0.5 = 8. The shift is defined here because the depths go no higher
        // than 16.
        for (unsigned s = 0; s < h.imageParts; ++s) b.push_back(long(double((1u << bits) - 1) * black[s] + 0.5));
        c.set("black", b);
    } else {
        c.set("black", "none");
    }
    c.set("bottomup", f.bottomup ? 1L : 0L);
    c.set("outside", f.outside ? 1L : 0L);
    put_list(c, "colors", f.colors);
    put_list(c, "maskvalue", f.maskvalue);
    put_list(c, "omegavalues", f.omegavalues);
    put_list(c, "separations", f.separations);
    put_list(c, "omegaseparations", f.omegaseparations);
    put_list(c, "window", f.window);
    put_list(c, "fwindow", f.fwindow);
    c.put("in", std::move(rows));
    return c;
}

// Builds the operation's arguments from the same Fill that case_of describes to the model; an
// option added to one must be added to the other, or the two would judge different fills. The row
// order has no entry here, since it is set in the image's header.
optest::Args args_of(const Fill& f) {
    optest::Args a;
    if (!f.colors.empty()) a.ints("colors:#i", f.colors);
    if (!f.maskvalue.empty()) a.ints("maskvalue:#i", f.maskvalue);
    if (!f.omegavalues.empty()) a.ints("omegavalues:#i", f.omegavalues);
    if (!f.separations.empty()) a.ints("separations:#i", f.separations);
    if (!f.omegaseparations.empty()) a.ints("omegaseparations:#i", f.omegaseparations);
    if (!f.window.empty()) a.raw(held_arg<int>("window:wi", f.window));
    if (!f.fwindow.empty()) {
        std::vector<double> fw;
        for (int v : f.fwindow) fw.push_back(v / 1000.0);
        a.raw(held_arg<double>("fwindow:wf", fw));
    }
    if (f.outside) a.flag("outside:");
    return a;
}

// Returns the cases with the model's rows under "out", in the order they were given; the tests
// rely on that order to match a result with its image and its fill.
std::vector<optest::Case> judged(const std::vector<optest::Case>& cases) { return rendertest::judged("fill_model.py", cases); }

class FillOp : public optest::EngineTest {};

TEST_F(FillOp, AgainstTheNumPyModelAtEveryDepth) {
    // A width of 37 is a multiple of neither 2 nor 8, so packed rows end inside a byte: a 1-bit
    // scanline row takes 37 bits, four bytes and five bits, and a five-sample pixel row takes 185
    // bits.
    constexpr unsigned width = 37, lines = 9;
    struct Layout {
        int interleave;
        bool grey;
    };
    // The grey layout runs through the same table, so entries written for five samples meet an
    // image with one: separation 2, for instance, is then past the count as well.
    for (const Layout layout : {Layout{QENG_INTERLEAVE_SCANLINE, false}, Layout{QENG_INTERLEAVE_PIXEL, false},
                                Layout{QENG_INTERLEAVE_PIXEL, true}})
        for (unsigned bits : depths) {
            const int interleave = layout.interleave;
            // The cases of one layout and depth go to the model together, which takes one call per
            // batch instead of one per fill. The images are kept beside them because their headers
            // are needed again for the runs after the judging.
            std::vector<optest::Case> cases;
            std::vector<std::unique_ptr<Image>> images;
            for (const Fill& f : fills) {
                images.push_back(std::make_unique<Image>(bits, interleave, width, lines, f.bottomup, false, layout.grey));
                Image& img = *images.back();
                // The seed depends on depth, interleave and layout but not on the fill, so the
                // fills of one batch start from the same rows and their results can be compared
                // with one another.
                cases.push_back(case_of(f, img, bits,
                                        random_rows(optest::line_bytes(img.h) * lines,
                                                    bits * 7 + unsigned(interleave) + (layout.grey ? 3u : 0u))));
            }
            cases = judged(cases);
            // The loop below pairs cases, images and fills by index alone, so a short reply from
            // the model has to stop the test here.
            ASSERT_EQ(cases.size(), std::size(fills));
            for (std::size_t k = 0; k < cases.size(); ++k) {
                SCOPED_TRACE(cases[k].name());
                optest::expect_feeds(optest::Op("fill", args_of(fills[k])),
                                     {optest::Input{images[k]->get(), cases[k].bytes("in")}}, cases[k].bytes("out"));
            }
        }
}

// Without colours a palette image takes the index of the entry nearest to black; of two as
// near the lower wins.
TEST_F(FillOp, PaletteNearestBlack) {
    struct Palette {
        const char* what;
        std::vector<std::int32_t> entries;
        int want;
    };
    // In the first palette entry 2, with 3, 4, 2, is darkest. In the second, entries 1, 2 and 3
    // each lie 5 away from black on a single channel, so the lowest of them, 1, must be chosen.
    const Palette palettes[] = {
        {"the darkest entry", {255, 255, 255, 90, 10, 10, 3, 4, 2, 40, 40, 40}, 2},
        {"a tie goes low", {200, 0, 0, 0, 0, 5, 5, 0, 0, 0, 0, 5}, 1},
    };
    for (const Palette& p : palettes) {
        SCOPED_TRACE(p.what);
        Image img(8, QENG_INTERLEAVE_SCANLINE, 5, 2, false, true);
        QEngColormap* cm = QEngAllocColormap();
        ASSERT_NE(cm, nullptr);
        // The entries are triples, so twelve numbers make four colours, and the winner's position
        // among those triples is the sample value the fill has to write.
        ASSERT_EQ(QEngSetColormapData(cm, int(p.entries.size() / 3), 3, nullptr, "rgbLinear", p.entries.data(), 1), 1);
        ASSERT_EQ(QEngSaveColormap(img.get(), cm), 1);
        // The colormap object is released before the run, so the operation has only what was saved
        // with the header to work from.
        cm->free(cm);
        const Outcome r =
            optest::run(optest::Op("fill", optest::Args().raw(held_arg<int>("window:wi", {1, 0, 3, 1}))),
                        optest::Input{img.get(), Bytes(10, 9)}, 0);
        ASSERT_TRUE(r.ok()) << r.message;
        const auto w = static_cast<unsigned char>(p.want);
        EXPECT_EQ(r.rows(), (Bytes{9, w, w, w, 9, 9, 9, 9, 9, 9}));
    }
}

// An INFO record per rectangle: "fwindow" by default, or the field "fieldname_fwindow"
// names; the image waits until the records have ended.
TEST_F(FillOp, RectanglesOfInfoRecords) {
    constexpr unsigned width = 37, lines = 9;
    const std::vector<std::vector<double>> records = {{0.1, 0.1, 0.3, 0.3}, {0.6, 0.5, 0.2, 0.4}, {0.0, 0.8, 1.0, 0.2}};
    for (const char* field : {"fwindow", "box"}) {
        for (bool outside : {false, true}) {
            SCOPED_TRACE(std::string(field) + (outside ? ", outside" : ""));
            const std::string spec = std::string(field) + ":4f";
            // The field follows an 8-byte label, so the rectangle starts at offset 8 of a 40-byte
            // record and reading from the start of the record would give wrong numbers. The text
            // is kept in a named string because info_header is handed its c_str().
            optest::HeaderPtr info = optest::info_header({"label:8c", spec.c_str()}, 8 + 32);
            info->dims[1] = unsigned(records.size());
            Bytes rows;
            for (const auto& r : records) {
                // The label bytes are filled with 'x' and the four doubles are copied in behind
                // them with memcpy, since a byte buffer promises no alignment for a double.
                Bytes rec(40, 'x');
                std::memcpy(rec.data() + 8, r.data(), 32);
                rows.insert(rows.end(), rec.begin(), rec.end());
            }
            Image img(8, QENG_INTERLEAVE_PIXEL, width, lines, false);
            Fill f{"records", {7, 8, 9}};
            f.outside = outside;
            optest::Case c = case_of(f, img, 8, random_rows(optest::line_bytes(img.h) * lines, 5));
            std::vector<long> thousandths;
            // Adding 0.5 before the cut to long guards against products that land just below the
            // whole number: 0.3 must become 300 and not 299.
            for (const auto& r : records)
                for (double v : r) thousandths.push_back(long(v * 1000 + 0.5));
            c.set("records", thousandths);
            c = judged({c})[0];
            optest::Args a = args_of(f);
            // The argument is given only for the renamed field, so the "fwindow" runs show that
            // the default name is found without it.
            if (std::string(field) != "fwindow") a.text("fieldname_fwindow:s", field);
            // The image and the INFO object are tried in either order, so the operation must tell
            // them apart by their headers and not by their position. The list is rebuilt on each
            // pass because the swap changes it.
            for (bool info_first : {true, false}) {
                std::vector<optest::Input> in = {optest::Input{img.get(), c.bytes("in")}, optest::Input{info.get(), rows, 40}};
                if (info_first) std::swap(in[0], in[1]);
                optest::expect_feeds(optest::Op("fill", a), in, [&](const Outcome& r) {
                    EXPECT_EQ(optest::first_difference(r.rows(), c.bytes("out")), "");
                });
            }
        }
    }
    // Records without the field leave the argument window alone to apply.
    optest::HeaderPtr info = optest::info_header({"other:4f"}, 32);
    // No window is given here, so the whole image is the region to fill, and the first sample
    // turning from 0 to 1 shows that the fill still happened.
    Image img(8, QENG_INTERLEAVE_SCANLINE, 4, 2, false);
    const Outcome r = optest::run(optest::Op("fill", optest::Args().ints("colors:#i", {1})),
                                  {optest::Input{img.get(), Bytes(optest::line_bytes(img.h) * 2, 0)},
                                   optest::Input{info.get(), Bytes(32, 0), 32}},
                                  0);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(r.rows().size(), optest::line_bytes(img.h) * 2);
    EXPECT_EQ(r.rows()[0], 1);
}

// Two images in one stream through one state: the second is filled from its first line
// again, the INFO rectangles kept.
TEST_F(FillOp, TheNextImageIsFilledAgain) {
    Image img(8, QENG_INTERLEAVE_SCANLINE, 6, 4, false);
    const std::size_t line = optest::line_bytes(img.h);
    optest::HeaderPtr info = optest::info_header({"fwindow:4f"}, 32);
    Bytes rec(32);
    const double v[4] = {0.5, 0.5, 0.5, 0.5};
    std::memcpy(rec.data(), v, 32);
    for (bool with_info : {false, true}) {
        SCOPED_TRACE(with_info ? "INFO rectangles" : "the argument window");
        const optest::Args a = optest::Args().ints("colors:#i", {5}).raw(held_arg<int>("window:wi", {1, 1, 2, 2}));
        std::vector<optest::Input> alone = {optest::Input{img.get(), Bytes(line * 4, 0)}};
        if (with_info) alone.push_back(optest::Input{info.get(), rec, 32});
        // A separate run on a single image gives the reference; the two-image run must then
        // produce these rows twice over.
        const Outcome once = optest::run(optest::Op("fill", a), alone, 0);
        ASSERT_TRUE(once.ok()) << once.message;
        // The engine is called directly here because both images have to pass through one state.
        // The header list ends with a null pointer, and the argument words end with QENG_ARGV_END.
        std::vector<QEngHeaderStruct*> headers = {img.get()};
        if (with_info) headers.push_back(info.get());
        headers.push_back(nullptr);
        optest::Words w = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(headers.data()), 0};
        const optest::Words entries = a.words();
        w.insert(w.end(), entries.begin(), entries.end());
        w.push_back(QENG_ARGV_END);
        QEngState* st = nullptr;
        ASSERT_EQ(QEngCallInitByName("fill", w.data(), &st), 1);
        Bytes got;
        for (int k = 0; k < 2; ++k) {
            // A fresh buffer of zeros for each image, so that the second cannot pass on samples
            // the first one had already filled. It lives for one turn of the loop, so the output
            // is copied out within that turn.
            Bytes rows(line * 4, 0);
            QEngChunk& in = *st->inChunks[0];
            in = QEngChunk{};
            in.data = rows.data();
            in.bytes = int(rows.size());
            in.lines = 4;
            // The first image closes with the end-of-image flag, which keeps the stream open, and
            // the second with the last-chunk flag. The INFO input below follows the same pattern,
            // so both streams end together.
            in.flags = k == 1 ? QENG_CHUNK_LAST : QENG_CHUNK_END_IMAGE;
            if (with_info) {
                QEngChunk& r = *st->inChunks[1];
                r = QEngChunk{};
                r.data = rec.data();
                r.bytes = 32;
                r.lines = 1;
                r.flags = k == 1 ? QENG_CHUNK_LAST : QENG_CHUNK_END_IMAGE;
            }
            ASSERT_EQ(QEngCallProcess(st), 1) << QEngGetErrorMsg(st);
            const QEngChunk& o = *st->outChunks[0];
            // The output data pointer may be null after a call; such a chunk adds nothing to the
            // collected rows.
            if (o.data != nullptr) got.insert(got.end(), o.data, o.data + o.bytes);
        }
        QEngCallEnd(st);
        Bytes want = once.rows();
        want.insert(want.end(), once.rows().begin(), once.rows().end());
        EXPECT_EQ(optest::first_difference(got, want), "");
    }
}

TEST_F(FillOp, Refusals) {
    Image img(8, QENG_INTERLEAVE_SCANLINE, 8, 3, false);
    optest::HeaderPtr info = optest::info_header({"fwindow:4i"}, 16);
    optest::HeaderPtr info2 = optest::info_header({"fwindow:4f"}, 32);
    // These are plain copies of the image's header with one property changed. Their list pointer
    // is cleared because the list belongs to img, which frees it.
    QEngGenericHeader packed = img.h;
    packed.rest = nullptr;
    packed.compression = 1;
    QEngGenericHeader deep = optest::raster(32, 1, 8, 3);
    QEngGenericHeader flat = img.h;
    flat.rest = nullptr;
    flat.dimCount = 1;
    struct Refusal {
        const char* what;
        optest::Args args;
        std::vector<QEngHeaderStruct*> headers;
        const char* message;
    };
    const Refusal cases[] = {
        {"window and fwindow",
         optest::Args().raw(held_arg<int>("window:wi", {0, 0, 1, 1})).raw(held_arg<double>("fwindow:wf", {0, 0, .5, .5})),
         {img.get()}, "QE-02: Can't specify both window and fwindow."},
        {"a negative fractional width", optest::Args().raw(held_arg<double>("fwindow:wf", {0.1, 0.1, -0.2, 0.5})),
         {img.get()}, "QE-02: Bad fwindow given."},
        {"compressed", {}, {optest::hs(packed)}, "QE-04: Needs uncompressed image"},
        {"32 bits", {}, {optest::hs(deep)}, "QE-04: Image must have a bit depth of 1,2,4,8 or 16 bits."},
        {"one dimension", {}, {optest::hs(flat)}, "QE-04: Expected two-dimensional image"},
        {"three inputs", {}, {img.get(), img.get(), info2.get()}, "QE-120: Requires one input header, or two with info object."},
        {"two images", {}, {img.get(), img.get()}, "QE-04: One of the inputs must be an INFO type"},
        {"a window field of integers", {}, {img.get(), info.get()}, "QE-04: Error parsing window field, should be 4 doubles."},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<optest::Input> in;
        // The inputs carry no rows, because these refusals must come from the headers and
        // arguments at init, before any data is asked for.
        for (QEngHeaderStruct* h : c.headers) in.push_back(optest::Input{h, {}});
        const Outcome r = optest::run(optest::Op("fill", c.args), in, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
    // A record whose fractional window has a negative width stops the run.
    Bytes bad(32);
    // The same negative width that is refused at init as an argument can only be seen here once
    // the record arrives, so init passes and the process call fails with the same message.
    const double v[4] = {0.1, 0.1, -0.5, 0.2};
    std::memcpy(bad.data(), v, 32);
    const Outcome r = optest::run(optest::Op("fill"), {optest::Input{img.get(), Bytes(24, 0)}, optest::Input{info2.get(), bad, 32}}, 0);
    EXPECT_EQ(r.process, 0);
    EXPECT_EQ(r.message, "QE-02: Bad fwindow given.");
}

// The chain runner prints an operation's refusal on the standard error stream.
TEST(FillChain, RefusalOnStandardError) {
    testsupport::TempDir dir;
    std::string err;
    // The shell joins standard error to standard output, so the message lands in the captured
    // text; a nonzero exit status is required as well.
    EXPECT_NE(testsupport::run(std::string(QERUN_PATH) + " pattern -constant 9 -bits 32 -dimensions 4 4 : fill -noauto 2>&1",
                               &err),
              0);
    EXPECT_NE(err.find("QE-04: Image must have a bit depth of 1,2,4,8 or 16 bits."), std::string::npos) << err;
    EXPECT_NE(testsupport::run(std::string(QERUN_PATH) + " pattern -constant 9 -dimensions 4 4 : fill -window 0 0 1 1 -fwindow 0 0 1 1 2>&1", &err), 0);
    EXPECT_NE(err.find("QE-02: Can't specify both window and fwindow."), std::string::npos) << err;
}

// Rows stored bottom to top, as modheader labels them: window 0 0 8 2 is the two rows
// stored last, judged in the TIFF the chain writes.
TEST(FillChain, BottomUpRowsThroughModheader) {
    testsupport::TempDir dir;
    const std::string tif = (dir / "o.tif").string();
    std::string err;
    ASSERT_EQ(testsupport::run(std::string(QERUN_PATH) +
                                   " pattern -constant 0 -dimensions 8 6 : modheader -modify Raster:orientation:LRBT : fill "
                                   "-window 0 0 8 2 -colors 255 : writetif -rawcolor -filename " + tif + " 2>&1",
                               &err),
              0)
        << err;
    std::string verdict;
    // The script exits with 0 only if stored rows 0 to 3 are still 0 and rows 4 and 5 hold 255:
    // with six rows stored bottom first, the top two of the picture come last.
    EXPECT_EQ(testsupport::run(testsupport::python() + " -c \"import sys, tifffile; a = tifffile.imread('" + tif +
                                   "'); sys.exit(0 if (a[:4] == 0).all() and (a[4:] == 255).all() else 1)\" 2>&1",
                               &verdict),
              0)
        << verdict;
}

TEST(FillSpans, CopiesTouchOnlyTheirBits) {
    const unsigned char source[] = {0xFF, 0xFF, 0xFF};
    unsigned char line[] = {0x00, 0x00, 0x00};
    // Ten bits starting at bit 3 are the low five of byte 0 and the high five of byte 1, hence
    // 0x1F and 0xF8; the three bits before them and those after must stay 0.
    imgforge::render::copyBitSpan(3, line, source, 10);
    EXPECT_EQ(line[0], 0x1F);
    EXPECT_EQ(line[1], 0xF8);
    EXPECT_EQ(line[2], 0x00);
    const unsigned char mask[] = {0xAA, 0xAA};
    unsigned char masked[] = {0x00, 0x00, 0xFF};
    // Eight bits starting at bit 4, with every second mask bit set, take 1010 from the source in
    // each half: 0x0A, then 0xA0. The last byte starts as 0xFF to show that nothing is cleared
    // past the span.
    imgforge::render::copyMaskedBitSpan(source, 4, masked, mask, 8);
    EXPECT_EQ(masked[0], 0x0A);
    EXPECT_EQ(masked[1], 0xA0);
    EXPECT_EQ(masked[2], 0xFF);
}

// Rows many periods long (a period is eight pixels below a byte a sample): every sample
// packed where it belongs, the bits past the last sample clear and the bytes past the row
// untouched.
TEST(FillSpans, PatternRowsOfManyPeriods) {
    // Several values are wider than the sample, so the row must keep only their low bits: 0x1234F
    // becomes 0x234F at 16 bits and 0xF at 4.
    const std::uint32_t values[] = {0x1234F, 0x2C, 0x7, 0xFFFF9, 0x10};
    for (int bits : {1, 2, 4, 8, 16})
        for (int samples : {1, 3, 5})
            for (int pixels : {1, 7, 8, 9, 41, 130}) {
                SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(samples) + " samples, " +
                             std::to_string(pixels) + " pixels");
                // The row size is rounded up to whole bytes: 3 samples of 2 bits over 7 pixels
                // make 42 bits, so 6 bytes. The three extra bytes of 0xA5 behind the row reveal a
                // write past its end.
                const std::size_t count = std::size_t(samples) * std::size_t(pixels),
                                  bytes = (count * std::size_t(bits) + 7) / 8;
                Bytes got(bytes + 3, 0xA5);
                ASSERT_EQ(imgforge::fillPatternRow(samples, pixels, bits, values, got.data()), 1);
                Bytes want(bytes + 3, 0xA5);
                std::fill(want.begin(), want.begin() + std::ptrdiff_t(bytes), 0);
                for (std::size_t k = 0; k < count; ++k) {
                    const std::uint32_t v = values[k % std::size_t(samples)] & ((1u << bits) - 1);
                    // Samples of 16 bits are stored in the machine's own byte order, so they are
                    // copied whole and skip the bit loop, which would set the high byte first.
                    if (bits == 16) {
                        const auto w = std::uint16_t(v);
                        std::memcpy(want.data() + 2 * k, &w, 2);
                        continue;
                    }
                    // Sets the bits one by one, highest first: at 4 bits, bit 1 of sample 3 is bit
                    // 13 of the row, which is 0x04 in byte 1.
                    for (int b = 0; b < bits; ++b)
                        if ((v >> (bits - 1 - b)) & 1u) {
                            const std::size_t at = k * std::size_t(bits) + std::size_t(b);
                            want[at / 8] = static_cast<unsigned char>(want[at / 8] | (0x80u >> (at % 8)));
                        }
                }
                EXPECT_EQ(got, want);
            }
}

TEST_F(FillOp, EveryAllocationFailure) {
    // Thirteen pixels of five 4-bit samples take 260 bits, so the rows end inside a byte. Two
    // colours on two separations leave the other samples alone, and the second walk adds an INFO
    // input so that the allocations made for records are covered too.
    Image img(4, QENG_INTERLEAVE_PIXEL, 13, 5, false);
    const optest::Args a = optest::Args().ints("colors:#i", {1, 2}).ints("separations:#i", {1, 2});
    optest::walk_allocations(optest::Op("fill", a), {optest::Input{img.get(), Bytes(optest::line_bytes(img.h) * 5, 3)}}, 2);
    optest::HeaderPtr info = optest::info_header({"fwindow:4f"}, 32);
    Bytes rec(32);
    const double v[4] = {0.1, 0.1, 0.5, 0.5};
    std::memcpy(rec.data(), v, 32);
    optest::walk_allocations(optest::Op("fill", a),
                             {optest::Input{img.get(), Bytes(optest::line_bytes(img.h) * 5, 3)}, optest::Input{info.get(), rec, 32}}, 0);
}

}  // namespace
