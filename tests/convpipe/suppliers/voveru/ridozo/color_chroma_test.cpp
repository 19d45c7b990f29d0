// Chroma table and colour mask: the table's bits against the NumPy L*u*v* model of the
// cell rule (color_model.py) for several thresholds and weights, the mask against
// ipwChromaTest pixel by pixel and against the model on random rasters at word-edge
// widths and on the corpus colour page, the mask's words, the slot rules, refusals and
// allocation failures.
#include "ipw_state.h"
#include "pixr_color.h"
#include "pixr_ops.h"

#include "../ipshared/counting_alloc.h"
#include "alloc_walk.h"
#include "color_rasters.h"
#include "raster_pixels.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using State = testsupport::IpwState;
using rastertest::body;
using rastertest::get;
using rastertest::make_rgb;

// A table is built from the pair of threshold and weight. The same two numbers go into the
// manifest, so the model judges the same rule.
struct Rule { const char* what; double threshold, weight; };
// The order matters, since tests pick entries by index: the mask comparison takes the third and
// the 33-pixel test the first. The table test also branches on thresholds of exactly 0 and 1.
const Rule rules[] = {
    {"any chroma", 0, 0}, {"greys clear", 1, 0}, {"blend", 150, 0.5}, {"lightness scaled", 400, 1}};

// Unpacks the 4096 cells, 16 per channel, into one byte each. Bits count from the low end of a
// word: cell 273 is bit 17 of word 8, since 8 x 32 + 17 = 273. The mask raster runs the other way,
// from the high bit down.
std::vector<unsigned char> cell_bits(const ChromaTable& t) {
    std::vector<unsigned char> v;
    for (unsigned k = 0; k < 4096; ++k) v.push_back(static_cast<unsigned char>(t.words[k / 32] >> (k % 32) & 1));
    return v;
}

// Holds one table for the length of a scope. It must be declared after its State, so that it is
// destroyed first and frees through a live state. The constructor uses EXPECT because ASSERT
// returns from its function and cannot stand in a constructor; t stays to be checked by the user.
struct Table {
    IPWState* st;
    ChromaTable* t = nullptr;
    Table(IPWState* s, const Rule& r) : st(s) { EXPECT_EQ(ipwBuildChromaTable(st, r.threshold, r.weight, &t), 0); }
    ~Table() { ipwFreeChromaTable(st, &t); }
};

TEST(ChromaTable, BitsEqualTheCellRuleOverTheModel) {
    State s;
    testsupport::TempDir dir;
    std::ofstream manifest(dir / "manifest.txt");
    std::vector<rastertest::ModelResult> results;
    for (const Rule& r : rules) {
        Table t(s.st, r);
        ASSERT_NE(t.t, nullptr);
        // The number is the rule's position in the array, found by subtracting addresses. That
        // works because r is a reference into rules; a copy would have an unrelated address.
        const std::string name = std::string("table_") + std::to_string(&r - rules);
        manifest << name << " chroma " << r.threshold << ' ' << r.weight << '\n';
        const auto bits = cell_bits(*t.t);
        results.push_back({name, bits});
        if (r.threshold == 0) {
            // Only black, whose L*, u* and v* are all 0, has no chroma at all.
            EXPECT_EQ(bits[0], 0);
            EXPECT_EQ(std::count(bits.begin(), bits.end(), 1), 4095);
        }
        if (r.threshold == 1) {
            // A grey cell has the same 4-bit value in all three channels, so its index is g x 256
            // + g x 16 + g = g x 273. Black is cell 0 and white is cell 4095.
            for (unsigned g = 0; g < 16; ++g) EXPECT_EQ(bits[g * 273], 0) << "grey cell " << g;
        }
    }
    // Closing flushes the stream. The model would otherwise be handed a manifest that may still
    // sit partly in the buffer.
    manifest.close();
    rastertest::expect_model_agrees("color_model.py", dir, results);
}

TEST(ChromaMask, EqualsTheTestAndTheModelAtWordEdgesAndOnTheColourPage) {
    State s;
    std::mt19937 rng(9);
    testsupport::TempDir dir;
    std::ofstream manifest(dir / "manifest.txt");
    std::vector<rastertest::ModelResult> results;
    const Rule& rule = rules[2];
    Table t(s.st, rule);
    // Checks one source raster and queues it for the model. The lambda returns nothing because
    // ASSERT needs a void function, and a failed ASSERT leaves just the lambda, so the test goes
    // on with the next raster.
    auto mask_of = [&](Pixr* src, const std::string& name) {
        Pixr* mask = nullptr;
        ASSERT_EQ(pixrChromaMask(s.st, t.t, src, &mask), 0) << name;
        const PixrBody& m = body(mask);
        EXPECT_EQ(mask->channelCount, 1);
        EXPECT_EQ(m.depth, 1);
        EXPECT_EQ(m.colorModel, 5);
        EXPECT_EQ(m.xResolution, body(src).xResolution);
        EXPECT_EQ(m.yResolution, body(src).yResolution);
        EXPECT_EQ(rastertest::dirty_frame_pixels(m), 0) << name;
        long disagree = 0;
        for (int32_t y = 0; y < m.height; ++y)
            for (int32_t x = 0; x < m.width; ++x) {
                // Neither 0 nor 1, so a flag that the call failed to write cannot agree with the
                // mask by chance.
                int32_t flag = -1;
                ASSERT_EQ(ipwChromaTest(s.st, t.t, uint8_t(get(body(src, 0), x, y)), uint8_t(get(body(src, 1), x, y)),
                                        uint8_t(get(body(src, 2), x, y)), &flag),
                          0);
                // Disagreements are counted and checked once per raster, which keeps a broad
                // failure from printing a line for each pixel.
                disagree += flag != int32_t(get(m, x, y));
            }
        EXPECT_EQ(disagree, 0) << name;
        testsupport::write_file(dir / (name + ".src"), rastertest::interleaved(src));
        manifest << name << " mask " << rule.threshold << ' ' << rule.weight << ' ' << m.width << ' ' << m.height << '\n';
        results.push_back({name, rastertest::pixels(m)});
        pixrDestroy(s.st, &mask);
    };
    // The mask packs 32 pixels to a word, so the widths sit just below, at and just above one
    // word. 1 is the smallest row, and 70 fills two words and 6 bits of a third.
    for (int32_t w : {1, 31, 32, 33, 70}) {
        Pixr* src = make_rgb(s.st, w, 3);
        rastertest::fill_image(src, rng);
        mask_of(src, "w" + std::to_string(w));
        pixrDestroy(s.st, &src);
    }
    // The page can be null when the corpus is not there. The random rasters are then still judged,
    // and the skip is raised last so that it hides no result.
    Pixr* page = rastertest::corpus_colour_page(s.st, dir);
    const bool have_page = page != nullptr;
    if (have_page) mask_of(page, "page");
    pixrDestroy(s.st, &page);
    manifest.close();
    rastertest::expect_model_agrees("color_model.py", dir, results);
    if (!have_page) GTEST_SKIP() << "no corpus colour page; random rasters passed";
}

TEST(ChromaMask, AWidthOf33WritesTwoWordsPerRow) {
    State s;
    Table t(s.st, rules[0]);
    Pixr* src = make_rgb(s.st, 33, 2);
    // Every pixel red (chromatic): the second word holds pixel 32 alone.
    for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 33; ++x) rastertest::put(body(src, 0), x, y, 255);
    Pixr* mask = nullptr;
    ASSERT_EQ(pixrChromaMask(s.st, t.t, src, &mask), 0);
    for (int32_t y = 0; y < 2; ++y) {
        const uint32_t* w = rastertest::row_words(body(mask), y) + 1;  // past the left frame word
        // Pixels 0 to 31 fill the first word. The second has its top bit alone, because the
        // leftmost pixel is the highest bit and the 31 bits after pixel 32 must stay clear.
        EXPECT_EQ(w[0], 0xFFFFFFFFu);
        EXPECT_EQ(w[1], 0x80000000u);
    }
    EXPECT_EQ(rastertest::dirty_frame_pixels(body(mask)), 0);
    pixrDestroy(s.st, &mask);
    pixrDestroy(s.st, &src);
}

TEST(ChromaTable, SlotRulesAndRefusals) {
    State s;
    ChromaTable* t = nullptr;
    ASSERT_EQ(ipwBuildChromaTable(s.st, 0, 0, &t), 0);
    const auto bits = cell_bits(*t);
    ChromaTable* const kept = t;
    // The slot is filled, so the build is refused. The threshold differs from the first build on
    // purpose: a rebuild into the same memory would keep the pointer but change the bits.
    EXPECT_EQ(ipwBuildChromaTable(s.st, 1e9, 0, &t), IPW_EXPECTED_NULL);
    EXPECT_EQ(t, kept);
    EXPECT_EQ(cell_bits(*t), bits);
    EXPECT_EQ(ipwBuildChromaTable(s.st, 0, 0, nullptr), IPW_NULL_POINTER);
    int32_t flag = 0;
    EXPECT_EQ(ipwChromaTest(s.st, nullptr, 1, 2, 3, &flag), IPW_NULL_POINTER);
    EXPECT_EQ(ipwChromaTest(s.st, t, 1, 2, 3, nullptr), IPW_NULL_POINTER);

    Pixr* src = make_rgb(s.st, 10, 4);
    Pixr *four = nullptr, *grey_slot = nullptr;
    ASSERT_EQ(pixrCreateClearFrame(s.st, 10, 4, 4, 1 << 16, 1 << 16, 32, 3, 1, nullptr, &four), 0);
    // An 8-bit raster of the right width and height. It cannot take the 1-bit mask, and the
    // refusal must leave the caller's pointer in place.
    ASSERT_EQ(pixrCreateSimple(s.st, 10, 4, 8, 300 << 16, 150 << 16, 32, &grey_slot), 0);
    Pixr* out = nullptr;
    EXPECT_EQ(pixrChromaMask(s.st, nullptr, src, &out), IPW_NULL_POINTER);
    EXPECT_EQ(pixrChromaMask(s.st, t, nullptr, &out), IPW_NULL_POINTER);
    EXPECT_EQ(pixrChromaMask(s.st, t, src, nullptr), IPW_NULL_POINTER);
    EXPECT_EQ(pixrChromaMask(s.st, t, four, &out), IPS_BAD_DEPTH);
    EXPECT_EQ(out, nullptr);
    Pixr* slot = grey_slot;
    EXPECT_EQ(pixrChromaMask(s.st, t, src, &slot), IPW_BAD_DIMENSIONS);
    EXPECT_EQ(slot, grey_slot);

    EXPECT_EQ(ipwFreeChromaTable(s.st, nullptr), IPW_NULL_POINTER);
    EXPECT_EQ(ipwFreeChromaTable(s.st, &t), 0);
    EXPECT_EQ(t, nullptr);
    // Freeing through a slot that is already null succeeds, whereas a null address for the slot
    // itself is refused. This is what makes a second free harmless.
    EXPECT_EQ(ipwFreeChromaTable(s.st, &t), 0);
    for (Pixr** p : {&src, &four, &grey_slot}) pixrDestroy(s.st, p);
}

TEST(ChromaTable, AllocationFailuresLeaveNothingBehind) {
    for (long fail = 1; fail <= 2; ++fail) {  // the table, then the white-point record
        iptest::Budget budget;
        iptest::CountingSet set0;
        set0.budget = &budget;
        State s;
        using C = iptest::CountingSet;
        ipSetAllocator(s.st, 0, C::do_malloc, C::do_calloc, C::do_realloc, C::do_free, &set0);
        // The failure is armed after the state exists and its allocator is exchanged, so the count
        // covers the allocations of the build itself.
        budget.fail_at = fail;
        ChromaTable* t = nullptr;
        EXPECT_EQ(ipwBuildChromaTable(s.st, 0, 0, &t), IPS_NO_MEMORY) << fail;
        EXPECT_EQ(t, nullptr);
        // For the second failure this means that the table, already allocated by then, was given
        // back before the error returned.
        EXPECT_TRUE(set0.live.empty()) << fail;
        ipSetAllocator(s.st, 0, ipDefaultMalloc, ipDefaultCalloc, ipDefaultRealloc, ipDefaultFree, nullptr);
    }
    State s;
    // Static storage lets the lambda below use the table without capturing it. It is built
    // beforehand, so the failures fall on the mask's allocations and not on the table's.
    static ChromaTable* table = nullptr;
    ASSERT_EQ(ipwBuildChromaTable(s.st, 0, 0, &table), 0);
    rastertest::expect_clean_allocation_failures(
        8, [](IPWState* st) { return make_rgb(st, 40, 5); },
        [](IPWState* st, Pixr* src, Pixr** out) { return pixrChromaMask(st, table, src, out); });
    ipwFreeChromaTable(s.st, &table);
}

}  // namespace
