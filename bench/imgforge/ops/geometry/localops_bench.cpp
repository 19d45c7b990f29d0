// The local pixel operations beside their peers, on pages made from the sample scans, in
// one run:
//   ishift 5 3 and permute (a 2 x 2 mirror table) on the grey page (lucasta) and the
//     colour page (1555, scanline), beside a memcpy of the page; ishift also on the colour
//     page pixel interleaved, whose rows are copied whole;
//   adcontrast 5 x 5 (defaults) on the grey page beside SciPy's uniform_filter form of the
//     same statistics (bench/.../localops_scipy.py, timed in its own process, best of
//     five); the counter mismatch_px counts pixels where the two differ;
//   qet x 2 on every bilevel sample scan beside Leptonica's pixConvert1To8 then
//     pixScaleGray2xLIThresh; the counter set_ratio is our output's set pixels over the
//     input's (4 when the count is kept).
// Each of ours runs through the engine's interface, the page in one chunk. Throughput is
// source megapixels per second. ishift's and permute's set-up calls are also timed alone.
// Two rows take permute's run apart: memcpy_mirror_lines copies the page's lines one at a
// time in the order the mirror table reads them (line y from line y ^ 1), the memory
// traffic of its kernel without the shuffle; ours_permute_page_chunk is the run with the
// input header offering the page as its preferred chunk, so the output comes as one chunk
// rather than 32-line ones, and the difference to ours_permute is their handling. The
// memcpy and permute rows count minor page faults per run (minflt_per_run): an output
// first touched in every run would pay for them.
#include <benchmark/benchmark.h>
#include <leptonica/allheaders.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rows.h"
#include "pages.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"
#include "scale_benching.h"
#include "testsupport.h"

namespace {

using namespace scalebench;

struct Pages {
    Page grey, colour;
    std::vector<Page> bilevel;
};

const Pages& pages() {
    static const Pages all = [] {
        Pages v;
        const auto& scans = benchsupport::sample_scan_pages();
        if (scans.empty() || testsupport::corpus_dir().empty()) std::abort();
        v.grey = decoded("8bit_lucasta", "lucasta.047.jpg", true);
        v.colour = decoded("24bit_1555", "1555.007.jpg", false);
        for (const auto& s : scans) v.bilevel.push_back(scalebench::bilevel(s));
        return v;
    }();
    return all;
}

const std::string& permute_table() {
    static const std::string path = [] {
        static testsupport::TempDir dir;
        const std::string text = "2 2 2 2 3 2 1 0\n";
        testsupport::write_file(dir / "mirror", std::vector<unsigned char>(text.begin(), text.end()));
        return (dir / "mirror").string();
    }();
    return path;
}

QEngWord w(const void* v) { return reinterpret_cast<QEngWord>(v); }

// Runs the operation by name over the rows in one chunk, then calls on without input until
// the last chunk; the output's bytes, and with keep the output rows (kept only for the
// checks, so timed runs pay for no copy of their own).
std::size_t run_op(const char* name, std::vector<QEngWord> args, QEngGenericHeader h,
                   const std::vector<std::uint8_t>& rows, std::vector<std::uint8_t>* keep = nullptr) {
    start_engine();
    QEngHeaderStruct* list[] = {reinterpret_cast<QEngHeaderStruct*>(&h), nullptr};
    args.insert(args.end(), {w("input:h"), w(list), 0, QENG_ARGV_END});
    QEngState* st = nullptr;
    if (QEngCallInitByName(name, args.data(), &st) != 1) std::abort();
    std::size_t bytes = 0;
    bool fed = false;
    for (int calls = 0; calls < 1 << 20; ++calls) {
        QEngChunk* in = st->inChunks[0];
        *in = QEngChunk{};
        if (!fed) {
            in->data = const_cast<std::uint8_t*>(rows.data());
            in->bytes = int(rows.size());
            in->lines = int(h.dims[1]);
            in->flags = QENG_CHUNK_LAST;
            fed = true;
        }
        const int r = QEngCallProcess(st);
        if (r != 1 && r != 2) std::abort();
        const QEngChunk* o = st->outChunks[0];
        if (o->data != nullptr && o->bytes > 0) {
            bytes += std::size_t(o->bytes);
            if (keep != nullptr) keep->insert(keep->end(), o->data, o->data + o->bytes);
        }
        if ((o->flags & QENG_CHUNK_LAST) != 0) break;
    }
    QEngCallEnd(st);
    return bytes;
}

std::vector<std::uint8_t> output_of(const char* name, std::vector<QEngWord> args, QEngGenericHeader h,
                                    const std::vector<std::uint8_t>& rows) {
    std::vector<std::uint8_t> out;
    run_op(name, std::move(args), h, rows, &out);
    return out;
}

QEngGenericHeader scanline_header(const Page& p) {
    QEngGenericHeader h = header_of(p, true);
    h.photometry = p.bits == 1 || p.c == 1 ? QENG_COLOR_GRAY_LINEAR : QENG_COLOR_RGB_LINEAR;
    return h;
}

// A page's rows as the scanline layout lays them: a line of each channel in turn.
std::vector<std::uint8_t> planar_rows(const Page& p) {
    if (p.c == 1) return p.px;
    std::vector<std::uint8_t> r(p.px.size());
    const std::size_t W = std::size_t(p.w);
    for (int y = 0; y < p.h; ++y)
        for (int c = 0; c < p.c; ++c)
            for (std::size_t x = 0; x < W; ++x)
                r[(std::size_t(y) * p.c + c) * W + x] = p.px[(std::size_t(y) * W + x) * p.c + c];
    return r;
}

std::vector<QEngWord> ishift_args() {
    static const int shift[2] = {5, 3};
    return {w("shift:ii"), w(&shift[0]), w(&shift[1]), 0};
}
std::vector<QEngWord> permute_args() { return {w("file:s"), w(permute_table().c_str()), 0}; }

long minor_faults() {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    return use.ru_minflt;
}

void count_faults(benchmark::State& s, long before) {
    s.counters["minflt_per_run"] = double(minor_faults() - before) / double(std::max<std::int64_t>(1, s.iterations()));
}

void bench_memcpy(benchmark::State& s, const Page* p) {
    std::vector<std::uint8_t> dst(p->px.size());
    const long faults = minor_faults();
    for (auto _ : s) {
        std::memcpy(dst.data(), p->px.data(), p->px.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    count_faults(s, faults);
    rate(s, *p);
}

// The lines permute's output is made of, copied whole in the order the mirror table reads
// them; the odd last line is dropped, as permute drops it.
void bench_memcpy_mirror_lines(benchmark::State& s, const Page* p) {
    const auto rows = planar_rows(*p);
    const std::size_t line = std::size_t(p->w) * p->c, lines = std::size_t(p->h) / 2 * 2;
    std::vector<std::uint8_t> dst(rows.size());
    for (auto _ : s) {
        for (std::size_t y = 0; y < lines; ++y) std::memcpy(dst.data() + y * line, rows.data() + (y ^ 1) * line, line);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    rate(s, *p);
}

void bench_ishift_rows(benchmark::State& s, const Page* p, const std::vector<std::uint8_t>& rows,
                       const QEngGenericHeader& h, std::size_t shift_bytes) {
    // Checked once: byte 20 of row 10 comes from row 7, shift_bytes to its left.
    const auto once = output_of("ishift", ishift_args(), h, rows);
    const std::size_t line = std::size_t(p->w) * p->c;
    if (once.size() != rows.size() || once[10 * line + 20] != rows[7 * line + 20 - shift_bytes])
        s.SkipWithError("ishift's output is wrong");
    for (auto _ : s) benchmark::DoNotOptimize(run_op("ishift", ishift_args(), h, rows));
    rate(s, *p);
}

void bench_ishift(benchmark::State& s, const Page* p) {
    bench_ishift_rows(s, p, planar_rows(*p), scanline_header(*p), 5);
}

// The colour page pixel interleaved: its rows of 2832 bytes are copied whole.
void bench_ishift_pixel(benchmark::State& s, const Page* p) {
    QEngGenericHeader h = header_of(*p, false);
    h.photometry = QENG_COLOR_RGB_LINEAR;
    bench_ishift_rows(s, p, p->px, h, 5 * std::size_t(p->c));
}

void bench_permute(benchmark::State& s, const Page* p, bool page_chunk) {
    const auto rows = planar_rows(*p);
    auto h = scanline_header(*p);
    if (page_chunk) h.preferredChunk = std::uint32_t(rows.size());
    const auto once = output_of("permute", permute_args(), h, rows);
    const std::size_t line = std::size_t(p->w) * p->c;
    if (once.empty() || once[0] != rows[line + 1]) s.SkipWithError("permute's output is wrong");
    const long faults = minor_faults();
    for (auto _ : s) benchmark::DoNotOptimize(run_op("permute", permute_args(), h, rows));
    count_faults(s, faults);
    rate(s, *p);
}

// The set-up call alone and the end of the state, no chunk processed: the part of a run that
// does not grow with the page (permute reads its table file here).
void bench_setup(benchmark::State& s, const char* name, std::vector<QEngWord> (*args)(), const Page* p) {
    start_engine();
    QEngGenericHeader h = scanline_header(*p);
    QEngHeaderStruct* list[] = {reinterpret_cast<QEngHeaderStruct*>(&h), nullptr};
    std::vector<QEngWord> a = args();
    a.insert(a.end(), {w("input:h"), w(list), 0, QENG_ARGV_END});
    for (auto _ : s) {
        QEngState* st = nullptr;
        const int r = QEngCallInitByName(name, a.data(), &st);
        QEngCallEnd(st);
        if (r != 1) {
            s.SkipWithError("the set-up call failed");
            break;
        }
    }
}

void bench_adcontrast(benchmark::State& s, const Page* p) {
    const auto h = scanline_header(*p);
    for (auto _ : s) benchmark::DoNotOptimize(run_op("adcontrast", {}, h, p->px));
    rate(s, *p);
}

void bench_scipy(benchmark::State& s, const Page* p) {
    testsupport::TempDir dir;
    testsupport::write_file(dir / "in.raw", p->px);
    std::string printed;
    const std::string cmd = testsupport::python() + " " +
                            (testsupport::source_dir() / "bench/imgforge/ops/geometry/localops_scipy.py").string() +
                            " " + (dir / "in.raw").string() + " " + std::to_string(p->w) + " " +
                            std::to_string(p->h) + " " + (dir / "out.raw").string() + " 5";
    if (testsupport::run(cmd, &printed) != 0) std::abort();
    const double seconds = std::atof(printed.c_str());
    const auto theirs = testsupport::read_file(dir / "out.raw");
    const auto ours = output_of("adcontrast", {}, scanline_header(*p), p->px);
    long mismatch = 0;
    for (std::size_t k = 0; k < ours.size() && k < theirs.size(); ++k) mismatch += ours[k] != theirs[k];
    if (ours.size() != theirs.size()) s.SkipWithError("outputs differ in size");
    s.counters["mismatch_px"] = double(mismatch);
    for (auto _ : s) s.SetIterationTime(seconds);
    rate(s, *p);
}

long set_bits(const std::vector<std::uint8_t>& rows) {
    long n = 0;
    for (std::uint8_t b : rows) n += __builtin_popcount(b);
    return n;
}

void bench_qet(benchmark::State& s, const Page* p) {
    static const int two = 2;
    const std::vector<QEngWord> args = {w("scale:i"), w(&two), 0};
    const auto h = scanline_header(*p);
    const auto once = output_of("qet", args, h, p->packed);
    s.counters["set_ratio"] = double(set_bits(once)) / double(std::max(1L, set_bits(p->packed)));
    for (auto _ : s) benchmark::DoNotOptimize(run_op("qet", args, h, p->packed));
    rate(s, *p);
}

void bench_leptonica(benchmark::State& s, const Page* p) {
    PIX* pix = to_pix(*p);
    for (auto _ : s) {
        PIX* grey = pixConvert1To8(nullptr, pix, 255, 0);
        PIX* out = pixScaleGray2xLIThresh(grey, 128);
        benchmark::DoNotOptimize(out);
        pixDestroy(&out);
        pixDestroy(&grey);
    }
    rate(s, *p);
    pixDestroy(&pix);
}

void register_all() {
    const Pages& all = pages();
    for (const Page* p : {&all.grey, &all.colour}) {
        benchmark::RegisterBenchmark(("memcpy/" + p->name).c_str(), bench_memcpy, p);
        benchmark::RegisterBenchmark(("ours_ishift/" + p->name).c_str(), bench_ishift, p);
        benchmark::RegisterBenchmark(("ours_permute/" + p->name).c_str(), bench_permute, p, false);
        benchmark::RegisterBenchmark(("memcpy_mirror_lines/" + p->name).c_str(), bench_memcpy_mirror_lines, p);
        benchmark::RegisterBenchmark(("ours_permute_page_chunk/" + p->name).c_str(), bench_permute, p, true);
        // permute within 1.5 x the page's copy; the rest states no goal and is shown beside its peer.
        benchrows::add({benchrows::at_most("ours_permute/" + p->name, "memcpy/" + p->name, 1.5),
                        benchrows::info("ours_ishift/" + p->name, "memcpy/" + p->name),
                        benchrows::info("memcpy_mirror_lines/" + p->name, "memcpy/" + p->name),
                        benchrows::info("ours_permute_page_chunk/" + p->name, "ours_permute/" + p->name)});
    }
    benchmark::RegisterBenchmark(("ours_ishift_pixel/" + all.colour.name).c_str(), bench_ishift_pixel, &all.colour);
    benchmark::RegisterBenchmark(("ours_ishift_setup/" + all.grey.name).c_str(), bench_setup, "ishift", ishift_args,
                                 &all.grey);
    benchmark::RegisterBenchmark(("ours_permute_setup/" + all.grey.name).c_str(), bench_setup, "permute",
                                 permute_args, &all.grey);
    benchmark::RegisterBenchmark(("ours_adcontrast/" + all.grey.name).c_str(), bench_adcontrast, &all.grey);
    benchmark::RegisterBenchmark(("scipy_uniform_filter/" + all.grey.name).c_str(), bench_scipy, &all.grey)
        ->UseManualTime()
        ->Iterations(1);
    benchrows::add({benchrows::info("ours_ishift_pixel/" + all.colour.name, "memcpy/" + all.colour.name),
                    benchrows::info("ours_ishift_setup/" + all.grey.name, ""),
                    benchrows::info("ours_permute_setup/" + all.grey.name, ""),
                    benchrows::info("ours_adcontrast/" + all.grey.name, "scipy_uniform_filter/" + all.grey.name)});
    for (const Page& p : all.bilevel) {
        benchmark::RegisterBenchmark(("ours_qet2/" + p.name).c_str(), bench_qet, &p);
        benchmark::RegisterBenchmark(("leptonica_1to8_gray2xthresh/" + p.name).c_str(), bench_leptonica, &p);
        benchrows::add({benchrows::info("ours_qet2/" + p.name, "leptonica_1to8_gray2xthresh/" + p.name)});
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    return benchrows::main(argc, argv);
}
