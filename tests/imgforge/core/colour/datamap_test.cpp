// Data maps: every allowed node count, mapping kind and position table, with and without
// difference tables and cache, by tetrahedral, simplex and trilinear interpolation,
// against the NumPy model in colour_judge.py exactly; Little CMS's tetrahedral CLUT of the
// same grid within one code value; the refusals of initialisation and node positions.
#include <gtest/gtest.h>

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/colour/datamap_kernels.h"
#include "judge.h"
#include "qeng_datamap.h"
#include "qeng_memory.h"

namespace {

using colour_test::Json;

// Holds a data map for one test and releases its tables through QEngDatamapEnd on every way out,
// after a refused initialisation as well. The input count must match the allocated grid again by
// then, or nodes would be missed.
struct Grid {
    QEngDatamap dm{};
    ~Grid() { QEngDatamapEnd(&dm); }
};

// A data map of n nodes per axis with values from f(node, output), positions of the given
// mapping (or linear ones for counts without a built-in table).
template <class F>
void fill(QEngDatamap& dm, int inputs, int outputs, int n, int mapping, int positions, F f) {
    dm.inputs = inputs;
    dm.outputs = outputs;
    dm.mapping = mapping;
    dm.inSpace = QENG_COLOR_RGB_LINEAR;
    dm.outSpace = QENG_COLOR_CMYK_LINEAR;
    // The node count is n to the power of inputs: 125 for 5 nodes on three axes, 35937 for 33.
    long long count = 1;
    for (int a = 0; a < inputs; ++a) {
        dm.nodes[a] = n;
        dm.positions[a] = QEngDatamapGetNodes(positions, n, a);
        count *= n;
    }
    // The pointer table and the value array of each node come from qeng_internal_calloc because
    // the map takes them over and QEngDatamapEnd releases them. Node k counts with axis 0 slowest,
    // so with 5 nodes on three axes k = 25 is the first node of the second layer along axis 0.
    dm.table = static_cast<double**>(qeng_internal_calloc(std::size_t(count), sizeof(double*)));
    for (long long k = 0; k < count; ++k) {
        dm.table[k] = static_cast<double*>(qeng_internal_calloc(std::size_t(outputs), sizeof(double)));
        for (int j = 0; j < outputs; ++j) dm.table[k][j] = f(k, j);
    }
}

// Writes the grid for the model to recompute from. Taking nodes[0] for every axis is enough, since
// initialisation refuses maps whose node counts differ and this runs after it.
void grid_json(Json& j, const QEngDatamap& dm) {
    long long count = 1;
    for (int a = 0; a < dm.inputs; ++a) count *= dm.nodes[0];
    j.key("n").num(dm.nodes[0]).key("inputs").num(dm.inputs).key("outputs").num(dm.outputs);
    j.key("mapping").num(dm.mapping).key("positions").open('[');
    // A positions array has one slot beyond its n nodes, and that slot is written as well.
    for (int a = 0; a < dm.inputs; ++a) j.nums(dm.positions[a], dm.positions[a] + dm.nodes[0] + 1);
    j.close(']').key("table").open('[');
    for (long long k = 0; k < count; ++k) j.nums(dm.table[k], dm.table[k] + dm.outputs);
    j.close(']');
}

// Pixels: the corners, every value on the diagonal, colours repeated and colours that share
// a cache slot (equal modulo 32), then random ones.
std::vector<std::vector<unsigned char>> pixels(int inputs, int count, std::mt19937& rng) {
    std::vector<std::vector<unsigned char>> planes(static_cast<std::size_t>(inputs));
    std::uniform_int_distribution<int> u(0, 255);
    // Takes four values but stores only the first inputs of them, so the same colour lists serve
    // maps with three and with four inputs.
    auto add = [&](std::vector<int> v) {
        for (int a = 0; a < inputs; ++a) planes[std::size_t(a)].push_back((unsigned char)v[std::size_t(a)]);
    };
    // Bit a of c chooses 0 or 255 on axis a: c = 5 gives (255, 0, 255) for three inputs.
    for (int c = 0; c < (1 << inputs); ++c) {
        std::vector<int> v;
        for (int a = 0; a < inputs; ++a) v.push_back((c >> a) & 1 ? 255 : 0);
        add(v);
    }
    // Greys in steps of 5, 52 of them, ending exactly at 255. The white added next therefore
    // repeats the previous pixel, which a cache can answer without interpolating.
    for (int v = 0; v < 256; v += 5) add({v, v, v, v});
    add({255, 255, 255, 255});
    add({128, 128, 64, 9});  // equal fractions on two axes
    // Each round goes from the first colour to the second and back, so the shared slot changes
    // hands twice, and the next round then starts with a colour just seen. A cache that compared
    // only the slot would return the first colour's output for the second.
    for (int r = 0; r < 4; ++r) {
        add({10, 200, 37, 5});
        add({42, 232, 5, 5});   // 10+32, 200+32, 37-32: the same slot
        add({10, 200, 37, 5});
    }
    // Draws inside braces are evaluated from left to right, so a seed gives the same pixels with
    // any compiler.
    for (int i = 0; i < count; ++i) add({u(rng), u(rng), u(rng), u(rng)});
    return planes;
}

std::vector<std::vector<unsigned char>> run(QEngDatamap& dm, const std::vector<std::vector<unsigned char>>& in,
                                            int kind) {
    // Runs the pixels through one interpolator and returns one plane per output. It always passes
    // four pointers each way; input axes the map lacks stay null, and the spare output planes are
    // cut off at the end.
    const int n = int(in[0].size());
    std::vector<std::vector<unsigned char>> out(4, std::vector<unsigned char>(std::size_t(n), 0));
    const unsigned char* ip[4] = {};
    unsigned char* op[4] = {};
    for (std::size_t a = 0; a < in.size(); ++a) ip[a] = in[a].data();
    for (int j = 0; j < 4; ++j) op[j] = out[std::size_t(j)].data();
    // Feed in pieces so the cache carries over between calls.
    for (int at = 0; at < n; at += 97) {
        const int len = std::min(97, n - at);
        const unsigned char* ipa[4] = {};
        unsigned char* opa[4] = {};
        for (int a = 0; a < 4; ++a) {
            // Absent axes must stay null, as an offset added to a null pointer would no longer
            // look absent.
            ipa[a] = ip[a] != nullptr ? ip[a] + at : nullptr;
            opa[a] = op[a] + at;
        }
        // Kind 0 is tetrahedral, 1 the simplex walk for four inputs and any other value trilinear.
        // The same number goes into the JSON, so the model can apply the matching method.
        const int r = kind == 0   ? QEngDatamapInterpTet(len, ipa, opa, &dm)
                      : kind == 1 ? QEngDatamapInterpTet4(len, ipa, opa, &dm)
                                  : QEngDatamapInterpTri(len, ipa, opa, &dm);
        EXPECT_EQ(r, 1);
    }
    out.resize(std::size_t(dm.outputs));
    return out;
}

// Adds one case to the judged document: its label and settings, the grid, the input planes and the
// output planes. The map must already be initialised, and nothing is compared here; the model sees
// the results only when the whole document is judged.
void case_json(Json& j, QEngDatamap& dm, int kind, const std::string& what, std::mt19937& rng, int count) {
    const auto in = pixels(dm.inputs, count, rng);
    const auto out = run(dm, in, kind);
    j.open('{').key("what").str(what).key("kind").num(kind).key("nodiffs").num(dm.noDiffs);
    grid_json(j, dm);
    j.key("in").open('[');
    for (const auto& p : in) j.nums(p);
    j.close(']').key("out").open('[');
    for (const auto& p : out) j.nums(p);
    j.close(']').close('}');
}

// The range passes both ends of a byte, so clipping happens at 0 and at 255. The first node's two
// fixed values sit at the rounding edges: 255.6 plus 0.5 would truncate to 256, which does not fit
// a byte. They take no random draw.
double node_value(long long k, int j, std::mt19937& rng) {
    std::uniform_real_distribution<double> u(-3, 258);
    if (k == 0 && j == 0) return 255.6;  // clipped to 255
    if (k == 0 && j == 1) return -0.4;   // adds 0.5 and truncates to 0
    return u(rng);
}

TEST(Datamap, AgainstNumPyModel) {
    std::mt19937 rng(11);
    Json j;
    j.open('{').key("cases").open('[');
    const int counts[] = {2, 3, 4, 5, 8, 9, 16, 17, 32, 33};
    for (int n : counts) {
        // Counts of 2 and 3 have no built-in position table, so mapping 0, which is paired with
        // those tables here, is skipped for them.
        const bool builtin = n >= 4;
        for (int mapping = 0; mapping <= 7; ++mapping) {
            if (mapping == 0 && !builtin) continue;
            // Mapping 0 takes table 0 for even counts and table 3 for odd ones, so 16 nodes use
            // table 0 and 17 use table 3. Mappings 1 to 7 are run over linear positions.
            const int positions = mapping == 0 ? (n % 2 ? 3 : 0) : 1;
            const bool big = n >= 32;
            if (big && mapping > 1) continue;  // the large grids once per position kind
            // Variant 0 has four outputs with the cache and difference tables on; variant 1 has
            // three outputs with both off. The flags are set before initialisation, which prepares
            // the map according to them.
            for (int variant = 0; variant < 2; ++variant) {
                Grid g;
                fill(g.dm, 3, variant ? 3 : 4, n, mapping, positions,
                     [&](long long k, int o) { return node_value(k, o, rng); });
                g.dm.noCache = variant;
                g.dm.noDiffs = variant;
                ASSERT_EQ(QEngDatamapInit(&g.dm), 1) << n << " " << mapping;
                case_json(j, g.dm, 0,
                          "tet n " + std::to_string(n) + " mapping " + std::to_string(mapping) +
                              (variant ? " no diffs no cache" : " cached"),
                          rng, big ? 300 : 150);
            }
        }
        // Four axes make grids grow quickly: 9 nodes per axis already need 6561 nodes, and 16
        // would need 65536.
        if (n <= 9) {
            Grid g4;
            fill(g4.dm, 4, 4, n, n >= 4 ? 0 : 1, n >= 4 ? 0 : 1,
                 [&](long long k, int o) { return node_value(k, o, rng); });
            testing::internal::CaptureStderr();  // the cache is turned off with a warning
            ASSERT_EQ(QEngDatamapInit(&g4.dm), 1);
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(g4.dm.noCache, 1);
            case_json(j, g4.dm, 1, "simplex n " + std::to_string(n), rng, 150);
        }
        Grid tri;
        fill(tri.dm, 3, 2, n, 1, 1, [&](long long k, int o) { return node_value(k, o, rng); });
        tri.dm.trilinear = 1;
        ASSERT_EQ(QEngDatamapInit(&tri.dm), 1);
        case_json(j, tri.dm, 2, "trilinear n " + std::to_string(n), rng, 150);
    }
    j.close(']').close('}');
    // The comparison itself happens here, once for all the cases gathered above. Until this call
    // only the return codes have been checked.
    colour_test::expect_judged("datamap", j);
}

TEST(Datamap, AgreesWithLittleCmsTetrahedralClut) {
    for (int n : {5, 17, 33}) {
        SCOPED_TRACE(n);
        std::mt19937 rng(n);
        std::uniform_real_distribution<double> u(0, 255);
        Grid g;
        // Node values stay within 0 to 255, unlike in the model test, because they have to be
        // scaled to unsigned 16-bit numbers. Mapping 1 with linear positions matches the even grid
        // that a Little CMS CLUT assumes.
        fill(g.dm, 3, 3, n, 1, 1, [&](long long, int) { return u(rng); });
        g.dm.noCache = 1;
        ASSERT_EQ(QEngDatamapInit(&g.dm), 1);
        const long long count = (long long)n * n * n;
        // Both tables count nodes with the first input slowest, so node k is copied to offset k *
        // 3 without reordering. The scale takes 255 to 65535.
        std::vector<cmsUInt16Number> clut(std::size_t(count * 3));
        for (long long k = 0; k < count; ++k)
            for (int o = 0; o < 3; ++o)
                clut[std::size_t(k * 3 + o)] =
                    cmsUInt16Number(std::lround(g.dm.table[k][o] * 65535.0 / 255.0));
        cmsStage* stage = cmsStageAllocCLut16bit(nullptr, cmsUInt32Number(n), 3, 3, clut.data());
        cmsPipeline* pipe = cmsPipelineAlloc(nullptr, 3, 3);
        // The pipeline owns the stage once it is inserted, so freeing the pipeline at the end of
        // the round frees both.
        ASSERT_TRUE(cmsPipelineInsertStage(pipe, cmsAT_END, stage));
        const auto in = pixels(3, 3000, rng);
        const auto out = run(g.dm, in, 0);
        int worst = 0;
        for (std::size_t p = 0; p < in[0].size(); ++p) {
            cmsUInt16Number a[3], b[3];
            // Multiplying by 257 spreads a byte over the full 16 bits, 255 becoming 65535. The
            // results are divided by 257 and rounded to come back to byte values.
            for (int c = 0; c < 3; ++c) a[c] = cmsUInt16Number(in[std::size_t(c)][p] * 257);
            cmsPipelineEval16(a, b, pipe);
            for (int c = 0; c < 3; ++c)
                worst = std::max(worst, std::abs(int(std::lround(b[c] / 257.0)) - int(out[std::size_t(c)][p])));
        }
        // One code value is allowed because the CLUT nodes were rounded to 16 bits and the two
        // engines round separately: a result near 127.5 may become 127 in one and 128 in the
        // other.
        EXPECT_LE(worst, 1);
        cmsPipelineFree(pipe);
    }
}

// The kernels over the 16-bit records (scalar and vector, planes and pixel-interleaved)
// against the scalar walk over the double tables of the same map, byte for byte: grids of
// whole numbers (which get the records), every node count, one to four outputs, position
// tables and mapping kinds whose fractions run past the cell (density), values past 0 and
// 255. Inputs: every triple of values around nodes, cell edges and the last cell (all six
// tetrahedra and the ties between fractions), then random ones, fed in pieces of lengths
// that leave the kernels a remainder.
TEST(Datamap, RecordKernelsEqualTheScalarWalk) {
    using imgforge::colour::TetKernel;
    // Only kernels this processor can run are tested. The scalar walk over doubles is left out
    // because it supplies the expected bytes.
    std::vector<TetKernel> kernels;
    for (TetKernel k : {TetKernel::records, TetKernel::avx2, TetKernel::avx512})
        if (imgforge::colour::datamap_kernel_usable(k)) kernels.push_back(k);
    std::mt19937 rng(62);
    std::vector<std::vector<unsigned char>> in(3);
    // The 21 values make 9261 triples; with the 6001 random pixels each case runs 15262 pixels.
    const int edges[] = {0, 1, 2, 16, 17, 33, 34, 64, 100, 127, 128, 129, 187, 188, 236, 237, 238, 245, 246, 254, 255};
    for (int a : edges)
        for (int b : edges)
            for (int c : edges) {
                in[0].push_back((unsigned char)a);
                in[1].push_back((unsigned char)b);
                in[2].push_back((unsigned char)c);
            }
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < 6001; ++i)
        for (auto& plane : in) plane.push_back((unsigned char)byte(rng));
    const int total = int(in[0].size());
    struct Case {
        int n, outputs, mapping, positions, low, high;
    };
    const Case cases[] = {
        {2, 3, 1, 1, 0, 255},      {3, 4, 1, 1, -40, 300},  {4, 1, 0, 0, 0, 255},     {5, 2, 0, 3, 0, 255},
        {8, 3, 0, 0, -300, 600},   {9, 4, 4, 1, 0, 255},    {16, 3, 1, 1, 0, 255},    {17, 3, 0, 3, 0, 255},
        {32, 4, 0, 0, 0, 255},     {33, 3, 0, 0, 0, 255},   {33, 3, 1, 1, -20, 280},  {33, 1, 5, 1, 0, 255},
        {33, 2, 0, 3, 0, 255},     {33, 4, 1, 1, 0, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("n " + std::to_string(c.n) + " outputs " + std::to_string(c.outputs) + " mapping " +
                     std::to_string(c.mapping));
        std::uniform_int_distribution<int> value(c.low, c.high);
        Grid g;
        // Whole numbers are what lets the map build its 16-bit records. The assertion on them
        // below matters: without records, the kernels would use the double tables and the
        // comparison would show nothing about the record code.
        fill(g.dm, 3, c.outputs, c.n, c.mapping, c.positions, [&](long long, int) { return double(value(rng)); });
        ASSERT_EQ(QEngDatamapInit(&g.dm), 1);
        ASSERT_TRUE(imgforge::colour::datamap_has_records(g.dm));
        auto run_by = [&](TetKernel k) {
            // The planes start at 7 and all four are compared later, so a kernel that writes to an
            // output the map does not have is caught.
            std::vector<std::vector<unsigned char>> out(4, std::vector<unsigned char>(std::size_t(total), 7));
            int piece = 1;
            // The position advances by the old length before the next one is worked out. Lengths
            // run 1, 4, 13, 40, 20, 61, 83 and so on, staying between 1 and 101, so both very
            // short pieces and uneven remainders occur.
            for (int at = 0; at < total; at += piece, piece = piece * 3 % 101 + 1) {
                const int len = std::min(piece, total - at);
                const unsigned char* ip[3] = {in[0].data() + at, in[1].data() + at, in[2].data() + at};
                unsigned char* op[4] = {out[0].data() + at, out[1].data() + at, out[2].data() + at, out[3].data() + at};
                EXPECT_EQ(imgforge::colour::datamap_interp_tet_by(len, ip, op, g.dm, k), 1);
            }
            return out;
        };
        // The same over pixel-interleaved lines, in the same pieces.
        auto run_pixels_by = [&](TetKernel k) {
            const std::size_t outs = std::size_t(c.outputs);
            std::vector<unsigned char> packed(std::size_t(total) * 3), joined(std::size_t(total) * outs, 7);
            for (std::size_t p = 0; p < std::size_t(total); ++p)
                for (std::size_t q = 0; q < 3; ++q) packed[p * 3 + q] = in[q][p];
            int piece = 1;
            for (int at = 0; at < total; at += piece, piece = piece * 3 % 101 + 1) {
                const int len = std::min(piece, total - at);
                EXPECT_EQ(imgforge::colour::datamap_interp_tet_pixels_by(len, packed.data() + std::size_t(at) * 3,
                                                                       joined.data() + std::size_t(at) * outs, g.dm, k),
                          1);
            }
            // Up to three outputs also in place, over the input itself.
            if (outs <= 3) {
                // In place works only while an output pixel is no wider than the three input
                // bytes; a fourth byte would overwrite pixels not yet read. This pass destroys the
                // packed input, so it has to follow the separate run whose results it is compared
                // with.
                piece = 1;
                for (int at = 0; at < total; at += piece, piece = piece * 3 % 101 + 1) {
                    const int len = std::min(piece, total - at);
                    unsigned char* line = packed.data() + std::size_t(at) * 3;
                    EXPECT_EQ(imgforge::colour::datamap_interp_tet_pixels_by(len, line, line, g.dm, k), 1);
                    for (std::size_t i = 0; i < std::size_t(len) * outs; ++i)
                        EXPECT_EQ(line[i], joined[std::size_t(at) * outs + i]) << "in place, at " << at;
                }
            }
            // Spreads the interleaved result into planes of the same shape as the planar run
            // gives, with 7 left in the absent outputs, so one comparison serves both layouts.
            std::vector<std::vector<unsigned char>> out(4, std::vector<unsigned char>(std::size_t(total), 7));
            for (std::size_t p = 0; p < std::size_t(total); ++p)
                for (std::size_t j = 0; j < outs; ++j) out[j][p] = joined[p * outs + j];
            return out;
        };
        const auto want = run_by(TetKernel::doubles);
        unsigned char sink[4] = {};
        // The scalar walk has no pixel-interleaved form, so this entry must return 0 for it.
        EXPECT_EQ(imgforge::colour::datamap_interp_tet_pixels_by(1, in[0].data(), sink, g.dm, TetKernel::doubles), 0);
        // Each kernel gets two rounds, planar and then pixel-interleaved: rounds 4 and 5 are the
        // two layouts of the third kernel.
        for (int pixel = 0; pixel < 2 * int(kernels.size()); ++pixel) {
            const TetKernel k = kernels[std::size_t(pixel / 2)];
            const auto got = pixel % 2 ? run_pixels_by(k) : run_by(k);
            for (int j = 0; j < 4; ++j) {
                const auto& w = want[std::size_t(j)];
                const auto& o = got[std::size_t(j)];
                // Only the first differing pixel of a plane is reported, with its input colour, so
                // a broken kernel does not flood the log with thousands of lines.
                const auto miss = std::mismatch(w.begin(), w.end(), o.begin());
                if (miss.first == w.end()) continue;
                const auto p = std::size_t(miss.first - w.begin());
                ADD_FAILURE() << "kernel " << int(k) << (pixel % 2 ? " pixel-interleaved" : "") << " output " << j
                              << " pixel (" << int(in[0][p]) << ", " << int(in[1][p]) << ", " << int(in[2][p])
                              << "): " << int(*miss.second) << " not " << int(*miss.first);
            }
        }
    }
    // Values that are not whole numbers, or differences past 16 bits, keep the double
    // tables alone: every kernel then gives the scalar walk's bytes through them, and the
    // pixel-interleaved entry declines.
    for (double scale : {1.5, 20000.0}) {
        SCOPED_TRACE(scale);
        Grid g;
        // The values are 0 to 8 times the scale. With 1.5 the second node's first output is 10.5,
        // not a whole number; with 20000 it is 140000 against 0 at the first node, a difference
        // too large for 16 bits.
        fill(g.dm, 3, 3, 5, 1, 1, [&](long long k, int j) { return std::fmod(double(k * 7 + j * 3), 9) * scale; });
        ASSERT_EQ(QEngDatamapInit(&g.dm), 1);
        EXPECT_FALSE(imgforge::colour::datamap_has_records(g.dm));
        const int len = 97;
        std::vector<std::vector<unsigned char>> outs;
        for (TetKernel k : {TetKernel::doubles, TetKernel::records, TetKernel::avx2, TetKernel::avx512}) {
            if (!imgforge::colour::datamap_kernel_usable(k)) continue;
            std::vector<unsigned char> o(3 * len);
            const unsigned char* ip[3] = {in[0].data(), in[1].data(), in[2].data()};
            unsigned char* op[3] = {o.data(), o.data() + len, o.data() + 2 * len};
            EXPECT_EQ(imgforge::colour::datamap_interp_tet_by(len, ip, op, g.dm, k), 1);
            outs.push_back(o);
            std::vector<unsigned char> joined(3 * len);
            EXPECT_EQ(imgforge::colour::datamap_interp_tet_pixels_by(len, in[0].data(), joined.data(), g.dm, k), 0);
        }
        for (const auto& o : outs) EXPECT_EQ(o, outs.front());
    }
}

TEST(Datamap, InitialisationRefusals) {
    std::mt19937 rng(5);
    auto value = [&](long long, int) { return 100.0; };
    struct Case {
        const char* what;
        int inputs, outputs, n, mapping;
        void (*change)(QEngDatamap&);
        const char* report;
    };
    // Each row breaks one thing in a map that would otherwise initialise, and names a piece of the
    // message expected on stderr. The row without positions also sets the freed pointer to null,
    // so that the holder does not free it a second time.
    const Case cases[] = {
        {"clip option", 3, 3, 5, 1, [](QEngDatamap& d) { d.clip = 1; }, "clipLUTdata not yet implemented"},
        {"two inputs", 2, 3, 5, 1, nullptr, "input lut dims must be 3  or 4"},
        {"five outputs", 3, 5, 5, 1, nullptr, "output lut dims = 5"},
        {"unequal node counts", 3, 3, 5, 1, [](QEngDatamap& d) { d.nodes[2] = 4; }, "lutsizes must be equal"},
        {"no positions", 3, 3, 5, 1,
         [](QEngDatamap& d) { qeng_internal_free(d.positions[1]); d.positions[1] = nullptr; },
         "nodes spacings is NULL"},
        {"positions that do not increase", 3, 3, 5, 1, [](QEngDatamap& d) { d.positions[0][2] = d.positions[0][1]; },
         "do not increase"},
        {"count without shift indexing", 3, 3, 6, 1, nullptr, "unknown size ( 6) for shift indexing"},
        {"unknown mapping", 3, 3, 5, 8, nullptr, "unknown node mapping type 8"},
        {"invalid in space", 3, 3, 5, 1, [](QEngDatamap& d) { d.inSpace = 101; }, "is not valid colorname"},
        {"four inputs without differences", 4, 3, 5, 1, [](QEngDatamap& d) { d.noDiffs = 1; },
         "cannot use no diffs option"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Grid g;
        // The grid is built with counts the tables can hold, and the requested ones are written
        // over them afterwards. The row with two inputs thus has a full grid of 125 nodes and only
        // claims two axes, so initialisation meets a bad count and not a broken table.
        fill(g.dm, c.inputs < 3 ? 3 : c.inputs, c.outputs > 4 ? 4 : c.outputs, c.n, 1, 1, value);
        g.dm.inputs = c.inputs;
        g.dm.outputs = c.outputs;
        g.dm.mapping = c.mapping;
        if (c.change != nullptr) c.change(g.dm);
        testing::internal::CaptureStderr();
        EXPECT_EQ(QEngDatamapInit(&g.dm), 0);
        const std::string report = testing::internal::GetCapturedStderr();
        EXPECT_NE(report.find(c.report), std::string::npos) << report;
        // A refused initialisation must not leave a working table behind.
        EXPECT_EQ(g.dm.work, nullptr);
        g.dm.inputs = c.inputs < 3 ? 3 : c.inputs;  // so the end frees every node
    }
    (void)rng;

    struct Nodes { int mapping, n, axis; const char* report; };
    // Position kinds are numbered apart from node mappings: 4 is refused here, although a map with
    // mapping 4 initialises over linear positions. Six nodes are within the size limits, but
    // position table 0 has no entry for that count.
    const Nodes refused[] = {
        {1, 1, 0, "size must be >= 2 && <= 33"},
        {1, 34, 0, "size must be >= 2 && <= 33"},
        {1, 5, 4, "Unknown Value for index = 4"},
        {0, 6, 0, "lutsize = 6"},
        {4, 5, 0, "Unknown Value for mapping = 4"},
    };
    for (const Nodes& c : refused) {
        SCOPED_TRACE(c.report);
        testing::internal::CaptureStderr();
        EXPECT_EQ(QEngDatamapGetNodes(c.mapping, c.n, c.axis), nullptr);
        EXPECT_NE(testing::internal::GetCapturedStderr().find(c.report), std::string::npos);
    }
    double* p = QEngDatamapGetNodes(2, 3, 1);
    ASSERT_NE(p, nullptr);
    // The middle of three nodes is at 255 x (1/2)^2 = 63.75, where even spacing would give 127.5.
    // The slot after the last node is 0.
    EXPECT_DOUBLE_EQ(p[1], 63.75);
    EXPECT_EQ(p[3], 0);
    qeng_internal_free(p);
    p = QEngDatamapGetNodes(3, 17, 2);
    // Even spacing would put node 14 of 17 at 223.125, so 210 shows that the built-in table was
    // used.
    EXPECT_EQ(p[14], 210);
    qeng_internal_free(p);
}

TEST(Datamap, EdgesOfTheWalk) {
    Grid g;
    // Output = 10 x (node index along axis 0) + 0.25 everywhere: simple to predict.
    fill(g.dm, 3, 1, 5, 1, 1, [](long long k, int) { return double(k / 25) * 10 + 0.25; });
    g.dm.noDiffs = 1;  // differences from the node table, also on the last layer
    g.dm.noCache = 1;
    ASSERT_EQ(QEngDatamapInit(&g.dm), 1);
    // The arrays are planes, so pixels read downwards: (255, 255, 255), (0, 0, 255), (255, 0, 0)
    // and (128, 128, 128). The first and third sit on the last node of axis 0, where there is no
    // further node to take a difference to.
    const unsigned char a[] = {255, 0, 255, 128};
    const unsigned char b[] = {255, 0, 0, 128};
    const unsigned char c[] = {255, 255, 0, 128};
    const unsigned char* in[3] = {a, b, c};
    unsigned char o[4] = {};
    // The map has a single output, so the other three pointers may be null.
    unsigned char* out[4] = {o, nullptr, nullptr, nullptr};
    ASSERT_EQ(QEngDatamapInterpTet(4, in, out, &g.dm), 1);
    // Node 4 holds 40.25; adding 0.5 and truncating gives 40. For the last pixel the step past
    // node 2 is 0.5 / 63.75 x 10, about 0.08, so 20.33 becomes 20.
    EXPECT_EQ(o[0], 40);  // the last node, fraction 0: its own value
    EXPECT_EQ(o[1], 0);
    EXPECT_EQ(o[2], 40);
    EXPECT_EQ(o[3], 20);  // 128 = node 2 on axis 0 (127.5) plus a small step
}

}  // namespace
