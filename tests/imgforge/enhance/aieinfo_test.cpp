// The automatic enhancement analysis: its entry and log against the NumPy model on
// generated pages, the cases that pin the analyses down, and its refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/memory.h"
#include "optest.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_hdrmgr.h"
#include "qeng_io.h"
#include "qi_curves.h"
#include "qi_filter.h"
#include "qi_image.h"
#include "qi_toolkit.h"

namespace {

using optest::Bytes;
using optest::Outcome;

// A page held pixel-interleaved: ch samples, then the mask when there is one.
struct Page {
    // ch counts the colour samples alone, so a masked page still says 3 here. Zero sizes with an
    // empty pix are what djpeg_page returns for an absent corpus file, and the corpus tests skip
    // on pix.empty().
    int w = 0, h = 0, ch = 3;
    bool mask = false;
    Bytes pix;
    // Samples per pixel in pix, mask included: 3 for plain RGB, 4 for RGB with a mask.
    int stride() const { return ch + (mask ? 1 : 0); }
    // Rows are packed without padding and nothing is checked against the size. In an RGB page 16
    // wide, pixel (5, 2) channel 1 is byte (2 * 16 + 5) * 3 + 1 = 112. With a mask, c == ch
    // addresses the mask sample.
    unsigned char& at(int x, int y, int c) { return pix[std::size_t((y * w + x) * stride() + c)]; }
};

// The samples start at zero, and so does the mask when there is one, so a caller has to write mask
// values itself.
Page make_page(int w, int h, int ch, bool mask) {
    Page p;
    p.w = w;
    p.h = h;
    p.ch = ch;
    p.mask = mask;
    p.pix.assign(std::size_t(w * h * p.stride()), 0);
    return p;
}

// Builds a page by asking value(x, y, c) for each sample. The result is narrowed to a byte, so a
// formula has to stay within 0..255 or it wraps. The page has no mask: tests that want one build
// four channels and then set ch = 3 and mask = true, which leaves the stride at 4 and the bytes
// where they were.
template <class F>
Page page_of(int w, int h, int ch, F value) {
    Page p = make_page(w, h, ch, false);
    // The order of the calls matters to callers that draw from a random generator: row, column,
    // channel. Another nesting would give the same seed a different page.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < ch; ++c) p.at(x, y, c) = static_cast<unsigned char>(value(x, y, c));
    return p;
}

// What one run left behind. The log is already copied out of the stream, and entry() hands back
// its own Bytes, so both outlive the run.
struct AieRun {
    Outcome outcome;
    std::string log;
    Bytes entry() const { return outcome.rows(); }
};

// Fixture that runs one page through the operation and through the Python scripts and lets the
// tests compare the two. GoogleTest builds a new fixture for each test, so fixed names such as
// model.cases can be reused: within a test a later call overwrites the earlier file after its
// answer has been read.
class AieInfo : public optest::EngineTest {
protected:
    testsupport::TempDir dir;

    // aie_effect.py's work on a page: altered by kind, or judged with a record.
    optest::Case effect(const Page& p, const std::string& kind, const Bytes* record) {
        // An empty kind means judging: the case is then named "judge" and carries no "kind" entry,
        // and record holds the entry whose curves are to be judged. If the script fails the answer
        // is an empty Case, which is why callers look for "out" or "range1" before reading values.
        optest::Case c;
        c.set("name", kind.empty() ? "judge" : kind);
        c.set("width", long(p.w));
        c.set("height", long(p.h));
        c.set("channels", long(p.ch));
        if (!kind.empty()) c.set("kind", kind);
        c.put("in", p.pix);
        if (record) c.put("record", *record);
        optest::write_cases(dir / "effect.cases", {c});
        if (!optest::run_model(optest::model_path("tests/imgforge/enhance/aie_effect.py"),
                               (dir / "effect.cases").string() + " " + (dir / "effect.out").string()))
            return {};
        std::vector<optest::Case> out = optest::read_cases(dir / "effect.out");
        EXPECT_EQ(out.size(), 1u);
        return out.empty() ? optest::Case{} : out[0];
    }

    // Gives each configuration a file of its own. The counter is static, so names go on across
    // tests (aie0.dat, aie1.dat, ...) and a path kept from an earlier call still holds its text
    // after later ones. The temporary stream is closed at the end of its statement, so the text is
    // on disk before the path is returned.
    std::string write_config(const std::string& text) {
        static int count = 0;
        const std::string path = (dir / ("aie" + std::to_string(count++) + ".dat")).string();
        std::ofstream(path) << text;
        return path;
    }

    // A contrast override file of the identity.
    std::string identity_file() {
        // One value on each of 256 lines, so it fits the runs that keep a 256-entry table. Tests
        // load it as "contrast" to take the analysed contrast curve out of the tile curves.
        const std::string path = (dir / "identity.txt").string();
        std::ofstream f(path);
        for (int i = 0; i < 256; ++i) f << i << "\n";
        return path;
    }

    // Runs the page through aieinfo (pixel- or scanline-interleaved) with args, fed lines at a time.
    AieRun run(const Page& p, optest::Args args, bool pixel = true, std::size_t feed = 0) {
        // The raster is declared with colour and mask parts together; the two counts are then set
        // apart in the header below.
        const unsigned parts = unsigned(p.stride());
        QEngGenericHeader h = optest::raster(8, parts, unsigned(p.w), unsigned(p.h),
                                             pixel ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE);
        h.imageParts = unsigned(p.ch);
        h.maskParts = p.mask ? 1 : 0;
        // Whatever is not three channels is declared grey. The two-channel page in Refusals relies
        // on this to reach the check on the number of image parts.
        h.photometry = p.ch == 3 ? QENG_COLOR_RGB_LINEAR : QENG_COLOR_GRAY_LINEAR;
        Bytes rows;
        if (pixel) {
            rows = p.pix;
        } else {
            // Scanline order puts a whole line of one channel before the next channel's line. A
            // row two pixels wide goes from R0 G0 B0 R1 G1 B1 to R0 R1 G0 G1 B0 B1, with a mask
            // line last when there is one.
            for (int y = 0; y < p.h; ++y)
                for (unsigned c = 0; c < parts; ++c)
                    for (int x = 0; x < p.w; ++x) rows.push_back(p.pix[std::size_t((y * p.w + x) * int(parts) + int(c))]);
        }
        char* buf = nullptr;
        std::size_t len = 0;
        // The stream grows its own buffer; buf and len are dependable only after a flush or close,
        // and the buffer then belongs to the caller.
        std::FILE* mem = open_memstream(&buf, &len);
        // args is this function's own copy, so the pointer to the stream, which is dead once the
        // run is over, is not left in the caller's list. Several tests reuse one list for many
        // runs.
        args.raw({reinterpret_cast<QEngWord>("logfptr:v"), reinterpret_cast<QEngWord>(mem), 0});
        AieRun r;
        r.outcome = optest::run(optest::Op("aieinfo", args), optest::Input{optest::hs(h), rows}, feed);
        // Closing comes before the copy because it is what brings buf and len up to date. The free
        // comes after it, since the log is taken from that buffer.
        std::fclose(mem);
        r.log.assign(buf, len);
        std::free(buf);
        return r;
    }

    // The model's entry and log for the page.
    bool model(const Page& p, const std::string& config, const std::string& disable, Bytes& entry, std::string& log) {
        // The model gets the same samples in pixel order whichever way the operation is fed, with
        // an empty configuration or disable list written as "-".
        optest::Case c;
        c.set("name", "page");
        c.set("width", long(p.w));
        c.set("height", long(p.h));
        c.set("channels", long(p.ch));
        c.set("mask", p.mask ? 1L : 0L);
        c.set("config", config.empty() ? "-" : config);
        c.set("disable", disable.empty() ? "-" : disable);
        c.put("in", p.pix);
        optest::write_cases(dir / "model.cases", {c});
        if (!optest::run_model(optest::model_path("tests/imgforge/enhance/aieinfo_model.py"),
                               (dir / "model.cases").string() + " " + (dir / "model.out").string()))
            return false;
        const std::vector<optest::Case> out = optest::read_cases(dir / "model.out");
        // One case went in, so anything but one answer counts as a failed model, and expect_model
        // stops before comparing against empty data.
        if (out.size() != 1) return false;
        entry = out[0].bytes("out");
        const Bytes& text = out[0].bytes("log");
        log.assign(text.begin(), text.end());
        return true;
    }

    // Runs one page with one configuration through the model once and through the operation in
    // both interleavings. An ASSERT in here leaves this helper alone, so a list of calls goes on
    // to its next page and the trace label tells which one failed.
    void expect_model(const Page& p, const std::string& config_text, const std::vector<std::string>& disable,
                      const std::string& label) {
        SCOPED_TRACE(label);
        optest::Args args;
        std::string config, dis;
        if (!config_text.empty()) {
            config = write_config(config_text);
            args.texts("config:#s", {config});
        } else {
            // No test writes none.dat. Naming it keeps the run independent of whatever
            // configuration file the machine may hold, while the model is told that there is none.
            args.texts("config:#s", {(dir / "none.dat").string()});
        }
        // The toolkit's local contrast step has no model: the analyses around it are judged.
        std::vector<std::string> off = disable;
        off.push_back("localcontrast");
        args.texts("disable:#s", off);
        // The operation takes the names as a list, the model as one string: {"sat"} becomes
        // "sat,localcontrast".
        for (const std::string& d : off) dis += (dis.empty() ? "" : ",") + d;
        Bytes want;
        std::string want_log;
        ASSERT_TRUE(model(p, config, dis, want, want_log));
        // Both layouts are held to the same model answer, which also pins them to each other byte
        // for byte.
        for (bool pixel : {true, false}) {
            const AieRun r = run(p, args, pixel);
            ASSERT_TRUE(r.outcome.ok()) << r.outcome.message;
            // first_difference gives an empty text for equal data, so a failure shows where the
            // entries part instead of dumping them.
            EXPECT_EQ(optest::first_difference(r.entry(), want), "") << (pixel ? "pixel" : "scanline");
            EXPECT_EQ(r.log, want_log);
        }
    }
};

// The toolkit's local contrast step declines pages below its smallest judged size; the
// analyses around it are tested on small pages without it.
optest::Args lce_off() {
    optest::Args a;
    a.texts("disable:#s", {"localcontrast"});
    return a;
}

// Reads a double of the entry in the machine's own byte order. Copying the bytes avoids an
// unaligned access. The offset is not checked, so tests assert the run's success or the entry's
// size first.
double f64(const Bytes& e, std::size_t at) {
    double v;
    std::memcpy(&v, e.data() + at, 8);
    return v;
}
int i32(const Bytes& e, std::size_t at) {
    std::int32_t v;
    std::memcpy(&v, e.data() + at, 4);
    return v;
}
// Final curve c of an entry with n values per curve. The curves follow 64 bytes of fixed fields
// and are 4-byte integers one after the other, so with n = 256 curve 0 starts at byte 64, curve 1
// at 1088 and curve 2 at 2112. n must be the table size of the run, or the curves are read across
// their borders.
std::vector<int> curve(const Bytes& e, int c, int n = 256) {
    std::vector<int> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) v[std::size_t(i)] = i32(e, 64 + 4 * std::size_t(c * n + i));
    return v;
}

// The tile curves after the three final curves: h x v curves of n entries, row by row.
std::vector<std::vector<int>> tile_curves(const Bytes& e, int n, int tiles) {
    // The offset is 72 and not 64 because two 4-byte strip counts sit between the final curves and
    // the tiles. With n = 256 tile 0 starts at 72 + 3 * 1024 = 3144 and tile 1 at 4168. An entry
    // written with local contrast disabled by configuration has none of these bytes, so it must
    // not be read this way.
    std::vector<std::vector<int>> out(static_cast<std::size_t>(tiles), std::vector<int>(static_cast<std::size_t>(n)));
    for (int t = 0; t < tiles; ++t)
        for (int i = 0; i < n; ++i) out[std::size_t(t)][std::size_t(i)] = i32(e, 72 + 4 * std::size_t(3 * n + t * n + i));
    return out;
}

// Each page drives the analyses another way: full-range noise, a dark range of 5..100, a light one
// of 150..249, a colour cast, plain grey, a single level, a mask, and one bright pixel. The last
// calls change the table size, the multipliers and the disable list, so the model's handling of
// the settings is compared too.
TEST_F(AieInfo, AgreesWithTheModelOnGeneratedPages) {
    // noise and masked draw from this one generator in turn, so adding or moving a random page
    // changes the ones after it.
    std::mt19937 rng(122);
    std::uniform_int_distribution<int> any(0, 255);
    const Page noise = page_of(37, 23, 3, [&](int, int, int) { return any(rng); });
    const Page dark = page_of(48, 32, 3, [](int x, int y, int c) { return 5 + (x * 95 / 47 + y + c * 3) % 96; });
    const Page light = page_of(40, 30, 3, [](int x, int y, int c) { return 150 + (x * 2 + y + c * 7) % 100; });
    // The cast scales red down and blue up around a green of 30..229. At the top red is 229 * 9 /
    // 10 = 206, while blue would be 251 and is held at 249.
    const Page tint = page_of(40, 30, 3, [](int x, int y, int c) {
        const int v = 30 + (x * 5 + y * 3) % 200;
        return c == 0 ? v * 9 / 10 : c == 2 ? std::min(249, v * 11 / 10) : v;
    });
    const Page grey = page_of(33, 17, 1, [](int x, int y, int) { return 20 + (x * 7 + y * 3) % 180; });
    const Page flat = page_of(16, 8, 3, [](int, int, int) { return 128; });
    // Two pixels in three have mask 255 and the rest 7, not 0, so the page shows how a small but
    // nonzero mask value is counted. The mask samples draw no random numbers.
    Page masked = page_of(30, 20, 4, [&](int x, int y, int c) { return c == 3 ? ((x + y) % 3 ? 255 : 7) : any(rng); });
    masked.ch = 3;
    masked.mask = true;
    // A single bluish pixel (230, 235, 250) above a page that stays within 20..189, so the
    // brightest values come from that pixel alone.
    const Page highlights = page_of(30, 20, 3, [](int x, int y, int c) {
        if (x == 3 && y == 2) return c == 0 ? 230 : c == 1 ? 235 : 250;
        return 20 + (x * 3 + y * 5 + c * 40) % 170;
    });
    expect_model(noise, "", {}, "noise");
    expect_model(dark, "", {}, "dark");
    expect_model(light, "", {}, "light");
    expect_model(tint, "", {}, "tint");
    expect_model(grey, "", {}, "grey");
    expect_model(flat, "", {}, "flat");
    expect_model(masked, "", {}, "masked");
    expect_model(highlights, "", {}, "highlights");
    expect_model(tint, "table_size: 1024\ncolorbalance_mode: yw\ncolorbalance_max_gray_off: -1\n", {}, "yw 1024");
    expect_model(dark, "exposure: 1 1.5\nsaturate_multiplier: 1.5\nsharp_multiplier: 0.5\n", {}, "exposure");
    expect_model(light, "gamma_multiplier: 1.2\nsharp_lut_offset: 40\ncolorbalance_max_white_off: -1\n", {"sat"},
                 "light, no saturation");
    // "e" is the start of both "edge" and "exposure". Operation and model get the same list, so
    // the test pins that they resolve the short name alike.
    expect_model(noise, "", {"e", "exposure", "colorbalance", "contrast"}, "disabled");
}

// Walks the contrast analysis through its branches by page and configuration: grid size,
// smoothing, weights, the fallback when too few tiles are valid, confidence, power and table size.
// The runs at the end check that the special branches were really taken, since agreement alone
// would also hold if neither side reached them.
TEST_F(AieInfo, ContrastAgreesWithTheModel) {
    std::mt19937 rng(123);
    std::uniform_int_distribution<int> any(0, 255);
    // Mostly one grey with texture in a few tiles: a peaked histogram takes the second pass.
    const Page peaked = page_of(64, 48, 1, [&](int x, int y, int) { return x < 16 && y < 24 ? any(rng) : 128 + (x + y) % 3; });
    // A white-point and a black-point tile, both too peaked to be valid.
    const Page points = page_of(48, 48, 1, [&](int x, int y, int) {
        // The top left 12 x 12 block is all 254 and the bottom right one all 1; between them the
        // greys run over 40..189.
        return x < 12 && y < 12 ? 254 : x >= 36 && y >= 36 ? 1 : 40 + (x * 3 + y * 5) % 150;
    });
    const Page colour = page_of(45, 31, 3, [](int x, int y, int c) { return 30 + (x * 4 + y * 2 + c * 11) % 160; });
    // The mask leaves out the right third, columns 20 to 29, as one solid area, unlike the
    // scattered mask of the other model test.
    Page masked = page_of(30, 20, 4, [&](int x, int y, int c) { return c == 3 ? (x < 20 ? 255 : 0) : 60 + (x + y * c) % 90; });
    masked.ch = 3;
    masked.mask = true;
    // page is a reference to one of the locals above, so the table copies no samples but cannot
    // outlive them.
    const struct {
        const Page& page;
        const char* config;
        std::vector<std::string> disable;
        const char* label;
    } cases[] = {
        {peaked, "", {}, "peaked, two passes"},
        {points, "colorbalance_white_weight: 3\ncolorbalance_black_weight: 0.5\n", {}, "white and black tiles"},
        {peaked, "contrast_region: 8 4\ncontrast_average: 0\n", {}, "8 x 4, no smoothing"},
        {colour, "contrast_average: 1\ncontrast_weights: 2 1 1 0.5\n", {}, "average 1, weights"},
        {colour, "contrast_region: 0 -3\n", {}, "region below one"},
        {colour, "contrast_region: 1000 1000\n", {}, "region beyond the image"},
        {peaked, "contrast_min_valid: 100\n", {}, "too few valid: global"},
        {colour, "confidence: 0\ncontrast_confidence_power: 1.0\n", {}, "confident: plain equalisation"},
        {colour, "contrast_power_multiplier: 2\ncontrast_power_offset: -1\n", {}, "negative power"},
        {colour, "table_size: 1024\n", {}, "1024 entries"},
        {masked, "", {}, "masked colour"},
        {colour, "", {"exposure"}, "no exposure"},
        {points, "", {"colorbalance", "edge"}, "grey, no colour balance, no edge"},
    };
    for (const auto& c : cases) expect_model(c.page, c.config, c.disable, c.label);
    // The classes the cases above lean on really occur.
    const AieRun r = run(points, lce_off());
    // The two marks are looked for in a run of the default settings, without the weights that the
    // table gives this page.
    EXPECT_NE(r.log.find("WP"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("BP"), std::string::npos) << r.log;
    // Each pass logs its own variance factor, so a second match further on proves the second pass.
    // The first position is asserted before it is used as the starting point of that search.
    const std::string two_passes = run(peaked, lce_off()).log;
    const std::size_t first = two_passes.find("Variance Factor = ");
    ASSERT_NE(first, std::string::npos) << two_passes;
    EXPECT_NE(two_passes.find("Variance Factor = ", first + 1), std::string::npos) << two_passes;
}

// Pages that give the contrast step too little to work on: too few colours, too few grey levels,
// no counted pixel, and the step switched off. In each case the final curves must be the exact
// identity, not merely something close to it.
TEST_F(AieInfo, ContrastKeepsTheIdentityWhenItHasNothingToSpread) {
    std::vector<int> id(256);
    for (int i = 0; i < 256; ++i) id[std::size_t(i)] = i;
    optest::Args contrast_only;
    // Exposure and colour balance are off, so whatever bends a final curve here can be put down to
    // contrast.
    contrast_only.texts("disable:#s", {"exposure", "colorbalance", "localcontrast"});
    // A crisp page of about 20 colours (a black to white step): too few to judge.
    const Page crisp = page_of(40, 20, 3, [](int x, int, int c) { return x == 0 ? 255 : x % 2 ? 0 : (x / 2) * 12 + c; });
    AieRun r = run(crisp, contrast_only);
    ASSERT_TRUE(r.outcome.ok()) << r.outcome.message;
    // The text is matched up to "found": the count behind it is not pinned for this page, while
    // the grey page below pins its 2.
    EXPECT_NE(r.log.find("Too few colors, expected at least 128 found"), std::string::npos) << r.log;
    EXPECT_EQ(curve(r.entry(), 1), id);
    // A grey page of two levels, crisp: too few grey values when colour balance counts them.
    const Page two = page_of(16, 8, 1, [](int x, int, int) { return x < 8 ? 0 : 255; });
    // Colour balance stays on in this list, which is what makes the step count grey values and not
    // colours.
    optest::Args grey_count;
    grey_count.texts("disable:#s", {"exposure", "localcontrast"});
    r = run(two, grey_count);
    EXPECT_NE(r.log.find("Too few gray values, expected at least 64 found 2, skipping analysis.\n"),
              std::string::npos) << r.log;
    EXPECT_EQ(curve(r.entry(), 0), id);
    // Every pixel masked off: nothing counted, no division by zero.
    Page none = page_of(16, 8, 4, [](int x, int, int c) { return c == 3 ? 0 : x * 9; });
    // The four channels become three colours and a mask of zero. The colour samples themselves are
    // not blank, so it is the mask that empties the counts.
    none.ch = 3;
    none.mask = true;
    r = run(none, contrast_only);
    ASSERT_TRUE(r.outcome.ok()) << r.outcome.message;
    EXPECT_EQ(curve(r.entry(), 0), id);
    // All analyses off: identity final curves.
    optest::Args all_off;
    all_off.texts("disable:#s", {"edge", "exposure", "colorbalance", "saturation", "contrast", "localcontrast"});
    r = run(page_of(20, 10, 3, [](int x, int y, int c) { return 20 + x * 5 + y + c; }), all_off);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(curve(r.entry(), c), id) << c;
}

// A loaded contrast curve takes the place of the analysed one, and a loaded final table replaces
// the finished curves whatever was loaded before it. A file that cannot be opened fails the run.
TEST_F(AieInfo, ContrastOverrideAndFinalOverride) {
    const Page p = page_of(40, 30, 3, [](int x, int y, int c) { return 30 + (x * 5 + y * 3 + c) % 180; });
    const std::string half = (dir / "half.txt").string(), fin = (dir / "final.txt").string();
    {
        // The inner block closes both files before the operation opens them. The contrast file has
        // one column for all channels, the final file three, one per channel.
        std::ofstream h(half), f(fin);
        for (int i = 0; i < 256; ++i) h << i / 2 << "\n";
        for (int i = 0; i < 256; ++i) f << 255 - i << " " << i << " " << 7 << "\n";
    }
    optest::Args args;
    // The load list is made of pairs, a step's name and then its file.
    args.texts("load:#s", {"contrast", half});
    args.texts("disable:#s", {"exposure", "colorbalance", "localcontrast"});
    AieRun r = run(p, args);
    ASSERT_TRUE(r.outcome.ok()) << r.outcome.message;
    EXPECT_NE(r.log.find("Overriding contrast table\n"), std::string::npos);
    // With exposure and colour balance off the loaded curve reaches the entry unchanged: entry 200
    // is 100.
    for (int i = 0; i < 256; ++i) EXPECT_EQ(curve(r.entry(), 2)[std::size_t(i)], i / 2) << i;
    optest::Args both;
    both.texts("load:#s", {"contrast", half, "final", fin});
    r = run(p, both);
    ASSERT_TRUE(r.outcome.ok()) << r.outcome.message;
    // Neither channel may show the halved contrast curve: at i = 100 that curve gives 50, while
    // the final table gives 155 for channel 0 and 7 for channel 2.
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(curve(r.entry(), 0)[std::size_t(i)], 255 - i);
        EXPECT_EQ(curve(r.entry(), 2)[std::size_t(i)], 7);
    }
    optest::Args missing;
    missing.texts("load:#s", {"contrast", (dir / "absent.txt").string()});
    r = run(p, missing);
    EXPECT_FALSE(r.outcome.ok());
    EXPECT_NE(r.outcome.message.find("Error initializing contrast."), std::string::npos) << r.outcome.message;
}

// "always" performs local contrast: strips 8 8 follow the curves, and a grey page's final
// curves keep only the (absent) colour balance, exposure and contrast going to the tiles.
TEST_F(AieInfo, PerformedLocalContrastTakesExposureAndContrast) {
    const Page p = page_of(64, 64, 1, [](int x, int y, int) { return 40 + (x * 3 + y) % 120; });
    optest::Args args;
    args.texts("config:#s", {write_config("localcontrast_dm_config: always\n")});
    const AieRun r = run(p, args);
    ASSERT_TRUE(r.outcome.ok()) << r.outcome.message;
    EXPECT_NE(r.log.find("Performing LCE correction\n"), std::string::npos) << r.log;
    // The strip counts start right behind the three curves, at 64 + 3 * 4 * 256 = 3136.
    EXPECT_EQ(i32(r.entry(), 64 + 12 * 256), 8);
    EXPECT_EQ(i32(r.entry(), 68 + 12 * 256), 8);
    std::vector<int> id(256);
    for (int i = 0; i < 256; ++i) id[std::size_t(i)] = i;
    // An exposure or contrast correction left in the final curves would be applied twice, once
    // here and once through the tiles.
    for (int c = 0; c < 3; ++c) EXPECT_EQ(curve(r.entry(), c), id) << c;
}

// A final override replaces the final curves also when local contrast is performed, and
// the tile curves then stay the toolkit's: the same as under an identity contrast curve
// (exposure, the other correction folded into them, is off).
TEST_F(AieInfo, FinalOverrideWinsOverPerformedLocalContrast) {
    const Page p = page_of(64, 64, 1, [](int x, int y, int) { return 40 + (x * 3 + y) % 120 + (x * y) % 5; });
    const std::string fin = (dir / "final.txt").string();
    {
        std::ofstream f(fin);
        for (int i = 0; i < 256; ++i) f << 255 - i << " " << i / 2 << " " << 9 << "\n";
    }
    const std::string always = write_config("localcontrast_dm_config: always\n");
    // Runs the page with local contrast performed and exposure off, on top of the given list. args
    // is taken by value, so the additions do not reach the caller's list. The checks are EXPECTs
    // because a function that returns a value cannot hold an ASSERT.
    auto performed = [&](optest::Args args) {
        args.texts("config:#s", {always});
        args.texts("disable:#s", {"exposure"});
        AieRun r = run(p, args);
        EXPECT_TRUE(r.outcome.ok()) << r.outcome.message;
        EXPECT_NE(r.log.find("Performing LCE correction\n"), std::string::npos) << r.log;
        EXPECT_EQ(i32(r.entry(), 64 + 12 * 256), 8);
        return r;
    };
    // Three runs of one page: with the final override, with nothing loaded, and with an identity
    // contrast curve. The last one exposes the toolkit's own tile curves, as nothing is left to
    // fold into them.
    optest::Args overridden, plain, flat_contrast;
    overridden.texts("load:#s", {"final", fin});
    flat_contrast.texts("load:#s", {"contrast", identity_file()});
    const AieRun r = performed(overridden);
    EXPECT_NE(r.log.find("Overriding final table\n"), std::string::npos) << r.log;
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(curve(r.entry(), 0)[std::size_t(i)], 255 - i) << i;
        EXPECT_EQ(curve(r.entry(), 1)[std::size_t(i)], i / 2) << i;
        EXPECT_EQ(curve(r.entry(), 2)[std::size_t(i)], 9) << i;
    }
    const auto raw = tile_curves(performed(flat_contrast).entry(), 256, 64);
    EXPECT_TRUE(tile_curves(r.entry(), 256, 64) == raw);
    // The counter-check: with the analysed contrast folded in, the tiles have to differ. Without
    // it the equality above would also hold if contrast never touched the tiles.
    EXPECT_FALSE(tile_curves(performed(plain).entry(), 256, 64) == raw);
}

// How the decision is set reaches the entry: forced or "always" performs with strips 8 8,
// "disabled" keeps the fields with strips 0 0, "false" drops them.
TEST_F(AieInfo, LocalContrastDecisionReachesTheEntry) {
    const Page p = page_of(64, 64, 1, [](int x, int y, int) { return 40 + (x * 3 + y) % 120; });
    // End of the three final curves, 3136 bytes in. What follows, if anything, is 8 bytes of strip
    // counts and 64 tile curves of 1024 bytes, 68680 bytes for the whole entry.
    const std::size_t strips = 64 + 12 * 256;
    // across and down are the expected strip counts; -1 marks the case whose entry has no strip
    // fields at all.
    struct Case {
        const char* config;
        bool force;
        int across, down;
        std::size_t size;
        const char* said;
    } cases[] = {
        {"localcontrast_dm_config: always\n", false, 8, 8, strips + 8 + 64 * 256 * 4, "Performing LCE correction\n"},
        {"", true, 8, 8, strips + 8 + 64 * 256 * 4, "Forcing LCE decision mechanism\n"},
        {"localcontrast_dm_config: disabled\n", false, 0, 0, strips + 8 + 64 * 256 * 4, "Skipping LCE correction\n"},
        {"localcontrast_enabled: false\n", false, -1, -1, strips, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.config) + (c.force ? "forcelce" : ""));
        optest::Args args;
        args.texts("config:#s", {write_config(c.config)});
        if (c.force) args.flag("forcelce:");
        const AieRun r = run(p, args);
        ASSERT_TRUE(r.outcome.ok()) << r.outcome.message;
        EXPECT_EQ(r.entry().size(), c.size);
        EXPECT_NE(r.log.find(c.said), std::string::npos) << r.log;
        // That entry ends exactly at strips, so reading the counts would run past its end.
        if (c.across < 0) continue;
        EXPECT_EQ(i32(r.entry(), strips), c.across);
        EXPECT_EQ(i32(r.entry(), strips + 4), c.down);
    }
}


// A 2000 x 3000 page at max size 512: the tile curves are those the toolkit fits on the
// 341 x 512 working image, and not those of a working image a line larger either way. The
// grid of 4 tile rows by 6 columns shows which way round the tiles are taken.
TEST_F(AieInfo, LocalContrastRunsOnTheReducedImage) {
    // The grey pattern stays within 30..185. Scaling the 3000 lines to 512 makes the width 2000 *
    // 512 / 3000 = 341.3, taken as 341.
    const Page tall = page_of(2000, 3000, 1, [](int x, int y, int) { return 30 + (x / 7 + y / 5) % 150 + (x * y) % 7; });
    optest::Args args;
    args.texts("config:#s", {write_config("localcontrast_max_size: 512\nlocalcontrast_num_horizontal_strips: 4\n"
                                          "localcontrast_num_vertical_strips: 6\n")});
    // Without exposure and with an identity contrast curve the tile curves are the toolkit's.
    args.texts("disable:#s", {"exposure"});
    args.texts("load:#s", {"contrast", identity_file()});
    args.flag("forcelce:");
    // Fed 64 lines at a time: 46 full bands and a last one of 56, so the reduced image has to come
    // out right across band borders.
    const AieRun r = run(tall, args, true, 64);
    ASSERT_TRUE(r.outcome.ok()) << r.outcome.message;
    EXPECT_NE(r.log.find("Performing LCE correction\n"), std::string::npos) << r.log;
    const std::size_t strips = 64 + 12 * 256;
    // 24 tiles of 256 entries: 3136 + 8 + 24576 = 27720 bytes.
    ASSERT_EQ(r.entry().size(), strips + 8 + 24 * 256 * 4);
    EXPECT_EQ(i32(r.entry(), strips), 4);
    EXPECT_EQ(i32(r.entry(), strips + 4), 6);
    const auto got = tile_curves(r.entry(), 256, 24);

    // The step through the toolkit by hand: reduced, through the identity curve, fitted.
    QiInit(0, 0);
    // The same samples are handed straight to the toolkit, so the expected curves do not depend on
    // the operation's own reading or reducing of the page.
    QiColorImage* full = QiColorImageNewFromByteArray(2000, 3000, QI_COLORSPACE_GRAY, tall.pix.data(), 0);
    ASSERT_NE(full, nullptr);
    // Repeats the step for a working image of w x h and returns the tile curves in the entry's
    // order. Called with the expected size and with two neighbours one pixel off.
    auto fitted = [&](int w, int h) {
        std::vector<std::vector<int>> curves;
        QiColorImage* work = nullptr;
        QiTRC* trc = QiTRCNew(256);
        // The toolkit takes columns before rows, 6 and then 4, while the entry stores the
        // horizontal strip count, 4, first. Swapping them would still give 24 tiles, but different
        // ones.
        QiLocalContrastEnhancement* lce = QiLocalContrastEnhancementNew(256, 6, 4);
        QiTileTRC* grid = QiTileTRCNew(256, 6, 4);
        EXPECT_EQ(QiColorImageResize(full, w, h, &work), 0);
        EXPECT_EQ(QiTRCSetIdentity(trc), 0);
        EXPECT_EQ(QiTRCApplyToColorImage(trc, work), 0);
        // These settings must be the ones the operation uses under its defaults, or the curves
        // differ for reasons that have nothing to do with the image size. The last 4 goes with a
        // forced decision; the full-size test passes 2 when it is not forced.
        EXPECT_EQ(QiLocalContrastEnhancementGetNewTRCsTune(lce, work, 3.0f, 40.0f, 0.626f, 4, 0.0f, 4, &grid), 0);
        // Rows outside and columns inside, as the entry lists its tiles.
        for (std::uint32_t row = 0; row < 4; ++row)
            for (std::uint32_t col = 0; col < 6; ++col) {
                const std::int32_t* c = QiTileTRCGetTRC(grid, col, row);
                // The curve is copied out here because the pointer leads into grid, which is
                // deleted before the curves are returned.
                curves.emplace_back(c, c + 256);
            }
        QiTileTRCDelete(grid);
        QiLocalContrastEnhancementDelete(lce);
        QiTRCDelete(trc);
        QiColorImageDelete(work);
        return curves;
    };
    // The two refusals matter as much as the match: they show that one pixel more in either
    // direction changes the curves, so the match really pins the reduced size.
    EXPECT_TRUE(got == fitted(341, 512));
    EXPECT_FALSE(got == fitted(342, 512));
    EXPECT_FALSE(got == fitted(341, 513));
    // The image is deleted before the toolkit is released.
    QiColorImageDelete(full);
    QiRelease();
}

// At full size the decision's measures and the tile curves are the toolkit's on the page
// through the exposure curve: grey, and colour fed either way (the toolkit taking it to YIQ
// itself). 83 lines leave a part band at the foot.
TEST_F(AieInfo, LocalContrastAtFullSizeIsTheToolkits) {
    // The exposure curve is fixed by a file, so the toolkit can be run by hand on exactly the
    // image that the operation analyses.
    const std::string bent = (dir / "bent.txt").string();
    std::vector<std::int32_t> exposure(256);
    {
        std::ofstream f(bent);
        // The value is stored and written in one go, so file and array hold the same truncated
        // numbers. Entry 128 is 255 * (128 / 255)^0.7 = 157.4, kept as 157.
        for (int i = 0; i < 256; ++i) f << (exposure[std::size_t(i)] = int(255.0 * std::pow(i / 255.0, 0.7))) << "\n";
    }
    const std::size_t strips = 64 + 12 * 256;
    // The scanline case is compared with the same pixel-ordered toolkit image as the others, so it
    // also proves that the operation gathers the channels properly.
    struct Case {
        int channels;
        bool pixel, force;
    } cases[] = {{1, true, true}, {1, true, false}, {3, true, true}, {3, true, false}, {3, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + (c.pixel ? " pixel" : " scanline") + (c.force ? " forced" : ""));
        const Page p = page_of(97, 83, c.channels, [](int x, int y, int k) {
            return 20 + (x * 5 + y * 3 + k * 40) % 200 + (x * y) % 7 * (y % 3);
        });
        optest::Args args;
        // The identity contrast leaves exposure as the one correction folded into the tile curves,
        // which is what the expected curves below assume.
        args.texts("load:#s", {"exposure", bent, "contrast", identity_file()});
        if (c.force) args.flag("forcelce:");
        // Bands of 13 lines split 83 into six full ones and a last one of 5.
        const AieRun r = run(p, args, c.pixel, 13);
        ASSERT_TRUE(r.outcome.ok()) << r.outcome.message;

        QiInit(0, 0);
        QiColorImage* work = QiColorImageNewFromByteArray(97, 83, c.channels == 3 ? QI_COLORSPACE_RGB : QI_COLORSPACE_GRAY,
                                                          p.pix.data(), 0);
        QiTRC* trc = QiTRCNew(256);
        QiLocalContrastEnhancement* lce = QiLocalContrastEnhancementNew(256, 8, 8);
        QiTileTRC* grid = QiTileTRCNew(256, 8, 8);
        ASSERT_NE(work, nullptr);
        EXPECT_EQ(QiTRCSetArray(trc, exposure.data(), 256), 0);
        EXPECT_EQ(QiTRCApplyToColorImage(trc, work), 0);
        // The exposure curve has been applied to work by now. The order matters: the decision's
        // measures and the fit are those of the corrected image, not of the page as read.
        EXPECT_EQ(QiLocalContrastEnhancementGetNewTRCsTune(lce, work, 3.0f, 40.0f, 0.626f, 4, 0.0f, c.force ? 4 : 2, &grid), 0);
        // The expected log line follows the toolkit's own decision, so an unforced case tests
        // agreement whichever way the decision falls.
        const bool performed = lce->decision == 1;
        EXPECT_NE(r.log.find(performed ? "Performing LCE correction\n" : "Skipping LCE correction\n"), std::string::npos)
            << r.log;
        if (!c.force) {
            const auto* v = QiLocalContrastEnhancementGetDMValues(lce);
            // The line is rebuilt from the toolkit's measures in the log's exact format, so a
            // change to the wording or widths in the log has to be made here as well.
            char line[160];
            std::snprintf(line, sizeof line, "LCE DM img values: jpegness:%3.2f, no-detail:%2d, flat:%2d, noisy:%2d\n",
                          double(v->jpegness), int(v->noDetail), int(v->flat), int(v->noisy));
            EXPECT_NE(r.log.find(line), std::string::npos) << line << r.log;
        }
        if (performed) {
            std::vector<std::vector<int>> want;
            for (std::uint32_t row = 0; row < 8; ++row)
                for (std::uint32_t col = 0; col < 8; ++col) {
                    // The entry's tiles follow the exposure curve.
                    const std::int32_t* t = QiTileTRCGetTRC(grid, col, row);
                    std::vector<int> through(256);
                    // Exposure first, then the tile: input 128 becomes 157, and the tile's value
                    // at 157 is what the entry must hold at 128. The indices stay within the tile,
                    // as the exposure values run from 0 to 255.
                    for (std::size_t i = 0; i < 256; ++i) through[i] = t[exposure[i]];
                    want.push_back(through);
                }
            EXPECT_EQ(i32(r.entry(), strips), 8);
            EXPECT_TRUE(tile_curves(r.entry(), 256, 64) == want);
        }
        // Each case starts the toolkit anew, so it also deletes its objects and releases the
        // toolkit before the next one.
        QiTileTRCDelete(grid);
        QiLocalContrastEnhancementDelete(lce);
        QiTRCDelete(trc);
        QiColorImageDelete(work);
        QiRelease();
    }
}

// The largest distance of a tile curve from the straight pieces between its knots.
double knot_gap(const std::vector<int>& c, const std::vector<std::array<int, 2>>& k) {
    // Each pair of neighbouring knots is joined by a straight line and compared with the curve at
    // each whole x, both ends included. With knots (0, 0) and (10, 20) the line is 10 at x = 5, so
    // a curve value of 12 there gives a gap of 2. The x values have to increase from knot to knot.
    // A single knot has no piece and gives 0.
    double worst = 0;
    for (std::size_t j = 0; j + 1 < k.size(); ++j)
        for (int x = k[j][0]; x <= k[j + 1][0]; ++x) {
            const double y = k[j][1] + double(k[j + 1][1] - k[j][1]) * (x - k[j][0]) / (k[j + 1][0] - k[j][0]);
            worst = std::max(worst, std::fabs(y - c[std::size_t(x)]));
        }
    return worst;
}

// "knot" storage: the knots are the Python model's on the tile curves that "trc" storage
// of the same run writes, at the tolerance the model grows to, and follow those curves
// within it.
TEST_F(AieInfo, KnotsFollowTheTileCurvesOfTheSameRun) {
    const Page p = page_of(64, 64, 1, [](int x, int y, int) { return 40 + (x * 3 + y) % 120 + (x * y) % 5; });
    const std::string base = "localcontrast_dm_config: always\n";
    const std::size_t strips = 64 + 12 * 256;
    optest::Args trc_args;
    trc_args.texts("config:#s", {write_config(base + "localcontrast_tiletrc_store: trc\n")});
    // This run gives the full tile curves that the knot runs below are measured against, so its
    // settings may differ from theirs in the storage alone.
    const AieRun trc = run(p, trc_args);
    ASSERT_TRUE(trc.outcome.ok()) << trc.outcome.message;
    ASSERT_EQ(trc.entry().size(), strips + 8 + 64 * 256 * 4);
    const auto curves = tile_curves(trc.entry(), 256, 64);
    std::ostringstream tiles_text;
    // One line of text per tile, the form in which the curves go to the model.
    for (const auto& c : curves) {
        for (int v : c) tiles_text << v << ' ';
        tiles_text << '\n';
    }
    const std::string tiles_curves = tiles_text.str();
    // Budgets that fit at the first tolerance, at the default, and only at a wide one.
    for (int budget : {4000, 700, 150}) {
        SCOPED_TRACE("max knots " + std::to_string(budget));
        optest::Args args;
        args.texts("config:#s", {write_config(base + "localcontrast_tiletrc_store: knot\nlocalcontrast_max_knot_size: " +
                                              std::to_string(budget) + "\n")});
        const AieRun r = run(p, args);
        ASSERT_TRUE(r.outcome.ok()) << r.outcome.message;
        const Bytes e = r.entry();
        // The field is as long as the budget, however few knots are used: two 4-byte integers per
        // knot, so 700 knots make 3136 + 8 + 5600 = 8744 bytes.
        ASSERT_EQ(e.size(), strips + 8 + 8 * std::size_t(budget));
        EXPECT_EQ(i32(e, strips), 8);
        EXPECT_EQ(i32(e, strips + 4), 8);
        optest::Case q;
        q.set("name", "max knots " + std::to_string(budget));
        q.set("max_knots", long(budget));
        q.put("curves", Bytes(tiles_curves.begin(), tiles_curves.end()));
        const std::vector<optest::Case> model = optest::model_answers("tests/imgforge/enhance/aie_lce_model.py", {q});
        ASSERT_EQ(model.size(), 1u);
        // The widened tolerance comes from the model; the entry itself carries the knots and not
        // the tolerance.
        const double t = std::stod(model[0].at("tolerance"));
        // The knots are one flat list, x and y in turn, for all tiles together.
        std::vector<int> want;
        for (long v : model[0].numbers("knots")) want.push_back(int(v));
        std::vector<int> field(std::size_t(2 * budget));
        for (std::size_t k = 0; k < field.size(); ++k) field[k] = i32(e, strips + 8 + 4 * k);
        // Checked before the comparison below, whose iterators would otherwise run past the end of
        // the field.
        ASSERT_LE(want.size(), field.size());
        EXPECT_EQ(std::vector<int>(field.begin(), field.begin() + std::ptrdiff_t(want.size())), want);
        // Pairs past the last knot stay zero.
        EXPECT_EQ(std::count(field.begin() + std::ptrdiff_t(want.size()), field.end(), 0),
                  std::ptrdiff_t(field.size() - want.size()));
        // 150 knots for 64 tiles are hardly more than two each, so the tolerance has to grow.
        // Without this check the case might not exercise the widening.
        if (budget == 150) {
            EXPECT_GT(t, 2.0);
        }
        // Each tile's knots start at x 0. The pieces follow the curve within t once the first
        // knot is put back at the end of the curve's leading flat run, where the step found it.
        std::vector<std::vector<std::array<int, 2>>> tiles;
        for (std::size_t k = 0; k + 1 < want.size(); k += 2) {
            // No tile count or length is stored between tiles: an x of 0 is what opens the next
            // one. That works because the later knots of a tile lie further right.
            if (want[k] == 0) tiles.emplace_back();
            // A list that did not begin with x 0 would have no tile to add to, and back() on an
            // empty vector is undefined.
            ASSERT_FALSE(tiles.empty());
            tiles.back().push_back({want[k], want[k + 1]});
        }
        ASSERT_EQ(tiles.size(), curves.size());
        for (std::size_t k = 0; k < tiles.size(); ++k) {
            EXPECT_EQ(tiles[k][0][1], curves[k][0]) << "tile " << k;
            // A tile with one knot is a constant curve and has no end point to check.
            if (tiles[k].size() > 1) {
                EXPECT_EQ(tiles[k].back()[0], 255) << "tile " << k;
            }
            const auto& c = curves[k];
            // Finds the last index of the leading flat run: for 0 0 0 1 it is 2. A constant curve
            // has no unequal neighbours, so the search gives 256 and the next line brings that
            // back to 255. The stretch skipped this way needs no check against the line, as its
            // value was compared with the first knot above.
            tiles[k][0][0] = int(std::adjacent_find(c.begin(), c.end(), std::not_equal_to<int>()) - c.begin());
            if (tiles[k][0][0] == 256) tiles[k][0][0] = 255;
            // The small addition allows for rounding in the interpolation, not for a looser fit.
            EXPECT_LE(knot_gap(c, tiles[k]), t + 1e-9) << "tile " << k;
        }
    }
}

// Small pages whose results can be worked out by hand, so these numbers hold even if operation and
// model were to change together.
TEST_F(AieInfo, EdgeCases) {
    const Page flat = page_of(16, 8, 1, [](int, int, int) { return 128; });
    const Page step = page_of(16, 8, 1, [](int x, int, int) { return x < 8 ? 0 : 255; });
    AieRun r = run(flat, lce_off());
    ASSERT_TRUE(r.outcome.ok()) << r.outcome.message;
    EXPECT_EQ(f64(r.entry(), 0), 3.0);  // index 0 looks up entry 1 (3.738), clamped to 3.0
    EXPECT_NE(r.log.find("Edge factor = 3.7380\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("No image seen\n"), std::string::npos);
    r = run(step, lce_off());
    // The other end of the table: a step from black to white gives index 255 and the factor 1.0,
    // where the flat page above was held at 3.0.
    EXPECT_EQ(f64(r.entry(), 0), 1.0);
    EXPECT_NE(r.log.find("Edge factor index = 255\n"), std::string::npos) << r.log;

    // 90 % range 20..240: fine, the identity.
    // Exposure alone: the contrast curve would be composed over it.
    optest::Args exposure_only;
    exposure_only.texts("disable:#s", {"contrast", "localcontrast"});
    // One column for each grey from 20 to 240, four pixels each.
    const Page fine = page_of(221, 4, 1, [](int x, int, int) { return 20 + x; });
    r = run(fine, exposure_only);
    EXPECT_NE(r.log.find("Image is fine\n"), std::string::npos) << r.log;
    std::vector<int> id(256);
    for (int i = 0; i < 256; ++i) id[std::size_t(i)] = i;
    EXPECT_EQ(curve(r.entry(), 0), id);

    // 90 % range 5..100, 100 % 0..120: both too dark, limited to 2, mirrored gamma 2.
    // 100 pixels: 0, five at 5, 88 between, five at 100, 120.
    Page dark = make_page(100, 1, 1, false);
    // Columns 1 to 5 hold 5, columns 6 to 93 their own number and columns 94 to 98 hold 100; the
    // two ends are set to 0 and 120 afterwards.
    for (int x = 0; x < 100; ++x) dark.at(x, 0, 0) = static_cast<unsigned char>(x < 6 ? 5 : x < 94 ? 6 + (x - 6) : 100);
    dark.at(0, 0, 0) = 0;
    dark.at(99, 0, 0) = 120;
    r = run(dark, exposure_only);
    EXPECT_NE(r.log.find("Gamma90 = 4.6649, Gamma100 = 3.6516\n"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("Suggested Gamma = 2.0000\n"), std::string::npos);
    const auto c = curve(r.entry(), 0);
    for (int j = 0; j < 256; ++j) {
        // The gamma is applied to the distance from white and the result is mirrored back. For j =
        // 128 it is 127 * 127 / 255 = 63.25, cut to 63, so the curve gives 192. The scale is
        // worked out before the multiplication, and that order decides how results close to a
        // whole number are truncated.
        const double plain = std::trunc(255.0 / std::pow(255.0, 2.0) * std::pow(double(255 - j), 2.0));
        EXPECT_EQ(c[std::size_t(j)], 255 - int(plain)) << j;
    }

    // A grey image: saturation 0.0, three equal curves.
    EXPECT_EQ(f64(r.entry(), 40), 0.0);
    // The grey analysis fills all three curves, so a reader can apply them by channel without
    // knowing that the page was grey.
    EXPECT_EQ(curve(r.entry(), 0), curve(r.entry(), 1));
    EXPECT_EQ(curve(r.entry(), 0), curve(r.entry(), 2));

    // Highlights (230, 235, 250): white off 0.087.
    Page hl = page_of(20, 10, 3, [](int x, int y, int ch) { return (x + y) % 2 ? 40 + ch * 30 : 60; });
    // The rest of the page stays at or below 100, so this pixel alone sets the highlights. The
    // expected 0.0870 equals (250 - 230) / 230.
    hl.at(5, 5, 0) = 230, hl.at(5, 5, 1) = 235, hl.at(5, 5, 2) = 250;
    r = run(hl, lce_off());
    EXPECT_NE(r.log.find("White Point Off:  0.0870\n"), std::string::npos) << r.log;
}

// Two ways to leave colour balance without usable means: a mask that excludes all pixels, and a
// red channel of zeros. Both have to be skipped with a log line and still give a complete entry.
TEST_F(AieInfo, NoCountedPixelSkipsTheColourBalance) {
    // The colours run from 40 to 51, so what triggers the skip is the empty count and not black
    // samples.
    Page p = page_of(12, 6, 4, [](int x, int, int c) { return c == 3 ? 0 : 40 + x; });
    p.ch = 3;
    p.mask = true;
    const AieRun r = run(p, lce_off());
    ASSERT_TRUE(r.outcome.ok()) << r.outcome.message;
    EXPECT_NE(r.log.find("Skipping colorbalance...\n"), std::string::npos) << r.log;
    // Walks every integer after the fixed fields. Converting a non-finite result to int commonly
    // gives a large negative number, which this would show.
    for (std::size_t at = 64; at < r.entry().size(); at += 4) EXPECT_GE(i32(r.entry(), at), 0);
    // Channel of zeros.
    const Page nored = page_of(12, 6, 3, [](int x, int, int c) { return c == 0 ? 0 : 40 + x; });
    const AieRun z = run(nored, lce_off());
    EXPECT_NE(z.log.find("Skipping colorbalance...\n"), std::string::npos) << z.log;
    // A channel mean of zero must not turn the saturation field into infinity or NaN.
    EXPECT_TRUE(std::isfinite(f64(z.entry(), 40)));
}

// Pins the byte layout for three table sizes and checks that the entry does not depend on how many
// lines arrive at a time.
TEST_F(AieInfo, EntryLayoutAndFeeds) {
    const Page p = page_of(31, 19, 3, [](int x, int y, int c) { return (x * 9 + y * 4 + c * 50) % 256; });
    for (int size : {256, 1024, 8192}) {
        optest::Args args;
        // Local contrast off: no strips or tile fields after the curves.
        args.texts("config:#s", {write_config("table_size: " + std::to_string(size) + "\nlocalcontrast_enabled: False\n")});
        const AieRun whole = run(p, args);
        ASSERT_TRUE(whole.outcome.ok()) << whole.outcome.message;
        // The curves take 12 bytes per table entry: 3136 bytes in all for 256, 12352 for 1024 and
        // 98368 for 8192.
        ASSERT_EQ(whole.entry().size(), 64 + 12 * std::size_t(size));
        // The field holds the number of bits and not the size: 8, 10 and 13.
        EXPECT_EQ(i32(whole.entry(), 60), int(std::log2(size)));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(whole.entry().data() + 8)), "asymmetric");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(whole.entry().data() + 24)), "phantom");
        // -1.0 and -1 stand for a confidence and weight that nobody gave.
        EXPECT_EQ(f64(whole.entry(), 48), -1.0);
        EXPECT_EQ(i32(whole.entry(), 56), -1);
        for (std::size_t feed : {1u, 7u}) EXPECT_EQ(run(p, args, true, feed).entry(), whole.entry()) << feed;
    }
    optest::Args given;
    given.raw({reinterpret_cast<QEngWord>("confidence:f"), 0, 0});
    double conf = 0.25;
    int weight = 9;
    optest::Args cw;
    // The list carries addresses and not values, so conf and weight must stay alive until the run
    // is over.
    cw.raw({reinterpret_cast<QEngWord>("confidence:f"), reinterpret_cast<QEngWord>(&conf), 0,
            reinterpret_cast<QEngWord>("weight:i"), reinterpret_cast<QEngWord>(&weight), 0});
    cw.texts("disable:#s", {"localcontrast"});
    const AieRun r = run(p, cw);
    ASSERT_TRUE(r.outcome.ok()) << r.outcome.message;
    EXPECT_EQ(f64(r.entry(), 48), 0.25);
    EXPECT_EQ(i32(r.entry(), 56), 9);
}

// The entry as a caller reads it through the info header's field descriptions. The tile
// fields follow the strips: the toolkit's fit of a tile curve takes time in the square of
// the table size, so the larger tables come with fewer tiles.
TEST_F(AieInfo, EntryReadThroughItsHeader) {
    const Page p = page_of(20, 12, 3, [](int x, int y, int c) { return (x * 11 + y * 7 + c * 30) % 256; });
    // rows go into the horizontal strip setting and columns into the vertical one. The 2 x 3 case
    // would show the two being swapped, which the square grids cannot.
    const struct {
        int size, rows, columns;
    } cases[] = {{256, 8, 8}, {1024, 2, 3}, {8192, 1, 1}};
    for (const auto& c : cases) {
        const int size = c.size;
        SCOPED_TRACE(size);
        QEngGenericHeader h = optest::raster(8, 3, 20, 12, QENG_INTERLEAVE_PIXEL);
        h.photometry = QENG_COLOR_RGB_LINEAR;
        double conf = 0.5;
        optest::Args args;
        args.texts("config:#s", {write_config("table_size: " + std::to_string(size) +
                                              "\nsharp_mode: Symmetric\nlocalcontrast_dm_config: always\n"
                                              "localcontrast_num_horizontal_strips: " + std::to_string(c.rows) +
                                              "\nlocalcontrast_num_vertical_strips: " + std::to_string(c.columns) + "\n")});
        args.raw({reinterpret_cast<QEngWord>("confidence:f"), reinterpret_cast<QEngWord>(&conf), 0});
        optest::RunOptions keep;
        // The output header is needed after the run, to be written to the file, so a copy is asked
        // for.
        keep.copy_headers = true;
        const Outcome r = optest::run(optest::Op("aieinfo", args), optest::Input{optest::hs(h), p.pix}, 0, keep);
        ASSERT_TRUE(r.ok()) << r.message;
        ASSERT_TRUE(r.outputs[0].copy);
        const auto file = dir / "entry.info";
        {
            // The file is the header followed by the raw entry. The block ends with the stream
            // closed, so the script finds the whole of it.
            QEngIO* io = QEngIO_FileName(file.string().c_str(), "wb");
            ASSERT_NE(io, nullptr);
            QEngHeaderStruct* out = r.outputs[0].copy.get();
            EXPECT_EQ(QEHdrWrite_Header(out, out->methods, io), 1);
            EXPECT_EQ(QEngIOWriteBytes(io, r.rows().data(), int(r.rows().size())), int(r.rows().size()));
            io->close(io);
        }
        std::string got;
        ASSERT_EQ(testsupport::run(testsupport::python() + " " +
                                       optest::model_path("tests/imgforge/enhance/aie_record.py").string() + " " +
                                       file.string(), &got), 0) << got;
        const std::string n = std::to_string(size);
        std::istringstream lines(got);
        std::string line;
        // Each text is the start of a line: name, byte offset, number of values, type, and a value
        // where it is known beforehand. Texts that end in a space leave the value open, as it
        // depends on the analysis.
        std::vector<std::string> want = {
            "edge 0 1 f ", "symmetry 8 16 c symmetric", "phantom 24 16 c phantom", "saturation 40 1 f ",
            "sigmafilter_confidence 48 1 f 0.5", "sigmafilter_weight 56 1 i -1", "bits 60 1 i " + std::to_string(int(std::log2(size))),
            "red_trc 64 " + n + " i ", "green_trc " + std::to_string(64 + 4 * size) + " " + n + " i ",
            "blue_trc " + std::to_string(64 + 8 * size) + " " + n + " i ",
            "strips " + std::to_string(64 + 12 * size) + " 2 i " + std::to_string(c.rows),
            "tile_trc " + std::to_string(72 + 12 * size) + " " + std::to_string(c.rows * c.columns * size) + " i "};
        for (const std::string& w : want) {
            ASSERT_TRUE(std::getline(lines, line));
            EXPECT_EQ(line.compare(0, w.size(), w), 0) << line << " / " << w;
        }
        ASSERT_TRUE(std::getline(lines, line));
        // The strips and the tile curves follow the three curves, and end the entry.
        const std::string bytes = std::to_string(72 + 12 * size + 4 * c.rows * c.columns * size);
        EXPECT_EQ(line, "size " + bytes + " " + bytes);
    }
}

// An info input gives the confidence and weight; without a confidence field the entry
// carries -1.0 whatever the argument says.
TEST_F(AieInfo, ConfidenceAndWeightFromAnInfoInput) {
    const Page p = page_of(16, 9, 3, [](int x, int y, int c) { return (x * 13 + y * 5 + c * 40) % 256; });
    QEngGenericHeader h = optest::raster(8, 3, 16, 9, QENG_INTERLEAVE_PIXEL);
    h.photometry = QENG_COLOR_RGB_LINEAR;
    // Different from the 0.375 in the record and from the default, so a result of 0.9 would show
    // at once that the argument had won over the info input.
    double arg_conf = 0.9;
    optest::Args args;
    args.raw({reinterpret_cast<QEngWord>("confidence:f"), reinterpret_cast<QEngWord>(&arg_conf), 0});
    args.texts("disable:#s", {"localcontrast"});
    struct Case {
        std::vector<const char*> specs;
        double conf;
        int weight;
    };
    // Both fields present, confidence missing, weight missing. The absent field is replaced by
    // another of the same type, so the remaining one keeps its place in the record.
    for (const Case& c : {Case{{"confidence:f", "weight:i"}, 0.375, 12}, Case{{"other:f", "weight:i"}, -1.0, 12},
                          Case{{"confidence:f", "x:i"}, 0.375, -1}}) {
        // The record is 12 bytes: a double at 0 and a 4-byte integer at 8.
        optest::HeaderPtr info = optest::info_header(c.specs, 12);
        Bytes record(12);
        const double conf = 0.375;
        const std::int32_t weight = 12;
        std::memcpy(record.data(), &conf, 8);
        std::memcpy(record.data() + 8, &weight, 4);
        // The inputs are told apart by their type and not by position, so both orders must give
        // the same entry.
        for (bool info_first : {true, false}) {
            std::vector<optest::Input> ins = {optest::Input{optest::hs(h), p.pix}, optest::Input{info.get(), record, 12}};
            if (info_first) std::swap(ins[0], ins[1]);
            const Outcome r = optest::run(optest::Op("aieinfo", args), ins, 0);
            ASSERT_TRUE(r.ok()) << r.message;
            // Local contrast switched off: strips 0 0 and an empty 8 x 8 tile field follow.
            ASSERT_EQ(r.rows().size(), 64u + 12u * 256u + 8u + 4u * 256u * 64u);
            EXPECT_EQ(f64(r.rows(), 48), c.conf) << c.specs[0];
            EXPECT_EQ(i32(r.rows(), 56), c.weight) << c.specs[1];
        }
    }
    // A confidence field of the wrong type is an error and is not treated as absent.
    optest::HeaderPtr wrong = optest::info_header({"confidence:i"}, 4);
    const Outcome bad = optest::run(optest::Op("aieinfo"), {optest::Input{optest::hs(h), p.pix}, optest::Input{wrong.get(), Bytes(4)}}, 0);
    EXPECT_EQ(bad.message, "QE-04: Error parsing confidence field, should be a single double.");
    // Two images and no info input: the second input has no meaning and is refused.
    const Outcome none = optest::run(optest::Op("aieinfo"), {optest::Input{optest::hs(h), p.pix}, optest::Input{optest::hs(h), p.pix}}, 0);
    EXPECT_EQ(none.message, "QE-04: One of the inputs must be an INFO type");
}

// Makes the allocations of a run fail in turn and expects each failure to be reported. The page is
// small because the run is repeated for each failure.
TEST_F(AieInfo, EveryAllocationFailure) {
    const Page p = page_of(12, 7, 3, [](int x, int y, int c) { return (x * 21 + y * 9 + c * 70) % 256; });
    QEngGenericHeader h = optest::raster(8, 3, 12, 7, QENG_INTERLEAVE_PIXEL);
    h.photometry = QENG_COLOR_RGB_LINEAR;
    // Without a configuration file: a set that fails to read for want of memory is skipped
    // as an unreadable one (the reader does not tell the two apart).
    optest::Args args;
    args.texts("config:#s", {(dir / "none.dat").string()});
    args.texts("disable:#s", {"localcontrast"});
    // The info header the engine fails to create is reported in the operation's words.
    const optest::KnownFaults header{{"QE-09: Error creating header."}};
    const optest::Walk w =
        optest::walk_allocations(optest::Op("aieinfo", args), {optest::Input{optest::hs(h), p.pix}}, 3, header);
    EXPECT_TRUE(w.completed);
}

// With local contrast performed the toolkit's allocations join the walk: each failing one
// ends in a QE-06 message (the step's own as "Error analyzing local_contrast."), nothing leaks.
TEST_F(AieInfo, EveryAllocationFailureWithLocalContrast) {
    const Page p = page_of(16, 16, 1, [](int x, int y, int) { return 40 + (x * 7 + y * 3) % 150; });
    QEngGenericHeader h = optest::raster(8, 1, 16, 16, QENG_INTERLEAVE_PIXEL);
    h.photometry = QENG_COLOR_GRAY_LINEAR;
    // Forced by the argument: a configuration file that fails to read for want of memory
    // would give the defaults (see above).
    optest::Args args;
    args.texts("config:#s", {(dir / "none.dat").string()});
    args.flag("forcelce:");
    // A normal run first: if local contrast were not performed here, the walk would pass without
    // having touched the toolkit's allocations.
    const AieRun clean = run(p, args);
    ASSERT_TRUE(clean.outcome.ok()) << clean.outcome.message;
    ASSERT_NE(clean.log.find("Performing LCE correction\n"), std::string::npos) << clean.log;
    const optest::KnownFaults header{{"QE-09: Error creating header."}};
    const optest::Walk w =
        optest::walk_allocations(optest::Op("aieinfo", args), {optest::Input{optest::hs(h), p.pix}}, 0, header);
    EXPECT_TRUE(w.completed);
    // Most of a run's allocations are the tile fits: failures among them give the step's text.
    int in_step = 0;
    // Takes every 40th allocation from the second half of the run, a sample that is enough to hit
    // the fits without repeating the whole walk.
    for (long n = w.allocations / 2; n < w.allocations; n += 40) {
        imgforge::memory_testing::fail_allocation(n);
        const AieRun r = run(p, args);
        // Disarmed before the next round, so that a failure still pending cannot strike the test's
        // own allocations.
        imgforge::memory_testing::fail_allocation(0);
        // rfind from position 0 matches at the start alone, so this counts the messages that begin
        // with the step's text.
        in_step += r.outcome.message.rfind("QE-06: Error analyzing local_contrast.", 0) == 0;
    }
    EXPECT_GT(in_step, 0);
}

// Settings and arguments that are refused when the operation is set up, then an override file that
// cannot be opened, then a page with a wrong number of channels. The messages are compared whole,
// so changing their wording breaks this test.
TEST_F(AieInfo, Refusals) {
    const Page p = page_of(8, 4, 3, [](int x, int, int) { return x * 20; });
    struct Case {
        const char* label;
        optest::Args args;
        const char* message;
    };
    optest::Args bad_size, foo, load, save;
    // 300 is not a power of two and so has no whole number of table bits.
    bad_size.texts("config:#s", {write_config("table_size: 300\n")});
    foo.texts("disable:#s", {"foo"});
    // A step's name without the file that should follow it.
    load.texts("load:#s", {"exposure"});
    save.texts("save:#s", {"lce", "x"});
    optest::Args no_strips, many_strips;
    // The two strip settings are tested just outside their range, one at 0 and the other at 65.
    no_strips.texts("config:#s", {write_config("localcontrast_num_horizontal_strips: 0\n")});
    many_strips.texts("config:#s", {write_config("localcontrast_num_vertical_strips: 65\n")});
    const Case cases[] = {{"table size", bad_size, "QE-133: Error setting table_bits."},
                          {"no strips", no_strips, "QE-04: Error initializing local_contrast."},
                          {"65 strips", many_strips, "QE-04: Error initializing local_contrast."},
                          {"disable", foo, "QE-06: Error parsing disable list."},
                          {"load", load, "QE-06: QEngAIEInfo:  Error parsing load list arguments."},
                          {"save", save, "QE-06: QEngAIEInfo:  Error parsing save list arguments."}};
    for (const Case& c : cases) {
        const AieRun r = run(p, c.args);
        // The refusal has to come from the initialisation, before pixels are processed.
        EXPECT_NE(r.outcome.init, 1) << c.label;
        EXPECT_EQ(r.outcome.message, c.message) << c.label;
    }
    optest::Args missing;
    // The list is well formed here, so parsing passes and the error comes from the exposure step.
    // The log names the cause, which the message does not.
    missing.texts("load:#s", {"exposure", (dir / "absent").string()});
    AieRun r = run(p, missing);
    EXPECT_EQ(r.outcome.message, "QE-04: Error initializing exposure.");
    EXPECT_NE(r.log.find("QE-05: AIEInfo: Can't open exposure override file\n"), std::string::npos);

    Page two = make_page(8, 4, 2, false);
    r = run(two, lce_off());
    EXPECT_EQ(r.outcome.message, "QE-04: Image must have one or three image parts.");
}

}  // namespace

namespace {

// A corpus JPEG decoded by djpeg, the independent decoder; empty when the file is absent.
Page djpeg_page(const std::string& name, const testsupport::TempDir& dir) {
    // An absent file gives back this empty page, and the caller decides whether to go on or skip.
    // A djpeg that fails is a test failure instead.
    Page p;
    const std::string src = (testsupport::corpus_dir() / name).string();
    if (!std::filesystem::exists(src)) return p;
    const std::string out = (dir / (name + ".pnm")).string();
    EXPECT_EQ(testsupport::run("djpeg -pnm -outfile " + out + " " + src), 0) << "djpeg is missing or failed";
    std::ifstream f(out, std::ios::binary);
    std::string magic;
    int maxval = 0;
    // The header holds the magic, width, height and largest value as text, and exactly one
    // white-space byte before the samples. The get() below takes that byte; without it each sample
    // would be shifted by one.
    f >> magic >> p.w >> p.h >> maxval;
    f.get();
    // P6 is the binary colour format with the samples already pixel-interleaved, as Page holds
    // them. Other output is taken as one grey channel.
    p.ch = magic == "P6" ? 3 : 1;
    p.pix.resize(std::size_t(p.w) * std::size_t(p.h) * std::size_t(p.ch));
    f.read(reinterpret_cast<char*>(p.pix.data()), std::streamsize(p.pix.size()));
    return p;
}

TEST_F(AieInfo, AgreesWithTheModelOnTheCorpusJpegs) {
    // An absent page is passed over, so without the corpus this test passes without having
    // compared anything.
    for (const char* name : {"1555.007.jpg", "lucasta.047.jpg", "w91frag.jpg"}) {
        const Page p = djpeg_page(name, dir);
        if (p.pix.empty()) continue;
        expect_model(p, "", {}, name);
    }
}

// Darkened, lightened and tinted pages come out nearer the target range and with closer
// channel means once the entry's curves are applied.
TEST_F(AieInfo, CorrectsAlteredCorpusPages) {
    // The page is altered by the script, analysed by the operation, and judged by the script with
    // the entry's curves. This checks that the correction helps, not which numbers it gives.
    const Page page = djpeg_page("1555.007.jpg", dir);
    if (page.pix.empty()) GTEST_SKIP() << "1555.007.jpg is not in the corpus";
    for (const char* kind : {"dark", "light", "tint"}) {
        SCOPED_TRACE(kind);
        const optest::Case altered = effect(page, kind, nullptr);
        // Checked before the bytes are read, as a script that failed returns a case without data.
        ASSERT_TRUE(altered.data.count("out"));
        Page p = page;
        ASSERT_EQ(altered.bytes("out").size(), p.pix.size());
        p.pix.assign(altered.bytes("out").begin(), altered.bytes("out").end());
        optest::Args args;
        args.texts("config:#s", {(dir / "none.dat").string()});
        const AieRun r = run(p, args);
        ASSERT_TRUE(r.outcome.ok()) << r.outcome.message;
        const Bytes record = r.entry();
        const optest::Case judged = effect(p, "", &record);
        ASSERT_TRUE(judged.has("range1"));
        // In the judged figures 0 stands for the page as it came in and 1 for the page after the
        // curves.
        const double range0 = std::stod(judged.at("range0")), range1 = std::stod(judged.at("range1"));
        const double spread0 = std::stod(judged.at("spread0")), spread1 = std::stod(judged.at("spread1"));
        // A tint is judged by how far the channel means lie apart, the dark and light pages by
        // their distance from the target range.
        if (std::string(kind) == "tint") EXPECT_LT(spread1, spread0);
        else EXPECT_LT(range1, range0);
    }
}

// Pages flattened into 64..191 regain a wider 90 % range under the final curves, which now
// carry the contrast curve.
TEST_F(AieInfo, WidensFlattenedCorpusPages) {
    // The flattened page loses contrast but keeps its size, so the samples are simply replaced and
    // the analysis must win the range back.
    for (const char* name : {"1555.007.jpg", "lucasta.047.jpg"}) {
        SCOPED_TRACE(name);
        Page p = djpeg_page(name, dir);
        if (p.pix.empty()) continue;
        const optest::Case flat = effect(p, "flat", nullptr);
        ASSERT_TRUE(flat.data.count("out"));
        ASSERT_EQ(flat.bytes("out").size(), p.pix.size());
        p.pix.assign(flat.bytes("out").begin(), flat.bytes("out").end());
        optest::Args args;
        args.texts("config:#s", {(dir / "none.dat").string()});
        const AieRun r = run(p, args);
        ASSERT_TRUE(r.outcome.ok()) << r.outcome.message;
        const Bytes record = r.entry();
        const optest::Case judged = effect(p, "", &record);
        ASSERT_TRUE(judged.has("width1"));
        const double width0 = std::stod(judged.at("width0")), width1 = std::stod(judged.at("width1"));
        // The margin of 20 levels keeps a widening of a level or two from passing as a correction.
        EXPECT_GT(width1, width0 + 20);
    }
}

}  // namespace

namespace {

// Digest of n bytes, each mixed in by an exclusive or and then a multiplication that wraps at 64
// bits, so the order of the bytes counts as well as their values. The start value and multiplier
// are part of the pinned digests: changing either makes all of them wrong.
std::uint64_t fnv1a(const unsigned char* p, std::size_t n) {
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// The records of the corpus pages, default settings, the local contrast step at full size
// (forced too, so that the grey pages fit their tile curves): digests of the entry and the
// log of the code they were taken from. Faster code must give every byte of them again.
TEST_F(AieInfo, PinnedRecordsOfTheCorpusPages) {
    // For 1555.007.jpg the two entry digests are equal because the decision performs the step
    // without force, and the logs alone differ. For lucasta.047.jpg forcing changes both, as its
    // tiles are not fitted otherwise.
    const struct {
        const char* name;
        bool force;
        std::uint64_t entry, log;
    } cases[] = {
        {"1555.007.jpg", false, 0x10a83377543ea69dull, 0x41768b4dc55063cfull},
        {"1555.007.jpg", true, 0x10a83377543ea69dull, 0x941a2fa43608d3c4ull},
        {"lucasta.047.jpg", false, 0xaafe9bea552be7feull, 0x184c328b3a7ee7c7ull},
        {"lucasta.047.jpg", true, 0x20e2808495607408ull, 0x6241a5dfd8bdad93ull},
        {"w91frag.jpg", true, 0xd00db57f3a1cc7d3ull, 0xe846f3467468b90aull},
    };
    int ran = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.force ? " forced" : ""));
        const Page p = djpeg_page(c.name, dir);
        if (p.pix.empty()) continue;
        ++ran;
        optest::Args args;
        args.texts("config:#s", {(dir / "none.dat").string()});
        if (c.force) args.flag("forcelce:");
        // The digests must not depend on the band height, so feeding 32 lines at a time is a
        // matter of convenience.
        const AieRun r = run(p, args, true, 32);
        ASSERT_TRUE(r.outcome.ok()) << r.outcome.message;
        const Bytes e = r.entry();
        // Makes sure that the strip counts at byte 3136 are there before one of them is read.
        ASSERT_GE(e.size(), 64u + 12 * 256 + 8);
        const std::uint64_t entry = fnv1a(e.data(), e.size());
        const std::uint64_t log = fnv1a(reinterpret_cast<const unsigned char*>(r.log.data()), r.log.size());
        // The tile curves were fitted where the decision or the force asked for them.
        EXPECT_EQ(i32(e, 64 + 12 * 256), c.force || std::string(c.name) == "1555.007.jpg" ? 8 : 0);
        EXPECT_EQ(entry, c.entry);
        // The log is printed on a mismatch, since a digest by itself does not tell what changed.
        EXPECT_EQ(log, c.log) << r.log;
    }
    // A skip is reported when no page was there at all; with some of them present the test judges
    // those.
    if (ran == 0) GTEST_SKIP() << "the corpus JPEGs are absent";
}

}  // namespace
