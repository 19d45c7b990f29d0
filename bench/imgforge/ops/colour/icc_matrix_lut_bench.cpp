// The 300 dpi A4 colour page through icc, matrixmult and lutmap, each run by name through the
// call protocol in 32-line chunks, beside its peer:
//   icc sRGB.icc to Ghostscript's default_cmyk.icc, pixel and scanline interleaved, beside
//     cmsDoTransform alone with the same profiles (packed and planar); the transform is made
//     inside each timed run on both sides. Goal: icc at 0.95 x lcms2 alone or better.
//   matrixmult with a 3 x 3 matrix on 8-bit planes beside libvips' vips_recomb (cast back
//     to 8 bits) on one thread. Goal: 1.0 x libvips or better.
//   lutmap through a 17^3 table, pixel interleaved, beside lcms2's 8-bit transform of a
//     device link holding the same grid. Goal: 1.0 x lcms2 or better.
// One run each.
#include <benchmark/benchmark.h>

#include <lcms2.h>
#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lcms_peer.h"
#include "pages.h"
#include "once_rows.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"
#include "testsupport.h"

namespace {

const char* const srgb = benchsupport::srgb_icc;
const char* const cmyk = benchsupport::default_cmyk_icc;
// The same nine coefficients as matrix_values, as text for the engine's argument; the two must
// change together. In the row order vips_recomb uses, the rows add up to 0.95, 0.99 and 0.83, so
// no output passes 255 and neither side has to clip.
const char* const matrix = " 0.46 0.35 0.14 0.25 0.68 0.06 0.02 0.11 0.7";
const double matrix_values[9] = {0.46, 0.35, 0.14, 0.25, 0.68, 0.06, 0.02, 0.11, 0.7};
// Nodes per axis. grid() divides by 16.0, one less than this, and the header text in table_file
// spells out 17, so a new value has to reach those places too.
constexpr int lut_nodes = 17;

using benchsupport::ColourPage;
const ColourPage& page() { return benchsupport::a4_colour_page_300dpi(); }

// The 17^3 grid both lookup sides use: a smooth non-linear map of RGB into RGB.
const std::vector<float>& grid() {
    static const std::vector<float> g = [] {
        std::vector<float> v;
        // Red varies slowest and blue fastest, which is the order lcms2 expects of a colour table;
        // the file for lutmap takes the values in the same order.
        for (int x = 0; x < lut_nodes; ++x)
            for (int y = 0; y < lut_nodes; ++y)
                for (int z = 0; z < lut_nodes; ++z) {
                    const double r = x / 16.0, gr = y / 16.0, b = z / 16.0;
                    // Outputs are on a 0 to 255 scale. Node (16, 16, 16) gives 255 in all three
                    // channels, and the middle node (8, 8, 8) gives about 139, 108 and 156.
                    v.push_back(float(255 * std::pow(r, 0.8) * (0.9 + 0.1 * b)));
                    v.push_back(float(255 * (0.7 * gr + 0.3 * r * b)));
                    v.push_back(float(255 * std::sqrt(b * (0.5 + 0.5 * gr))));
                }
        return v;
    }();
    return g;
}

// The grid as a lookup-table file of the engine.
std::string table_file(const testsupport::TempDir& dir) {
    const std::string path = (dir / "grid17.lut").string();
    // The four zero bytes are joined on as a counted std::string, because a zero inside a plain
    // literal would end the text there. For the same reason the write below goes by head.size().
    std::string head = std::string("[ID]\nformat: internal\nbinary: ") + std::string(4, '\0') +
                       "\nversion: 2.1\narchitecture: type 2\n\n[Raster]\npixels: 17\nscanlines: 17\n\n[Encoding]\n"
                       "imageParts: 3\nbits/sample: 32\n\n[LUT]\nentries: 3\nxscale: 1\nyscale: 1\nzscale: 1\n"
                       "mapping: 1 1 1\ninput_space: rgbLinear\noutput_space: rgbLinear\n\n[End]\x0c\n";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(head.data(), 1, head.size(), f);
    // Writes 17 x 17 x 17 x 3 = 14739 floats of 4 bytes straight after the header, in the host's
    // byte order.
    std::fwrite(grid().data(), 4, grid().size(), f);  // little-endian host
    std::fclose(f);
    return path;
}

// Ties engine start-up and shutdown to a scope, shutdown in reverse order. It must outlive every
// QEngState made in that scope.
struct Engine {
    Engine() {
        QEngineDisableRegistryLoad(1);
        QEngineInit();
        QEngineRegister(nullptr);
    }
    ~Engine() {
        QEngineUnregister();
        QEngineEnd();
    }
};

// Runs an operation by name over the page in 32-line chunks, state made inside the run.
void by_name(benchmark::State& state, const char* name, int photometry, int interleave, std::vector<QEngWord> args) {
    const ColourPage& p = page();
    Engine engine;
    QEngGenericHeader h{};
    QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&h));
    h.imageParts = 3;
    for (int c = 0; c < 3; ++c) h.bitsPerSample[c] = 8;
    h.dimCount = 2;
    h.dims[0] = unsigned(p.width);
    h.dims[1] = unsigned(p.height);
    h.interleave = interleave;
    h.photometry = photometry;
    QEngHeaderFillInBytes(reinterpret_cast<QEngHeaderStruct*>(&h));
    // A list of header pointers closed by a null. The arguments hold its address, so it and h have
    // to stay alive until the last run ends.
    QEngHeaderStruct* inputs[2] = {reinterpret_cast<QEngHeaderStruct*>(&h), nullptr};
    // Puts the input group ahead of the caller's groups, each closed by 0, with the end mark last.
    // For matrixmult the list reads input:h, inputs, 0, coeff:s, matrix, 0, QENG_ARGV_END.
    args.insert(args.begin(), {QEngWord("input:h"), QEngWord(inputs), 0});
    args.push_back(QENG_ARGV_END);
    // The buffer has to match the interleave set in the header. Either way a line takes width x 3
    // bytes, so the chunk arithmetic below serves both.
    const std::vector<std::uint8_t>& data = interleave == QENG_INTERLEAVE_PIXEL ? p.pixel : p.planes;
    const std::size_t line = std::size_t(p.width) * 3;
    constexpr int chunk_lines = 32;
    for (auto _ : state) {
        QEngState* st = nullptr;
        if (QEngCallInitByName(name, args.data(), &st) != 1) {
            state.SkipWithError("init failed");
            QEngCallEnd(st);
            break;
        }
        for (int y = 0; y < p.height; y += chunk_lines) {
            // The last chunk may be short: a height of 100 would give chunks of 32, 32, 32 and 4
            // lines, the last one flagged.
            const int n = std::min(chunk_lines, p.height - y);
            QEngChunk* c = st->inChunks[0];
            *c = QEngChunk{};
            // The chunk points into the shared page without a copy, so an operation must leave its
            // input bytes unchanged for the later runs.
            c->data = const_cast<unsigned char*>(data.data()) + std::size_t(y) * line;
            c->lines = n;
            c->bytes = int(std::size_t(n) * line);
            c->flags = y + n >= p.height ? QENG_CHUNK_LAST : 0;
            if (QEngCallProcess(st) != 1) {
                state.SkipWithError("process failed");
                // Leaves only the chunk loop, so QEngCallEnd below still ends the state.
                break;
            }
            benchmark::DoNotOptimize(st->outChunks[0]->data);
        }
        QEngCallEnd(st);
    }
    // Counts input bytes, not output bytes, so rates stay comparable when an operation writes four
    // channels for three.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(p.pixel.size()));
}

void icc_pixel(benchmark::State& s) {
    by_name(s, "icc", QENG_COLOR_DEVICE_RGB, QENG_INTERLEAVE_PIXEL, {QEngWord("iccfile:#s"), QEngWord(srgb), QEngWord(cmyk), 0});
}
void icc_scanline(benchmark::State& s) {
    by_name(s, "icc", QENG_COLOR_DEVICE_RGB, QENG_INTERLEAVE_SCANLINE,
            {QEngWord("iccfile:#s"), QEngWord(srgb), QEngWord(cmyk), 0});
}

void lcms2_alone_pixel(benchmark::State& s) { benchsupport::lcms2_srgb_to_cmyk(s, false); }
void lcms2_alone_planar(benchmark::State& s) { benchsupport::lcms2_srgb_to_cmyk(s, true); }

void matrixmult_3x3(benchmark::State& s) {
    by_name(s, "matrixmult", QENG_COLOR_RGB_LINEAR, QENG_INTERLEAVE_SCANLINE, {QEngWord("coeff:s"), QEngWord(matrix), 0});
}

void vips_recomb_one_thread(benchmark::State& state) {
    const ColourPage& p = page();
    if (VIPS_INIT("bench") != 0) {
        state.SkipWithError("vips init failed");
        return;
    }
    vips_concurrency_set(1);
    // With no operation cache, libvips keeps no results from one iteration to the next.
    vips_cache_set_max(0);
    for (auto _ : state) {
        // Wraps the page's memory without copying it.
        VipsImage* in = vips_image_new_from_memory(p.pixel.data(), p.pixel.size(), p.width, p.height, 3, VIPS_FORMAT_UCHAR);
        VipsImage* m = vips_image_new_matrix_from_array(3, 3, matrix_values, 9);
        VipsImage* r = nullptr;
        VipsImage* c = nullptr;
        std::size_t n = 0;
        void* out = nullptr;
        // These calls only set up the pipeline; the pixels are computed when the result is written
        // to memory. The cast is needed because recomb yields floats for 8-bit input. A failed
        // step leaves the later pointers null, which the clean-up tests for.
        if (in != nullptr && m != nullptr && vips_recomb(in, &r, m, nullptr) == 0 && vips_cast_uchar(r, &c, nullptr) == 0)
            out = vips_image_write_to_memory(c, &n);
        if (out == nullptr) state.SkipWithError("vips failed");
        benchmark::DoNotOptimize(out);
        g_free(out);
        for (VipsImage* i : {c, r, m, in})
            if (i != nullptr) g_object_unref(i);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(p.pixel.size()));
}

void lutmap_17(benchmark::State& s) {
    // Static, so the table is written once, before any timing, and the path's characters stay
    // valid for the argument list.
    static const testsupport::TempDir dir;
    static const std::string path = table_file(dir);
    by_name(s, "lutmap", QENG_COLOR_RGB_LINEAR, QENG_INTERLEAVE_PIXEL, {QEngWord("table:s"), QEngWord(path.c_str()), 0});
}

void lcms2_device_link_17(benchmark::State& state) {
    const ColourPage& p = page();
    std::vector<std::uint8_t> out(p.pixel.size());
    std::vector<cmsFloat32Number> g(grid().size());
    // lcms2's float tables run from 0 to 1, so 255 becomes 1.0. Scaling is done once, outside the
    // timed loop.
    for (std::size_t k = 0; k < g.size(); ++k) g[k] = grid()[k] / 255.0f;
    for (auto _ : state) {
        cmsHPROFILE link = cmsCreateProfilePlaceholder(nullptr);
        cmsSetDeviceClass(link, cmsSigLinkClass);
        cmsSetColorSpace(link, cmsSigRgbData);
        cmsSetPCS(link, cmsSigRgbData);
        cmsSetProfileVersion(link, 4.3);
        cmsPipeline* pipe = cmsPipelineAlloc(nullptr, 3, 3);
        cmsPipelineInsertStage(pipe, cmsAT_END, cmsStageAllocCLutFloat(nullptr, lut_nodes, 3, 3, g.data()));
        cmsWriteTag(link, cmsSigAToB0Tag, pipe);
        // cmsWriteTag stores its own copy of the pipeline, so this one can be freed at once.
        cmsPipelineFree(pipe);
        // A device link already holds both ends of the conversion, hence the null output profile.
        cmsHTRANSFORM t = cmsCreateTransform(link, TYPE_RGB_8, nullptr, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
        if (t == nullptr) {
            state.SkipWithError("no transform");
            cmsCloseProfile(link);
            break;
        }
        // The size is in pixels, not bytes.
        cmsDoTransform(t, p.pixel.data(), out.data(), cmsUInt32Number(p.width) * cmsUInt32Number(p.height));
        benchmark::DoNotOptimize(out.data());
        cmsDeleteTransform(t);
        cmsCloseProfile(link);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(p.pixel.size()));
}

// Initialising this constant registers the rows before main starts; its value is not read here.
const bool rows = benchsupport::once_rows({
    {benchrows::speed_at_least("icc_pixel", "lcms2_alone_pixel", 0.95), icc_pixel, lcms2_alone_pixel},
    {benchrows::speed_at_least("icc_scanline", "lcms2_alone_planar", 0.95), icc_scanline, lcms2_alone_planar},
    {benchrows::at_most("matrixmult_3x3", "vips_recomb_one_thread", 1.0), matrixmult_3x3, vips_recomb_one_thread},
    {benchrows::at_most("lutmap_17", "lcms2_device_link_17", 1.0), lutmap_17, lcms2_device_link_17},
});

}  // namespace

BENCHROWS_MAIN();
