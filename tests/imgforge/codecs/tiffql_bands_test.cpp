// Strip banding: band images collapse into one image of strips, and one image is cut into
// bands.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codecs/tiffql_bands.h"
#include "qeng_memory.h"
#include "qeng_tiffql.h"

namespace {

using imgforge::tiffql::__Strips1ToMany;
using imgforge::tiffql::__PlaceBands;
using imgforge::tiffql::__StripsCollapse;

// EXPECT is used because gtest's fatal ASSERT macros cannot appear in a function that returns a
// value, so a failed initialization is recorded and the pointer is still returned.
ImageInfo* band(int width, int height, int photometric) {
    ImageInfo* ii = nullptr;
    EXPECT_EQ(__stdInitializeII(&ii, width, height, photometric, nullptr), 1);
    return ii;
}

TEST(StripsCollapse, BandsBecomeStripsOfOneImage) {
    ImageInfo* a = band(64, 100, 0);
    a->next = band(64, 100, 0);
    a->next->next = band(64, 50, 0);
    // Stand-in source states: only their addresses are kept.
    QEngState sources[3]{};
    a->source = &sources[0];
    a->next->source = &sources[1];
    a->next->next->source = &sources[2];
    // The head of the list becomes the combined image, taking the sources and row counts of its
    // followers in list order.
    ASSERT_EQ(__StripsCollapse(a), 1);
    ASSERT_EQ(a->stripSourceCount, 3);
    EXPECT_EQ(std::vector<QEngState*>(a->stripSources, a->stripSources + 3),
              (std::vector<QEngState*>{&sources[0], &sources[1], &sources[2]}));
    // The head's own state now sits first in stripSources, so the single-source field is cleared.
    EXPECT_EQ(a->source, nullptr);
    EXPECT_EQ(a->height, 250);
    ASSERT_EQ(a->stripCount, 3);
    EXPECT_EQ(std::vector<int>(a->rowCounts, a->rowCounts + 3), (std::vector<int>{100, 100, 50}));
    EXPECT_EQ(a->next, nullptr);
    __FreeIIList(a);

    // Each pass breaks one matching rule: photometric 0 pairs widths 64 and 65, while photometric
    // 1 keeps the width and changes only the photometric.
    for (int photometric : {0, 1}) {
        ImageInfo* b = band(64, 10, 0);
        b->next = band(photometric == 0 ? 65 : 64, 10, photometric);
        EXPECT_EQ(__StripsCollapse(b), -1);
        // A refused collapse leaves the second image linked, so freeing from the head still covers
        // both.
        EXPECT_NE(b->next, nullptr);
        __FreeIIList(b);
    }
}

TEST(Strips1ToMany, ImageIsCutIntoBands) {
    ImageInfo* a = band(32, 250, 2);
    a->yoff = 7;
    a->docName = static_cast<char*>(qeng_internal_malloc(4));
    std::strcpy(a->docName, "doc");
    QEngState source{};
    a->source = &source;
    // One row count serves for every band: 250 rows give 100, 100 and a remainder of 50.
    const int rows[] = {100};
    ASSERT_EQ(__Strips1ToMany(a, 1, rows), 1);
    std::vector<int> heights, ys, numbers;
    for (ImageInfo* ii = a; ii != nullptr; ii = ii->next) {
        heights.push_back(ii->height);
        ys.push_back(ii->yoff);
        numbers.push_back(ii->imageNumber);
        EXPECT_EQ(ii->perBand, 1);
        EXPECT_EQ(ii->source, &source);
        EXPECT_STREQ(ii->docName, "doc");
        if (ii != a) {
            // Later bands hold the same text at another address, so they don't share the head's
            // string.
            EXPECT_NE(ii->docName, a->docName);
        }
    }
    EXPECT_EQ(heights, (std::vector<int>{100, 100, 50}));
    // Each offset adds the rows already cut to the starting 7: 7, 7 + 100, 7 + 200.
    EXPECT_EQ(ys, (std::vector<int>{7, 107, 207}));
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2}));
    __FreeIIList(a);
    EXPECT_EQ(__Strips1ToMany(nullptr, 1, rows), -1);
    // 80 rows fit within one 100-row band, so nothing is appended, yet perBand is still set.
    ImageInfo* one = band(32, 80, 2);
    ASSERT_EQ(__Strips1ToMany(one, 1, rows), 1);
    EXPECT_EQ(one->perBand, 1);
    EXPECT_EQ(one->next, nullptr);
    __FreeIIList(one);
}

// Band images of a page definition sit below the mask strips their band numbers name.
TEST(PlaceBands, BandsMoveDownByTheMaskStripsAbove) {
    ImageInfo* a = band(32, 40, 2);
    // On input the number counts the mask strips above the band: 1 skips 100 rows, and the
    // existing offset of 5 is added, giving 105.
    a->imageNumber = 1;
    a->yoff = 5;
    a->next = band(32, 40, 2);
    // Two strips lie above, so the offset is 100 + 100 = 200.
    a->next->imageNumber = 2;
    a->next->next = band(32, 40, 2);
    a->next->next->imageNumber = 9;  // past the strips: below all of them
    const std::int32_t mask_rows[] = {100, 100, 50};
    ASSERT_EQ(__PlaceBands(a, mask_rows, 3), 1);
    std::vector<int> ys, numbers;
    for (ImageInfo* ii = a; ii != nullptr; ii = ii->next) {
        ys.push_back(ii->yoff);
        numbers.push_back(ii->imageNumber);
    }
    EXPECT_EQ(ys, (std::vector<int>{105, 200, 250}));
    // The strip numbers are used up by placement and replaced with list positions, so 1, 2, 9
    // become 0, 1, 2.
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2}));
    __FreeIIList(a);
    EXPECT_EQ(__PlaceBands(nullptr, mask_rows, 3), -1);
}

}  // namespace
