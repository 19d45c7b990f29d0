// The tag-plane operations beside their peers, one core, one run, on the 300 dpi A4 colour
// page and 1555.007.jpg, each with a generated tag channel (nonBackgnd.yes at bit 0 where
// the page is darker than 0.6 of its mean or on a halftone of dots in a band, awBldWin.yes at bit 1 in a box):
//   smartseg (all three planes) beside memcpy of the bytes it reads and writes;
//   htprotect and htprotect2 (5, 5, 3, 3) beside Leptonica doing their steps with
//   pixOpenBrick and pixCloseBrick on a packed mask, the packing and the marking included.
// Ours run through the engine (init, 32 lines a call, end). Before timing, each Leptonica
// run must mark the same pixels as ours away from the page edges, where the two differ in
// how an element meets the border.
#include <benchmark/benchmark.h>
#include <leptonica/allheaders.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corpus_jpeg.h"
#include "engine_run.h"
#include "engine_session.h"
#include "pages.h"
#include "qeng_argv.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_tags.h"
#include "rows.h"

namespace {

// Scanline-interleaved lines: R, G, B and the tag channel, width bytes each.
struct TaggedPage {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rows;
    std::size_t line() const { return std::size_t(width) * 4; }
};

TaggedPage tagged(int w, int h, const std::vector<std::uint8_t>& planar_rgb_rows) {
    TaggedPage p;
    p.width = w;
    p.height = h;
    p.rows.resize(p.line() * std::size_t(h));
    // Dark: below 0.6 of the page's mean brightness (a yellowed scan is darker than white).
    long long total = 0;
    for (const std::uint8_t v : planar_rgb_rows) total += v;
    const int dark = int(0.6 * double(total) / (double(w) * double(h)));
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* rgb = planar_rgb_rows.data() + std::size_t(y) * 3 * std::size_t(w);
        std::uint8_t* out = p.rows.data() + std::size_t(y) * p.line();
        std::memcpy(out, rgb, 3 * std::size_t(w));
        std::uint8_t* tags = out + 3 * std::size_t(w);
        for (int x = 0; x < w; ++x) {
            const int sum = rgb[x] + rgb[w + x] + rgb[2 * w + x];
            // A highlight band of dots 3 apart, as a segmenter marks light halftone.
            const bool band = y % (h / 4 + 1) < h / 16 && x % 3 == 0 && y % 3 == 0;
            const bool nb = sum < dark || band;
            const bool box = x > w / 2 && x < w / 2 + w / 6 && y > h / 3 && y < h / 3 + h / 8;
            tags[x] = std::uint8_t((nb ? 1 : 0) | (box ? 2 : 0));
        }
    }
    return p;
}

const TaggedPage& a4_page() {
    static const TaggedPage p = [] {
        const benchsupport::ColourPage& c = benchsupport::a4_colour_page_300dpi();
        return tagged(c.width, c.height, c.planes);
    }();
    return p;
}

const TaggedPage& book_page() {
    static const TaggedPage p = [] {
        const testsupport::JpegPage j = testsupport::read_corpus_jpeg("1555.007.jpg");
        if (j.pixels.empty() || j.channels != 3) return TaggedPage{};
        std::vector<std::uint8_t> planes(j.pixels.size());
        const std::size_t w = std::size_t(j.width);
        for (int y = 0; y < j.height; ++y)
            for (std::size_t x = 0; x < w; ++x)
                for (std::size_t c = 0; c < 3; ++c)
                    planes[std::size_t(y) * 3 * w + c * w + x] = j.pixels[(std::size_t(y) * w + x) * 3 + c];
        return tagged(j.width, j.height, planes);
    }();
    return p;
}

using PageOf = const TaggedPage& (*)();

struct Header {
    QEngGenericHeader h{};
    explicit Header(const TaggedPage& p) {
        auto* hs = reinterpret_cast<QEngHeaderStruct*>(&h);
        QEngInitGenericHeader(hs);
        h.imageParts = 3;
        h.extraParts = 1;
        for (int k = 0; k < 4; ++k) h.bitsPerSample[k] = 8;
        h.dimCount = 2;
        h.dims[0] = unsigned(p.width);
        h.dims[1] = unsigned(p.height);
        h.interleave = QENG_INTERLEAVE_SCANLINE;
        QEngHeaderFillInBytes(hs);
        h.rest = QEngSetHeaderTagDefs(h.rest, "nonBackgnd", 1, "yes", static_cast<const char*>(nullptr));
        h.rest = QEngSetHeaderTagDefs(h.rest, "awBldWin", 1, "yes", static_cast<const char*>(nullptr));
        h.rest = QEHdrSetHeaderParam(h.rest, "OmegaSegmentation", "ch0.bit0", "nonBackgnd.yes");
        h.rest = QEHdrSetHeaderParam(h.rest, "OmegaSegmentation", "ch0.bit1", "awBldWin.yes");
    }
    ~Header() { QEHdrFree(h.rest); }
    Header(const Header&) = delete;
    Header& operator=(const Header&) = delete;
};

// One engine run over the page, 32 lines a call; output 0's rows when keep is given.
bool run(const char* op, std::vector<QEngWord> extra, const TaggedPage& page, std::vector<std::uint8_t>* keep) {
    Header header(page);
    const benchsupport::EngineInput in{benchsupport::header_of(header.h), page.rows.data(), page.line(), page.height};
    return benchsupport::run_engine(op, std::move(extra), {in}, 32, keep).ok;
}

std::vector<QEngWord> sizes_args() {
    static int seh = 5, sev = 5, seclose = 3, seopen = 3;
    return {QEngWord("seh:i"), QEngWord(&seh), 0, QEngWord("sev:i"), QEngWord(&sev), 0,
            QEngWord("seclose:i"), QEngWord(&seclose), 0, QEngWord("seopen:i"), QEngWord(&seopen), 0};
}

// smartseg with every plane, or with the one flag given.
void smartseg(benchmark::State& state, PageOf page_of, const char* plane) {
    const TaggedPage& page = page_of();
    if (page.rows.empty()) return state.SkipWithError("page not available");
    std::vector<QEngWord> args;
    if (plane != nullptr) args = {QEngWord(plane), 0};
    for (auto _ : state)
        if (!run("smartseg", args, page, nullptr)) return state.SkipWithError("smartseg failed");
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.rows.size()));
}

// The bytes smartseg reads (four parts) and writes (a selector and two three-part planes).
void copy_peer(benchmark::State& state, PageOf page_of) {
    const TaggedPage& page = page_of();
    if (page.rows.empty()) return state.SkipWithError("page not available");
    const std::size_t pixels = std::size_t(page.width) * std::size_t(page.height);
    std::vector<std::uint8_t> from(11 * pixels, 7), to(11 * pixels);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), to.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.rows.size()));
}

struct PixDel {
    void operator()(PIX* p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<PIX, PixDel>;

// The nonBackgnd mask of the page as a 1-bit PIX (1 = marked).
PixPtr pack(const TaggedPage& page) {
    PixPtr pix(pixCreate(page.width, page.height, 1));
    for (int y = 0; y < page.height; ++y) {
        const std::uint8_t* tags = page.rows.data() + std::size_t(y) * page.line() + 3 * std::size_t(page.width);
        l_uint32* row = pixGetData(pix.get()) + std::size_t(y) * std::size_t(pixGetWpl(pix.get()));
        for (int x = 0; x < page.width; ++x)
            if (tags[x] & 1) row[x >> 5] |= 0x80000000u >> (x & 31);
    }
    return pix;
}

// Marks htProtect.yes (bit 2, where ours puts it beside the two families) in a copy of the
// page's lines.
void mark(const TaggedPage& page, PIX* p, std::vector<std::uint8_t>& out) {
    out = page.rows;
    for (int y = 0; y < page.height; ++y) {
        std::uint8_t* tags = out.data() + std::size_t(y) * page.line() + 3 * std::size_t(page.width);
        const l_uint32* row = pixGetData(p) + std::size_t(y) * std::size_t(pixGetWpl(p));
        for (int x = 0; x < page.width; ++x)
            if (row[x >> 5] & (0x80000000u >> (x & 31))) tags[x] |= 4;
    }
}

PixPtr lept_htprotect(PIX* n) {
    PixPtr h(pixOpenBrick(nullptr, n, 5, 1)), v(pixOpenBrick(nullptr, n, 1, 5));
    pixOr(h.get(), h.get(), v.get());
    PixPtr s(pixSubtract(nullptr, n, h.get()));  // N and not (H or V)
    PixPtr c(pixCloseSafeBrick(nullptr, s.get(), 3, 3));
    PixPtr o(pixOpenBrick(nullptr, c.get(), 3, 3));
    pixOr(o.get(), o.get(), n);
    return o;
}

PixPtr lept_htprotect2(PIX* a) {
    PixPtr c(pixCloseSafeBrick(nullptr, a, 1, 5)), b(pixCloseSafeBrick(nullptr, a, 5, 1));
    pixAnd(c.get(), c.get(), b.get());
    PixPtr d(pixXor(nullptr, c.get(), a));
    PixPtr b2(pixCloseSafeBrick(nullptr, d.get(), 3, 1));
    PixPtr c2(pixCloseSafeBrick(nullptr, b2.get(), 1, 3));
    PixPtr b3(pixOpenBrick(nullptr, c2.get(), 3, 1));
    PixPtr d2(pixOpenBrick(nullptr, b3.get(), 1, 3));
    pixOr(d2.get(), d2.get(), a);
    return d2;
}

// Pixels whose htProtect marks differ, away from a margin at the page edges.
long interior_differences(const TaggedPage& page, const std::vector<std::uint8_t>& ours,
                          const std::vector<std::uint8_t>& theirs) {
    constexpr int margin = 16;
    long diff = 0;
    for (int y = margin; y < page.height - margin; ++y) {
        const std::size_t at = std::size_t(y) * page.line() + 3 * std::size_t(page.width);
        for (int x = margin; x < page.width - margin; ++x)
            diff += ((ours[at + std::size_t(x)] ^ theirs[at + std::size_t(x)]) & 4) != 0;
    }
    return diff;
}

void protect(benchmark::State& state, PageOf page_of, const char* op) {
    const TaggedPage& page = page_of();
    if (page.rows.empty()) return state.SkipWithError("page not available");
    std::vector<std::uint8_t> ours, theirs;
    if (!run(op, sizes_args(), page, &ours) || ours.size() != page.rows.size())
        return state.SkipWithError("our run failed");
    PixPtr n = pack(page);
    PixPtr p = std::string(op) == "htprotect" ? lept_htprotect(n.get()) : lept_htprotect2(n.get());
    mark(page, p.get(), theirs);
    if (const long d = interior_differences(page, ours, theirs); d != 0) {
        std::fprintf(stderr, "%s: %ld interior pixels differ from Leptonica\n", op, d);
        return state.SkipWithError("differs from Leptonica");
    }
    for (auto _ : state)
        if (!run(op, sizes_args(), page, nullptr)) return state.SkipWithError("our run failed");
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.rows.size()));
}

void lept_protect(benchmark::State& state, PageOf page_of, bool second) {
    const TaggedPage& page = page_of();
    if (page.rows.empty()) return state.SkipWithError("page not available");
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        PixPtr n = pack(page);
        PixPtr p = second ? lept_htprotect2(n.get()) : lept_htprotect(n.get());
        mark(page, p.get(), out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.rows.size()));
}

void all_on(const char* label, PageOf page) {
    auto add = [&](const std::string& what, auto fn) {
        benchmark::RegisterBenchmark((what + "/" + label).c_str(), fn)->Unit(benchmark::kMillisecond);
    };
    add("smartseg", [page](benchmark::State& s) { smartseg(s, page, nullptr); });
    add("smartseg_selector_only", [page](benchmark::State& s) { smartseg(s, page, "selector:"); });
    add("smartseg_upper_only", [page](benchmark::State& s) { smartseg(s, page, "upper:"); });
    add("smartseg_lower_only", [page](benchmark::State& s) { smartseg(s, page, "lower:"); });
    add("memcpy_read_and_written", [page](benchmark::State& s) { copy_peer(s, page); });
    add("htprotect_5533", [page](benchmark::State& s) { protect(s, page, "htprotect"); });
    add("lept_htprotect_steps", [page](benchmark::State& s) { lept_protect(s, page, false); });
    add("htprotect2_5533", [page](benchmark::State& s) { protect(s, page, "htprotect2"); });
    add("lept_htprotect2_steps", [page](benchmark::State& s) { lept_protect(s, page, true); });
    // No goal is set for these: each row shows ours beside its peer.
    const std::string on = std::string("/") + label;
    for (const auto& [mine, peer] :
         {std::pair{"smartseg", "memcpy_read_and_written"}, std::pair{"smartseg_selector_only", "memcpy_read_and_written"},
          std::pair{"smartseg_upper_only", "memcpy_read_and_written"},
          std::pair{"smartseg_lower_only", "memcpy_read_and_written"}, std::pair{"htprotect_5533", "lept_htprotect_steps"},
          std::pair{"htprotect2_5533", "lept_htprotect2_steps"}})
        benchrows::add({benchrows::info(mine + on, peer + on)});
}

}  // namespace

int main(int argc, char** argv) {
    const benchsupport::EngineSession engine;
    all_on("a4_rgb", a4_page);
    all_on("1555_007", book_page);
    return benchrows::main(argc, argv);
}
