// The currency detection operation through the engine's call protocol: pages without a
// find leave byte for byte in bands of 10 (a NumPy table, acd_model.py passthrough), pages
// with one leave stamped as the model lays the brick from the pattern's hex rows
// (acd_model.py stamp), every refusal in its own words, and a failed detection sends no
// line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/memory.h"
#include "enhance/acd.h"
#include "optest.h"
#include "qeng_color.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace acd = imgforge::enhance::acd;
using optest::Bytes;
using optest::Outcome;

namespace {

// Runs the acdlite operation through the engine and compares rows, chunk sizes, headers and
// messages with model answers or fixed expectations. A test builds a Page, passes its header and
// rows to optest::run or optest::expect_feeds with an operation from acdlite(), and reads the
// Outcome that comes back. Tests that need a find plant it with acd::testing::set_finds before the
// run, so the pixels need not hold one. The planted value outlives the run, and TearDown therefore
// resets it before the base class cleans up.
class AcdLite : public optest::EngineTest {
protected:
    // gtest calls this after a failed ASSERT too, so a test that leaves early cannot pass its
    // planted find on to the next one.
    void TearDown() override {
        acd::testing::set_finds({});
        optest::EngineTest::TearDown();
    }
};

// A page of three 8-bit image parts and mask and extra parts of depth, as the engine lays
// it out.
struct Page {
    QEngGenericHeader h{};
    Page(unsigned width, unsigned lines, int photometry, bool pixel, unsigned mask = 0, unsigned extra = 0,
         bool flip = false, unsigned image_parts = 3, unsigned depth = 8, unsigned align = 0) {
        h = optest::raster(depth, image_parts, width, lines, pixel ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE,
                           align);
        h.maskParts = mask;
        h.extraParts = extra;
        // Mask and extra parts get the same depth as the image parts, and this has to be in place
        // before the line sizes are worked out below.
        for (unsigned p = 0; p < image_parts + mask + extra; ++p) h.bitsPerSample[p] = depth;
        // raster was told of the image parts alone, so its line sizes are cleared and computed
        // again now that the mask and extra parts are counted.
        for (auto& b : h.bytesPerLine) b = 0;
        EXPECT_GT(QEngHeaderFillInBytes(optest::hs(h)), 0);
        // Stored as given, without a check, so that a page can also carry a photometry that the
        // operation refuses.
        h.photometry = photometry;
        // The call returns the list to use from now on, so its result must go back into h.rest,
        // which the destructor frees.
        if (flip) h.rest = QEHdrSetHeaderParam(h.rest, "Raster", "orientation", "LRBT");
    }
    // The page owns the parameter list in h.rest. Copying is deleted because two copies would free
    // the same list.
    ~Page() { QEHdrFree(h.rest); }
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;
    QEngHeaderStruct* get() { return optest::hs(h); }
    std::size_t line_bytes() const { return optest::line_bytes(h); }
};

// A resolution of 0 leaves the argument out, so the operation falls back on its own default. A
// test that wants to pass a real 0 has to build its own Args, as InitRefusals does.
optest::Op acdlite(int resolution = 0) {
    optest::Args a;
    if (resolution != 0) a.ints("resolution:i", {resolution});
    return optest::Op("acdlite", a);
}

// Turns band heights in lines into the chunk sizes to expect in bytes: bands of 10 and 3 lines at
// 75 bytes a line give 750 and 225.
std::vector<std::size_t> band_bytes(const std::vector<long>& bands, std::size_t line_bytes) {
    std::vector<std::size_t> b;
    for (long n : bands) b.push_back(std::size_t(n) * line_bytes);
    return b;
}

TEST_F(AcdLite, PagesWithoutAFindPassInBands) {
    const auto cases = optest::model_cases("tests/imgforge/enhance/acd_model.py passthrough");
    // Without this an empty list of model cases would let the test pass with nothing compared.
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name());
        Page page(unsigned(c.number("width")), unsigned(c.number("height")), int(c.number("photometry")),
                  c.number("pixel") != 0, unsigned(c.number("mask")), unsigned(c.number("extra")));
        const std::size_t lb = page.line_bytes();
        const std::vector<std::size_t> bands = band_bytes(c.numbers("bands"), lb);
        optest::expect_feeds(acdlite(), {optest::Input{page.get(), c.bytes("in")}}, [&](const Outcome& r) {
            ASSERT_EQ(r.outputs.size(), 1u);
            const optest::Output& out = r.outputs[0];
            EXPECT_EQ(optest::first_difference(out.rows, c.bytes("out")), "");
            EXPECT_EQ(out.chunk_bytes, bands);
            EXPECT_FALSE(out.ended) << "no chunk carries the last mark";
            EXPECT_EQ(out.last_flags & QENG_CHUNK_LAST, 0);
            EXPECT_EQ(out.header.dims[0], page.h.dims[0]);
            EXPECT_EQ(out.header.dims[1], page.h.dims[1]);
            EXPECT_EQ(out.header.photometry, page.h.photometry);
            EXPECT_EQ(out.header.interleave, page.h.interleave);
            EXPECT_EQ(out.header.maskParts, page.h.maskParts);
            EXPECT_EQ(out.header.extraParts, page.h.extraParts);
        });
    }
}

// Lines padded to 8 bytes keep their pad bytes, whatever they hold.
TEST_F(AcdLite, PaddedLinesPassWhole) {
    for (bool pixel : {false, true})
        for (unsigned mask : {0u, 1u}) {
            SCOPED_TRACE(std::string(pixel ? "pixel" : "scanline") + ", mask " + std::to_string(mask));
            // Width 25 forces padding in both layouts: a pixel-interleaved line has 75 or 100
            // bytes and a single part has 25, none of them a multiple of 8.
            Page page(25, 13, QENG_COLOR_RGB_LINEAR, pixel, mask, 0, false, 3, 8, 8);
            ASSERT_NE(page.line_bytes(), 25u * (3 + mask)) << "the lines must be padded";
            Bytes rows(page.line_bytes() * 13);
            // The factor 29 is odd, so 256 bytes in a row all differ before the pattern repeats. A
            // pad that was zeroed or a line that was shifted would therefore show.
            for (std::size_t k = 0; k < rows.size(); ++k) rows[k] = std::uint8_t(k * 29 + 3);
            optest::expect_feeds(acdlite(), {optest::Input{page.get(), rows}}, rows);
        }
}

TEST_F(AcdLite, PagesWithAFindAreStamped) {
    const auto cases = optest::model_cases("tests/imgforge/enhance/acd_model.py stamp");
    ASSERT_FALSE(cases.empty());
    // Planted once ahead of the loop; the runs of all cases below depend on it.
    acd::testing::set_finds(acd::testing::Finds{0, false});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name());
        Page page(unsigned(c.number("width")), unsigned(c.number("height")), int(c.number("photometry")),
                  c.number("pixel") != 0, 1, 0, c.number("flip") != 0);
        // The tile's width and height come from the model, so the two checks below hold the
        // model's answer to the scaling rule. At 100 dpi the tile is 192 x 64, at 600 dpi 1152 x
        // 384.
        const std::vector<long> tile = c.numbers("tile");
        const int res = int(c.number("resolution"));
        // The tile is 96 x 32 at 50 dpi, scaled by resolution / 50.
        EXPECT_EQ(tile[0], 96 * res / 50);
        EXPECT_EQ(tile[1], 32 * res / 50);
        const optest::Input in{page.get(), c.bytes("in")};
        // Chunk boundaries are tried on the small pages; the large ones are fed whole.
        std::vector<std::size_t> feeds = {0};
        if (res <= 100) feeds.push_back(optest::odd_feed(page.h.dims[1]));
        for (std::size_t feed : feeds) {
            SCOPED_TRACE(optest::feed_name(feed));
            const Outcome r = optest::run(acdlite(res), in, feed);
            ASSERT_TRUE(r.ok()) << r.message;
            EXPECT_EQ(optest::first_difference(r.rows(), c.bytes("out")), "");
        }
    }
    {
        // last_seen reports on the latest run, so this check depends on the model's list ending
        // with a page 1200 wide at 600 dpi. Its expected width is 1200 * 100 / 600 = 200.
        const acd::testing::Seen seen = acd::testing::last_seen();
        EXPECT_EQ(seen.width, 1200 * 100 / 600);
    }
}

// The stamp, or the detection, cannot be made: the page is not sent at all.
TEST_F(AcdLite, FailedDetectionSendsNoLine) {
    struct Failing {
        const char* what;
        int resolution;
        unsigned width, height;
        bool find;
    };
    // The first page shrinks to 40 * 100 / 600 = 6 pixels and the third stays at 7, both under the
    // 8 that are needed. The second grows to 2000 pixels and passes that test, but its tile has 32
    // * 1 / 50 = 0 rows, which matters just when there is a find to stamp.
    const Failing failing[] = {
        {"600 dpi, 40 wide", 600, 40, 30, false},
        {"a tile of no rows under 50 / 32 dpi", 1, 20, 8, true},
        {"working copy under 8 wide", 100, 7, 20, false},
    };
    for (const auto& f : failing) {
        SCOPED_TRACE(f.what);
        // Index -1 plants no find, so in those rows the failure has to come from the size of the
        // page and not from the stamp.
        acd::testing::set_finds(acd::testing::Finds{f.find ? 0 : -1, false});
        Page page(f.width, f.height, QENG_COLOR_RGB_LINEAR, false);
        const Bytes rows(page.line_bytes() * f.height, 200);
        for (std::size_t feed : {std::size_t(0), std::size_t(1)}) {
            const Outcome r = optest::run(acdlite(f.resolution), optest::Input{page.get(), rows}, feed);
            // The header itself is acceptable, so init succeeds and the failure appears while the
            // rows are processed.
            EXPECT_EQ(r.init, 1);
            EXPECT_EQ(r.process, -1);
            EXPECT_EQ(r.message, "QE-09: QEngACDLite:  ACDLite internal error.");
            EXPECT_TRUE(r.rows().empty());
            // Calls after the failure keep failing and send nothing.
            EXPECT_EQ(r.codes.back(), -1);
        }
    }
}

// One row of the table below: the argument, the header fields to set, the number of headers to
// pass, and the full message, which is compared whole. The table fills the fields by position, so
// their order must match it.
struct Refusal {
    const char* what;
    int resolution;
    int photometry;
    int interleave;
    unsigned image_parts, depth, width;
    int inputs;
    const char* message;
};
// A width of 1000 at 6 dpi gives 1000 * 100 / 6 = 16666 pixels, past the limit of 16384. The grey
// row differs in two ways, photometry 1 and a single image part, and expects the photometry
// message, so that check has to come before the count of parts.
const Refusal refusals[] = {
    {"resolution 0", 0, 2, 0, 3, 8, 24, 1, "QE-02: QEngACDLite:  Invalid resolution (0)."},
    {"resolution -5", -5, 2, 0, 3, 8, 24, 1, "QE-02: QEngACDLite:  Invalid resolution (-5)."},
    {"a working copy past 16384 pixels", 6, 2, 0, 3, 8, 1000, 1, "QE-02: QEngACDLite:  Invalid resolution (6)."},
    {"two inputs", 100, 2, 0, 3, 8, 24, 2, "QE-120: QEngACDLite:  Expected 1 headers but got 2."},
    {"no inputs in the list", 100, 2, 0, 3, 8, 24, 0, "QE-120: QEngACDLite:  Expected 1 headers but got 0."},
    {"grey", 100, QENG_COLOR_GRAY_LINEAR, 0, 1, 8, 24, 1, "QE-04: QEngACDLite:  Unsupported photometry (1)."},
    {"BGR", 100, QENG_COLOR_BGR, 0, 3, 8, 24, 1, "QE-04: QEngACDLite:  Unsupported photometry (10)."},
    {"frame interleave", 100, 2, QENG_INTERLEAVE_FRAME, 3, 8, 24, 1, "QE-04: QEngACDLite:  Unknown interleave (2)."},
    {"four image parts", 100, 4, 0, 4, 8, 24, 1, "QE-04: QEngACDLite:  Expected 3 image parts but got 4."},
    {"16 bits", 100, 2, 0, 3, 16, 24, 1, "QE-04: QEngACDLite:  Unsupported bits per sample (16)."},
};

TEST_F(AcdLite, InitRefusals) {
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.what);
        Page page(c.width, 12, c.photometry, false, 0, 0, false, c.image_parts, c.depth);
        // Set after the page has computed its line sizes, so those still describe scanline
        // interleave. That does no harm because init must refuse the page before a row is read.
        page.h.interleave = c.interleave;
        // The inputs share one header and carry no rows, since the run has to end at init. A count
        // of 0 gives an empty list, which is a different case from the missing argument tested
        // below.
        std::vector<optest::Input> inputs(std::size_t(c.inputs), optest::Input{page.get(), {}});
        optest::Args a;
        a.ints("resolution:i", {c.resolution});
        const Outcome r = optest::run(optest::Op("acdlite", a), inputs, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
    {
        // No "input" argument at all.
        QEngState* st = nullptr;
        QEngWord argv[] = {QENG_ARGV_END};
        EXPECT_EQ(QEngCallInitByName("acdlite", argv, &st), -1);
        // A failed init still hands back a state. It holds the message, so the text must be read
        // before QEngCallEnd, and the call is needed even though init failed.
        ASSERT_NE(st, nullptr);
        EXPECT_STREQ(st->errorMsg, "QE-120: QEngACDLite:  Requires input headers.");
        QEngCallEnd(st);
    }
    {
        Page page(24, 12, QENG_COLOR_RGB_LINEAR, false);
        const Outcome r = optest::run(optest::Op("acdlite", optest::Args().flag("resolution:i")),
                                      optest::Input{page.get(), {}}, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, "QE-02: QEngACDLite:  Error parsing arguments.");
    }
    {
        // The largest working copy is taken.
        Page page(16384, 12, QENG_COLOR_RGB_LINEAR, false);
        // 16384 * 100 / 100 is exactly the limit, so the limit itself is allowed. No rows are
        // given because the check is on init alone.
        const Outcome r = optest::run(acdlite(100), optest::Input{page.get(), {}}, 0);
        EXPECT_EQ(r.init, 1) << r.message;
    }
}

// Every allocation of a run that stamps, failed in turn: the run fails (out of memory in
// the operation, or the detection's internal error), sends no line, and leaks nothing.
TEST_F(AcdLite, EveryAllocationFailure) {
#if defined(__SANITIZE_ADDRESS__)
    ASSERT_EQ(__lsan_do_recoverable_leak_check(), 0) << "a leak from an earlier test";
#endif
    acd::testing::set_finds(acd::testing::Finds{2, false});
    Page page(100, 40, QENG_COLOR_RGB_LINEAR, true, 1);
    const Bytes rows(page.line_bytes() * 40, 255);
    // The reference run uses the same page, resolution and feed of 7 as the runs in the loop, so
    // the allocations come in a comparable order.
    const Outcome clean = optest::run(acdlite(50), optest::Input{page.get(), rows}, 7);
    ASSERT_TRUE(clean.ok()) << clean.message;
    // If the stamp changed nothing, the loop would not show that the stamping path had been
    // reached.
    ASSERT_NE(clean.rows(), rows);
    long n = 1;
    // Pass n makes the n-th allocation fail. If a run needs 40 allocations, passes 1 to 40 each
    // hit one, and pass 41 counts 40, fewer than 41, so it must match the clean run and ends the
    // loop.
    for (;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        imgforge::memory_testing::fail_allocation(n);
        // The count is taken as a difference, so it does not matter what earlier runs added to it.
        const long start = imgforge::memory_testing::allocation_count();
        const Outcome r = optest::run(acdlite(50), optest::Input{page.get(), rows}, 7);
        const long made = imgforge::memory_testing::allocation_count() - start;
        // Switched off before the checks, so that an ASSERT that returns early does not leave a
        // failure armed for later tests.
        imgforge::memory_testing::fail_allocation(0);
        if (made < n) {
            EXPECT_EQ(r.rows(), clean.rows());
            break;
        }
        // A failure this early may come without a message. If there is one it must begin with
        // QE-06, which is what rfind from position 0 tests.
        if (r.init != 1) {
            EXPECT_TRUE(r.init == 0 || r.init == -1) << r.init;
            if (!r.message.empty()) {
                EXPECT_EQ(r.message.rfind("QE-06", 0), 0u) << r.message;
            }
        } else {
            ASSERT_FALSE(r.ok()) << "a run past a failed allocation that still succeeds";
            const bool detection = r.message == "QE-09: QEngACDLite:  ACDLite internal error.";
            EXPECT_TRUE(detection || r.message.rfind("QE-06", 0) == 0) << r.message;
            // The condition groups as (detection or output) ? -1 : 0. The detection's error and a
            // message that mentions output end with -1, other memory failures with 0.
            EXPECT_EQ(r.process, detection || r.message.find("output") != std::string::npos ? -1 : 0) << r.message;
            if (detection) {
                EXPECT_TRUE(r.rows().empty());
            }
        }
#if defined(__SANITIZE_ADDRESS__)
        // Checked in each pass, so that a leak is reported with the number of the allocation that
        // caused it.
        EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
        // Ends the test if the number of allocations never falls below n, which would otherwise
        // loop forever.
        ASSERT_LT(n, 10000);
    }
}

}  // namespace
