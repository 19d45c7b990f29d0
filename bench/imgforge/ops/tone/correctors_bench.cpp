// The correctors beside their peers, one core, on the same pages (the two corpus scans and
// the A4 pages; lucasta.047 is grey, so tvcolor's colour runs leave it out): sigmafilter (sigma 32, weight 1) beside OpenCV's bilateral filter of
// diameter 3; tvcolor (hue 10, chroma 1.2, sRGB) beside OpenCV's 3 x 3 transform; tiletrc
// with an 8 x 8 grid beside the toolkit's tiled-curve applier alone on the same planar
// page. Before timing, sigmafilter at sigma 256 is checked against OpenCV's 3 x 3 box sum,
// tvcolor without gamma against cv::transform of its own matrix (within the 1 that
// truncation against rounding allows), and tiletrc against the applier, byte for byte.
// tvcolor's colour kernel is also timed alone, whole and by stage, on the colour pages and on
// a strip of 1555.007 small enough to stay in cache beside the peer on the same strip.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ops/tone/pointrows.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_infofield.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_memory.h"
#include "qeng_state.h"
#include "qi_curves.h"
#include "qi_image.h"
#include "qi_toolkit.h"
#include "rows.h"
#include "tone_pages.h"

namespace {

using namespace tonebench;

// The word carries only the address, so whatever it points at must stay alive and in place until
// the engine call that reads it has returned.
QEngWord word(const void* p) { return reinterpret_cast<QEngWord>(p); }

// ---- sigmafilter ---------------------------------------------------------------------------

std::vector<QEngWord> sigma_args(const int& sigma, const int& weight) {
    // Each argument is a tag with its type, then its value words, then a 0. The parameters are
    // references so that the stored addresses are those of the caller's own variables; an int
    // passed by value would be gone once the list is returned.
    return {word("sigma:i"), word(&sigma), 0, word("weight:i"), word(&weight), 0};
}

// At sigma 256 and weight 1 every inner sample is its 3 x 3 box sum divided by 9.
bool sigma_mean_is_box(const Page& page) {
    // Two 8-bit samples differ by at most 255, so no neighbour lies as far as 256 from the centre.
    static const int sigma = 256, weight = 1;
    std::vector<std::uint8_t> got;
    // The driver makes no call after the last chunk, so the window's last line may stay
    // behind; the rows judged end above it.
    const std::size_t line = std::size_t(page.width) * std::size_t(page.channels);
    // Output may fall short of the page by one line at most. The comparison below stops at line
    // height - 2, so its index into got stays inside even then.
    if (!run_op("sigmafilter", sigma_args(sigma, weight), page, 0, &got) || got.size() + line < page.bytes())
        return false;
    // The Mat wraps the page's own pixels without a copy. The constructor takes only a non-const
    // pointer, hence the cast; boxFilter just reads its input.
    const cv::Mat in(page.height, page.width, CV_8UC(page.channels), const_cast<std::uint8_t*>(page.pixels.data()));
    cv::Mat sum;
    // Raw 32-bit sums are asked for (no normalising), since nine samples can add up to 9 x 255 =
    // 2295 and the division is to be done below with integer truncation.
    cv::boxFilter(in, sum, CV_32S, cv::Size(3, 3), cv::Point(-1, -1), false, cv::BORDER_CONSTANT);
    const int ch = page.channels;
    // The outer columns and lines are left out because their sums take in the zeros of the
    // constant border. A page of fewer than 4 lines or 3 columns has nothing to compare and
    // passes.
    for (int y = 2; y + 1 < page.height; ++y)
        for (int x = 1; x + 1 < page.width; ++x)
            for (int c = 0; c < ch; ++c) {
                // Index of a sample in pixel interleaved data: with width 100 and 3 parts, y = 2,
                // x = 1, c = 2 gives (200 + 1) x 3 + 2 = 605.
                const std::size_t at = (std::size_t(y) * std::size_t(page.width) + std::size_t(x)) * std::size_t(ch) + std::size_t(c);
                // Integer division drops the fraction, so a sum of 1007 (a mean of 111.9) must
                // come out as 111, not 112.
                if (got[at] != sum.ptr<std::int32_t>(y)[x * ch + c] / 9) {
                    std::fprintf(stderr, "sigmafilter at (%d, %d) part %d: %d, box mean %d\n", x, y, c, got[at],
                                 sum.ptr<std::int32_t>(y)[x * ch + c] / 9);
                    return false;
                }
            }
    return true;
}

// The page is passed as a function, so registering the benchmark only stores an address and the
// pixels are asked for when the benchmark runs.
void sigmafilter_ours(benchmark::State& state, const Page& (*page_of)()) {
    const Page& page = page_of();
    if (page.pixels.empty() || !engine_ready()) return state.SkipWithError("no page or engine");
    // The check runs ahead of the state loop, where the clock starts, so its cost is not in the
    // figure.
    if (!sigma_mean_is_box(page)) return state.SkipWithError("sigmafilter's mean differs from the box sum");
    // The same two numbers are given to the peer, as the colour and space sigmas of
    // cv::bilateralFilter.
    static const int sigma = 32, weight = 1;
    for (auto _ : state) run_op("sigmafilter", sigma_args(sigma, weight), page, 0, nullptr);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.bytes()));
}

void bilateral_opencv(benchmark::State& state, const Page& (*page_of)()) {
    const Page& page = page_of();
    if (page.pixels.empty()) return state.SkipWithError("no page");
    // This setting holds for the whole process, not just for this benchmark; it keeps OpenCV from
    // spreading the work over several cores.
    cv::setNumThreads(1);
    const cv::Mat in(page.height, page.width, CV_8UC(page.channels), const_cast<std::uint8_t*>(page.pixels.data()));
    // Declared outside the loop so that OpenCV allocates it in the first iteration and reuses the
    // buffer afterwards, the size and type being unchanged.
    cv::Mat out;
    for (auto _ : state) {
        cv::bilateralFilter(in, out, 3, 32.0, 1.0);
        benchmark::DoNotOptimize(out.data);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.bytes()));
}

// ---- tvcolor -------------------------------------------------------------------------------

constexpr double hue = 10.0, chroma = 1.2;

// Builds a 3 x 4 matrix from the hue angle and the chroma factor: a 3 x 3 part that acts on the
// colour, and a fourth column that cv::transform adds as an offset. The peer, the check and the
// kernel stages share it, so a change here changes all of them.
cv::Matx34f tv_matrix() {
    // The long factor is pi / 180. Hue 10 and chroma 1.2 give cs = 1.2 x 0.9848 = 1.1818 and sn =
    // 1.2 x 0.1736 = 0.2084.
    const double t = hue * 0.017453292519943295, cs = chroma * std::cos(t), sn = chroma * std::sin(t), k = 1.0;
    // In each row the k weights add up to 1 and the cs and sn weights to 0, so a row sums to k and
    // grey stays grey at k = 1. The first row comes to 1.0745, -0.2128 and 0.1383, which sum to 1.
    // Keep these sums when changing a coefficient.
    const double m[3][3] = {{0.253 * k + 0.74725 * cs - 0.2955 * sn, 0.684 * k - 0.68475 * cs - 0.4205 * sn,
                             0.063 * k - 0.0625 * cs + 0.716 * sn},
                            {0.253 * k - 0.25275 * cs + 0.2045 * sn, 0.684 * k + 0.31525 * cs + 0.0795 * sn,
                             0.063 * k - 0.0625 * cs - 0.284 * sn},
                            {0.253 * k - 0.25275 * cs - 1.0455 * sn, 0.684 * k - 0.68475 * cs + 0.8295 * sn,
                             0.063 * k + 0.9375 * cs + 0.216 * sn}};
    cv::Matx34f a;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) a(r, c) = float(m[r][c]);
        // With k = 1 the offset is 0. For another k it would hold level 127 in place: 127k + 127(1
        // - k) = 127.
        a(r, 3) = float(127.0 * (1 - k));
    }
    return a;
}

std::vector<QEngWord> tv_args(bool nogamma) {
    // The values are static because the returned list keeps their addresses after this function
    // has ended.
    static const double h = hue, c = chroma;
    std::vector<QEngWord> a = {word("hue:f"), word(&h), 0, word("chroma:f"), word(&c), 0};
    // A switch without values is its tag followed directly by the closing 0.
    if (nogamma) a.insert(a.end(), {word("nogamma:"), 0});
    return a;
}

bool tvcolor_matches_transform(const Page& page) {
    std::vector<std::uint8_t> got;
    // The size test keeps the loop below within got. The Mat is built with three parts, so callers
    // must already have ruled out grey pages.
    if (!run_op("tvcolor", tv_args(true), page, 0, &got) || got.size() < page.bytes()) return false;
    const cv::Mat in(page.height, page.width, CV_8UC3, const_cast<std::uint8_t*>(page.pixels.data()));
    cv::Mat out;
    cv::transform(in, out, tv_matrix());
    // Both results are walked as flat arrays, which works for out because a Mat that OpenCV
    // allocates itself has no gaps between lines. A value of 100.7 may be 100 on one side and 101
    // on the other, hence the tolerance of 1.
    for (std::size_t i = 0; i < page.bytes(); ++i)
        if (std::abs(int(got[i]) - int(out.data[i])) > 1) return false;
    return true;
}

void tvcolor_ours(benchmark::State& state, const Page& (*page_of)()) {
    const Page& page = page_of();
    if (page.pixels.empty() || page.channels != 3 || !engine_ready()) return state.SkipWithError("no colour page or engine");
    if (!tvcolor_matches_transform(page)) return state.SkipWithError("tvcolor differs from cv::transform");
    // run_op labels a colour page rgbLinear; the sRGB run goes through a header of its own.
    QEngGenericHeader h{};
    auto* hs = reinterpret_cast<QEngHeaderStruct*>(&h);
    // Initialising comes first and filling in the bytes last, after the parts, depth, dimensions
    // and interleave have been set.
    QEngInitGenericHeader(hs);
    h.imageParts = 3;
    for (int c = 0; c < 3; ++c) h.bitsPerSample[c] = 8;
    h.dimCount = 2;
    h.dims[0] = unsigned(page.width);
    h.dims[1] = unsigned(page.height);
    h.interleave = QENG_INTERLEAVE_PIXEL;
    h.photometry = QENG_COLOR_SRGB;
    QEngHeaderFillInBytes(hs);
    // The list of inputs ends with a null pointer. It and argv are reused by every iteration, so
    // both must outlive the loop.
    QEngHeaderStruct* inputs[2] = {hs, nullptr};
    std::vector<QEngWord> argv = {word("input:h"), word(inputs), 0};
    const auto extra = tv_args(false);
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(QENG_ARGV_END);
    // Sized once here; the assign in the loop then refills the same storage without allocating.
    std::vector<std::uint8_t> data(page.pixels.size());
    const std::size_t line = std::size_t(page.width) * 3;
    for (auto _ : state) {
        // tvcolor converts in place: the page is put back untimed, as the peer's input stays.
        state.PauseTiming();
        data.assign(page.pixels.begin(), page.pixels.end());
        state.ResumeTiming();
        QEngState* st = nullptr;
        if (QEngCallInitByName("tvcolor", argv.data(), &st) != 1) {
            // A refused init can still leave a state behind, which has to be ended before
            // returning.
            if (st != nullptr) QEngCallEnd(st);
            return state.SkipWithError("tvcolor refused the sRGB page");
        }
        // A page of 70 lines goes through as 32, 32 and 6, with the last flag on the third call;
        // one of 64 lines carries it on the second. Init and end are inside the timed part as
        // well, so the figure is that of a whole run.
        for (int y = 0; y < page.height; y += 32) {
            const int n = std::min(32, page.height - y);
            // The chunk record belongs to the state and is used again for each call, so it is
            // cleared before it is filled and nothing from the previous call remains.
            QEngChunk* c = st->inChunks[0];
            *c = QEngChunk{};
            c->data = data.data() + std::size_t(y) * line;
            c->lines = n;
            c->bytes = int(std::size_t(n) * line);
            c->flags = y + n >= page.height ? QENG_CHUNK_LAST : 0;
            QEngCallProcess(st);
            benchmark::DoNotOptimize(st->outChunks[0]);
        }
        QEngCallEnd(st);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.bytes()));
}

void transform_opencv(benchmark::State& state, const Page& (*page_of)()) {
    const Page& page = page_of();
    if (page.pixels.empty() || page.channels != 3) return state.SkipWithError("no colour page");
    cv::setNumThreads(1);
    const cv::Mat in(page.height, page.width, CV_8UC3, const_cast<std::uint8_t*>(page.pixels.data()));
    const cv::Matx34f m = tv_matrix();
    cv::Mat out;
    for (auto _ : state) {
        cv::transform(in, out, m);
        benchmark::DoNotOptimize(out.data);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.bytes()));
}

// ---- tvcolor's kernel by stage -------------------------------------------------------------

// The first 32 lines of 1555.007: input and output stay in the second-level cache, so the
// peer and the stages are timed without the page's memory traffic.
const Page& strip_1555() {
    // Made on the first call and kept, so the benchmarks that use the strip share one buffer.
    static const Page p = [] {
        Page q = page_1555();
        if (q.pixels.empty()) return q;
        q.height = std::min(q.height, 32);
        // Lines are stored from the top, so shortening the array keeps the first ones. The 3
        // presumes a colour scan; both benchmarks run on the strip skip a page with another number
        // of parts.
        q.pixels.resize(std::size_t(q.width) * std::size_t(q.height) * 3);
        return q;
    }();
    return p;
}

// tvcolor's sRGB tables of 8-bit samples with the peer's matrix.
struct TvKernel {
    // decode goes from sRGB to linear samples and encode back, both in 8 bits. Dark levels do not
    // survive the round trip: 10 decodes to 1, and 1 encodes to 13.
    std::uint8_t decode[256], encode[256];
    // whole gets both tables, decoded only the input table and bare neither. The tables are
    // reached by pointers into this same object, so a copied TvKernel would still point at the
    // arrays of the one it was copied from.
    imgforge::tone::PixelMatrix whole{}, bare{}, decoded{};
    TvKernel() {
        for (unsigned i = 0; i < 256; ++i) {
            const double x = i / 255.0;
            // The 0.5 added by the callers rounds, since the conversion truncates; the limit keeps
            // the top entry, 255.5, at 255.
            const auto limit = [](double v) { return std::uint8_t(v < 255 ? v : 255); };
            // Only i = 0 falls on the straight part here, as 1 / 255 = 0.0039 is already above the
            // threshold.
            encode[i] = limit(x > 0.00304 ? 255 * (1.055 * std::pow(x, 0.4166666666666667) - 0.055) + 0.5 : 255 * x * 12.9232 + 0.5);
            // Entries up to i = 10 take the straight part (10 / 255 = 0.0392). On the curve, 128
            // decodes to 55, which encode turns back into 128.
            decode[i] = limit(x > 0.03928 ? 255 * std::pow((x + 0.055) * 0.9478672985781991, 2.4) + 0.5
                                          : 255 * x * 0.07738021542651975 + 0.5);
        }
        // The kernel takes the float matrix widened to double, so it works with the same rounded
        // coefficients as the peer. Its offset of 0 agrees with the matrix's fourth column only
        // while k is 1.
        const cv::Matx34f a = tv_matrix();
        for (imgforge::tone::PixelMatrix* p : {&whole, &bare, &decoded}) {
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) p->m[3 * r + c] = double(a(r, c));
            p->offset = 0;
        }
        whole.in = decode;
        whole.out = encode;
        decoded.in = decode;
        // Preparation must follow the setting of coefficients, offset and tables, because it
        // derives data from them, such as the table of pairs used by the one_table stage.
        imgforge::tone::prepare_matrix(whole);
        imgforge::tone::prepare_matrix(decoded);
        imgforge::tone::prepare_matrix(bare);
    }
};
const TvKernel& tv_kernel() {
    // Built once on first use and handed out by reference, which keeps the table pointers inside
    // it valid.
    static const TvKernel k;
    return k;
}

// Row by row from the page into a second buffer, as tvcolor calls its kernel.
enum class Stage { whole, matrix_alone, decode_and_matrix, one_table };
void tvcolor_stage(benchmark::State& state, const Page& (*page_of)(), Stage stage) {
    const Page& page = page_of();
    if (page.pixels.empty() || page.channels != 3) return state.SkipWithError("no colour page");
    const TvKernel& k = tv_kernel();
    // The table needs one entry for each pair of 8-bit samples, 256 x 256 = 65536; with any other
    // size the look-ups could run past its end.
    if (stage == Stage::one_table && k.whole.out_pairs.size() != 65536) return state.SkipWithError("no table of pairs here");
    std::vector<std::uint8_t> out(page.bytes());
    const std::size_t width = std::size_t(page.width), line = 3 * width;
    for (auto _ : state) {
        for (std::size_t y = 0; y < std::size_t(page.height); ++y) {
            const std::uint8_t* s = page.pixels.data() + y * line;
            std::uint8_t* d = out.data() + y * line;
            // All stages read the untouched page. For one_table this means that the output table
            // is applied to the raw samples and not to the matrix's result, which serves for the
            // time but not as a picture.
            switch (stage) {
            case Stage::whole: imgforge::tone::matrix_pixels(s, d, width, k.whole); break;
            case Stage::matrix_alone: imgforge::tone::matrix_pixels(s, d, width, k.bare); break;
            // The input table folded into the matrix, no output table.
            case Stage::decode_and_matrix: imgforge::tone::matrix_pixels(s, d, width, k.decoded); break;
            // The kernel's way through a table: two samples a look-up.
            case Stage::one_table: imgforge::tone::map_words(s, d, line / 2, k.whole.out_pairs.data()); break;
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.bytes()));
}

// ---- tiletrc -------------------------------------------------------------------------------

constexpr std::uint32_t grid_tiles = 8;

// The A4 colour page with its lines planar (R, G, B planes of a line one after another).
const Page& a4_planar() {
    static const Page p = [] {
        const Page& rgb = a4_rgb();
        // The copy brings the name, dimensions and size along; every sample is then overwritten
        // from the interleaved original.
        Page q = rgb;
        const std::size_t w = std::size_t(rgb.width);
        // With width 4, the sample y = 1, x = 1, c = 2 moves from (4 + 1) x 3 + 2 = 17 to (3 + 2)
        // x 4 + 1 = 21. A line still takes 3 x width bytes, so chunks of whole lines start at the
        // same offsets as before.
        for (std::size_t y = 0; y < std::size_t(rgb.height); ++y)
            for (std::size_t c = 0; c < 3; ++c)
                for (std::size_t x = 0; x < w; ++x) q.pixels[(y * 3 + c) * w + x] = rgb.pixels[(y * w + x) * 3 + c];
        return q;
    }();
    return p;
}

// An 8 x 8 grid of curves that bend differently, colour curves near the identity.
struct Curves {
    std::vector<std::int32_t> tiles, colour;
    Curves() : tiles(std::size_t(grid_tiles) * grid_tiles * 256), colour(3 * 256) {
        // The exponent runs from 0.6 in tile 0 to 1.86 in tile 63, passing 1 at tile 20. Level 128
        // thus becomes 169 in the first tile and 71 in the last, while 0 and 255 stay put.
        for (std::uint32_t t = 0; t < grid_tiles * grid_tiles; ++t)
            for (int i = 0; i < 256; ++i)
                tiles[t * 256 + std::size_t(i)] = std::int32_t(std::lround(255.0 * std::pow(i / 255.0, 0.6 + 0.02 * t)));
        // The first curve is the identity, the second adds 3 and the third 6, capped at 255, so
        // 250 becomes 255 in the third.
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < 256; ++i) colour[std::size_t(c) * 256 + std::size_t(i)] = std::min(255, i + c * 3);
    }
};
// The operation's record and the applier both read these curves; the byte for byte check depends
// on that.
const Curves& curves() {
    static const Curves c;
    return c;
}

// The information record and its header: grid, depth, three colour curves, tile curves.
struct InfoRecord {
    QEngHeaderStruct* header = nullptr;
    std::vector<std::uint8_t> data;
    InfoRecord() {
        const Curves& cv = curves();
        // Two grid counts and the bit depth, the 12 bytes that the fields strips and bits
        // describe.
        const std::int32_t head[3] = {std::int32_t(grid_tiles), std::int32_t(grid_tiles), 8};
        // 12 + 4 x (768 + 16384) = 68620 bytes.
        data.resize(sizeof head + 4 * (cv.colour.size() + cv.tiles.size()));
        // The order has to follow the field specs below: the r, g and b curves start at bytes 12,
        // 1036 and 2060 and the tile curves at 3084.
        std::memcpy(data.data(), head, sizeof head);
        std::memcpy(data.data() + sizeof head, cv.colour.data(), 4 * cv.colour.size());
        std::memcpy(data.data() + sizeof head + 4 * cv.colour.size(), cv.tiles.data(), 4 * cv.tiles.size());
        QEngGenericHeader g{};
        QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&g));
        g.type = QENG_HDR_TYPE_INFO;
        g.dimCount = 2;
        g.dims[0] = 1;
        g.dims[1] = 1;
        // The length is set by hand, since dimensions of 1 x 1 say nothing about the size of the
        // record.
        g.bytesPerLine[0] = std::uint32_t(data.size());
        // g ends with the constructor, so the header kept is a heap copy that the destructor gives
        // back through the header's own free function.
        header = QEngGenericHeaderCopy(reinterpret_cast<QEngHeaderStruct*>(&g));
        const std::string tiles = "tile_trc:" + std::to_string(cv.tiles.size()) + "i";
        // A null pointer ends the list. The last spec points into the string tiles, which must
        // therefore live until parsing is done.
        const char* specs[] = {"strips:2i", "bits:i", "r:256i", "g:256i", "b:256i", tiles.c_str(), nullptr};
        QEngInfoField** fields = nullptr;
        QEngParseInfoFields(specs, &fields);
        QEngWriteInfoFieldsToHdr(header, fields);
        QEngFreeSmartArray(reinterpret_cast<QEngSmartArray>(fields));
    }
    ~InfoRecord() {
        if (header != nullptr && header->free != nullptr) header->free(header);
    }
};

bool tiletrc_run(const Page& page, std::vector<std::uint8_t>* keep) {
    // Built on the first call. tiletrc_ours makes that call for its check, so the cost stays out
    // of the timed runs.
    static const InfoRecord record;
    QEngGenericHeader h{};
    auto* hs = reinterpret_cast<QEngHeaderStruct*>(&h);
    QEngInitGenericHeader(hs);
    h.imageParts = 3;
    for (int c = 0; c < 3; ++c) h.bitsPerSample[c] = 8;
    h.dimCount = 2;
    h.dims[0] = unsigned(page.width);
    h.dims[1] = unsigned(page.height);
    // Line interleave, to match the layout a4_planar produces.
    h.interleave = QENG_INTERLEAVE_SCANLINE;
    h.photometry = QENG_COLOR_RGB_LINEAR;
    QEngHeaderFillInBytes(hs);
    // The order decides the chunk slots below: the page is input 0 and the record input 1.
    QEngHeaderStruct* inputs[3] = {hs, record.header, nullptr};
    static const char* const names[3] = {"r", "g", "b"};
    // The three names must be those of the record's curve fields. A string goes in as its own
    // pointer, whereas a number goes in by its address.
    const std::vector<QEngWord> argv = {word("input:h"),  word(inputs),   0, word("fieldname_trc:#s"), word(names[0]),
                                        word(names[1]),   word(names[2]), 0, QENG_ARGV_END};
    QEngState* st = nullptr;
    if (QEngCallInitByName("tiletrc", const_cast<QEngWord*>(argv.data()), &st) != 1) {
        if (st != nullptr) QEngCallEnd(st);
        return false;
    }
    const std::size_t line = std::size_t(page.width) * 3;
    // Each run lends the operation a fresh copy through a writable pointer, so the shared record
    // stays as built.
    std::vector<std::uint8_t> rec = record.data;
    bool ok = true;
    for (int y = 0; y < page.height && ok; y += 32) {
        const int n = std::min(32, page.height - y);
        QEngChunk* c = st->inChunks[0];
        *c = QEngChunk{};
        c->data = const_cast<std::uint8_t*>(page.pixels.data()) + std::size_t(y) * line;
        c->lines = n;
        c->bytes = int(std::size_t(n) * line);
        c->flags = y + n >= page.height ? QENG_CHUNK_LAST : 0;
        QEngChunk* r = st->inChunks[1];
        *r = QEngChunk{};
        // The whole record arrives with the first 32 lines, already flagged last; later calls get
        // an empty second chunk.
        if (y == 0) {
            r->data = rec.data();
            r->bytes = int(rec.size());
            r->lines = 1;
            r->flags = QENG_CHUNK_LAST;
        }
        const int p = QEngCallProcess(st);
        // Both 1 and 2 count as success; anything else ends the loop, and the state is still ended
        // below.
        ok = p == 1 || p == 2;
        const QEngChunk* o = st->outChunks[0];
        if (ok && keep != nullptr && o != nullptr && o->data != nullptr) keep->insert(keep->end(), o->data, o->data + o->bytes);
        benchmark::DoNotOptimize(o);
    }
    QEngCallEnd(st);
    return ok;
}

// The applier alone over the page, 32 lines a call, into out.
bool applier_run(const Page& page, std::vector<std::uint8_t>& out) {
    const Curves& cv = curves();
    QiTileTRC* grid = QiTileTRCNew(256, grid_tiles, grid_tiles);
    QiColorTRC* colour = QiColorTRCNew(256, 3);
    if (grid == nullptr || colour == nullptr) return false;
    // The grid takes the curves in the order they were made, 256 values a tile: 8 x 8 x 256 x 4 =
    // 65536 bytes.
    std::memcpy(grid->values, cv.tiles.data(), 4 * cv.tiles.size());
    for (std::uint32_t c = 0; c < 3; ++c) std::memcpy(QiColorTRCGetArray(colour, c), cv.colour.data() + 256 * c, 4 * 256);
    // tiletrc is given no argument for the 0.65, so this value must agree with what the operation
    // uses by itself, or the byte for byte check fails.
    QiTileTRCApply* a = QiTileTRCApplyNew(grid, 0.65f, colour, std::uint32_t(page.width), std::uint32_t(page.height),
                                          QI_LAYOUT_LINE, QI_COLORSPACE_RGB);
    bool ok = a != nullptr;
    // Allocates on the first call only; with the same page later calls find the size already
    // right.
    out.resize(page.bytes());
    const std::size_t line = std::size_t(page.width) * 3;
    for (int y = 0; y < page.height && ok; y += 32) {
        const std::uint32_t n = std::uint32_t(std::min(32, page.height - y));
        // Here 0 means success, unlike the engine's calls.
        ok = QiTileTRCApplyToByteChunk(a, n, const_cast<std::uint8_t*>(page.pixels.data()) + std::size_t(y) * line,
                                       out.data() + std::size_t(y) * line) == 0;
    }
    // The applier goes before the curves and the grid it was made from.
    QiTileTRCApplyDelete(a);
    QiColorTRCDelete(colour);
    QiTileTRCDelete(grid);
    return ok;
}

void tiletrc_ours(benchmark::State& state) {
    const Page& page = a4_planar();
    if (page.pixels.empty() || !engine_ready()) return state.SkipWithError("no page or engine");
    std::vector<std::uint8_t> got, want;
    // Every way out from here on must pass through QiRelease, the early return included.
    QiInit(0, 0);
    // Evaluated left to right, so both buffers are filled before they are compared; a failed run
    // counts as a difference. The vectors' comparison also covers their lengths.
    const bool same = tiletrc_run(page, &got) && applier_run(page, want) && got == want;
    if (!same) {
        QiRelease();
        return state.SkipWithError("tiletrc differs from the applier alone");
    }
    // Without a vector to keep, the output chunks are not gathered, so no copying is timed.
    for (auto _ : state) tiletrc_run(page, nullptr);
    QiRelease();
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.bytes()));
}

void applier_alone(benchmark::State& state) {
    const Page& page = a4_planar();
    if (page.pixels.empty()) return state.SkipWithError("no page");
    QiInit(0, 0);
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        // Each iteration also builds and deletes the grid, the curves and the applier, just as
        // each tiletrc run includes its init and end.
        applier_run(page, out);
        benchmark::DoNotOptimize(out.data());
    }
    QiRelease();
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.bytes()));
}

}  // namespace

// The name is the function's followed by a slash and the second argument,
// sigmafilter_ours/1555_007. The rows at the end find their figures by these strings, so both must
// be changed together.
BENCHMARK_CAPTURE(sigmafilter_ours, 1555_007, page_1555)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bilateral_opencv, 1555_007, page_1555)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sigmafilter_ours, lucasta_047, page_lucasta)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bilateral_opencv, lucasta_047, page_lucasta)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sigmafilter_ours, a4_grey, a4_grey)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bilateral_opencv, a4_grey, a4_grey)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sigmafilter_ours, a4_rgb, a4_rgb)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bilateral_opencv, a4_rgb, a4_rgb)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(tvcolor_ours, 1555_007, page_1555)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(transform_opencv, 1555_007, page_1555)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(tvcolor_ours, a4_rgb, a4_rgb)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(transform_opencv, a4_rgb, a4_rgb)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(tvcolor_stage, whole_1555_007, page_1555, Stage::whole)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(tvcolor_stage, matrix_alone_1555_007, page_1555, Stage::matrix_alone)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(tvcolor_stage, decode_and_matrix_1555_007, page_1555, Stage::decode_and_matrix)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(tvcolor_stage, one_table_1555_007, page_1555, Stage::one_table)->Unit(benchmark::kMillisecond);
// The strip's runs are reported in microseconds, the whole pages' in milliseconds.
BENCHMARK_CAPTURE(transform_opencv, strip_1555_007, strip_1555)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(tvcolor_stage, whole_strip_1555_007, strip_1555, Stage::whole)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(tvcolor_stage, matrix_alone_strip_1555_007, strip_1555, Stage::matrix_alone)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(tvcolor_stage, decode_and_matrix_strip_1555_007, strip_1555, Stage::decode_and_matrix)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(tvcolor_stage, one_table_strip_1555_007, strip_1555, Stage::one_table)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(tvcolor_stage, whole_a4_rgb, a4_rgb, Stage::whole)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(tvcolor_stage, matrix_alone_a4_rgb, a4_rgb, Stage::matrix_alone)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(tvcolor_stage, decode_and_matrix_a4_rgb, a4_rgb, Stage::decode_and_matrix)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(tvcolor_stage, one_table_a4_rgb, a4_rgb, Stage::one_table)->Unit(benchmark::kMillisecond);
// Registered without a capture, these two go by the bare function name in the rows.
BENCHMARK(tiletrc_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(applier_alone)->Unit(benchmark::kMillisecond);

// No goal is set for these: each row shows ours beside its peer, tvcolor's stages beside
// OpenCV's transform of the same pixels.
BENCHROWS(benchrows::info("sigmafilter_ours/1555_007", "bilateral_opencv/1555_007"),
          benchrows::info("sigmafilter_ours/lucasta_047", "bilateral_opencv/lucasta_047"),
          benchrows::info("sigmafilter_ours/a4_grey", "bilateral_opencv/a4_grey"),
          benchrows::info("sigmafilter_ours/a4_rgb", "bilateral_opencv/a4_rgb"),
          benchrows::info("tvcolor_ours/1555_007", "transform_opencv/1555_007"),
          benchrows::info("tvcolor_ours/a4_rgb", "transform_opencv/a4_rgb"),
          benchrows::info("tvcolor_stage/whole_1555_007", "transform_opencv/1555_007"),
          benchrows::info("tvcolor_stage/matrix_alone_1555_007", "transform_opencv/1555_007"),
          benchrows::info("tvcolor_stage/decode_and_matrix_1555_007", "transform_opencv/1555_007"),
          benchrows::info("tvcolor_stage/one_table_1555_007", "transform_opencv/1555_007"),
          benchrows::info("tvcolor_stage/whole_strip_1555_007", "transform_opencv/strip_1555_007"),
          benchrows::info("tvcolor_stage/matrix_alone_strip_1555_007", "transform_opencv/strip_1555_007"),
          benchrows::info("tvcolor_stage/decode_and_matrix_strip_1555_007", "transform_opencv/strip_1555_007"),
          benchrows::info("tvcolor_stage/one_table_strip_1555_007", "transform_opencv/strip_1555_007"),
          benchrows::info("tvcolor_stage/whole_a4_rgb", "transform_opencv/a4_rgb"),
          benchrows::info("tvcolor_stage/matrix_alone_a4_rgb", "transform_opencv/a4_rgb"),
          benchrows::info("tvcolor_stage/decode_and_matrix_a4_rgb", "transform_opencv/a4_rgb"),
          benchrows::info("tvcolor_stage/one_table_a4_rgb", "transform_opencv/a4_rgb"),
          benchrows::info("tiletrc_ours", "applier_alone"));
BENCHROWS_MAIN();
