// The colour-space switcher on the two sample scans (colour and grey, decoded as they are
// stored) and the 300 dpi A4 colour and grey pages, run by name through the call protocol
// in 32-line chunks, each init inside the timed run:
//   cspace rgbLinear to sRGB and grayLinear to sLum, beside Little CMS 2's default 8-bit
//     cmsDoTransform doing the same work (a linear matrix-shaper profile into its sRGB, a
//     linear grey profile into the grey of the sRGB curve; the primaries are sRGB's, not
//     the engine's rgbLinear ones), the transform made inside the timed run too;
//   each pairing beside its operation run alone (fastspace), and the sliced map chain
//     (rgbLinear to a cmykLinear colormap: floyd, then quickchangespace) beside floyd and
//     quickchangespace run one after the other.
//   readimage (as linear) into writeimage of an RGB TIFF of the colour pages, whose smart
//     writer adds cspace to sRGB, beside tificc (a linear matrix-shaper profile to its *sRGB)
//     and ImageMagick's convert -set colorspace RGB -colorspace sRGB, both run as commands
//     (their start-up is in their time).
// Goals: cspace 1.0 x Little CMS or better; each pairing 0.95 x its operations alone or
// better; the file to file run 1.0 x tificc and ImageMagick or better. Each of our outputs is checked once before timing against the operations run
// alone (Little CMS's is not: its primaries differ). One run each.
#include <benchmark/benchmark.h>

#include <lcms2.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "corpus_jpeg.h"
#include "engine_session.h"
#include "pages.h"
#include "rows.h"
#include "testsupport.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_engine.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"

namespace {

constexpr int chunk_lines = 32;

struct Page {
    std::string name;
    int width = 0, height = 0, parts = 0;
    std::vector<std::uint8_t> pixels;  // pixel interleaved
};

// The pages of one kind: the scan (when the corpus has it), then the A4 page.
const std::vector<Page>& pages(bool colour) {
    static const auto make = [](bool rgb) {
        std::vector<Page> out;
        const testsupport::JpegPage scan = testsupport::read_corpus_jpeg(rgb ? "1555.007.jpg" : "lucasta.047.jpg", !rgb);
        if (!scan.pixels.empty())
            out.push_back({rgb ? "1555.007" : "lucasta.047", scan.width, scan.height, scan.channels, scan.pixels});
        if (rgb) {
            const auto& a4 = benchsupport::a4_colour_page_300dpi();
            out.push_back({"a4_colour", a4.width, a4.height, 3, a4.pixel});
        } else {
            const auto& a4 = benchsupport::a4_grey_page_300dpi();
            out.push_back({"a4_grey", a4.width, a4.height, 1, a4.pixels});
        }
        return out;
    };
    static const std::vector<Page> colour_pages = make(true), grey_pages = make(false);
    return colour ? colour_pages : grey_pages;
}

using Engine = benchsupport::EngineSession;

// A header of the page's size; its rest is freed with it.
struct Header {
    QEngGenericHeader h{};
    Header(const Page& page, int photometry) {
        QEngInitGenericHeader(get());
        h.imageParts = unsigned(page.parts);
        for (int c = 0; c < page.parts; ++c) h.bitsPerSample[c] = 8;
        h.dimCount = 2;
        h.dims[0] = unsigned(page.width);
        h.dims[1] = unsigned(page.height);
        h.interleave = QENG_INTERLEAVE_PIXEL;
        h.photometry = photometry;
        QEngHeaderFillInBytes(get());
    }
    ~Header() { QEHdrFree(h.rest); }
    Header(const Header&) = delete;
    Header& operator=(const Header&) = delete;
    QEngHeaderStruct* get() { return reinterpret_cast<QEngHeaderStruct*>(&h); }
};

// One started operation of a run: init by name over a header, then chunks.
class Started {
public:
    Started(const char* name, std::vector<QEngWord> args, QEngHeaderStruct* in) {
        inputs_[0] = in;
        std::vector<QEngWord> argv = {QEngWord("input:h"), QEngWord(inputs_), 0};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(QENG_ARGV_END);
        if (QEngCallInitByName(name, argv.data(), &st_) != 1) {
            QEngCallEnd(st_);
            st_ = nullptr;
        }
    }
    ~Started() {
        if (st_ != nullptr) QEngCallEnd(st_);
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
    bool ok() const { return st_ != nullptr; }
    QEngHeaderStruct* out_header() const { return static_cast<QEngHeaderStruct*>(st_->outHeaders[0]); }
    // The output of one chunk, or null.
    const QEngChunk* process(unsigned char* data, int bytes, int lines, bool last) {
        QEngChunk* c = st_->inChunks[0];
        *c = QEngChunk{};
        c->data = data;
        c->bytes = bytes;
        c->lines = lines;
        c->flags = last ? QENG_CHUNK_LAST : 0;
        *st_->outChunks[0] = QEngChunk{};
        return QEngCallProcess(st_) == 1 ? st_->outChunks[0] : nullptr;
    }

private:
    QEngHeaderStruct* inputs_[2] = {nullptr, nullptr};
    QEngState* st_ = nullptr;
};

struct Step {
    const char* name;
    std::vector<QEngWord> args;
};

// Runs the steps one after another, each chunk through all of them; the last output, or
// empty when one fails.
std::vector<std::uint8_t> run_steps(const std::vector<Step>& steps, const Page& page, int photometry, bool keep) {
    Header h(page, photometry);
    std::vector<std::unique_ptr<Started>> ops;
    QEngHeaderStruct* current = h.get();
    std::vector<std::size_t> line = {std::size_t(QEngHeaderGetTotalBytes(current))};
    for (const Step& s : steps) {
        ops.push_back(std::make_unique<Started>(s.name, s.args, current));
        if (!ops.back()->ok()) return {};
        current = ops.back()->out_header();
        line.push_back(std::size_t(QEngHeaderGetTotalBytes(current)));
    }
    std::vector<std::uint8_t> out;
    for (int y = 0; y < page.height; y += chunk_lines) {
        const int n = std::min(chunk_lines, page.height - y);
        unsigned char* data = const_cast<unsigned char*>(page.pixels.data()) + std::size_t(y) * line[0];
        int bytes = int(std::size_t(n) * line[0]);
        for (auto& op : ops) {
            const QEngChunk* o = op->process(data, bytes, n, y + n >= page.height);
            if (o == nullptr || o->lines != n) return {};
            data = o->data;
            bytes = o->bytes;
        }
        if (keep) out.insert(out.end(), data, data + bytes);
        else
            benchmark::DoNotOptimize(data);
    }
    if (out.empty()) out.push_back(1);  // done, nothing kept
    return out;
}

std::vector<QEngWord> outspace(const char* to) { return {QEngWord("outspace:s"), QEngWord(to), 0}; }
const std::vector<QEngWord> to_cmyk_map = {QEngWord("outspace:s"), QEngWord("buildmap"), 0, QEngWord("operator:s"),
                                           QEngWord("cmyk"), 0};
const std::vector<QEngWord> floyd_encode = {QEngWord("encode:"), 0};

void timed(benchmark::State& state, const std::vector<Step>& steps, const Page& page, int photometry,
           const std::vector<std::uint8_t>& want) {
    Engine engine;
    if (run_steps(steps, page, photometry, true) != want) {
        state.SkipWithError("the output differs from the operations run alone");
        return;
    }
    for (auto _ : state) run_steps(steps, page, photometry, false);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.pixels.size()));
    state.counters["Mpixel/s"] = benchmark::Counter(double(page.width) * page.height * double(state.iterations()) / 1e6,
                                                    benchmark::Counter::kIsRate);
}

// cspace beside the operations it plans, run alone (their output is the reference).
void cspace(benchmark::State& state, bool colour, std::size_t which) {
    const Page& page = pages(colour)[which];
    state.SetLabel(page.name);
    const int from = colour ? QENG_COLOR_RGB_LINEAR : QENG_COLOR_GRAY_LINEAR;
    const char* to = colour ? "sRGB" : "sLum";
    std::vector<std::uint8_t> want;
    {
        Engine engine;
        want = run_steps({{"fastspace", outspace(to)}}, page, from, true);
    }
    timed(state, {{"cspace", outspace(to)}}, page, from, want);
}
void alone(benchmark::State& state, bool colour, std::size_t which) {
    const Page& page = pages(colour)[which];
    state.SetLabel(page.name);
    const char* to = colour ? "sRGB" : "sLum";
    std::vector<std::uint8_t> want;
    {
        Engine engine;
        want = run_steps({{"fastspace", outspace(to)}}, page, colour ? QENG_COLOR_RGB_LINEAR : QENG_COLOR_GRAY_LINEAR, true);
    }
    timed(state, {{"fastspace", outspace(to)}}, page, colour ? QENG_COLOR_RGB_LINEAR : QENG_COLOR_GRAY_LINEAR, want);
}

// The map chain: floyd's palette page converted by quickchangespace.
std::vector<std::uint8_t> map_chain_alone(const Page& page) {
    Engine engine;
    return run_steps({{"floyd", floyd_encode}, {"quickchangespace", outspace("cmykLinear")}}, page,
                     QENG_COLOR_RGB_LINEAR, true);
}
void cspace_map_chain(benchmark::State& state, std::size_t which) {
    const Page& page = pages(true)[which];
    state.SetLabel(page.name);
    timed(state, {{"cspace", to_cmyk_map}}, page, QENG_COLOR_RGB_LINEAR, map_chain_alone(page));
}
void map_chain_ops_alone(benchmark::State& state, std::size_t which) {
    const Page& page = pages(true)[which];
    state.SetLabel(page.name);
    timed(state, {{"floyd", floyd_encode}, {"quickchangespace", outspace("cmykLinear")}}, page, QENG_COLOR_RGB_LINEAR,
          map_chain_alone(page));
}

// Little CMS 2 on the same work: linear curves and the sRGB primaries under D65 into its
// built-in sRGB; a linear grey into the grey of the sRGB curve.
void lcms2(benchmark::State& state, bool colour, std::size_t which) {
    const Page& page = pages(colour)[which];
    state.SetLabel(page.name);
    std::vector<std::uint8_t> out(page.pixels.size());
    for (auto _ : state) {
        cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
        const double srgb_params[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
        cmsToneCurve* srgb = cmsBuildParametricToneCurve(nullptr, 4, srgb_params);
        cmsHPROFILE in = nullptr, to = nullptr;
        if (colour) {
            const cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
            const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
            cmsToneCurve* curves[3] = {linear, linear, linear};
            in = cmsCreateRGBProfile(&d65, &primaries, curves);
            to = cmsCreate_sRGBProfile();
        } else {
            const cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
            in = cmsCreateGrayProfile(&d65, linear);
            to = cmsCreateGrayProfile(&d65, srgb);
        }
        cmsHTRANSFORM t = in != nullptr && to != nullptr
                              ? cmsCreateTransform(in, colour ? TYPE_RGB_8 : TYPE_GRAY_8, to,
                                                   colour ? TYPE_RGB_8 : TYPE_GRAY_8, INTENT_PERCEPTUAL, 0)
                              : nullptr;
        if (t == nullptr) {
            state.SkipWithError("no transform");
        } else {
            cmsDoTransform(t, page.pixels.data(), out.data(), cmsUInt32Number(page.width) * cmsUInt32Number(page.height));
            benchmark::DoNotOptimize(out.data());
            cmsDeleteTransform(t);
        }
        if (in != nullptr) cmsCloseProfile(in);
        if (to != nullptr) cmsCloseProfile(to);
        cmsFreeToneCurve(linear);
        cmsFreeToneCurve(srgb);
        if (t == nullptr) break;
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.pixels.size()));
    state.counters["Mpixel/s"] = benchmark::Counter(double(page.width) * page.height * double(state.iterations()) / 1e6,
                                                    benchmark::Counter::kIsRate);
}

const std::vector<Page>& colour_pages() { return pages(true); }

// The colour pages as uncompressed RGB TIFFs and a linear RGB profile for tificc, made once
// in a folder of their own.
struct Files {
    testsupport::TempDir dir;
    std::vector<std::string> pages;
    std::string linear_icc;
    Files() {
        for (const Page& page : colour_pages()) {
            const std::string name = (dir.path() / (page.name + ".tif")).string();
            TIFF* t = TIFFOpen(name.c_str(), "w");
            if (t == nullptr) continue;
            TIFFSetField(t, TIFFTAG_IMAGEWIDTH, page.width);
            TIFFSetField(t, TIFFTAG_IMAGELENGTH, page.height);
            TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
            TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
            TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
            for (int y = 0; y < page.height; ++y)
                TIFFWriteScanline(t, const_cast<std::uint8_t*>(page.pixels.data()) + std::size_t(y) * page.width * 3, unsigned(y), 0);
            TIFFClose(t);
            pages.push_back(name);
        }
        const cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
        const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
        cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
        cmsToneCurve* curves[3] = {linear, linear, linear};
        cmsHPROFILE p = cmsCreateRGBProfile(&d65, &primaries, curves);
        linear_icc = (dir.path() / "linear.icc").string();
        cmsSaveProfileToFile(p, linear_icc.c_str());
        cmsCloseProfile(p);
        cmsFreeToneCurve(linear);
    }
};
Files& files() {
    static Files f;
    return f;
}

// readimage into writeimage by hand: 1 when the file is written.
int read_into_write(const std::string& in, const std::string& out) {
    std::vector<QEngWord> rargs = {QEngWord("filename:s"), QEngWord(in.c_str()), 0, QEngWord("phototype:s"),
                                   QEngWord("linear"), 0, QENG_ARGV_END};
    QEngState* rs = nullptr;
    if (QEngCallInitByName("readimage", rargs.data(), &rs) != 1) {
        QEngCallEnd(rs);
        return 0;
    }
    std::vector<QEngWord> wargs = {QEngWord("filename:s"), QEngWord(out.c_str()), 0, QEngWord("input:h"),
                                   QEngWord(rs->outHeaders), 0, QENG_ARGV_END};
    QEngState* ws = nullptr;
    int ok = QEngCallInitByName("writeimage", wargs.data(), &ws) == 1 ? 1 : 0;
    while (ok == 1) {
        if (QEngCallProcess(rs) != 1) ok = 0;
        if (ok == 0) break;
        *ws->inChunks[0] = *rs->outChunks[0];
        if (QEngCallProcess(ws) != 1) ok = 0;
        if ((rs->outChunks[0]->flags & QENG_CHUNK_LAST) != 0) break;
    }
    if (ws != nullptr && QEngCallEnd(ws) != 1) ok = 0;
    QEngCallEnd(rs);
    return ok;
}

void file_to_file(benchmark::State& state, std::size_t which, int peer) {
    Files& f = files();
    if (which >= f.pages.size()) {
        state.SkipWithError("no page");
        return;
    }
    state.SetLabel(pages(true)[which].name);
    Engine engine;
    const std::string out = (f.dir.path() / ("out" + std::to_string(peer) + ".tif")).string();
    const std::string command =
        peer == 1 ? "tificc -i" + f.linear_icc + " -o*sRGB " + f.pages[which] + " " + out + " >/dev/null 2>&1"
                  : "convert " + f.pages[which] + " -set colorspace RGB -colorspace sRGB " + out + " >/dev/null 2>&1";
    const auto run_once = [&] { return peer == 0 ? read_into_write(f.pages[which], out) == 1 : std::system(command.c_str()) == 0; };
    if (!run_once()) {
        state.SkipWithError("the run failed");
        return;
    }
    for (auto _ : state) run_once();
    const Page& page = pages(true)[which];
    state.counters["Mpixel/s"] = benchmark::Counter(double(page.width) * page.height * double(state.iterations()) / 1e6,
                                                    benchmark::Counter::kIsRate);
}

void register_all() {
    for (bool colour : {true, false})
        for (std::size_t k = 0; k < pages(colour).size(); ++k) {
            const std::string tag = std::string(colour ? "rgbLinear_to_sRGB/" : "grayLinear_to_sLum/") + pages(colour)[k].name;
            benchmark::RegisterBenchmark(("cspace/" + tag).c_str(), cspace, colour, k)
                ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
            benchmark::RegisterBenchmark(("lcms2/" + tag).c_str(), lcms2, colour, k)
                ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
            benchmark::RegisterBenchmark(("fastspace_alone/" + tag).c_str(), alone, colour, k)
                ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
            benchrows::add({benchrows::at_most("cspace/" + tag, "lcms2/" + tag, 1.0),
                            benchrows::speed_at_least("cspace/" + tag, "fastspace_alone/" + tag, 0.95)});
        }
    for (std::size_t k = 0; k < pages(true).size(); ++k) {
        const std::string tag = "rgbLinear_to_cmyk_map/" + pages(true)[k].name;
        benchmark::RegisterBenchmark(("cspace/" + tag).c_str(), cspace_map_chain, k)
            ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
        benchmark::RegisterBenchmark(("floyd_quickchangespace_alone/" + tag).c_str(), map_chain_ops_alone, k)
            ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
        benchrows::add({benchrows::speed_at_least("cspace/" + tag, "floyd_quickchangespace_alone/" + tag, 0.95)});
        const char* const who[] = {"readimage_writeimage", "tificc", "imagemagick"};
        for (int peer = 0; peer < 3; ++peer)
            benchmark::RegisterBenchmark((std::string(who[peer]) + "/linear_tiff_to_sRGB/" + pages(true)[k].name).c_str(),
                                         file_to_file, k, peer)
                ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
        const std::string file = "readimage_writeimage/linear_tiff_to_sRGB/" + pages(true)[k].name;
        benchrows::add({benchrows::at_most(file, "tificc/linear_tiff_to_sRGB/" + pages(true)[k].name, 1.0),
                        benchrows::at_most(file, "imagemagick/linear_tiff_to_sRGB/" + pages(true)[k].name, 1.0)});
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    return benchrows::main(argc, argv);
}
