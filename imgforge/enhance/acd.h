// The currency detector's private interface: the detection core, its tracked allocation,
// the detector state, the resampler and the VOID overlay, shared by the acd_*.cpp files
// and the operation acdlite.
//
// One detection owns one Arena. Every block the detection makes comes from it, and an
// allocation that cannot be served (memory exhausted, a zero or negative size, a size past
// the cap) does not return: it throws Abort, which orv_ACD catches at its boundary, where
// the arena frees every block. Nothing of a detection is global, so detections on two
// threads never meet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace imgforge::enhance::acd {

// A detection ended early; code 100 is an allocation that could not be served.
struct Abort {
    int code;
};

constexpr int abort_allocation = 100;

class Arena {
public:
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() { free_all(); }

    // A zeroed block of count x size bytes; throws Abort when either is below 1, the
    // product passes the cap or memory runs out.
    void* calloc(std::int64_t count, std::int64_t size);
    // An uninitialised block of size bytes; the same failures.
    void* malloc(std::int64_t size);
    // Releases a block of this arena; a block it does not hold is left alone.
    void free(void* block) noexcept;
    // Releases every block still held.
    void free_all() noexcept;
    std::size_t blocks() const noexcept { return blocks_.size(); }

private:
    void* keep(void* block);
    std::vector<void*> blocks_;
};

template <class T>
T* calloc_of(Arena& arena, std::int64_t count) {
    return static_cast<T*>(arena.calloc(count, std::int64_t(sizeof(T))));
}

// The working copy and the tile are at most this many pixels a side.
constexpr std::int64_t max_working_side = 16384;

// ---------------- Detector state ----------------

struct MarkTemplate {
    int active;
    int diameter;
    int one_sided_edge;
    int no_contrast_test;
    int ink_min, ink_max;
    int run_test;
    int run_min, run_max;
    double short_run_share;
    int ring_radius;
    int pair_offset;
    int orientation_count;
    int orientations[3];
    int* templates[3];  // 16, 64 and 256 zero-mean entries
    int means[3];
    int energies[3];
    double thresholds[3];
    int outline_failures;
};

struct ColourClass {
    const char* name;
    int active;
    int references[9];
    int bright_level, mid_level, score_threshold;
    int template_count;
    int* template_list;  // room for two numbers
};

// Index into distance_table: test 0 (first) or 1 (second), kind 0 (next) or 1 (centre),
// bound 0 (maximum) or 1 (minimum), type 1 or 2, dot 0 to 3.
constexpr int distance_index(int test, int kind, int bound, int type, int dot) {
    return (((test * 2 + kind) * 2 + bound) * 2 + (type - 1)) * 4 + dot;
}

struct ACDState {
    int mode;
    // Progress of the line analysis.
    int line_index, band_counter, band_row;
    // Sizes of the working image.
    int height, width, dot_mask_pitch, quarter_width, pixel_row_pitch;
    int constellation_base;  // 0, read by the constellation search
    int invert_channel;
    int scan_margin;
    int limits[11];
    int distance_table[64];
    // Row-offset tables.
    int* pixel_row_offsets;
    int* plane_row_offsets;
    int* contrast_row_offsets;
    int* done_row_offsets;
    int* quarter5_row_offsets;
    int* cell_row_offsets;
    int* dot_mask_rows;
    int* quarter32_row_offsets;
    // Constants of the line analysis.
    int cell_size, cells, bands;
    int grid_sizes[3], grid_steps[3], grid_counts[3];
    int edge_contrast, outline_drop, edge_hold, cell_spread_min, dot_chroma_tol, line_constant;
    int constellations_found, marks_found;
    MarkTemplate mark_templates[3];
    ColourClass colour_classes[5];
    // Lookup tables.
    int dot_steps[30];  // the 15 column offsets, then the 15 row offsets, in mask pixels
    int hypothesis_angles[16];
    int ring_offsets[3][64];
    int grid_tables[4][3 * 128];
    int half_chords_30[72], half_chords_31[72], half_chords_33[72];
    int half_chords_9[24];
    int dot_step_offsets[15];
    int dot_neighbour_count;
    int dot_neighbour_offsets[64][2];
    double cos_table[128], sin_table[128];
    double type1_scale, type2_scale;
    int class_ink_level, class_outline_level, class_bright_level, class_mid_level;
    double ratio_min, ratio_max, ratio_clamp_min, ratio_clamp_max;
    int prep_constants[2];
    int table_constants[3];
    // Buffers.
    std::uint8_t *plane_L, *plane_a, *plane_b, *plane_b_smooth;
    std::uint8_t *quarter_L, *quarter_a, *quarter_b;
    std::uint8_t* pixel_ring;
    int* cell_contrast;
    std::uint8_t* dot_mask;
    std::uint8_t* dot_counts;
    int* dot_records;
    std::uint8_t* constellation_done;
    std::uint8_t* done_cells[2];
    std::uint8_t* class_rings[2][3];  // colour-cell masks, row sums, box scores
    std::uint8_t *cell_min, *cell_max, *cell_extremes;
    int* constellation_list;  // 100 centres (x, y)
    Arena* arena;
};

// Sets the state up for a working image of w x h pixels (the state zeroed before).
void acd_init_state(ACDState& s, Arena& arena, int w, int h);
// The sizes, constants, mark templates and colour classes.
void acd_set_parameters(ACDState& s, Arena& arena, int w, int h);
void acd_build_dot_tables(ACDState& s);
void acd_build_patch_tables(ACDState& s);

// ---------------- Core ----------------

// Decides whether the image shows a banknote and stamps it when it does: 1 found and
// stamped, 0 none found or an input it does not analyse, -1 the detection failed (the
// image is then untouched).
int orv_ACD(int resolution, std::int64_t width, std::int64_t height, int parts, std::int64_t bytes_per_line,
            const char* orientation, const char* interleave, int photometry, std::uint8_t* image);

// One row of three planes to 8-bit CIELAB codes.
void acd_row_to_lab(const std::uint8_t* p0, const std::uint8_t* p1, const std::uint8_t* p2, std::int64_t width,
                    int photometry, std::uint8_t* l, std::uint8_t* a, std::uint8_t* b);

// The detectors behind the core: the line analysis stage, fed every working line, and the
// template search over the quarter planes. 1 on a find.
int acd_analyse_line(ACDState& s, const std::uint8_t* l, const std::uint8_t* a, const std::uint8_t* b);
int acd_template_search(ACDState& s, int quarter_width, int quarter_rows, const std::uint8_t* l,
                        const std::uint8_t* a, const std::uint8_t* b);

// ---------------- Resampler ----------------

enum class ResampleMode { averaging = 0, replicating = 1 };

struct Resampled {
    std::uint8_t* data;  // parts x height x width bytes, row-planar, from the arena
    int width;
    int height;
    int bytes_per_line;
};

// Scales an 8-bit image of parts parts by factor in both directions. A result of zero
// width or height, or past what an int holds, aborts the detection.
Resampled acd_resample(Arena& arena, double factor, ResampleMode mode, const std::uint8_t* source,
                       std::int64_t width, std::int64_t height, std::int64_t bytes_per_line, int parts,
                       bool pixel_layout);

// ---------------- Overlay ----------------

// Lays the VOID brick pattern over the image parts; scale is the core's 100 / resolution.
void acd_void_stamp(Arena& arena, std::uint8_t* image, double scale, std::int64_t width, std::int64_t height,
                    std::int64_t bytes_per_line, int parts, int photometry, const char* interleave, bool flip);

// The 50 dpi pattern, 32 rows of 12 bytes, most significant bit first; a 0 bit clears.
extern const std::uint8_t void_pattern[32][12];

// ---------------- Test hooks ----------------

namespace testing {
// Finds a test asks for: the line analysis reports one at working line find_line (-1
// never) beside its own, the template search when template_find is set.
struct Finds {
    int find_line = -1;
    bool template_find = false;
};
void set_finds(const Finds& finds);
// The working lines the line analysis saw in the last detection, and its working size.
struct Seen {
    int lines = 0;
    int last_line = -1;
    int width = 0;
    int height = 0;
    bool template_searched = false;
    std::vector<std::uint8_t> first_row;  // L, a and b of working line 0, one after the other
};
Seen last_seen();
// Data the table lacks, for tests: raw mark grids (16, 64 and 256 values per scale) make
// mark template t active, note samples (columns x rows lightness values per resolution)
// make banknote template n active where the table has its sizes. Loaded for the calling
// thread; nullptr returns to the table alone.
struct Data {
    bool marks[3] = {};
    std::vector<int> mark_grids[3][3];
    bool notes[58] = {};
    std::vector<int> note_samples[58][3];
};
void set_data(const Data* data);
}  // namespace testing

// The data a detection uses: nullptr for the table alone, or what a test loaded.
const testing::Data* acd_loaded_data();

}  // namespace imgforge::enhance::acd
