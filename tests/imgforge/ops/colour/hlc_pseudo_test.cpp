// hlc and pseudo run by name through the operation test kit. hlc: the worked pixels of
// both methods, the NumPy model of hlc_model.py over a 64^3 grid (several highlight
// colours, RGB and two separations, one-column windows) in every feed, the refusals.
// pseudo: the two record sets from a file and inline, the map saved in the output header,
// the refusals.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "edit_testing.h"
#include "optest.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;

// The list is built on the first call and kept for the rest of the process, so later callers get a
// reference to the same cases and don't load the model again.
const std::vector<optest::Case>& hlc_cases() {
    static const std::vector<optest::Case> cases = optest::model_cases("tests/imgforge/ops/colour/hlc_model.py");
    return cases;
}

// Holds an 8-bit, scanline-interleaved header for one test input and releases h.rest when it goes
// out of scope. Copying is deleted because two copies would free the same h.rest. The pointer from
// get() lasts only as long as the Image, so tables that store it must be used while the Image is
// alive.
struct Image {
    QEngGenericHeader h{};
    Image(unsigned parts, unsigned width, unsigned lines, int photometry = QENG_COLOR_RGB_LINEAR, unsigned mask = 0) {
        h = optest::raster(8, parts, width, lines, QENG_INTERLEAVE_SCANLINE);
        // Mask parts come on top of the image parts, so the bit depth is set for parts + mask
        // channels: an RGB image with one mask fills four entries. This has to happen before the
        // byte counts are filled in.
        h.maskParts = mask;
        for (unsigned p = 0; p < parts + mask; ++p) h.bitsPerSample[p] = 8;
        h.photometry = photometry;
        // A non-fatal EXPECT is needed here, as the ASSERT macros return from the function and
        // can't be used in a constructor. After a failure the object still exists and the test
        // goes on.
        EXPECT_GT(QEngHeaderFillInBytes(get()), 0);
    }
    ~Image() { QEHdrFree(h.rest); }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    QEngHeaderStruct* get() { return optest::hs(h); }
};

// An empty rgb or window leaves that argument out altogether, so the operation runs with its own
// default instead of an explicit value. The flags are likewise added only when true.
optest::Op hlc(std::vector<int> rgb, bool presentation, bool hlcout, std::vector<int> window = {}) {
    optest::Args a;
    if (!rgb.empty()) a.ints("hlrgb:iii", rgb);
    if (presentation) a.flag("presentation:");
    if (hlcout) a.flag("hlcout:");
    if (!window.empty()) a.raw(edittest::window_arg(window));
    return optest::Op("hlc", a);
}

// Pixels as planes: R of every pixel, then G, then B.
Bytes planes(const std::vector<std::vector<int>>& pixels, unsigned parts = 3) {
    // For an image one line high this layout equals scanline interleaving. With two parts, {{1,
    // 255}, {255, 128}} becomes 1, 255, 255, 128: the first part of both pixels, then the second.
    // Each pixel must supply at least `parts` values.
    Bytes b(pixels.size() * parts);
    for (std::size_t x = 0; x < pixels.size(); ++x)
        for (unsigned p = 0; p < parts; ++p) b[p * pixels.size() + x] = static_cast<unsigned char>(pixels[x][p]);
    return b;
}

class Hlc : public optest::EngineTest {};

TEST_F(Hlc, WorkedPixels) {
    struct Worked {
        const char* what;
        bool presentation, hlcout;
        std::vector<std::vector<int>> in, out;
    };
    // With hlcout each expected pixel has two values instead of three. Grey 128 gives {255, 128},
    // its level in the second part and 255 in the first, while pure red gives {1, 255}.
    const Worked cases[] = {
        {"pictorial: red, grey, green", false, false,
         {{255, 0, 0}, {128, 128, 128}, {0, 255, 0}},
         {{255, 1, 1}, {128, 128, 128}, {174, 174, 174}}},
        {"pictorial hlcout: red, grey 128", false, true, {{255, 0, 0}, {128, 128, 128}}, {{1, 255}, {255, 128}}},
        {"presentation: red, green, blue, grey", true, false,
         {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {77, 77, 77}},
         {{255, 0, 0}, {255, 192, 192}, {65, 0, 0}, {77, 77, 77}}},
        {"presentation hlcout: grey", true, true, {{77, 77, 77}}, {{255, 77}}},
    };
    for (const Worked& c : cases) {
        SCOPED_TRACE(c.what);
        // The width follows from the number of listed pixels and the height is one line, which
        // lets planes() produce the rows directly.
        Image in(3, unsigned(c.in.size()), 1);
        const Outcome r = optest::run(hlc({}, c.presentation, c.hlcout), optest::Input{in.get(), planes(c.in)}, 0);
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_EQ(r.rows(), planes(c.out, c.hlcout ? 2 : 3));
        EXPECT_EQ(r.header().imageParts, c.hlcout ? 2u : 3u);
        EXPECT_EQ(r.header().photometry, c.hlcout ? QENG_COLOR_MULTI_PART : QENG_COLOR_RGB_LINEAR);
    }
}

TEST_F(Hlc, AgainstNumPyModelOverTheGrid) {
    const auto& cases = hlc_cases();
    // A fatal check on the count, since an empty or shortened list would otherwise let the loop
    // below pass with little or nothing compared.
    ASSERT_EQ(cases.size(), 18u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        Image in(3, unsigned(c.number("width")), unsigned(c.number("lines")));
        // A case without a window yields an empty vector, which both drops the argument in hlc()
        // and selects the whole-grid branch below.
        const auto window = c.has("window") ? edittest::ints(c.numbers("window")) : std::vector<int>{};
        const optest::Op op =
            hlc(edittest::ints(c.numbers("hlrgb")), c.at("method") == "presentation", c.number("hlcout") != 0, window);
        // Every feed on the windowed cases; the whole grids in one feed and in 7 lines.
        if (!window.empty()) {
            optest::expect_feeds(op, {optest::Input{in.get(), c.bytes("in")}}, c.bytes("out"));
            continue;
        }
        for (std::size_t feed : {std::size_t(0), std::size_t(7)}) {
            const Outcome r = optest::run(op, optest::Input{in.get(), c.bytes("in")}, feed);
            ASSERT_TRUE(r.ok()) << r.message;
            // An empty string means the bytes agree; otherwise the failure shows the text
            // describing the difference rather than two complete buffers.
            EXPECT_EQ(optest::first_difference(r.rows(), c.bytes("out")), "") << optest::feed_name(feed);
        }
    }
}

TEST_F(Hlc, InitMessages) {
    Image rgb(3, 4, 2), grey(1, 4, 2, QENG_COLOR_GRAY_LINEAR), masked(3, 4, 2, QENG_COLOR_RGB_LINEAR, 1);
    // The hlc() helper can only add the integer window, so the fractional one is appended by hand
    // to get both into one operation.
    optest::Op both = hlc({}, false, false, {0, 0, 2, 2});
    both.args.raw(edittest::window_arg<double>("fwindow:wf", {0, 0, 0.5, 0.5}));
    struct Refusal {
        const char* what;
        optest::Op op;
        QEngHeaderStruct* input;
        const char* message;
    };
    const Refusal cases[] = {
        {"both windows", both, rgb.get(), "QE-06: Cannot specify both window and fwidow."},
        {"presentation with a grey highlight", hlc({90, 90, 90}, true, false), rgb.get(),
         "QE-02: The presentation method needs a highlight colour with a hue"},
        {"hlcout with a mask part", hlc({}, false, true), masked.get(), "QE-04: hlcout takes no mask or extra parts"},
        {"one image part", hlc({}, false, false), grey.get(),
         "QE-04: Image must have three image parts (red, green and blue)"},
        {"no input", hlc({}, false, false), nullptr, "QE-120: Requires only one input header."},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<optest::Input> inputs;
        // A null input stands for an empty input list, not for an input with a null header. The
        // pixel data stays empty because these runs are expected to end at initialisation.
        if (c.input != nullptr) inputs.push_back(optest::Input{c.input, {}});
        const Outcome r = optest::run(c.op, inputs, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
    // A grey highlight is sound for the pictorial method: it gives no amount.
    const Outcome r = optest::run(hlc({90, 90, 90}, false, false), optest::Input{rgb.get(), planes({{255, 0, 0}, {1, 2, 3}, {0, 0, 0}, {9, 9, 9}})}, 0);
    // This is the same {90, 90, 90} that the table above expects the presentation method to
    // refuse. Only acceptance is checked here, not the resulting pixels.
    EXPECT_TRUE(r.ok()) << r.message;
    // The pictorial method with a mask part carries the mask unchanged.
    Image m(3, 2, 1, QENG_COLOR_RGB_LINEAR, 1);
    const Outcome carried = optest::run(hlc({}, false, false), optest::Input{m.get(), planes({{255, 0, 0, 7}, {1, 1, 1, 200}}, 4)}, 0);
    ASSERT_TRUE(carried.ok()) << carried.message;
    // The fourth value of each pixel is the mask: 7 and 200 come back as they went in, while red
    // still turns into 255, 1, 1 as in the worked pixels.
    EXPECT_EQ(carried.rows(), planes({{255, 1, 1, 7}, {1, 1, 1, 200}}, 4));
}

class Pseudo : public optest::EngineTest {};

// The map pseudo saves in its output header, entry after entry.
std::vector<int> saved_map(const Outcome& r) {
    QEngColormap* cm = nullptr;
    std::vector<int> values;
    // A failed load returns an empty vector, which can't equal the 768 values of expected_map, so
    // the caller's comparison reports it.
    if (QEngLoadColormap(r.outputs.at(0).copy.get(), &cm) != 1) return values;
    int entries = 0, channels = 0;
    const int32_t* v = nullptr;
    QEngGetColormapData(cm, &entries, &channels, nullptr, nullptr, &v, nullptr);
    // The values are copied out before the map is released, so the result doesn't depend on the
    // map's memory.
    values.assign(v, v + entries * channels);
    cm->free(cm);
    return values;
}

std::vector<int> expected_map(const std::vector<std::vector<int>>& ranges) {
    // ranges: {first, last, r, g, b}; entries outside every range are black.
    std::vector<int> m(256 * 3, 0);
    // Both ends of a range are inclusive. {1, 127, 0, 255, 0} writes 0, 255, 0 into entries 1 to
    // 127, that is m[3] to m[383]. Where ranges overlap, the later one wins.
    for (const auto& r : ranges)
        for (int i = r[0]; i <= r[1]; ++i)
            for (int c = 0; c < 3; ++c) m[std::size_t(i) * 3 + std::size_t(c)] = r[2 + c];
    return m;
}

TEST_F(Pseudo, RecordSetsFromAFileAndInline) {
    testsupport::TempDir dir;
    struct Set {
        const char* what;
        std::string file;
        std::vector<int> inline_records;
        std::vector<int> map_ranges_flat;
        std::vector<std::vector<int>> ranges;
    };
    // A record is a level followed by its red, green and blue, and colours the entries from just
    // after the next lower level up to its own. Levels 0, 127 and 255 thus give 0, 1 to 127 and
    // 128 to 255, whatever their order. In the second file the record after the malformed line has
    // no effect: entries 0 to 5 stay white, and those above 100 are black.
    const Set sets[] = {
        {"blue, green, red (records out of order)", "255 255 0 0\n0 0 0 255\n127 0 255 0\n", {255, 255, 0, 0, 0, 0, 0, 255, 127, 0, 255, 0},
         {}, {{0, 0, 0, 0, 255}, {1, 127, 0, 255, 0}, {128, 255, 255, 0, 0}}},
        {"one white record", "100 255 255 255\nnot a record\n5 1 2 3\n", {100, 255, 255, 255}, {},
         {{0, 100, 255, 255, 255}}},
    };
    Image in(1, 5, 2, QENG_COLOR_GRAY_LINEAR);
    const Bytes rows = {0, 1, 127, 128, 255, 100, 101, 3, 4, 5};
    optest::RunOptions keep;
    // saved_map() reads the header copy kept in the outcome, so the run has to be told to keep
    // one.
    keep.copy_headers = true;
    for (const Set& s : sets) {
        SCOPED_TRACE(s.what);
        const std::string path = (dir / "colors.txt").string();
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the operation opens the file. Opening it also truncates what the previous set
        // wrote.
        std::ofstream(path) << s.file;
        for (bool from_file : {true, false}) {
            optest::Args a;
            if (from_file) {
                a.text("file:s", path);
            } else {
                // Four numbers make one record, so 12 values are announced as 3 levels.
                a.ints("colors:#i", s.inline_records).ints("levels:i", {int(s.inline_records.size() / 4)});
            }
            const Outcome r = optest::run(optest::Op("pseudo", a), optest::Input{in.get(), rows}, 0, keep);
            ASSERT_TRUE(r.ok()) << r.message;
            EXPECT_EQ(r.rows(), rows);  // the pixels pass untouched
            EXPECT_EQ(r.header().photometry, QENG_COLOR_BUILD_MAP);
            EXPECT_EQ(saved_map(r), expected_map(s.ranges)) << (from_file ? "file" : "inline");
        }
    }
}

TEST_F(Pseudo, InitMessages) {
    Image grey(1, 4, 2, QENG_COLOR_GRAY_LINEAR), rgb(3, 4, 2);
    struct Refusal {
        const char* what;
        optest::Args args;
        QEngHeaderStruct* input;
        const char* message;
    };
    // The RGB case passes a valid record, leaving the photometry as the reason for refusal. The
    // case without input also has no records, so its message shows that the input count is
    // reported ahead of the missing mapping.
    const Refusal cases[] = {
        {"rgbLinear input", optest::Args().ints("colors:#i", {0, 1, 2, 3}).ints("levels:i", {1}), rgb.get(),
         "QE-09: Input image must be gray color"},
        {"no records", {}, grey.get(), "QE-02: pseudo: No color mapping defined"},
        {"a missing file", optest::Args().text("file:s", "/nonexistent/colors.txt"), grey.get(),
         "QE-02: pseudo: unable to load colors file </nonexistent/colors.txt>"},
        {"no input", {}, nullptr, "QE-120: Requires only one input header."},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<optest::Input> inputs;
        if (c.input != nullptr) inputs.push_back(optest::Input{c.input, {}});
        const Outcome r = optest::run(optest::Op("pseudo", c.args), inputs, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
}

}  // namespace
