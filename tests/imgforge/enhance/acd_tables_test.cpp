// The detector's lookup tables against a 50-digit model of their definitions
// (acd_tables_model.py, mpmath), and the values the definitions name.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "enhance/acd.h"
#include "optest.h"

namespace acd = imgforge::enhance::acd;

namespace {

// Checks the tables that acd_init_state fills in two ways. For several widths a script writes one
// case of raw table bytes, and expect_block compares each block with the state's array, exactly
// for integers and within a tolerance for floating point. The second test needs no script: it pins
// single entries, whole chord lists and the rules that the neighbour offsets keep. A failed
// assertion in expect_block leaves only that helper, so the remaining tables are still compared.
template <class T>
void expect_block(const optest::Case& c, const std::string& key, const T* ours, std::size_t count) {
    const optest::Bytes& b = c.bytes(key);
    ASSERT_EQ(b.size(), count * sizeof(T)) << key;
    for (std::size_t k = 0; k < count; ++k) {
        T v;
        std::memcpy(&v, b.data() + k * sizeof(T), sizeof(T));
        if constexpr (std::is_floating_point_v<T>)
            // The angle itself is rounded to extended precision: cos(pi / 2) is about 1e-20.
            ASSERT_NEAR(ours[k], v, 1e-18) << key << "[" << k << "]";
        else
            ASSERT_EQ(ours[k], v) << key << "[" << k << "]";
    }
}

TEST(AcdTables, EqualTheFiftyDigitModel) {
    // Width 8 is a single cell, 100 leaves 4 pixels over after 12 cells, and 827 leaves 3 after
    // 103.
    for (int w : {8, 100, 827}) {
        SCOPED_TRACE("width " + std::to_string(w));
        testsupport::TempDir dir;
        const auto file = dir / "tables.cases";
        ASSERT_TRUE(optest::run_model(optest::model_path("tests/imgforge/enhance/acd_tables_model.py"),
                                      file.string() + " " + std::to_string(w)));
        const auto cases = optest::read_cases(file);
        // Exactly one case is required before cases[0] is read.
        ASSERT_EQ(cases.size(), 1u);
        const optest::Case& c = cases[0];
        acd::Arena arena;
        acd::ACDState s{};
        // The script is given only the width, so the tables compared here must not depend on the
        // height of 40.
        acd::acd_init_state(s, arena, w, 40);
        expect_block(c, "ring_offsets", &s.ring_offsets[0][0], 192);
        expect_block(c, "grid_tables", &s.grid_tables[0][0], 4 * 384);
        expect_block(c, "half_chords_30", s.half_chords_30, 72);
        expect_block(c, "half_chords_31", s.half_chords_31, 72);
        expect_block(c, "half_chords_33", s.half_chords_33, 72);
        expect_block(c, "half_chords_9", s.half_chords_9, 24);
        expect_block(c, "dot_step_offsets", s.dot_step_offsets, 15);
        EXPECT_EQ(c.number("pairs"), s.dot_neighbour_count);
        expect_block(c, "dot_neighbour_offsets", &s.dot_neighbour_offsets[0][0], 128);
        expect_block(c, "cos_table", s.cos_table, 128);
        expect_block(c, "sin_table", s.sin_table, 128);
    }
}

TEST(AcdTables, NamedValues) {
    acd::Arena arena;
    acd::ACDState s{};
    acd::acd_init_state(s, arena, 64, 64);
    EXPECT_EQ(s.ring_offsets[0][0], 2644);
    EXPECT_EQ(s.ring_offsets[0][1], 2500);
    EXPECT_EQ(s.ring_offsets[0][2], 2428);
    // Rotation 0 of scale 0: a 4 x 4 grid from (12, 12) in steps of 16 pixels.
    EXPECT_EQ(s.grid_tables[0][0], 768);
    EXPECT_EQ(s.grid_tables[1][0], 768);
    // Entries are in 64ths of a pixel: 768 / 64 = 12 for both start coordinates and 1024 / 64 = 16
    // for the step. The last value is 0 because an unrotated grid does not drift sideways.
    EXPECT_EQ(s.grid_tables[2][0], 1024);
    EXPECT_EQ(s.grid_tables[3][0], 0);
    const int chords30[] = {30, 30, 30, 30, 30, 30, 29, 29, 29, 29, 28, 28, 27, 27, 27, 26,
                            25, 25, 24, 23, 22, 21, 20, 19, 18, 17, 15, 13, 11, 8,  0};
    for (int dy = 0; dy <= 30; ++dy) {
        // Index 36 is the centre row of the 72 entries, and rows above and below must match. Each
        // value is the rounded root of 900 - dy^2: dy = 5 gives 29.58, so 30, and dy = 6 gives
        // 29.39, so 29.
        EXPECT_EQ(s.half_chords_30[36 + dy], chords30[dy]) << dy;
        EXPECT_EQ(s.half_chords_30[36 - dy], chords30[dy]) << -dy;
    }
    // Rounded square roots of 81 - dy^2 for dy = 0 to 9 (the row dy = 9 holds no pixel).
    const int chords9[] = {9, 9, 9, 8, 8, 7, 7, 6, 4, 0};
    for (int dy = 0; dy <= 9; ++dy) EXPECT_EQ(s.half_chords_9[12 + dy], chords9[dy]) << dy;
    // Index 2 is dy = -10, outside the radius of 9, and such a row must hold 0.
    EXPECT_EQ(s.half_chords_9[2], 0);
    const int first[12][2] = {{2, 0}, {3, 0}, {4, 0}, {4, 1}, {3, 1}, {2, 1},
                              {4, 2}, {3, 2}, {2, 2}, {3, 3}, {1, 1}, {1, 2}};
    // Position counts as well as content: the nearest offset, (1, 1), comes eleventh, so the list
    // is not sorted by distance.
    for (int k = 0; k < 12; ++k) {
        EXPECT_EQ(s.dot_neighbour_offsets[k][0], first[k][0]) << k;
        EXPECT_EQ(s.dot_neighbour_offsets[k][1], first[k][1]) << k;
    }
    EXPECT_EQ(s.dot_neighbour_offsets[34][0], -4);
    EXPECT_EQ(s.dot_neighbour_offsets[34][1], 0);
    EXPECT_EQ(s.dot_neighbour_offsets[35][0], -4);
    EXPECT_EQ(s.dot_neighbour_offsets[35][1], -1);
    EXPECT_EQ(s.dot_neighbour_offsets[63][0], 4);
    EXPECT_EQ(s.dot_neighbour_offsets[63][1], -1);
    // No pair twice, none nearer than (1, 1).
    for (int a = 0; a < 64; ++a) {
        const int dx = s.dot_neighbour_offsets[a][0], dy = s.dot_neighbour_offsets[a][1];
        // A squared length of at least 2 rules out (0, 0) and the four direct neighbours, whose
        // squared length is 1, while (1, 1) just passes.
        EXPECT_GE(dx * dx + dy * dy, 2) << a;
        // Comparing only with earlier entries tests each pair once. Opposite offsets count as
        // different: (4, 0) at index 2 and (-4, 0) at index 34 are both held.
        for (int b = 0; b < a; ++b)
            EXPECT_FALSE(dx == s.dot_neighbour_offsets[b][0] && dy == s.dot_neighbour_offsets[b][1]) << a << " " << b;
    }
}

}  // namespace
