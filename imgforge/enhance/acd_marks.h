// The circular-mark detector of the line analysis stage (acd_marks.cpp: colour cells, box
// scores, edge search and pairing, the scan of a band row; acd_patch.cpp: the verification
// of the 72 x 72 patch at a centre) and the banknote template search (acd_template.cpp),
// with the data table both read (acd_template_data.inc).
#pragma once

#include <cstdint>

#include "enhance/acd.h"

namespace imgforge::enhance::acd {

constexpr int patch_side = 72;

// ---------------- Candidates and edges ----------------

// Marks band v / 8 (lines v - 7 to v) in the class's cell mask; full tests all 64 pixels of
// a cell, otherwise four.
void acd_colour_cells(const ColourClass& k, int cells, const ACDState& s, int v, std::uint8_t* mask, bool full);
void acd_row_sums(int k, const ACDState& s, const std::uint8_t* mask, std::uint8_t* box, std::uint8_t* sums,
                  int window, int cells);
void acd_score_cells(int bands, std::uint8_t* box, std::uint8_t* sums, const ACDState& s, int k,
                     const std::uint8_t* mask, int cells, int threshold);

struct EdgeSearch {
    int current = 255, previous = 255;  // eighth-levels
    int last_light = -10;
    int light_run = 0;
    int largest_light = 0;
};
// Directions: 0 rows downwards, 1 rows upwards, 2 columns rightwards, 3 columns leftwards.
int acd_find_edge(int half_range, const ACDState& s, int direction, int channel, int column, int row,
                  int& second, bool no_contrast);
int acd_edge_step(int position, int fixed, EdgeSearch& e, const ACDState& s, int channel, int orientation,
                  bool no_contrast);
int acd_pair_edges(bool relaxed, int D, int& near1, int& far1, int near2, int far2, bool one_sided);
inline bool acd_spacing_ok(int p, int D, int q, int tolerance) {
    const int d = p - q - D;
    return p >= 1 && q >= 1 && (d < 0 ? -d : d) <= tolerance;
}

// Sets the working levels and channel of colour class c (0 "Black", 2 "Red").
void acd_take_class(ACDState& s, int c);
// Channel byte of the class in hand (L or a), as acd_take_class set it.
int acd_class_channel(const ACDState& s);
// Tries mark template t at candidate pixel (x0, y0) of the class in hand; 1 confirms.
int acd_try_mark(ACDState& s, int t, int x0, int y0);

// ---------------- Patch verification ----------------

int acd_check_outline(int side, const ACDState& s, int channel, int cx, int cy, int level, const int* chords,
                      int allowed);
int acd_binarise_patch(const ACDState& s, std::uint8_t* mask, int cx, int cy, int side, int channel, int ink_level,
                       const int* chords, bool raised);
int acd_patch_midlevel(const ACDState& s, int cx, int cy, int side, int channel, const int* chords);
int acd_check_surround(int cy, const ACDState& s, int cx, int side, int ink_level, const int* chords);
int acd_check_runs(int side, const std::uint8_t* mask, const MarkTemplate& t);
void acd_box_filter(Arena& arena, int side, const std::uint8_t* source, std::uint8_t* destination, int window);
int acd_ring_orientation(const std::uint8_t* filtered, const ACDState& s, int t, int pair_offset);
void acd_sample_grid(int scale, int rotation, const ACDState& s, const std::uint8_t* filtered, int* grid, int n);
int acd_correlate(const int* grid, const int* templ, double energy, int count, double threshold);

// ---------------- Data table ----------------

constexpr int note_templates = 58;

// One row of the banknote bank as the table holds it; present is 0 where the sizes are
// unknown. Samples are never in the table: without them a template is inactive.
struct NoteRow {
    const char* name;
    int present;
    double length, height;  // inches
    int columns[3], rows[3];
    double thresholds[3];
};
extern const NoteRow note_rows[note_templates];
// The leader of each template's group (its own number for a leader).
int acd_note_leader(int t);

}  // namespace imgforge::enhance::acd

namespace imgforge::enhance::acd {

// ---------------- Template search ----------------

struct NoteTemplate {
    int active;
    int length_px, height_px, margin;
    int columns[3], rows[3], steps[3];
    int* samples[3];  // zero-mean
    int means[3];
    double energies[3];
    int pairs_a[2][2], pairs_b[2][2];  // (offset, minimum level) across and along the note
    int leader;                        // 1 for a group leader
    int members[12], member_count;
    double thresholds[3];
};

struct Block {
    int x, y, strength, orientation;
};

struct NoteSearch {
    int width, height, cx, cy, maxdim;
    int finds;
    NoteTemplate notes[note_templates];
    int* votes;  // 200 x 512
    int cos_t[256], sin_t[256];
    int direction[32][32], energy[32][32];
    std::uint8_t *copy, *smooth;  // Hq + 3 rows each
    int* ring;                    // 4 rows of h values
    int* column_sums;
    Block* blocks;
    int block_columns, block_rows;
    Arena* arena;
};

// Tables, templates and working planes; every block from the arena.
void acd_note_load(NoteSearch& n, Arena& arena, int width, int height);
// The smoothed plane and the block table from the L plane.
void acd_note_prepare(NoteSearch& n, const std::uint8_t* L);
// Clears the vote table and votes: coarse (c unused), refinement around c, profile at c.
enum class Vote { coarse, refine, profile };
void acd_note_vote(NoteSearch& n, Vote kind, int c);
// The refined angle around c (K, up to 131 and above when c is).
int acd_note_refine(NoteSearch& n, int c);
// The profile at angle K (P = maxdim + 4 bins) with the axes' artificial edges.
void acd_note_profile(NoteSearch& n, int K, int* profile);
void acd_note_levels(const int* profile, int P, int* levels);
// Up to 20 bins by count, largest first; the count.
int acd_note_lines(const int* profile, int P, int* lines);
int acd_note_edge_check(int offset, int level, int i, int P, const int* levels, int extent, int allowed);
// The leader's grid at resolution r from a corner (256ths); false when over a tenth is outside.
bool acd_note_sample(const NoteSearch& n, const NoteTemplate& leader, int r, int x0, int y0, int angle, int* grid);
bool acd_note_correlate(const NoteTemplate& m, int r, const int* grid);
// Corner X (1 or 2) of a line at pos with its perpendicular at perp, pair offsets oA and
// oB, line angle j, in 256ths of a pixel; returns the sampling angle.
int acd_note_corner(const NoteSearch& n, int X, int pos, int perp, int oA, int oB, int j, int P, int& x0, int& y0);
// Compares the members of leader g's group at a corner; true when one matches.
bool acd_note_compare(NoteSearch& n, int g, int x0, int y0, int angle);
// The coarse angles in the order they are examined; the count.
int acd_note_coarse_angles(NoteSearch& n, int* angles, int* scores);
// The whole search over a prepared searcher: 1 at the first match.
int acd_note_search(NoteSearch& n);

}  // namespace imgforge::enhance::acd
