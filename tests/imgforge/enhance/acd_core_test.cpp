// The detection core: the CIELAB row conversion against a NumPy model over every RGB
// triple, what the core declines and refuses, the working lines it feeds, the bottom-up
// reading, every allocation failure, and signal dispositions left as they were.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "core/memory.h"
#include "enhance/acd.h"
#include "optest.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace acd = imgforge::enhance::acd;
using optest::Bytes;

namespace {

// Stand-in detectors put back to "no find" after every test.
struct Finds {
    // The setting lasts as long as this object, so it must be a named local that outlives the
    // detect call; a temporary would be reset before the detection ran.
    explicit Finds(const acd::testing::Finds& f = {}) { acd::testing::set_finds(f); }
    ~Finds() { acd::testing::set_finds({}); }
};

// Repeatable bytes from index and seed: seed 1, k = 97 gives 12707 + 7 + 1 = 12715, which is 171
// modulo 256. The k / 97 term keeps the pattern from repeating every 256 bytes.
Bytes pattern_page(int w, int h, int parts, unsigned seed) {
    Bytes b(std::size_t(w) * std::size_t(h) * std::size_t(parts));
    for (std::size_t k = 0; k < b.size(); ++k) b[k] = std::uint8_t((k * 131 + seed * 7 + k / 97) % 256);
    return b;
}

// Passes three parts with a row step of 3 * w for pixel interleave and w otherwise. The result is
// 1 for a find, which stamps the page in place, 0 for none and -1 for a failure.
int detect(Bytes& page, int resolution, int w, int h, const char* orientation = "LRTB",
           const char* interleave = "scanline", int photometry = 2) {
    const bool pixel = std::string(interleave) == "pixel";
    return acd::orv_ACD(resolution, w, h, 3, pixel ? 3 * w : w, orientation, interleave, photometry, page.data());
}

TEST(AcdCore, RowToLabEqualsTheModelOnEveryTriple) {
    const auto cases = optest::model_cases("tests/imgforge/enhance/acd_model.py lab");
    ASSERT_EQ(cases.size(), 1u);
    const std::size_t n = std::size_t(1) << 24;
    Bytes r(n), g(n), b(n), l(n), a(n), bb(n);
    for (std::size_t k = 0; k < n; ++k) {
        // The index is the triple itself: k = 0x123456 gives r 0x12, g 0x34 and b 0x56, the casts
        // dropping the higher bits. The model's output must be in this same order.
        r[k] = std::uint8_t(k >> 16);
        g[k] = std::uint8_t(k >> 8);
        b[k] = std::uint8_t(k);
    }
    acd::acd_row_to_lab(r.data(), g.data(), b.data(), std::int64_t(n), 2, l.data(), a.data(), bb.data());
    EXPECT_EQ(optest::first_difference(l, cases[0].bytes("L")), "");
    EXPECT_EQ(optest::first_difference(a, cases[0].bytes("a")), "");
    EXPECT_EQ(optest::first_difference(bb, cases[0].bytes("b")), "");
    // BGR is converted the same way; cielab is taken as it stands.
    Bytes l10(256), a10(256), b10(256);
    // The slice starts at r 0x12, g 0x34, b 0 and runs through all 256 blues, so the matching
    // slice of the photometry 2 result is the expected L.
    acd::acd_row_to_lab(r.data() + 0x123400, g.data() + 0x123400, b.data() + 0x123400, 256, 10, l10.data(),
                        a10.data(), b10.data());
    EXPECT_EQ(0, std::memcmp(l10.data(), l.data() + 0x123400, 256));
    // The offsets make the three inputs differ, so swapped planes would show: r is all 0, g turns
    // from 0 to 1 at index 179, and b counts up from 5.
    acd::acd_row_to_lab(r.data(), g.data() + 77, b.data() + 5, 256, 4, l10.data(), a10.data(), b10.data());
    EXPECT_EQ(0, std::memcmp(l10.data(), r.data(), 256));
    EXPECT_EQ(0, std::memcmp(a10.data(), g.data() + 77, 256));
    EXPECT_EQ(0, std::memcmp(b10.data(), b.data() + 5, 256));
}

// An expect of 0 means the core declines the input, -1 that it fails on it; in both cases the page
// must stay as it was.
struct Declined {
    const char* what;
    int resolution, width, parts, photometry;
    const char* interleave;
    int expect;
};
// The working copy is scaled by 100 / resolution: 40 wide at 600 dpi gives 6 pixels, and the
// test's 9 rows at 1000 dpi give 0.9, so no row at all.
const Declined declined[] = {
    {"grey photometry", 100, 40, 3, 1, "scanline", 0},
    {"interleave frame", 100, 40, 3, 2, "frame", 0},
    {"two parts", 100, 40, 2, 2, "scanline", 0},
    {"600 dpi, 40 wide: a 6-pixel working copy", 600, 40, 3, 2, "scanline", -1},
    {"working copy of zero rows", 1000, 400, 3, 2, "scanline", -1},
};

TEST(AcdCore, DeclinesAndRefuses) {
    for (const auto& c : declined) {
        SCOPED_TRACE(c.what);
        const int h = 9;
        // Three parts are allocated even for the two-part case.
        Bytes page = pattern_page(c.width, h, 3, 1);
        const Bytes before = page;
        Finds finds(acd::testing::Finds{0, true});  // a find would stamp: none may happen
        EXPECT_EQ(acd::orv_ACD(c.resolution, c.width, h, c.parts, c.width, "LRTB", c.interleave, c.photometry,
                               page.data()),
                  c.expect);
        EXPECT_EQ(optest::first_difference(page, before), "");
    }
}

TEST(AcdCore, FeedsThirtySixLinesPastTheEnd) {
    // At 50 dpi the working copy is 200 x 80 and the page is wide and high enough for the
    // tile to clear samples.
    const int w = 100, h = 40, hw = 80;
    Bytes page = pattern_page(w, h, 3, 2);
    const Bytes before = page;
    {
        Finds none;
        EXPECT_EQ(detect(page, 50, w, h), 0);
        const acd::testing::Seen seen = acd::testing::last_seen();
        EXPECT_EQ(seen.width, 2 * w);
        EXPECT_EQ(seen.height, hw);
        // Lines are numbered from 0, so 80 rows and 36 more make 116 lines, the last being 115.
        EXPECT_EQ(seen.lines, hw + 36);
        EXPECT_EQ(seen.last_line, hw + 35);
        EXPECT_TRUE(seen.template_searched);
        EXPECT_EQ(page, before);
    }
    {
        // A find on the last working line still counts; the search stops at it.
        Finds last(acd::testing::Finds{hw + 35, false});
        EXPECT_EQ(detect(page, 50, w, h), 1);
        EXPECT_FALSE(acd::testing::last_seen().template_searched);
        EXPECT_NE(page, before);
    }
    {
        // The find before this stamped the page, so each later block starts again from the saved
        // bytes.
        page = before;
        Finds early(acd::testing::Finds{3, false});
        EXPECT_EQ(detect(page, 50, w, h), 1);
        EXPECT_EQ(acd::testing::last_seen().lines, 4);
    }
    {
        page = before;
        // Line -1 matches no working line, so the find can come from the template search alone,
        // which runs after the lines are used up.
        Finds second(acd::testing::Finds{-1, true});
        EXPECT_EQ(detect(page, 50, w, h), 1);
        EXPECT_NE(page, before);
    }
    {
        // No interleave text reads as scanline.
        page = before;
        Finds none;
        // Called directly because detect builds a std::string from the interleave text, which must
        // not be null.
        EXPECT_EQ(acd::orv_ACD(50, w, h, 3, w, "LRTB", nullptr, 2, page.data()), 0);
        EXPECT_EQ(acd::testing::last_seen().lines, hw + 36);
    }
}

TEST(AcdCore, BottomUpRowsAreTurnedHalfATurn) {
    const int w = 16, h = 8;
    for (int photometry : {2, 4}) {
        SCOPED_TRACE("photometry " + std::to_string(photometry));
        Bytes page = pattern_page(w, h, 3, 3);
        for (const char* orientation : {"LRTB", "lrbt"}) {
            Finds none;
            // At 100 dpi the working copy has the page's own size, so its first row can be worked
            // out from the page bytes without scaling.
            ASSERT_EQ(detect(page, 100, w, h, orientation, "scanline", photometry), 0);
            const bool flip = orientation[0] == 'l';
            Bytes p[3];
            for (int k = 0; k < 3; ++k) {
                // Half a turn reverses the whole 48-byte line, planes included: the first plane
                // becomes bytes 47 down to 32, the old third plane backwards.
                const int plane = flip ? 2 - k : k;
                p[k].assign(page.begin() + plane * w, page.begin() + (plane + 1) * w);
                if (flip) std::reverse(p[k].begin(), p[k].end());
            }
            Bytes want(3 * std::size_t(w));
            acd::acd_row_to_lab(p[0].data(), p[1].data(), p[2].data(), w, photometry, want.data(), want.data() + w,
                                want.data() + 2 * w);
            EXPECT_EQ(optest::first_difference(acd::testing::last_seen().first_row, want), "") << orientation;
        }
    }
}

// Every allocation of a detection that stamps, failed in turn: -1, the page untouched,
// nothing left behind.
TEST(AcdCore, EveryAllocationFailure) {
#if defined(__SANITIZE_ADDRESS__)
    ASSERT_EQ(__lsan_do_recoverable_leak_check(), 0) << "a leak from an earlier test";
#endif
    const int w = 40, h = 21;
    const Bytes before = pattern_page(w, h, 3, 4);
    Finds find(acd::testing::Finds{5, false});
    long n = 1;
    for (;; ++n) {
        // Copied before the failure is armed, and fresh for each round, since the last run stamps
        // it.
        Bytes page = before;
        imgforge::memory_testing::fail_allocation(n);
        const long start = imgforge::memory_testing::allocation_count();
        const int r = detect(page, 150, w, h);
        const long made = imgforge::memory_testing::allocation_count() - start;
        // Disarmed before the checks, so that a failure not yet reached cannot hit a later
        // allocation.
        imgforge::memory_testing::fail_allocation(0);
        // Fewer than n allocations means the armed one was never reached: a run that makes 31 ends
        // the loop at n = 32.
        if (made < n) {
            EXPECT_EQ(r, 1) << "the run past every failure";
            break;
        }
        EXPECT_EQ(r, -1) << "allocation " << n;
        EXPECT_EQ(page, before) << "allocation " << n;
#if defined(__SANITIZE_ADDRESS__)
        EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "allocation " << n;
#endif
        // Stops the loop if the count never falls below n.
        ASSERT_LT(n, 10000);
    }
    // Guards against a loop that ends early and proves little: at least 30 allocations must have
    // been failed in turn.
    EXPECT_GT(n, 30);
}

// No handler is installed: a fault or an interrupt during a detection stays the process's.
TEST(AcdCore, SignalDispositionsUnchanged) {
    const int signals[] = {SIGINT, SIGILL, SIGABRT, SIGFPE, SIGSEGV, SIGTERM};
    struct sigaction before[6];
    // A null new action makes sigaction a plain query, so reading the dispositions does not change
    // them.
    for (int k = 0; k < 6; ++k) ASSERT_EQ(sigaction(signals[k], nullptr, &before[k]), 0);
    // Compares handler and flags with those saved at the start. A failed ASSERT in here leaves the
    // lambda, not the test.
    const auto same = [&](const char* what) {
        for (int k = 0; k < 6; ++k) {
            struct sigaction now;
            ASSERT_EQ(sigaction(signals[k], nullptr, &now), 0);
            EXPECT_EQ(now.sa_handler, before[k].sa_handler) << what << ", signal " << signals[k];
            EXPECT_EQ(now.sa_flags, before[k].sa_flags) << what << ", signal " << signals[k];
        }
    };
    const int w = 40, h = 12;
    Bytes page = pattern_page(w, h, 3, 5);
    {
        Finds none;
        EXPECT_EQ(detect(page, 100, w, h), 0);
        same("no find");
        // 40 wide at 600 dpi gives the 6-pixel working copy that the core fails on.
        EXPECT_EQ(detect(page, 600, w, h), -1);
        same("a failed detection");
    }
    {
        Finds find(acd::testing::Finds{0, false});
        EXPECT_EQ(detect(page, 100, w, h), 1);
        same("a find");
        EXPECT_EQ(detect(page, 1, 20, 8), -1);
        same("a stamp of zero rows");
    }
}

}  // namespace
