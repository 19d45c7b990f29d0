// The detector state of one detection: sizes, limits, mark templates and colour classes,
// the lookup tables, ring buffers and row-offset tables that the line analysis reads,
// sized for the working image of W x H pixels.
//
// Every size is a product of the working sizes, computed in 64 bits by the arena, which
// refuses a zero one (a working copy narrower than 8 pixels has no cells) and ends the
// detection.
#include <cmath>
#include <cstring>

#include "enhance/acd.h"

namespace imgforge::enhance::acd {
namespace {

// The raw mark templates, scale 0 (4 x 4), scale 1 (8 x 8) and scale 2 (16 x 16), rows
// top to bottom. Scale 2 is a disc of small counts with 0 outside it; its values were
// chosen to give the sums, means and energies the detector's thresholds were set for
// (2548, 1003 and 1811; energies 7198, 3249 and 8140).
const int raw_scale0[3][16] = {
    {10, 49, 56, 10, 54, 55, 54, 59, 52, 42, 36, 54, 13, 50, 49, 13},
    {1, 11, 16, 0, 10, 17, 31, 10, 12, 27, 34, 9, 1, 13, 17, 0},
    {0, 34, 50, 1, 51, 34, 57, 38, 52, 34, 43, 36, 3, 33, 43, 3},
};

// Entry (row, column) is at 8 * row + column; the source lines are wrapped and do not follow grid
// rows. A 0 tells make_zero_mean that the position lies outside the mark, so turning one into
// another value also changes how rounding is carried.
const int raw_scale1[3][64] = {
    {0,  6,  32, 49, 51, 36, 7,  0,  8,  48, 48, 36, 40, 45, 54, 9,  34, 51, 47, 57, 62, 53,
     50, 43, 46, 35, 40, 61, 61, 39, 34, 53, 52, 37, 52, 46, 47, 50, 42, 50, 37, 38, 51, 40,
     39, 41, 46, 40, 9,  53, 50, 38, 33, 48, 55, 11, 0,  9,  39, 46, 49, 39, 10, 0},
    {0,  0,  11, 6,  9,  8,  0,  0,  0,  20, 15, 23, 25, 31, 22, 0,  10, 10, 24, 24, 34, 31,
     17, 10, 8,  19, 34, 14, 27, 22, 12, 11, 9,  25, 27, 20, 33, 30, 13, 11, 8,  21, 37, 31,
     33, 26, 12, 10, 0,  20, 8,  16, 25, 15, 15, 0,  0,  0,  10, 7,  8,  10, 0,  0},
    {0,  2,  11, 32, 18, 13, 2,  0,  2,  27, 50, 53, 48, 65, 39, 1,  20, 32, 25, 38, 53, 29,
     29, 19, 38, 54, 50, 46, 41, 43, 55, 41, 32, 39, 62, 41, 34, 49, 43, 25, 26, 44, 50, 27,
     42, 39, 29, 22, 2,  44, 32, 29, 38, 37, 41, 1,  0,  2,  22, 36, 31, 23, 2,  0},
};

const int raw_scale2[3][256] = {
    {  // template 0
        0, 0, 0, 0, 2, 7, 12, 11, 11, 11, 8, 1, 0, 0, 0, 0,
        0, 0, 0, 14, 15, 15, 5, 12, 17, 9, 16, 11, 16, 0, 0, 0,
        0, 0, 12, 12, 12, 14, 7, 8, 17, 15, 16, 5, 17, 7, 0, 0,
        0, 15, 5, 10, 13, 15, 17, 8, 12, 8, 13, 9, 11, 13, 8, 0,
        11, 10, 16, 16, 12, 17, 12, 16, 13, 14, 14, 15, 15, 11, 15, 7,
        11, 13, 9, 14, 4, 11, 13, 9, 12, 13, 14, 7, 9, 13, 17, 12,
        14, 13, 7, 9, 9, 15, 12, 14, 12, 4, 10, 17, 9, 11, 12, 13,
        6, 10, 14, 14, 12, 10, 12, 17, 14, 16, 10, 16, 7, 16, 16, 7,
        8, 13, 11, 9, 11, 10, 9, 17, 10, 10, 9, 9, 12, 12, 8, 17,
        12, 17, 13, 17, 11, 17, 13, 14, 10, 10, 12, 13, 10, 16, 10, 12,
        9, 11, 17, 14, 15, 9, 10, 13, 17, 11, 14, 10, 11, 7, 10, 10,
        14, 12, 14, 11, 17, 15, 11, 6, 7, 5, 14, 16, 6, 14, 11, 11,
        0, 10, 13, 14, 13, 16, 8, 11, 12, 13, 13, 9, 14, 7, 17, 0,
        0, 0, 9, 9, 14, 9, 7, 13, 14, 16, 12, 15, 13, 16, 0, 0,
        0, 0, 0, 15, 6, 10, 14, 8, 15, 11, 9, 7, 13, 0, 0, 0,
        0, 0, 0, 0, 8, 14, 13, 15, 17, 12, 8, 17, 0, 0, 0, 0,
    },
    {  // template 1
        0, 0, 0, 0, 0, 14, 2, 1, 3, 5, 1, 0, 0, 0, 0, 0,
        0, 0, 0, 1, 1, 8, 7, 1, 1, 4, 8, 3, 8, 0, 0, 0,
        0, 0, 9, 4, 3, 7, 1, 1, 5, 7, 6, 1, 10, 4, 0, 0,
        0, 5, 10, 2, 9, 9, 4, 1, 8, 12, 10, 8, 1, 1, 1, 0,
        0, 8, 4, 6, 11, 6, 6, 1, 7, 1, 4, 1, 1, 6, 9, 0,
        2, 3, 1, 2, 8, 10, 6, 5, 9, 9, 9, 4, 3, 6, 3, 1,
        2, 2, 12, 1, 8, 5, 9, 5, 13, 4, 6, 10, 10, 1, 5, 3,
        1, 4, 4, 5, 4, 1, 9, 7, 7, 3, 2, 5, 7, 13, 2, 5,
        2, 9, 1, 3, 4, 2, 1, 7, 10, 1, 10, 4, 7, 1, 8, 4,
        5, 1, 1, 11, 3, 6, 1, 4, 2, 1, 2, 3, 12, 13, 7, 10,
        2, 2, 7, 6, 5, 6, 5, 7, 1, 9, 1, 5, 8, 1, 5, 9,
        0, 3, 6, 9, 1, 1, 7, 2, 1, 1, 11, 1, 7, 6, 4, 0,
        0, 4, 2, 6, 7, 5, 4, 2, 6, 1, 12, 6, 5, 2, 2, 0,
        0, 0, 1, 1, 5, 1, 4, 7, 7, 3, 1, 1, 7, 9, 0, 0,
        0, 0, 0, 8, 1, 5, 5, 2, 8, 1, 3, 6, 1, 0, 0, 0,
        0, 0, 0, 0, 0, 1, 8, 1, 3, 1, 9, 0, 0, 0, 0, 0,
    },
    {  // template 2
        0, 0, 0, 0, 0, 5, 7, 2, 7, 11, 2, 0, 0, 0, 0, 0,
        0, 0, 0, 11, 15, 8, 16, 17, 13, 3, 4, 4, 3, 0, 0, 0,
        0, 0, 12, 8, 9, 5, 4, 3, 8, 12, 14, 13, 15, 10, 0, 0,
        0, 7, 16, 16, 13, 9, 3, 13, 8, 17, 17, 16, 15, 11, 13, 0,
        0, 13, 4, 4, 11, 9, 6, 1, 14, 13, 12, 6, 17, 12, 16, 0,
        8, 11, 13, 12, 6, 6, 14, 17, 5, 1, 12, 7, 9, 1, 9, 2,
        16, 16, 12, 2, 9, 9, 12, 10, 17, 8, 10, 16, 6, 15, 1, 5,
        1, 8, 17, 8, 6, 10, 10, 11, 6, 1, 6, 17, 17, 17, 1, 14,
        11, 1, 3, 17, 10, 4, 4, 6, 8, 4, 15, 10, 2, 13, 10, 7,
        1, 1, 5, 7, 5, 11, 17, 2, 6, 4, 3, 17, 2, 9, 1, 6,
        1, 8, 9, 12, 8, 4, 5, 13, 7, 12, 2, 8, 15, 11, 8, 13,
        0, 10, 13, 15, 1, 1, 6, 9, 8, 1, 17, 4, 1, 1, 6, 0,
        0, 10, 1, 12, 1, 13, 6, 1, 12, 9, 17, 12, 5, 8, 12, 0,
        0, 0, 2, 9, 4, 10, 7, 16, 1, 10, 4, 13, 15, 5, 0, 0,
        0, 0, 0, 9, 15, 4, 5, 9, 8, 13, 15, 5, 4, 0, 0, 0,
        0, 0, 0, 0, 0, 9, 12, 6, 13, 16, 2, 0, 0, 0, 0, 0,
    },
};

// template_fields fills this by position, and neighbouring members are int, so a changed member
// order still compiles and silently moves values to the wrong field.
struct TemplateFields {
    int diameter, one_sided_edge, no_contrast_test, ink_min, ink_max, run_test, run_min, run_max;
    double short_run_share;
    int ring_radius, pair_offset, orientation_count, orientations[3];
    double thresholds[3];
    int outline_failures;
};

// The index is the template number that class_fields lists in templates. Row 1 alone sets
// run_test, with its limits of 300 to 500 runs. Its pair_offset of 0, handed to
// acd_ring_orientation, finds a single peak, whereas 48 pairs a sample with the one 16 places back
// round the ring of 64.
const TemplateFields template_fields[3] = {
    {62, 0, 0, 2000, 2700, 0, 0, 0, 0.0, 16, 48, 1, {24, 0, 0}, {0.65, 0.7, 0.6}, 4},
    {58, 1, 1, 800, 1400, 1, 300, 500, 0.6, 25, 0, 3, {8, 41, 16}, {0.75, 0.65, 0.55}, 8},
    {59, 0, 0, 1600, 2100, 0, 0, 0, 0.0, 25, 23, 3, {9, 1, 41}, {0.675, 0.7, 0.75}, 4},
};

// template_count says how many entries of templates count: with a count of 1, {2, 0} names
// template 2 and the 0 is filler, not template 0. Initialisers left out, such as the last three
// references of Brown, become 0.
struct ClassFields {
    const char* name;
    int active;
    int references[9];
    int bright, mid, score;
    int template_count;
    int templates[2];
};

// The inactive classes are never used; only what is known of them is kept.
const ClassFields class_fields[5] = {
    {"Black", 1, {60, 128, 128, 120, 25, 25, 120, 25, 25}, 190, 160, 40, 2, {0, 2}},
    {"Blue", 0, {}, 0, 0, 25, 1, {2, 0}},
    {"Red", 1, {140, 165, 150, 30, 25, 25, 45, 30, 25}, 140, 135, 13, 1, {1, 0}},
    {"Green", 0, {}, 0, 0, 25, 1, {2, 0}},
    {"Brown", 0, {180, 140, 140, 30, 10, 10}, 190, 0, 30, 1, {2, 0}},
};

// The dot-constellation distance bounds (squared pixels), rows in the order of
// distance_index: per test, next then centre, maximum then minimum; type 1's four dots,
// then type 2's.
const int distance_rows[8][8] = {
    {1400, 2050, 750, 1400, 250, 1400, 750, 2650},  {1050, 1600, 500, 1050, 100, 1000, 500, 2150},
    {1050, 1100, 500, 500, 800, 950, 1100, 775},    {650, 800, 250, 250, 500, 650, 800, 525},
    {1430, 2050, 750, 1430, 250, 1350, 750, 2650},  {1050, 1620, 500, 1050, 100, 1050, 500, 2250},
    {1000, 1150, 500, 500, 850, 1000, 1150, 850},   {650, 750, 250, 250, 550, 650, 800, 550},
};

const int dot_steps[30] = {-1, 0, 1, 1, 1, -2, -2, -1, 0, 1, 2, 2, 2, 2, 2,
                           1,  1, 1, 0, -1, 1,  2,  2, 2, 2, 2, 0, 2, -2, -2};
const int hypothesis_angles[16] = {0, 25, 66, 94, 0, 8, 34, 53, 15, 14, 9, 9, 13, 15, 15, 13};

// Nearest integer, halves away from zero.
int rounded(double v) { return int(std::round(v)); }

// Makes a template zero-mean. The rounding error is carried to the next entry inside the
// mark; a 0 entry (outside it) drops the carry, so the disc's sum stays near zero.
void make_zero_mean(int* t, int count, int& mean_out, int& energy_out) {
    long sum = 0;
    for (int k = 0; k < count; ++k) sum += t[k];
    // The mean is over all entries, zeros outside the mark included, which fits acd_correlate,
    // where the grid's mean is also taken over the full count.
    const double mean = double(sum) / count;
    mean_out = rounded(mean);
    double d = 0.0, energy = 0.0;
    for (int k = 0; k < count; ++k) {
        // The test must read the raw entry before the next line overwrites it. With a mean of 2.4,
        // a 0 becomes -2 and leaves -0.4; a following 5 gives -0.4 + 5 - 2.4 = 2.2, stored as 2
        // with 0.2 carried; a 0 after that starts again from -2.4.
        d = t[k] != 0 ? d + t[k] - mean : -mean;
        t[k] = rounded(d);
        d -= t[k];
        // Summed from the rounded integers, so it matches the grid that is stored and not the
        // exact deviations.
        energy += double(t[k]) * t[k];
    }
    energy_out = int(energy);
}

// Cuts towards zero: 0.275 of 1430 is 393.25 and gives 393.
int truncated(double factor, int value) { return int(factor * value); }

// Turns a running row number into the start of its slot in a ring of cycle rows. With cycle 480
// and step 400, entry 485 holds 5 * 400 = 2000, the same as entry 5. cycle must equal the row
// count of the buffer, and base + (cycle - 1) * step has to fit an int.
int* offsets(Arena& arena, std::int64_t entries, std::int64_t cycle, std::int64_t step, std::int64_t base = 0) {
    int* t = calloc_of<int>(arena, entries);
    for (std::int64_t j = 0; j < entries; ++j) t[j] = int(base + (j % cycle) * step);
    return t;
}

}  // namespace

// Fills the plain values, the templates and the colour classes; the table builders and buffer
// sizes in acd_init_state depend on what it sets. Only the template grids and the template lists
// are taken from the arena here.
void acd_set_parameters(ACDState& s, Arena& arena, int w, int h) {
    s.height = h;
    s.width = w;
    // The division comes first so that pitches cover whole cells: w = 100 gives 12 cells, a pitch
    // of 48 and a quarter_width of 24, leaving the last 4 columns out.
    s.dot_mask_pitch = 4 * (w / 8);
    s.quarter_width = 2 * (w / 8);
    s.pixel_row_pitch = 4 * w;
    s.constellation_base = 0;
    s.invert_channel = 0;
    for (int r = 0; r < 8; ++r)
        for (int k = 0; k < 8; ++k) s.distance_table[r * 8 + k] = distance_rows[r][k];

    s.cell_size = 8;
    s.cells = w / 8;
    s.bands = h / 8;
    // Each size times its step is 64, and each count is the size squared; the counts also set the
    // copy lengths further down, so the three lists change together.
    const int sizes[3] = {4, 8, 16}, steps[3] = {16, 8, 4}, counts[3] = {16, 64, 256};
    for (int k = 0; k < 3; ++k) {
        s.grid_sizes[k] = sizes[k];
        s.grid_steps[k] = steps[k];
        s.grid_counts[k] = counts[k];
    }
    s.edge_contrast = 192;
    s.outline_drop = 16;
    s.edge_hold = 128;
    s.cell_spread_min = 12;
    s.dot_chroma_tol = 10;
    s.line_constant = 3;
    s.constellations_found = 0;
    s.marks_found = 0;

    std::memcpy(s.dot_steps, dot_steps, sizeof dot_steps);
    std::memcpy(s.hypothesis_angles, hypothesis_angles, sizeof hypothesis_angles);
    s.type1_scale = 9600.0;
    s.type2_scale = 8570.0;
    s.ratio_min = 3.2;
    s.ratio_max = 5.0;
    s.ratio_clamp_min = 3.8;
    s.ratio_clamp_max = 4.2;
    s.prep_constants[0] = s.prep_constants[1] = 0;
    s.table_constants[0] = 1;
    s.table_constants[1] = 68;
    s.table_constants[2] = 128;

    const int* raw[3][3] = {{raw_scale0[0], raw_scale1[0], raw_scale2[0]},
                            {raw_scale0[1], raw_scale1[1], raw_scale2[1]},
                            {raw_scale0[2], raw_scale1[2], raw_scale2[2]}};
    // The scale-2 grids above are stand-ins with the right sums and energies, not the marks'
    // data: a mark template is active only with grids a test loaded.
    const testing::Data* data = acd_loaded_data();
    for (int t = 0; t < 3; ++t) {
        MarkTemplate& m = s.mark_templates[t];
        const TemplateFields& f = template_fields[t];
        bool loaded = data != nullptr && data->marks[t];
        // The length check guards the memcpy below, which copies counts[sc] ints: the grids must
        // have 16, 64 and 256 entries.
        for (int sc = 0; sc < 3 && loaded; ++sc) loaded = int(data->mark_grids[t][sc].size()) == counts[sc];
        m.active = loaded ? 1 : 0;
        // Replaced only when all three scales fit, so a template does not mix loaded and built-in
        // grids.
        if (loaded)
            for (int sc = 0; sc < 3; ++sc) raw[t][sc] = data->mark_grids[t][sc].data();
        m.diameter = f.diameter;
        m.one_sided_edge = f.one_sided_edge;
        m.no_contrast_test = f.no_contrast_test;
        m.ink_min = f.ink_min;
        m.ink_max = f.ink_max;
        m.run_test = f.run_test;
        m.run_min = f.run_min;
        m.run_max = f.run_max;
        m.short_run_share = f.short_run_share;
        m.ring_radius = f.ring_radius;
        m.pair_offset = f.pair_offset;
        m.orientation_count = f.orientation_count;
        for (int k = 0; k < 3; ++k) {
            m.orientations[k] = f.orientations[k];
            m.thresholds[k] = f.thresholds[k];
        }
        m.outline_failures = f.outline_failures;
        for (int sc = 0; sc < 3; ++sc) {
            // make_zero_mean works in place, so it gets a copy from the arena, and the raw tables
            // and loaded data stay unchanged. This runs for inactive templates too, so their
            // pointers, means and energies are set as well.
            m.templates[sc] = calloc_of<int>(arena, counts[sc]);
            std::memcpy(m.templates[sc], raw[t][sc], sizeof(int) * std::size_t(counts[sc]));
            make_zero_mean(m.templates[sc], counts[sc], m.means[sc], m.energies[sc]);
        }
    }
    for (int c = 0; c < 5; ++c) {
        ColourClass& k = s.colour_classes[c];
        const ClassFields& f = class_fields[c];
        k.name = f.name;
        k.active = f.active;
        std::memcpy(k.references, f.references, sizeof k.references);
        k.bright_level = f.bright;
        k.mid_level = f.mid;
        k.score_threshold = f.score;
        k.template_count = f.template_count;
        // Both entries are copied whatever template_count says; a reader has to stop at the count.
        k.template_list = calloc_of<int>(arena, 2);
        k.template_list[0] = f.templates[0];
        k.template_list[1] = f.templates[1];
    }
}

void acd_init_state(ACDState& s, Arena& arena, int w, int h) {
    s.mode = 0;
    // Has to come before everything below: the builders get only s, and cells, quarter_width and
    // dot_mask_pitch size the buffers.
    acd_set_parameters(s, arena, w, h);
    acd_build_dot_tables(s);
    acd_build_patch_tables(s);

    s.scan_margin = 3;
    const auto bound = [&s](int test, int kind, int b, int type, int dot) {
        return s.distance_table[distance_index(test, kind, b, type, dot)];
    };
    // The factors are a quarter raised or lowered by a tenth: 0.275 goes with the bounds read with
    // b = 0, the maxima, and 0.225 with those read with b = 1, the minima, which spreads the
    // limits apart at both ends.
    s.limits[0] = truncated(0.275, bound(0, 1, 0, 1, 3));
    s.limits[1] = truncated(0.225, bound(0, 1, 1, 1, 3));
    s.limits[2] = truncated(0.275, bound(0, 1, 0, 1, 1));
    s.limits[3] = truncated(0.225, bound(0, 1, 1, 1, 0));
    s.limits[4] = truncated(0.275, bound(1, 1, 0, 1, 1));
    s.limits[5] = truncated(0.225, bound(1, 1, 1, 1, 2));
    s.limits[6] = truncated(0.275, bound(0, 0, 0, 2, 0));
    s.limits[7] = truncated(0.225, bound(0, 0, 1, 2, 0));
    s.limits[8] = truncated(0.275, bound(0, 0, 0, 2, 2));
    s.limits[9] = truncated(0.225, bound(0, 0, 1, 2, 2));
    // An eighth of the sum of two bounds is a quarter of their average; 2150 and 1400 would give
    // 443.
    s.limits[10] = truncated(0.125, bound(0, 0, 1, 2, 3) + bound(0, 0, 0, 2, 1));

    // Sizes in 64 bits: the arena refuses a zero or oversized product.
    const std::int64_t W = w, H = h, B = s.cells, Q = s.quarter_width;
    const std::int64_t quarter_rows = H / 4 + 1;
    std::uint8_t** planes[4] = {&s.plane_L, &s.plane_a, &s.plane_b, &s.plane_b_smooth};
    for (auto* p : planes) *p = static_cast<std::uint8_t*>(arena.malloc(480 * W));
    std::uint8_t** quarters[3] = {&s.quarter_L, &s.quarter_a, &s.quarter_b};
    for (auto* q : quarters) *q = calloc_of<std::uint8_t>(arena, quarter_rows * Q);
    s.pixel_ring = calloc_of<std::uint8_t>(arena, 480 * 4 * W);
    // 60 bands of 8 lines match the 480 lines of the pixel ring, so both wrap together.
    s.cell_contrast = calloc_of<int>(arena, 60 * B);
    // dot_mask_rows hands out rows 3 to 28 of these 33, which leaves three rows above and four
    // below the cycle.
    s.dot_mask = calloc_of<std::uint8_t>(arena, 33 * std::int64_t(s.dot_mask_pitch));
    // Zeroed: a dot filed a few lines below its mask row counts into a row not yet cleared.
    s.dot_counts = calloc_of<std::uint8_t>(arena, 33 * Q);
    s.dot_records = calloc_of<int>(arena, 32 * Q * 6);
    // Five rows, matching the cycle of quarter5_row_offsets; done_cells and class_rings likewise
    // have the 8 and 16 rows of their own tables.
    s.constellation_done = calloc_of<std::uint8_t>(arena, 5 * Q);
    for (auto& d : s.done_cells) d = calloc_of<std::uint8_t>(arena, 8 * B);
    for (auto& set : s.class_rings)
        for (auto& r : set) r = static_cast<std::uint8_t*>(arena.malloc(16 * B));
    s.cell_min = static_cast<std::uint8_t*>(arena.malloc(B));
    s.cell_max = static_cast<std::uint8_t*>(arena.malloc(B));
    s.cell_extremes = calloc_of<std::uint8_t>(arena, 4 * B);
    s.constellation_list = calloc_of<int>(arena, 200);

    // Entries beyond H let lines past the last one, up to H + 99, be looked up as well. The cycle
    // repeats the row count given to the buffer above, so changing one without the other would
    // make rows overlap or run past the end.
    s.pixel_row_offsets = offsets(arena, H + 100, 480, 4 * W);
    s.plane_row_offsets = offsets(arena, H + 100, 480, W);
    s.contrast_row_offsets = offsets(arena, s.bands + 5, 60, B);
    s.done_row_offsets = offsets(arena, s.bands + 5, 8, B);
    s.quarter5_row_offsets = offsets(arena, H / 4 + 5, 5, Q);
    s.cell_row_offsets = offsets(arena, s.bands + 10, 16, B);
    // Step 1 makes these row numbers, not byte offsets, so a reader has to multiply by the mask
    // pitch. Entry 25 is 28 and entry 26 is 3 again.
    s.dot_mask_rows = offsets(arena, H / 2 + 20, 26, 1, 3);
    s.quarter32_row_offsets = offsets(arena, H / 4 + 20, 32, Q);
}

}  // namespace imgforge::enhance::acd
