// What the scaler tests share: real-valued argument entries, random rows, the size
// requests of the case tables and their arguments, and the images and cases of the tap
// scalers' model (tapscale_model.py).
#pragma once

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "optest.h"
#include "testsupport.h"

namespace scaletest {

using optest::Args;
using optest::Bytes;
using optest::Words;

// A double that lives as long as the test program, for an "f" value word.
inline const double* keep(double v) {
    static std::deque<double> held;
    held.push_back(v);
    return &held.back();
}

// An entry of real values (the addresses of kept doubles).
inline Words reals(const char* spec, std::vector<double> values) {
    Words w = {reinterpret_cast<QEngWord>(spec)};
    for (double v : values) w.push_back(reinterpret_cast<QEngWord>(keep(v)));
    w.push_back(0);
    return w;
}

inline Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<unsigned char>(g());
    return b;
}

// A size request: "none", "factor" (a), "afactor" (a, b), "window" or "awindow" (a, b).
struct SizeCase {
    const char* what;
    const char* size;
    double a, b;
    bool less, greater;
};

inline Args size_args(const SizeCase& s) {
    Args a;
    const std::string size = s.size;
    if (size == "factor") a.raw(reals("factor:f", {s.a}));
    if (size == "afactor") a.raw(reals("afactor:ff", {s.a, s.b}));
    if (size == "window") a.ints("window:ii", {int(s.a), int(s.b)});
    if (size == "awindow") a.ints("awindow:ii", {int(s.a), int(s.b)});
    if (s.less) a.flag("lessthan:");
    if (s.greater) a.flag("greaterthan:");
    return a;
}

// Every allocation failure of op reducing (0.4 x 0.6) and enlarging (2.5 times) a 23 x 17
// image of three pixel-interleaved parts of `bits` bits, fed 7 lines a call.
inline void expect_allocation_walks(const char* op, unsigned bits) {
    QEngGenericHeader h = optest::raster(bits, 3, 23, 17, QENG_INTERLEAVE_PIXEL);
    const Bytes in = random_bytes(optest::line_bytes(h) * 17, 9);
    for (const SizeCase& s :
         {SizeCase{"reduce", "afactor", 0.4, 0.6, false, false}, SizeCase{"enlarge", "factor", 2.5, 0, false, false}}) {
        SCOPED_TRACE(s.what);
        const optest::Walk w = optest::walk_allocations(optest::Op(op, size_args(s)), {optest::Input{optest::hs(h), in}}, 7);
        EXPECT_TRUE(w.completed);
        EXPECT_GT(w.failed, 0);
    }
}

// The case fields a model reads for a size request.
inline void put_size(optest::Case& c, const SizeCase& s) {
    c.set("size", s.size);
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", s.a);
    c.set("a", text);
    std::snprintf(text, sizeof text, "%.17g", s.b);
    c.set("b", text);
    c.set("less", long(s.less));
    c.set("greater", long(s.greater));
}

// The parts of a test image: samples > 1 is pixel interleave (image samples first, then
// the extra ones), else one line per part.
struct Parts {
    const char* what;
    unsigned samples;
    unsigned image, mask, extra;
    unsigned align;
};

inline QEngGenericHeader image_of(unsigned bits, const Parts& p, unsigned width, unsigned height) {
    const unsigned parts = p.image + p.mask + p.extra;
    QEngGenericHeader h = optest::raster(bits, p.samples > 1 ? p.samples : parts, width, height,
                                         p.samples > 1 ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE, p.align);
    h.imageParts = p.image;
    h.maskParts = p.mask;
    h.extraParts = p.extra;
    return h;
}

// A case of the tap scalers' model: kind "bl" or "bq", the weight shape ("linear", ...,
// "user" with weights) and bins as the operation is given them.
inline optest::Case tap_case(const std::string& name, const char* kind, unsigned bits, const Parts& p,
                             const QEngGenericHeader& h, unsigned interp, const SizeCase& size, const char* shape,
                             long bins, const std::vector<long>& weights, const Bytes& in) {
    optest::Case c;
    c.set("name", name);
    c.set("kind", kind);
    c.set("bits", long(bits));
    c.set("samples", long(p.samples));
    const unsigned seps = p.samples > 1 ? 1 : p.image + p.mask + p.extra;
    c.set("separations", long(seps));
    c.set("width", long(h.dims[0]));
    c.set("height", long(h.dims[1]));
    c.set("align", long(p.align));
    std::vector<long> bpl;
    for (unsigned s = 0; s < seps; ++s) bpl.push_back(long(h.bytesPerLine[s]));
    c.set("in_bpl", bpl);
    c.set("interp", long(interp));
    c.set("shape", shape);
    c.set("bins", bins);
    c.set("weights", weights.empty() ? std::vector<long>{0} : weights);
    put_size(c, size);
    c.put("in", in);
    return c;
}

// The cases as the model script (its path in the source tree) writes them back.
inline std::vector<optest::Case> judged_by(const char* model, const std::vector<optest::Case>& cases) {
    testsupport::TempDir dir;
    optest::write_cases(dir / "cases", cases);
    EXPECT_TRUE(optest::run_model(optest::model_path(model), (dir / "cases").string() + " " + (dir / "out").string()));
    return optest::read_cases(dir / "out");
}

inline std::vector<optest::Case> run_tap_model(const std::vector<optest::Case>& cases) {
    return judged_by("tests/imgforge/ops/geometry/tapscale_model.py", cases);
}

// The bytes each call delivers when an image of `height` lines is fed `feed` lines a call,
// by the lines-available table.
inline std::vector<std::size_t> deliveries(const std::vector<long>& table, std::size_t height, std::size_t feed,
                                           std::size_t out_bpl) {
    std::vector<std::size_t> want;
    for (std::size_t top = 0; top < height;) {
        const std::size_t next = std::min(height, top + feed);
        if (table[next] != table[top]) want.push_back(std::size_t(table[next] - table[top]) * out_bpl);
        top = next;
    }
    return want;
}

// Runs op with a buffer offered in output chunk 0 before every call: of capacity bytes, or
// the input chunk's own buffer (grown to capacity) when offer_input is set.
struct OfferRun {
    std::vector<int> delivered_into;  // 1 the offer, 2 the input, 0 elsewhere
    Bytes rows;
    int result = 1;
};
inline OfferRun run_offering(const char* op, const SizeCase& size, QEngGenericHeader& h, const Bytes& in,
                             std::size_t capacity, bool offer_input, std::size_t feed) {
    OfferRun r;
    QEngHeaderStruct* list[] = {optest::hs(h), nullptr};
    const Args args = size_args(size);
    Words argv = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(list), 0};
    const Words entries = args.words();
    argv.insert(argv.end(), entries.begin(), entries.end());
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    EXPECT_EQ(QEngCallInitByName(op, argv.data(), &st), 1);
    if (st == nullptr) return r;
    const std::size_t line = optest::line_bytes(h), lines = in.size() / line;
    Bytes offer(capacity);
    for (std::size_t at = 0; at < lines; at += feed) {
        const std::size_t n = std::min(feed, lines - at);
        Bytes chunk(in.begin() + long(at * line), in.begin() + long((at + n) * line));
        chunk.resize(std::max(chunk.size(), capacity));
        *st->inChunks[0] = QEngChunk{};
        st->inChunks[0]->data = chunk.data();
        st->inChunks[0]->bytes = int(n * line);
        st->inChunks[0]->lines = int(n);
        QEngChunk* out = st->outChunks[0];
        *out = QEngChunk{};
        out->flags = 64;
        out->data = offer_input ? chunk.data() : offer.data();
        out->capacity = int(capacity);
        r.result = QEngCallProcess(st);
        if (r.result != 1) break;
        if (out->bytes > 0) {
            r.delivered_into.push_back(out->data == offer.data() ? 1 : out->data == chunk.data() ? 2 : 0);
            r.rows.insert(r.rows.end(), out->data, out->data + out->bytes);
        }
    }
    QEngCallEnd(st);
    return r;
}

}  // namespace scaletest
