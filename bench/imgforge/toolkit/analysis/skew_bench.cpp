// The skew analyses beside their peers, one core, same pages: binskewangle beside
// Leptonica's pixFindSkew on the A4 text page and the corpus scans (and, before timing,
// both errors on the A4 page turned by known angles), skewangle beside OpenCV's Canny and
// HoughLinesP on the A4 grey page. Megapixels per second.
#include <benchmark/benchmark.h>
#include <leptonica/allheaders.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "bilevel_pix.h"
#include "codecs/pixrop.h"
#include "engine_session.h"
#include "pages.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_state.h"
#include "rows.h"

namespace {

using analysisbench::pix_of;
using benchsupport::BilevelPage;

// The session is made on the first call and lives until the program exits. run_op calls this
// before it touches the engine, so no benchmark has to set the engine up itself.
benchsupport::EngineSession& session() {
    static benchsupport::EngineSession s;
    return s;
}

// Runs an analysis by name over rows (whole, one call) and returns its record's bytes.
std::vector<unsigned char> run_op(const char* name, QEngGenericHeader& h, const std::vector<unsigned char>& rows,
                                  unsigned lines) {
    session();
    // The engine gets its input header as a list closed by a null pointer, and the argument word
    // holds only the list's address, so the list has to stay alive while the operation is
    // initialised.
    QEngHeaderStruct* inputs[2] = {reinterpret_cast<QEngHeaderStruct*>(&h), nullptr};
    QEngWord words[] = {QEngWord("input:h"), QEngWord(inputs), 0, QENG_ARGV_END};
    QEngState* st = nullptr;
    std::vector<unsigned char> out;
    if (QEngCallInitByName(name, words, &st) == 1) {
        // The chunk belongs to the engine's state and is filled in place. It is cleared first so
        // that no field keeps an old value, and the whole page goes in as one chunk already marked
        // as the last.
        QEngChunk& ci = *st->inChunks[0];
        ci = QEngChunk{};
        ci.data = const_cast<unsigned char*>(rows.data());
        ci.bytes = int(rows.size());
        ci.lines = int(lines);
        ci.flags = QENG_CHUNK_LAST;
        // The first call carries the page. Up to three more follow with an empty last chunk, for
        // an operation that gives its record only after it has taken its input. The loop ends at
        // the first record or at a result other than 1 or 2.
        for (int call = 0; call < 4; ++call) {
            const int r = QEngCallProcess(st);
            // Output is copied before the result is looked at, so bytes delivered along with
            // another result are kept. The copy is also needed because the chunk is the engine's
            // and the state is ended before the return.
            const QEngChunk* o = st->outChunks != nullptr ? st->outChunks[0] : nullptr;
            if (o != nullptr && o->bytes > 0)
                out.assign(static_cast<unsigned char*>(o->data), static_cast<unsigned char*>(o->data) + o->bytes);
            if (r != 1 && r != 2) break;
            if (!out.empty()) break;
            ci = QEngChunk{};
            ci.flags = QENG_CHUNK_LAST;
        }
    }
    // The state is ended even when initialisation did not return 1 but left a state behind. The
    // caller then gets an empty vector, which is why the callers test the record's size before
    // reading it.
    if (st != nullptr) QEngCallEnd(st);
    return out;
}

// The header and its rows belong together: rows holds lines times h.bytesPerLine[0] bytes, so a
// change to the stride in one has to be made in the other.
struct PixrInput {
    QEngGenericHeader h{};
    std::vector<unsigned char> rows;
    unsigned lines = 0;
};

PixrInput pixr_of(const BilevelPage& p) {
    PixrInput in;
    QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&in.h));
    in.h.type = QENG_HDR_TYPE_PIXR;
    in.h.imageParts = 1;
    in.h.bitsPerSample[0] = 1;
    in.h.photometry = QENG_COLOR_K_LINEAR;
    in.h.interleave = QENG_INTERLEAVE_SCANLINE;
    in.h.dimCount = 4;
    in.h.dims[0] = unsigned(p.width);
    in.h.dims[1] = unsigned(p.height);
    in.h.dims[2] = 0;
    in.h.alignment = 4;
    // Lines are rounded up to whole 32-bit words, in step with the alignment of 4 above. A width
    // of 2550 gives (2550 + 31) / 32 = 80 words or 320 bytes, where the packed source row takes
    // only 319.
    in.h.bytesPerLine[0] = std::uint32_t((p.width + 31) / 32 * 4);
    in.lines = unsigned(p.height);
    in.rows.assign(std::size_t(in.h.bytesPerLine[0]) * in.lines, 0);
    // Lines as the pixr operation lays them out: host-order words.
    for (int y = 0; y < p.height; ++y)
        imgforge::pixr_put_line(p.bits.data() + std::size_t(y) * p.bytes_per_row, std::size_t(p.width), 1, 0,
                                in.rows.data() + std::size_t(y) * in.h.bytesPerLine[0], in.h.bytesPerLine[0]);
    return in;
}

// Works on a copy because run_op takes the header by non-const reference, so the caller's input
// stays the same from pass to pass. The angle is a double at byte 12 of the record, hence the
// minimum of 20 bytes, and it is read with memcpy because that offset is not a multiple of 8. A
// shorter record gives 0.
double ours_angle(const PixrInput& in) {
    PixrInput copy = in;
    const std::vector<unsigned char> rec = run_op("binskewangle", copy.h, copy.rows, copy.lines);
    double a = 0;
    if (rec.size() >= 20) std::memcpy(&a, rec.data() + 12, 8);
    return a;
}

// Turns a 1-bit Leptonica image into packed rows with the leftmost pixel in the top bit. Leptonica
// keeps pixels in 32-bit words, leftmost in the highest bit, so byte k of a row is cut out by
// shifting: byte 5 is in word 1, shifted down by 24 - 8 = 16. Shifting instead of copying bytes
// gives the same rows on either host byte order.
BilevelPage page_of(PIX* pix, const std::string& name) {
    BilevelPage p;
    p.name = name;
    p.width = int(pixGetWidth(pix));
    p.height = int(pixGetHeight(pix));
    p.bytes_per_row = std::size_t((p.width + 7) / 8);
    p.bits.assign(p.bytes_per_row * std::size_t(p.height), 0);
    const l_uint32* data = pixGetData(pix);
    const int wpl = pixGetWpl(pix);
    for (int y = 0; y < p.height; ++y)
        for (std::size_t k = 0; k < p.bytes_per_row; ++k)
            p.bits[std::size_t(y) * p.bytes_per_row + k] =
                std::uint8_t(data[std::size_t(y) * std::size_t(wpl) + k / 4] >> (24 - 8 * (k % 4)));
    return p;
}

// Both errors on the A4 text page turned by Leptonica (sampling) by known angles.
void report_errors() {
    const BilevelPage& a4 = benchsupport::a4_text_page_300dpi();
    PIX* base = pix_of(a4);
    double worst_ours = 0, worst_lept = 0;
    for (double deg : {-3.0, -1.5, -0.5, 0.5, 1.0, 2.25, 3.0}) {
        // pixRotate takes radians, while both estimates are compared in degrees. The zero width
        // and height keep the page at its own size, so turned corners are cut off and the bared
        // areas are filled with white.
        PIX* turned = pixRotate(base, float(deg * M_PI / 180), L_ROTATE_SAMPLING, L_BRING_IN_WHITE, 0, 0);
        const double ours = ours_angle(pixr_of(page_of(turned, "turned")));
        l_float32 lept = 0, conf = 0;
        pixFindSkew(turned, &lept, &conf);
        // Leptonica's rotation is clockwise for positive angles; both estimates give the
        // turn back in their own sense, so each is compared with its matching sign.
        worst_ours = std::max(worst_ours, std::min(std::fabs(ours - deg), std::fabs(ours + deg)));
        // With a turn of 2.25 and an estimate of -2.20 the two differences are 4.45 and 0.05, and
        // 0.05 is the error that counts.
        worst_lept = std::max(worst_lept, std::min(std::fabs(lept - deg), std::fabs(lept + deg)));
        std::printf("turn %+5.2f: binskewangle %+7.3f, pixFindSkew %+7.3f (conf %.2f)\n", deg, ours, double(lept),
                    double(conf));
        pixDestroy(&turned);
    }
    std::printf("largest error: binskewangle %.3f deg, pixFindSkew %.3f deg\n", worst_ours, worst_lept);
    pixDestroy(&base);
}

// The A4 page comes first and is there even when there are no sample scans, so the list has at
// least one page.
std::vector<BilevelPage> bilevel_pages() {
    std::vector<BilevelPage> pages{benchsupport::a4_text_page_300dpi()};
    for (const BilevelPage& p : benchsupport::sample_scan_pages()) pages.push_back(p);
    return pages;
}

void bin_ours(benchmark::State& state, const BilevelPage& page) {
    PixrInput in = pixr_of(page);
    double a = 0;
    for (auto _ : state) a = ours_angle(in);  // which runs on its own copy of the rows
    state.counters["angle"] = a;
    state.SetItemsProcessed(std::int64_t(state.iterations()) * page.width * page.height);
    // The counter is given the megapixels of one pass, and the flag multiplies by the iterations
    // and divides by the time. A page of 2480 x 3508 counts as 8.7, so ten passes in a second show
    // as 87.
    state.counters["Mpx/s"] = benchmark::Counter(double(page.width) * page.height * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

// The image is built once outside the timed loop, so only the skew search is measured.
void bin_lept(benchmark::State& state, const BilevelPage& page) {
    PIX* pix = pix_of(page);
    l_float32 a = 0, conf = 0;
    for (auto _ : state) pixFindSkew(pix, &a, &conf);
    pixDestroy(&pix);
    state.counters["angle"] = a;
    state.counters["Mpx/s"] = benchmark::Counter(double(page.width) * page.height * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

void grey_ours(benchmark::State& state) {
    const benchsupport::GreyPage& g = benchsupport::a4_grey_page_300dpi();
    QEngGenericHeader h{};
    QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&h));
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = 1;
    h.bitsPerSample[0] = 8;
    h.photometry = QENG_COLOR_GRAY_LINEAR;
    h.dimCount = 2;
    h.dims[0] = unsigned(g.width);
    h.dims[1] = unsigned(g.height);
    // Has to follow the type, parts, depth and dimensions set above and come before the rows are
    // sized, since bytesPerLine is read from the header right after it.
    QEngHeaderFillInBytes(reinterpret_cast<QEngHeaderStruct*>(&h));
    std::vector<unsigned char> rows(std::size_t(h.bytesPerLine[0]) * unsigned(g.height));
    // Copied line by line because the source is packed at exactly the width, while the engine's
    // line may be longer.
    for (int y = 0; y < g.height; ++y)
        std::memcpy(rows.data() + std::size_t(y) * h.bytesPerLine[0], g.pixels.data() + std::size_t(y) * unsigned(g.width),
                    unsigned(g.width));
    double grad = 0;
    // Each pass sets up, runs and ends the operation, so the time covers all of that. The gradient
    // is the double at the start of the record and keeps its old value if the record is too short.
    for (auto _ : state) {
        const std::vector<unsigned char> rec = run_op("skewangle", h, rows, unsigned(g.height));
        if (rec.size() >= 8) std::memcpy(&grad, rec.data(), 8);
    }
    state.counters["gradient"] = grad;
    state.counters["Mpx/s"] = benchmark::Counter(double(g.width) * g.height * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

void grey_opencv(benchmark::State& state) {
    const benchsupport::GreyPage& g = benchsupport::a4_grey_page_300dpi();
    // Wraps the page's pixels without copying them. The const_cast is only there because the
    // constructor wants a plain pointer; Canny just reads its input.
    const cv::Mat page(g.height, g.width, CV_8UC1, const_cast<std::uint8_t*>(g.pixels.data()));
    std::vector<cv::Vec4i> lines;
    cv::Mat edges;
    for (auto _ : state) {
        cv::Canny(page, edges, 50, 150);
        // Steps of 1 pixel and 0.1 degree (pi / 1800), at least 200 votes, segments no shorter
        // than a quarter of the page width and gaps of up to 20 pixels. The result is a set of
        // segments, not one angle, so the counter shows how many the last pass found.
        cv::HoughLinesP(edges, lines, 1, CV_PI / 1800, 200, g.width / 4.0, 20);
    }
    state.counters["lines"] = double(lines.size());
    state.counters["Mpx/s"] = benchmark::Counter(double(g.width) * g.height * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
    cv::setNumThreads(1);
    // Runs before the command line is handled, so the error table is printed whatever benchmarks
    // are chosen.
    report_errors();
    for (const BilevelPage& p : bilevel_pages()) {
        // The library keeps its own copy of the extra argument, so the page is still there when
        // the benchmark runs after this loop's list is gone.
        benchmark::RegisterBenchmark(("binskewangle/ours/" + p.name).c_str(), bin_ours, p)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("binskewangle/pixFindSkew/" + p.name).c_str(), bin_lept, p)->Unit(benchmark::kMillisecond);
        // No goal is set for these: each row shows ours beside its peer.
        benchrows::add({benchrows::info("binskewangle/ours/" + p.name, "binskewangle/pixFindSkew/" + p.name)});
    }
    benchmark::RegisterBenchmark("skewangle/ours/a4_grey", grey_ours)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("skewangle/opencv_canny_houghlinesp/a4_grey", grey_opencv)->Unit(benchmark::kMillisecond);
    benchrows::add({benchrows::info("skewangle/ours/a4_grey", "skewangle/opencv_canny_houghlinesp/a4_grey")});
    return benchrows::main(argc, argv);
}
