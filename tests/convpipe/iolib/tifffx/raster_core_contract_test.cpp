// The raster-core calls the TIFF library and its neighbours rely on, checked as a table
// against what the library expects of them: validation masks, strides, destination reuse
// and frame margins, run lists, row byte-swapping bottom-up, native pixel conversion with
// margins, and null outputs.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "ip_byteorder.h"
#include "ip_frames.h"
#include "ipw_state.h"
#include "iprunlist.h"
#include "pixr.h"
#include "pixr_ops.h"

namespace {

// Calls the raster core with small fixed inputs and compares its return codes and results with
// values worked out by hand. The first test runs a table of calls against one framed 1-bit raster
// and then checks the stride and size that the table left in local variables. The others follow a
// destination raster through reuse, turn run lists into rows and back, and move rows between plain
// buffers and raster layout. Buffers are often filled with ones first, so that zeros afterwards
// prove the call cleared them.
struct RasterCase {
    const char* what;
    // A std::function, since some cases capture the test's locals to receive results.
    std::function<IPErrorCode(IPWState*, Pixr*)> call;
    IPErrorCode expect;
};

TEST(RasterCoreContract, ValidationStrideAndNullOutputs) {
    testsupport::IpwState s;
    Pixr* r = nullptr;
    ASSERT_EQ(pixrCreate(s.st, 37, 5, 1, 300 << 16, 300 << 16, 32, 1, 1, nullptr, &r), 0);
    // Both the width case and the stride case write here. The stride case must stay after the
    // width case, because the checks below the table expect the stride.
    int32_t v = 0;
    void* origin = nullptr;
    intptr_t size = 0;
    const RasterCase cases[] = {
        {"null raster", [](IPWState* st, Pixr*) { return pixrValidate(st, nullptr, 0x600, 0x7f, 0x180, 0x1800); }, 1003},
        {"three channels only", [](IPWState* st, Pixr* p) { return pixrValidate(st, p, 0x600, 0x7f, 0x100, 0x1800); }, 1002},
        {"depth 8 only", [](IPWState* st, Pixr* p) { return pixrValidate(st, p, 0x600, 0x8, 0x80, 0x1800); }, 1001},
        {"no frame only", [](IPWState* st, Pixr* p) { return pixrValidate(st, p, 0x600, 0x1, 0x80, 0x800); }, 1004},
        {"byte order 1 only", [](IPWState* st, Pixr* p) { return pixrValidate(st, p, 0x400, 0x1, 0x80, 0x1000); }, 1000},
        {"all allowed", [](IPWState* st, Pixr* p) { return pixrValidate(st, p, 0x200, 0x1, 0x80, 0x1000); }, 0},
        {"width null", [](IPWState* st, Pixr* p) { return pixrGetWidth(st, p, nullptr); }, 118},
        {"stride null", [](IPWState* st, Pixr* p) { return pixrGetStride(st, p, nullptr); }, 118},
        {"resolution null", [](IPWState* st, Pixr* p) { return pixrGetResolution(st, p, nullptr, nullptr); }, 118},
        {"origin null", [](IPWState* st, Pixr* p) { return pixrGetImageOrigin(st, p, nullptr); }, 118},
        {"width", [&](IPWState* st, Pixr* p) { return pixrGetWidth(st, p, &v); }, 0},
        {"origin", [&](IPWState* st, Pixr* p) { return pixrGetImageOrigin(st, p, &origin); }, 0},
        {"channel 3 of one", [](IPWState* st, Pixr* p) { Pixr* c; return pixrGetChannel(st, p, 3, &c); }, 2},
        {"stride outputs null", [](IPWState* st, Pixr*) { return pixrComputeStride(st, 37, 5, 1, 32, nullptr, nullptr); }, 118},
        {"stride", [&](IPWState* st, Pixr*) { return pixrComputeStride(st, 37, 5, 1, 32, &v, &size); }, 0},
    };
    for (const RasterCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(s.st, r), c.expect);
    }
    // A framed 1-bit row of 37 pixels: 32 + 37 + 32 pixels in whole words at least.
    EXPECT_GE(v, 16);
    EXPECT_EQ(v % 4, 0);
    // The frame adds 32 rows above and 32 below the 5 image rows; at a stride of 16 that is 16 *
    // 69 = 1104 bytes.
    EXPECT_GE(size, intptr_t(v) * (5 + 64));
    pixrDestroy(s.st, &r);
}

TEST(RasterCoreContract, ReuseAndFrameMargins) {
    testsupport::IpwState s;
    Pixr* r = nullptr;
    // Starting at -1 shows that the first call really stores its zeros.
    int32_t gx = -1, gy = -1, created = -1;
    ASSERT_EQ(pixrReuseOrCreateSimple(s.st, 40, 10, 1, 300 << 16, 300 << 16, 32, &r, &gx, &gy, &created), 0);
    EXPECT_EQ(created, 1);
    EXPECT_EQ(gx, 0);
    EXPECT_EQ(gy, 0);
    Pixr* same = r;
    // A slightly larger request keeps the existing raster and reports by how much it exceeds it:
    // 44 - 40 = 4 columns and 12 - 10 = 2 rows.
    ASSERT_EQ(pixrReuseOrCreateSimple(s.st, 44, 12, 1, 300 << 16, 300 << 16, 32, &r, &gx, &gy, &created), 0);
    EXPECT_EQ(r, same);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(gx, 4);
    EXPECT_EQ(gy, 2);
    // The existing raster is 1-bit, so a request for depth 8 is refused rather than answered with
    // a replacement.
    EXPECT_EQ(pixrReuseOrCreateSimple(s.st, 40, 10, 8, 300 << 16, 300 << 16, 32, &r, &gx, &gy, &created), 112);
    EXPECT_EQ(pixrClearFrameMargin(s.st, r, gx, gy), 0);
    // A margin of 33 is one pixel more than the 32-pixel frame can hold.
    EXPECT_EQ(pixrClearFrameMargin(s.st, r, 33, 0), 2);
    Pixr* like = nullptr;
    ASSERT_EQ(pixrReuseOrCreateLikeClearFrame(s.st, r, &like, &gx, &gy, &created), 0);
    EXPECT_EQ(created, 1);
    EXPECT_EQ(pixrSetFrameBits(s.st, like, 1), 0);
    pixrDestroy(s.st, &like);
    pixrDestroy(s.st, &r);
}

TEST(RasterCoreContract, RunLists) {
    testsupport::IpwState s;
    // All ones beforehand, so the exact words below also prove that pixels outside the runs are
    // cleared.
    std::vector<uint32_t> row(2, 0xFFFFFFFF);
    const IPRunPair runs[] = {{0, 0}, {30, 33}};
    ASSERT_EQ(ipRunsToRow(s.st, row.data(), 40, runs, runs + 2, 0), 0);
    // Runs include both ends. Run 0 to 0 sets the top bit, and run 30 to 33 crosses the word
    // boundary: pixels 30 and 31 are the low two bits here, 32 and 33 the top two of the next
    // word.
    EXPECT_EQ(row[0], 0x80000003u);
    EXPECT_EQ(row[1], 0xC0000000u);
    const IPRunPair past[] = {{38, 40}};
    // A row of 40 pixels ends at pixel 39, so a run reaching 40 is refused.
    EXPECT_EQ(ipRunsToRow(s.st, row.data(), 40, past, past + 1, 0), 15);
    IPRunPair out[4];
    IPRunPair* end = nullptr;
    // Reads the row the first call wrote, so the refused call in between must have left its runs
    // intact. The end pointer comes back one past the last run stored.
    ASSERT_EQ(ipRowToRuns(s.st, row.data(), 39, 0, out, 4, 0, &end), 0);
    ASSERT_EQ(end - out, 2);
    EXPECT_EQ(out[1].first, 30);
    EXPECT_EQ(out[1].last, 33);
    // Two runs do not fit a capacity of one, which gives its own code, 7; a capacity of zero or a
    // null array is a bad argument, 2.
    EXPECT_EQ(ipRowToRuns(s.st, row.data(), 39, 0, out, 1, 0, &end), 7);
    EXPECT_EQ(ipRowToRuns(s.st, row.data(), 39, 0, out, 0, 0, &end), 2);
    EXPECT_EQ(ipRowToRuns(s.st, row.data(), 39, 0, nullptr, 4, 0, &end), 2);
}

TEST(RasterCoreContract, BottomUpRowsAndNativeMargins) {
    testsupport::IpwState s;
    // Three rows of one word each; a positive count pairs buffer row 0 with raster row 2.
    const uint8_t buffer[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    uint32_t raster[3] = {};
    ASSERT_EQ(ipSwapRasterRows(s.st, const_cast<uint8_t*>(buffer), raster, 3, 0, 4, 4, 0), 0);
    // Bytes 1, 2, 3, 4 become a word with the first byte on top, as raster words need.
    EXPECT_EQ(raster[2], 0x01020304u);
    EXPECT_EQ(raster[0], 0x090A0B0Cu);
    // A negative count pairs the rows in the same order, buffer row 0 with raster row 0.
    ASSERT_EQ(ipSwapRasterRows(s.st, const_cast<uint8_t*>(buffer), raster, -3, 0, 4, 4, 0), 0);
    EXPECT_EQ(raster[0], 0x01020304u);

    // Native to raster with a 4-byte margin: a framed buffer 32 rows deep above and below.
    const int32_t row_bytes = 8, pad = 4, stride = row_bytes + 2 * pad, rows = 2;
    std::vector<uint8_t> native(row_bytes * rows, 0x5A);
    std::vector<uint8_t> framed(std::size_t(stride) * (rows + 64), 0xFF);
    // The image starts at byte 16 * 32 + 4 = 516, leaving the 4-byte margin before it at 512.
    uint8_t* image = framed.data() + std::size_t(stride) * 32 + pad;
    ASSERT_EQ(ipNativePixelConvert(s.st, native.data(), image, row_bytes, rows, pad, 0, row_bytes, stride, 0), 0);
    EXPECT_EQ(framed[std::size_t(stride) * 32], 0);          // the margin before row 0
    EXPECT_EQ(framed[0], 0);                                 // the frame rows above
    EXPECT_EQ(framed.back(), 0);                             // and below
    EXPECT_EQ(image[0], 0x5A);
    // Differs from the accepted call only in its margin, 3 instead of 4.
    EXPECT_EQ(ipNativePixelConvert(s.st, native.data(), image, row_bytes, rows, 3, 0, row_bytes, stride, 0), 2);
    // Here the margin is the accepted 4 again and only the last argument has changed.
    EXPECT_EQ(ipNativePixelConvert(s.st, native.data(), image, row_bytes, rows, 4, 0, row_bytes, stride, 1), 2);
}

}  // namespace
