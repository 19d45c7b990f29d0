// The frequency and wavelet transforms beside their peers, one core, on square crops of
// lucasta.047.jpg (512 and 1024) and of the 300 dpi A4 grey page (512, 1024 and 1080, a
// size with factors 3 and 5): fft's forward transform to complex samples beside
// cv::dft (the page made float, DFT_COMPLEX_OUTPUT); wavelet at 3 levels with banks 3, 13
// and 15 to 32-bit coefficients beside PyWavelets' wavedec2 ("db8", "bior4.4", "haar";
// transforms_pywt.py, timed in its own process, the transform alone, best of 3). Before
// timing, fft must equal cv::dft of the page times (-1)^(r + c) within 1e-4 of the largest
// value, and wavelet's Haar low band at level 3 must equal PyWavelets' within 1e-3.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corpus_jpeg.h"
#include "engine_run.h"
#include "engine_session.h"
#include "pages.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "rows.h"
#include "testsupport.h"

namespace {

// One square, 8-bit, single-channel test image. Empty pixels mean that the crop could not be made;
// the benchmarks test for that first and skip with an error.
struct Page {
    std::string name;
    int size = 0;
    std::vector<std::uint8_t> pixels;  // size x size
};

Page crop(const std::string& name, int width, int height, const std::vector<std::uint8_t>& px, int size) {
    Page p{name + "_" + std::to_string(size), size, {}};
    // The page still comes back with its name, so its rows are registered and report the error
    // instead of dropping out of the table.
    if (px.empty() || width < size || height < size) return p;
    p.pixels.resize(std::size_t(size) * std::size_t(size));
    // Centres the square, rounding down: a width of 1200 and a size of 1024 start at x0 = 88. The
    // copy below takes one byte a pixel and no padding between source rows.
    const int x0 = (width - size) / 2, y0 = (height - size) / 2;
    for (int y = 0; y < size; ++y)
        std::memcpy(&p.pixels[std::size_t(y) * std::size_t(size)], &px[std::size_t(y + y0) * std::size_t(width) + std::size_t(x0)],
                    std::size_t(size));
    return p;
}

// Built on the first call and kept for the life of the process. register_all hands out addresses
// of these elements, so the vector must not be rebuilt or grown afterwards.
const std::vector<Page>& pages() {
    static const std::vector<Page> all = [] {
        std::vector<Page> v;
        const testsupport::JpegPage l = testsupport::read_corpus_jpeg("lucasta.047.jpg", true);
        for (int s : {512, 1024}) v.push_back(crop("lucasta", l.width, l.height, l.pixels, s));
        const auto& g = benchsupport::a4_grey_page_300dpi();
        for (int s : {512, 1024, 1080}) v.push_back(crop("a4_grey", g.width, g.height, g.pixels, s));
        return v;
    }();
    return all;
}

// One run over a grey page fed 32 lines a call; its output bytes when keep is given.
bool run_engine(const char* name, const std::vector<QEngWord>& args, const Page& page, std::vector<std::uint8_t>* keep) {
    QEngGenericHeader h = benchsupport::scanline_header(page.size, page.size, 1, QENG_COLOR_GRAY_LINEAR);
    const benchsupport::EngineRun run = benchsupport::run_engine(
        name, args, {{benchsupport::header_of(h), page.pixels.data(), std::size_t(page.size), page.size}}, 32, keep);
    return run.ok && run.ended;
}

// Call this after the timing loop, when iterations() holds the full count. kIsRate divides by the
// measured time, which is the manual time for the PyWavelets rows; a 512 page counts 0.262 Mpx an
// iteration.
void rate(benchmark::State& state, const Page& page) {
    state.counters["Mpx/s"] =
        benchmark::Counter(double(page.pixels.size()) * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
}

cv::Mat dft_of(const Page& page, bool checkerboard) {
    cv::Mat f;
    // The inner Mat only wraps the page's pixels, and its constructor wants a non-const pointer.
    // convertTo reads them and writes into f's own memory, so the sign flips below never reach the
    // shared page.
    cv::Mat(page.size, page.size, CV_8U, const_cast<std::uint8_t*>(page.pixels.data())).convertTo(f, CV_32F);
    // Negates the samples where r + c is odd: row 0 starts at column 1, row 1 at column 0. This
    // moves the zero frequency from the corner to the middle, (256, 256) for a 512 page.
    if (checkerboard)
        for (int r = 0; r < page.size; ++r)
            for (int c = (r + 1) % 2; c < page.size; c += 2) f.at<float>(r, c) = -f.at<float>(r, c);
    cv::Mat out;
    // Without this flag a real input would give OpenCV's packed half spectrum; with it out is a
    // full size x size matrix of (re, im) pairs that can be indexed by r and c.
    cv::dft(f, out, cv::DFT_COMPLEX_OUTPUT);
    return out;
}

// Makes one untimed run with its output kept, checks that against OpenCV, and only then times runs
// that keep nothing.
void ours_fft(benchmark::State& state, const Page* page) {
    if (page->pixels.empty()) return state.SkipWithError("no page");
    std::vector<std::uint8_t> got;
    if (!run_engine("fft", {}, *page, &got)) return state.SkipWithError("fft failed");
    const cv::Mat want = dft_of(*page, true);
    std::vector<float> ours(got.size() / 4);
    std::memcpy(ours.data(), got.data(), ours.size() * 4);
    // Two floats a pixel, so 524288 for a 512 page. This has to come before the loop below, which
    // indexes ours without further checks.
    if (ours.size() != 2 * page->pixels.size()) return state.SkipWithError("fft's output has the wrong size");
    double peak = 0, worst = 0;
    for (int r = 0; r < page->size; ++r)
        for (int c = 0; c < page->size; ++c) {
            const cv::Vec2f w = want.at<cv::Vec2f>(r, c);
            // Real and imaginary parts alternate, row after row: r = 1, c = 2 in a 512 page gives
            // k = 1028, with the imaginary part at 1029.
            const std::size_t k = 2 * (std::size_t(r) * std::size_t(page->size) + std::size_t(c));
            // The error is judged against the largest single component of the whole spectrum,
            // since a ratio taken per coefficient would blow up where the expected value is near
            // zero.
            peak = std::max({peak, double(std::abs(w[0])), double(std::abs(w[1]))});
            worst = std::max({worst, double(std::abs(w[0] - ours[k])), double(std::abs(w[1] - ours[k + 1]))});
        }
    state.counters["rel_error"] = worst / peak;
    if (worst > 1e-4 * peak) return state.SkipWithError("fft differs from cv::dft");
    for (auto _ : state) run_engine("fft", {}, *page, nullptr);
    rate(state, *page);
}

// The time includes the conversion to float and the output's allocation, both inside dft_of. The
// checkerboard is left out so that OpenCV is not charged for the sign flips.
void cv_dft(benchmark::State& state, const Page* page) {
    if (page->pixels.empty()) return state.SkipWithError("no page");
    cv::setNumThreads(1);
    for (auto _ : state) benchmark::DoNotOptimize(dft_of(*page, false).data);
    rate(state, *page);
}

// The argument list holds the addresses of these values, not the values, so they live at namespace
// scope and outlast each run.
int three = 3, thirty_two = 32, range_one = 1;
double one_scale = 1.0;  // the samples as they are, not over 255

// Each keyword is followed by pointers to its values and a closing 0; "unsigned:" takes no value.
// bank is a pointer for the same reason, so the caller's int must outlive the run that uses the
// list.
std::vector<QEngWord> wavelet_args(int* bank) {
    return {QEngWord("filterbank:i"), QEngWord(bank), 0, QEngWord("levels:i"), QEngWord(&three), 0,
            QEngWord("coefficients:i"), QEngWord(&thirty_two), 0, QEngWord("gain:i"), QEngWord(&range_one), 0,
            QEngWord("unsigned:"), 0, QEngWord("oscale:f"), QEngWord(&one_scale), 0};
}

// The first run only shows that the engine accepts the arguments and finishes; the coefficients
// are compared in pywt_wavedec2, for the Haar bank alone.
void ours_wavelet(benchmark::State& state, const Page* page, int bank) {
    if (page->pixels.empty()) return state.SkipWithError("no page");
    int b = bank;
    std::vector<std::uint8_t> got;
    if (!run_engine("wavelet", wavelet_args(&b), *page, &got)) return state.SkipWithError("wavelet failed");
    for (auto _ : state) run_engine("wavelet", wavelet_args(&b), *page, nullptr);
    rate(state, *page);
}

// Passes the page to the script as a raw file and runs it once. The script prints its own time in
// seconds and leaves the low band in ca.raw as doubles.
void pywt_wavedec2(benchmark::State& state, const Page* page, const char* wavelet) {
    if (page->pixels.empty()) return state.SkipWithError("no page");
    testsupport::TempDir dir;
    testsupport::write_file(dir / "in.raw", page->pixels);
    std::string printed;
    const std::string size = std::to_string(page->size);
    const std::string cmd = testsupport::python() + " " +
                            (testsupport::source_dir() / "bench/imgforge/ops/filters/transforms_pywt.py").string() +
                            " " + (dir / "in.raw").string() + " " + size + " " + size + " " + wavelet + " 3 3 " +
                            (dir / "ca.raw").string();
    if (testsupport::run(cmd, &printed) != 0) return state.SkipWithError("transforms_pywt.py failed");
    const double seconds = std::atof(printed.c_str());
    if (std::string(wavelet) == "haar") {
        // Our Haar low band at level 3 is the top-left eighth of the coefficients.
        int b = 15;
        std::vector<std::uint8_t> got;
        if (!run_engine("wavelet", wavelet_args(&b), *page, &got)) return state.SkipWithError("wavelet failed");
        const auto theirs = testsupport::read_file(dir / "ca.raw");
        // Haar's two-tap filters halve an even length exactly, and the sizes used stay even for
        // three levels: 1080 goes to 540, 270 and 135. A new page size should be divisible by 8.
        const int n = page->size / 8;
        std::vector<double> ca(theirs.size() / 8);
        std::memcpy(ca.data(), theirs.data(), ca.size() * 8);
        if (ca.size() != std::size_t(n) * std::size_t(n)) return state.SkipWithError("pywt's band has the wrong size");
        double worst = 0, peak = 0;
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < n; ++c) {
                float v;
                // Our band lies inside the full coefficient image, so its rows are page->size
                // floats apart, while theirs are n doubles apart. For a 512 page, r = 1, c = 0 is
                // byte 2048 here and element 64 in ca.
                std::memcpy(&v, &got[4 * (std::size_t(r) * std::size_t(page->size) + std::size_t(c))], 4);
                peak = std::max(peak, std::abs(ca[std::size_t(r) * std::size_t(n) + std::size_t(c)]));
                worst = std::max(worst, std::abs(double(v) - ca[std::size_t(r) * std::size_t(n) + std::size_t(c)]));
            }
        state.counters["rel_error"] = worst / peak;
        if (worst > 1e-3 * peak) return state.SkipWithError("the Haar low band differs from PyWavelets'");
    }
    // Nothing is computed here: the loop reports the script's time as the iteration's, which keeps
    // Python's start-up and the file traffic out of the row.
    for (auto _ : state) state.SetIterationTime(seconds);
    rate(state, *page);
}

// Registers each page with both sides of each comparison. The names given to benchrows must match
// the registered ones exactly, as they are what ties a row to its peer.
void register_all() {
    for (const Page& p : pages()) {
        benchmark::RegisterBenchmark(("fft_ours/" + p.name).c_str(), ours_fft, &p)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("fft_cv_dft/" + p.name).c_str(), cv_dft, &p)->Unit(benchmark::kMillisecond);
        benchrows::add({benchrows::info("fft_ours/" + p.name, "fft_cv_dft/" + p.name)});
    }
    // The array ends with this function, but the benchmarks run later: bank is passed by value,
    // and pywt points to string literals, which stay valid.
    const struct {
        int bank;
        const char* pywt;
    } banks[] = {{3, "db8"}, {13, "bior4.4"}, {15, "haar"}};
    for (const auto& b : banks)
        for (const Page& p : pages()) {
            // No goal is set for these: each row shows ours beside its peer.
            const std::string ours = "wavelet_ours_bank" + std::to_string(b.bank) + "/" + p.name;
            const std::string peer = "wavelet_pywt_" + std::string(b.pywt) + "/" + p.name;
            benchrows::add({benchrows::info(ours, peer)});
            benchmark::RegisterBenchmark(ours.c_str(),
                                         ours_wavelet, &p, b.bank)
                ->Unit(benchmark::kMillisecond);
            // UseManualTime makes the library take the time set by SetIterationTime. The fixed
            // single iteration keeps it from calling the function again with growing counts, each
            // of which would start Python anew.
            benchmark::RegisterBenchmark(peer.c_str(), pywt_wavedec2, &p, b.pywt)
                ->UseManualTime()
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
        }
}

}  // namespace

// The session is declared first so that it spans registration and all the runs, which happen
// inside benchrows::main; registration must come before that call.
int main(int argc, char** argv) {
    benchsupport::EngineSession session;
    register_all();
    return benchrows::main(argc, argv);
}
