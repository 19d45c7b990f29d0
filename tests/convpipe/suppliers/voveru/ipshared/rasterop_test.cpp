// Raster operations: every code at every depth against an independent NumPy model over
// random framed rasters, the request checks, the kernel choice for the row shapes, and
// the overlapping moves that the word order alone would get wrong.
#include "ipw_state.h"
#include "ip_rasterop.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using State = testsupport::IpwState;

// The raster routines take word-aligned bases, so bytes at an arbitrary file offset are copied
// into word storage first. The length rounds up to whole words and the spare tail bytes stay zero:
// 6 bytes give 2 words, the last two bytes 0. With no bytes the copy is skipped, since an empty
// vector may hand out a null pointer.
std::vector<uint32_t> words_of(const unsigned char* p, std::size_t bytes) {
    std::vector<uint32_t> w((bytes + 3) / 4);
    if (bytes) std::memcpy(w.data(), p, bytes);
    return w;
}

// Moves the caller's cursor on by four. memcpy avoids an unaligned read; the value is taken in
// host byte order, and the caller must know that four bytes remain.
int32_t rd32(const unsigned char*& p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    p += 4;
    return v;
}

// The file holds a marker word and a case count, then per case 22 integers followed by the
// destination before, the source, and the expected destination.
TEST(RasterOp, MatchesNumpyModelOverRandomFramedRasters) {
    testsupport::TempDir dir;
    const auto file = dir / "cases.bin";
    const std::string script = (testsupport::source_dir() /
                                "tests/convpipe/suppliers/voveru/ipshared/rasterop_model.py")
                                   .string();
    for (int seed : {11, 2024}) {
        // Both seeds write to the same path, so each file is read whole before the next run
        // replaces it. The final 16 is the factor that returns in the expected count.
        ASSERT_EQ(testsupport::run(testsupport::python() + " " + script + " " + file.string() +
                                   " " + std::to_string(seed) + " 16"),
                  0);
        const auto bytes = testsupport::read_file(file);
        const unsigned char* p = bytes.data();
        ASSERT_EQ(rd32(p), 0x524F5031);
        const int32_t count = rd32(p);
        // 5 depths times 32 codes times 16 rounds is 2560 cases; a model that covers less fails
        // here instead of passing with fewer checks.
        ASSERT_EQ(count, 5 * 32 * 16);
        State s;
        int failures = 0;
        // Ten failures end the walk to keep the log readable. The cursor then stops short, so the
        // end-of-data check below fails as well.
        for (int32_t i = 0; i < count && failures < 10; ++i) {
            // v[0] to v[10] are the destination arguments in call order, v[11] the source mode,
            // v[12] to v[19] the source arguments, v[20] and v[21] the byte counts of the two
            // rasters.
            int32_t v[22];
            for (auto& x : v) x = rd32(p);
            const int32_t mode = v[11], dst_bytes = v[20], src_bytes = v[21];
            auto dst = words_of(p, static_cast<std::size_t>(dst_bytes));
            auto src = words_of(p + dst_bytes, static_cast<std::size_t>(src_bytes));
            const auto expect = words_of(p + dst_bytes + src_bytes, static_cast<std::size_t>(dst_bytes));
            // The destination size counts twice because the record holds it before and after the
            // operation.
            p += 2 * dst_bytes + src_bytes;
            // Mode 0 passes no source and mode 2 passes the destination itself, so those rows may
            // overlap; the source bytes in the record are then unused but still have to be
            // skipped.
            const void* src_base = mode == 0 ? nullptr : mode == 2 ? dst.data() : src.data();
            const IPErrorCode rc = ipRasterOp(s.st, dst.data(), v[0], v[1], v[2], v[3], v[4], v[5],
                                              v[6], v[7], v[8], v[9], v[10], src_base, v[12],
                                              v[13], v[14], v[15], v[16], v[17], v[18], v[19]);
            // Whole buffers are compared, so a stray write into the frame, the row padding or
            // pixels beside the rectangle fails too.
            const bool ok = rc == 0 && dst == expect;
            if (!ok) {
                ++failures;
                ADD_FAILURE() << "seed " << seed << " case " << i << ": depth " << v[8]
                              << " code " << v[10] << " source mode " << mode << " dst ("
                              << v[4] << "," << v[5] << ") " << v[6] << "x" << v[7]
                              << " src (" << v[14] << "," << v[15] << ") frame " << v[2]
                              << " stride " << v[9] << "/" << v[19] << " rc " << rc;
            }
        }
        // Ending exactly on the last byte shows that the sizes in the records and the layout read
        // here agree.
        EXPECT_EQ(p, bytes.data() + bytes.size());
    }
}

struct RequestCase {
    const char* what;
    int32_t depth, src_depth, code;
    // same_buffer counts only when source is set; without a source the pointer is null and the
    // source depth, size and stride go in as 0.
    bool source, same_buffer;
    IPErrorCode expect;
};
// Clear and D take no pixels from a source, yet a second buffer given with them is refused, while
// a null source or the destination itself is accepted. The depth rows show that both sides must
// agree and that 32 is not taken even when they do.
const RequestCase request_cases[] = {
    {"32-bit rasters", 32, 32, RASTEROP_SRC, true, false, IPS_BAD_DEPTH},
    {"16-bit onto 8-bit source", 16, 8, RASTEROP_SRC, true, false, IPS_BAD_DEPTH},
    {"depth 3", 3, 0, RASTEROP_CLEAR, false, false, IPS_BAD_DEPTH},
    {"copy without a source", 1, 0, RASTEROP_SRC, false, false, IPS_BAD_PARAMETER},
    {"clear with another buffer", 1, 1, RASTEROP_CLEAR, true, false, IPS_BAD_PARAMETER},
    {"D with another buffer", 1, 1, RASTEROP_DST, true, false, IPS_BAD_PARAMETER},
    {"D without a source", 1, 0, RASTEROP_DST, false, false, 0},
    {"clear with the same buffer", 1, 1, RASTEROP_CLEAR, true, true, 0},
};

TEST(RasterOp, RequestChecks) {
    State s;
    for (const auto& c : request_cases) {
        SCOPED_TRACE(c.what);
        // The destination starts all ones so that a clear is visible; each of the 8 rows has 4
        // words, matching the stride of 16 bytes.
        std::vector<uint32_t> dst(4 * 8, 0xFFFFFFFFu), other(4 * 8, 0);
        const auto before = dst;
        const void* src = !c.source ? nullptr : c.same_buffer ? dst.data() : other.data();
        const int32_t sd = c.source ? c.src_depth : 0;
        EXPECT_EQ(ipRasterOp(s.st, dst.data(), 32, 8, 0, 0, 0, 0, 16, 4, c.depth, 16, c.code, src,
                             c.source ? 32 : 0, c.source ? 8 : 0, 0, 0, 0, 0, sd, c.source ? 16 : 0),
                  c.expect);
        // A refusal must come before the first write, and D succeeds by leaving the pixels as they
        // are.
        if (c.expect != 0 || c.code == RASTEROP_DST) {
            EXPECT_EQ(dst, before);
        }
        if (c.expect == 0 && c.code == RASTEROP_CLEAR) {
            // The leftmost pixel is the highest bit of a word, so clearing 16 columns empties the
            // upper half and keeps the lower.
            EXPECT_EQ(dst[0], 0x0000FFFFu);
        }
    }
}

TEST(RasterOp, MisalignedBasesAndStridesAndMissingState) {
    State s;
    std::vector<uint32_t> dst(64, 0), src(64, 0);
    // Two bytes off is still short of the four-byte alignment that a base needs.
    auto* odd = reinterpret_cast<unsigned char*>(dst.data()) + 2;
    EXPECT_EQ(ipRasterOp(s.st, odd, 32, 4, 0, 0, 0, 0, 8, 1, 1, 16, RASTEROP_SET, nullptr, 0, 0, 0,
                         0, 0, 0, 0, 0),
              IPS_BAD_PARAMETER);
    EXPECT_EQ(ipRasterOp(s.st, dst.data(), 32, 4, 0, 0, 0, 0, 8, 1, 1, 16, RASTEROP_SRC,
                         reinterpret_cast<unsigned char*>(src.data()) + 1, 32, 4, 0, 0, 0, 0, 1, 16),
              IPS_BAD_PARAMETER);
    // Both bases are fine here; the stride of 18 is refused because the second row would start off
    // a word boundary.
    EXPECT_EQ(ipRasterOp(s.st, dst.data(), 32, 4, 0, 0, 0, 0, 8, 2, 1, 18, RASTEROP_SET, nullptr, 0,
                         0, 0, 0, 0, 0, 0, 0),
              IPS_BAD_PARAMETER);
    // A missing state is reported as IPS_NO_MEMORY, not as a bad parameter.
    EXPECT_EQ(ipRasterOp(nullptr, dst.data(), 32, 4, 0, 0, 0, 0, 8, 1, 1, 16, RASTEROP_SET, nullptr,
                         0, 0, 0, 0, 0, 0, 0, 0),
              IPS_NO_MEMORY);
    EXPECT_EQ(dst, std::vector<uint32_t>(64, 0));
}

TEST(RasterOp, ClippingReachesTheFarFrameButNotTheNearOne) {
    State s;
    // 100 pixels wide, frame 32: framed width 164, stride 24 bytes, 1 row + frame.
    std::vector<uint32_t> buf(6 * 66, 0);
    // The rectangle spans columns -40 to 159. The left side is cut at image column 0, the right
    // side only at 132, which is 100 image columns plus the 32 of the far frame.
    EXPECT_EQ(ipRasterOp(s.st, buf.data(), 164, 66, 32, 32, -40, 0, 200, 1, 1, 24, RASTEROP_SET,
                         nullptr, 0, 0, 0, 0, 0, 0, 0, 0),
              0);
    // Image row 0 lies below 32 frame rows of 6 words each.
    const uint32_t* row = buf.data() + 32 * 6;
    EXPECT_EQ(row[0], 0u);            // frame columns -32..-1 stay
    EXPECT_EQ(row[1], 0xFFFFFFFFu);   // image columns 0..31
    EXPECT_EQ(row[4], 0xFFFFFFFFu);   // columns 96..127
    EXPECT_EQ(row[5], 0xF0000000u);   // columns 128..131 of the right frame, not further
    std::fill(buf.begin(), buf.end(), 0);
    // With the extra bit the near frame can be written, but the raster's own edge still holds: 8
    // of the 48 columns fall away, leaving 32 in row[0] and 8 in row[1].
    EXPECT_EQ(ipRasterOp(s.st, buf.data(), 164, 66, 32, 32, -40, 0, 48, 1, 1, 24,
                         RASTEROP_SET | RASTEROP_NOCLIP, nullptr, 0, 0, 0, 0, 0, 0, 0, 0),
              0);
    EXPECT_EQ(row[0], 0xFFFFFFFFu);  // moved to -32, width 40
    EXPECT_EQ(row[1], 0xFF000000u);
}

TEST(RasterOp, FourBitRectangleTouchesOnlyItsBits) {
    State s;
    std::vector<uint32_t> buf(2, 0);
    // Pixel 3 at 4 bits starts at bit 12, and 5 pixels take 20 bits, so the run ends exactly at
    // the word boundary and the second word must stay untouched.
    EXPECT_EQ(ipRasterOp(s.st, buf.data(), 16, 1, 0, 0, 3, 0, 5, 1, 4, 8, RASTEROP_SET, nullptr, 0,
                         0, 0, 0, 0, 0, 0, 0),
              0);
    EXPECT_EQ(buf[0], 0x000FFFFFu);
    EXPECT_EQ(buf[1], 0u);
}

// A scroll by (dx, dy) within one raster must equal a copy through a separate buffer.
TEST(RasterOp, OverlappingMovesInEveryDirection) {
    State s;
    // fw and the horizontal moves are in bits, divided by the depth below. At depth 8 the raster
    // is 25 pixels wide and a move of 37 becomes 4, while 5 becomes 0, a copy onto itself.
    constexpr int32_t fw = 200, fh = 12, stride = 32;
    const int32_t moves[][2] = {{0, 3}, {0, -3}, {37, 0}, {-37, 0}, {5, 0}, {-5, 0},
                                {64, 0}, {45, 2}, {-45, 2}, {45, -2}, {1, 1}, {96, 5}};
    for (int32_t depth : {1, 8}) {
        for (const auto& m : moves) {
            SCOPED_TRACE("depth " + std::to_string(depth) + " move " + std::to_string(m[0]) +
                         "," + std::to_string(m[1]));
            const int32_t px = fw / depth;
            std::vector<uint32_t> buf(stride / 4 * fh);
            uint32_t x = 12345;
            // Unsigned wraparound makes the sequence repeatable. Row padding is filled as well, so
            // the final comparison notices writes there.
            for (auto& w : buf) w = x = x * 1103515245u + 12345u;
            std::vector<uint32_t> copy = buf, reference = buf;
            const int32_t dx = m[0] / depth, dy = m[1];
            // The size is reduced by the shift so that both rectangles fit and clipping plays no
            // part. At depth 1 the move (45, -2) gives 153 x 9, from (0, 2) to (45, 0).
            const int32_t w = px - 2 - (dx < 0 ? -dx : dx), h = fh - 1 - (dy < 0 ? -dy : dy);
            // For a negative shift the source starts that far in, so the destination lands at 0.
            const int32_t sx = dx < 0 ? -dx : 0, sy = dy < 0 ? -dy : 0;
            ASSERT_EQ(ipRasterOp(s.st, reference.data(), px, fh, 0, 0, sx + dx, sy + dy, w, h, depth,
                                 stride, RASTEROP_SRC, copy.data(), px, fh, sx, sy, 0, 0, depth,
                                 stride),
                      0);
            // The same call as above, except that source and destination are one buffer; only the
            // order in which words and rows are handled can make the results differ.
            ASSERT_EQ(ipRasterOp(s.st, buf.data(), px, fh, 0, 0, sx + dx, sy + dy, w, h, depth,
                                 stride, RASTEROP_SRC, buf.data(), px,
                                 fh, sx, sy, 0, 0, depth, stride),
                      0);
            EXPECT_EQ(buf, reference);
        }
    }
}

TEST(RasterOp, OneRowReplicatedDownwardsWithSourceStrideZero) {
    State s;
    std::vector<uint32_t> buf(3 * 6, 0);
    buf[0] = 0x12345678u;
    buf[1] = 0x9ABCDEF0u;
    buf[2] = 0x0F0F0F0Fu;
    // With a source stride of 0 each of the 5 rows reads row 0, which is never written because the
    // destination starts at row 1.
    EXPECT_EQ(ipRasterOp(s.st, buf.data(), 96, 6, 0, 0, 4, 1, 80, 5, 1, 12, RASTEROP_SRC,
                         buf.data(), 96, 6, 4, 0, 0, 0, 1, 0),
              0);
    for (int r = 1; r < 6; ++r) {
        SCOPED_TRACE(r);
        // Columns 4 to 83 are copied: the first word loses its top 4 bits, the second is whole,
        // and the third keeps its top 20.
        EXPECT_EQ(buf[3 * r + 0], 0x02345678u);
        EXPECT_EQ(buf[3 * r + 1], 0x9ABCDEF0u);
        EXPECT_EQ(buf[3 * r + 2], 0x0F0F0000u);
    }
}

// Which member of the kernel table a row shape selects.
struct KernelCase {
    const char* what;
    int32_t dst_bit, src_bit, width, code;
    // The expected slot is written as the start of a group plus the row shape, as in 16 * 6 + 1
    // for xor within one word; plain copies also use slots outside that pattern.
    int index;
    uint32_t first_mask, last_mask;
};
// Masks follow from the destination bits alone. Bit 5 with width 80 ends after bit 84, giving 27
// low bits in the first word and 21 high bits in the last. In a single-word row the first mask
// already carries both edges, and a row ending on a word boundary has a last mask of all ones, not
// 0.
const KernelCase kernel_cases[] = {
    {"one bit at bit 31", 31, 31, 1, RASTEROP_XOR, 16 * 6 + 1, 1u, 0xFFFFFFFFu},
    {"whole word copy", 0, 0, 32, RASTEROP_SRC, 272 + 1, 0xFFFFFFFFu, 0xFFFFFFFFu},
    {"whole word xor", 0, 0, 32, RASTEROP_XOR, 16 * 6 + 1, 0xFFFFFFFFu, 0xFFFFFFFFu},
    {"three aligned words", 5, 5, 80, RASTEROP_SRC, 207, 0x07FFFFFFu, 0xFFFFF800u},
    {"four words from a boundary", 0, 0, 128, RASTEROP_SRC, 272 + 11, 0xFFFFFFFFu, 0xFFFFFFFFu},
    {"source one word longer", 2, 25, 10, RASTEROP_AND, 16 * 8 + 4, 0x3FF00000u, 0xFFF00000u},
    {"source one word shorter", 25, 2, 10, RASTEROP_AND, 16 * 8 + 5, 0x7Fu, 0xE0000000u},
    {"two words, source ahead", 4, 9, 40, RASTEROP_OR, 16 * 14 + 7, 0x0FFFFFFFu, 0xFFF00000u},
    {"loop, source behind", 9, 4, 80, RASTEROP_OR, 16 * 14 + 13, 0x007FFFFFu, 0xFFFFFF80u},
    {"loop, source one word shorter", 9, 4, 90, RASTEROP_OR, 16 * 14 + 10, 0x007FFFFFu,
     0xE0000000u},
    {"not source, whole first word, ahead", 0, 3, 64, RASTEROP_NOT_SRC, 256 + 9, 0xFFFFFFFFu,
     0xFFFFFFFFu},
    {"set, three or more words", 3, 0, 100, RASTEROP_SET, 16 * 15 + 2, 0x1FFFFFFFu, 0xFE000000u},
};

TEST(RasterOpKernels, SelectionByRowShape) {
    State s;
    std::vector<uint32_t> dst(8), src(8);
    for (const auto& c : kernel_cases) {
        SCOPED_TRACE(c.what);
        alignas(16) RasterOpParams storage;
        RasterOpParams* pb = &storage;
        RasterOpKernel kernel = nullptr;
        int32_t covered = 0;
        // Masking with 30 keeps bits 1 to 4 of the code; for the values 0, 10 and 30 the selector
        // gets a null source.
        const bool reads = (c.code & 30) != 0 && (c.code & 30) != 10 && (c.code & 30) != 30;
        // Passing the size of a block on the stack makes the selector fill that block instead of
        // allocating one, hence owned is 0 and nothing is freed.
        ASSERT_EQ(ipSelectRasterOpKernel(s.st, dst.data(), c.dst_bit, c.width, 256, 32, c.code,
                                         reads ? src.data() : nullptr, c.src_bit, 32,
                                         sizeof storage, &pb, &kernel, &covered),
                  0);
        EXPECT_EQ(kernel, rasterOpKernelTable[c.index]);
        EXPECT_EQ(pb->firstMask, c.first_mask);
        EXPECT_EQ(pb->lastMask, c.last_mask);
        EXPECT_EQ(pb->owned, 0);
        EXPECT_EQ(covered, c.width);
    }
}

TEST(RasterOpKernels, TableHoldsTheFamilyAndSelectorFailures) {
    int members = 0;
    // Empty slots are null, so only filled ones are counted; adding or dropping a kernel changes
    // this total.
    for (auto k : rasterOpKernelTable) members += k != nullptr;
    EXPECT_EQ(members, 194);
    // Only the ends of the two runs are checked: entries 0 to 31 go from the top bit to a full
    // word, entries 32 to 64 from no bits to a full word.
    EXPECT_EQ(ipWordMaskTable[0], 0x80000000u);
    EXPECT_EQ(ipWordMaskTable[31], 0xFFFFFFFFu);
    EXPECT_EQ(ipWordMaskTable[32], 0u);
    EXPECT_EQ(ipWordMaskTable[64], 0xFFFFFFFFu);

    State s;
    std::vector<uint32_t> dst(8);
    RasterOpParams* pb = nullptr;
    RasterOpKernel kernel = nullptr;
    int32_t covered = 0;
    auto* odd = reinterpret_cast<uint32_t*>(reinterpret_cast<unsigned char*>(dst.data()) + 1);
    EXPECT_EQ(ipSelectRasterOpKernel(s.st, odd, 0, 8, 32, 4, RASTEROP_SET, nullptr, 0, 0, 0, &pb,
                                     &kernel, &covered),
              IPS_BAD_PARAMETER);
    RasterOpParams small;
    RasterOpParams* sp = &small;
    // A supplied block one byte too small is an error of its own; the selector does not fall back
    // to allocating.
    EXPECT_EQ(ipSelectRasterOpKernel(s.st, dst.data(), 0, 8, 32, 4, RASTEROP_SET, nullptr, 0, 0,
                                     sizeof small - 1, &sp, &kernel, &covered),
              IPS_BUFFER_OVERFLOW);
    EXPECT_EQ(ipSelectRasterOpKernel(nullptr, dst.data(), 0, 8, 32, 4, RASTEROP_SET, nullptr, 0, 0,
                                     0, &pb, &kernel, &covered),
              IPS_NO_MEMORY);
    // an owned block comes from set 0 and goes back there
    ASSERT_EQ(ipSelectRasterOpKernel(s.st, dst.data(), 0, 8, 32, 4, RASTEROP_SET, nullptr, 0, 0, 0,
                                     &pb, &kernel, &covered),
              0);
    EXPECT_EQ(pb->owned, 1);
    // Takes the address of the pointer so that it can be cleared along with the release.
    EXPECT_EQ(ipFreeRasterOpParams(s.st, &pb), 0);
    EXPECT_EQ(pb, nullptr);
}

}  // namespace
