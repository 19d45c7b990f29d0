// The platen analysis run by name on generated platen scans: the entries and their chunk,
// an empty platen with and without "debug:", the refusals, a failed background, a grey
// page scaled and converted before the analysis, an item at the bottom of a page that
// "scale" reduces, only the first image of a stream analysed, every feed and every
// allocation failure.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "analysis_support.h"
#include "optest.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "qeng_state.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;

// Centre and size are in pixels before turning, with y growing downwards. A grey scene reads only
// value[0], so the other two numbers matter just for three parts.
struct Item {
    double cx, cy, w, h, deg;
    int value[3];
};

// A platen of one colour (200, 205, 195) with noise of +-3 and the items drawn turned by
// deg about their centres (a top edge falling to the right for deg > 0).
std::unique_ptr<analysis_test::Image> scene(unsigned W, unsigned H, unsigned parts, int interleave, const std::vector<Item>& items) {
    // Samples go in line by line and, within a line, part by part, each as a 32-bit integer,
    // whatever interleave is asked for; that argument is only handed on to the image. A 400 x 300
    // page of three parts takes 1,440,000 bytes here.
    Bytes s(std::size_t(W) * H * parts * 4);
    // The fixed start value makes the noise the same in each run, so equal arguments give equal
    // pages. The unsigned arithmetic wraps by definition.
    std::uint32_t lcg = 12345;
    const int platen[3] = {200, 205, 195};
    std::size_t at = 0;
    for (unsigned y = 0; y < H; ++y)
        for (unsigned p = 0; p < parts; ++p)
            for (unsigned x = 0; x < W; ++x) {
                lcg = lcg * 1103515245u + 12345u;
                // The remainder 0 to 6 less 3 gives -3 to 3, so the 205 part runs from 202 to 208.
                // platen has three numbers, hence parts must not exceed 3.
                int v = platen[p] + int((lcg >> 16) % 7) - 3;
                // Items are drawn without noise over the platen, and a later one in the list
                // covers an earlier one where they overlap.
                for (const Item& it : items) {
                    const double t = it.deg * 3.14159265358979 / 180;
                    // The offset from the centre is turned into the item's own frame: u runs along
                    // its width, w along its height. At 90 degrees a pixel 10 below the centre has
                    // u = 10 and w = 0. The centre is a double, so the unsigned x and y cannot
                    // wrap in the subtraction.
                    const double u = (x - it.cx) * std::cos(t) + (y - it.cy) * std::sin(t);
                    const double w = -(x - it.cx) * std::sin(t) + (y - it.cy) * std::cos(t);
                    // Both edges count as inside: an unturned item 100 wide centred at 250 covers
                    // columns 200 to 300, which is 101 pixels.
                    if (std::fabs(u) <= it.w / 2 && std::fabs(w) <= it.h / 2) v = it.value[p];
                }
                const std::int32_t v32 = v;
                std::memcpy(&s[at], &v32, 4);
                at += 4;
            }
    auto im = std::make_unique<analysis_test::Image>(std::vector<unsigned>(parts, 8), parts, 0, W, H, interleave,
                                                     false, s);
    im->header().photometry = parts == 3 ? QENG_COLOR_RGB_LINEAR : QENG_COLOR_GRAY_LINEAR;
    return im;
}

// One result record of the analysis, read by copying raw bytes: five doubles make exactly 40 bytes
// without padding. Changing the order or adding a field would break entries().
struct Entry {
    double x, y, w, h, angle;
};

// Cuts the output rows into 40-byte records, so 80 bytes give two entries and an empty output
// gives an empty vector. Bytes left over after the last whole record would be dropped by the
// division.
std::vector<Entry> entries(const Outcome& r) {
    std::vector<Entry> e(r.rows().size() / 40);
    for (std::size_t k = 0; k < e.size(); ++k) std::memcpy(&e[k], r.rows().data() + 40 * k, 40);
    return e;
}

// The axis-aligned box of an item as fractions of the page.
Entry truth(const Item& it, double W, double H) {
    // Half the width and height of the turned rectangle's bounding box. For photo, 140 x 90 at 8
    // degrees, hw is about 75.6 and hh about 54.3, which on a 400 x 300 page gives x 0.111, y
    // 0.152, w 0.378 and h 0.362.
    const double t = it.deg * 3.14159265358979 / 180;
    const double hw = (std::fabs(std::cos(t)) * it.w + std::fabs(std::sin(t)) * it.h) / 2;
    const double hh = (std::fabs(std::sin(t)) * it.w + std::fabs(std::cos(t)) * it.h) / 2;
    return Entry{(it.cx - hw) / W, (it.cy - hh) / H, 2 * hw / W, 2 * hh / H, it.deg};
}

// Each item matched by one entry within tolerance of its box, and its angle within 1.
void expect_items(const std::vector<Entry>& got, const std::vector<Item>& items, double W, double H, double tol) {
    // The count is compared first, so a surplus entry fails even if each item has a match. ASSERT
    // returns from this helper only; the calling test goes on.
    ASSERT_EQ(got.size(), items.size());
    for (const Item& it : items) {
        const Entry t = truth(it, W, H);
        // The order of the entries does not matter, as each item is looked for among all of them.
        // The tolerance is a fraction of the page: 0.01 allows 4 pixels across a width of 400.
        bool found = false;
        for (const Entry& e : got)
            if (std::fabs(e.x - t.x) < tol && std::fabs(e.y - t.y) < tol && std::fabs(e.w - t.w) < tol &&
                std::fabs(e.h - t.h) < tol && std::fabs(e.angle - t.angle) < 1)
                found = true;
        EXPECT_TRUE(found) << "item at " << it.cx << ", " << it.cy << ": expected " << t.x << " " << t.y << " " << t.w
                           << " " << t.h << " angle " << t.angle;
    }
}

class Platen : public optest::EngineTest {};

// The two items stand clear of each other and are turned opposite ways, so an angle with the wrong
// sign would be 16 or 10 degrees off and miss the limit of 1.
const Item photo{120, 100, 140, 90, 8, {40, 80, 120}};
const Item card{300, 200, 110, 70, -5, {230, 60, 60}};

TEST_F(Platen, TwoItemsGiveOneLastChunkOf80BytesInEveryFeed) {
    auto im = scene(400, 300, 3, QENG_INTERLEAVE_SCANLINE, {photo, card});
    const Outcome r = optest::expect_feeds(optest::Op("plateninfo"), {im->input()}, [&](const Outcome& o) {
        ASSERT_EQ(o.outputs.size(), 1u);
        // Two entries of 40 bytes must come out in a single chunk, with one output line counted
        // for each entry.
        EXPECT_EQ(o.outputs[0].chunk_bytes, std::vector<std::size_t>{80});
        EXPECT_EQ(o.outputs[0].lines, 2);
        EXPECT_TRUE(o.outputs[0].ended);
    });
    ASSERT_TRUE(r.ok()) << r.message;
    expect_items(entries(r), {photo, card}, 400, 300, 0.01);
    EXPECT_EQ(r.header().bytesPerLine[0], 40u);
}

TEST_F(Platen, PixelInterleavedInputIsConverted) {
    // Same items and noise as the scanline test, so the same boxes are expected and only the
    // sample order differs.
    auto im = scene(400, 300, 3, QENG_INTERLEAVE_PIXEL, {photo, card});
    const Outcome r = optest::run(optest::Op("plateninfo"), im->input(), 0);
    ASSERT_TRUE(r.ok()) << r.message;
    expect_items(entries(r), {photo, card}, 400, 300, 0.01);
}

TEST_F(Platen, EmptyPlatenGivesAnEmptyLastChunk) {
    auto im = scene(300, 200, 3, QENG_INTERLEAVE_SCANLINE, {});
    for (const bool debug : {false, true}) {
        SCOPED_TRACE(debug);
        optest::Args a;
        if (debug) a.flag("debug:");
        ::testing::internal::CaptureStderr();
        const Outcome r = optest::run(optest::Op("plateninfo", a), im->input(), 0);
        // The capture ends before the first ASSERT: an early return with it still open would leave
        // stderr redirected for the tests that follow.
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r.ok()) << r.message;
        ASSERT_EQ(r.outputs.size(), 1u);
        // Finding nothing is a success, with no bytes and no lines, and the output must still be
        // marked as ended.
        EXPECT_TRUE(r.rows().empty());
        EXPECT_EQ(r.outputs[0].lines, 0);
        EXPECT_TRUE(r.outputs[0].ended);
        // Comparing the search result with debug checks both directions: the text must appear with
        // the flag and must be absent without it.
        EXPECT_EQ(err.find("No Images Found!\n") != std::string::npos, debug) << err;
        EXPECT_EQ(err.find("/* Platen Analysis                      */\n") != std::string::npos, debug);
    }
}

TEST_F(Platen, DebugWritesTheResultLines) {
    auto im = scene(400, 300, 3, QENG_INTERLEAVE_SCANLINE, {photo});
    ::testing::internal::CaptureStderr();
    const Outcome r = optest::run(optest::Op("plateninfo", optest::Args().flag("debug:")), im->input(), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_NE(err.find("window: "), std::string::npos) << err;
    EXPECT_NE(err.find("   angle:  "), std::string::npos) << err;
}

TEST_F(Platen, Refusals) {
    auto rgb = scene(64, 48, 3, QENG_INTERLEAVE_SCANLINE, {});
    // Blank samples are enough here, since both cases are refused at init from the headers.
    Bytes s(std::size_t(64) * 48 * 4, 0);
    analysis_test::Image deep({16}, 1, 0, 64, 48, QENG_INTERLEAVE_SCANLINE, false, s);
    struct Case {
        const char* what;
        std::vector<optest::Input> inputs;
        const char* text;
    };
    const Case table[] = {
        {"16 bits", {deep.input()}, "QEngPlatenInfo:  Only 8 bit images are supported."},
        {"two headers", {rgb->input(), rgb->input()}, "QEngPlatenInfo:  Expected 1 headers but got 2."},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.what);
        const Outcome r = optest::run(optest::Op("plateninfo"), c.inputs, 0);
        // The refusal must come from init itself. Only part of the message is compared, which
        // leaves room for an error code in front.
        EXPECT_EQ(r.init, -1);
        EXPECT_NE(r.message.find(c.text), std::string::npos) << r.message;
    }
}

TEST_F(Platen, BackgroundNotFoundFailsTheProcess) {
    // An item over the seed that spans less than 90 % of the page either way.
    auto im = scene(300, 200, 3, QENG_INTERLEAVE_SCANLINE, {{250, 160, 100, 80, 0, {30, 30, 30}}});
    const Outcome r = optest::run(optest::Op("plateninfo"), im->input(), 0);
    // Init accepts the page because its header is fine; the trouble lies in the pixels and shows
    // only when they are processed. The item covers 100 of 300 columns and 80 of 200 rows, up to
    // the bottom right corner.
    EXPECT_EQ(r.init, 1);
    EXPECT_EQ(r.process, -1);
    EXPECT_EQ(r.message, "QE-06: QEngPlatenInfo:  Error processing data.");
}

// 600 x 400 grey is scaled to fit 512 x 512 and made RGB: the windows are fractions, so
// they apply to the page as it came.
TEST_F(Platen, GreyPageIsScaledAndConverted) {
    const Item grey_card{250, 180, 200, 140, 6, {60, 60, 60}};
    auto im = scene(600, 400, 1, QENG_INTERLEAVE_SCANLINE, {grey_card});
    // The callback adds no check of its own; the entries are checked below on the returned
    // outcome.
    const Outcome r = optest::expect_feeds(optest::Op("plateninfo"), {im->input()}, [](const Outcome&) {});
    ASSERT_TRUE(r.ok()) << r.message;
    // The truth is taken against 600 x 400, the size before scaling, so the tolerance of 0.01
    // means 6 pixels across and 4 down.
    expect_items(entries(r), {grey_card}, 600, 400, 0.01);
}

// A grey page gives the entries of the RGB page "changespace" makes of it, to the byte:
// "changespace" copies the grey into each plane, with a white point of the header's own
// too, and refuses a white point it cannot use, as the analysis must then. Reduced by
// "scale" and not, fed whole and in slices.
TEST_F(Platen, GreyPageGivesTheEntriesOfItsRgb) {
    struct Case {
        unsigned width, height;
        const char* white;
    };
    // 700 x 520 is larger than 512 x 512 and gets reduced, while 480 x 360 fits and does not. The
    // white point is tried on the larger size only.
    for (const Case& c : {Case{700, 520, nullptr}, Case{700, 520, "0.9642 1 0.8249"}, Case{480, 360, nullptr}}) {
        SCOPED_TRACE(std::to_string(c.width) + (c.white != nullptr ? " with a white point" : ""));
        const double W = c.width, H = c.height;
        auto grey = scene(c.width, c.height, 1, QENG_INTERLEAVE_SCANLINE,
                          {{0.35 * W, 0.35 * H, 0.4 * W, 0.3 * H, 6, {60, 60, 60}},
                           {0.7 * W, 0.7 * H, 0.3 * W, 0.25 * H, -9, {120, 120, 120}}});
        // This has to come before the first run, so that "changespace" and the analysis both see
        // the white point in the grey header.
        if (c.white != nullptr)
            grey->header().rest = QEHdrSetHeaderParam(grey->header().rest, "Photometry", "whitePoint", c.white);
        const Outcome rgb = optest::run(optest::Op("changespace", optest::Args().text("outspace:s", "rgbLinear")),
                                        grey->input(), 0);
        ASSERT_TRUE(rgb.ok()) << rgb.message;
        // A separate header describes the converted rows for the reference run. The grey page's
        // white point is not put into it, so the white point must make no difference to the
        // entries.
        QEngGenericHeader h = optest::raster(8, 3, c.width, c.height, QENG_INTERLEAVE_SCANLINE);
        h.photometry = QENG_COLOR_RGB_LINEAR;
        ASSERT_EQ(rgb.rows().size(), optest::line_bytes(h) * c.height);
        const Bytes lines = grey->input().rows;
        const std::size_t line = optest::line_bytes(grey->header());
        // Builds the expected RGB page by repeating each grey line three times, which is scanline
        // order: a width of 700 gives 2100 bytes a line. The source advances by the header's line
        // size but only width bytes are copied, so padding would be left out.
        Bytes copied;
        for (unsigned y = 0; y < c.height; ++y)
            for (int p = 0; p < 3; ++p)
                copied.insert(copied.end(), lines.begin() + std::ptrdiff_t(y * line),
                              lines.begin() + std::ptrdiff_t(y * line + c.width));
        EXPECT_TRUE(rgb.rows() == copied);
        const Outcome want = optest::run(optest::Op("plateninfo"), optest::Input{optest::hs(h), rgb.rows()}, 0);
        ASSERT_TRUE(want.ok()) << want.message;
        // Without this count, two empty results would pass the byte comparison below.
        EXPECT_EQ(entries(want).size(), 2u);
        for (const std::size_t feed : {std::size_t(0), std::size_t(7)}) {
            SCOPED_TRACE(feed);
            const Outcome got = optest::run(optest::Op("plateninfo"), grey->input(), feed);
            ASSERT_TRUE(got.ok()) << got.message;
            // Exact bytes are required here, not a tolerance: the grey path has to feed the
            // analysis the very samples of the converted page.
            EXPECT_TRUE(got.rows() == want.rows());
        }
        // Freed only after the reference run, whose input was built from this header.
        if (h.rest != nullptr) QEHdrFree(h.rest);
    }
    auto grey = scene(700, 520, 1, QENG_INTERLEAVE_SCANLINE, {});
    // The middle number of the white point is 0, which cannot be used. The platen is left empty
    // because init must refuse before any pixel is analysed.
    grey->header().rest = QEHdrSetHeaderParam(grey->header().rest, "Photometry", "whitePoint", "0.9642 0 0.8249");
    const Outcome r = optest::run(optest::Op("plateninfo"), grey->input(), 0);
    EXPECT_EQ(r.init, -1);
    EXPECT_NE(r.message.find("Invalid whitePoint in the input header."), std::string::npos) << r.message;
}

// "scale" gives the last reduced lines after the input's last one: they must reach the
// analysis, or an item at the bottom is cut (and the seed lies on zeros).
TEST_F(Platen, ItemAtTheBottomOfAReducedPageIsFoundWhole) {
    const Item low{600, 800, 500, 160, 0, {50, 90, 140}};
    auto im = scene(1200, 900, 3, QENG_INTERLEAVE_SCANLINE, {low});
    for (const std::size_t feed : {std::size_t(0), std::size_t(7)}) {
        SCOPED_TRACE(feed);
        const Outcome r = optest::run(optest::Op("plateninfo"), im->input(), feed);
        ASSERT_TRUE(r.ok()) << r.message;
        const auto e = entries(r);
        ASSERT_EQ(e.size(), 1u);
        // The lower edge is checked by itself: expect_items allows y and h 0.01 each, so their sum
        // could be off by nearly 0.02.
        EXPECT_NEAR(e[0].y + e[0].h, 880.0 / 900, 0.01);
        expect_items(e, {low}, 1200, 900, 0.01);
    }
}

// Drives the state by hand over two images: the second only gets empty chunks.
TEST_F(Platen, OnlyTheFirstImageOfAStreamIsAnalysed) {
    auto im = scene(400, 300, 3, QENG_INTERLEAVE_SCANLINE, {photo});
    optest::Input in = im->input();
    QEngHeaderStruct* list[2] = {in.header, nullptr};
    // An argument is its spec string, its value and a closing 0, with QENG_ARGV_END after the last
    // one. The header list ends with a null pointer.
    QEngWord argv[] = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(list), 0, QENG_ARGV_END};
    QEngState* st = nullptr;
    ASSERT_EQ(QEngCallInitByName("plateninfo", argv, &st), 1);
    for (int image = 0; image < 2; ++image) {
        SCOPED_TRACE(image);
        // A fresh copy for each pass, so the second image holds the same samples even if
        // processing wrote into the first buffer.
        Bytes rows = in.rows;
        ASSERT_EQ(QEngSetChunk(st->inChunks, 0, rows.data(), int(rows.size()), 300), 1);
        // The whole page goes in as one chunk of 300 lines, so it is also the last chunk of its
        // image; the same is done for both images.
        ASSERT_EQ(QEngSetChunkFlags(st->inChunks, 0, QENG_CHUNK_LAST), 1);
        ASSERT_EQ(QEngCallProcess(st), 1);
        void* data = nullptr;
        int bytes = 0, lines = 0, flags = 0;
        ASSERT_EQ(QEngGetChunk(st->outChunks, 0, &data, &bytes, &lines), 1);
        ASSERT_EQ(QEngGetChunkFlags(st->outChunks, 0, &flags), 1);
        // The second image shows the same photo and would give 40 bytes and one line if it were
        // analysed, so an empty chunk proves it was passed over.
        EXPECT_EQ(bytes, image == 0 ? 40 : 0);
        EXPECT_EQ(lines, image == 0 ? 1 : 0);
    }
    EXPECT_EQ(QEngAbsoluteCallEnd(st), 1);
}

TEST_F(Platen, EveryAllocationFailure) {
    // This page fits into 512 x 512 and is already RGB, while the grey one below, 600 wide, needs
    // scaling and conversion, so the second walk also passes through those steps.
    auto rgb = scene(200, 150, 3, QENG_INTERLEAVE_SCANLINE, {{80, 60, 90, 60, 4, {40, 80, 120}}});
    EXPECT_TRUE(optest::walk_allocations(optest::Op("plateninfo"), {rgb->input()}, 0).completed);
    auto grey = scene(600, 100, 1, QENG_INTERLEAVE_SCANLINE, {{200, 50, 200, 60, 0, {40, 40, 40}}});
    EXPECT_TRUE(optest::walk_allocations(optest::Op("plateninfo"), {grey->input()}, 37).completed);
}

}  // namespace

namespace {

// The labelled set of platen_scans.py: every item found once and nothing else, each window
// within 0.01 of the truth's axis-aligned box and each angle within 1 degree; OpenCV's
// estimate (outer contours of the thresholded page, their minimum-area rectangles) is
// reported beside.
TEST_F(Platen, LabelledSetOf30Scans) {
    if (!std::filesystem::exists(testsupport::corpus_dir() / "1555.007.jpg")) GTEST_SKIP() << "no corpus";
    testsupport::TempDir dir;
    // The script gets the corpus folder and a temporary one, and the cases and raw pages it leaves
    // in the latter are read below.
    ASSERT_TRUE(optest::run_model(optest::model_path("tests/imgforge/toolkit/analysis/platen_scans.py"),
                                  testsupport::corpus_dir().string() + " " + dir.path().string()));
    const auto pages = optest::read_cases(dir.path() / "pages.cases");
    ASSERT_EQ(pages.size(), 30u);
    int missed = 0, extra = 0, cv_missed = 0, cv_extra = 0, items = 0;
    for (const auto& c : pages) {
        SCOPED_TRACE(c.name());
        const unsigned W = unsigned(c.number("width")), H = unsigned(c.number("height"));
        const unsigned parts = unsigned(c.number("parts"));
        const int il = c.at("interleave") == "pixel" ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE;
        QEngGenericHeader h = optest::raster(8, parts, W, H, il);
        h.photometry = parts == 3 ? QENG_COLOR_RGB_LINEAR : QENG_COLOR_GRAY_LINEAR;
        optest::Input in{optest::hs(h), testsupport::read_file(dir.path() / (c.name() + ".raw"))};
        ASSERT_EQ(in.rows.size(), optest::line_bytes(h) * H);
        const Outcome r = optest::run(optest::Op("plateninfo"), in, 97);
        // Released before the ASSERT, so that a failed run does not leak it.
        if (h.rest != nullptr) QEHdrFree(h.rest);
        ASSERT_TRUE(r.ok()) << r.message;
        const auto got = entries(r);
        // Here truth is a flat list of doubles, five to an item in the order of Entry, and it
        // hides the function of the same name.
        const auto truth = std::vector<double>(reinterpret_cast<const double*>(c.bytes("truth").data()),
                                               reinterpret_cast<const double*>(c.bytes("truth").data()) +
                                                   c.bytes("truth").size() / 8);
        const auto cv = std::vector<double>(reinterpret_cast<const double*>(c.bytes("cv").data()),
                                            reinterpret_cast<const double*>(c.bytes("cv").data()) +
                                                c.bytes("cv").size() / 8);
        const auto matches = [](const double* t, const double* e) {
            return std::fabs(t[0] - e[0]) < 0.01 && std::fabs(t[1] - e[1]) < 0.01 && std::fabs(t[2] - e[2]) < 0.01 &&
                   std::fabs(t[3] - e[3]) < 0.01 && std::fabs(t[4] - e[4]) < 1;
        };
        // Pairs items and findings one to one, each item taking the first unused match. An item
        // found twice therefore adds one extra, and one found outside the tolerance adds both a
        // miss and an extra.
        const auto count = [&](const std::vector<double>& found, int& miss, int& more) {
            std::vector<bool> used(found.size() / 5, false);
            for (std::size_t t = 0; t + 5 <= truth.size(); t += 5) {
                bool hit = false;
                for (std::size_t e = 0; e < used.size() && !hit; ++e)
                    if (!used[e] && matches(&truth[t], &found[5 * e])) used[e] = hit = true;
                if (!hit) ++miss;
            }
            for (bool u : used) more += !u;
        };
        std::vector<double> ours;
        for (const Entry& e : got) ours.insert(ours.end(), {e.x, e.y, e.w, e.h, e.angle});
        // The totals run over all pages, so their values before this page show whether it added a
        // miss or an extra and needs its entries printed.
        const int m0 = missed, x0 = extra;
        count(ours, missed, extra);
        count(cv, cv_missed, cv_extra);
        items += int(truth.size() / 5);
        if (missed != m0 || extra != x0) {
            std::string text;
            for (const Entry& e : got)
                text += std::to_string(e.x) + " " + std::to_string(e.y) + " " + std::to_string(e.w) + " " +
                        std::to_string(e.h) + " angle " + std::to_string(e.angle) + "\n";
            for (std::size_t t = 0; t + 5 <= truth.size(); t += 5)
                text += "truth " + std::to_string(truth[t]) + " " + std::to_string(truth[t + 1]) + " " +
                        std::to_string(truth[t + 2]) + " " + std::to_string(truth[t + 3]) + " angle " +
                        std::to_string(truth[t + 4]) + "\n";
            // ADD_FAILURE does not return, so the remaining pages are still run and counted.
            ADD_FAILURE() << "missed or extra items:\n" << text;
        }
    }
    // The OpenCV counts are only printed for comparison; the checks below hold for the analysis
    // alone.
    std::printf("labelled platen scans: %d items; plateninfo missed %d, extra %d; OpenCV missed %d, extra %d\n", items,
                missed, extra, cv_missed, cv_extra);
    EXPECT_EQ(missed, 0);
    EXPECT_EQ(extra, 0);
}

}  // namespace
