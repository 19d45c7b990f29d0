// The line analysis stage's private steps, shared by acd_lines.cpp (the schedule, the rings
// and the quarter planes), acd_dots.cpp (dot-pixel marking and dot collection) and
// acd_constellation.cpp (hypotheses, ring refinement and the constellation search).
//
// Pixels of the rings are read through pixel_at, which clamps the column to the line: the
// neighbourhoods of the marking, the tracing's measurement and the ring refinement reach a
// few pixels past a line's ends, and the last ring line has nothing after it.
#pragma once

#include <cstdint>

#include "enhance/acd.h"

namespace imgforge::enhance::acd {

// Bytes of a pixel in pixel_ring.
enum PixelByte { byte_sb = 0, byte_b = 1, byte_a = 2, byte_L = 3 };

inline const std::uint8_t* pixel_line(const ACDState& s, int y) { return s.pixel_ring + s.pixel_row_offsets[y]; }
inline int pixel_at(const ACDState& s, int x, int y, int byte) {
    x = x < 0 ? 0 : x >= s.width ? s.width - 1 : x;
    return pixel_line(s, y)[4 * x + byte];
}
inline std::uint8_t* mask_row(const ACDState& s, int row_index) {
    return s.dot_mask + std::int64_t(s.dot_mask_rows[row_index]) * s.dot_mask_pitch;
}
inline std::uint8_t* count_row(const ACDState& s, int q) { return s.dot_counts + s.quarter32_row_offsets[q]; }
inline int* record_slot(const ACDState& s, int q, int o, int slot) {
    return s.dot_records + (std::int64_t(s.quarter32_row_offsets[q]) + o) * 6 + slot * 3;
}

void acd_smooth_b_row(ACDState& s, int v);
void acd_interleave_row(ACDState& s, int v);
void acd_quarter_row(ACDState& s, int v);
void acd_mark_dot_pixels(ACDState& s, int v);
void acd_collect_dots(ACDState& s, int v);
// The circular-mark scan of a band row (acd_marks.cpp); 1 when it confirms a mark.
int acd_scan_marks(ACDState& s, int band_row);

// The spot traced last, in mask units from its start while tracing; after acd_measure_dot
// the centre, pixel count and box in pixels.
struct Spot {
    int start_column, start_row;
    int sum_x, sum_y, min_x, max_x, min_y, max_y;
    int count;
    int touched;
    int centre_x, centre_y;  // mask centre after tracing
};
int acd_trace_spot(ACDState& s, Spot& spot, int& column, int row_index);
int acd_measure_dot(const ACDState& s, const Spot& spot, int background, int& x, int& y, int& n);
// Files a measured dot in its quarter cell and counts it around; 1 when filed.
int acd_file_dot(ACDState& s, int x, int y, int n);

// Constellations.
struct Ring {
    int b, L, a;
};
void acd_search_constellations(ACDState& s, int v);
// What a quarter cell's count byte makes of it: 0 no candidate, 1 an undotted one, 2 a
// dotted one; neighbours gets its count of dots around.
int acd_candidate(int count_byte, int& neighbours);
// Lists a confirmed group's centre; 1 when it was not listed yet.
int acd_list_group(ACDState& s, int x, int y);
int acd_refine_ring_point(const ACDState& s, int& x, int& y, int& bg_max, int& bg_min, Ring& ring);
int acd_check_ring(const ACDState& s, int left, int right, int top, int bottom, int& bg_max, int& bg_min,
                   Ring& ring);
// The five points of a hypothesis: the centre, then dots 0 to 3.
struct Hypothesis {
    int type;
    int x[5], y[5];
};
// The neighbours of a candidate cell: at most 128 dots.
struct Neighbours {
    int count = 0;
    int x[128], y[128], n[128];
};
// The angle matcher of a dotted cell for one type; index 0 makes its angle list.
struct Matcher {
    int angles[10];
    bool usable[10];
    int count = 0;
    int index = 0;
};
// The next hypothesis of the type around the centre (cx, cy); 0 when none is left.
int acd_match_arrangement(const ACDState& s, int type, const Neighbours& nb, int cx, int cy, Matcher& m,
                          Hypothesis& h);
// 0 confirmed, 1 the gap test failed, 2 any other test failed.
int acd_test_hypothesis(const ACDState& s, Hypothesis& h);
double acd_scale_ratio(const int* ys, double constant, const int* xs);
int acd_direction(int dx, int dy);
// Orders four dots and derives type and centre; 0 when they fit neither arrangement.
int acd_order_four(const ACDState& s, const int* xs, const int* ys, Hypothesis& h);
int acd_choose_four(int count, int* xs, int* ys, int* ns);

}  // namespace imgforge::enhance::acd
