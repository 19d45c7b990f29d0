// The highlighted-colour analysis run by name over its inner graphs of the landed
// operations: the labelled pages of hlcinfo_pages.py (strokes of the named hues over text and
// photographs, both sizes, both interleaves, linear RGB and sRGB) and the corpus grey scans
// as RGB, judged stroke by stroke; merging around the hue circle; the reduction seen in the
// windows and in the least sizes; paired hues searched as one range; inner headers that do
// not fit; a failing node; the threads; the refusals; memory running out.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "../../flow/standins.h"
#include "core/memory.h"
#include "optest.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_desc.h"
#include "qeng_engine.h"
#include "qeng_state.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "testsupport.h"
#include "toolkit/analysis/hlcinfo.h"

namespace {

using optest::Bytes;
using optest::Outcome;
namespace fs = std::filesystem;

class HlcInfo : public optest::EngineTest {
protected:
    testsupport::TempDir dir_;
};

// An RGB page from pixel-ordered samples, laid out in either interleave.
struct Page {
    Page(const Bytes& rgb, unsigned w, unsigned lines, bool pixel, int photometry = QENG_COLOR_RGB_LINEAR) {
        h = optest::raster(8, 3, w, lines, pixel ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE);
        h.photometry = photometry;
        const std::size_t line = optest::line_bytes(h);
        rows.assign(line * lines, 0);
        for (unsigned y = 0; y < lines; ++y) {
            const unsigned char* in = rgb.data() + std::size_t(y) * w * 3;
            unsigned char* out = rows.data() + line * y;
            if (pixel) {
                std::memcpy(out, in, std::size_t(w) * 3);
                continue;
            }
            for (unsigned p = 0; p < 3; ++p)
                for (unsigned x = 0; x < w; ++x) out[std::size_t(p) * h.bytesPerLine[0] + x] = in[std::size_t(x) * 3 + p];
        }
    }
    ~Page() {
        if (h.rest != nullptr) QEHdrFree(h.rest);
    }
    optest::Input input() { return optest::Input{optest::hs(h), rows}; }
    QEngGenericHeader h{};
    Bytes rows;
};

struct Entry {
    std::string name;
    int x, y, w, h;
};

std::vector<Entry> entries(const Outcome& r) {
    std::vector<Entry> out;
    const Bytes& b = r.rows();
    for (std::size_t k = 0; k + 48 <= b.size(); k += 48) {
        Entry e;
        e.name.assign(reinterpret_cast<const char*>(b.data() + k), strnlen(reinterpret_cast<const char*>(b.data() + k), 32));
        std::int32_t v[4];
        std::memcpy(v, b.data() + k + 32, sizeof v);
        e.x = v[0];
        e.y = v[1];
        e.w = v[2];
        e.h = v[3];
        out.push_back(e);
    }
    return out;
}

optest::Args sizes(int w, int h) {
    optest::Args a;
    if (w >= 0) a.ints("minwidth:i", {w});
    if (h >= 0) a.ints("minheight:i", {h});
    return a;
}

// The judge models the operation's steps from the pixels up (hlcinfo_pages.py says how): a
// stroke must carry the name those steps give its pixels, exactly, on linear pages and over
// the photograph too, and the entries must be the regions the steps make.
TEST_F(HlcInfo, LabelledPagesAndGreyScans) {
    const fs::path cases_file = dir_ / "pages";
    const fs::path corpus = testsupport::corpus_dir();
    ASSERT_TRUE(optest::run_model(optest::model_path("tests/imgforge/toolkit/analysis/hlcinfo_pages.py"),
                                  cases_file.string() + (corpus.empty() ? "" : " " + corpus.string())));
    const auto cases = optest::read_cases(cases_file);
    ASSERT_GE(cases.size(), 20u);
    std::ofstream results(dir_ / "results");
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const optest::Case& c = cases[k];
        SCOPED_TRACE(c.name());
        const unsigned w = unsigned(c.number("width")), lines = unsigned(c.number("lines"));
        Page page(c.bytes("rgb"), w, lines, c.at("interleave") == "pixel",
                  c.at("photometry") == "sRGB" ? QENG_COLOR_SRGB : QENG_COLOR_RGB_LINEAR);
        // Large pages whole; small ones also in strips, which reach the graph one by one.
        const Outcome r = optest::run(optest::Op("hlcinfo"), page.input(), 0);
        ASSERT_TRUE(r.ok()) << r.message;
        const std::vector<Entry> got = entries(r);
        for (const Entry& e : got) results << k << " " << e.name << " " << e.x << " " << e.y << " " << e.w << " " << e.h << "\n";
        if (w < 1000) {
            const Outcome strips = optest::run(optest::Op("hlcinfo"), page.input(), 97);
            ASSERT_TRUE(strips.ok()) << strips.message;
            EXPECT_EQ(strips.rows(), r.rows());
        }
    }
    results.close();
    EXPECT_TRUE(optest::run_model(optest::model_path("tests/imgforge/toolkit/analysis/hlcinfo_pages.py"),
                                  "judge " + cases_file.string() + " " + (dir_ / "results").string()));
}

// A white page of w x h with filled rectangles of given RGB colours.
Bytes painted(unsigned w, unsigned h, const std::vector<std::pair<std::vector<unsigned>, std::vector<unsigned char>>>& boxes) {
    Bytes rgb(std::size_t(w) * h * 3, 250);
    for (const auto& [b, colour] : boxes)
        for (unsigned y = b[1]; y < b[1] + b[3]; ++y)
            for (unsigned x = b[0]; x < b[0] + b[2]; ++x)
                std::memcpy(&rgb[(std::size_t(y) * w + x) * 3], colour.data(), 3);
    return rgb;
}

namespace hlc = imgforge::toolkit::analysis::hlc;

TEST(HlcRules, ReductionFactors) {
    struct F {
        std::uint32_t dimension;
        int factor;
    };
    for (const F& f : {F{300, 1}, F{511, 1}, F{512, 2}, F{600, 2}, F{1100, 2}, F{1536, 4}, F{1600, 4}, F{2550, 4},
                       F{3300, 8}, F{4400, 8}, F{8191, 16}})
        EXPECT_EQ(hlc::reduction(f.dimension), f.factor) << f.dimension;
}

TEST(HlcRules, CandidatesOfTheHistogram) {
    std::int32_t h[256] = {};
    h[34] = 99;    // one short
    h[51] = 100;   // enough
    h[255] = 400;  // red, the most frequent
    h[16] = 5000;  // not a named bin
    h[238] = 250;
    const std::vector<hlc::Candidate> c = hlc::candidates(h);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_STREQ(c[0].name, "red");
    EXPECT_STREQ(c[1].name, "pink");
    EXPECT_STREQ(c[2].name, "yellow");
    EXPECT_EQ(c[2].hue, 51);
    struct R {
        int hue, lo, hi;
    };
    for (const R& r : {R{34, 34, 51}, R{51, 34, 51}, R{119, 119, 136}, R{136, 119, 136}, R{204, 204, 221},
                       R{221, 204, 221}, R{17, 17, 17}, R{255, 255, 255}}) {
        int lo = 0, hi = 0;
        hlc::hue_range(r.hue, lo, hi);
        EXPECT_EQ(lo, r.lo) << r.hue;
        EXPECT_EQ(hi, r.hi) << r.hue;
    }
}

TEST(HlcRules, MergesAroundTheHueCircle) {
    // 255 and 17 are 17 apart around the circle: merged into the larger, its window the
    // union; 238 and 17 are 34 apart: kept; windows that only touch are not merged.
    std::vector<hlc::Region> r = {{"orange", 10, 10, 50, 20, 17, 300}, {"red", 40, 20, 60, 30, 255, 900},
                                  {"pink", 200, 200, 40, 40, 238, 500}, {"orange", 230, 210, 30, 10, 17, 100},
                                  {"orange", 100, 20, 10, 10, 17, 50}};
    hlc::merge(r);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_STREQ(r[0].name, "red");
    EXPECT_EQ(r[0].mass, 1200);
    EXPECT_EQ(r[0].x, 10);
    EXPECT_EQ(r[0].y, 10);
    EXPECT_EQ(r[0].width, 90);
    EXPECT_EQ(r[0].height, 40);
    EXPECT_STREQ(r[1].name, "pink");
    EXPECT_STREQ(r[2].name, "orange");
    EXPECT_EQ(r[2].mass, 100);
    EXPECT_EQ(r[3].x, 100);  // touches red's right edge only
}

TEST_F(HlcInfo, ReductionAndLeastSizes) {
    // 2550 x 3300 reduces by 4 across and 8 down: windows in those steps. A page under 512
    // pixels is not reduced: a 40 x 40 mark is found, 24 x 24 is under the least 32 (which
    // minwidth 10 does not lower), and minwidth 64 drops the 40-wide one.
    const std::vector<unsigned char> yellow = {255, 230, 0};
    {
        const Bytes rgb = painted(2550, 3300, {{{1001, 1003, 400, 200}, yellow}});
        Page page(rgb, 2550, 3300, true);
        const Outcome r = optest::run(optest::Op("hlcinfo"), page.input(), 0);
        ASSERT_TRUE(r.ok()) << r.message;
        const std::vector<Entry> got = entries(r);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].name, "yellow");
        EXPECT_EQ(got[0].x % 4, 0);
        EXPECT_EQ(got[0].w % 4, 0);
        EXPECT_EQ(got[0].y % 8, 0);
        EXPECT_EQ(got[0].h % 8, 0);
    }
    const Bytes rgb = painted(500, 400, {{{50, 50, 40, 40}, yellow}, {{300, 200, 24, 24}, {0, 200, 255}}});
    Page page(rgb, 500, 400, false);
    struct Size {
        int minwidth;
        std::size_t found;
    };
    for (const Size& s : {Size{-1, 1}, Size{10, 1}, Size{64, 0}}) {
        SCOPED_TRACE(s.minwidth);
        const Outcome r = optest::run(optest::Op("hlcinfo", sizes(s.minwidth, -1)), page.input(), 0);
        ASSERT_TRUE(r.ok()) << r.message;
        const std::vector<Entry> got = entries(r);
        ASSERT_EQ(got.size(), s.found);
        if (s.found == 1) {
            EXPECT_EQ(got[0].name, "yellow");
            EXPECT_NEAR(got[0].x, 50, 2);
            EXPECT_NEAR(got[0].w, 40, 3);
        }
    }
}

TEST_F(HlcInfo, LeastSizesReachTheComponentsReduced) {
    // On 2550 x 3300 the least sizes reach ccinfo divided by 4 across and 8 down: a least
    // width of the reported width keeps the mark and one more cell drops it; so for height.
    const Bytes rgb = painted(2550, 3300, {{{1001, 1003, 400, 200}, {255, 230, 0}}});
    Page page(rgb, 2550, 3300, false);
    const Outcome whole = optest::run(optest::Op("hlcinfo"), page.input(), 0);
    ASSERT_TRUE(whole.ok()) << whole.message;
    const std::vector<Entry> got = entries(whole);
    ASSERT_EQ(got.size(), 1u);
    struct Least {
        int minwidth, minheight;
        std::size_t found;
    };
    for (const Least& l : {Least{got[0].w, -1, 1}, Least{got[0].w + 4, -1, 0}, Least{-1, got[0].h, 1},
                           Least{-1, got[0].h + 8, 0}}) {
        SCOPED_TRACE(std::to_string(l.minwidth) + " x " + std::to_string(l.minheight));
        const Outcome r = optest::run(optest::Op("hlcinfo", sizes(l.minwidth, l.minheight)), page.input(), 0);
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_EQ(entries(r).size(), l.found);
    }
}

TEST_F(HlcInfo, PairedHuesSearchedAsOneRange) {
    // A yellow mark of hue 51 with a tab of hue 34 too small (90 pixels) to be a candidate
    // of its own (sRGB, so the hue plane holds the plain hues): the candidate 51 searches 34
    // to 51, so the mark's window takes the tab in.
    const Bytes rgb = painted(200, 120, {{{40, 30, 60, 40}, {204, 255, 0}}, {{100, 45, 9, 10}, {255, 204, 0}}});
    for (bool pixel : {true, false}) {
        Page page(rgb, 200, 120, pixel, QENG_COLOR_SRGB);
        const Outcome r = optest::run(optest::Op("hlcinfo"), page.input(), 0);
        ASSERT_TRUE(r.ok()) << r.message;
        const std::vector<Entry> got = entries(r);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].name, "yellow");
        EXPECT_NEAR(got[0].x, 40, 2);
        EXPECT_NEAR(got[0].w, 69, 3);
        EXPECT_NEAR(got[0].y, 30, 2);
        EXPECT_NEAR(got[0].h, 40, 3);
    }
}

// An engine operation registered over its own name: the real init, then its output header
// spoilt as a faulty inner operation would make it.
QEngInitPoint real_init = nullptr;

int ccinfo_without_mass(QEngArgv argv, QEngState** state) {
    const int r = real_init(argv, state);
    if (r == 1) {
        QEngHeaderStruct* h = (*state)->outHeaders[0];
        h->rest = QEHdrSetHeaderParam(h->rest, "Info", "field-1", "weight:i");
    }
    return r;
}

int channel_a_line_taller(QEngArgv argv, QEngState** state) {
    const int r = real_init(argv, state);
    if (r == 1) (*state)->outHeaders[0]->dims[1] += 1;
    return r;
}

class Bent {
public:
    Bent(const char* name, QEngInitPoint init) : desc_(QEngAllocFuncDesc()) {
        ok_ = desc_ != nullptr && QEngFindAndReadFuncDesc(name, desc_) == 1 &&
              QEngLoadInitPointByName(name, &real_init) == 1;
        if (!ok_) return;
        desc_->initFunc = init;
        ok_ = QEngRegisterFuncDesc(desc_, &handle_) == 1;
    }
    ~Bent() {
        if (handle_ != 0) QEngUnregisterFuncDesc(handle_);
        QEngFreeFuncDesc(desc_);
        real_init = nullptr;
    }
    Bent(const Bent&) = delete;
    Bent& operator=(const Bent&) = delete;
    bool ok() const { return ok_; }

private:
    QEngFuncDesc* desc_;
    QEngFuncDescHandle handle_ = 0;
    bool ok_ = false;
};

TEST_F(HlcInfo, InnerHeadersChecked) {
    // Components without a mass field, and a hue image that does not fit the buffer the
    // operation made for it (refused before any strip is sent into it).
    const Bytes rgb = painted(300, 200, {{{50, 50, 60, 40}, {255, 230, 0}}});
    Page page(rgb, 300, 200, true);
    {
        Bent bent("ccinfo", ccinfo_without_mass);
        ASSERT_TRUE(bent.ok());
        const Outcome r = optest::run(optest::Op("hlcinfo"), page.input(), 0);
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.message, "QE-04: Mass field should have 1 value.");
    }
    {
        Bent bent("channel", channel_a_line_taller);
        ASSERT_TRUE(bent.ok());
        const Outcome r = optest::run(optest::Op("hlcinfo"), page.input(), 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, "QE-04: Unexpected hue image from the inner graph.");
    }
    const Outcome r = optest::run(optest::Op("hlcinfo"), page.input(), 0);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(entries(r).size(), 1u);
}

TEST_F(HlcInfo, FailingNodeEndsWithItsMessage) {
    // An inner operation that cannot be found fails its node: the operation ends with -1
    // and the graph's message, not with "nothing ready".
    const Bytes rgb = painted(300, 200, {{{50, 50, 60, 40}, {255, 230, 0}}});
    Page page(rgb, 300, 200, true);
    for (const char* missing : {"median", "ccinfo"}) {
        SCOPED_TRACE(missing);
        standin::Hidden hide({missing});
        ASSERT_TRUE(hide.ok());
        const Outcome r = optest::run(optest::Op("hlcinfo"), page.input(), 0);
        EXPECT_EQ(r.failure(), -1);
        EXPECT_EQ(r.message.rfind("QE-10: Error loading QEngine init point.", 0), 0u) << r.message;
    }
    // And without: one yellow region.
    const Outcome r = optest::run(optest::Op("hlcinfo"), page.input(), 0);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(entries(r).size(), 1u);
}

std::size_t threads() {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
    return n;
}

TEST_F(HlcInfo, NoThreadLeftAfterTheEnd) {
    // Run whole and ended half-way (after the first strip): the process has the threads it
    // had before.
    const Bytes rgb = painted(300, 200, {{{50, 50, 60, 40}, {0, 220, 255}}});
    Page page(rgb, 300, 200, false);
    const std::size_t before = threads();
    const Outcome r = optest::run(optest::Op("hlcinfo"), page.input(), 50);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(entries(r).size(), 1u);
    EXPECT_EQ(threads(), before);
    QEngHeaderStruct* inputs[2] = {optest::hs(page.h), nullptr};
    QEngWord words[] = {QEngWord("input:h"), QEngWord(inputs), 0, QENG_ARGV_END};
    QEngState* st = nullptr;
    ASSERT_EQ(QEngCallInitByName("hlcinfo", words, &st), 1);
    QEngChunk& ci = *st->inChunks[0];
    ci = QEngChunk{};
    ci.data = page.rows.data();
    ci.bytes = int(optest::line_bytes(page.h) * 20);
    ci.lines = 20;
    QEngCallProcess(st);
    ci = QEngChunk{};
    QEngCallEnd(st);
    EXPECT_EQ(threads(), before);
}

TEST_F(HlcInfo, Refusals) {
    QEngGenericHeader grey = optest::raster(8, 1, 64, 64);
    Bytes rows(64 * 64, 0);
    const Outcome r = optest::run(optest::Op("hlcinfo"), optest::Input{optest::hs(grey), rows}, 0);
    EXPECT_EQ(r.init, -1);
    EXPECT_EQ(r.message.rfind("QE-04: ", 0), 0u) << r.message;
    if (grey.rest != nullptr) QEHdrFree(grey.rest);
}


TEST_F(HlcInfo, AllocationFailures) {
    // Two graphs of some twenty engine operations make thousands of allocations, too many to
    // fail one by one: the first ones (the operation's own state, headers and buffers), then
    // every 23rd, then the last ones. Each run that meets its failure ends with 0 or -1 and
    // the out-of-memory message or the graph's own; one that gets by reports what the clean
    // run reports; nothing leaks.
    const Bytes rgb = painted(80, 60, {{{10, 10, 40, 40}, {255, 230, 0}}});
    Page page(rgb, 80, 60, true);
    const optest::Op op("hlcinfo");
#if defined(__SANITIZE_ADDRESS__)
    const bool check_leaks = __lsan_do_recoverable_leak_check() == 0;
#endif
    namespace mt = imgforge::memory_testing;
    long before = mt::allocation_count();
    const Outcome clean = optest::run(op, {page.input()}, 25);
    const long made = mt::allocation_count() - before;
    ASSERT_TRUE(clean.ok()) << clean.message;
    ASSERT_EQ(entries(clean).size(), 1u);
    std::vector<long> failing;
    for (long n = 1; n <= made; ++n)
        if (n <= 40 || n % 23 == 0 || n > made - 20) failing.push_back(n);
    int failed = 0;
    for (const long n : failing) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(made) + " failing");
        mt::fail_allocation(n);
        const Outcome r = optest::run(op, {page.input()}, 25);
        mt::fail_allocation(0);
        if (r.ok()) {
            EXPECT_EQ(r.rows(), clean.rows());
            continue;
        }
        ++failed;
        const int code = r.init != 1 ? r.init : r.process;
        EXPECT_TRUE(code == 0 || code == -1) << code << " " << r.message;
        // A node that meets the failure says no more than that it could not start or run.
        bool known = r.message.empty();
        for (const char* m : {"QE-06", "QE-09: ", "QE-10: ", "QE-121: "})
            known = known || r.message.find(m) != std::string::npos;
        EXPECT_TRUE(known) << r.message;
    }
    EXPECT_GT(failed, 40);
#if defined(__SANITIZE_ADDRESS__)
    if (check_leaks) {
        EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "memory leaked (the report is above)";
    }
#endif
}

}  // namespace
