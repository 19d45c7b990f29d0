// Data maps: checking a caller's grid, the per-axis split tables (node index and scaled
// fraction of every 8-bit input), first-order and mixed difference tables, a result cache
// keyed by the low five bits of each input, and the tetrahedral, simplex and trilinear
// interpolations over them. Grids of whole numbers keep their values and differences as
// 16-bit records instead, which the AVX2 and AVX-512 tetrahedral kernels read several
// pixels at a time, giving the scalar walk's bytes. Standard node positions come from
// QEngDatamapGetNodes.
//
// Exports QEngDatamapInit, QEngDatamapInterpTet, QEngDatamapInterpTet4,
// QEngDatamapInterpTri, QEngDatamapEnd, QEngDatamapGetNodes.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/colour/datamap_kernels.h"
#include "core/memory.h"
#include "ipshared/i_vector.h"
#include "qeng_datamap.h"
#include "qeng_messages.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

struct QEngDatamapWork {
    int n = 0;
    int inputs = 0;
    int outputs = 0;
    int shift = 0;       // log2(256/n) for powers of two, -256/n otherwise
    int index_bits = 0;  // 2 log2(n) for powers of two, -n otherwise
    double c = 0;        // fraction scale 16384/n
    double inv_c = 0;
    struct Split {
        int32_t index;
        double fraction;  // times c
    };
    std::array<std::array<Split, 256>, 4> split{};
    // Differences to the next node along each axis, outputs per node, over a grid of n+1
    // nodes per axis: a walk may step onto the layer past the last, whose differences are 0.
    std::array<std::vector<double>, 4> diff;
    std::vector<double> dxy, dxz, dyz, dxyz;  // trilinear, over the n-node grid
    // Node values over the same (n+1)-node grid as the differences, so one offset finds
    // both (three inputs with difference tables only).
    std::vector<double> flat;
    std::array<std::int32_t, 256 * 3> offset{};  // node index times the axis's grid stride
    std::array<std::int32_t, 3> stride{};
    // The same node values and differences as 16-bit integers, when every one is a whole
    // number in range (as the byte-valued tables of quickchangespace are): per node of the
    // (n+1)-node grid a record of four entries of one value per output, the node values
    // and the differences along each axis, so that one 8-byte read at an entry brings a
    // corner's values for every output (and beyond them words of no use, hence the four
    // words of padding at the end). The vector kernels read these; converted back to
    // doubles they are the very values of flat and diff. Positions count 16-bit words.
    std::vector<std::int16_t> packed;
    std::array<std::int32_t, 256 * 3> record{};  // node index times the axis's stride
    std::array<std::uint8_t, 256 * 3> node_at{};  // the node index alone (byte-permute lookups)
    std::array<double, 256 * 3> frac{};         // the split fractions, one table per axis
    // By ordering code (f0 > f1) * 4 + (f1 > f2) * 2 + (f0 > f2): the axes walked first,
    // second and third, and where their differences lie past the base node's record.
    std::array<std::int32_t, 8> axis_a{}, axis_b{}, axis_e{}, word_a{}, word_b{}, word_e{};
    std::array<std::int32_t, 3> step_words{};  // one node along each axis
    struct Slot {
        std::uint32_t key;  // filled flag and the three inputs; 0 when empty
        unsigned char out[4];
    };
    // Made on the first scalar walk that wants it: the vector kernels do not use it.
    std::vector<Slot> cache;
    bool cache_wanted = false;
};

namespace imgforge::colour {
namespace {

using Work = QEngDatamapWork;

constexpr int cache_slots = 65537;

// Built-in node positions of mappings 0 and 3 (as integers 0..255).
const unsigned char m0_4[3][4] = {{0, 119, 187, 255}, {0, 128, 188, 255}, {0, 128, 184, 255}};
const unsigned char m0_5[3][5] = {{0, 68, 119, 187, 255}, {0, 88, 128, 188, 255}, {0, 88, 128, 184, 255}};
const unsigned char m0_8[3][8] = {{0, 51, 85, 119, 153, 187, 221, 255},
                                  {0, 68, 98, 128, 158, 188, 218, 255},
                                  {0, 72, 100, 128, 156, 184, 226, 255}};
const unsigned char m0_9[3][9] = {{0, 34, 51, 85, 119, 153, 187, 221, 255},
                                  {0, 38, 68, 98, 128, 158, 188, 218, 255},
                                  {0, 34, 72, 100, 128, 156, 184, 226, 255}};
const unsigned char m0_16_0[16] = {0, 17, 34, 51, 68, 85, 102, 119, 136, 153, 170, 187, 204, 221, 238, 255};
const unsigned char m0_16_1[16] = {0, 38, 53, 68, 83, 98, 113, 128, 143, 158, 173, 188, 203, 218, 237, 255};
const unsigned char m0_17_0[17] = {0, 17, 34, 51, 68, 85, 102, 119, 136, 145, 160, 175, 190, 205, 220, 235, 255};
const unsigned char m0_17_1[17] = {0, 23, 38, 53, 68, 83, 98, 113, 128, 143, 158, 173, 188, 203, 218, 237, 255};
const unsigned char m0_32_0[32] = {0, 5, 8, 17, 25, 34, 42, 51, 59, 68, 76, 85, 93, 102, 110, 119,
                                   127, 136, 144, 153, 161, 170, 178, 187, 195, 204, 212, 221, 229, 238, 246, 255};
const unsigned char m0_32_1[32] = {0, 14, 22, 38, 45, 53, 60, 68, 76, 83, 91, 98, 106, 113, 121, 128,
                                   136, 143, 151, 158, 166, 173, 181, 188, 196, 203, 211, 218, 226, 237, 245, 255};
const unsigned char m0_33_0[33] = {0, 5, 8, 17, 25, 34, 42, 51, 59, 68, 76, 85, 93, 102, 110, 119, 127,
                                   133, 139, 146, 153, 161, 170, 178, 187, 195, 204, 212, 221, 229, 238, 246, 255};
const unsigned char m0_33_1[33] = {0, 14, 22, 30, 38, 45, 53, 60, 68, 76, 83, 91, 98, 106, 113, 121, 128,
                                   136, 143, 151, 158, 166, 173, 181, 188, 196, 203, 211, 218, 226, 237, 245, 255};
const unsigned char m3_4[3][4] = {{0, 119, 246, 255}, {0, 128, 188, 255}, {0, 128, 210, 255}};
const unsigned char m3_5[3][5] = {{0, 68, 119, 246, 255}, {0, 68, 119, 187, 255}, {0, 68, 119, 210, 255}};
const unsigned char m3_8[3][8] = {{0, 51, 85, 119, 153, 187, 246, 255},
                                  {0, 51, 85, 119, 153, 187, 221, 255},
                                  {0, 51, 85, 119, 153, 187, 210, 255}};
const unsigned char m3_9[3][9] = {{0, 34, 51, 85, 119, 153, 187, 246, 255},
                                  {0, 34, 51, 85, 119, 153, 187, 221, 255},
                                  {0, 34, 51, 85, 119, 153, 187, 210, 255}};
const unsigned char m3_16[3][16] = {
    {0, 17, 34, 51, 68, 85, 102, 119, 136, 153, 170, 187, 204, 221, 246, 255},
    {0, 17, 34, 51, 68, 85, 102, 119, 136, 153, 170, 187, 204, 221, 238, 255},
    {0, 17, 34, 51, 68, 85, 102, 119, 136, 153, 170, 187, 210, 221, 246, 255}};
const unsigned char m3_17_0[17] = {0, 17, 34, 51, 68, 85, 102, 119, 136, 145, 160, 175, 190, 205, 220, 246, 255};
const unsigned char m3_17_2[17] = {0, 17, 34, 51, 68, 85, 102, 119, 136, 145, 160, 175, 190, 205, 210, 246, 255};
const unsigned char m3_32_0[32] = {0, 5, 8, 17, 25, 34, 42, 51, 59, 68, 76, 85, 93, 102, 110, 119,
                                   127, 136, 144, 153, 161, 170, 178, 187, 195, 204, 212, 221, 229, 238, 246, 255};
const unsigned char m3_32_2[32] = {0, 5, 8, 17, 25, 34, 42, 51, 59, 68, 76, 85, 93, 102, 110, 119,
                                   127, 136, 144, 153, 161, 170, 178, 187, 195, 210, 212, 221, 229, 238, 246, 255};
const unsigned char m3_33_0[33] = {0, 5, 8, 17, 25, 34, 42, 51, 59, 68, 76, 85, 93, 102, 110, 119, 127,
                                   133, 139, 146, 153, 161, 170, 178, 187, 195, 204, 212, 221, 229, 238, 246, 255};
const unsigned char m3_33_2[33] = {0, 5, 8, 17, 25, 34, 42, 51, 59, 68, 76, 85, 93, 102, 110, 119, 127,
                                   133, 139, 146, 153, 161, 170, 178, 187, 195, 210, 212, 221, 229, 238, 246, 255};

// The built-in positions of mapping 0 or 3 for axis 0..2, or null for another count.
const unsigned char* builtin_nodes(int mapping, int n, int axis) {
    if (mapping == 0) {
        switch (n) {
            case 4: return m0_4[axis];
            case 5: return m0_5[axis];
            case 8: return m0_8[axis];
            case 9: return m0_9[axis];
            case 16: return axis == 0 ? m0_16_0 : m0_16_1;
            case 17: return axis == 0 ? m0_17_0 : m0_17_1;
            case 32: return axis == 0 ? m0_32_0 : m0_32_1;
            case 33: return axis == 0 ? m0_33_0 : m0_33_1;
            default: return nullptr;
        }
    }
    switch (n) {
        case 4: return m3_4[axis];
        case 5: return m3_5[axis];
        case 8: return m3_8[axis];
        case 9: return m3_9[axis];
        case 16: return m3_16[axis];
        case 17: return axis == 2 ? m3_17_2 : m3_17_0;
        case 32: return axis == 2 ? m3_32_2 : m3_32_0;
        case 33: return axis == 2 ? m3_33_2 : m3_33_0;
        default: return nullptr;
    }
}

bool power_of_two(int n) { return n == 2 || n == 4 || n == 8 || n == 16 || n == 32; }
bool odd_size(int n) { return n == 3 || n == 5 || n == 9 || n == 17 || n == 33; }

int log2i(int v) {
    int r = 0;
    while ((1 << (r + 1)) <= v) ++r;
    return r;
}

double mapped(int kind, double x) {
    switch (kind) {
        case 1: return x;
        case 2: return std::sqrt(x);
        case 3: return std::cbrt(x);
        case 4: return x < 1.0 / 255 ? 1.0 : x > 1 ? 0.0 : -std::log10(x) * 0.37037037037037035;
        case 5: {
            const double f = x > 0.008856 ? std::cbrt(x) : 7.787 * x + 0.13793103448275862;
            return (116 * f - 16) * 0.01;
        }
        case 6:
        case 7: {
            const double e = kind == 6 ? 0.5 : 1.0 / 3;
            return x > 0.5 ? (1 + std::pow(2 * x - 1, e)) / 2 : 0.5 - std::pow(1 - 2 * x, e) / 2;
        }
        default: return 0;
    }
}

bool check_args(QEngDatamap& dm) {
    const char* who = "__checkinputargs";
    bool ok = true;
    if (dm.clip) {
        dm.clip = 0;
        QEngError("%s:Warning option clipLUTdata not yet implemented\n", who);
        ok = false;
    }
    if (dm.inputs == 4 && dm.noDiffs) {
        dm.noDiffs = 0;
        QEngError("%s: cannot use no diffs option for 4 input table\n", who);
        ok = false;
    }
    if (dm.inputs == 4 && !dm.noCache) {
        dm.noCache = 1;
        QEngError("%s: cannot use hash option with 4 input table\n", who);
    }
    if (dm.inputs != 3 && dm.inputs != 4) {
        QEngError("%s: Error input lut dims must be 3  or 4\n", who);
        return false;
    }
    if (dm.inputs == 4 && dm.trilinear) {
        dm.trilinear = 0;
        QEngError("%s: cannot use trilinear interpolation with 4 input table\n", who);
    }
    if (dm.outputs < 1 || dm.outputs > 4) {
        QEngError("%s: Error output lut dims = %d \n", who, dm.outputs);
        ok = false;
    }
    for (int a = 0; a < dm.inputs; ++a) {
        const int n = dm.nodes[a];
        if (n <= 0 || n > 33) {
            QEngError("%s: Error invalid lut size = %d \n", who, n);
            ok = false;
        } else if (dm.positions[a] == nullptr) {
            QEngError("%s: Error lut input map with nodes spacings is NULL \n", who);
            ok = false;
        } else if (n != dm.nodes[0]) {
            QEngError("%s: Error- for implementation lutsizes must be equal\n", who);
            ok = false;
        } else {
            // A fraction divides by the gap to the next node: equal or falling positions
            // would divide by zero or turn the walk around.
            for (int j = 0; j + 1 < n; ++j)
                if (!(dm.positions[a][j] < dm.positions[a][j + 1])) {
                    QEngError("%s: Error node positions of input %d do not increase\n", who, a);
                    ok = false;
                    break;
                }
        }
    }
    if (dm.table == nullptr) {
        QEngError("%s: Error color look-up table is NULL \n", who);
        ok = false;
    } else if (ok) {
        long long count = 1;
        for (int a = 0; a < dm.inputs; ++a) count *= dm.nodes[0];
        for (long long k = 0; k < count; ++k)
            if (dm.table[k] == nullptr) {
                QEngError("%s: Error color look-up table is NULL \n", who);
                ok = false;
                break;
            }
    }
    if (!QEngValidColor(dm.inSpace)) {
        QEngError("%s: Error lut in space = %d is not valid colorname \n", who, dm.inSpace);
        ok = false;
    }
    if (!QEngValidColor(dm.outSpace)) {
        QEngError("%s: Error lut outSpace = %d is not valid colorname \n", who, dm.outSpace);
        ok = false;
    }
    return ok;
}

bool build_splits(const QEngDatamap& dm, Work& w) {
    const char* who = "__calcinmapbitsplit ";
    const int n = w.n;
    if (dm.mapping < 0 || dm.mapping > 7) {
        QEngError("%s: Error unknown node mapping type %d\n", who, dm.mapping);
        return false;
    }
    for (int a = 0; a < dm.inputs; ++a) {
        const double* p = dm.positions[a];
        for (int v = 0; v < 256; ++v) {
            int i = 0;
            if (dm.mapping == 0) {
                while (i + 1 < n && p[i + 1] + 0.1275 < v) ++i;
            } else {
                const double t = mapped(dm.mapping, v / 255.0);
                if (w.shift > 0)
                    i = int(t * (n - 1) * (256.0 / n)) >> w.shift;
                else
                    i = int(t * (n - 1));
            }
            if (i < 0 || i >= n) {
                QEngError("%s: Error Index exceeds table size: %d >  %d\n", who, i, n);
                return false;
            }
            // At the last node there is no next one; its fraction is measured against the
            // position table's closing entry, as the positions define it.
            const double gap = p[i + 1] - p[i];
            const double f = gap != 0 ? (v - p[i]) / gap : 0;
            w.split[std::size_t(a)][std::size_t(v)] = {i, f * w.c};
        }
    }
    return true;
}

void build_diffs(const QEngDatamap& dm, Work& w) {
    const int n = w.n, k = w.inputs, outs = w.outputs;
    const int m = n + 1;
    long long big = 1;
    for (int a = 0; a < k; ++a) big *= m;
    for (int a = 0; a < k; ++a) w.diff[std::size_t(a)].assign(std::size_t(big * outs), 0.0);
    std::array<int, 4> idx{};
    long long nodes = 1;
    for (int a = 0; a < k; ++a) nodes *= n;
    for (long long node = 0; node < nodes; ++node) {
        long long rest = node;
        for (int a = k - 1; a >= 0; --a) {
            idx[std::size_t(a)] = int(rest % n);
            rest /= n;
        }
        long long big_index = 0;
        for (int a = 0; a < k; ++a) big_index = big_index * m + idx[std::size_t(a)];
        long long stride = 1;
        for (int a = k - 1; a >= 0; --a) {
            if (idx[std::size_t(a)] + 1 < n) {
                const double* here = dm.table[node];
                const double* next = dm.table[node + stride];
                for (int j = 0; j < outs; ++j)
                    w.diff[std::size_t(a)][std::size_t(big_index * outs + j)] = next[j] - here[j];
            }
            stride *= n;
        }
    }
}

void build_mixed(const QEngDatamap& dm, Work& w) {
    const int n = w.n, outs = w.outputs;
    const std::size_t size = std::size_t(n) * n * n * std::size_t(outs);
    w.dxy.assign(size, 0.0);
    w.dxz.assign(size, 0.0);
    w.dyz.assign(size, 0.0);
    w.dxyz.assign(size, 0.0);
    auto at = [&](int i, int j, int l) { return dm.table[(i * n + j) * n + l]; };
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            for (int l = 0; l < n; ++l) {
                const std::size_t base = std::size_t((i * n + j) * n + l) * std::size_t(outs);
                const bool x1 = i + 1 < n, y1 = j + 1 < n, z1 = l + 1 < n;
                for (int o = 0; o < outs; ++o) {
                    const double c000 = at(i, j, l)[o];
                    if (x1 && y1)
                        w.dxy[base + std::size_t(o)] =
                            at(i + 1, j + 1, l)[o] - at(i + 1, j, l)[o] - at(i, j + 1, l)[o] + c000;
                    if (x1 && z1)
                        w.dxz[base + std::size_t(o)] =
                            at(i + 1, j, l + 1)[o] - at(i + 1, j, l)[o] - at(i, j, l + 1)[o] + c000;
                    if (y1 && z1)
                        w.dyz[base + std::size_t(o)] =
                            at(i, j + 1, l + 1)[o] - at(i, j + 1, l)[o] - at(i, j, l + 1)[o] + c000;
                    if (x1 && y1 && z1)
                        w.dxyz[base + std::size_t(o)] =
                            at(i + 1, j + 1, l + 1)[o] - at(i + 1, j + 1, l)[o] -
                            at(i + 1, j, l + 1)[o] - at(i, j + 1, l + 1)[o] + at(i + 1, j, l)[o] +
                            at(i, j + 1, l)[o] + at(i, j, l + 1)[o] - c000;
                }
            }
}

void build_flat(const QEngDatamap& dm, Work& w) {
    const int n = w.n, m = n + 1, outs = w.outputs;
    w.flat.assign(std::size_t(m) * m * m * std::size_t(outs), 0.0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            for (int l = 0; l < n; ++l)
                for (int o = 0; o < outs; ++o)
                    w.flat[std::size_t(((i * m + j) * m + l) * outs + o)] = dm.table[(i * n + j) * n + l][o];
    w.stride = {m * m * outs, m * outs, outs};
    for (int a = 0; a < 3; ++a)
        for (int v = 0; v < 256; ++v)
            w.offset[std::size_t(a * 256 + v)] = w.split[std::size_t(a)][std::size_t(v)].index * w.stride[std::size_t(a)];
}

// The walk order of each ordering code, as interp_tet_fast picks it.
constexpr int walk_order[8][3] = {{2, 1, 0}, {1, 0, 2}, {1, 2, 0}, {1, 0, 2},
                                  {2, 0, 1}, {0, 2, 1}, {0, 1, 2}, {0, 1, 2}};

bool whole16(double v, std::int16_t& out) {
    if (!(v >= -32768 && v <= 32767)) return false;
    out = std::int16_t(v);
    const double back = out;
    return std::memcmp(&back, &v, sizeof v) == 0;  // not -0, not a fraction
}

// The 16-bit records straight from the node table, when the node values and differences
// all fit; otherwise none. Each difference is the subtraction build_diffs makes, and the
// layer past the last node holds zeros, as in flat and diff.
bool build_packed(const QEngDatamap& dm, Work& w) {
    const int n = w.n, m = n + 1, outs = w.outputs;
    const std::size_t entry = std::size_t(outs), record = 4 * entry;
    std::vector<std::int16_t> packed(std::size_t(m) * m * m * record + 4, 0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            for (int l = 0; l < n; ++l) {
                const int idx[3] = {i, j, l};
                const long long node = (i * n + j) * n + l;
                const long long stride[3] = {(long long)n * n, n, 1};
                std::int16_t* r = packed.data() + std::size_t((i * m + j) * m + l) * record;
                const double* here = dm.table[node];
                for (int o = 0; o < outs; ++o) {
                    if (!whole16(here[o], r[o])) return false;
                    for (int a = 0; a < 3; ++a)
                        if (idx[a] + 1 < n &&
                            !whole16(dm.table[node + stride[a]][o] - here[o], r[std::size_t(1 + a) * entry + std::size_t(o)]))
                            return false;
                }
            }
    const std::int32_t step[3] = {m * m * 4 * outs, m * 4 * outs, 4 * outs};
    w.step_words = {step[0], step[1], step[2]};
    for (int a = 0; a < 3; ++a)
        for (int v = 0; v < 256; ++v) {
            const auto& sp = w.split[std::size_t(a)][std::size_t(v)];
            w.record[std::size_t(a * 256 + v)] = sp.index * step[a];
            w.node_at[std::size_t(a * 256 + v)] = std::uint8_t(sp.index);
            w.frac[std::size_t(a * 256 + v)] = sp.fraction;
        }
    for (int code = 0; code < 8; ++code) {
        const int a = walk_order[code][0], b = walk_order[code][1], e = walk_order[code][2];
        w.axis_a[std::size_t(code)] = a;
        w.axis_b[std::size_t(code)] = b;
        w.axis_e[std::size_t(code)] = e;
        w.word_a[std::size_t(code)] = (1 + a) * outs;
        w.word_b[std::size_t(code)] = step[a] + (1 + b) * outs;
        w.word_e[std::size_t(code)] = step[a] + step[b] + (1 + e) * outs;
    }
    w.packed = std::move(packed);
    return true;
}

// The result cache, made when first wanted; none if there is no memory for it.
Work::Slot* result_cache(Work& w) {
    if (w.cache.empty() && w.cache_wanted) {
        w.cache_wanted = false;
        try {
            w.cache.assign(cache_slots, Work::Slot{});
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    return w.cache.empty() ? nullptr : w.cache.data();
}

// Clamped before the conversion: a map file's values may lie far outside a code's range
// (or be no number at all), and an int cannot hold every double.
unsigned char to_code(double v) {
    if (!(v >= 0)) return 0;
    if (v >= 255.5) return 255;
    return (unsigned char)int(v + 0.5);
}

// Axes ordered by fraction, largest first; an earlier axis goes first only when its
// fraction is strictly greater.
template <int K>
void order_axes(const double* f, int* order) {
    for (int a = 0; a < K; ++a) order[a] = K - 1 - a;  // later axes first on ties
    std::stable_sort(order, order + K, [f](int a, int b) { return f[a] > f[b]; });
}

// The difference along axis a at grid position idx, from the tables or the node table.
template <int K>
double difference(const QEngDatamap& dm, const Work& w, int a, const int* idx, int j) {
    const int n = w.n;
    if (!dm.noDiffs) {
        long long big = 0;
        for (int b = 0; b < K; ++b) big = big * (n + 1) + idx[b];
        return w.diff[std::size_t(a)][std::size_t(big * w.outputs + j)];
    }
    // Past the last layer along any axis there is no next node: the difference is 0.
    for (int b = 0; b < K; ++b)
        if (idx[b] >= n) return 0;
    if (idx[a] + 1 >= n) return 0;
    long long node = 0, stride = 1;
    for (int b = 0; b < K; ++b) node = node * n + idx[b];
    for (int b = K - 1; b > a; --b) stride *= n;
    return dm.table[node + stride][j] - dm.table[node][j];
}

// Three inputs with difference tables: the common case, without the general walk.
void interp_tet_fast(int pixels, const unsigned char* const* in, unsigned char* const* out,
                     Work& w) {
    const int outs = w.outputs;
    const double c = w.c;
    const double* flat = w.flat.data();
    const double* d[3] = {w.diff[0].data(), w.diff[1].data(), w.diff[2].data()};
    const auto& sp0 = w.split[0];
    const auto& sp1 = w.split[1];
    const auto& sp2 = w.split[2];
    const std::int32_t* off = w.offset.data();
    Work::Slot* cache = result_cache(w);
    const unsigned char *in0 = in[0], *in1 = in[1], *in2 = in[2];
    for (int p = 0; p < pixels; ++p) {
        const unsigned s0 = in0[p], s1 = in1[p], s2 = in2[p];
        const std::uint32_t key = 0x80000000u | (s0 << 16) | (s1 << 8) | s2;
        Work::Slot* slot = nullptr;
        if (cache != nullptr) {
            slot = &cache[((s0 & 31) << 10) | ((s1 & 31) << 5) | (s2 & 31)];
            if (slot->key == key) {
                for (int j = 0; j < outs; ++j) out[j][p] = slot->out[j];
                continue;
            }
        }
        const double f0 = sp0[s0].fraction, f1 = sp1[s1].fraction, f2 = sp2[s2].fraction;
        const std::int32_t base = off[s0] + off[256 + s1] + off[512 + s2];
        // Largest fraction first; an earlier axis goes first only when strictly larger.
        int a, b, e;
        if (f0 > f1) {
            if (f1 > f2) { a = 0; b = 1; e = 2; }
            else if (f0 > f2) { a = 0; b = 2; e = 1; }
            else { a = 2; b = 0; e = 1; }
        } else {
            if (f0 > f2) { a = 1; b = 0; e = 2; }
            else if (f1 > f2) { a = 1; b = 2; e = 0; }
            else { a = 2; b = 1; e = 0; }
        }
        const double f[3] = {f0, f1, f2};
        const std::int32_t p1 = base + w.stride[std::size_t(a)];
        const std::int32_t p2 = p1 + w.stride[std::size_t(b)];
        unsigned char r[4] = {0, 0, 0, 0};
        for (int j = 0; j < outs; ++j) {
            double sum = f[a] * d[a][base + j];
            sum += f[b] * d[b][p1 + j];
            sum += f[e] * d[e][p2 + j];
            r[j] = to_code(flat[base + j] + sum / c);
            out[j][p] = r[j];
        }
        if (slot != nullptr) {
            slot->key = key;
            std::copy(r, r + 4, slot->out);
        }
    }
}

// The same walk over the 16-bit records: the values converted back are those of flat and
// diff, so every expression rounds as there. Sample p of a plane is at p x its step.
void interp_tet_records(int pixels, const unsigned char* const* in, unsigned char* const* out, Work& w,
                        std::size_t in_step = 1, std::size_t out_step = 1) {
    const int outs = w.outputs;
    const double c = w.c;
    const std::int16_t* rec = w.packed.data();
    const std::int32_t* roff = w.record.data();
    const double* frac = w.frac.data();
    const std::int32_t* words = w.step_words.data();
    const std::size_t entry = std::size_t(outs);
    Work::Slot* cache = result_cache(w);
    const unsigned char *in0 = in[0], *in1 = in[1], *in2 = in[2];
    for (int p = 0; p < pixels; ++p) {
        const std::size_t ip = std::size_t(p) * in_step, op = std::size_t(p) * out_step;
        const unsigned s0 = in0[ip], s1 = in1[ip], s2 = in2[ip];
        const std::uint32_t key = 0x80000000u | (s0 << 16) | (s1 << 8) | s2;
        Work::Slot* slot = nullptr;
        if (cache != nullptr) {
            slot = &cache[((s0 & 31) << 10) | ((s1 & 31) << 5) | (s2 & 31)];
            if (slot->key == key) {
                for (int j = 0; j < outs; ++j) out[j][op] = slot->out[j];
                continue;
            }
        }
        const double f[3] = {frac[s0], frac[256 + s1], frac[512 + s2]};
        const int code = (f[0] > f[1]) * 4 + (f[1] > f[2]) * 2 + (f[0] > f[2]);
        const int a = walk_order[code][0], b = walk_order[code][1], e = walk_order[code][2];
        const std::size_t base = std::size_t(roff[s0] + roff[256 + s1] + roff[512 + s2]);
        const std::size_t p1 = base + std::size_t(words[a]), p2 = p1 + std::size_t(words[b]);
        unsigned char r[4] = {0, 0, 0, 0};
        for (int j = 0; j < outs; ++j) {
            double sum = f[a] * double(rec[base + std::size_t(1 + a) * entry + std::size_t(j)]);
            sum += f[b] * double(rec[p1 + std::size_t(1 + b) * entry + std::size_t(j)]);
            sum += f[e] * double(rec[p2 + std::size_t(1 + e) * entry + std::size_t(j)]);
            r[j] = to_code(double(rec[base + std::size_t(j)]) + sum / c);
            out[j][op] = r[j];
        }
        if (slot != nullptr) {
            slot->key = key;
            std::copy(r, r + 4, slot->out);
        }
    }
}

#if defined(__x86_64__)
#define IMGF_DATAMAP_VECTOR 1
// The vector kernels over the 16-bit records: several pixels a step, each output by the
// scalar walk's expressions in its order (three products summed left to right, divided by
// c, added to the node value, then 0.5 added and cut), no fused multiply-adds (the file is
// built without contraction), and the same tetrahedron, chosen by masks. They skip the
// result cache: a cached result is the computed one.

// Byte shuffles between planes and pixel-interleaved samples. Split: byte k of the result is
// sample `part` of pixel k among `parts`-sample pixels held from byte `from` on (16 bytes).
// Join: byte k of `parts`-sample pixels from planes laid in 16-byte sources, `span` bytes of
// each plane, plane q in source q / per and at (q % per) x span within it.
struct Mask {
    char v[16];
};
constexpr Mask split_mask(int parts, int part, int from) {
    Mask m{};
    for (int k = 0; k < 16; ++k) {
        const int at = k * parts + part - from;
        m.v[k] = at >= 0 && at < 16 ? char(at) : char(0x80);
    }
    return m;
}
constexpr Mask join_mask(int parts, int span, int per, int source, int first) {
    Mask m{};
    for (int k = 0; k < 16; ++k) {
        const int byte = first + k, pixel = byte / parts, plane = byte % parts;
        m.v[k] = plane / per == source ? char((plane % per) * span + pixel) : char(0x80);
    }
    return m;
}

__attribute__((target("avx2"))) inline __m128i shuffle(__m128i v, const Mask& m) {
    return _mm_shuffle_epi8(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(m.v)));
}

// Eight pixels of three samples (24 bytes) to three planes of eight bytes.
__attribute__((target("avx2"))) inline void split8(const unsigned char* src, __m128i* c) {
    static constexpr Mask lo[3] = {split_mask(3, 0, 0), split_mask(3, 1, 0), split_mask(3, 2, 0)};
    static constexpr Mask hi[3] = {split_mask(3, 0, 16), split_mask(3, 1, 16), split_mask(3, 2, 16)};
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + 16));
    for (int q = 0; q < 3; ++q) c[q] = _mm_or_si128(shuffle(a, lo[q]), shuffle(b, hi[q]));
}

// Four pixels of three samples (12 bytes) to three planes of four bytes.
__attribute__((target("avx2"))) inline void split4(const unsigned char* src, __m128i* c) {
    static constexpr Mask m[3] = {split_mask(3, 0, 0), split_mask(3, 1, 0), split_mask(3, 2, 0)};
    int last;
    std::memcpy(&last, src + 8, 4);
    const __m128i a = _mm_insert_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src)), last, 2);
    for (int q = 0; q < 3; ++q) c[q] = shuffle(a, m[q]);
}

// Outs planes of eight bytes (low halves of r) to eight pixel-interleaved pixels.
template <int Outs>
__attribute__((target("avx2"))) inline void join8(const __m128i* r, unsigned char* dst) {
    if constexpr (Outs == 1) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), r[0]);
    } else if constexpr (Outs == 2) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi8(r[0], r[1]));
    } else if constexpr (Outs == 3) {
        static constexpr Mask m[4] = {join_mask(3, 8, 2, 0, 0), join_mask(3, 8, 2, 1, 0), join_mask(3, 8, 2, 0, 16),
                                      join_mask(3, 8, 2, 1, 16)};
        const __m128i a = _mm_unpacklo_epi64(r[0], r[1]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_or_si128(shuffle(a, m[0]), shuffle(r[2], m[1])));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 16), _mm_or_si128(shuffle(a, m[2]), shuffle(r[2], m[3])));
    } else {
        const __m128i x = _mm_unpacklo_epi8(r[0], r[1]), y = _mm_unpacklo_epi8(r[2], r[3]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi16(x, y));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), _mm_unpackhi_epi16(x, y));
    }
}

// Outs planes of four bytes (low words of r) to four pixel-interleaved pixels.
template <int Outs>
__attribute__((target("avx2"))) inline void join4(const __m128i* r, unsigned char* dst) {
    if constexpr (Outs == 1) {
        const int v = _mm_cvtsi128_si32(r[0]);
        std::memcpy(dst, &v, 4);
    } else if constexpr (Outs == 2) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi8(r[0], r[1]));
    } else if constexpr (Outs == 3) {
        static constexpr Mask m[2] = {join_mask(3, 4, 2, 0, 0), join_mask(3, 4, 2, 1, 0)};
        const __m128i v = _mm_or_si128(shuffle(_mm_unpacklo_epi32(r[0], r[1]), m[0]), shuffle(r[2], m[1]));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), v);
        const int last = _mm_extract_epi32(v, 2);
        std::memcpy(dst + 8, &last, 4);
    } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                         _mm_unpacklo_epi16(_mm_unpacklo_epi8(r[0], r[1]), _mm_unpacklo_epi8(r[2], r[3])));
    }
}

// GCC's gather and AVX-512 intrinsics pass an undefined vector as the unused merge source.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// AVX-512 (F and BW): eight pixels a step.
template <int J>
__attribute__((target("avx2,avx512f,avx512bw,avx512vbmi"))) inline __m512d word512(__m512i t) {
    return _mm512_cvtepi32_pd(_mm256_cvtepi16_epi32(_mm512_extracti32x4_epi32(t, J)));
}

template <int J>
__attribute__((target("avx2,avx512f,avx512bw,avx512vbmi"))) inline __m128i output_avx512(
    __m512i tf, __m512i ta, __m512i tb, __m512i te, __m512d fa, __m512d fb, __m512d fe, __m512d c) {
    __m512d sum = _mm512_mul_pd(fa, word512<J>(ta));
    sum = _mm512_add_pd(sum, _mm512_mul_pd(fb, word512<J>(tb)));
    sum = _mm512_add_pd(sum, _mm512_mul_pd(fe, word512<J>(te)));
    const __m512d v = _mm512_add_pd(word512<J>(tf), _mm512_div_pd(sum, c));
    __m256i i = _mm512_cvttpd_epi32(_mm512_add_pd(v, _mm512_set1_pd(0.5)));  // out of range: INT_MIN
    i = _mm256_min_epi32(_mm256_max_epi32(i, _mm256_setzero_si256()), _mm256_set1_epi32(255));
    return _mm512_cvtepi32_epi8(_mm512_zextsi256_si512(i));  // eight bytes
}

// Each walk step's fraction, picked by its axis.
__attribute__((target("avx2,avx512f,avx512bw,avx512vbmi"))) inline __m512d pick512(__m512i code, __m512i axes, __m512d f0,
                                                                         __m512d f1, __m512d f2) {
    const __m512i axis = _mm512_permutexvar_epi64(code, axes);
    const __mmask8 is0 = _mm512_cmpeq_epi64_mask(axis, _mm512_setzero_si512());
    const __mmask8 is1 = _mm512_cmpeq_epi64_mask(axis, _mm512_set1_epi64(1));
    return _mm512_mask_blend_pd(is0, _mm512_mask_blend_pd(is1, f2, f1), f0);
}

__attribute__((target("avx2,avx512f"))) inline __m512i table512(const std::array<std::int32_t, 8>& t) {
    return _mm512_cvtepi32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.data())));
}

// The node index of eight inputs (the low bytes of v) from an axis's 256-entry table t[4],
// by byte permutes, times the axis's step.
__attribute__((target("avx2,avx512f,avx512bw,avx512vbmi"))) inline __m256i node_offsets(const __m512i* t, __m128i v,
                                                                                      __m256i step) {
    const __m512i i = _mm512_zextsi128_si512(v);
    const __m512i low = _mm512_permutex2var_epi8(t[0], i, t[1]), high = _mm512_permutex2var_epi8(t[2], i, t[3]);
    const __m512i node = _mm512_mask_blend_epi8(_mm512_movepi8_mask(i), low, high);
    return _mm256_mullo_epi32(_mm256_cvtepu8_epi32(_mm512_castsi512_si128(node)), step);
}

// Pixel: in[0] and out[0] hold pixel-interleaved samples (three, and Outs, a pixel).
template <int Outs, bool Pixel>
__attribute__((target("avx2,avx512f,avx512bw,avx512vbmi"))) int tet_avx512(int pixels, const unsigned char* const* in,
                                                                unsigned char* const* out, const Work& w) {
    const std::int16_t* rec = w.packed.data();
    const double* frac = w.frac.data();
    const __m512d c = _mm512_set1_pd(w.c);
    const __m512i code_table_a = table512(w.axis_a), code_table_b = table512(w.axis_b), code_table_e = table512(w.axis_e);
    const __m512i words_a = table512(w.word_a), words_b = table512(w.word_b), words_e = table512(w.word_e);
    // Word L * 4 + j of the eight gathered entries to word j * 8 + L: output j's words in
    // the j-th 128-bit quarter, pixel order.
    alignas(64) std::int16_t perm[32];
    for (int j = 0; j < 4; ++j)
        for (int l = 0; l < 8; ++l) perm[j * 8 + l] = std::int16_t(l * 4 + j);
    const __m512i transpose = _mm512_load_si512(perm);
    const __m512i one = _mm512_set1_epi64(1), two = _mm512_set1_epi64(2), four = _mm512_set1_epi64(4);
    __m512i nodes[3][4];
    for (int a = 0; a < 3; ++a)
        for (int q = 0; q < 4; ++q) nodes[a][q] = _mm512_loadu_si512(w.node_at.data() + a * 256 + q * 64);
    const __m256i step0 = _mm256_set1_epi32(w.step_words[0]), step1 = _mm256_set1_epi32(w.step_words[1]),
                  step2 = _mm256_set1_epi32(w.step_words[2]);
    const unsigned char *in0 = in[0], *in1 = in[1], *in2 = in[2];
    int p = 0;
    for (; p + 8 <= pixels; p += 8) {
        __m128i bytes[3];
        if constexpr (Pixel) {
            split8(in0 + std::size_t(p) * 3, bytes);
        } else {
            bytes[0] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in0 + p));
            bytes[1] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in1 + p));
            bytes[2] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in2 + p));
        }
        const __m256i s0 = _mm256_cvtepu8_epi32(bytes[0]);
        const __m256i s1 = _mm256_cvtepu8_epi32(bytes[1]);
        const __m256i s2 = _mm256_cvtepu8_epi32(bytes[2]);
        const __m512d f0 = _mm512_i32gather_pd(s0, frac, 8);
        const __m512d f1 = _mm512_i32gather_pd(s1, frac + 256, 8);
        const __m512d f2 = _mm512_i32gather_pd(s2, frac + 512, 8);
        const __m256i base32 =
            _mm256_add_epi32(_mm256_add_epi32(node_offsets(nodes[0], bytes[0], step0), node_offsets(nodes[1], bytes[1], step1)),
                             node_offsets(nodes[2], bytes[2], step2));
        const __mmask8 m01 = _mm512_cmp_pd_mask(f0, f1, _CMP_GT_OQ);
        const __mmask8 m12 = _mm512_cmp_pd_mask(f1, f2, _CMP_GT_OQ);
        const __mmask8 m02 = _mm512_cmp_pd_mask(f0, f2, _CMP_GT_OQ);
        const __m512i code = _mm512_or_epi64(_mm512_or_epi64(_mm512_maskz_mov_epi64(m01, four), _mm512_maskz_mov_epi64(m12, two)),
                                             _mm512_maskz_mov_epi64(m02, one));
        const __m512i base = _mm512_cvtepi32_epi64(base32);
        const __m512i gf = _mm512_i64gather_epi64(base, rec, 2);
        const __m512i ga = _mm512_i64gather_epi64(_mm512_add_epi64(base, _mm512_permutexvar_epi64(code, words_a)), rec, 2);
        const __m512i gb = _mm512_i64gather_epi64(_mm512_add_epi64(base, _mm512_permutexvar_epi64(code, words_b)), rec, 2);
        const __m512i ge = _mm512_i64gather_epi64(_mm512_add_epi64(base, _mm512_permutexvar_epi64(code, words_e)), rec, 2);
        const __m512d fa = pick512(code, code_table_a, f0, f1, f2);
        const __m512d fb = pick512(code, code_table_b, f0, f1, f2);
        const __m512d fe = pick512(code, code_table_e, f0, f1, f2);
        const __m512i tf = _mm512_permutexvar_epi16(transpose, gf);
        const __m512i ta = _mm512_permutexvar_epi16(transpose, ga);
        const __m512i tb = _mm512_permutexvar_epi16(transpose, gb);
        const __m512i te = _mm512_permutexvar_epi16(transpose, ge);
        __m128i r[4];
        r[0] = output_avx512<0>(tf, ta, tb, te, fa, fb, fe, c);
        if constexpr (Outs > 1) r[1] = output_avx512<1>(tf, ta, tb, te, fa, fb, fe, c);
        if constexpr (Outs > 2) r[2] = output_avx512<2>(tf, ta, tb, te, fa, fb, fe, c);
        if constexpr (Outs > 3) r[3] = output_avx512<3>(tf, ta, tb, te, fa, fb, fe, c);
        if constexpr (Pixel)
            join8<Outs>(r, out[0] + std::size_t(p) * Outs);
        else
            for (int j = 0; j < Outs; ++j) _mm_storel_epi64(reinterpret_cast<__m128i*>(out[j] + p), r[j]);
    }
    return p;
}

// AVX2: four pixels a step.
template <int J>
__attribute__((target("avx2"))) inline __m256d word256(__m256i g) {
    // Word J of each 8-byte entry to the top half of a 32-bit lane, then down with its sign.
    const char lo = char(2 * J), hi = char(2 * J + 1), z = char(0x80);
    const __m256i pick = _mm256_setr_epi8(z, z, lo, hi, z, z, char(8 + lo), char(8 + hi), z, z, z, z, z, z, z, z,
                                          z, z, lo, hi, z, z, char(8 + lo), char(8 + hi), z, z, z, z, z, z, z, z);
    const __m256i words = _mm256_srai_epi32(_mm256_shuffle_epi8(g, pick), 16);
    return _mm256_cvtepi32_pd(_mm256_castsi256_si128(_mm256_permute4x64_epi64(words, 0x08)));
}

template <int J>
__attribute__((target("avx2"))) inline __m128i output_avx2(__m256i gf, __m256i ga, __m256i gb, __m256i ge, __m256d fa,
                                                           __m256d fb, __m256d fe, __m256d c) {
    __m256d sum = _mm256_mul_pd(fa, word256<J>(ga));
    sum = _mm256_add_pd(sum, _mm256_mul_pd(fb, word256<J>(gb)));
    sum = _mm256_add_pd(sum, _mm256_mul_pd(fe, word256<J>(ge)));
    const __m256d v = _mm256_add_pd(word256<J>(gf), _mm256_div_pd(sum, c));
    __m128i i = _mm256_cvttpd_epi32(_mm256_add_pd(v, _mm256_set1_pd(0.5)));  // out of range: INT_MIN
    i = _mm_min_epi32(_mm_max_epi32(i, _mm_setzero_si128()), _mm_set1_epi32(255));
    return _mm_packus_epi16(_mm_packus_epi32(i, i), i);  // four bytes
}

__attribute__((target("avx2"))) inline __m256i table256(const std::array<std::int32_t, 8>& t) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.data()));
}

__attribute__((target("avx2"))) inline __m128i load4(const unsigned char* s) {
    int v;
    std::memcpy(&v, s, 4);
    return _mm_cvtepu8_epi32(_mm_cvtsi32_si128(v));
}

// Entries of an 8-entry table by the four codes (code holds them in its low 128 bits).
__attribute__((target("avx2"))) inline __m128i by_code256(__m256i table, __m256i code) {
    return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(table, code));
}

__attribute__((target("avx2"))) inline __m256d pick256(__m256i code, __m256i axes, __m256d f0, __m256d f1, __m256d f2) {
    const __m128i axis = by_code256(axes, code);
    const __m256d is0 = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_cmpeq_epi32(axis, _mm_setzero_si128())));
    const __m256d is1 = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_cmpeq_epi32(axis, _mm_set1_epi32(1))));
    return _mm256_blendv_pd(_mm256_blendv_pd(f2, f1, is1), f0, is0);
}

template <int Outs, bool Pixel>
__attribute__((target("avx2"))) int tet_avx2(int pixels, const unsigned char* const* in, unsigned char* const* out,
                                             const Work& w) {
    const std::int16_t* rec = w.packed.data();
    const int* roff = w.record.data();
    const double* frac = w.frac.data();
    const __m256d c = _mm256_set1_pd(w.c);
    const __m256i axes_a = table256(w.axis_a), axes_b = table256(w.axis_b), axes_e = table256(w.axis_e);
    const __m256i words_a = table256(w.word_a), words_b = table256(w.word_b), words_e = table256(w.word_e);
    const __m256i one = _mm256_set1_epi64x(1), two = _mm256_set1_epi64x(2), four = _mm256_set1_epi64x(4);
    const __m256i low_halves = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    const unsigned char *in0 = in[0], *in1 = in[1], *in2 = in[2];
    int p = 0;
    for (; p + 4 <= pixels; p += 4) {
        __m128i s0, s1, s2;
        if constexpr (Pixel) {
            __m128i bytes[3];
            split4(in0 + std::size_t(p) * 3, bytes);
            s0 = _mm_cvtepu8_epi32(bytes[0]);
            s1 = _mm_cvtepu8_epi32(bytes[1]);
            s2 = _mm_cvtepu8_epi32(bytes[2]);
        } else {
            s0 = load4(in0 + p);
            s1 = load4(in1 + p);
            s2 = load4(in2 + p);
        }
        const __m256d f0 = _mm256_i32gather_pd(frac, s0, 8);
        const __m256d f1 = _mm256_i32gather_pd(frac + 256, s1, 8);
        const __m256d f2 = _mm256_i32gather_pd(frac + 512, s2, 8);
        const __m128i base = _mm_add_epi32(_mm_add_epi32(_mm_i32gather_epi32(roff, s0, 4), _mm_i32gather_epi32(roff + 256, s1, 4)),
                                           _mm_i32gather_epi32(roff + 512, s2, 4));
        const __m256i m01 = _mm256_castpd_si256(_mm256_cmp_pd(f0, f1, _CMP_GT_OQ));
        const __m256i m12 = _mm256_castpd_si256(_mm256_cmp_pd(f1, f2, _CMP_GT_OQ));
        const __m256i m02 = _mm256_castpd_si256(_mm256_cmp_pd(f0, f2, _CMP_GT_OQ));
        const __m256i code64 = _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(m01, four), _mm256_and_si256(m12, two)),
                                               _mm256_and_si256(m02, one));
        const __m256i code = _mm256_permutevar8x32_epi32(code64, low_halves);  // 32-bit, twice
        const auto* words = reinterpret_cast<const long long*>(rec);  // read at 16-bit steps
        const __m256i gf = _mm256_i32gather_epi64(words, base, 2);
        const __m256i ga = _mm256_i32gather_epi64(words, _mm_add_epi32(base, by_code256(words_a, code)), 2);
        const __m256i gb = _mm256_i32gather_epi64(words, _mm_add_epi32(base, by_code256(words_b, code)), 2);
        const __m256i ge = _mm256_i32gather_epi64(words, _mm_add_epi32(base, by_code256(words_e, code)), 2);
        const __m256d fa = pick256(code, axes_a, f0, f1, f2);
        const __m256d fb = pick256(code, axes_b, f0, f1, f2);
        const __m256d fe = pick256(code, axes_e, f0, f1, f2);
        __m128i r[4];
        r[0] = output_avx2<0>(gf, ga, gb, ge, fa, fb, fe, c);
        if constexpr (Outs > 1) r[1] = output_avx2<1>(gf, ga, gb, ge, fa, fb, fe, c);
        if constexpr (Outs > 2) r[2] = output_avx2<2>(gf, ga, gb, ge, fa, fb, fe, c);
        if constexpr (Outs > 3) r[3] = output_avx2<3>(gf, ga, gb, ge, fa, fb, fe, c);
        if constexpr (Pixel) {
            join4<Outs>(r, out[0] + std::size_t(p) * Outs);
        } else {
            for (int j = 0; j < Outs; ++j) {
                const int v = _mm_cvtsi128_si32(r[j]);
                std::memcpy(out[j] + p, &v, 4);
            }
        }
    }
    return p;
}

#pragma GCC diagnostic pop

using TetVector = int (*)(int, const unsigned char* const*, unsigned char* const*, const Work&);

TetVector vector_kernel(TetKernel k, int outs, bool pixel) {
    static constexpr TetVector wide[2][4] = {{tet_avx512<1, false>, tet_avx512<2, false>, tet_avx512<3, false>, tet_avx512<4, false>},
                                             {tet_avx512<1, true>, tet_avx512<2, true>, tet_avx512<3, true>, tet_avx512<4, true>}};
    static constexpr TetVector narrow[2][4] = {{tet_avx2<1, false>, tet_avx2<2, false>, tet_avx2<3, false>, tet_avx2<4, false>},
                                               {tet_avx2<1, true>, tet_avx2<2, true>, tet_avx2<3, true>, tet_avx2<4, true>}};
    if (outs < 1 || outs > 4) return nullptr;
    switch (k) {
        case TetKernel::avx512: return wide[pixel][outs - 1];
        case TetKernel::avx2: return narrow[pixel][outs - 1];
        case TetKernel::doubles:
        case TetKernel::records: break;
    }
    return nullptr;
}
#endif

bool kernel_usable(TetKernel k) {
    using convpipe::ip::KernelUnit;
    const KernelUnit unit = convpipe::ip::kernel_unit();
    switch (k) {
        case TetKernel::doubles:
        case TetKernel::records: return true;
        case TetKernel::avx2: return unit != KernelUnit::scalar;
        case TetKernel::avx512: return unit == KernelUnit::avx512;
    }
    return false;
}

// Three inputs with difference tables by the given kernel: the vector ones over as many
// whole steps as there are, the scalar walk over the rest. The double tables of a data
// map with records are made here when first asked for; false without memory for them.
bool interp_tet_by(int pixels, const unsigned char* const* in, unsigned char* const* out, QEngDatamap& dm,
                   TetKernel k) {
    Work& w = *dm.work;
    if (k == TetKernel::doubles || w.packed.empty()) {
        if (w.flat.empty()) {
            try {
                build_diffs(dm, w);
                build_flat(dm, w);
            } catch (const std::bad_alloc&) {
                w.flat.clear();
                return false;
            }
        }
        interp_tet_fast(pixels, in, out, w);
        return true;
    }
    int done = 0;
#ifdef IMGF_DATAMAP_VECTOR
    if (const TetVector f = vector_kernel(k, w.outputs, false)) done = f(pixels, in, out, w);
#endif
    if (done == pixels) return true;
    const unsigned char* rest_in[3] = {in[0] + done, in[1] + done, in[2] + done};
    unsigned char* rest_out[4] = {};
    for (int j = 0; j < w.outputs; ++j) rest_out[j] = out[j] + done;
    interp_tet_records(pixels - done, rest_in, rest_out, w);
    return true;
}

// The same over pixel-interleaved lines (three samples a pixel in, the outputs a pixel
// out), for a data map with records and a kernel over them.
void interp_tet_pixels_by(int pixels, const unsigned char* in, unsigned char* out, Work& w, TetKernel k) {
    const std::size_t outs = std::size_t(w.outputs);
    int done = 0;
#ifdef IMGF_DATAMAP_VECTOR
    const unsigned char* const planes_in[3] = {in, nullptr, nullptr};
    unsigned char* const planes_out[4] = {out, nullptr, nullptr, nullptr};
    if (const TetVector f = vector_kernel(k, w.outputs, true)) done = f(pixels, planes_in, planes_out, w);
#endif
    if (done == pixels) return;
    const unsigned char* at = in + std::size_t(done) * 3;
    unsigned char* to = out + std::size_t(done) * outs;
    const unsigned char* rest_in[3] = {at, at + 1, at + 2};
    unsigned char* rest_out[4] = {to, to + 1, to + 2, to + 3};
    interp_tet_records(pixels - done, rest_in, rest_out, w, 3, outs);
}

TetKernel chosen_kernel() {
    using convpipe::ip::KernelUnit;
    switch (convpipe::ip::kernel_unit()) {
        case KernelUnit::avx512: return TetKernel::avx512;
        case KernelUnit::avx2: return TetKernel::avx2;
        case KernelUnit::scalar: break;
    }
    return TetKernel::records;
}

template <int K>
void interp_simplex(int pixels, const unsigned char* const* in, unsigned char* const* out,
                    QEngDatamap& dm) {
    Work& w = *dm.work;
    const int n = w.n, outs = w.outputs;
    Work::Slot* const cache = K == 3 ? result_cache(w) : nullptr;
    const bool cached = cache != nullptr;
    for (int p = 0; p < pixels; ++p) {
        unsigned char s[K];
        for (int a = 0; a < K; ++a) s[a] = in[a][p];
        Work::Slot* slot = nullptr;
        const std::uint32_t key = 0x80000000u | (unsigned(s[0]) << 16) | (unsigned(s[1]) << 8) | s[K - 1];
        if (cached) {
            slot = &cache[std::size_t((s[0] & 31) * 1024 + (s[1] & 31) * 32 + (s[K - 1] & 31))];
            if (slot->key == key) {
                for (int j = 0; j < outs; ++j) out[j][p] = slot->out[j];
                continue;
            }
        }
        int idx[K];
        double f[K];
        long long base = 0;
        for (int a = 0; a < K; ++a) {
            const auto& sp = w.split[std::size_t(a)][s[a]];
            idx[a] = sp.index;
            f[a] = sp.fraction;
            base = base * n + sp.index;
        }
        int order[K];
        order_axes<K>(f, order);
        double sum[4] = {0, 0, 0, 0};
        int pos[K];
        std::copy(idx, idx + K, pos);
        for (int step = 0; step < K; ++step) {
            const int a = order[step];
            for (int j = 0; j < outs; ++j) sum[j] += f[a] * difference<K>(dm, w, a, pos, j);
            ++pos[a];
        }
        const double* node = dm.table[base];
        unsigned char r[4] = {0, 0, 0, 0};
        for (int j = 0; j < outs; ++j) {
            r[j] = to_code(node[j] + sum[j] / w.c);
            out[j][p] = r[j];
        }
        if (slot != nullptr) {
            slot->key = key;
            std::copy(r, r + 4, slot->out);
        }
    }
}

}  // namespace
}  // namespace imgforge::colour

namespace imgforge::colour {

bool datamap_kernel_usable(TetKernel k) { return kernel_usable(k); }

bool datamap_has_records(const QEngDatamap& dm) { return dm.work != nullptr && !dm.work->packed.empty(); }

int datamap_interp_tet_by(int pixels, const unsigned char* const* in, unsigned char* const* out, QEngDatamap& dm,
                          TetKernel k) {
    if (dm.work == nullptr || in == nullptr || out == nullptr || pixels < 0 || dm.work->inputs != 3 ||
        (dm.work->packed.empty() && dm.work->flat.empty()) || !kernel_usable(k))
        return 0;
    return interp_tet_by(pixels, in, out, dm, k) ? 1 : 0;
}

int datamap_interp_tet_pixels(int pixels, const unsigned char* in, unsigned char* out, QEngDatamap& dm) {
    static const TetKernel kernel = chosen_kernel();
    return datamap_interp_tet_pixels_by(pixels, in, out, dm, kernel);
}

int datamap_interp_tet_pixels_by(int pixels, const unsigned char* in, unsigned char* out, QEngDatamap& dm,
                                 TetKernel k) {
    if (dm.work == nullptr || in == nullptr || out == nullptr || pixels < 0 || dm.work->inputs != 3 ||
        dm.work->packed.empty() || k == TetKernel::doubles || !kernel_usable(k))
        return 0;
    interp_tet_pixels_by(pixels, in, out, *dm.work, k);
    return 1;
}

}  // namespace imgforge::colour

using namespace imgforge;
using namespace imgforge::colour;

extern "C" {

int QEngDatamapInit(QEngDatamap* dm) {
    const char* who = "QEngfastmapInit";
    if (dm == nullptr) {
        QEngError("%s: Error fastmap struct NULL", who);
        return 0;
    }
    try {
        std::unique_ptr<Work> w = std::make_unique<Work>();
        if (!check_args(*dm)) {
            QEngError("%s: Error parsing args in DATAMAP struct", who);
            return 0;
        }
        w->n = dm->nodes[0];
        w->inputs = dm->inputs;
        w->outputs = dm->outputs;
        if (power_of_two(w->n)) {
            w->shift = log2i(256 / w->n);
            w->index_bits = 2 * log2i(w->n);
        } else if (odd_size(w->n)) {
            w->shift = -256 / w->n;
            w->index_bits = -w->n;
        } else {
            QEngError("%s: unknown size (%2d) for shift indexing\n", "__calcshiftscaleparams", w->n);
            QEngError("%s: Error in calcshiftscaleparams", who);
            return 0;
        }
        w->c = 16384.0 / w->n;
        w->inv_c = 1 / w->c;
        if (!build_splits(*dm, *w)) {
            QEngError("%s: Error in __calcinmapbitsplit", who);
            QEngDatamapEnd(dm);
            return 0;
        }
        // Three inputs take the 16-bit records where the values allow, and the double
        // tables only otherwise (or for the trilinear walk, which reads them).
        if (!dm->noDiffs && !(w->inputs == 3 && !dm->trilinear && build_packed(*dm, *w))) {
            build_diffs(*dm, *w);
            if (dm->trilinear) build_mixed(*dm, *w);
            if (w->inputs == 3) build_flat(*dm, *w);
        }
        w->cache_wanted = !dm->noCache && !dm->trilinear;
        std::unique_ptr<Work> old(dm->work);  // initialised twice: only the newest tables stay
        dm->work = w.release();
        return 1;
    } catch (const std::bad_alloc&) {
        QEngError(" %s: Cannot alloc space for hash table\n", who);
        return 0;
    }
}

int QEngDatamapInterpTet(int pixels, const unsigned char* const* in, unsigned char* const* out,
                         QEngDatamap* dm) {
    if (dm == nullptr || dm->work == nullptr || in == nullptr || out == nullptr || pixels < 0 ||
        dm->work->inputs != 3)
        return 0;
    static const TetKernel kernel = chosen_kernel();
    if (dm->work->packed.empty() && dm->work->flat.empty())
        interp_simplex<3>(pixels, in, out, *dm);
    else if (!interp_tet_by(pixels, in, out, *dm, kernel))
        return 0;
    return 1;
}

int QEngDatamapInterpTet4(int pixels, const unsigned char* const* in, unsigned char* const* out,
                          QEngDatamap* dm) {
    if (dm == nullptr || dm->work == nullptr || in == nullptr || out == nullptr || pixels < 0 ||
        dm->work->inputs != 4)
        return 0;
    if (dm->noDiffs) {
        QEngError("%s: cannot do nodiffs with 4 inputs\n", "QEngDatamapInterpTet4");
        return 0;
    }
    if (!dm->noCache) {
        QEngError("%s: cannot use hash table with 4 inputs\n", "QEngDatamapInterpTet4");
        return 0;
    }
    interp_simplex<4>(pixels, in, out, *dm);
    return 1;
}

int QEngDatamapInterpTri(int pixels, const unsigned char* const* in, unsigned char* const* out,
                         QEngDatamap* dm) {
    if (dm == nullptr || dm->work == nullptr || in == nullptr || out == nullptr || pixels < 0 ||
        dm->work->inputs != 3 || dm->work->dxy.empty())
        return 0;
    const Work& w = *dm->work;
    const int n = w.n, outs = w.outputs, m = n + 1;
    for (int p = 0; p < pixels; ++p) {
        int idx[3];
        long long f[3];
        for (int a = 0; a < 3; ++a) {
            const auto& sp = w.split[std::size_t(a)][in[a][p]];
            idx[a] = sp.index;
            f[a] = (long long)sp.fraction;
        }
        const long long w01 = (long long)(double(f[0] * f[1]) * w.inv_c);
        const long long w02 = (long long)(double(f[0] * f[2]) * w.inv_c);
        const long long w12 = (long long)(double(f[1] * f[2]) * w.inv_c);
        const long long w012 = (long long)(double(f[0] * f[1] * f[2]) * w.inv_c * w.inv_c);
        const long long base = (idx[0] * n + idx[1]) * n + idx[2];
        const long long big = (idx[0] * m + idx[1]) * m + idx[2];
        const double* node = dm->table[base];
        for (int j = 0; j < outs; ++j) {
            const std::size_t d = std::size_t(big * outs + j);
            const std::size_t x = std::size_t(base * outs + j);
            const double s = f[0] * w.diff[0][d] + f[1] * w.diff[1][d] + f[2] * w.diff[2][d] +
                             w01 * w.dxy[x] + w02 * w.dxz[x] + w12 * w.dyz[x] + w012 * w.dxyz[x];
            out[j][p] = to_code(node[j] + s / w.c);
        }
    }
    return 1;
}

int QEngDatamapEnd(QEngDatamap* dm) {
    if (dm == nullptr) return 0;
    if (dm->table != nullptr) {
        if (dm->inputs >= 3 && dm->inputs <= 4 && dm->nodes[0] >= 1 && dm->nodes[0] <= 33) {
            long long count = 1;
            for (int a = 0; a < dm->inputs; ++a) count *= dm->nodes[0];
            for (long long k = 0; k < count; ++k) qeng_internal_free(dm->table[k]);
        }
        qeng_internal_free(dm->table);
        dm->table = nullptr;
    }
    for (double*& p : dm->positions) {
        qeng_internal_free(p);
        p = nullptr;
    }
    std::unique_ptr<Work> work(dm->work);
    dm->work = nullptr;
    return 1;
}

double* QEngDatamapGetNodes(int mapping, int count, int axis) {
    const char* who = "QEngDatamapGetNodes";
    if (count < 2 || count > 33) {
        QEngError("%s:Error size = %d; size must be >= 2 && <= 33  \n", who, count);
        return nullptr;
    }
    if (axis < 0 || axis > 3) {
        QEngError("%s:Error Unknown Value for index = %d\n", who, axis);
        return nullptr;
    }
    if (mapping < 0 || mapping > 3) {
        QEngError("%s:Error Unknown Value for mapping = %d\n", who, mapping);
        QEngError(" Currently only mapping types = 0 ,1 ,2 or 3 implemented \n");
        return nullptr;
    }
    const unsigned char* table = nullptr;
    if (mapping == 0 || mapping == 3) {
        // The fourth axis takes the first axis's positions.
        table = builtin_nodes(mapping, count, axis == 3 ? 0 : axis);
        if (table == nullptr) {
            QEngError("%s:Error lutsize = %d\n", who, count);
            QEngError("For mapping = %d lutsize must be 4,5,8,9,16,17,32 or 33\n", mapping);
            return nullptr;
        }
    }
    auto* p = static_cast<double*>(qeng_internal_calloc(std::size_t(count) + 1, sizeof(double)));
    if (p == nullptr) {
        QEngError("%s:Error allocating nodes\n", who);
        return nullptr;
    }
    for (int j = 0; j < count; ++j) {
        const double t = double(j) / (count - 1);
        p[j] = table != nullptr ? table[j] : mapping == 1 ? j * 255.0 / (count - 1) : t * t * 255;
    }
    return p;
}

}  // extern "C"
