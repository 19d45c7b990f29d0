// Edge analysis: the strongest local step of the grey plane turned into a sharpening factor.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <strings.h>
#include <memory>

#include "core/messages.h"
#include "core/platform/files.h"
#include "enhance/aie_analysis.h"
#include "qeng_env.h"
#include "qeng_memory.h"

namespace imgforge::enhance {
namespace {

const char* const banner = "/****************************************/\n";

// Deleter for text owned by the engine: a path from QEngFindFile goes back through
// qeng_internal_free, not delete. unique_ptr skips the call for a null pointer.
struct EngineText {
    void operator()(char* p) const { qeng_internal_free(p); }
};
using FoundPath = std::unique_ptr<char, EngineText>;

// "count, then count pairs of index and value"; pairs outside 0..255 are ignored.
void read_sharp_table(const std::string& text, std::array<double, 256>& table) {
    // -1 marks an entry the file never set; Edge::analyse tests for exactly that value and falls
    // back to a factor of 1.0.
    table.fill(-1.0);
    std::vector<std::string> tokens;
    for (std::size_t i = 0; i < text.size();) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        const std::size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i > start) tokens.push_back(text.substr(start, i - start));
    }
    int count = 0;
    if (tokens.empty() || !scan_int(tokens[0].c_str(), count)) return;
    // The second bound guards against a count larger than the pairs present: five tokens hold two
    // pairs, so k = 2 stops the loop whatever the count says.
    for (std::size_t k = 0; k < std::size_t(count > 0 ? count : 0) && 2 * k + 2 < tokens.size(); ++k) {
        int index = 0;
        double value = 0;
        // A malformed pair ends the reading but keeps the entries already set.
        if (!scan_int(tokens[2 * k + 1].c_str(), index) || !scan_real(tokens[2 * k + 2].c_str(), value)) return;
        if (index >= 0 && index <= 255) table[std::size_t(index)] = value;
    }
}

}  // namespace

std::array<double, 256> builtin_sharp_table() {
    std::array<double, 256> t{};
    t[0] = 3.75;
    // The alternating steps drop 0.025 every two entries, so 220 steps take off 2.75 and the ramp
    // arrives at about 1.0, level with the flat part from 221 on.
    for (int i = 1; i <= 220; ++i) t[std::size_t(i)] = t[std::size_t(i - 1)] - ((i - 1) % 2 == 0 ? 0.012 : 0.013);
    for (int i = 221; i < 256; ++i) t[std::size_t(i)] = 1.0;
    return t;
}

// Compares each inner pixel of the line above with its right neighbour and the three pixels under
// it, which covers horizontal, vertical and both diagonal steps without taking a pair twice.
// Leaving out the first and last columns as centres keeps x - 1 and x + 1 inside the row.
void Edge::take_row(const Row& row, const Switches& on) {
    // No step between bytes exceeds 255: once one has, the lines after cannot change it.
    if (!on.edge || row.prev_grey == nullptr || row.width < 3 || steepest >= 255) return;
    const std::uint8_t *up = row.prev_grey, *cur = row.grey;
    const std::uint8_t *mu = row.prev_mask, *mc = row.mask;
    int best = steepest;
    const int end = row.width - 1;
    if (mc == nullptr) {
        // Each neighbour on its own pass: plain loops the compiler vectorises.
        auto steepest_of = [&](const std::uint8_t* q, int shift) {
            int m = 0;
            for (int x = 1; x < end; ++x) m = std::max(m, std::abs(int(up[x]) - int(q[x + shift])));
            return m;
        };
        best = std::max({best, steepest_of(cur, 0), steepest_of(cur, 1), steepest_of(up, 1), steepest_of(cur, -1)});
    } else {
        for (int x = 1; x < end; ++x) {
            // Both ends of a step must have mask value 255, so the border of a masked area adds no
            // step. A row with a mask must therefore come with prev_mask as well.
            if (mu[x] != 255) continue;
            const int p = up[x];
            if (mc[x] == 255) best = std::max(best, std::abs(p - cur[x]));
            if (mc[x + 1] == 255) best = std::max(best, std::abs(p - cur[x + 1]));
            if (mu[x + 1] == 255) best = std::max(best, std::abs(p - up[x + 1]));
            if (mc[x - 1] == 255) best = std::max(best, std::abs(p - cur[x - 1]));
        }
    }
    steepest = best;
}

bool Edge::init(const ParamSets& p, const Switches& on, const LoadNames& load, AieError& err) {
    factor = 1.0;
    lut_offset = p.integer("sharp_lut_offset", 0, 0, 2147483647);
    min_define = p.integer("sharp_min_define", 100, 0, 255);
    max_define = p.integer("sharp_max_define", 255, 0, 255);
    multiplier = p.real("sharp_multiplier", 1.0);
    offset = p.real("sharp_offset", 0.0);
    min_edge = p.real("sharp_min_edge", 1.0);
    max_edge = p.real("sharp_max_edge", 3.0);
    const std::string named = p.word("sharp_table", nullptr);
    const std::string mode = p.word("sharp_mode", "asymmetric");
    symmetry = strcasecmp(mode.c_str(), "symmetric") == 0 ? "symmetric" : "asymmetric";
    phantom = p.integer("sharp_phantom", 1, 0, 1) == 1 ? "phantom" : "normal";

    FoundPath path;
    // Search order: the named table, then sharp.dat, then the built-in ramp. A name that isn't
    // found falls through without an error; a file that is found but can't be opened fails init.
    if (p.has("sharp_table")) path.reset(QEngFindFile(named.c_str(), "", nullptr));
    if (!path) path.reset(QEngFindFile("sharp.dat", "", nullptr));
    if (path) {
        const SmallFile text = read_small_file_checked(path.get());
        if (text.fault == SmallFile::Fault::open) {
            err.text = msg_text(msg::file_open, "AIEInfo: Can't open sharp data file\n");
            return false;
        }
        read_sharp_table(text.bytes, table);
    } else {
        table = builtin_sharp_table();
    }
    if (on.edge && !load.edge.empty()) {
        override_on = true;
        override_value = read_override_value(load.edge.c_str());
    }
    return true;
}

void Edge::analyse(const Switches& on, const AieLog& log) {
    log("%s", banner);
    log(on.edge ? "/* Edge Analysis                        */\n" : "/* Edge Analysis Disabled               */\n");
    log("%s", banner);
    if (!on.edge) return;
    index = steepest;
    log("Edge factor index = %d\n", index);
    if (lut_offset != 0) {
        log("Offsetting index by %d\n", lut_offset);
        // Widened because lut_offset may be as large as 2147483647, which could overflow int once
        // index is added. Index 200 with offset 100 gives 300 and is held at 255.
        const long long moved = (long long)index + lut_offset;
        index = moved > 255 ? 255 : moved < 0 ? 0 : int(moved);
    }
    // Outside the defined range the lookup moves one entry towards it, not to its bound: with
    // min_define 100, index 40 reads entry 41. index itself keeps its value.
    const int at = index < min_define ? index + 1 : index > max_define ? index - 1 : index;
    factor = table[std::size_t(at < 0 ? 0 : at > 255 ? 255 : at)];
    log("Edge factor = %.4lf\n", factor);
    // Tested before the multiplier and offset, which would turn the -1 mark into an ordinary
    // number.
    if (factor == -1.0) {
        log("Bad edge factor, setting to 1.0\n");
        factor = 1.0;
    }
    if (multiplier != 1.0) {
        log("Multiplying edge factor by %.4lf\n", multiplier);
        factor *= multiplier;
    }
    if (offset != 0.0) {
        log("Adding offset %.4lf to edge factor\n", offset);
        factor += offset;
    }
    // The limits come after scaling and offset: 2.0 with multiplier 1.5 and offset 0.5 becomes 3.5
    // and is cut to the default maximum of 3.0.
    if (factor < min_edge) {
        log("edge_factor too low, setting to %.4lf\n", min_edge);
        factor = min_edge;
    } else if (factor > max_edge) {
        log("Edge factor too high, setting to %.4lf\n", max_edge);
        factor = max_edge;
    }
    // Applied last, so the override isn't held to min_edge and max_edge.
    if (override_on) {
        factor = override_value;
        log("Overriding edge setting, new edge factor = %.4lf\n", factor);
    }
}

}  // namespace imgforge::enhance
