// The morphology operations beside their peers, one core, one run: bindilate and binerode
// by 3 x 3, 1 x 19 and 19 x 1 bricks and the pepper hit-and-miss element on the corpus
// scans (the generated A4 text page without a corpus) beside Leptonica's pixDilateBrick,
// pixErodeBrick and pixHMT; graydilate and grayerode by flat 3 x 3 and 5 x 5 elements on
// the A4 grey page beside OpenCV's cv::dilate and cv::erode, and by a weighted 5 x 5
// element; bindespeckle -level 2 and thin beside their steps done by Leptonica. Ours run
// through the engine (init, 32 lines a call, end). Every pair is checked once, before
// timing, to give the same pixels away from the page edges.
#include <benchmark/benchmark.h>
#include <leptonica/allheaders.h>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pages.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_messages.h"
#include "qeng_state.h"
#include "rows.h"
#include "tone_pages.h"

namespace {

using benchsupport::BilevelPage;

const std::vector<BilevelPage>& scans() {
    static const std::vector<BilevelPage> pages = [] {
        std::vector<BilevelPage> p = benchsupport::sample_scan_pages();
        if (p.empty()) p.push_back(benchsupport::a4_text_page_300dpi());
        return p;
    }();
    return pages;
}

std::int64_t scan_bytes() {
    std::int64_t n = 0;
    for (const auto& p : scans()) n += std::int64_t(p.bytes());
    return n;
}

struct PixDel {
    void operator()(PIX* p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<PIX, PixDel>;
struct SelDel {
    void operator()(SEL* s) const { selDestroy(&s); }
};
using SelPtr = std::unique_ptr<SEL, SelDel>;

PixPtr to_pix(const BilevelPage& page) {
    PixPtr pix(pixCreate(page.width, page.height, 1));
    auto* data = reinterpret_cast<std::uint8_t*>(pixGetData(pix.get()));
    const int wpl = pixGetWpl(pix.get());
    for (int y = 0; y < page.height; ++y) {
        auto* row = data + std::size_t(y) * std::size_t(wpl) * 4;
        std::memcpy(row, page.bits.data() + std::size_t(y) * page.bytes_per_row, page.bytes_per_row);
    }
    pixEndianByteSwap(pix.get());
    return pix;
}

const std::vector<PixPtr>& pixes() {
    static const std::vector<PixPtr> p = [] {
        std::vector<PixPtr> v;
        for (const auto& page : scans()) v.push_back(to_pix(page));
        return v;
    }();
    return p;
}

// Feeds a started state the page's lines, 32 a call (each call's input taken by that
// call), then calls without input while output is still held, until its last chunk, and
// ends it: whether every call succeeded; the output rows when keep is given.
bool feed(QEngState* st, std::uint8_t* data, std::size_t line, int height, std::vector<std::uint8_t>* keep) {
    bool ok = true, ended = false;
    QEngChunk* c = st->inChunks[0];
    // Whether the call gave output; its rows kept.
    auto call = [&]() {
        const int p = QEngCallProcess(st);
        ok = p == 1 || p == 2;
        const QEngChunk* o = st->outChunks[0];
        benchmark::DoNotOptimize(o);
        if (!ok || o == nullptr) return false;
        ended = ended || (o->flags & QENG_CHUNK_LAST) != 0;
        const bool gave = o->data != nullptr && o->bytes > 0;
        if (gave && keep != nullptr) keep->insert(keep->end(), o->data, o->data + o->bytes);
        return gave;
    };
    for (int y = 0; y < height && ok; y += 32) {
        const int n = std::min(32, height - y);
        *c = QEngChunk{};
        c->data = data + std::size_t(y) * line;
        c->lines = n;
        c->bytes = int(std::size_t(n) * line);
        c->flags = y + n >= height ? QENG_CHUNK_LAST : 0;
        call();
        *c = QEngChunk{};
    }
    for (int extra = 0; ok && !ended && extra <= height && call(); ++extra) {
    }
    QEngCallEnd(st);
    return ok;
}

// One engine run over a 1-bit page ("klinear", or "grayLinear" on the page inverted); its
// output rows when keep is given.
bool run_bilevel(const char* op, const std::vector<QEngWord>& extra, const BilevelPage& page, bool grey,
                 std::vector<std::uint8_t>* keep) {
    QEngGenericHeader h{};
    auto* hs = reinterpret_cast<QEngHeaderStruct*>(&h);
    QEngInitGenericHeader(hs);
    h.imageParts = 1;
    h.bitsPerSample[0] = 1;
    h.dimCount = 2;
    h.dims[0] = unsigned(page.width);
    h.dims[1] = unsigned(page.height);
    h.photometry = grey ? QENG_COLOR_GRAY_LINEAR : QENG_COLOR_K_LINEAR;
    QEngHeaderFillInBytes(hs);
    h.bytesPerLine[0] = std::uint32_t(page.bytes_per_row);
    QEngHeaderStruct* inputs[2] = {hs, nullptr};
    std::vector<QEngWord> argv = {QEngWord("input:h"), QEngWord(inputs), 0};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    if (QEngCallInitByName(op, argv.data(), &st) != 1) {
        if (st != nullptr) {
            std::fprintf(stderr, "%s: %s\n", op, QEngGetErrorMsg(st) ? QEngGetErrorMsg(st) : "");
            QEngCallEnd(st);
        }
        return false;
    }
    // The operations leave their input alone: the page is fed as it stands (inverted once
    // for grey photometry), so no run pays for a copy that the peers do not make. A run
    // goes over every page, so each page keeps its own inverted copy.
    static std::map<const BilevelPage*, std::vector<std::uint8_t>> inverted;
    std::uint8_t* data = const_cast<std::uint8_t*>(page.bits.data());
    if (grey) {
        auto [at, made] = inverted.try_emplace(&page);
        if (made) {
            at->second = page.bits;
            for (auto& b : at->second) b = std::uint8_t(~b);
        }
        data = at->second.data();
    }
    return feed(st, data, page.bytes_per_row, page.height, keep);
}

std::vector<QEngWord> sestring(const std::string& text) {
    static std::vector<std::string> held;
    held.reserve(64);
    held.push_back(text);
    return {QEngWord("sestring:s"), QEngWord(held.back().c_str()), 0};
}

std::string brick(int w, int h) {
    std::string t = std::to_string(w) + " " + std::to_string(h);
    for (int i = 0; i < w * h; ++i) t += " 1";
    return t;
}
const std::string pepper = "3 3 0 0 0 0 1 0 0 0 0";

// Ours has every line of the page once, and equals theirs at margin pixels inside it (ours
// klinear, or grey when inverted).
bool same_inside(const std::vector<std::uint8_t>& ours, std::size_t bpr, bool inverted, PIX* theirs, int margin) {
    const int w = int(pixGetWidth(theirs)), h = int(pixGetHeight(theirs));
    if (ours.size() != bpr * std::size_t(h)) return false;
    for (int y = margin; y < h - margin; ++y)
        for (int x = margin; x < w - margin; ++x) {
            bool a = (ours[std::size_t(y) * bpr + std::size_t(x) / 8] >> (7 - x % 8)) & 1;
            if (inverted) a = !a;
            l_uint32 v = 0;
            pixGetPixel(theirs, x, y, &v);
            if (a != (v != 0)) return false;
        }
    return true;
}

SelPtr sel_from(const std::vector<int>& v, int w, int h, int cx, int cy) {
    std::string text;
    for (int j = 0; j < h; ++j)
        for (int k = 0; k < w; ++k) {
            const int e = v[std::size_t(j * w + k)];
            const bool o = j == cy && k == cx;
            text += e == 1 ? (o ? 'X' : 'x') : e == 0 ? (o ? 'O' : 'o') : (o ? 'C' : ' ');
        }
    return SelPtr(selCreateFromString(text.c_str(), h, w, "sel"));
}

const std::vector<int> pepper_values = {0, 0, 0, 0, 1, 0, 0, 0, 0};
const std::vector<int> ring_values = {0, 0, 0, 0, 0, -1, -1, 0, 0, -1, -1, 0, 0, 0, 0, 0};

std::vector<std::vector<int>> thin_values() {
    std::vector<std::vector<int>> out = {{0, -1, 1, 0, -1, 1, 0, -1, -1}};
    for (int s = 1; s < 4; ++s) {
        const auto& e = out.back();
        std::vector<int> t(9);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) t[std::size_t(i * 3 + j)] = e[std::size_t((2 - j) * 3 + i)];
        out.push_back(t);
    }
    return out;
}

std::string text_of(const std::vector<int>& v, int w, int h) {
    std::string t = std::to_string(w) + " " + std::to_string(h);
    for (int x : v) t += " " + std::to_string(x);
    return t;
}

// Leptonica's forms of the operations.
PIX* lept_dilate3(PIX* p) { return pixDilateBrick(nullptr, p, 3, 3); }
PIX* lept_erode3(PIX* p) { return pixErodeBrick(nullptr, p, 3, 3); }
PIX* lept_dilate_v19(PIX* p) { return pixDilateBrick(nullptr, p, 1, 19); }
PIX* lept_erode_v19(PIX* p) { return pixErodeBrick(nullptr, p, 1, 19); }
PIX* lept_dilate_h19(PIX* p) { return pixDilateBrick(nullptr, p, 19, 1); }
PIX* lept_erode_h19(PIX* p) { return pixErodeBrick(nullptr, p, 19, 1); }
PIX* lept_pepper(PIX* p) {
    static SelPtr sel = sel_from(pepper_values, 3, 3, 1, 1);
    return pixHMT(nullptr, p, sel.get());
}
// Level 2: single pixels in a white ring, then 2 x 2 squares in one.
PIX* lept_despeckle2(PIX* p) {
    static SelPtr pep = sel_from(pepper_values, 3, 3, 1, 1), ring = sel_from(ring_values, 4, 4, 1, 1);
    static SelPtr square(selCreateBrick(2, 2, 0, 0, SEL_HIT));
    PixPtr m1(pixHMT(nullptr, p, pep.get()));
    PixPtr out(pixSubtract(nullptr, p, m1.get()));
    PixPtr m2(pixHMT(nullptr, out.get(), ring.get()));
    PixPtr d(pixDilate(nullptr, m2.get(), square.get()));
    return pixSubtract(nullptr, out.get(), d.get());
}
PIX* lept_thin(PIX* p) {
    static const std::vector<std::vector<int>> values = thin_values();
    static std::vector<SelPtr> sels = [] {
        std::vector<SelPtr> v;
        for (const auto& e : values) v.push_back(sel_from(e, 3, 3, 1, 1));
        return v;
    }();
    PixPtr out(pixCopy(nullptr, p));
    for (const SelPtr& s : sels) {
        PixPtr m(pixHMT(nullptr, out.get(), s.get()));
        out.reset(pixSubtract(nullptr, out.get(), m.get()));
    }
    return out.release();
}

struct BinaryCase {
    const char* name;
    const char* op;
    std::string args_text;  // sestring, or "level 2" / "" for the graphs
    bool grey;
    PIX* (*theirs)(PIX*);
    int margin;
};

const std::vector<BinaryCase>& binary_cases() {
    static const std::vector<BinaryCase> cases = {
        {"dilate_3x3", "bindilate", brick(3, 3), false, lept_dilate3, 2},
        {"erode_3x3", "binerode", brick(3, 3), false, lept_erode3, 2},
        {"dilate_1x19", "bindilate", brick(1, 19), false, lept_dilate_v19, 10},
        {"erode_1x19", "binerode", brick(1, 19), false, lept_erode_v19, 10},
        {"dilate_19x1", "bindilate", brick(19, 1), false, lept_dilate_h19, 10},
        {"erode_19x1", "binerode", brick(19, 1), false, lept_erode_h19, 10},
        {"pepper_hitmiss", "binerode", pepper, false, lept_pepper, 2},
        {"bindespeckle_level2", "bindespeckle", "level 2", true, lept_despeckle2, 4},
        {"thin", "thin", "", true, lept_thin, 4},
    };
    return cases;
}

std::vector<QEngWord> case_args(const BinaryCase& c) {
    static int two = 2;
    if (c.args_text == "level 2") return {QEngWord("level:i"), QEngWord(&two), 0};
    if (c.args_text.empty()) return {};
    return sestring(c.args_text);
}

void bin_ours(benchmark::State& state, const BinaryCase* c) {
    const std::vector<QEngWord> args = case_args(*c);
    for (auto _ : state)
        for (const auto& page : scans())
            if (!run_bilevel(c->op, args, page, c->grey, nullptr)) state.SkipWithError("the operation failed");
    state.SetBytesProcessed(std::int64_t(state.iterations()) * scan_bytes());
    state.counters["pages"] = double(scans().size());
}

void bin_leptonica(benchmark::State& state, const BinaryCase* c) {
    for (auto _ : state)
        for (const auto& pix : pixes()) {
            PixPtr out(c->theirs(pix.get()));
            benchmark::DoNotOptimize(out.get());
        }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * scan_bytes());
    state.counters["pages"] = double(scans().size());
}

// Grey: the A4 page.
struct GreyCase {
    const char* name;
    const char* op;
    std::string element;
    bool erode;
    int size;  // OpenCV's square; 0: none
};

std::string flat(int n) {
    std::string t = std::to_string(n) + " " + std::to_string(n);
    for (int i = 0; i < n * n; ++i) t += " 0";
    return t;
}

const std::vector<GreyCase>& grey_cases() {
    static const std::vector<GreyCase> cases = {
        {"graydilate_3x3", "graydilate", flat(3), false, 3},
        {"grayerode_3x3", "grayerode", flat(3), true, 3},
        {"graydilate_5x5", "graydilate", flat(5), false, 5},
        {"grayerode_5x5", "grayerode", flat(5), true, 5},
        {"graydilate_5x5_weighted", "graydilate", text_of({0, 1, 2, 1, 0, 1, 2, 3, 2, 1, 2, 3, 4, 3, 2, 1, 2, 3, 2, 1, 0, 1, 2, 1, 0}, 5, 5),
         false, 0},
        {"grayerode_5x5_weighted", "grayerode", text_of({0, 1, 2, 1, 0, 1, 2, 3, 2, 1, 2, 3, 4, 3, 2, 1, 2, 3, 2, 1, 0, 1, 2, 1, 0}, 5, 5),
         true, 0},
    };
    return cases;
}

// One engine run over the grey page, fed 32 lines a call from the page itself; the output
// rows when keep is given.
bool run_grey(const char* op, const std::string& element, const tonebench::Page& page, std::vector<std::uint8_t>* keep) {
    QEngGenericHeader h{};
    auto* hs = reinterpret_cast<QEngHeaderStruct*>(&h);
    QEngInitGenericHeader(hs);
    h.imageParts = 1;
    h.bitsPerSample[0] = 8;
    h.dimCount = 2;
    h.dims[0] = unsigned(page.width);
    h.dims[1] = unsigned(page.height);
    h.photometry = QENG_COLOR_GRAY_LINEAR;
    QEngHeaderFillInBytes(hs);
    QEngHeaderStruct* inputs[2] = {hs, nullptr};
    std::vector<QEngWord> argv = {QEngWord("file:s"), QEngWord(element.c_str()), 0, QEngWord("input:h"), QEngWord(inputs), 0,
                                  QENG_ARGV_END};
    QEngState* st = nullptr;
    if (QEngCallInitByName(op, argv.data(), &st) != 1) {
        if (st != nullptr) QEngCallEnd(st);
        return false;
    }
    return feed(st, const_cast<std::uint8_t*>(page.pixels.data()), std::size_t(page.width), page.height, keep);
}

void grey_ours(benchmark::State& state, const GreyCase* c) {
    const tonebench::Page& page = tonebench::a4_grey();
    for (auto _ : state)
        if (!run_grey(c->op, c->element, page, nullptr)) state.SkipWithError("the operation failed");
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.bytes()));
}

void grey_opencv(benchmark::State& state, const GreyCase* c) {
    const tonebench::Page& page = tonebench::a4_grey();
    const cv::Mat src(page.height, page.width, CV_8UC1, const_cast<std::uint8_t*>(page.pixels.data()));
    const cv::Mat kernel = cv::Mat::ones(c->size, c->size, CV_8U);
    cv::Mat dst;
    for (auto _ : state) {
        if (c->erode) cv::erode(src, dst, kernel);
        else cv::dilate(src, dst, kernel);
        benchmark::DoNotOptimize(dst.data);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.bytes()));
}

// Before timing: every pair gives the same pixels inside the page.
bool checked() {
    for (const BinaryCase& c : binary_cases()) {
        const BilevelPage& page = scans().front();
        std::vector<std::uint8_t> ours;
        PixPtr theirs(c.theirs(pixes().front().get()));
        if (!run_bilevel(c.op, case_args(c), page, c.grey, &ours) ||
            !same_inside(ours, page.bytes_per_row, c.grey, theirs.get(), c.margin)) {
            std::fprintf(stderr, "%s: ours and Leptonica's differ\n", c.name);
            return false;
        }
    }
    const tonebench::Page& page = tonebench::a4_grey();
    const cv::Mat src(page.height, page.width, CV_8UC1, const_cast<std::uint8_t*>(page.pixels.data()));
    for (const GreyCase& c : grey_cases()) {
        if (c.size == 0) continue;
        std::vector<std::uint8_t> ours;
        cv::Mat dst;
        const cv::Mat kernel = cv::Mat::ones(c.size, c.size, CV_8U);
        if (c.erode) cv::erode(src, dst, kernel);
        else cv::dilate(src, dst, kernel);
        if (!run_grey(c.op, c.element, page, &ours) || ours.size() != page.bytes() ||
            std::memcmp(ours.data(), dst.data, ours.size()) != 0) {
            std::fprintf(stderr, "%s: ours and OpenCV's differ\n", c.name);
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!tonebench::engine_ready()) return 1;
    if (!checked()) return 1;
    for (const BinaryCase& c : binary_cases()) {
        benchmark::RegisterBenchmark((std::string(c.name) + "/ours").c_str(), bin_ours, &c)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string(c.name) + "/leptonica").c_str(), bin_leptonica, &c)
            ->Unit(benchmark::kMillisecond);
        // No goal is set for these: each row shows ours beside its peer.
        benchrows::add({benchrows::info(std::string(c.name) + "/ours", std::string(c.name) + "/leptonica")});
    }
    for (const GreyCase& c : grey_cases()) {
        benchmark::RegisterBenchmark((std::string(c.name) + "/ours").c_str(), grey_ours, &c)->Unit(benchmark::kMillisecond);
        if (c.size != 0)
            benchmark::RegisterBenchmark((std::string(c.name) + "/opencv").c_str(), grey_opencv, &c)
                ->Unit(benchmark::kMillisecond);
        benchrows::add(
            {benchrows::info(std::string(c.name) + "/ours", c.size != 0 ? std::string(c.name) + "/opencv" : "")});
    }
    cv::setNumThreads(1);
    return benchrows::main(argc, argv);
}
