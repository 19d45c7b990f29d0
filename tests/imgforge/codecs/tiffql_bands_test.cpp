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
using imgforge::tiffql::__StripsCollapse;

ImageInfo* band(int width, int height, int photometric) {
    ImageInfo* ii = nullptr;
    EXPECT_EQ(__stdInitializeII(&ii, width, height, photometric, nullptr), 1);
    return ii;
}

TEST(StripsCollapse, BandsBecomeStripsOfOneImage) {
    ImageInfo* a = band(64, 100, 0);
    a->next = band(64, 100, 0);
    a->next->next = band(64, 50, 0);
    ASSERT_EQ(__StripsCollapse(a), 1);
    EXPECT_EQ(a->height, 250);
    ASSERT_EQ(a->stripCount, 3);
    EXPECT_EQ(std::vector<int>(a->rowCounts, a->rowCounts + 3), (std::vector<int>{100, 100, 50}));
    EXPECT_EQ(a->next, nullptr);
    __FreeIIList(a);

    for (int photometric : {0, 1}) {
        ImageInfo* b = band(64, 10, 0);
        b->next = band(photometric == 0 ? 65 : 64, 10, photometric);
        EXPECT_EQ(__StripsCollapse(b), -1);
        EXPECT_NE(b->next, nullptr);
        __FreeIIList(b);
    }
}

TEST(Strips1ToMany, ImageIsCutIntoBands) {
    ImageInfo* a = band(32, 250, 2);
    a->yoff = 7;
    a->docName = static_cast<char*>(qeng_internal_malloc(4));
    std::strcpy(a->docName, "doc");
    const int rows[] = {100};
    ASSERT_EQ(__Strips1ToMany(a, 1, rows), 1);
    std::vector<int> heights, ys, numbers;
    for (ImageInfo* ii = a; ii != nullptr; ii = ii->next) {
        heights.push_back(ii->height);
        ys.push_back(ii->yoff);
        numbers.push_back(ii->imageNumber);
        EXPECT_STREQ(ii->docName, "doc");
        if (ii != a) {
            EXPECT_NE(ii->docName, a->docName);
        }
    }
    EXPECT_EQ(heights, (std::vector<int>{100, 100, 50}));
    EXPECT_EQ(ys, (std::vector<int>{7, 107, 207}));
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2}));
    __FreeIIList(a);
    EXPECT_EQ(__Strips1ToMany(nullptr, 1, rows), -1);
}

}  // namespace
