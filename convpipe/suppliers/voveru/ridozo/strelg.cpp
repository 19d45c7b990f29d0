// Offset-list form of structuring elements for the grey-level morphology: creation, copy,
// reflection, and the forms of a 1-bit raster and of an element's hits.
//
// Besides the hits, the form keeps for each of eight directions the members whose
// neighbour that way is not a member; the grey morphology updates a moving window by
// those boundary offsets alone. Along any line a run of members has one end in each of
// two opposite directions, so lists k and k+4 always have the same length.
#include "strel.h"

#include "core/checked.h"
#include "ipshared/i_utils.h"
#include "ridozo/strel_pixels.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstddef>
#include <limits>

using convpipe::ip::AllocSet;
using convpipe::ip::state_free;
using convpipe::ip::state_malloc;

namespace {

// Builds, copies, mirrors and frees a structuring element held as lists of 16-bit offsets from its
// centre. The hits form one list and the boundary members eight more, those eight cut from a
// single block that the first of them owns. An element's hits are first drawn as a 1-bit raster;
// the raster form counts members and boundary members in one pass, has strelgCreate allocate to
// those counts, and fills the lists in a second pass. The counts are fixed from then on: copying
// and reflecting check them and rewrite the offsets in place.
constexpr int directions = 8;
// Entries k and k + 4 of the two tables are negatives of each other, for example (1, -1) at 1 and
// (-1, 1) at 5; strelgReflect relies on this pairing when it swaps lists. Rows count downwards, so
// direction 2, (0, -1), looks at the row above.
constexpr std::array<int, directions> dir_dx = {1, 1, 0, -1, -1, -1, 0, 1};
constexpr std::array<int, directions> dir_dy = {0, -1, -1, -1, 0, 1, 1, 1};

// Bounds one list so that the sum of all nine stays far below the allocation cap.
constexpr std::uint64_t max_offsets = std::uint64_t{1} << 26;

// The minus works in int after promotion, so the result is narrowed back to the 16 bits of an
// offset.
std::int16_t neg16(std::int16_t v) { return static_cast<std::int16_t>(-v); }

// Releases a form that may be only partly made. The eight lists share one block whose start is
// boundary[0].offsets, so that pointer alone is freed, and it must be read before the array
// holding it goes.
void free_parts(IPWState* st, StrelOffsets* g) {
    if (!g) return;
    if (g->boundary) state_free(st, AllocSet::general, g->boundary[0].offsets);
    state_free(st, AllocSet::general, g->boundary);
    state_free(st, AllocSet::general, g->hits);
    state_free(st, AllocSet::general, g);
}

// One definition of membership for the counting pass, the filling pass and the neighbour test. It
// checks no bounds: x must lie inside the row.
struct Member {
    bool operator()(const std::uint32_t* row, std::int32_t x) const {
        return convpipe::ip::strel_get_pixel(row, x, 1) != 0;
    }
};

}  // namespace

extern "C" {

// Makes a form with room for the given counts; the offsets themselves are left for the caller to
// write. *out must be null on entry, so a form already held there cannot be lost, and it is set
// only on success.
IPErrorCode strelgCreate(IPWState* state, std::int32_t hitCount,
                         const std::int32_t boundaryCounts[8], StrelOffsets** out) {
    if (!out || *out || !boundaryCounts || hitCount < 0 ||
        static_cast<std::uint64_t>(hitCount) > max_offsets)
        return IPW_FAIL(state, IPS_BAD_PARAMETER);
    // Summed in 64 bits: eight lists at the limit of 2^26 give 2^29 offsets, and the byte size is
    // larger still.
    std::uint64_t total = 0;
    for (int k = 0; k < directions; ++k) {
        if (boundaryCounts[k] < 0 || static_cast<std::uint64_t>(boundaryCounts[k]) > max_offsets)
            return IPW_FAIL(state, IPS_BAD_PARAMETER);
        total += static_cast<std::uint64_t>(boundaryCounts[k]);
    }
    auto* g = static_cast<StrelOffsets*>(state_malloc(state, AllocSet::general,
                                                      sizeof(StrelOffsets)));
    if (!g) return IPW_FAIL(state, IPS_NO_MEMORY);
    *g = StrelOffsets{};
    g->hitCount = hitCount;
    // Empty lists still get a block, so a present pointer always means a made form.
    g->hits = static_cast<StrelOffset*>(state_malloc(
        state, AllocSet::general, sizeof(StrelOffset) * (hitCount ? std::size_t(hitCount) : 1)));
    g->boundary = static_cast<StrelOffsetList*>(
        state_malloc(state, AllocSet::general, sizeof(StrelOffsetList) * directions));
    auto* buffer = static_cast<StrelOffset*>(state_malloc(
        state, AllocSet::general, sizeof(StrelOffset) * (total ? std::size_t(total) : 1)));
    // The three blocks are tested together. The shared buffer is not yet attached to boundary[0]
    // here, so it is freed by itself, and boundary[0].offsets is set to null before free_parts
    // reads it, since nothing has been stored there yet.
    if (!g->hits || !g->boundary || !buffer) {
        state_free(state, AllocSet::general, buffer);
        if (g->boundary) g->boundary[0].offsets = nullptr;
        free_parts(state, g);
        return IPW_FAIL(state, IPS_NO_MEMORY);
    }
    // Cuts the shared buffer into consecutive lists. Counts 2, 0, 3 start at offsets 0, 2 and 2,
    // so an empty list points at the start of the next one, or past the end, and must not be read
    // through.
    StrelOffset* next = buffer;
    for (int k = 0; k < directions; ++k) {
        g->boundary[k].count = boundaryCounts[k];
        g->boundary[k].offsets = next;
        next += boundaryCounts[k];
    }
    *out = g;
    return IPS_OK;
}

// A null *offsets is accepted and does nothing. Clearing the pointer lets the same variable be
// handed to strelgCreate again.
IPErrorCode strelgDestroy(IPWState* state, StrelOffsets** offsets) {
    if (!offsets) return IPW_FAIL(state, IPS_BAD_PARAMETER);
    free_parts(state, *offsets);
    *offsets = nullptr;
    return IPS_OK;
}

// Copies values, not pointers, so each form keeps its own blocks. All counts are compared before
// the first write, and a mismatch therefore leaves the destination as it was.
IPErrorCode strelgCopy(IPWState* state, const StrelOffsets* source, StrelOffsets* destination) {
    if (!source || !destination) return IPW_FAIL(state, IPS_BAD_PARAMETER);
    if (source == destination) return IPS_OK;
    // The destination's lists were sized at its creation; other counts would write past them.
    if (source->hitCount != destination->hitCount) return IPW_FAIL(state, IPS_LENGTH_MISMATCH);
    for (int k = 0; k < directions; ++k)
        if (source->boundary[k].count != destination->boundary[k].count)
            return IPW_FAIL(state, IPS_LENGTH_MISMATCH);
    destination->minX = source->minX;
    destination->minY = source->minY;
    destination->maxX = source->maxX;
    destination->maxY = source->maxY;
    for (std::int32_t i = 0; i < source->hitCount; ++i) destination->hits[i] = source->hits[i];
    for (int k = 0; k < directions; ++k)
        for (std::int32_t i = 0; i < source->boundary[k].count; ++i)
            destination->boundary[k].offsets[i] = source->boundary[k].offsets[i];
    return IPS_OK;
}

// Mirrors the element through its centre in place. The pairs of list lengths are checked before
// anything changes, because the swap below walks both lists of a pair by the count of the first.
IPErrorCode strelgReflect(IPWState* state, StrelOffsets* offsets) {
    if (!offsets) return IPW_FAIL(state, IPS_BAD_PARAMETER);
    for (int k = 0; k < directions / 2; ++k)
        if (offsets->boundary[k].count != offsets->boundary[k + 4].count)
            return IPW_FAIL(state, IPS_LENGTH_MISMATCH);
    // The hits keep their positions in the list, so one built in raster order runs from the bottom
    // row upwards afterwards.
    for (std::int32_t i = 0; i < offsets->hitCount; ++i) {
        offsets->hits[i].x = neg16(offsets->hits[i].x);
        offsets->hits[i].y = neg16(offsets->hits[i].y);
    }
    // Negation turns the largest value into the smallest, so the old bounds are saved before being
    // overwritten: minX -1 and maxX 2 become -2 and 1.
    const std::int16_t min_x = offsets->minX, max_x = offsets->maxX;
    const std::int16_t min_y = offsets->minY, max_y = offsets->maxY;
    offsets->minX = neg16(max_x);
    offsets->maxX = neg16(min_x);
    offsets->minY = neg16(max_y);
    offsets->maxY = neg16(min_y);
    // A member without a right neighbour has no left neighbour once mirrored, so negated offsets
    // also change to the opposite list. For a row of hits from -1 to 2, list 0 holds 2 and list 4
    // holds -1; afterwards they hold 1 and -2. Half the directions suffice, as each step handles
    // both lists of a pair.
    for (int k = 0; k < directions / 2; ++k) {
        StrelOffset* a = offsets->boundary[k].offsets;
        StrelOffset* b = offsets->boundary[k + 4].offsets;
        for (std::int32_t i = 0; i < offsets->boundary[k].count; ++i) {
            const StrelOffset t = a[i];
            a[i] = StrelOffset{neg16(b[i].x), neg16(b[i].y)};
            b[i] = StrelOffset{neg16(t.x), neg16(t.y)};
        }
    }
    return IPS_OK;
}

// Takes the set pixels of a framed 1-bit raster as members. The centre may lie outside the raster
// as long as the offsets still fit.
IPErrorCode strelgFromPixr(IPWState* state, Pixr* pixr, std::int32_t centerColumn,
                           std::int32_t centerRow, StrelOffsets** out) {
    IPErrorCode rc =
        pixrValidate(state, pixr, PIXR_BYTE_ORDER_0, PIXR_DEPTH_1, PIXR_CHANNELS_1, PIXR_FRAME_32);
    if (rc != IPS_OK) return IPW_FAIL(state, rc);
    if (!out || *out) return IPW_FAIL(state, IPS_BAD_PARAMETER);
    const std::int32_t w = pixr->u.body.width;
    const std::int32_t h = pixr->u.body.height;
    // Offsets are 16-bit: every pixel's offset from the centre must fit, or they would wrap.
    constexpr std::int64_t lo = std::numeric_limits<std::int16_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int16_t>::max();
    auto fits = [](std::int64_t v) { return v >= lo && v <= hi; };
    // Only the first and last column and row need testing, as the others lie between. A width of 5
    // with centre column 2 gives -2 to 2. The 64-bit arithmetic keeps the negation and the
    // subtraction from overflowing for extreme centres.
    if (!fits(-std::int64_t{centerColumn}) || !fits(std::int64_t{w} - 1 - centerColumn) ||
        !fits(-std::int64_t{centerRow}) || !fits(std::int64_t{h} - 1 - centerRow))
        return IPW_FAIL(state, IPS_BAD_PARAMETER);

    void* origin = nullptr;
    rc = pixrGetRowAddress(state, pixr, 0, &origin);
    if (rc != IPS_OK) return IPW_FAIL(state, rc);
    const auto* base = static_cast<const unsigned char*>(origin);
    const auto stride = static_cast<std::ptrdiff_t>(pixr->u.body.stride);
    auto row_at = [&](std::int32_t y) {
        return reinterpret_cast<const std::uint32_t*>(base + stride * y);
    };
    const Member member;
    // A neighbour beyond the raster counts as not a member, so members on the edge are boundary
    // members there. The range test must come before the read, which would otherwise take frame
    // pixels for image.
    auto boundary_in = [&](std::int32_t x, std::int32_t y, int k) {
        const std::int32_t nx = x + dir_dx[static_cast<std::size_t>(k)];
        const std::int32_t ny = y + dir_dy[static_cast<std::size_t>(k)];
        if (nx < 0 || nx >= w || ny < 0 || ny >= h) return true;
        return !member(row_at(ny), nx);
    };

    // Wider than the 32-bit counts of the form, because the offset test admits a raster of 65536
    // by 65536, which has 2^32 pixels.
    std::int64_t members = 0;
    std::int32_t counts[directions] = {};
    std::int32_t min_col = w, max_col = -1;
    for (std::int32_t y = 0; y < h; ++y)
        for (std::int32_t x = 0; x < w; ++x) {
            if (!member(row_at(y), x)) continue;
            ++members;
            min_col = std::min(min_col, x);
            max_col = std::max(max_col, x);
            for (int k = 0; k < directions; ++k)
                if (boundary_in(x, y, k)) ++counts[k];
        }
    // Must precede the narrowing to 32 bits in the call below.
    if (static_cast<std::uint64_t>(members) > max_offsets) return IPW_FAIL(state, IPS_BAD_PARAMETER);

    StrelOffsets* g = nullptr;
    rc = strelgCreate(state, static_cast<std::int32_t>(members), counts, &g);
    if (rc != IPS_OK) return IPW_FAIL(state, rc);
    std::int32_t hit = 0;
    std::int32_t fill[directions] = {};
    // Repeats the tests of the counting pass exactly; the lists have just the counted length, so
    // any difference between the passes would leave gaps or write past an end.
    for (std::int32_t y = 0; y < h; ++y)
        for (std::int32_t x = 0; x < w; ++x) {
            if (!member(row_at(y), x)) continue;
            const StrelOffset off{static_cast<std::int16_t>(x - centerColumn),
                                  static_cast<std::int16_t>(y - centerRow)};
            g->hits[hit++] = off;
            for (int k = 0; k < directions; ++k)
                if (boundary_in(x, y, k)) g->boundary[k].offsets[fill[k]++] = off;
        }
    // Rows are visited in ascending order, so the first and last hits give the vertical bounds,
    // while the columns needed tracking of their own. Without members min_col and max_col still
    // hold their starting values, so the bounds are left as strelgCreate set them.
    if (members > 0) {
        g->minY = g->hits[0].y;
        g->maxY = g->hits[members - 1].y;
        g->minX = static_cast<std::int16_t>(min_col - centerColumn);
        g->maxX = static_cast<std::int16_t>(max_col - centerColumn);
    }
    *out = g;
    return IPS_OK;
}

// Leaves the checking of out to strelgFromPixr, so a bad out is found only after the temporary
// raster has been drawn.
IPErrorCode strelgFromStrel(IPWState* state, const Strel* element, StrelOffsets** out) {
    if (!element) return IPW_FAIL(state, IPS_BAD_PARAMETER);
    // The grey morphology takes only the hits; a 1-bit rendering of them is what the
    // raster form accepts (an 8-bit rendering of every cell would be refused).
    Pixr* px = nullptr;
    // The frame of 32 is required by the validation in strelgFromPixr.
    IPErrorCode rc = pixrCreateSimple(state, element->width, element->height, 1, 0, 0, 32, &px);
    if (rc != IPS_OK) return IPW_FAIL(state, rc);
    for (std::int32_t y = 0; y < element->height && rc == IPS_OK; ++y) {
        void* row = nullptr;
        rc = pixrGetRowAddress(state, px, y, &row);
        if (rc != IPS_OK) break;
        for (std::int32_t x = 0; x < element->width; ++x)
            if (element->rows[y][x] == STREL_CELL_HIT)
                convpipe::ip::strel_set_pixel(static_cast<std::uint32_t*>(row), x, 1, 1);
    }
    if (rc == IPS_OK)
        rc = strelgFromPixr(state, px, element->centerColumn, element->centerRow, out);
    // Reached on success and on failure alike; the form holds offsets only and does not refer to
    // the temporary raster.
    pixrDestroy(state, &px);
    if (rc != IPS_OK) return IPW_FAIL(state, rc);
    return IPS_OK;
}

}  // extern "C"
