// degif run by name through the operation test kit: against the NumPy model in
// degif_model.py (grey and colour maps, the limits their spacings give, transparency as a
// fourth plane or sample, mask and extra parts, both layouts, narrow and short images) in
// every feed; the two-colour checkerboard worked by hand; unmapped images byte for byte;
// the two-input form with an information header, which must give the one-input form's
// lines; the refusals; every allocation failure; the smoothing kernel of every vector unit
// against a per-pixel loop on odd widths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ipshared/i_vector.h"
#include "ops/colour/degif.h"
#include "optest.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;

// Held in a function static, so the cases are asked for once, on first use, and the references
// tests take into the list stay good to the program's end.
const std::vector<optest::Case>& model_cases() {
    static const std::vector<optest::Case> cases = optest::model_cases("tests/imgforge/ops/colour/degif_model.py");
    return cases;
}

// A mapped image: 8-bit indices, with mask and extra parts of 8 bits.
struct Mapped {
    QEngGenericHeader h{};
    // The header starts as one 8-bit part; mask and extra parts are added behind the index. That
    // changes the line sizes, so bytesPerLine is cleared and QEngHeaderFillInBytes works them out
    // before the map goes into rest.
    Mapped(unsigned width, unsigned lines, const std::vector<int>& values, long transparency = -1, unsigned mask = 0,
           unsigned extra = 0, int interleave = QENG_INTERLEAVE_SCANLINE) {
        h = optest::raster(8, 1, width, lines, interleave);
        h.maskParts = mask;
        h.extraParts = extra;
        for (unsigned p = 0; p < 1 + mask + extra; ++p) h.bitsPerSample[p] = 8;
        for (auto& b : h.bytesPerLine) b = 0;
        h.photometry = QENG_COLOR_BUILD_MAP;
        EXPECT_GT(QEngHeaderFillInBytes(get()), 0);
        // The length counts ints, not entries: with three channels, six values make two colours.
        h.rest = QEHdrSetHeaderInts(h.rest, "Photometry", "values", values.data(), int(values.size()), 3);
        // Entry 0 may be the transparent one, so a negative number is what stands for none.
        if (transparency >= 0)
            h.rest = QEHdrSetHeaderParam(h.rest, "Photometry", "transparency", std::to_string(transparency).c_str());
    }
    explicit Mapped(const optest::Case& c)
        : Mapped(unsigned(c.number("width")), unsigned(c.number("lines")), ints(c.numbers("values")),
                 c.number("transparency"), unsigned(c.number("mask")), unsigned(c.number("extra")),
                 int(c.number("interleave"))) {}
    // The header's rest list belongs to this object; copying is deleted below because two copies
    // would free the one list twice.
    ~Mapped() { QEHdrFree(h.rest); }
    Mapped(const Mapped&) = delete;
    Mapped& operator=(const Mapped&) = delete;
    QEngHeaderStruct* get() { return optest::hs(h); }
    static std::vector<int> ints(const std::vector<long>& v) { return std::vector<int>(v.begin(), v.end()); }
};

// An information header of the given fields and a record for it.
struct Info {
    optest::HeaderPtr h;
    Bytes record;
    Info(std::vector<const char*> specs, std::size_t record_bytes)
        : h(optest::info_header(std::move(specs), record_bytes)), record(record_bytes, 0) {}
};

class Degif : public optest::EngineTest {};

TEST_F(Degif, AgainstNumPyModel) {
    const auto& cases = model_cases();
    // Pins the number of cases: an empty list from a model that did not run would let the loop
    // below pass with nothing compared.
    ASSERT_EQ(cases.size(), 14u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        Mapped in(c);
        // A transparent entry adds a mask part where the image has none of its own; with a mask
        // already there, the count stays as it was.
        const bool transparency = c.number("transparency") >= 0 && c.number("mask") == 0;
        const bool pixel = c.number("interleave") == 1;
        optest::expect_feeds(optest::Op("degif"), {optest::Input{in.get(), c.bytes("in")}}, [&](const Outcome& r) {
            EXPECT_EQ(optest::first_difference(r.rows(), c.bytes("out")), "");
            EXPECT_EQ(r.header().imageParts, 3u);
            EXPECT_EQ(r.header().maskParts, unsigned(transparency ? 1 : c.number("mask")));
            EXPECT_EQ(r.header().extraParts, unsigned(c.number("extra")));
            EXPECT_EQ(r.header().interleave, pixel ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE);
            EXPECT_EQ(r.header().photometry, QENG_COLOR_RGB_LINEAR);
        });
        // The limits, as the statistics of the map give them.
        std::int32_t table[256][3] = {};
        const auto values = c.numbers("values");
        // The flat list runs entry by entry: value 7 belongs to entry 2, channel 1. Each value is
        // cut to its low byte, and the table has room for 256 entries, so a model case may hold at
        // most 768 values.
        for (std::size_t k = 0; k < values.size(); ++k) table[k / 3][k % 3] = std::int32_t(values[k] & 0xff);
        const auto lim = imgforge::colour_ops::degif_limits(table, int(values.size() / 3));
        const auto want = c.numbers("limits");
        for (int ch = 0; ch < 3; ++ch) {
            // The model writes near, step and busy as three runs of three channels, so step of
            // channel 2 stands at index 5.
            EXPECT_EQ(lim.near[ch], want[std::size_t(ch)]) << "near " << ch;
            EXPECT_EQ(lim.step[ch], want[std::size_t(3 + ch)]) << "step " << ch;
            EXPECT_EQ(lim.busy[ch], want[std::size_t(6 + ch)]) << "busy " << ch;
        }
    }
}

TEST(DegifLimits, TheMapsOfTheRules) {
    std::int32_t grey[256][3] = {};
    for (int k = 0; k < 6; ++k) grey[k][0] = grey[k][1] = grey[k][2] = 51 * k;
    // Black is skipped, so the map is not all grey: the empty colour list gives 32 and 255.
    auto lim = imgforge::colour_ops::degif_limits(grey, 6);
    EXPECT_EQ(lim.near[0], 32);
    EXPECT_EQ(lim.step[1], 255);
    EXPECT_EQ(lim.busy[2], 64);
    std::int32_t no_black[256][3] = {};
    // The same greys without 0: the spacing of 51 now sets near and step, and busy comes out as
    // twice near, as it does above.
    for (int k = 0; k < 5; ++k) no_black[k][0] = no_black[k][1] = no_black[k][2] = 51 * (k + 1);
    lim = imgforge::colour_ops::degif_limits(no_black, 5);
    for (int ch = 0; ch < 3; ++ch) {
        EXPECT_EQ(lim.near[ch], 51);
        EXPECT_EQ(lim.step[ch], 51);
        EXPECT_EQ(lim.busy[ch], 102);
    }
}

TEST_F(Degif, TwoColourCheckerboard) {
    // P and Q differ by less than the near limit (32) in every channel.
    const int P[3] = {100, 120, 140}, Q[3] = {110, 135, 150};
    Mapped in(9, 6, {P[0], P[1], P[2], Q[0], Q[1], Q[2]});
    Bytes idx(54);
    // Index 0 is P and 1 is Q, so a pixel's four corner neighbours share its colour and its four
    // side neighbours have the other.
    for (unsigned y = 0; y < 6; ++y)
        for (unsigned x = 0; x < 9; ++x) idx[y * 9 + x] = (x + y) % 2;
    Bytes want(54 * 3);
    for (unsigned y = 0; y < 6; ++y)
        for (unsigned x = 0; x < 9; ++x) {
            const bool p = idx[y * 9 + x] == 0;
            const bool plain = y < 2 || y == 5 || x == 0 || x == 8;
            for (int c = 0; c < 3; ++c) {
                const int own = p ? P[c] : Q[c], other = p ? Q[c] : P[c];
                // The centre weighs 4, the corners add 4 of its own colour and the sides 4 of the
                // other, 12 in all. For channel 0, P gives 1240 / 12 + 0.5, cut to 103, and Q
                // gives 1280 / 12 + 0.5, cut to 107.
                const int v = plain ? own : int((4.0 * own + 4 * own + 4 * other) / 12 + 0.5);
                want[(y * 3 + unsigned(c)) * 9 + x] = static_cast<unsigned char>(v);
            }
        }
    optest::expect_feeds(optest::Op("degif"), {optest::Input{in.get(), idx}}, want);
}

TEST_F(Degif, ImagesThatAreNotMappedPassUnchanged) {
    QEngGenericHeader h = optest::raster(8, 3, 11, 5, QENG_INTERLEAVE_PIXEL);
    h.photometry = QENG_COLOR_RGB_LINEAR;
    Bytes rows(165);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<unsigned char>(i * 7);
    const Outcome r = optest::expect_feeds(optest::Op("degif"), {optest::Input{optest::hs(h), rows}}, rows);
    EXPECT_EQ(r.header().interleave, QENG_INTERLEAVE_PIXEL);
}

TEST_F(Degif, TwoInputsWithAnInfoHeader) {
    for (const optest::Case& c : model_cases()) {
        if (c.name() != "a 3-3-2 colour map" && c.name() != "pixel interleave with a mask") continue;
        SCOPED_TRACE(c.name());
        Mapped in(c);
        Info info({"sigma:f", "id:i"}, 12);
        for (bool info_first : {false, true}) {
            SCOPED_TRACE(info_first ? "info first" : "image first");
            std::vector<optest::Input> inputs = {optest::Input{in.get(), c.bytes("in")}, optest::Input{info.h.get(), info.record, info.record.size()}};
            // The operation must find the information header by its type, not by its place in the
            // list.
            if (info_first) std::swap(inputs[0], inputs[1]);
            optest::expect_feeds(optest::Op("degif"), inputs, c.bytes("out"));
        }
    }
    Mapped in(5, 3, {1, 2, 3});
    const Bytes idx(15, 0);
    struct Refusal {
        std::vector<const char*> fields;
        const char* message;
    };
    // The field names are matched without regard to case, as Spacing and centerweight show against
    // the messages. In the last row sigma is well formed, so the refusal has to come from the
    // second field.
    const Refusal refusals[] = {
        {{"sigma:2f"}, "QE-04: Error parsing sigma field, should be a single integer."},
        {{"Spacing:i"}, "QE-04: Error parsing spacing field, should be a single integer."},
        {{"sigma:f", "centerweight:3f"}, "QE-04: Error parsing centerWeight field, should be a single integer."},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.message);
        Info info(r.fields, 32);
        const Outcome o = optest::run(optest::Op("degif"), {optest::Input{in.get(), idx}, optest::Input{info.h.get(), info.record, info.record.size()}}, 0);
        EXPECT_EQ(o.init, -1);
        EXPECT_EQ(o.message, r.message);
    }
    const Outcome two = optest::run(optest::Op("degif"), {optest::Input{in.get(), idx}, optest::Input{in.get(), idx}}, 0);
    EXPECT_EQ(two.message, "QE-04: One of the inputs must be an INFO type");
}

TEST_F(Degif, Refusals) {
    struct Refusal {
        const char* what;
        unsigned bits, image, lines;
        std::vector<int> values;
        int channels;
        const char* message;
    };
    std::vector<int> big(257 * 3, 9);
    // Each row breaks one rule and keeps the others, so the message tells which check answered.
    // The grey map holds the same three numbers as three one-channel entries.
    const Refusal cases[] = {
        {"no lines", 8, 1, 0, {1, 2, 3}, 3, "QE-04: Expected two-dimensional image"},
        {"4 bits", 4, 1, 3, {1, 2, 3}, 3, "QE-04: Image must have a bit depth of 8 bits."},
        {"two parts", 8, 2, 3, {1, 2, 3}, 3, "QE-04: Image should have only one separation"},
        {"no map", 8, 1, 3, {}, 3, "QE-04: Error handling colormap."},
        {"a grey map", 8, 1, 3, {1, 2, 3}, 1, "QE-04: Colormaps must have three channels and at most 256 entries."},
        {"257 entries", 8, 1, 3, big, 3, "QE-04: Colormaps must have three channels and at most 256 entries."},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        QEngGenericHeader h = optest::raster(c.bits, c.image, 5, c.lines);
        h.photometry = QENG_COLOR_BUILD_MAP;
        if (!c.values.empty())
            h.rest = QEHdrSetHeaderInts(h.rest, "Photometry", "values", c.values.data(), int(c.values.size()), c.channels);
        const Outcome r = optest::run(optest::Op("degif"), optest::Input{optest::hs(h), {}}, 0);
        QEHdrFree(h.rest);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
    const Outcome none = optest::run(optest::Op("degif"), std::vector<optest::Input>{}, 0);
    EXPECT_EQ(none.message, "QE-120: Requires one input header, or two with info object.");
}

TEST_F(Degif, EveryAllocationFailureIsReportedAndLeaksNothing) {
    // Small maps: every allocation of the header's map is walked too.
    const std::vector<int> map = {100, 120, 140, 110, 135, 150, 0, 0, 0};
    // Entry 1 is transparent in the first image, so its mask is made by the operation; the second
    // brings its own in pixel interleave.
    Mapped transparent(9, 6, map, 1);
    Mapped pixel(9, 6, map, -1, 1, 0, QENG_INTERLEAVE_PIXEL);
    Bytes idx(54), pairs(108);
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<unsigned char>(i % 3);
    // Pairs of index and mask byte, 54 pixels in 108 bytes: even places hold 0, 2, 1 in turn, all
    // within the three entries, and odd places hold varied mask values.
    for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i] = static_cast<unsigned char>(i % 2 == 0 ? i % 3 : i);
    for (auto* in : {&transparent, &pixel}) {
        SCOPED_TRACE(in == &pixel ? "pixel interleave with a mask" : "transparency");
        const optest::Walk w =
            optest::walk_allocations(optest::Op("degif"), {optest::Input{in->get(), in == &pixel ? pairs : idx}}, 4);
        EXPECT_GT(w.failed, 2);
    }
}

// The smoothing of one interior pixel, a neighbour at a time as the rule is worded: v[c][k]
// is channel c of neighbour k, row-major, the centre k = 4.
int smooth_one(const imgforge::colour_ops::DegifLimits& lim, const int (&v)[3][9], int c_out) {
    // How far above and below the centre a neighbour's sample may lie and still join the mean of
    // that channel.
    int upper[3], lower[3];
    bool smooth = false;
    for (int c = 0; c < 3; ++c) {
        const int lo = *std::min_element(v[c], v[c] + 9), hi = *std::max_element(v[c], v[c] + 9);
        const int range = hi - lo, x = v[c][4];
        // Assigned afresh for each channel, so after the loop it holds the answer of channel 2,
        // which then sets the weight and the closeness rule for all three.
        smooth = range < lim.busy[c];
        // Three cases by the spread of the nine values: under busy both limits are near, at busy
        // both are step, and over it an edge is looked for. With busy 64, a spread of 63 takes
        // near and 64 takes step.
        if (range < lim.busy[c]) {
            upper[c] = lower[c] = lim.near[c];
        } else if (range == lim.busy[c]) {
            upper[c] = lower[c] = lim.step[c];
        } else {
            bool below = false, not_below = false;
            const int corners[4][3] = {{0, 2, 1}, {0, 6, 3}, {2, 8, 5}, {6, 8, 7}};  // two corners, the side
            // Where two corners equal the centre, the sample between them tells on which side of
            // an edge the centre lies. Centre 0 with both corners 0 and a side of 100 sets below:
            // upper becomes step and lower 0. Different sides may set both flags.
            for (const auto& k : corners)
                if (v[c][k[0]] == x && v[c][k[1]] == x) (x < v[c][k[2]] ? below : not_below) = true;
            // With no such pair of corners there is no edge to keep to, so both directions are
            // open.
            if (!below && !not_below) below = not_below = true;
            upper[c] = below ? lim.step[c] : 0;
            // A lower limit of 0 shuts out darker neighbours, since d < 0 cannot meet it, while
            // equal ones still come in through upper.
            lower[c] = not_below ? lim.step[c] : 0;
        }
    }
    // The divisor starts from the same weight as the sum, so it is at least 2 even when no
    // neighbour joins.
    const int weight = smooth ? 4 : 2;
    int sum = weight * v[c_out][4], count = weight;
    for (int k = 0; k < 9; ++k) {
        if (k == 4) continue;
        int close = 0;
        // Counts the channels within step of the centre; when smooth, two of three are enough to
        // take the neighbour, even if the output channel's own difference is too large.
        for (int c = 0; c < 3; ++c) close += std::abs(v[c][k] - v[c][4]) <= lim.step[c] ? 1 : 0;
        const int d = v[c_out][k] - v[c_out][4];
        if ((smooth && close >= 2) || (d >= 0 && d <= upper[c_out]) || (d < 0 && -d <= lower[c_out])) {
            sum += v[c_out][k];
            ++count;
        }
    }
    return int(double(sum) / count + 0.5);
}

// Each unit this processor runs, beside the per-pixel loop: widths under a block, one block
// and odd widths over several; rows of few values (edges, flat runs) and of any value;
// limits of the usual spacings, of none (255) and of a busy past 255. Only pixels
// [1, width - 1) are written.
TEST(DegifKernels, EveryUnitAgainstAPerPixelLoop) {
    using imgforge::colour_ops::DegifLimits;
    using imgforge::colour_ops::DegifUnit;
    std::vector<DegifUnit> units = {DegifUnit::baseline};
    if (convpipe::ip::avx2_usable()) units.push_back(DegifUnit::avx2);
    if (convpipe::ip::byte_permute_usable()) units.push_back(DegifUnit::avx512);
    // Each row is near, step, busy. In the last, busy is 510 and 400 for the outer channels,
    // beyond any spread of bytes, so those always take the near limits and, through channel 2, the
    // smooth rule.
    const DegifLimits limits[] = {{{32, 32, 32}, {32, 32, 32}, {64, 64, 64}},
                                  {{51, 36, 85}, {36, 36, 85}, {102, 72, 170}},
                                  {{255, 40, 200}, {255, 255, 32}, {510, 80, 400}}};
    std::mt19937 rng(180);
    for (const DegifLimits& lim : limits)
        for (int levels : {3, 256})
            for (std::size_t width : {3u, 5u, 65u, 66u, 67u, 200u, 1001u}) {
                SCOPED_TRACE("near " + std::to_string(lim.near[0]) + ", levels " + std::to_string(levels) + ", width " +
                             std::to_string(width));
                // Few levels a long way apart make edges and runs of one value.
                std::vector<Bytes> rows(9, Bytes(width));
                for (auto& row : rows)
                    for (auto& b : row) b = std::uint8_t(levels == 3 ? (rng() % 3) * 100 : rng() % 256);
                const std::uint8_t* in[3][3];
                for (int r = 0; r < 3; ++r)
                    for (int c = 0; c < 3; ++c) in[r][c] = rows[std::size_t(3 * r + c)].data();
                // Expected and actual rows both start as 0xee and are compared whole, so a unit
                // that touches pixel 0 or the last one shows up.
                std::vector<Bytes> expect(3, Bytes(width, 0xee));
                for (std::size_t x = 1; x + 1 < width; ++x) {
                    int v[3][9];
                    for (int c = 0; c < 3; ++c)
                        for (int k = 0; k < 9; ++k) v[c][k] = in[k / 3][c][x - 1 + std::size_t(k % 3)];
                    for (int c = 0; c < 3; ++c) expect[std::size_t(c)][x] = std::uint8_t(smooth_one(lim, v, c));
                }
                for (DegifUnit unit : units) {
                    SCOPED_TRACE("unit " + std::to_string(int(unit)));
                    std::vector<Bytes> out(3, Bytes(width, 0xee));
                    std::uint8_t* planes[3] = {out[0].data(), out[1].data(), out[2].data()};
                    imgforge::colour_ops::degif_smooth_row(unit, lim, in, planes, width);
                    EXPECT_EQ(out, expect);
                }
            }
}

}  // namespace
