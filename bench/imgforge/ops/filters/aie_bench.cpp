// aie and aieClassic beside their correctors run alone in turn, one core, one run, on
// 1555.007.jpg and the 300 dpi A4 colour page, scanline interleaved, sRGB. The analyses are
// stand-ins answering with a fixed record as the last line arrives, so that what is timed
// is the enhancement's own work: aie's conversions, reduced copy, graph and correctors
// (tiletrc, floyd, tvcolor, sigmafilter), and aieClassic's kept image, curve file and
// batches through trc, floyd, tvcolor and sigmafilter. The peers are the same correctors
// run one after the other on the whole page, each fed 32 lines a call. The goal: each
// operation within 1.15 times its correctors' time. Before timing, each operation's output
// must equal its correctors' byte for byte.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "corpus_jpeg.h"
#include "engine_session.h"
#include "pages.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_desc.h"
#include "qeng_hdrmgr.h"
#include "qeng_infofield.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_memory.h"
#include "qeng_state.h"
#include "rows.h"
#include "testsupport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
QEngWord word(const void* p) { return reinterpret_cast<QEngWord>(p); }

// ---- pages ---------------------------------------------------------------------------------

// A colour page, scanline interleaved: per line the R, G and B planes.
struct Page {
    int width = 0, height = 0;
    Bytes lines;
    std::size_t line_bytes() const { return std::size_t(width) * 3; }
};

const Page& book() {
    static const Page p = [] {
        const testsupport::JpegPage j = testsupport::read_corpus_jpeg("1555.007.jpg");
        Page q{j.width, j.height, Bytes(j.pixels.size())};
        const std::size_t w = std::size_t(j.width);
        for (std::size_t y = 0; y < std::size_t(j.height); ++y)
            for (std::size_t c = 0; c < 3; ++c)
                for (std::size_t x = 0; x < w; ++x) q.lines[(y * 3 + c) * w + x] = j.pixels[(y * w + x) * 3 + c];
        return q;
    }();
    return p;
}

const Page& a4() {
    static const Page p = [] {
        const auto& c = benchsupport::a4_colour_page_300dpi();
        return Page{c.width, c.height, c.planes};
    }();
    return p;
}

struct HeaderFree {
    void operator()(QEngHeaderStruct* h) const {
        if (h != nullptr) h->free(h);
    }
};
using HeaderPtr = std::unique_ptr<QEngHeaderStruct, HeaderFree>;

HeaderPtr page_header(const Page& page) {
    QEngGenericHeader g{};
    auto* h = reinterpret_cast<QEngHeaderStruct*>(&g);
    QEngInitGenericHeader(h);
    g.imageParts = 3;
    for (int c = 0; c < 3; ++c) g.bitsPerSample[c] = 8;
    g.dimCount = 2;
    g.dims[0] = unsigned(page.width);
    g.dims[1] = unsigned(page.height);
    g.interleave = QENG_INTERLEAVE_SCANLINE;
    g.photometry = QENG_COLOR_SRGB;
    QEngHeaderFillInBytes(h);
    return HeaderPtr(QEngGenericHeaderCopy(h));
}

// ---- the analysis record -------------------------------------------------------------------

// One record, built field by field, with its information header.
struct Record {
    std::vector<std::string> specs;
    Bytes bytes;
    HeaderPtr header;
    void text(const char* name, const std::string& t, int count) {
        specs.push_back(std::string(name) + ":" + std::to_string(count) + "c");
        std::string v = t;
        v.resize(std::size_t(count), '\0');
        bytes.insert(bytes.end(), v.begin(), v.end());
    }
    void ints(const char* name, const std::vector<int>& v) {
        specs.push_back(std::string(name) + ":" + std::to_string(v.size()) + "i");
        const auto* p = reinterpret_cast<const std::uint8_t*>(v.data());
        bytes.insert(bytes.end(), p, p + v.size() * 4);
    }
    void reals(const char* name, const std::vector<double>& v) {
        specs.push_back(std::string(name) + ":" + std::to_string(v.size()) + "f");
        const auto* p = reinterpret_cast<const std::uint8_t*>(v.data());
        bytes.insert(bytes.end(), p, p + v.size() * 8);
    }
    void finish() {
        QEngGenericHeader g{};
        auto* h = reinterpret_cast<QEngHeaderStruct*>(&g);
        QEngInitGenericHeader(h);
        g.type = QENG_HDR_TYPE_INFO;
        g.dimCount = 2;
        g.dims[0] = 1;
        g.dims[1] = 1;
        g.bytesPerLine[0] = std::uint32_t(bytes.size());
        header.reset(QEngGenericHeaderCopy(h));
        std::vector<const char*> list;
        for (const std::string& s : specs) list.push_back(s.c_str());
        list.push_back(nullptr);
        QEngInfoField** fields = nullptr;
        QEngParseInfoFields(list.data(), &fields);
        QEngWriteInfoFieldsToHdr(header.get(), fields);
        QEngFreeSmartArray(reinterpret_cast<QEngSmartArray>(fields));
    }
};

std::vector<int> ramp(int from, int span, int n = 256) {
    std::vector<int> c(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) c[std::size_t(i)] = std::min(255, from + i * span / n);
    return c;
}

// What aie's analysis recommends: global and 8 x 8 tile curves, an edge, a saturation and
// a sigma filter weight.
Record& aie_record() {
    static Record r = [] {
        Record x;
        x.reals("edge", {1.6});
        x.text("symmetry", "asymmetric", 16);
        x.text("phantom", "phantom", 16);
        x.reals("saturation", {1.3});
        x.reals("sigmafilter_confidence", {0.7});
        x.ints("sigmafilter_weight", {4});
        x.ints("bits", {8});
        x.ints("red_trc", ramp(20, 220));
        x.ints("green_trc", ramp(0, 255));
        x.ints("blue_trc", ramp(35, 200));
        x.ints("strips", {8, 8});
        std::vector<int> tiles;
        for (int t = 0; t < 64; ++t) {
            const std::vector<int> c = ramp(t % 8 * 4, 230 + t / 8 * 3);
            tiles.insert(tiles.end(), c.begin(), c.end());
        }
        x.ints("tile_trc", tiles);
        x.finish();
        return x;
    }();
    return r;
}

Record& detect_record() {
    static Record r = [] {
        Record x;
        x.reals("confidence", {0.7});
        x.ints("weight", {3});
        x.finish();
        return x;
    }();
    return r;
}

// What aieClassic's analysis recommends: every corrector, colour curves.
Record& classic_record() {
    static Record r = [] {
        Record x;
        x.text("operations", "TRC + SHARP + SATURATION + SIGMA_FILTER", 64);
        x.ints("bits", {8});
        x.ints("red_trc", ramp(10, 230));
        x.ints("green_trc", ramp(0, 255));
        x.ints("blue_trc", ramp(30, 200));
        x.reals("saturation", {1.4});
        x.reals("edge", {1.5});
        x.text("edge_phantom", "phantom", 12);
        x.ints("noise_suppression", {0, 8, 4});
        x.finish();
        return x;
    }();
    return r;
}

// ---- the stand-in analyses -----------------------------------------------------------------

// Answers with its record once the first image input's last line has come.
struct StandIn {
    QEngState state;
    QEngChunk in[2], out;
    QEngChunk* in_list[3];
    QEngChunk* out_list[2];
    QEngHeaderStruct* headers[2];
    const Record* record;
    int height, lines;
};

int standin_process(QEngState* st) {
    auto* s = reinterpret_cast<StandIn*>(st);
    s->out = QEngChunk{};
    s->lines += s->in[0].lines;
    if (s->in[0].lines > 0 && s->height > 0 && s->lines >= s->height) {
        s->out.data = const_cast<std::uint8_t*>(s->record->bytes.data());
        s->out.bytes = int(s->record->bytes.size());
        s->out.lines = 1;
        s->out.flags = QENG_CHUNK_LAST;
        s->height = 0;
    }
    return 1;
}

int standin_end(QEngState* st) {
    auto* s = reinterpret_cast<StandIn*>(st);
    if (s->headers[0] != nullptr) s->headers[0]->free(s->headers[0]);
    return QEngFreeState(st);
}

int standin_init(QEngArgv argv, QEngState** state, const Record& record) {
    void* input = nullptr;
    for (QEngWord* p = argv; *p != QENG_ARGV_END; ++p)
        if (*p != 0 && std::strcmp(reinterpret_cast<const char*>(*p), "input:h") == 0) {
            input = reinterpret_cast<void*>(p[1]);
            break;
        }
    auto** headers = static_cast<QEngHeaderStruct**>(input);
    if (headers == nullptr || headers[0] == nullptr || QEngAllocState(state, sizeof(StandIn)) != 1) return 0;
    auto* s = reinterpret_cast<StandIn*>(*state);
    int inputs = 0;
    while (headers[inputs] != nullptr) ++inputs;
    s->in_list[0] = &s->in[0];
    s->in_list[1] = inputs > 1 ? &s->in[1] : nullptr;
    s->out_list[0] = &s->out;
    s->state.inChunks = s->in_list;
    s->state.outChunks = s->out_list;
    s->state.outHeaders = s->headers;
    s->state.processPoint = standin_process;
    s->state.endPoint = standin_end;
    s->record = &record;
    s->height = int(headers[0]->dims[1]);
    s->headers[0] = record.header->copy(record.header.get());
    return s->headers[0] != nullptr ? 1 : 0;
}

int aieinfo_init(QEngArgv argv, QEngState** state) { return standin_init(argv, state, aie_record()); }
int jpegdetect_init(QEngArgv argv, QEngState** state) { return standin_init(argv, state, detect_record()); }
int classic_init(QEngArgv argv, QEngState** state) { return standin_init(argv, state, classic_record()); }

const char* const aieinfo_args[] = {"input:h", "debug:", "forcelce:", "logfptr:v", "config:#s",
                                    "load:#s", "disable:#s", nullptr};
const char* const jpegdetect_args[] = {"input:h", "debug:", "info:", "config:s", nullptr};
const char* const classic_args[] = {"input:h", "debug:", "config:s", "log:s", "disable:#s", nullptr};

QEngFuncDesc describe(const char* name, QEngInitPoint init, const char* const* args, int inputs) {
    QEngFuncDesc d{};
    d.name = name;
    d.initFunc = init;
    d.argSpecs = args;
    d.numInputs = inputs;
    d.numOutputs = 1;
    return d;
}

void register_standins() {
    static const QEngFuncDesc d[] = {describe("aieinfo", aieinfo_init, aieinfo_args, -1),
                                     describe("jpegdetect", jpegdetect_init, jpegdetect_args, 1),
                                     describe("aieinfoClassic", classic_init, classic_args, 1)};
    static const QEngFuncDesc* list[] = {&d[0], &d[1], &d[2], nullptr};
    static QEngFuncDescHandle handle = 0;
    if (handle == 0) QEngRegisterFuncDescList(list, &handle);
}

// ---- one run of an operation ---------------------------------------------------------------

// Runs op over the page (and, before it, the record when one is given: a corrector's
// first input), 32 lines a call, then calls on with empty chunks until the last output
// has come. The rows out when keep is given (its room is kept between runs, so that no run
// pays for new pages); false when a call fails.
bool run_op(const char* op, std::vector<QEngWord> extra, const Page& page, const Bytes& rows, const Record* record,
            Bytes* keep) {
    const HeaderPtr h = page_header(page);
    QEngHeaderStruct* inputs[3] = {nullptr, nullptr, nullptr};
    if (record != nullptr) {
        inputs[0] = record->header.get();
        inputs[1] = h.get();
    } else {
        inputs[0] = h.get();
    }
    std::vector<QEngWord> argv = {word("input:h"), word(inputs), 0};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    if (QEngCallInitByName(op, argv.data(), &st) != 1) {
        if (st != nullptr) QEngCallEnd(st);
        std::fprintf(stderr, "%s: init failed: %s\n", op, st != nullptr ? "" : "no state");
        return false;
    }
    // Operations may work in place: each run starts from a fresh copy, in a buffer kept
    // between runs so that no run pays for new pages.
    static Bytes data;
    data.assign(rows.begin(), rows.end());
    const std::size_t line = page.line_bytes();
    const int image = record != nullptr ? 1 : 0;
    if (keep != nullptr) keep->clear();
    bool ok = true, ended = false;
    int calls = 0;
    for (int y = 0; ok && !ended && calls < page.height + 64; ++calls) {
        const int n = std::min(32, page.height - y);
        for (int k = 0; k <= image; ++k) *st->inChunks[k] = QEngChunk{};
        if (record != nullptr && y == 0 && n > 0) {
            QEngChunk* r = st->inChunks[0];
            r->data = const_cast<std::uint8_t*>(record->bytes.data());
            r->bytes = int(record->bytes.size());
            r->lines = 1;
            r->flags = QENG_CHUNK_LAST;
        }
        QEngChunk* c = st->inChunks[image];
        if (n > 0) {
            c->data = data.data() + std::size_t(y) * line;
            c->lines = n;
            c->bytes = int(std::size_t(n) * line);
            c->flags = y + n >= page.height ? QENG_CHUNK_LAST : 0;
            y += n;
        } else {
            c->flags = QENG_CHUNK_LAST;
        }
        const int p = QEngCallProcess(st);
        ok = p == 1 || p == 2;
        const QEngChunk* o = st->outChunks[0];
        if (ok && o != nullptr) {
            if (keep != nullptr && o->data != nullptr && o->bytes > 0) keep->insert(keep->end(), o->data, o->data + o->bytes);
            ended = (o->flags & QENG_CHUNK_LAST) != 0;
        }
        benchmark::DoNotOptimize(o);
    }
    QEngCallEnd(st);
    return ok && ended;
}

using Steps = std::vector<std::pair<const char*, std::vector<QEngWord>>>;

// The steps one after the other, each on the one before's output, through two buffers
// kept between runs; the last output when keep is given.
bool run_steps(const Steps& steps, const Page& page, const Record* record, Bytes* keep) {
    static Bytes buffers[2];
    const Bytes* in = &page.lines;
    for (std::size_t k = 0; k < steps.size(); ++k) {
        Bytes& out = buffers[k % 2];
        if (!run_op(steps[k].first, steps[k].second, page, *in, record, &out)) return false;
        in = &out;
    }
    if (keep != nullptr) *keep = *in;
    return true;
}

// ---- aie and its correctors ----------------------------------------------------------------

std::vector<QEngWord> fieldnames_trc() {
    static const char* names[] = {"red_trc", "green_trc", "blue_trc"};
    return {word("fieldname_trc:#s"), word(names[0]), word(names[1]), word(names[2]), 0};
}

// tiletrc, floyd, tvcolor and sigmafilter one after the other on the record.
bool aie_correctors(const Page& page, Bytes* keep) {
    static int levels = 256;
    const Record& r = aie_record();
    std::vector<QEngWord> tiles = fieldnames_trc();
    tiles.insert(tiles.end(), {word("fieldname_strips:s"), word("strips"), 0, word("fieldname_tile_trc:s"),
                               word("tile_trc"), 0, word("simple:"), 0});
    const Steps steps = {
        {"tiletrc", tiles},
        {"floyd",
         {word("fieldname_edge:s"), word("edge"), 0, word("fieldname_symmetry:s"), word("symmetry"), 0,
          word("fieldname_phantom:s"), word("phantom"), 0, word("levels:#i"), word(&levels), 0}},
        {"tvcolor", {word("fieldname_chroma:s"), word("saturation"), 0}},
        {"sigmafilter", {word("fieldname_centerweight:s"), word("sigmafilter_weight"), 0}}};
    return run_steps(steps, page, &r, keep);
}

// ---- aieClassic and its correctors ---------------------------------------------------------

// The recommended curves in the curve table text aieClassic writes.
const std::string& classic_curve_file() {
    static testsupport::TempDir dir;
    static const std::string name = [] {
        const std::string n = (dir / "curves.trc").string();
        const std::vector<int> r = ramp(10, 230), g = ramp(0, 255), b = ramp(30, 200);
        std::FILE* f = std::fopen(n.c_str(), "w");
        if (f == nullptr) return std::string();
        std::fprintf(f, "RGBLinear\nbits 8\n");
        for (std::size_t i = 0; i < r.size(); ++i) std::fprintf(f, "%d %d %d\n", r[i], g[i], b[i]);
        std::fclose(f);
        return n;
    }();
    return name;
}

// trc of the recommended curves, floyd, tvcolor and sigmafilter, as aieClassic gives them
// their values.
bool classic_correctors(const Page& page, const std::string& curves, Bytes* keep) {
    static int levels = 256, sigma = 8, weight = 4;
    static double edge = 1.5, chroma = 1.4;
    const Steps steps = {
        {"trc", {word("trc:#s"), word(curves.c_str()), 0}},
        {"floyd", {word("edge:f"), word(&edge), 0, word("levels:#i"), word(&levels), 0}},
        {"tvcolor", {word("chroma:f"), word(&chroma), 0}},
        {"sigmafilter", {word("sigma:i"), word(&sigma), 0, word("weight:i"), word(&weight), 0}}};
    return run_steps(steps, page, nullptr, keep);
}

// ---- the benchmarks ------------------------------------------------------------------------

using PageOf = const Page& (*)();

void set_counters(benchmark::State& state, const Page& page) {
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.lines.size()));
    state.counters["Mpixel"] = double(page.width) * page.height / 1e6;
}

void aie_op(benchmark::State& state, PageOf page_of) {
    const Page& page = page_of();
    if (page.lines.empty()) return state.SkipWithError("no page");
    Bytes got, want;
    if (!run_op("aie", {}, page, page.lines, nullptr, &got) || !aie_correctors(page, &want))
        return state.SkipWithError("aie or its correctors failed");
    if (got != want || got == page.lines) return state.SkipWithError("aie differs from its correctors");
    for (auto _ : state) run_op("aie", {}, page, page.lines, nullptr, nullptr);
    set_counters(state, page);
}

void aie_correctors_alone(benchmark::State& state, PageOf page_of) {
    const Page& page = page_of();
    if (page.lines.empty()) return state.SkipWithError("no page");
    for (auto _ : state) aie_correctors(page, nullptr);
    set_counters(state, page);
}

void classic_op(benchmark::State& state, PageOf page_of) {
    const Page& page = page_of();
    if (page.lines.empty() || classic_curve_file().empty()) return state.SkipWithError("no page or curve file");
    Bytes got, want;
    if (!run_op("aieClassic", {}, page, page.lines, nullptr, &got) ||
        !classic_correctors(page, classic_curve_file(), &want))
        return state.SkipWithError("aieClassic or its correctors failed");
    if (got != want || got == page.lines) return state.SkipWithError("aieClassic differs from its correctors");
    for (auto _ : state) run_op("aieClassic", {}, page, page.lines, nullptr, nullptr);
    set_counters(state, page);
}

void classic_correctors_alone(benchmark::State& state, PageOf page_of) {
    const Page& page = page_of();
    if (page.lines.empty() || classic_curve_file().empty()) return state.SkipWithError("no page or curve file");
    for (auto _ : state) classic_correctors(page, classic_curve_file(), nullptr);
    set_counters(state, page);
}

void all_on(const char* label, PageOf page) {
    auto add = [&](const std::string& what, void (*fn)(benchmark::State&, PageOf)) {
        // An A4 run takes half a second: two seconds give enough runs that one page-faulting
        // first run does not decide the figure.
        benchmark::RegisterBenchmark((what + "/" + label).c_str(), fn, page)->Unit(benchmark::kMillisecond)->MinTime(2.0);
    };
    add("aie", aie_op);
    add("aie_correctors_alone", aie_correctors_alone);
    add("aieClassic", classic_op);
    add("aieClassic_correctors_alone", classic_correctors_alone);
    const std::string on = std::string("/") + label;
    benchrows::add({benchrows::at_most("aie" + on, "aie_correctors_alone" + on, 1.15),
                    benchrows::at_most("aieClassic" + on, "aieClassic_correctors_alone" + on, 1.15)});
}

}  // namespace

int main(int argc, char** argv) {
    const benchsupport::EngineSession engine;
    register_standins();
    all_on("1555_007", book);
    all_on("a4_rgb", a4);
    return benchrows::main(argc, argv);
}
