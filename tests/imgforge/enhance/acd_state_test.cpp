// The detector state against the values its definition gives: sizes, limits, template
// means and energies, colour classes and the row-offset tables.
#include <gtest/gtest.h>

#include <string>

#include "enhance/acd.h"

namespace acd = imgforge::enhance::acd;

namespace {

// Builds a complete detector state for a given page size and compares its fields with literal
// values or with short formulas written out again here. Made keeps the arena beside the state it
// filled, so the tables stay valid for as long as the object does. The row-offset checks share one
// pattern, an index wrapped by a buffer's row count and multiplied by its pitch. The last test
// calls the initialiser directly, because it has to catch the abort and then look at the arena.
struct Made {
    acd::Arena arena;
    acd::ACDState s{};
    Made(int w, int h) { acd::acd_init_state(s, arena, w, h); }
};

TEST(AcdState, SizesLimitsAndConstants) {
    Made m(100, 77);
    const acd::ACDState& s = m.s;
    EXPECT_EQ(s.mode, 0);
    EXPECT_EQ(s.width, 100);
    EXPECT_EQ(s.height, 77);
    // Cells are whole groups of 8 pixels: 100 / 8 gives 12 and 77 / 8 gives 9 bands, with the
    // remainder dropped. The quarter width follows the cells, 2 * 12 = 24, and not 100 / 4 = 25.
    EXPECT_EQ(s.cells, 12);
    EXPECT_EQ(s.bands, 9);
    EXPECT_EQ(s.dot_mask_pitch, 48);
    EXPECT_EQ(s.quarter_width, 24);
    EXPECT_EQ(s.pixel_row_pitch, 400);
    EXPECT_EQ(s.scan_margin, 3);
    const int limits[11] = {137, 56, 302, 146, 316, 56, 68, 22, 206, 112, 443};
    for (int k = 0; k < 11; ++k) EXPECT_EQ(s.limits[k], limits[k]) << "limit " << k + 1;
    EXPECT_EQ(s.distance_table[acd::distance_index(0, 0, 0, 2, 3)], 2650);
    EXPECT_EQ(s.distance_table[acd::distance_index(1, 1, 1, 2, 3)], 550);
    EXPECT_EQ(s.dot_neighbour_count, 64);
}

TEST(AcdState, TemplateMeansAndEnergies) {
    Made m(64, 64);
    const int means[3][3] = {{41, 38, 10}, {13, 15, 4}, {32, 30, 7}};
    const int energies[3][3] = {{5098, 18578, 7198}, {1676, 7395, 3249}, {5684, 19826, 8140}};
    const int counts[3] = {16, 64, 256};
    for (int t = 0; t < 3; ++t)
        for (int sc = 0; sc < 3; ++sc) {
            SCOPED_TRACE("template " + std::to_string(t) + " scale " + std::to_string(sc));
            const acd::MarkTemplate& mt = m.s.mark_templates[t];
            EXPECT_EQ(mt.means[sc], means[t][sc]);
            EXPECT_EQ(mt.energies[sc], energies[t][sc]);
            // The energy is the sum of squares of what the template holds after the shift.
            long sq = 0;
            // Summing again from the stored samples ties the energy to the template itself, so a
            // change to the shift fails here even if the energy constants still agree.
            for (int k = 0; k < counts[sc]; ++k) sq += long(mt.templates[sc][k]) * mt.templates[sc][k];
            EXPECT_EQ(sq, mt.energies[sc]);
        }
    EXPECT_EQ(m.s.mark_templates[0].ring_radius, 16);
    EXPECT_EQ(m.s.mark_templates[1].ring_radius, 25);
    EXPECT_EQ(m.s.mark_templates[2].orientations[2], 41);
}

TEST(AcdState, ColourClasses) {
    Made m(64, 64);
    const acd::ColourClass& black = m.s.colour_classes[0];
    const acd::ColourClass& red = m.s.colour_classes[2];
    EXPECT_STREQ(black.name, "Black");
    EXPECT_EQ(black.active, 1);
    EXPECT_EQ(black.references[0], 60);
    EXPECT_EQ(black.score_threshold, 40);
    EXPECT_EQ(black.template_count, 2);
    EXPECT_EQ(black.template_list[1], 2);
    EXPECT_STREQ(red.name, "Red");
    EXPECT_EQ(red.references[2], 150);
    EXPECT_EQ(red.bright_level, 140);
    EXPECT_EQ(red.template_list[0], 1);
    for (int c : {1, 3, 4}) EXPECT_EQ(m.s.colour_classes[c].active, 0) << m.s.colour_classes[c].name;
}

TEST(AcdState, RowOffsetTables) {
    // The height exceeds 2 * 480, so the pixel and plane tables wrap twice within the page. Width
    // 40 makes B = 5 and Q = 10, which keeps the different pitches apart.
    const int w = 40, h = 1000;
    Made m(w, h);
    const acd::ACDState& s = m.s;
    const int B = w / 8, Q = 2 * (w / 8);
    // The tables run 100 entries past the page height. The last, 1099, wraps to row 139, giving
    // 139 * 160 = 22240 for pixels and 139 * 40 = 5560 for planes.
    for (int j = 0; j < h + 100; ++j) {
        ASSERT_EQ(s.pixel_row_offsets[j], (j % 480) * 4 * w) << j;
        ASSERT_EQ(s.plane_row_offsets[j], (j % 480) * w) << j;
    }
    EXPECT_EQ(s.plane_row_offsets[480], 0);
    for (int j = 0; j < h / 8 + 5; ++j) {
        // Both tables share a pitch but wrap at different row counts: the last index, 129, gives 9
        // * 5 = 45 here and 1 * 5 = 5 in the next table.
        ASSERT_EQ(s.contrast_row_offsets[j], (j % 60) * B) << j;
        ASSERT_EQ(s.done_row_offsets[j], (j % 8) * B) << j;
    }
    for (int j = 0; j < h / 8 + 10; ++j) ASSERT_EQ(s.cell_row_offsets[j], (j % 16) * B) << j;
    for (int j = 0; j < h / 4 + 5; ++j) ASSERT_EQ(s.quarter5_row_offsets[j], (j % 5) * Q) << j;
    for (int j = 0; j < h / 4 + 20; ++j) ASSERT_EQ(s.quarter32_row_offsets[j], (j % 32) * Q) << j;
    const int mask_rows[] = {3, 4, 5, 27, 28, 3, 4};
    const int at[] = {0, 1, 2, 24, 25, 26, 27};
    for (int k = 0; k < 7; ++k) EXPECT_EQ(s.dot_mask_rows[at[k]], mask_rows[k]) << at[k];
    // Mask rows cycle through 3 to 28, so entry 25 is row 28 and entry 26 is row 3 again; rows 0
    // to 2 are never handed out.
    for (int j = 0; j < h / 2 + 20; ++j) ASSERT_EQ(s.dot_mask_rows[j], 3 + j % 26) << j;
}

// A working copy under 8 pixels wide has no cells: its first zero-sized buffer ends the
// detection, and what was made by then is the arena's to free.
TEST(AcdState, NarrowWorkingCopyAborts) {
    // Both widths divide by 8 to zero, 7 being the largest that does. Height 50 still gives 6
    // bands, so the width alone causes the abort.
    for (int w : {1, 7}) {
        acd::Arena arena;
        acd::ACDState s{};
        bool aborted = false;
        try {
            acd::acd_init_state(s, arena, w, 50);
        } catch (const acd::Abort& a) {
            // An abort with another code leaves the flag false, so the test also fails when the
            // detection ends for a different reason.
            aborted = a.code == acd::abort_allocation;
        }
        EXPECT_TRUE(aborted) << "width " << w;
        EXPECT_GT(arena.blocks(), 0u);
    }
}

}  // namespace
