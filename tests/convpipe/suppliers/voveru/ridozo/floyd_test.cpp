// Grey error diffusion, judged by a NumPy model typed from the rule (diffuse_model.py): 8 to 1
// bit, 4 to 1 from odd columns and 8 to 2 on random and corpus pages and rectangles at every
// alignment; then the rule's own cases, bands and rows against one call, a band stopped by the
// yield callback, bands on other threads, the refusals and the allocation walks.
#include "ipw_state.h"
#include "pixr_floyd.h"
#include "pixr_ops.h"

#include "alloc_walk.h"
#include "raster_pixels.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using State = testsupport::IpwState;
using namespace rastertest;

// Resolutions carry 16 fractional bits, so 300 is stored as 300 x 65536 = 19660800.
constexpr int32_t dpi300 = 300 << 16;

// Creates a raster for the caller to fill and destroy. Its pixels should not be taken as zero: the
// yield test, which needs zeros, calls pixrCreate instead. A failure is reported by EXPECT, since
// a function with a return value cannot use ASSERT, and the result is then whatever the call left
// in r.
Pixr* make(IPWState* st, int32_t w, int32_t h, int32_t depth) {
    Pixr* r = nullptr;
    EXPECT_EQ(pixrCreateClearFrame(st, w, h, depth, dpi300, dpi300, 32, 1, 5, nullptr, &r), 0);
    return r;
}

// A raster holding `values` (row by row, w x h).
Pixr* make_page(IPWState* st, int32_t w, int32_t h, int32_t depth,
                const std::vector<unsigned char>& values) {
    // Values must fit the depth, at most 15 for 4 bits, and the array must hold w x h of them.
    Pixr* r = make(st, w, h, depth);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) put(body(r), x, y, values[static_cast<size_t>(y) * w + x]);
    return r;
}

// Random values with flat stretches, so both busy and smooth areas are diffused.
std::vector<unsigned char> random_values(int32_t w, int32_t h, int32_t depth, std::mt19937& rng) {
    std::vector<unsigned char> v(static_cast<size_t>(w) * h);
    const unsigned top = (1u << depth) - 1;
    unsigned flat = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        // The level is redrawn at about one pixel in eight, and about one pixel in three takes it;
        // the others are drawn evenly from 0 to top, which is 15 or 255 for the depths used here.
        if (rng() % 8 == 0) flat = rng() % (top + 1);
        v[i] = static_cast<unsigned char>(rng() % 3 == 0 ? flat : rng() % (top + 1));
    }
    return v;
}

// Spreads the codes evenly over 0 to 255. With 256 entries each value maps to itself; with 16
// entries code i becomes 17i, so 1 gives 17 and 15 gives 255. At least two entries are needed, or
// the division is by zero.
std::vector<unsigned char> identity_tone(int entries) {
    std::vector<unsigned char> t(static_cast<size_t>(entries));
    for (int i = 0; i < entries; ++i)
        t[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 255 / (entries - 1));
    return t;
}

// The entries are in no order and may repeat, so a dither that assumed a rising table, or skipped
// the lookup, would differ from the model.
std::vector<unsigned char> random_tone(int entries, std::mt19937& rng) {
    std::vector<unsigned char> t(static_cast<size_t>(entries));
    for (auto& v : t) v = static_cast<unsigned char>(rng());
    return t;
}

// The rectangle's values of a w-wide value array.
std::vector<unsigned char> crop(const std::vector<unsigned char>& v, int32_t w, const Rect& r) {
    // The rectangle is not checked against the array, so it must lie inside the w-wide page. The
    // result is again row by row, now r.width wide.
    std::vector<unsigned char> out;
    for (int32_t y = r.y; y < r.y + r.height; ++y)
        for (int32_t x = r.x; x < r.x + r.width; ++x)
            out.push_back(v[static_cast<size_t>(y) * w + x]);
    return out;
}

// The braces zero the fields that are not set here, so no stray link or reserved value reaches the
// code under test.
Rect rect_of(int32_t x, int32_t y, int32_t w, int32_t h) {
    Rect r{};
    r.x = x;
    r.y = y;
    r.width = w;
    r.height = h;
    return r;
}

using OneShot = IPErrorCode (*)(IPWState*, Pixr*, const Rect*, const uint8_t*, Pixr**);

// Collects cases for one run of the model.
struct ModelRun {
    // Members are initialised in the order they are declared, and manifest opens a file inside
    // dir, so dir has to stay first.
    testsupport::TempDir dir;
    std::ofstream manifest{dir / "manifest.txt"};
    std::vector<ModelResult> results;
    // Stores the input files, the manifest line and a copy of the output's pixels, so the caller
    // may destroy the raster at once. The name must be unique within a run: a repeated one would
    // overwrite the earlier case's files.
    void add(const std::string& name, int bits, int32_t w, int32_t h,
             const std::vector<unsigned char>& values, const std::vector<unsigned char>& tone,
             const PixrBody& out) {
        testsupport::write_file(dir / (name + ".src"), values);
        testsupport::write_file(dir / (name + ".tone"), tone);
        manifest << name << ' ' << bits << ' ' << w << ' ' << h << '\n';
        results.push_back({name, pixels(out)});
    }
    // Call it once, after the last add. It closes the manifest first, so that the model finds
    // every line on disk, and lines added later would be lost.
    void judge() {
        manifest.close();
        expect_model_agrees("diffuse_model.py", dir, results);
    }
};

// depth is the source's bits per pixel and so fixes the tone table's size, 1 << depth entries;
// bits is the depth of the output.
struct Form {
    const char* name;
    OneShot run;
    int32_t depth, bits;
};
const Form forms[] = {
    {"8to1", pixrFloydDither8, 8, 1},
    {"4to1", pixrFloydDither4, 4, 1},
    {"8to2", pixrFloyd3Dither, 8, 2},
};

TEST(FloydDither, RandomPagesAndRectanglesEqualTheModel) {
    State s;
    std::mt19937 rng(75);
    ModelRun run;
    struct Page {
        int32_t w, h;
    };
    // Widths around the 32-pixel word, a 4-bit byte and the kernel's 4-pixel unit.
    const Page pages[] = {{1, 1}, {7, 3}, {31, 5}, {32, 17}, {33, 9}, {100, 40}, {2481, 2}};
    for (const Form& f : forms)
        for (const Page& p : pages) {
            const auto values = random_values(p.w, p.h, f.depth, rng);
            Pixr* src = make_page(s.st, p.w, p.h, f.depth, values);
            // Each page is dithered with an even table and with a random one, so an error in the
            // lookup is not hidden by a table that changes nothing.
            for (int tone_kind = 0; tone_kind < 2; ++tone_kind) {
                const auto tone =
                    tone_kind == 0 ? identity_tone(1 << f.depth) : random_tone(1 << f.depth, rng);
                Pixr* out = nullptr;
                ASSERT_EQ(f.run(s.st, src, nullptr, tone.data(), &out), 0);
                EXPECT_EQ(body(out).depth, f.bits);
                EXPECT_EQ(body(out).xResolution, dpi300);
                // Most widths end inside a word: 33 pixels leave 31 bits of the second word beyond
                // the row, and these must be clear although the row is written in larger units.
                EXPECT_EQ(dirty_frame_pixels(body(out)), 0);
                // Form, size and table together make the name unique, as in 8to1_33x9_t0.
                run.add(std::string(f.name) + "_" + std::to_string(p.w) + "x" +
                            std::to_string(p.h) + "_t" + std::to_string(tone_kind),
                        f.bits, p.w, p.h, values, tone, body(out));
                pixrDestroy(s.st, &out);
            }
            pixrDestroy(s.st, &src);
        }
    // Rectangles from every column alignment (odd 4-bit starts among them): only their own pixels
    // take part, whatever lies beside them.
    for (const Form& f : forms) {
        const int32_t w = 90, h = 12;
        const auto values = random_values(w, h, f.depth, rng);
        Pixr* src = make_page(s.st, w, h, f.depth, values);
        const auto tone = random_tone(1 << f.depth, rng);
        // The last width, w - x, takes the rectangle to the page's right edge. For these x it is
        // 89, 88, 87, 85 or 82, never one of the fixed widths, so no case name occurs twice.
        for (int32_t x : {1, 2, 3, 5, 8})
            for (int32_t rw : {1, 30, 33, 63, w - x}) {
                // Rows 2 to 10 of 12, so there are rows above and below that must not take part.
                const Rect r = rect_of(x, 2, rw, h - 3);
                Pixr* out = nullptr;
                ASSERT_EQ(f.run(s.st, src, &r, tone.data(), &out), 0);
                // The model sees only the cropped values; error coming in from a column or row
                // outside the rectangle would show as a difference.
                run.add(
                    std::string(f.name) + "_rect" + std::to_string(x) + "_" + std::to_string(rw),
                    f.bits, rw, r.height, crop(values, w, r), tone, body(out));
                pixrDestroy(s.st, &out);
            }
        pixrDestroy(s.st, &src);
    }
    // The first part adds 3 forms x 7 pages x 2 tables = 42 cases and the rectangles 3 x 5 x 5 =
    // 75, all judged in one start of Python.
    run.judge();
}

TEST(FloydDither, CorpusPagesEqualTheModel) {
    const auto corpus = testsupport::corpus_dir();
    if (corpus.empty()) GTEST_SKIP() << "no corpus";
    ASSERT_TRUE(testsupport::have_tool("djpeg")) << testsupport::missing_judge("djpeg");
    State s;
    ModelRun run;
    int pages = 0;
    for (const char* scan : {"lucasta.047.jpg", "w91frag.jpg"}) {
        // A scan that is not in the corpus is passed over; the test is skipped below only if none
        // was found.
        if (!std::filesystem::exists(corpus / scan)) continue;
        SCOPED_TRACE(scan);
        const auto pgm = run.dir / "page.pgm";
        ASSERT_EQ(testsupport::run("djpeg -grayscale -pnm " + (corpus / scan).string() + " > " +
                                   pgm.string()),
                  0);
        const Pnm page = read_pnm(pgm);
        // P5 is the binary grey form, which is what crop needs: a single value for each pixel.
        ASSERT_EQ(page.magic, "P5");
        // A window of text and margin, odd-sized, so the model stays quick.
        const Rect r = rect_of(page.width / 3 + 1, page.height / 3, 301, 157);
        // crop does not check its rectangle, so a scan has to be at least 452 pixels wide and 235
        // high for this window to fit.
        const std::vector<unsigned char> values = crop(page.data, page.width, r);
        Pixr* src = make_page(s.st, r.width, r.height, 8, values);
        // The 4-bit page keeps the upper four bits of each value: 200 becomes 12, which the
        // 16-entry table maps to 204.
        std::vector<unsigned char> quarter(values.size());
        for (size_t i = 0; i < values.size(); ++i)
            quarter[i] = static_cast<unsigned char>(values[i] >> 4);
        Pixr* src4 = make_page(s.st, r.width, r.height, 4, quarter);
        const auto tone8 = identity_tone(256), tone4 = identity_tone(16);
        for (const Form& f : forms) {
            Pixr* out = nullptr;
            ASSERT_EQ(f.run(s.st, f.depth == 8 ? src : src4, nullptr,
                            f.depth == 8 ? tone8.data() : tone4.data(), &out),
                      0);
            // The page number and not the scan's name goes into the case name, and it counts only
            // the scans that were found.
            run.add(std::string(f.name) + "_" + std::to_string(pages), f.bits, r.width, r.height,
                    f.depth == 8 ? values : quarter, f.depth == 8 ? tone8 : tone4, body(out));
            pixrDestroy(s.st, &out);
        }
        pixrDestroy(s.st, &src);
        pixrDestroy(s.st, &src4);
        ++pages;
    }
    // Without a page there are no cases, and the test is reported as skipped, not passed.
    if (pages == 0) GTEST_SKIP() << "no grey scans in the corpus";
    run.judge();
}

TEST(FloydDither, TheRulesOwnCases) {
    State s;
    const auto identity = identity_tone(256);
    const int32_t w = 40, h = 6;
    // Makes an even page, on which any pattern in the output comes from the diffusion alone.
    auto flat = [&](unsigned value) {
        return make_page(s.st, w, h, 8,
                         std::vector<unsigned char>(static_cast<size_t>(w) * h,
                                                    static_cast<unsigned char>(value)));
    };
    Pixr *white = flat(255), *black = flat(0), *mid = flat(128), *sixty = flat(60);
    Pixr *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;
    ASSERT_EQ(pixrFloydDither8(s.st, white, nullptr, identity.data(), &a), 0);
    ASSERT_EQ(pixrFloydDither8(s.st, black, nullptr, identity.data(), &b), 0);
    ASSERT_EQ(pixrFloydDither8(s.st, mid, nullptr, identity.data(), &c), 0);
    ASSERT_EQ(pixrFloyd3Dither(s.st, sixty, nullptr, identity.data(), &d), 0);
    const auto pa = pixels(body(a)), pb = pixels(body(b)), pc = pixels(body(c));
    // In the 1-bit output 0 is white and 1 is black. Pure white and pure black are hit exactly, so
    // there is no error to pass on and no stray pixel may appear.
    EXPECT_EQ(pa, std::vector<unsigned char>(pa.size(), 0));
    EXPECT_EQ(pb, std::vector<unsigned char>(pb.size(), 1));
    // 128 is white exactly; its right share (7 x -127) / 16 = -55 brings the next to 73.
    EXPECT_EQ(get(body(c), 0, 0), 0u);
    EXPECT_EQ(get(body(c), 1, 0), 1u);
    long set = 0;
    for (unsigned char v : pc) set += v;
    // The page has 240 pixels, so the tolerance allows 108 to 132 black ones; error lost at the
    // edges keeps the share from being exactly one half.
    EXPECT_NEAR(static_cast<double>(set) / static_cast<double>(pc.size()), 0.5, 0.05);
    // 60 lies below the first cut at 64: code 0, not the nearer level 85.
    EXPECT_EQ(get(body(d), 0, 0), 0u);
    for (Pixr** p : {&white, &black, &mid, &sixty, &a, &b, &c, &d}) pixrDestroy(s.st, p);
}

// Shows that the 4-bit form is a table lookup followed by the 8-bit rule. The lookup is done
// beforehand for the 8-bit page, which then goes through a table that changes nothing, so both
// forms diffuse the same tones and must agree pixel for pixel.
TEST(FloydDither, FourBitsThroughTheToneTableEqualEightBitsOfTheToneValues) {
    State s;
    std::mt19937 rng(4);
    const int32_t w = 77, h = 21;
    const auto values = random_values(w, h, 4, rng);
    const auto tone = random_tone(16, rng);
    std::vector<unsigned char> toned(values.size());
    for (size_t i = 0; i < values.size(); ++i) toned[i] = tone[values[i]];
    Pixr* four = make_page(s.st, w, h, 4, values);
    Pixr* eight = make_page(s.st, w, h, 8, toned);
    const auto identity = identity_tone(256);
    // The whole page, a window from an odd column, where a 4-bit pixel does not start a byte, and
    // a window from an even column over the full height.
    for (const Rect& r : {rect_of(0, 0, w, h), rect_of(3, 1, 60, 19), rect_of(8, 0, 33, 21)}) {
        Pixr *p4 = nullptr, *p8 = nullptr;
        ASSERT_EQ(pixrFloydDither4(s.st, four, &r, tone.data(), &p4), 0);
        ASSERT_EQ(pixrFloydDither8(s.st, eight, &r, identity.data(), &p8), 0);
        EXPECT_EQ(pixels(body(p4)), pixels(body(p8))) << r.x;
        pixrDestroy(s.st, &p4);
        pixrDestroy(s.st, &p8);
    }
    pixrDestroy(s.st, &four);
    pixrDestroy(s.st, &eight);
}

TEST(FloydDither, RefusalsAndDestinations) {
    State s;
    const auto tone = identity_tone(256);
    Pixr* src = make(s.st, 50, 20, 8);
    Pixr* four = make(s.st, 50, 20, 4);
    Pixr* out = nullptr;
    struct Case {
        const char* what;
        Rect r;
        IPErrorCode want;
    };
    // A rectangle is refused and not clipped: 41 + 10 is 51 on a page 50 wide. An empty or
    // negative size has its own code, different from the one for a wrong position.
    const Case cases[] = {
        {"x -1", rect_of(-1, 0, 10, 10), IPS_BAD_PARAMETER},
        {"y -1", rect_of(0, -1, 10, 10), IPS_BAD_PARAMETER},
        {"one past the right edge", rect_of(41, 0, 10, 10), IPS_BAD_PARAMETER},
        {"one past the bottom", rect_of(0, 11, 10, 10), IPS_BAD_PARAMETER},
        {"width 0", rect_of(3, 3, 0, 10), IPW_OUT_OF_BOUNDS},
        {"height -1", rect_of(3, 3, 5, -1), IPW_OUT_OF_BOUNDS},
    };
    for (const Case& c : cases)
        for (const Form& f : forms) {
            SCOPED_TRACE(std::string(c.what) + " " + f.name);
            EXPECT_EQ(f.run(s.st, f.depth == 8 ? src : four, &c.r, tone.data(), &out), c.want);
            // The same out goes into every call, so it must still be null each time; a raster left
            // there would be taken as the destination of the next one.
            EXPECT_EQ(out, nullptr);
        }
    EXPECT_EQ(pixrFloydDither8(s.st, nullptr, nullptr, tone.data(), &out), IPW_NULL_POINTER);
    EXPECT_EQ(pixrFloydDither8(s.st, src, nullptr, nullptr, &out), IPW_NULL_POINTER);
    EXPECT_EQ(pixrFloydDither8(s.st, src, nullptr, tone.data(), nullptr), IPW_NULL_POINTER);
    EXPECT_EQ(pixrFloydDither8(s.st, four, nullptr, tone.data(), &out), PIXR_BAD_DEPTH);
    EXPECT_EQ(pixrFloydDither4(s.st, src, nullptr, tone.data(), &out), PIXR_BAD_DEPTH);
    // A destination of another size is refused and kept; a fitting smaller one is reused and the
    // columns and rows it took into its frame are cleared.
    Pixr* wrong = make(s.st, 10, 10, 1);
    Pixr* kept = wrong;
    // This destination is 40 columns and 10 rows too small. The one below is short by 10 and 5 and
    // is accepted.
    EXPECT_EQ(pixrFloydDither8(s.st, src, nullptr, tone.data(), &kept), IPW_BAD_DIMENSIONS);
    EXPECT_EQ(kept, wrong);
    Pixr* smaller = make(s.st, 40, 15, 1);
    Pixr* reused = smaller;
    // Value 30 is far below the middle, so the output is mostly black.
    std::vector<unsigned char> dark(50 * 20, 30);
    Pixr* page = make_page(s.st, 50, 20, 8, dark);
    ASSERT_EQ(pixrFloydDither8(s.st, page, nullptr, tone.data(), &reused), 0);
    // The pointer has to be unchanged: the dither wrote into the caller's raster and did not swap
    // in a new one.
    EXPECT_EQ(reused, smaller);
    EXPECT_EQ(dirty_frame_pixels(body(smaller)), 0);
    // At least one of the first two pixels must be black, which shows that the reused raster was
    // written and not merely cleared.
    EXPECT_GT(get(body(smaller), 0, 0) + get(body(smaller), 1, 0), 0u);
    for (Pixr** p : {&src, &four, &wrong, &smaller, &page}) pixrDestroy(s.st, p);
}

TEST(FloydDither, AllocationFailuresLeakNothing) {
    const auto tone = identity_tone(256);
    std::mt19937 rng(9);
    for (const Form& f : forms) {
        SCOPED_TRACE(f.name);
        // The values are drawn outside the walk, so every attempt dithers the same page and meets
        // the same allocations.
        const auto values = random_values(37, 5, f.depth, rng);
        expect_clean_allocation_failures(
            20, [&](IPWState* st) { return make_page(st, 37, 5, f.depth, values); },
            [&](IPWState* st, Pixr* src, Pixr** dst) {
                return f.run(st, src, nullptr, tone.data(), dst);
            });
    }
}

// --- Banded diffusion ---

struct Banded {
    IPWState* st;
    Pixr* grey;
    int32_t x, width;
};

// Diffuses rows y0 .. y0 + rows - 1 by a pattern of Band and Row calls.
Pixr* run_bands(IPWState* st, Pixr* grey, int32_t x, int32_t y0, int32_t width, int32_t rows,
                const uint8_t* tone, int32_t band) {
    Pixr* dest = make(st, width, rows, 1);
    FloydState* fs = nullptr;
    // Begin takes the band height by address and ties the state to this window's x and width. The
    // calls below must go down the rows in order, since each one continues from the errors the one
    // before left in fs.
    EXPECT_EQ(pixrFloydDitherBegin(st, grey, x, y0, width, tone, &band, &fs), 0);
    int32_t done = 0;
    bool row_next = true;
    while (done < rows) {
        // A band is used only on its turn and only if it fits into the rows left. With 150 rows
        // and bands of 64 the calls cover row 0, rows 1 to 64, row 65 and rows 66 to 129; the last
        // 20 rows go one at a time.
        if (!row_next && done + band <= rows) {
            // The destination starts at row 0 while the grey rows start at y0, so the two row
            // arguments differ by y0 throughout.
            EXPECT_EQ(pixrFloydDitherBand(st, done, grey, x, y0 + done, fs, dest), 0);
            done += band;
        } else {
            EXPECT_EQ(pixrFloydDitherRow(st, done, grey, x, y0 + done, fs, dest), 0);
            ++done;
        }
        row_next = !row_next;
    }
    // End takes the state by address, releases it and sets the pointer to null, which the next
    // line checks.
    EXPECT_EQ(pixrFloydDitherEnd(st, width, rows, &fs, grey), 0);
    EXPECT_EQ(fs, nullptr);
    return dest;
}

TEST(FloydBands, BandsAndRowsEqualOneCall) {
    State s;
    std::mt19937 rng(64);
    for (int32_t depth : {8, 4}) {
        const int32_t w = 123, h = 150;
        const auto values = random_values(w, h, depth, rng);
        const auto tone = random_tone(1 << depth, rng);
        Pixr* grey = make_page(s.st, w, h, depth, values);
        OneShot one = depth == 8 ? pixrFloydDither8 : pixrFloydDither4;
        for (int32_t band : {1, 7, 64}) {
            SCOPED_TRACE(std::to_string(depth) + " bits, bands of " + std::to_string(band));
            // The whole image, and a window from an odd column down to the last row.
            for (const Rect& r : {rect_of(0, 0, w, h), rect_of(5, 9, 101, h - 9)}) {
                Pixr* whole = nullptr;
                ASSERT_EQ(one(s.st, grey, &r, tone.data(), &whole), 0);
                Pixr* banded =
                    run_bands(s.st, grey, r.x, r.y, r.width, r.height, tone.data(), band);
                // Equality over the whole window shows that no error is lost or counted twice
                // where a band meets a single row.
                EXPECT_EQ(pixels(body(banded)), pixels(body(whole)));
                EXPECT_EQ(dirty_frame_pixels(body(banded)), 0);
                pixrDestroy(s.st, &whole);
                pixrDestroy(s.st, &banded);
            }
        }
        pixrDestroy(s.st, &grey);
    }
}

TEST(FloydBands, BandsOnOtherThreadsGiveTheSameRows) {
    State s;
    std::mt19937 rng(2);
    const int32_t w = 200, h = 60, band = 10;
    const auto values = random_values(w, h, 8, rng);
    const auto tone = identity_tone(256);
    Pixr* grey = make_page(s.st, w, h, 8, values);
    Pixr* whole = nullptr;
    ASSERT_EQ(pixrFloydDither8(s.st, grey, nullptr, tone.data(), &whole), 0);
    Pixr* dest = make(s.st, w, h, 1);
    FloydState* fs = nullptr;
    ASSERT_EQ(pixrFloydDitherBegin(s.st, grey, 0, 0, w, tone.data(), &band, &fs), 0);
    // Each thread is joined before the next one starts, because a band needs the errors of the
    // band above it. So this shows that the state is not tied to a thread, and not that bands may
    // run at the same time.
    for (int32_t y = 0; y < h; y += band) {
        // rc starts as an error value, so a call that never ran could not pass for success. It is
        // read only after the join.
        IPErrorCode rc = -1;
        std::thread t([&] { rc = pixrFloydDitherBand(s.st, y, grey, 0, y, fs, dest); });
        t.join();
        EXPECT_EQ(rc, 0);
    }
    EXPECT_EQ(pixels(body(dest)), pixels(body(whole)));
    EXPECT_EQ(pixrFloydDitherEnd(s.st, w, h, &fs, grey), 0);
    for (Pixr** p : {&grey, &whole, &dest}) pixrDestroy(s.st, p);
}

TEST(FloydBands, YieldStopsABandAfterItsRow) {
    State s;
    const int32_t w = 64, h = 8, band = 5;
    // Value 40 is dark and gives mostly black output, so the rows that were written stand out from
    // the zero rows that were not.
    std::vector<unsigned char> values(static_cast<size_t>(w) * h, 40);
    const auto tone = identity_tone(256);
    Pixr* grey = make_page(s.st, w, h, 8, values);
    Pixr* whole = nullptr;
    // The reference is made before the yield callback is installed, so it is complete.
    ASSERT_EQ(pixrFloydDither8(s.st, grey, nullptr, tone.data(), &whole), 0);
    Pixr* dest = nullptr;  // zero-filled, so rows left unwritten show
    ASSERT_EQ(pixrCreate(s.st, w, h, 1, dpi300, dpi300, 32, 1, 5, nullptr, &dest), 0);
    FloydState* fs = nullptr;
    ASSERT_EQ(pixrFloydDitherBegin(s.st, grey, 0, 0, w, tone.data(), &band, &fs), 0);
    int calls = 0;
    // The callback counts its calls and returns 14 on the third; that value comes back unchanged
    // as the band's result.
    ipSetYieldCallback(
        s.st, 0, [](void* u) { return ++*static_cast<int*>(u) == 3 ? 14 : 0; }, &calls);
    EXPECT_EQ(pixrFloydDitherBand(s.st, 0, grey, 0, 0, fs, dest), 14);
    // The callback is removed before anything else uses the state, as it points at a local
    // counter.
    ipSetYieldCallback(s.st, 0, nullptr, nullptr);
    // Rows 0 to 2 must be finished and rows 3 and 4 untouched: the callback is asked after each
    // row is written, so the third call comes when three rows are done.
    for (int32_t y = 0; y < band; ++y)
        for (int32_t x = 0; x < w; ++x)
            EXPECT_EQ(get(body(dest), x, y), y < 3 ? get(body(whole), x, y) : 0u) << x << "," << y;
    // A state whose band was cut short can still be ended normally.
    EXPECT_EQ(pixrFloydDitherEnd(s.st, w, h, &fs, grey), 0);
    for (Pixr** p : {&grey, &whole, &dest}) pixrDestroy(s.st, p);
}

TEST(FloydBands, RowsOutsideEitherRasterAreRefused) {
    State s;
    const auto tone = identity_tone(256);
    Pixr* grey = make(s.st, 50, 30, 8);
    Pixr* four = make(s.st, 50, 30, 4);
    Pixr* dest = make(s.st, 40, 20, 1);
    Pixr* narrow = make(s.st, 39, 20, 1);
    int32_t band = 10, zero = 0;
    FloydState* fs = nullptr;
    struct Begin {
        const char* what;
        int32_t x, y, width;
        const int32_t* band;
    };
    // Each entry has one wrong value. 11 + 40 is 51 on a raster 50 wide, and row 30 is the first
    // below its 30 rows. Begin has only a start row to check, so how far the bands go is left to
    // the later calls.
    const Begin begins[] = {
        {"x -1", -1, 0, 40, &band},
        {"past the right edge", 11, 0, 40, &band},
        {"width 0", 0, 0, 0, &band},
        {"y -1", 0, -1, 40, &band},
        {"y past the bottom", 0, 30, 40, &band},
        {"band 0", 0, 0, 40, &zero},
    };
    for (const Begin& b : begins) {
        EXPECT_EQ(pixrFloydDitherBegin(s.st, grey, b.x, b.y, b.width, tone.data(), b.band, &fs),
                  IPS_BAD_PARAMETER)
            << b.what;
        EXPECT_EQ(fs, nullptr) << b.what;
    }
    EXPECT_EQ(pixrFloydDitherBegin(s.st, grey, 0, 0, 40, tone.data(), nullptr, &fs),
              IPW_NULL_POINTER);
    EXPECT_EQ(pixrFloydDitherBegin(s.st, grey, 0, 0, 40, nullptr, &band, &fs), IPW_NULL_POINTER);
    // The window covers columns 10 to 49 and so touches the right edge, which makes x = 11 in the
    // calls below one too many.
    ASSERT_EQ(pixrFloydDitherBegin(s.st, grey, 10, 0, 40, tone.data(), &band, &fs), 0);
    struct Call {
        const char* what;
        int32_t dest_row;
        Pixr* grey;
        int32_t x, y;
        Pixr* dest;
    };
    // Each entry differs in one argument from a call that would be accepted: destination row 0,
    // grey from (10, 0), into dest. Rows 21 to 30 pass the grey's last row, 29, and rows 11 to 20
    // pass the destination's last, 19.
    const Call calls[] = {
        {"band past the grey bottom", 0, grey, 10, 21, dest},
        {"x past the grey edge", 0, grey, 11, 0, dest},
        {"x -1", 0, grey, -1, 0, dest},
        {"band past the destination", 11, grey, 10, 0, dest},
        {"destination row -1", -1, grey, 10, 0, dest},
        {"destination narrower", 0, grey, 10, 0, narrow},
        {"grey of another depth", 0, four, 10, 0, dest},
    };
    // All of these share one state. The full band accepted further down shows that the refusals
    // left it usable.
    for (const Call& c : calls)
        EXPECT_EQ(pixrFloydDitherBand(s.st, c.dest_row, c.grey, c.x, c.y, fs, c.dest),
                  IPS_BAD_PARAMETER)
            << c.what;
    // Row numbers start at 0, so row 20 is the first one outside the destination, as row 30 is for
    // the grey in the next check.
    EXPECT_EQ(pixrFloydDitherRow(s.st, 20, grey, 10, 0, fs, dest), IPS_BAD_PARAMETER);
    EXPECT_EQ(pixrFloydDitherRow(s.st, 0, grey, 10, 30, fs, dest), IPS_BAD_PARAMETER);
    // The last band may end at the image's last row: the row read after it is a frame row.
    EXPECT_EQ(pixrFloydDitherBand(s.st, 10, grey, 10, 20, fs, dest), 0);
    EXPECT_EQ(pixrFloydDitherBand(s.st, 0, nullptr, 10, 0, fs, dest), IPW_NULL_POINTER);
    // A destination of the wrong depth has its own code, whereas a grey raster that does not match
    // the state gave IPS_BAD_PARAMETER above.
    EXPECT_EQ(pixrFloydDitherBand(s.st, 0, grey, 10, 0, fs, grey), PIXR_BAD_DEPTH);
    // A refused End must leave the state alone, so that the valid End two lines on can still
    // release it.
    EXPECT_EQ(pixrFloydDitherEnd(s.st, 0, 0, &fs, nullptr), IPW_NULL_POINTER);
    EXPECT_EQ(pixrFloydDitherEnd(s.st, 0, 0, nullptr, grey), IPW_NULL_POINTER);
    EXPECT_EQ(pixrFloydDitherEnd(s.st, 0, 0, &fs, grey), 0);
    // The End before this one set fs to null, so ending twice is reported as a null pointer and
    // nothing is released again.
    EXPECT_EQ(pixrFloydDitherEnd(s.st, 0, 0, &fs, grey), IPW_NULL_POINTER);
    for (Pixr** p : {&grey, &four, &dest, &narrow}) pixrDestroy(s.st, p);
}

TEST(FloydBands, BeginFailingToAllocateLeavesNothing) {
    const auto tone = identity_tone(16);
    // Begin may need fewer than three allocations; a round whose failure is never reached
    // succeeds, and both results are handled below.
    for (long fail = 1; fail <= 3; ++fail) {
        iptest::Budget budget;
        iptest::CountingSet set0;
        set0.budget = &budget;
        testsupport::IpwState s;
        // The raster is made before the counting allocator goes in, so only Begin's own blocks are
        // counted.
        Pixr* grey = make(s.st, 33, 4, 4);
        using C = iptest::CountingSet;
        ipSetAllocator(s.st, 0, C::do_malloc, C::do_calloc, C::do_realloc, C::do_free, &set0);
        budget.fail_at = fail;
        int32_t band = 2;
        FloydState* fs = nullptr;
        // Columns 1 to 32 of a raster 33 wide: an odd 4-bit start that reaches the right edge.
        const IPErrorCode rc = pixrFloydDitherBegin(s.st, grey, 1, 0, 32, tone.data(), &band, &fs);
        if (rc == 0) {
            // The state has to be released while the counting allocator is still in place, or its
            // blocks would remain listed as live.
            EXPECT_EQ(pixrFloydDitherEnd(s.st, 0, 0, &fs, grey), 0);
        } else {
            EXPECT_EQ(rc, IPS_NO_MEMORY);
            EXPECT_EQ(fs, nullptr);
        }
        EXPECT_TRUE(set0.live.empty()) << fail;
        // The defaults go back before grey is destroyed, because its memory came from them.
        ipSetAllocator(s.st, 0, ipDefaultMalloc, ipDefaultCalloc, ipDefaultRealloc, ipDefaultFree,
                       nullptr);
        pixrDestroy(s.st, &grey);
    }
}

}  // namespace
