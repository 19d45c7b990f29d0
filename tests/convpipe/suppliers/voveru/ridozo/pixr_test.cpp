// Pixel rasters: creation variants, shared buffers in rings, realignment, colormaps and
// the property layer's validation.
#include "pixr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Pixel-buffer set that counts live blocks and places every block at a shifting
// misalignment, so a reallocation moves the alignment offset.
struct Tracker {
    std::map<void*, std::pair<void*, std::size_t>> live;  // user block -> (raw, size)
    int shift = 0;
    int frees = 0;
};
// The callbacks ignore their user argument and find their records here. Only one State may
// therefore be alive at a time, as a second one would take over the pointer.
Tracker* tracker = nullptr;

// The shift runs through 4, 8, ... 28 bytes and starts again at 4. Multiples of 4 keep 32-bit
// words aligned, and the 64 spare bytes leave room for the largest shift.
void* t_alloc(std::size_t size, bool zero) {
    const int s = 4 * ((tracker->shift++ % 7) + 1);
    auto* raw = static_cast<unsigned char*>(std::malloc(size + 64));
    void* user = raw + s;
    if (zero) std::memset(user, 0, size);
    // The raw pointer is kept because std::free needs the address malloc gave, not the shifted
    // one; the size is kept for t_realloc.
    tracker->live[user] = {raw, size};
    return user;
}
void* t_malloc(std::size_t size, void*) { return t_alloc(size, false); }
void* t_calloc(std::size_t n, std::size_t size, void*) { return t_alloc(n * size, true); }
void t_free(void* p, void*) {
    // Freeing null does nothing and is not counted, so frees is the number of real blocks given
    // back.
    if (!p) return;
    auto it = tracker->live.find(p);
    // The ASSERT returns from the function, so the end iterator is not dereferenced below.
    ASSERT_NE(it, tracker->live.end()) << "free of a block not allocated here";
    std::free(it->second.first);
    tracker->live.erase(it);
    ++tracker->frees;
}
// Always moves the block: the new one is taken while the old one is still live, so the addresses
// differ. The smaller of the two sizes is copied. p must be a live block, and the move adds one to
// frees.
void* t_realloc(void* p, std::size_t size, void*) {
    void* n = t_alloc(size, false);
    const std::size_t old = tracker->live[p].second;
    std::memcpy(n, p, old < size ? old : size);
    t_free(p, nullptr);
    return n;
}

struct State {
    IPWState* st = nullptr;
    Tracker t;
    explicit State(int wide = 1) {
        // Must come before the state is created, since the callbacks passed there use the pointer.
        tracker = &t;
        EXPECT_EQ(ipwCreateState(t_malloc, t_calloc, t_realloc, t_free, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                                 nullptr, nullptr, &st),
                  0);
        ipwSetWideKernels(st, wide);
    }
    ~State() {
        // Each test has to destroy its rasters before this runs. That makes the end of a test a
        // leak check for pixel buffers, also where the test itself counts nothing.
        EXPECT_TRUE(t.live.empty()) << t.live.size() << " pixel buffers left";
        ipwDestroyState(&st);
        tracker = nullptr;
    }
};

TEST(Pixr, CreateSimpleIsZeroAndAligned) {
    for (int wide : {0, 1}) {
        State s(wide);
        Pixr* r = nullptr;
        ASSERT_EQ(pixrCreateSimple(s.st, 100, 7, 8, 300 << 16, 300 << 16, 32, &r), 0);
        int32_t stride = 0;
        ASSERT_EQ(pixrGetStride(s.st, r, &stride), 0);
        // A framed row is 100 + 2 x 32 = 164 pixels of one byte. That is already a multiple of 4;
        // with wide kernels it is rounded up to a multiple of 32, 192.
        EXPECT_EQ(stride, wide ? 192 : 164);
        void* origin = nullptr;
        ASSERT_EQ(pixrGetImageOrigin(s.st, r, &origin), 0);
        // The alignment holds for the first image pixel, inside the frame, and not for the start
        // of the buffer, which the tracker shifts on purpose.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(origin) % (wide ? 32 : 4), 0u);
        intptr_t size = 0;
        ASSERT_EQ(pixrGetFramedDataSize(s.st, r, &size), 0);
        const auto* p = static_cast<const unsigned char*>(r->u.body.framedOrigin);
        for (intptr_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0) << i;
        EXPECT_EQ(pixrDestroy(s.st, &r), 0);
        EXPECT_EQ(r, nullptr);
    }
}

TEST(Pixr, ClearFrameVariantClearsTheFrameOnly) {
    State s(0);
    Pixr* r = nullptr;
    ASSERT_EQ(pixrCreateSimpleClearFrame(s.st, 40, 3, 1, 0, 0, 32, &r), 0);
    const PixrBody& b = r->u.body;
    // the buffer is plain (uninitialised): only the frame is defined
    for (int32_t y = 0; y < 3 + 64; ++y)
        for (int32_t x = 0; x < 40 + 64; ++x) {
            // Within the framed 104 x 67 area the image takes columns 32 to 71 and rows 32 to 34.
            const bool image = x >= 32 && x < 72 && y >= 32 && y < 35;
            if (image) continue;
            const uint32_t w = reinterpret_cast<const uint32_t*>(b.framedOrigin + y * b.stride)[x / 32];
            // The leftmost pixel is the top bit of its word: x = 72 is in word 2, at bit 31 - 8 =
            // 23.
            ASSERT_EQ((w >> (31 - x % 32)) & 1, 0u) << x << "," << y;
        }
    pixrDestroy(s.st, &r);
}

TEST(Pixr, SharedBufferIsFreedWithTheLastOfItsRing) {
    State s;
    Pixr* a = nullptr;
    ASSERT_EQ(pixrCreate(s.st, 33, 5, 1, 0, 0, 32, 3, 5, nullptr, &a), 0);
    Pixr *b = nullptr, *c = nullptr;
    ASSERT_EQ(pixrCreateShared(s.st, a, &b), 0);
    ASSERT_EQ(pixrCreateShared(s.st, b, &c), 0);
    // Three buffers, one for each channel of a; the two shared rasters add none.
    EXPECT_EQ(s.t.live.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(c->u.channels[i]->u.body.framedOrigin, a->u.channels[i]->u.body.framedOrigin);
    // The rasters go in the order b, a, c, so neither the one created first nor the one shared
    // from owns the buffers. Only the last to leave the ring frees them, one for each channel.
    ASSERT_EQ(pixrDestroy(s.st, &b), 0);
    EXPECT_EQ(s.t.frees, 0);
    ASSERT_EQ(pixrDestroy(s.st, &a), 0);
    EXPECT_EQ(s.t.frees, 0);
    ASSERT_EQ(pixrDestroy(s.st, &c), 0);
    EXPECT_EQ(s.t.frees, 3);
}

TEST(Pixr, ReleaseBufferKeepsTheRecord) {
    State s;
    Pixr* r = nullptr;
    ASSERT_EQ(pixrCreateSimple(s.st, 10, 10, 1, 0, 0, 0, &r), 0);
    // The record stays usable: a row address is answered with IPW_NO_IMAGE_DATA, and the later
    // destroy copes with the missing buffer.
    ASSERT_EQ(pixrReleaseBuffer(s.st, &r), 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->u.body.buffer, nullptr);
    EXPECT_EQ(r->u.body.framedOrigin, nullptr);
    void* row = nullptr;
    EXPECT_EQ(pixrGetRowAddress(s.st, r, 0, &row), IPW_NO_IMAGE_DATA);
    EXPECT_EQ(pixrDestroy(s.st, &r), 0);
}

TEST(Pixr, RealignKeepsPixelsAcrossOffsetChanges) {
    for (int wide : {0, 1})
        for (int32_t depth : {1, 8}) {
            SCOPED_TRACE("wide " + std::to_string(wide) + " depth " + std::to_string(depth));
            State s(wide);
            Pixr* r = nullptr;
            ASSERT_EQ(pixrCreateSimple(s.st, 45, 6, depth, 0, 0, 32, &r), 0);
            Pixr* shared = nullptr;
            ASSERT_EQ(pixrCreateShared(s.st, r, &shared), 0);
            intptr_t size = 0;
            ASSERT_EQ(pixrGetFramedDataSize(s.st, r, &size), 0);
            auto* p = r->u.body.framedOrigin;
            // 7 is odd, so the bytes take all 256 values before they repeat, and a row moved by a
            // few bytes does not match.
            for (intptr_t i = 0; i < size; ++i) p[i] = static_cast<unsigned char>(i * 7 + 3);
            const std::vector<unsigned char> before(p, p + size);
            // The tracker places each new block at another of its seven offsets, so the padding
            // before the image has to change and the pixels must be moved to follow it.
            for (int round = 0; round < 6; ++round) {
                const void* old_buffer = r->u.body.buffer;
                ASSERT_EQ(pixrRealignBuffer(s.st, r), 0);
                EXPECT_NE(r->u.body.buffer, old_buffer);
                void* origin = nullptr;
                ASSERT_EQ(pixrGetImageOrigin(s.st, r, &origin), 0);
                EXPECT_EQ(reinterpret_cast<std::uintptr_t>(origin) % (wide ? 32 : 4), 0u);
                const int32_t st = r->u.body.stride;
                // Only the words that hold pixels are compared, not the padding up to the stride.
                // At 1 bit 45 + 64 = 109 pixels need 4 words, 16 bytes; at 8 bits 28 words, 112
                // bytes.
                const auto row_bytes = static_cast<std::size_t>(((45 + 64) * depth + 31) / 32 * 4);
                for (int32_t y = 0; y < 6 + 64; ++y)
                    ASSERT_EQ(std::memcmp(r->u.body.framedOrigin + y * st, before.data() + y * st,
                                          row_bytes),
                              0)
                        << "row " << y << " round " << round;
                // Realigning through one raster must also update the others in its ring, or they
                // would point into the freed block.
                EXPECT_EQ(shared->u.body.framedOrigin, r->u.body.framedOrigin);
            }
            pixrDestroy(s.st, &shared);
            pixrDestroy(s.st, &r);
        }
}

TEST(Pixr, ColormapsAreCopiedPerChannelAndFreedOnce) {
    State s;
    PixrColormap* cm = nullptr;
    ASSERT_EQ(pixrCreateColormap(s.st, 4, &cm), 0);
    cm->entries[3] = 0xABCDEFu;
    Pixr* r = nullptr;
    void* buffers[3] = {};
    for (auto& b : buffers) ASSERT_EQ(pixrAllocBuffer(s.st, 8, 8, 8, 0, 1, &b), 0);
    // The raster takes over the three buffers, and destroying it frees them. The colormap is
    // copied for each channel, so cm still belongs to the test and can be attached below.
    ASSERT_EQ(pixrCreateFromBuffers(s.st, 8, 8, 8, 0, 0, 0, 3, 5, cm, buffers, &r), 0);
    for (int i = 0; i < 3; ++i) {
        const PixrColormap* c = r->u.channels[i]->u.body.colormap;
        ASSERT_NE(c, nullptr);
        EXPECT_NE(c, cm);
        EXPECT_EQ(c->entries[3], 0xABCDEFu);
    }
    // Refused while the channels still have colormaps; they must be freed first.
    EXPECT_EQ(pixrSetColormap(s.st, r, cm), PIXR_BAD_COLORMAP);
    ASSERT_EQ(pixrFreeColormap(s.st, r), 0);
    // one colormap attached to all three channels: destruction must free each once
    ASSERT_EQ(pixrSetColormap(s.st, r, cm), 0);
    // Channel 0 takes cm itself, so from here it belongs to the raster and the test does not free
    // it.
    EXPECT_EQ(r->u.channels[0]->u.body.colormap, cm);
    EXPECT_NE(r->u.channels[1]->u.body.colormap, r->u.channels[2]->u.body.colormap);
    EXPECT_EQ(pixrDestroy(s.st, &r), 0);  // ASan reports a double free here if shared
}

TEST(Pixr, CreationRefusals) {
    State s;
    Pixr* r = nullptr;
    EXPECT_EQ(pixrCreateSimple(s.st, 8, 8, 3, 0, 0, 0, &r), IPS_BAD_PARAMETER);
    EXPECT_EQ(pixrCreateSimple(s.st, 8, 8, 1, 0, 0, 16, &r), IPS_BAD_PARAMETER);
    EXPECT_EQ(pixrCreate(s.st, 8, 8, 1, 0, 0, 0, 5, 5, nullptr, &r), IPS_BAD_PARAMETER);
    EXPECT_EQ(pixrCreateSimple(s.st, 8, 8, 1, 0, 0, 0, nullptr), IPW_NULL_POINTER);
    EXPECT_EQ(pixrCreateSimple(nullptr, 8, 8, 1, 0, 0, 0, &r), IPS_NO_MEMORY);
    ASSERT_EQ(pixrCreateSimple(s.st, 8, 8, 1, 0, 0, 0, &r), 0);
    Pixr* other = r;
    // other still holds r, and a filled slot is refused. Once it is null the same call succeeds.
    EXPECT_EQ(pixrCreateLike(s.st, r, &other), IPW_EXPECTED_NULL);
    other = nullptr;
    ASSERT_EQ(pixrCreateLike(s.st, r, &other), 0);
    // Only the two rasters made successfully hold buffers; the refused calls left none behind.
    EXPECT_EQ(s.t.live.size(), 2u);
    void* buf = nullptr;
    EXPECT_EQ(pixrAllocBuffer(s.st, 8, 8, 1, 0, 2, &buf), IPW_NULL_POINTER);
    EXPECT_EQ(pixrAllocBuffer(s.st, 8, 8, 1, 0, 3, &buf), IPS_BAD_PARAMETER);
    pixrDestroy(s.st, &other);
    pixrDestroy(s.st, &r);
}

// The property layer on a 3-channel raster and on rasters that validation refuses.
TEST(PixrProperties, ReferenceChannelAndValidation) {
    State s;
    Pixr* channels[3] = {};
    // The widths 10, 11 and 12 differ so that the width returned shows which channel answered.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(pixrCreateSimple(s.st, 10 + i, 4, 8, 0, 0, 0, &channels[i]), 0);
    Pixr* r = nullptr;
    ASSERT_EQ(pixrCombineChannels(s.st, channels, 3, 1, &r), 0);
    int32_t w = 0;
    ASSERT_EQ(pixrGetWidth(s.st, r, &w), 0);
    EXPECT_EQ(w, 11);  // colour model 1: channel 1 answers
    ASSERT_EQ(pixrSetColorModel(s.st, r, 5), 0);
    ASSERT_EQ(pixrGetWidth(s.st, r, &w), 0);
    EXPECT_EQ(w, 10);
    EXPECT_EQ(pixrSetWidth(s.st, r, -1), IPS_BAD_PARAMETER);
    ASSERT_EQ(pixrSetWidth(s.st, r, 0), 0);
    // The setter reached the last channel too, and the record passed to pixrCombineChannels is the
    // one in use, not a copy.
    EXPECT_EQ(channels[2]->u.body.width, 0);
    EXPECT_EQ(pixrSetByteOrder(s.st, r, 2), IPS_BAD_PARAMETER);
    Pixr* ch = nullptr;
    EXPECT_EQ(pixrGetChannel(s.st, r, 3, &ch), IPS_BAD_PARAMETER);
    // The setter accepts a depth of 3; it is the next read that validates the raster and refuses
    // it. Destroying such a raster still works.
    ASSERT_EQ(pixrSetDepth(s.st, r, 3), 0);
    EXPECT_EQ(pixrGetWidth(s.st, r, &w), PIXR_BAD_DEPTH);
    pixrDestroy(s.st, &r);

    Pixr* single = nullptr;
    // A depth of 32 can be created, but the property layer refuses to read it. The lines below
    // write the record directly, each time breaking one field and restoring it, so that each error
    // has a single cause.
    ASSERT_EQ(pixrCreateSimple(s.st, 8, 8, 32, 0, 0, 0, &single), 0);
    EXPECT_EQ(pixrGetWidth(s.st, single, &w), PIXR_BAD_DEPTH);
    single->u.body.depth = 8;
    EXPECT_EQ(pixrGetChannel(s.st, single, 0, &ch), 0);
    EXPECT_EQ(ch, single);
    EXPECT_EQ(pixrGetChannel(s.st, single, 1, &ch), IPS_BAD_PARAMETER);
    void* row = nullptr;
    // Rows run from 0 to 7, so row 8 is the first one outside.
    EXPECT_EQ(pixrGetRowAddress(s.st, single, 8, &row), IPW_OUT_OF_BOUNDS);
    single->u.body.frame = 16;
    EXPECT_EQ(pixrGetWidth(s.st, single, &w), PIXR_FRAME_REQUIRED);
    single->u.body.frame = 0;
    single->channelCount = 2;
    EXPECT_EQ(pixrGetWidth(s.st, single, &w), PIXR_BAD_CHANNELS);
    // Restored before the destroy below, which must see a record with one channel.
    single->channelCount = 1;
    EXPECT_EQ(pixrGetWidth(s.st, nullptr, &w), PIXR_NULL);
    pixrDestroy(s.st, &single);
}

TEST(PixrProperties, FailuresAreReportedAtEveryLevel) {
    State s;
    std::vector<std::string> lines;
    // The callback copies each text into lines, through the user pointer given as the last
    // argument.
    ipwSetMessageCallback(
        s.st, [](void* u, const char* text) { static_cast<std::vector<std::string>*>(u)->push_back(text); },
        &lines);
    Pixr* r = nullptr;
    EXPECT_EQ(pixrCreate(s.st, 8, 8, 1, 0, 0, 0, 1, 9, nullptr, &r), IPS_BAD_PARAMETER);
    ASSERT_GE(lines.size(), 2u);  // the detecting routine, then each caller on the way out
    for (const auto& l : lines) EXPECT_NE(l.find("Error: 2"), std::string::npos) << l;
}

}  // namespace
