// The sharpness analyzer "sharp" of the classic enhancement analysis: the largest step
// between neighbouring pixels of an 8-bit grey image is the edge factor index, and the sharp
// table turns it into the edge factor, the strength of the sharpening. No image output.
// Exports QEngSharp.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "core/platform/files.h"
#include "enhance/aie_classic.h"
#include "enhance/aie_params.h"
#include "enhance/analyzer_frame.h"
#include "qeng_env.h"
#include "qeng_memory.h"

// The edge factor is found in one pass over the scanlines, each compared with the one before. init
// checks the input, reads the settings and fills the 256-entry table from a data file or the
// built-in curve. process runs measure on each pair of neighbouring lines and saves the last line
// of a chunk, so that pairs across chunk borders count too. The running maximum is kept in Sharp,
// and when the last line has been seen edge_factor turns it into the result, once. Results go to
// the caller's variables, or to fields of Sharp when none were given.
extern "C" IMGFORGE_API int QEngSharp(QEngArgv argv, QEngState** state);

namespace imgforge::enhance {

// Fills 256 entries, which the caller must provide. The steps alternate between 0.012 and 0.013,
// so each pair lowers the value by 0.025: 3.75, 3.738, 3.725. After 110 pairs entry 220 arrives at
// about 1.0, where the flat rest of the table continues.
void SharpBuiltinTable(double* table) {
    table[0] = 3.75;
    for (int i = 1; i <= 220; ++i) table[i] = table[i - 1] - ((i - 1) % 2 == 0 ? 0.012 : 0.013);
    for (int i = 221; i < 256; ++i) table[i] = 1.0;
}

namespace {

constexpr char op_name[] = "QEngSharp";

struct Settings {
    int lut_offset = 0, min_define = 100, max_define = 255;
    double multiplier = 1.0, offset = 0.0, min_edge = 1.0, max_edge = 3.0;
    std::string table_name;
    bool has_override = false;
    double override_value = 0;
};

struct Sharp {
    AnalyzerFrame frame{op_name};
    opkit::Text config_name, log_name;
    int has_index = 0, has_factor = 0, has_input = 0;
    void *index_out = nullptr, *factor_out = nullptr, *input = nullptr;
    int own_index = 0;
    double own_factor = 1.0;
    Settings set;
    std::vector<std::uint8_t> saved;  // the last scanline of the chunk before
    int m = 0;                        // the largest step
    std::array<double, 256> table{};
};

// state must come first, as op_of casts the engine's QEngState pointer to the whole SharpOp. The
// input chunk and its list live here too because state points at them for as long as the operation
// exists.
struct SharpOp {
    QEngState state;
    QEngChunk in_chunk;
    QEngChunk* in_list[2];
    opkit::Owned<Sharp> s;
};

// Matched by position with the targets in init's parse_args call, so both lists must change
// together.
const char* const sharp_args[] = {"config:s",      "log:s",  "log_fd:i", "edge_factor:v", "edge_factor_index:v",
                                  "debug:",        "input:h", nullptr};
const char* const sharp_spaces[] = {"gray", nullptr};
const int sharp_depths[] = {8, -1};
const char* const sharp_categories[] = {"analyzers", nullptr};

SharpOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<SharpOp*>(st)); }

// Lets an Owned pointer give a path from QEngFindFile back to the engine's own allocator instead
// of using delete.
struct EngineFree {
    void operator()(char* p) const noexcept { qeng_internal_free(p); }
};

void read_settings(Settings& s, const AnalyzerConfig& cfg) {
    s.lut_offset = cfg.integer("sharp_lut_offset", 0);
    s.min_define = cfg.integer("sharp_min_define", 100, 0, 255);
    s.max_define = cfg.integer("sharp_max_define", 255, 0, 255);
    s.multiplier = cfg.real("sharp_multiplier", 1.0);
    s.offset = cfg.real("sharp_offset", 0.0);
    s.min_edge = cfg.real("sharp_min_edge", 1.0);
    s.max_edge = cfg.real("sharp_max_edge", 3.0);
    s.table_name = AnalyzerGetString(cfg.set(), "sharp_table", nullptr);
    // Looks for the parameter itself rather than at its value, so that an override of 0 still
    // counts as one.
    if (cfg.set() != nullptr && QEngGetParam(cfg.set(), nullptr, nullptr, "sharp") != nullptr) {
        s.has_override = true;
        s.override_value = cfg.real("sharp", 0.0);
    }
}

// The sharp data file: a count, then that many "index value" pairs; every entry not set
// stays undefined (-1). Reading stops at the first pair that does not read.
void read_table(const std::string& text, std::array<double, 256>& table) {
    table.fill(-1.0);
    std::vector<std::string> t;
    for (std::size_t k = 0; k < text.size();) {
        while (k < text.size() && std::isspace(static_cast<unsigned char>(text[k]))) ++k;
        const std::size_t b = k;
        while (k < text.size() && !std::isspace(static_cast<unsigned char>(text[k]))) ++k;
        // Whitespace at the end of the text would otherwise add an empty token.
        if (k > b) t.emplace_back(text.substr(b, k - b));
    }
    int count = 0;
    // Without a readable count the whole table stays at -1, and edge_factor then falls back to 1.0
    // for any index.
    if (t.empty() || !scan_int(t[0].c_str(), count)) return;
    // Ends at the count or at the last complete pair, whichever comes first; a negative count
    // reads nothing. Pair p takes tokens 2p + 1 and 2p + 2, since token 0 is the count.
    for (std::size_t p = 0; p < std::size_t(std::max(count, 0)) && 2 * p + 2 < t.size(); ++p) {
        int index = 0;
        double value = 0;
        if (!scan_int(t[2 * p + 1].c_str(), index) || !scan_real(t[2 * p + 2].c_str(), value)) return;
        // An index outside the table is skipped, yet its pair still uses up one of the count.
        if (index >= 0 && index <= 255) table[std::size_t(index)] = value;
    }
}

// The order matters: index offset, table lookup, multiplier, offset, limits, override. With the
// default limits, a table value of 2.0, a multiplier of 1.5 and an offset of 0.25 give 3.25, which
// is cut to 3.0.
int edge_factor(Sharp& s) {
    const AnalyzerFrame& lg = s.frame;
    const Settings& c = s.set;
    int index = s.m;
    lg.log(log_both, "Edge factor index = %d\n", index);
    if (c.lut_offset != 0) {
        lg.log(log_both, "Offsetting index by %d\n", c.lut_offset);
        // The sum is formed in long long so that a huge configured offset cannot overflow. The
        // clamp keeps the index inside the table: 240 with an offset of 30 becomes 255.
        index = int(std::clamp<long long>(static_cast<long long>(index) + c.lut_offset, 0, 255));
    }
    *static_cast<int*>(s.index_out) = index;
    // Below min_define the next higher entry is used, above max_define the next lower one. Both
    // stay in the table as long as the two settings lie within 0 to 255. With min_define 100 and
    // the built-in table, index 40 reads entry 41, about 3.238.
    double f = index < c.min_define ? s.table[std::size_t(index + 1)]
             : index > c.max_define ? s.table[std::size_t(index - 1)]
                                    : s.table[std::size_t(index)];
    lg.log(log_both, "Edge factor = %.4lf\n", f);
    // The exact comparison works because read_table stores this very value in entries the file
    // does not set.
    if (f == -1.0) {
        lg.log(log_both, "Bad edge factor, setting to 1.0\n");
        f = 1.0;
    }
    if (c.multiplier != 1.0) {
        lg.log(log_both, "Multiplying edge factor by %.4lf\n", c.multiplier);
        f *= c.multiplier;
    }
    if (c.offset != 0) {
        lg.log(log_both, "Adding offset %.4lf to edge factor\n", c.offset);
        f += c.offset;
    }
    // The lower limit is tested first, so it wins if the configured limits are crossed.
    if (f < c.min_edge) {
        f = c.min_edge;
        lg.log(log_both, "edge_factor too low, setting to %.4lf\n", f);
    } else if (f > c.max_edge) {
        f = c.max_edge;
        lg.log(log_both, "Edge factor too high, setting to %.4lf\n", f);
    }
    if (c.has_override) {
        // Applied after the limits, so they do not hold it back, and the fraction is dropped: 2.7
        // becomes 2.0.
        f = std::trunc(c.override_value);
        lg.log(log_both, "Overriding edge setting, new edge factor = %.4lf\n", f);
    }
    *static_cast<double*>(s.factor_out) = f;
    return 1;
}

// The largest step of the 2 x 2 blocks between scanlines prev and cur.
void measure(Sharp& s, const std::uint8_t* prev, const std::uint8_t* cur) {
    const AnalyzerGeometry& g = s.frame.geometry();
    const std::size_t step = g.pixel ? g.total_parts : 1;
    // In pixel interleave the mask sample follows the image samples of its pixel; otherwise the
    // mask has its own stretch of the line. The same step then walks both image and mask.
    const std::size_t mask_at = g.pixel ? g.image_parts : g.mask_offset;
    int m = s.m;
    if (!g.has_mask) {
        for (std::uint32_t x = 0; x + 1 < g.width; ++x) {
            const int a = prev[x * step], d = prev[(x + 1) * step], b = cur[x * step], c = cur[(x + 1) * step];
            // With a = 10, d = 50, b = 200 and c = 20 the steps are 190, 10, 40 and 150, so m
            // rises to 190 unless it was already higher.
            m = std::max({m, std::abs(a - b), std::abs(a - c), std::abs(a - d), std::abs(d - b)});
        }
    } else {
        const std::uint8_t *pm = prev + mask_at, *cm = cur + mask_at;
        for (std::uint32_t x = 0; x + 1 < g.width; ++x) {
            const int a = prev[x * step], d = prev[(x + 1) * step], b = cur[x * step], c = cur[(x + 1) * step];
            const bool ma = pm[x * step] == 255, md = pm[(x + 1) * step] == 255, mb = cm[x * step] == 255,
                       mc = cm[(x + 1) * step] == 255;
            // A pair counts only when both of its pixels have a mask value of 255, so steps at the
            // edge of the masked area or in partly masked pixels do not raise the index.
            if (ma && mb) m = std::max(m, std::abs(a - b));
            if (ma && mc) m = std::max(m, std::abs(a - c));
            if (ma && md) m = std::max(m, std::abs(a - d));
            if (md && mb) m = std::max(m, std::abs(d - b));
        }
    }
    s.m = m;
}

int process(QEngState* st) {
    return guarded(
        [&]() -> int {
            Sharp& s = *op_of(st).s;
            AnalyzerFrame& f = s.frame;
            const std::uint8_t* data = nullptr;
            std::size_t stride = 0;
            int lines = 0;
            if (const int r = f.chunk_lines(st, data, stride, lines); r != 1) return r;
            const std::size_t bytes = f.geometry().line_bytes;
            // The first line of this chunk is compared with the last line of the one before.
            const std::uint8_t* prev = s.saved.data();
            int k = 0;
            for (; k < lines && f.lines_seen < f.geometry().height; ++k, ++f.lines_seen) {
                const std::uint8_t* line = data + std::size_t(k) * stride;
                // The very first line has no predecessor; measuring it against the zero-filled
                // buffer would report a false step.
                if (f.lines_seen > 0) measure(s, prev, line);
                prev = line;
            }
            // prev points into the chunk's own data, which may not outlast this call, so the line
            // is copied. If no line was taken, the older copy stays.
            if (k > 0) std::memcpy(s.saved.data(), data + std::size_t(k - 1) * stride, bytes);
            if (f.lines_seen >= f.geometry().height && !f.done) {
                f.done = true;
                return edge_factor(s);
            }
            return 1;
        },
        [&](bool out_of_memory) {
            return out_of_memory ? fail(st, msg::allocation, 0, "%s: Out of memory.", op_name)
                                 : fail(st, msg::processing, -1, "%s: Unexpected internal failure.", op_name);
        });
}

int init(SharpOp& op, QEngArgv argv) {
    QEngState* st = &op.state;
    op.in_list[0] = &op.in_chunk;
    op.in_list[1] = nullptr;
    st->inChunks = op.in_list;
    op.s = std::make_unique<Sharp>();
    Sharp& s = *op.s;
    AnalyzerFrame& f = s.frame;
    if (opkit::parse_args(argv, sharp_args,
                          {{&f.has_config, &s.config_name},
                           {&f.has_log, &s.log_name},
                           {&f.has_log_fd, &f.log_fd},
                           {&s.has_factor, &s.factor_out},
                           {&s.has_index, &s.index_out},
                           {&f.debug},
                           {&s.has_input, &s.input}}) != 1)
        return fail(st, msg::arguments, -1, "%s:  Error parsing arguments.", op_name);
    // Covers both a missing argument and one given with a null pointer.
    if (!s.has_factor || s.factor_out == nullptr) s.factor_out = &s.own_factor;
    if (!s.has_index || s.index_out == nullptr) s.index_out = &s.own_index;
    f.has_config = f.has_config && s.config_name;
    f.has_log = f.has_log && s.log_name;
    if (f.has_config) f.config_name = s.config_name.get();
    if (f.has_log) f.log_name = s.log_name.get();
    if (const int r = f.check_input(st, s.has_input, s.input); r != 1) return r;
    if (const int r = f.open_log(st, !f.debug && !s.has_factor); r != 1) return r;
    {
        AnalyzerConfig cfg;
        f.read_config("aieClassic.dat", cfg);
        read_settings(s.set, cfg);
    }
    try {
        // Needs the geometry that check_input has worked out, so it must follow that call.
        s.saved.assign(f.geometry().line_bytes, 0);
    } catch (const std::bad_alloc&) {
        return fail(st, msg::allocation, -1, "%s: Can't allocate scanline buffer\n", op_name);
    }
    opkit::Owned<char, EngineFree> found;
    // The configured table is tried first, then sharp.dat, then the built-in curve. A configured
    // name that is not found is no error, whereas a file that is found but cannot be opened is.
    if (!s.set.table_name.empty()) found.reset(QEngFindFile(s.set.table_name.c_str(), "", nullptr));
    if (!found) found.reset(QEngFindFile("sharp.dat", "", nullptr));
    if (found) {
        const SmallFile text = read_small_file_checked(found.get());
        if (text.fault == SmallFile::Fault::open)
            return fail(st, msg::file_open, -1, "%s: Can't open sharp data file\n", op_name);
        read_table(text.bytes, s.table);
    } else {
        SharpBuiltinTable(s.table.data());
    }
    f.banner("/* Edge Analysis                        */\n");
    st->processPoint = process;
    return 1;
}

}  // namespace

extern const QEngFuncDesc sharp_descriptor =
    opkit::Describe("sharp", "QEngSharp", QEngSharp)
        .args(sharp_args)
        .color_spaces(sharp_spaces)
        .bit_depths(sharp_depths)
        .outputs(0)
        .synchronous(false)
        .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL)
        .about("estimates the relative sharpness of an image", "file://${QE_RELEASE}/doc/xml/qeng/sharp.xml")
        .categories(sharp_categories);

}  // namespace imgforge::enhance

extern "C" IMGFORGE_API int QEngSharp(QEngArgv argv, QEngState** state) {
    using namespace imgforge::enhance;
    return imgforge::opkit::run_plain_op<SharpOp>(state, op_name, process,
                                                  [&](SharpOp& op) { return init(op, argv); });
}
