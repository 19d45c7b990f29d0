// The contrast analyzer: its table, power and log against the NumPy model on generated and
// corpus pages, the cases that pin the analysis down, and the frame it stands on (log
// channels, configuration lookup, header refusals).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <cmath>
#include <algorithm>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "optest.h"
#include "qeng_color.h"
#include "qeng_engine.h"
#include "qeng_layout.h"
#include "qeng_state.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;

// Samples are one byte each, row by row from the top. With a mask each pixel takes two bytes, so
// pix holds w * h * 2 bytes in pixel interleave, and rows_of rearranges them when scanline order
// is wanted.
struct Page {
    int w = 0, h = 0;
    bool mask = false;
    Bytes pix;  // grey, then the mask sample when there is one
};

// Calls value(x, y) once per pixel in raster order, so a callback that draws from a random
// generator gives the same page on each run. Results are cut to a byte, so callers keep them
// within 0 to 255. The page has no mask.
template <class F>
Page page_of(int w, int h, F value) {
    Page p{w, h, false, {}};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p.pix.push_back(static_cast<unsigned char>(value(x, y)));
    return p;
}

// What the analyzer is given by the classic chain's earlier analyzers.
struct Caller {
    // An empty optional means the argument is not passed at all, which is not the same as passing
    // zero: run and json_of test for presence, not value.
    std::optional<int> edge, gray_count, color_count, range100, table_size;
    std::optional<double> white_off, black_off;
    std::optional<std::array<int, 2>> white_location, black_location;
    std::vector<int> gamma;  // empty: none given
};

struct Result {
    Outcome outcome;
    std::vector<int> trc;
    // Starts at a value no test expects, so a power the analyzer did not write shows up as a
    // mismatch.
    double power = -1;
    std::string log;
};

// Gives the model the same identity table and the same set of values that run gives the analyzer.
// "trc" is written first and unconditionally, so each later key can start with a comma. Doubles
// print with the stream's default six significant digits, so a Caller value needing more would
// reach the model rounded but the analyzer in full.
std::string json_of(const Caller& c, int n) {
    std::ostringstream j;
    j << "{\"trc\": [";
    for (int i = 0; i < n; ++i) j << (i ? "," : "") << i;
    j << "]";
    auto add = [&](const char* k, auto v) { j << ", \"" << k << "\": " << v; };
    if (c.edge) add("edge", *c.edge);
    if (c.gray_count) add("gray_count", *c.gray_count);
    if (c.color_count) add("color_count", *c.color_count);
    if (c.range100) add("range100", *c.range100);
    if (c.table_size) add("table_size", *c.table_size);
    if (c.white_off) add("white_off", *c.white_off);
    if (c.black_off) add("black_off", *c.black_off);
    if (c.white_location)
        j << ", \"white_location\": [" << (*c.white_location)[0] << "," << (*c.white_location)[1] << "]";
    if (c.black_location)
        j << ", \"black_location\": [" << (*c.black_location)[0] << "," << (*c.black_location)[1] << "]";
    if (!c.gamma.empty()) {
        j << ", \"gamma\": [";
        for (std::size_t i = 0; i < c.gamma.size(); ++i) j << (i ? "," : "") << c.gamma[i];
        j << "]";
    }
    j << "}";
    return j.str();
}

// Argument lists hold plain words, so names and addresses both go through this cast. Nothing is
// copied here: whatever p points at must live until the call that uses the list is over.
QEngWord word(const void* p) { return reinterpret_cast<QEngWord>(p); }

class Contrast : public optest::EngineTest {
protected:
    testsupport::TempDir dir;
    // Numbers the files of one test, so two runs never share a log. That matters because "log"
    // appends to a file that already exists.
    int files = 0;

    std::string file(const std::string& stem) { return (dir / (stem + std::to_string(files++))).string(); }

    std::string config(const std::string& text) {
        // The name must be unique before the suffix is added; the temporary stream on the next
        // line is flushed and closed at the end of its statement, so the analyzer and the model
        // can read the file as soon as the path is returned.
        const std::string path = file("cfg") + ".dat";
        std::ofstream(path) << text;
        return path;
    }

    QEngGenericHeader header(const Page& p, bool pixel) {
        const unsigned parts = p.mask ? 2 : 1;
        QEngGenericHeader h = optest::raster(8, parts, unsigned(p.w), unsigned(p.h),
                                             pixel || parts == 1 ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE);
        if (!pixel) h = optest::raster(8, parts, unsigned(p.w), unsigned(p.h), QENG_INTERLEAVE_SCANLINE);
        // The one or two samples per pixel are declared as one image part plus an optional mask
        // part. The photometry has to be grey, since the analyzer refuses colour, as the Refusals
        // test checks.
        h.imageParts = 1;
        h.maskParts = p.mask ? 1 : 0;
        h.photometry = QENG_COLOR_GRAY_LINEAR;
        return h;
    }

    // Turns pixel order into scanline order: a row of two pixels stored as g0 m0 g1 m1 becomes g0
    // g1 m0 m1. Without a mask there is one sample per pixel and both orders are the same bytes,
    // so the page is returned as it is.
    static Bytes rows_of(const Page& p, bool pixel) {
        if (pixel || !p.mask) return p.pix;
        Bytes rows;
        for (int y = 0; y < p.h; ++y)
            for (int c = 0; c < 2; ++c)
                for (int x = 0; x < p.w; ++x) rows.push_back(p.pix[std::size_t((y * p.w + x) * 2 + c)]);
        return rows;
    }

    // Runs "contrast" with the configuration file, the caller's values, an identity "trc"
    // of n entries and "log" to a file; extra arguments go first.
    Result run(const Page& p, const std::string& cfg, const Caller& c, bool pixel = true, std::size_t feed = 0,
               optest::Args args = {}) {
        // The buffer must have as many entries as the analyzer's table, so the size is worked out
        // in advance: the caller's value first, then the configuration file's, then 1024.
        const int n = c.table_size.value_or(table_from(cfg));
        Result r;
        r.trc.resize(std::size_t(n));
        // Starting from the identity lets a test tell an untouched table from a rewritten one.
        for (int i = 0; i < n; ++i) r.trc[std::size_t(i)] = i;
        const std::string log = file("log");
        // With no configuration the name of a file that is never created is passed, so the lookup
        // by that name finds nothing.
        args.text("config:s", cfg.empty() ? (dir / "none.dat").string() : cfg);
        args.text("log:s", log);
        args.raw({word("trc:v"), word(r.trc.data()), 0, word("contrast_power:v"), word(&r.power), 0});
        // These locals back the addresses put in the list below and must stay in scope until
        // optest::run returns. The caller's range100 travels as the fourth entry of "arr_100". The
        // value_or defaults only fill storage; they are not passed unless the optional is set.
        int edge = c.edge.value_or(0), range[4] = {100, 10, 240, c.range100.value_or(0)};
        double white_off = c.white_off.value_or(0), black_off = c.black_off.value_or(0);
        std::array<int, 2> wl = c.white_location.value_or(std::array<int, 2>{}),
                           bl = c.black_location.value_or(std::array<int, 2>{});
        if (c.edge) args.raw({word("edge_factor_index:v"), word(&edge), 0});
        if (c.range100) args.raw({word("arr_100:v"), word(range), 0});
        if (c.white_off) args.raw({word("white_off:v"), word(&white_off), 0});
        if (c.black_off) args.raw({word("black_off:v"), word(&black_off), 0});
        if (c.white_location) args.raw({word("white_location:v"), word(wl.data()), 0});
        if (c.black_location) args.raw({word("black_location:v"), word(bl.data()), 0});
        if (c.gray_count) args.ints("gray_count:i", {*c.gray_count});
        if (c.color_count) args.ints("color_count:i", {*c.color_count});
        if (c.table_size) args.ints("table_size:i", {*c.table_size});
        if (!c.gamma.empty()) args.raw({word("gamma_trc:v"), word(c.gamma.data()), 0});
        QEngGenericHeader h = header(p, pixel);
        r.outcome = optest::run(optest::Op("contrast", args), optest::Input{optest::hs(h), rows_of(p, pixel)}, feed);
        // The log is read only after the operation has run, and every line of it is kept for an
        // exact comparison.
        std::ifstream in(log);
        r.log.assign(std::istreambuf_iterator<char>(in), {});
        return r;
    }

    // Finds the first line that starts with "table_size:", whose 11 characters are skipped before
    // stoi, which itself passes over the space: "table_size: 256" gives 256. An empty or
    // unreadable path yields no lines and so 1024.
    static int table_from(const std::string& cfg) {
        std::ifstream in(cfg);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("table_size:", 0) == 0) return std::stoi(line.substr(11));
        return 1024;
    }

    // Writes the page as a single case, runs the Python model on it and reads back its judgement.
    // Returns false, with want left as it was, if the script fails or its output does not have the
    // expected shape.
    bool model(const Page& p, const std::string& cfg, const Caller& c, Result& want) {
        const int n = c.table_size.value_or(table_from(cfg));
        optest::Case page;
        page.set("name", "page");
        page.set("width", long(p.w));
        page.set("height", long(p.h));
        page.set("mask", p.mask ? 1L : 0L);
        // A dash tells the model there is no configuration file.
        page.set("config", cfg.empty() ? "-" : cfg);
        page.set("caller", json_of(c, n));
        page.put("in", p.pix);
        const std::string cases = file("cases"), judged = file("judged");
        optest::write_cases(cases, {page});
        if (!optest::run_model(optest::model_path("tests/imgforge/enhance/contrast_model.py"), cases + " " + judged))
            return false;
        const std::vector<optest::Case> made = optest::read_cases(judged);
        if (made.size() != 1) return false;
        const Bytes& out = made[0].bytes("out");
        // The model's output is n four-byte integers followed by one eight-byte double, so 1024
        // entries make 4104 bytes. The bytes are copied straight into memory, so the model has to
        // write them in the machine's own order.
        if (out.size() != 4 * std::size_t(n) + 8) return false;
        want.trc.resize(std::size_t(n));
        std::memcpy(want.trc.data(), out.data(), 4 * std::size_t(n));
        std::memcpy(&want.power, out.data() + 4 * std::size_t(n), 8);
        const Bytes& log = made[0].bytes("log");
        // The opening line comes from the log channel and not from the analysis, so it is added
        // here to the model's text before the logs are compared whole.
        want.log = "Log file open\n" + std::string(log.begin(), log.end());
        return true;
    }

    // The analyzer agrees with the model, in both interleaves; returns the run.
    Result expect_model(const Page& p, const std::string& cfg_text, const Caller& c, const std::string& label) {
        SCOPED_TRACE(label);
        const std::string cfg = cfg_text.empty() ? "" : config(cfg_text);
        Result want;
        // EXPECT is used because a fatal assertion cannot return from a function that has a
        // result.
        EXPECT_TRUE(model(p, cfg, c, want));
        Result got;
        for (bool pixel : {true, false}) {
            // An unmasked page has identical bytes in both interleaves, so only masked pages get
            // the second run.
            if (!pixel && !p.mask) continue;
            got = run(p, cfg, c, pixel);
            EXPECT_TRUE(got.outcome.ok()) << got.outcome.message;
            EXPECT_EQ(got.trc, want.trc) << (pixel ? "pixel" : "scanline");
            // The power is compared exactly, without a tolerance, so the model has to do its
            // floating-point steps in the same order as the analyzer.
            EXPECT_EQ(got.power, want.power);
            EXPECT_EQ(got.log, want.log);
        }
        return got;
    }
};

// Both bounds are included. A fixed seed repeats the page within one standard library, but the
// distribution's algorithm is left to the library, so tests should not depend on particular pixel
// values.
Page noise_page(int w, int h, int lo, int hi, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> v(lo, hi);
    return page_of(w, h, [&](int, int) { return v(rng); });
}

// Dark left half, a bright peak on the right: regions differ in spread.
Page two_tone_page() {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> spread(20, 200), peak(225, 232);
    // Columns 0 to 29 draw from 20 to 200 and columns 30 to 60 from the narrow band 225 to 232.
    // Both draw from the same generator, so changing the order of the calls changes the page.
    return page_of(61, 45, [&](int x, int) { return x < 30 ? spread(rng) : peak(rng); });
}

TEST_F(Contrast, AgreesWithTheModel) {
    // Any four successive rows hold each grey value exactly once, so over 40 rows each of the 256
    // values occurs ten times.
    const Page ramp = page_of(64, 40, [](int x, int y) { return (x * 4 + y) % 256; });
    // One pixel in every nine along a row is dark, from 30 to 79; the others fall on 128, 129 or
    // 130 and form the peak.
    const Page peaked = page_of(50, 33, [](int x, int y) { return (x * 7 + y * 3) % 9 == 0 ? 30 + x : 128 + (x + y) % 3; });
    Page masked = noise_page(37, 23, 0, 255, 3);
    {
        Page m{37, 23, true, {}};
        // Every fifth pixel gets mask sample 9 and the others 255. As 37 is not a multiple of
        // five, the marked columns shift from row to row.
        for (int i = 0; i < 37 * 23; ++i) {
            m.pix.push_back(masked.pix[std::size_t(i)]);
            m.pix.push_back(i % 5 ? 255 : 9);
        }
        masked = m;
    }
    std::vector<int> gamma(1024);
    // A brightening curve that keeps both ends: 0 stays 0, 1023 stays 1023, and 512 becomes about
    // 675. Its 1024 entries match the table size used when no configuration is given.
    for (int i = 0; i < 1024; ++i) gamma[std::size_t(i)] = int(1023 * std::pow(i / 1023.0, 0.6));
    gamma[5] = 5000;  // out of the table: read as the last entry
    gamma[6] = -3;
    Caller none, chain;
    chain.edge = 180;
    chain.white_off = 0.2;
    chain.black_off = 0.001;
    chain.range100 = 235;
    chain.white_location = {{50, 10}};
    chain.black_location = {{3, 40}};
    Caller gammas;
    gammas.gamma = gamma;
    // Rows hold only pointers, so the pages and callers must outlive the loop. An empty cfg means
    // that no configuration file is written.
    struct Row {
        const char* what;
        const Page* page;
        const char* cfg;
        const Caller* caller;
    };
    const Page noise = noise_page(45, 31, 40, 200, 1), two_tone = two_tone_page();
    const Row rows[] = {
        {"ramp, defaults", &ramp, "", &none},
        {"noise, defaults", &noise, "", &none},
        {"peaked: a mode is chosen", &peaked, "", &none},
        {"two tone, chained values", &two_tone, "", &chain},
        {"two tone, mode 2", &two_tone, "contrast_max_variance1: 1\ncontrast_region: 3 2\n", &none},
        {"two tone, mode 3", &two_tone, "contrast_max_variance1: 1\ncontrast_max_variance2: 2\n", &none},
        {"masked", &masked, "contrast_region: 5\ntable_size: 256\n", &none},
        {"gamma table", &noise, "", &gammas},
        {"weights compound", &two_tone,
         "contrast_region: 2 2\ncontrast_weights: 0.5 3 2\ncolorbalance_white_weight: 4\ncontrast_min_valid: 1\n", &chain},
        {"multiplier and offset", &noise, "contrast_power_multiplier: 2\ncontrast_power_offset: -0.5\n", &none},
        {"offset", &ramp, "contrast_power_offset: 0.25\ntable_size: 2048\n", &none},
        {"average 0", &noise, "contrast_average: 0\n", &none},
        {"average 1", &noise, "contrast_average: 1\n", &none},
        {"average 10", &noise, "contrast_average: 10\n", &none},
        {"regions past the image", &ramp, "contrast_region: 0 900\n", &none},
        {"nv below the minimum", &two_tone, "contrast_min_valid: 20\ncontrast_variance: 0.01\n", &none},
    };
    // The row's label is traced, so a failure names the case it belongs to.
    for (const Row& r : rows) expect_model(*r.page, r.cfg, *r.caller, r.what);
}

TEST_F(Contrast, AgreesWithTheModelOnACorpusPage) {
    IMGF_REQUIRE_CORPUS();
    IMGF_REQUIRE_JUDGE("djpeg");
    const auto pgm = dir / "w91frag.pgm";
    ASSERT_EQ(testsupport::run("djpeg -pnm -outfile " + pgm.string() + " " +
                               (testsupport::corpus_dir() / "w91frag.jpg").string()),
              0);
    const Bytes bytes = testsupport::read_file(pgm);
    // Only the start of the file is parsed as text; the pixel data after it is binary.
    std::istringstream head(std::string(bytes.begin(), bytes.begin() + 32));
    std::string magic;
    int w = 0, h = 0, max = 0;
    head >> magic >> w >> h >> max;
    ASSERT_EQ(magic, "P5");
    // The pixels are taken as the last w * h bytes, so the length of the text header need not be
    // known. This relies on one byte per sample.
    Page p{w, h, false, Bytes(bytes.end() - std::ptrdiff_t(w) * h, bytes.end())};
    Caller c;
    c.range100 = 240;
    expect_model(p, "", c, "w91frag");
    expect_model(p, "contrast_region: 8\n", c, "w91frag, 8 by 8");
}

// Lines fed one and seven at a time give what the whole image gives.
TEST_F(Contrast, FedInPieces) {
    const Page p = two_tone_page();
    const Result whole = run(p, "", {});
    ASSERT_TRUE(whole.outcome.ok()) << whole.outcome.message;
    // Each feed size starts a new run with a fresh table, so nothing carries over from one size to
    // the next.
    for (std::size_t feed : optest::feeds(std::size_t(p.h))) {
        SCOPED_TRACE(optest::feed_name(feed));
        const Result r = run(p, "", {}, true, feed);
        EXPECT_TRUE(r.outcome.ok()) << r.outcome.message;
        EXPECT_EQ(r.trc, whole.trc);
        EXPECT_EQ(r.log, whole.log);
    }
}

// A chunk of no lines, even one that claims bytes, changes nothing.
TEST_F(Contrast, EmptyChunksChangeNothing) {
    const Page p = two_tone_page();
    const Result whole = run(p, "", {});
    ASSERT_TRUE(whole.outcome.ok()) << whole.outcome.message;
    QEngGenericHeader h = header(p, true);
    QEngHeaderStruct* inputs[2] = {optest::hs(h), nullptr};
    // 1024 entries, the same as run uses for the reference when there is no configuration, so the
    // two tables can be compared whole.
    std::vector<int> trc(1024);
    for (int i = 0; i < 1024; ++i) trc[std::size_t(i)] = i;
    // The engine is driven by hand here so that empty chunks can be put between rows. Each
    // argument is a name, an address and a 0, and a lone 1 ends the list.
    QEngWord argv[] = {word("trc:v"), word(trc.data()), 0, word("input:h"), word(inputs), 0, 1};
    QEngState* st = nullptr;
    ASSERT_EQ(QEngCallInitByName("contrast", argv, &st), 1);
    Bytes rows = p.pix;
    // Claims 100 bytes but no lines, before the first real row. Were those bytes counted, the rows
    // that follow would be out of step.
    EXPECT_EQ(QEngProcessSI(st, rows.data(), 100, 0), 1);
    for (int y = 0; y < p.h; ++y) {
        EXPECT_EQ(QEngProcessSI(st, rows.data() + std::size_t(y * p.w), p.w, 1), 1);
        // After every row, including the last, comes a chunk with no data pointer at all.
        EXPECT_EQ(QEngProcessSI(st, nullptr, 0, 0), 1);
    }
    QEngCallEnd(st);
    EXPECT_EQ(trc, whole.trc);
}

TEST_F(Contrast, CasesThatPinTheAnalysisDown) {
    // A flat histogram: no mode, the starting power.
    const Page flat = page_of(64, 32, [](int x, int y) { return (x * 4 + y * 8 + (y / 4)) % 256; });
    // Each row of the flat page holds the 64 values that share one remainder modulo 4, and each
    // remainder gets 8 of the 32 rows, so every grey value occurs exactly 8 times and none stands
    // out.
    Result r = run(flat, "", {});
    ASSERT_TRUE(r.outcome.ok()) << r.outcome.message;
    EXPECT_EQ(r.power, 0.2);
    EXPECT_EQ(r.log.find("High confidence"), std::string::npos);

    // Five votes: power 0, so each occupied grey value adds the same step.
    const Page levels = page_of(40, 40, [](int x, int y) { return 20 * ((x + y) % 11) + ((x * y) % 7 == 0 ? 5 : 0); });
    Caller five;
    five.range100 = 251;
    five.edge = 220;
    // Zero offsets are set and not left empty, so they do reach the analyzer.
    five.white_off = 0.0;
    five.black_off = 0.0;
    r = run(levels, config("contrast_average: 0\ntable_size: 256\n"), five);
    ASSERT_TRUE(r.outcome.ok()) << r.outcome.message;
    EXPECT_EQ(r.power, 0.0);
    EXPECT_NE(r.log.find("High confidence of 5, setting power to 0.0000\n"), std::string::npos) << r.log;
    // With 256 entries the table index is the grey value itself. Values that do not occur on the
    // page should leave the table level, so only the steps where it climbs are collected; they may
    // differ by 1 through rounding to whole numbers.
    std::vector<int> rises;
    for (int v = 1; v < 256; ++v)
        if (r.trc[std::size_t(v)] != r.trc[std::size_t(v - 1)]) rises.push_back(r.trc[std::size_t(v)] - r.trc[std::size_t(v - 1)]);
    // Guards the loop below, which would pass without checking anything if the table never rose,
    // and makes rises[0] valid.
    ASSERT_GT(rises.size(), 5u);
    for (int d : rises) EXPECT_NEAR(d, rises[0], 1);

    // A sharp image with few colours or grey values: tables untouched, the starting power.
    for (const char* which : {"color", "gray"}) {
        SCOPED_TRACE(which);
        // A fresh caller for each pass, so only one of the two counts is set and the log line can
        // be tied to it.
        Caller sharp;
        sharp.edge = 250;
        (std::string(which) == "color" ? sharp.color_count : sharp.gray_count) = 20;
        r = run(flat, config("contrast_power: 0.35\ntable_size: 512\n"), sharp);
        ASSERT_TRUE(r.outcome.ok()) << r.outcome.message;
        for (int i = 0; i < 512; ++i) ASSERT_EQ(r.trc[std::size_t(i)], i);
        // The configuration sets 0.35 and not the usual 0.2, so this shows that the starting power
        // is the configured one.
        EXPECT_EQ(r.power, 0.35);
        EXPECT_NE(r.log.find(std::string("Too few ") + (which[0] == 'c' ? "colors" : "gray values") +
                             ", expected at least"), std::string::npos);
    }

    // Every pixel in the first bin: nothing to spread, the caller's table stays.
    const Page black = page_of(16, 16, [](int, int) { return 0; });
    r = run(black, config("table_size: 256\ncontrast_average: 0\n"), {});
    ASSERT_TRUE(r.outcome.ok()) << r.outcome.message;
    for (int i = 0; i < 256; ++i) ASSERT_EQ(r.trc[std::size_t(i)], i);

    // A mask that hides every pixel counts nothing.
    Page hidden{8, 4, true, Bytes(64, 0)};
    // All 64 bytes are zero, grey and mask samples alike, for 8 * 4 pixels of two samples each.
    r = run(hidden, config("table_size: 256\n"), {});
    ASSERT_TRUE(r.outcome.ok()) << r.outcome.message;
    for (int i = 0; i < 256; ++i) ASSERT_EQ(r.trc[std::size_t(i)], i);
}

// Independent of the model: a page flattened to half its range regains a wider 90% range.
TEST_F(Contrast, WidensAFlattenedPage) {
    const Page page = noise_page(80, 60, 0, 255, 11);
    const Page flat = page_of(80, 60, [&](int x, int y) { return 64 + page.pix[std::size_t(y * 80 + x)] / 2; });
    // Halving and adding 64 squeezes 0 to 255 into 64 to 191. A table of 256 entries lets the
    // mapped values be looked up directly by grey value.
    const Result r = run(flat, config("table_size: 256\ncontrast_power: 1\n"), {});
    ASSERT_TRUE(r.outcome.ok()) << r.outcome.message;
    std::vector<int> mapped;
    for (unsigned char v : flat.pix) mapped.push_back(r.trc[v]);
    std::sort(mapped.begin(), mapped.end());
    // The distance between the 5% and 95% places of a sorted list: for these 4800 pixels, entries
    // 240 and 4560. Both lists must be sorted first.
    const auto range90 = [](const std::vector<int>& v) { return v[v.size() * 95 / 100] - v[v.size() * 5 / 100]; };
    std::vector<int> before(flat.pix.begin(), flat.pix.end());
    std::sort(before.begin(), before.end());
    // Asks for at least half as much range again. The flattened page spans roughly 115 between
    // those places, so the result must exceed about 172.
    EXPECT_GT(range90(mapped), range90(before) * 3 / 2);
}

TEST_F(Contrast, LogChannels) {
    const Page p = noise_page(16, 8, 0, 255, 5);
    QEngGenericHeader h = header(p, true);
    std::vector<int> trc(256);
    for (int i = 0; i < 256; ++i) trc[std::size_t(i)] = i;
    const std::string cfg = config("table_size: 256\n");
    // Takes args by value because it adds the configuration to its own copy. Both captures are
    // collected before it returns, so an assertion that fails in the caller cannot leave a stream
    // captured.
    auto go = [&](optest::Args args, std::string& out, std::string& err) {
        args.text("config:s", cfg);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        Outcome o = optest::run(optest::Op("contrast", args), optest::Input{optest::hs(h), p.pix}, 0);
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        return o;
    };
    std::string out, err;
    // Standalone: the analysis lines on the standard output stream.
    ASSERT_TRUE(go({}, out, err).ok());
    EXPECT_NE(out.find("/* Contrast Analysis                    */\n"), std::string::npos) << out;
    EXPECT_NE(out.find("x ** 0.200000 \n"), std::string::npos) << out;
    EXPECT_EQ(err.find("Contrast Analysis"), std::string::npos);
    // Chained into a "trc": quiet.
    optest::Args chained({word("trc:v"), word(trc.data()), 0});
    ASSERT_TRUE(go(chained, out, err).ok());
    EXPECT_EQ(out, "");
    // "debug" alone: standard error only, with the file lines of the debug channel.
    ASSERT_TRUE(go(optest::Args{}.flag("debug:"), out, err).ok());
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("Using config file " + cfg + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Reading config data\n/****"), std::string::npos) << err;
    EXPECT_NE(err.find("x ** 0.200000 \n"), std::string::npos);

    // "log_fd" on a pipe: written there, and the caller's descriptor stays open.
    int fds[2];
    // Nothing reads the pipe while the analyzer runs, so the whole log has to fit in the pipe's
    // buffer or the write would block.
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_TRUE(go(optest::Args{}.ints("log_fd:i", {fds[1]}), out, err).ok());
    EXPECT_EQ(out, "");
    // fcntl gives -1 for a closed descriptor, so this must come before the test closes the write
    // end itself.
    EXPECT_NE(fcntl(fds[1], F_GETFD), -1);
    // The write end has to be closed before the loop below, since read reports the end of the data
    // only once no writer is left.
    close(fds[1]);
    std::string piped;
    char buf[4096];
    for (ssize_t got; (got = read(fds[0], buf, sizeof buf)) > 0;) piped.append(buf, std::size_t(got));
    close(fds[0]);
    EXPECT_EQ(piped.rfind("Log file open\n/****", 0), 0u) << piped;
    EXPECT_NE(piped.find("x ** 0.200000 \n"), std::string::npos);

    // "log" appends to the name as given, though a file of that name lies along the data path.
    const std::string name = file("app") + ".log";
    // Text already in the file shows whether the log is appended: the check below needs this line
    // to survive in front of the new ones.
    std::ofstream(name) << "before\n";
    ASSERT_TRUE(go(optest::Args{}.text("log:s", name), out, err).ok());
    std::ifstream in(name);
    const std::string logged(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(logged.rfind("before\nLog file open\n", 0), 0u) << logged;
}

TEST_F(Contrast, ConfigurationLookup) {
    const Page p = page_of(32, 16, [](int x, int y) { return (x * 8 + y) % 256; });
    // A name that is not found falls back to the default along the data path.
    testsupport::TempDir data;
    std::ofstream(data / "aieClassic.dat") << "contrast_power: 0.45\ntable_size: 256\n";
    // The engine is ended, the variable set and the engine started again, in that order, so the
    // new data path is in place when it initializes.
    ASSERT_EQ(QEngineEnd(), 1);
    setenv("QE_DATA_PATH", data.path().c_str(), 1);
    ASSERT_EQ(QEngineInit(), 1);
    Caller c;
    // The size is passed outright because table_from looks only at the named file, which is
    // missing, and would give 1024 where the default file says 256.
    c.table_size = 256;
    Result r = run(p, "missing.dat", c);
    ASSERT_TRUE(r.outcome.ok()) << r.outcome.message;
    EXPECT_EQ(r.power, 0.45);
    // A configuration named and found wins over the default.
    r = run(p, config("contrast_power: 0.3\n"), c);
    // The two files differ in their power, 0.3 against 0.45, so the result tells which one was
    // read.
    EXPECT_EQ(r.power, 0.3);
}

TEST_F(Contrast, GettersFillAsDefined) {
    // "contrast_region 8" reads as 8 by 8: the grid's status map has eight rows of eight.
    const Page p = noise_page(64, 64, 0, 255, 9);
    const Result r = run(p, config("contrast_region: 8\ntable_size: 256\n"), {});
    ASSERT_TRUE(r.outcome.ok()) << r.outcome.message;
    std::istringstream lines(r.log);
    // A map row is recognized by its shape: eight regions of two characters make 16, drawn only
    // from the set tested below. Other log lines contain characters outside it.
    int map_rows = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.size() == 16 && line.find_first_not_of("[].WPB") == std::string::npos) ++map_rows;
    EXPECT_EQ(map_rows, 8) << r.log;
}

TEST_F(Contrast, Refusals) {
    const Page p = noise_page(8, 4, 0, 255, 2);
    struct Case {
        const char* what;
        // Each case starts from a valid header and either changes one field or adds one bad
        // argument, so the expected message has a single cause.
        std::function<void(QEngGenericHeader&)> change;
        optest::Args args;
        std::string message;
    };
    std::vector<Case> cases;
    cases.push_back({"one dimension", [](QEngGenericHeader& h) { h.dimCount = 1; }, {},
                     "QE-04: QEngContrast: Expected two-dimensional image."});
    cases.push_back({"no width", [](QEngGenericHeader& h) { h.dims[0] = 0; }, {},
                     "QE-04: QEngContrast: Expected two-dimensional image."});
    cases.push_back({"planar", [](QEngGenericHeader& h) { h.interleave = QENG_INTERLEAVE_FRAME; }, {},
                     "QE-04: QEngContrast: Input image must be pixel or scanline interleaved."});
    cases.push_back({"compressed", [](QEngGenericHeader& h) { h.compression = 1; }, {},
                     "QE-04: QEngContrast: Input image must be uncompressed."});
    cases.push_back({"colour", [](QEngGenericHeader& h) { h.photometry = QENG_COLOR_RGB_LINEAR; }, {},
                     "QE-04: QEngContrast: Input image must be grayscale."});
    cases.push_back({"table size", [](QEngGenericHeader&) {}, optest::Args{}.ints("table_size:i", {1000}),
                     "QE-04: QEngContrast: Table size 1000 is not a multiple of 256 from 256 to 8192."});
    // 16384 is a multiple of 256, so this case reaches the upper limit on its own, while 1000
    // above fails on the multiple.
    cases.push_back({"table size too large", [](QEngGenericHeader&) {}, optest::Args{}.ints("table_size:i", {16384}),
                     "QE-04: QEngContrast: Table size 16384 is not a multiple of 256 from 256 to 8192."});
    cases.push_back({"bad log descriptor", [](QEngGenericHeader&) {}, optest::Args{}.ints("log_fd:i", {-1}),
                     "QE-05: QEngContrast: Can't open log file."});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case so that one case's change does not leak into the next.
        QEngGenericHeader h = header(p, true);
        c.change(h);
        const Outcome o = optest::run(optest::Op("contrast", c.args), optest::Input{optest::hs(h), p.pix}, 0);
        EXPECT_EQ(o.init, -1);
        EXPECT_EQ(o.message, c.message);
    }
    // Header lists: none given, empty, and two.
    QEngGenericHeader h = header(p, true);
    QEngState* st = nullptr;
    // The list holds nothing but its end mark, so the input argument itself is absent. That is a
    // different refusal from an input list that is present but empty, tested further down.
    QEngWord no_input[] = {1};
    EXPECT_EQ(QEngCallInitByName("contrast", no_input, &st), -1);
    // A failed start still hands back a state: the message is read from it, and it has to be ended
    // like any other.
    ASSERT_NE(st, nullptr);
    EXPECT_STREQ(st->errorMsg, "QE-120: QEngContrast:  Requires input headers.");
    QEngCallEnd(st);
    const Outcome none = optest::run(optest::Op("contrast"), std::vector<optest::Input>{}, 0);
    EXPECT_EQ(none.init, -1);
    EXPECT_EQ(none.message, "QE-120: QEngContrast:  Expected 1 headers but got 0.");
    const Outcome two = optest::run(optest::Op("contrast"), {optest::Input{optest::hs(h), p.pix}, optest::Input{optest::hs(h), p.pix}}, 0);
    EXPECT_EQ(two.init, -1);
    EXPECT_EQ(two.message, "QE-120: QEngContrast:  Expected 1 headers but got 2.");
}

// Every allocation failing in turn gives a message and leaks nothing.
TEST_F(Contrast, AllocationFailures) {
    const Page p = noise_page(12, 9, 0, 255, 4);
    QEngGenericHeader h = header(p, true);
    // The entries stay zero because the mapped values are not looked at here; only the length has
    // to match the table size passed below.
    std::vector<int> trc(256);
    optest::Args args({word("trc:v"), word(trc.data()), 0});
    args.ints("table_size:i", {256});
    const optest::Walk w = optest::walk_allocations(optest::Op("contrast", args), {optest::Input{optest::hs(h), p.pix}}, 0);
    EXPECT_TRUE(w.completed);
    // At least one allocation must really have failed, or the walk would have tested nothing.
    EXPECT_GT(w.failed, 0);
}

}  // namespace
