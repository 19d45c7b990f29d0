// Structuring elements: creation and destruction, cells and centre, filled, reflected and
// split elements, conversion to and from rasters, shape classes, and the code blocks that
// the morphology kernel generator attaches to an element.
#include "strel.h"

#include "core/checked.h"
#include "ipshared/i_utils.h"
#include "ridozo/strel_pixels.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

using convpipe::ip::AllocSet;
using convpipe::ip::state_calloc;
using convpipe::ip::state_free;

namespace {

// Cells are 16-bit and rows are indexed by 32-bit values; this bounds one element well
// below the allocation cap so every loop over it stays small.
constexpr std::uint64_t max_cells = std::uint64_t{1} << 26;

// Both sides are tested for sign before the casts, since a negative value cast to 64 bits unsigned
// would turn into a huge size. The product is then formed in 64 bits against the cap: 10000 by
// 10000 gives 100,000,000 cells, above the 67,108,864 allowed, so it is refused.
bool size_ok(std::int32_t width, std::int32_t height) {
    if (width <= 0 || height <= 0) return false;
    auto cells = imgforge::checked_size(static_cast<std::uint64_t>(width),
                                        static_cast<std::uint64_t>(height), 0, max_cells);
    return cells.has_value();
}

// Frees the first count rows and then the table itself. The count is a parameter because
// strelAllocRows also calls this for a table that is only partly filled; a null table is accepted.
void free_rows(IPWState* st, std::uint16_t** rows, std::int32_t count) {
    if (!rows) return;
    for (std::int32_t y = 0; y < count; ++y) state_free(st, AllocSet::general, rows[y]);
    state_free(st, AllocSet::general, rows);
}

// Generated code lives in its own mapping; a header word before the block keeps the
// mapping's length so the block can be released from its address alone.
constexpr std::size_t code_header = 16;

// Steps back from the block to the start of its mapping, where strelAllocCode stored the full
// length, header included. The block must come from strelAllocCode, because any other pointer
// would make this read a false length and unmap unrelated memory.
void release_code(void* block) {
    if (!block) return;
    auto* base = static_cast<unsigned char*>(block) - code_header;
    std::size_t length;
    std::memcpy(&length, base, sizeof length);
    munmap(base, length);
}

// Pixel access on framed rasters of depth 1, 2, 4 or 8: 32-bit words, first pixel in the
// most significant bits.
std::uint32_t get_pixel(const std::uint32_t* row, std::int32_t x, std::int32_t depth) {
    const auto bit = static_cast<std::uint32_t>(x) * static_cast<std::uint32_t>(depth);
    // Counts how far the pixel lies from the low end of its word. For depth 2 and x = 17, bit is
    // 34, so the pixel is in word 1 with a shift of 32 - 2 - 2 = 28. As the depth divides 32, a
    // pixel never straddles two words.
    const std::uint32_t shift = 32u - static_cast<std::uint32_t>(depth) - (bit & 31u);
    const std::uint32_t mask = (1u << depth) - 1u;
    return (row[bit >> 5] >> shift) & mask;
}

void set_pixel(std::uint32_t* row, std::int32_t x, std::int32_t depth, std::uint32_t value) {
    const auto bit = static_cast<std::uint32_t>(x) * static_cast<std::uint32_t>(depth);
    const std::uint32_t shift = 32u - static_cast<std::uint32_t>(depth) - (bit & 31u);
    const std::uint32_t mask = ((1u << depth) - 1u) << shift;
    // Clears the pixel's own bits before merging the new ones, so its neighbours in the word stay
    // as they are. Masking the shifted value drops any bits above the depth instead of letting
    // them spill into the pixel before it.
    row[bit >> 5] = (row[bit >> 5] & ~mask) | ((value << shift) & mask);
}

}  // namespace

extern "C" {

// Returns a writable block of size bytes for generated code or records, or null for a zero size,
// an oversized request or a failed mapping. A request for 100 bytes maps 116 and returns the
// address 16 bytes in. The caller owns the block and gives it back through strelReleaseCode, or
// through strelFreeCode once it sits in an element's kernel slot.
void* strelAllocCode(std::size_t size) {
    if (size == 0) return nullptr;
    auto length = imgforge::checked_add(size, code_header);
    if (!length || *length > imgforge::max_alloc_bytes) return nullptr;
    // Never writable and executable at once: records need no execution at all, and native
    // code is sealed read-execute once written (strelSealCode).
    void* base = mmap(nullptr, static_cast<std::size_t>(*length), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    const auto len = static_cast<std::size_t>(*length);
    // The stored length counts the header too, because munmap and mprotect are later called on the
    // whole mapping from its base.
    std::memcpy(base, &len, sizeof len);
    return static_cast<unsigned char*>(base) + code_header;
}

// Turns a finished block from writable to executable. All writing must be done before this call,
// as a later store into the block would fault.
IPErrorCode strelSealCode(void* block) {
    if (!block) return IPS_BAD_PARAMETER;
    auto* base = static_cast<unsigned char*>(block) - code_header;
    std::size_t length;
    std::memcpy(&length, base, sizeof length);
    // The header shares the mapping and loses write access with it, but it stays readable, so
    // release_code can still fetch the length from a sealed block.
    if (mprotect(base, length, PROT_READ | PROT_EXEC) != 0) return IPS_NO_MEMORY;
    return IPS_OK;
}

// For blocks held outside an element. A block still stored in a kernel slot should go through
// strelFreeCode, which also clears the slot; otherwise destroying the element would release it a
// second time.
void strelReleaseCode(void* block) { release_code(block); }

// Builds a table of height pointers, each to its own row of width cells, so a cell is addressed as
// rows[row][column]. The caller's pointer is written only when every row exists.
IPErrorCode strelAllocRows(IPWState* state, std::int32_t width, std::int32_t height,
                           std::uint16_t*** rows) {
    if (!state || !rows) return IPW_FAIL(state, IPW_NULL_POINTER);
    if (!size_ok(width, height)) return IPW_FAIL(state, IPS_BAD_PARAMETER);
    auto* table = static_cast<std::uint16_t**>(state_calloc(
        state, AllocSet::general, static_cast<std::size_t>(height), sizeof(std::uint16_t*)));
    if (!table) return IPW_FAIL(state, IPS_NO_MEMORY);
    for (std::int32_t y = 0; y < height; ++y) {
        table[y] = static_cast<std::uint16_t*>(state_calloc(
            state, AllocSet::general, static_cast<std::size_t>(width), sizeof(std::uint16_t)));
        if (!table[y]) {
            // Here y is the number of rows already obtained: a failure at y = 3 frees rows 0 to 2
            // and then the table.
            free_rows(state, table, y);
            return IPW_FAIL(state, IPS_NO_MEMORY);
        }
    }
    *rows = table;
    return IPS_OK;
}

// Common base of the other constructors in this file, which fill in cells and centre afterwards.
// The centre and the kernel slots are not assigned here and rely on the zeroed allocation;
// strelFreeCode needs those slots to be null until a kernel is attached.
IPErrorCode strelCreate(IPWState* state, std::int32_t width, std::int32_t height, Strel** out) {
    if (!state || !out) return IPW_FAIL(state, IPW_NULL_POINTER);
    *out = nullptr;
    auto* el = static_cast<Strel*>(state_calloc(state, AllocSet::general, 1, sizeof(Strel)));
    if (!el) return IPW_FAIL(state, IPS_NO_MEMORY);
    std::uint16_t** rows = nullptr;
    const IPErrorCode rc = strelAllocRows(state, width, height, &rows);
    if (rc != IPS_OK) {
        state_free(state, AllocSet::general, el);
        return IPW_FAIL(state, rc);
    }
    el->width = width;
    el->height = height;
    // Marks the element as not predefined. The manager overwrites this with the real number when
    // it caches an element.
    el->predefinedNumber = STREL_USER;
    el->generationFlag = 1;
    el->rows = rows;
    *out = el;
    return IPS_OK;
}

// Drops every kernel generated for the element and leaves its cells alone. Each slot is nulled
// after its release, so repeated calls, such as a run of strelSetElement followed by strelDestroy,
// do no harm. Addresses taken from the slots earlier are dead after this.
IPErrorCode strelFreeCode(IPWState* state, Strel* element) {
    if (!element) return IPW_FAIL(state, IPW_NULL_POINTER);
    for (void*& slot : element->kernels) {
        release_code(slot);
        slot = nullptr;
    }
    return IPS_OK;
}

// Accepts a null or already cleared pointer as success, which lets error paths call it freely.
IPErrorCode strelDestroy(IPWState* state, Strel** element) {
    if (!element || !*element) return IPS_OK;
    Strel* el = *element;
    // The order matters: the code blocks are separate mappings that can be reached only through
    // the element, and free_rows needs its row table and height, so the element itself goes last.
    strelFreeCode(state, el);
    free_rows(state, el->rows, el->height);
    state_free(state, AllocSet::general, el);
    *element = nullptr;
    return IPS_OK;
}

IPErrorCode strelGetElement(IPWState* state, std::int32_t column, std::int32_t row,
                            const Strel* element, std::int32_t* value) {
    if (!element || !value) return IPW_FAIL(state, IPW_NULL_POINTER);
    if (column < 0 || column >= element->width || row < 0 || row >= element->height)
        return IPW_FAIL(state, IPW_OUT_OF_BOUNDS);
    *value = element->rows[row][column];
    return IPS_OK;
}

IPErrorCode strelSetElement(IPWState* state, std::int32_t column, std::int32_t row,
                            std::int32_t value, Strel* element) {
    if (!element) return IPW_FAIL(state, IPW_NULL_POINTER);
    if (column < 0 || column >= element->width || row < 0 || row >= element->height)
        return IPW_FAIL(state, IPW_OUT_OF_BOUNDS);
    if (value < STREL_CELL_NONE || value > STREL_CELL_MISS)
        return IPW_FAIL(state, IPS_BAD_PARAMETER);
    element->rows[row][column] = static_cast<std::uint16_t>(value);
    strelFreeCode(state, element);  // kernels generated for the old pattern are wrong now
    return IPS_OK;
}

IPErrorCode strelGetCenter(IPWState* state, const Strel* element, std::int32_t* column,
                           std::int32_t* row) {
    if (!element || !column || !row) return IPW_FAIL(state, IPW_NULL_POINTER);
    *column = element->centerColumn;
    *row = element->centerRow;
    return IPS_OK;
}

// The centre must lie on the grid here. Moving it discards the generated kernels just as a changed
// cell does, so kernels have to be generated again after this call.
IPErrorCode strelSetCenter(IPWState* state, std::int32_t column, std::int32_t row,
                           Strel* element) {
    if (!element) return IPW_FAIL(state, IPW_NULL_POINTER);
    if (column < 0 || column >= element->width || row < 0 || row >= element->height)
        return IPW_FAIL(state, IPW_OUT_OF_BOUNDS);
    element->centerColumn = column;
    element->centerRow = row;
    strelFreeCode(state, element);
    return IPS_OK;
}

// Requires *out to be null on entry, so an element the caller still holds is not overwritten and
// lost. The centre is stored as given, with no range test.
IPErrorCode strelCreateFilled(IPWState* state, std::int32_t width, std::int32_t height,
                              std::int32_t centerColumn, std::int32_t centerRow, Strel** out) {
    if (!out || *out || width <= 0 || height <= 0) return IPW_FAIL(state, IPS_BAD_PARAMETER);
    Strel* el = nullptr;
    const IPErrorCode rc = strelCreate(state, width, height, &el);
    if (rc != IPS_OK) return IPW_FAIL(state, rc);
    for (std::int32_t y = 0; y < height; ++y)
        for (std::int32_t x = 0; x < width; ++x) el->rows[y][x] = STREL_CELL_HIT;
    el->centerColumn = centerColumn;
    el->centerRow = centerRow;
    *out = el;
    return IPS_OK;
}

// Turns the element by 180 degrees about its centre, giving a new element and leaving the source
// alone. With width 4 and centre column 1, the cell in column 3 lies 2 to the right; it moves to
// column 0 while the centre moves to column 2, so it now lies 2 to the left.
IPErrorCode strelCreateReflected(IPWState* state, const Strel* element, Strel** out) {
    if (!element || !out || *out) return IPW_FAIL(state, IPS_BAD_PARAMETER);
    Strel* el = nullptr;
    const IPErrorCode rc = strelCreate(state, element->width, element->height, &el);
    if (rc != IPS_OK) return IPW_FAIL(state, rc);
    const std::int32_t w = element->width;
    const std::int32_t h = element->height;
    for (std::int32_t y = 0; y < h; ++y)
        for (std::int32_t x = 0; x < w; ++x) el->rows[y][x] = element->rows[h - 1 - y][w - 1 - x];
    el->centerColumn = w - 1 - element->centerColumn;
    el->centerRow = h - 1 - element->centerRow;
    *out = el;
    return IPS_OK;
}

// Gives the largest horizontal or vertical distance from the centre to an edge cell, whatever the
// cells contain. For width 5, height 3 and centre (1, 1) the distances are 1, 3, 1 and 1, so the
// reach is 3. Absolute values keep it right for a centre outside the grid, and 64-bit arithmetic
// keeps the subtractions from overflowing.
IPErrorCode strelGetMaxReach(IPWState* state, const Strel* element, std::int32_t* distance) {
    if (!element || !distance) return IPW_FAIL(state, IPS_BAD_PARAMETER);
    auto abs32 = [](std::int64_t v) { return v < 0 ? -v : v; };
    const std::int64_t cx = element->centerColumn;
    const std::int64_t cy = element->centerRow;
    std::int64_t reach = abs32(cx);
    reach = std::max(reach, abs32(element->width - 1 - cx));
    reach = std::max(reach, abs32(cy));
    reach = std::max(reach, abs32(element->height - 1 - cy));
    *distance = static_cast<std::int32_t>(reach);
    return IPS_OK;
}

// Writes each cell code unscaled into one 8-bit pixel. The centre is not stored in the raster, so
// a caller who wants to convert back must keep it and pass it to strelFromPixr.
IPErrorCode strelToPixr(IPWState* state, const Strel* element, Pixr** out) {
    if (!element || !out || *out) return IPW_FAIL(state, IPS_BAD_PARAMETER);
    Pixr* px = nullptr;
    IPErrorCode rc = pixrCreateSimple(state, element->width, element->height, 8, 0, 0, 32, &px);
    if (rc != IPS_OK) return IPW_FAIL(state, rc);
    for (std::int32_t y = 0; y < element->height; ++y) {
        void* row = nullptr;
        rc = pixrGetRowAddress(state, px, y, &row);
        if (rc != IPS_OK) {
            pixrDestroy(state, &px);
            return IPW_FAIL(state, rc);
        }
        for (std::int32_t x = 0; x < element->width; ++x)
            set_pixel(static_cast<std::uint32_t*>(row), x, 8, element->rows[y][x]);
    }
    *out = px;
    return IPS_OK;
}

IPErrorCode strelFromPixr(IPWState* state, Pixr* pixr, std::int32_t centerColumn,
                          std::int32_t centerRow, Strel** out) {
    if (!pixr || !out || *out) return IPW_FAIL(state, IPS_BAD_PARAMETER);
    // Validation comes before the size and depth are read. It also admits only the layout
    // get_pixel can decode: one channel, 32-bit framing and a depth of 1, 2, 4 or 8.
    IPErrorCode rc = pixrValidate(state, pixr, PIXR_BYTE_ORDER_0,
                                  PIXR_DEPTH_1 | PIXR_DEPTH_2 | PIXR_DEPTH_4 | PIXR_DEPTH_8,
                                  PIXR_CHANNELS_1, PIXR_FRAME_32);
    if (rc != IPS_OK) return IPW_FAIL(state, rc);
    const std::int32_t w = pixr->u.body.width;
    const std::int32_t h = pixr->u.body.height;
    const std::int32_t depth = pixr->u.body.depth;
    if (centerColumn < 0 || centerColumn >= w || centerRow < 0 || centerRow >= h)
        return IPW_FAIL(state, IPW_OUT_OF_BOUNDS);
    Strel* el = nullptr;
    rc = strelCreate(state, w, h, &el);
    if (rc != IPS_OK) return IPW_FAIL(state, rc);
    for (std::int32_t y = 0; y < h; ++y) {
        void* row = nullptr;
        rc = pixrGetRowAddress(state, pixr, y, &row);
        if (rc != IPS_OK) {
            strelDestroy(state, &el);
            return IPW_FAIL(state, rc);
        }
        // Pixel values become cell codes directly, without scaling: a set pixel in a 1-bit raster
        // gives code 1.
        for (std::int32_t x = 0; x < w; ++x)
            el->rows[y][x] = static_cast<std::uint16_t>(
                get_pixel(static_cast<const std::uint32_t*>(row), x, depth));
    }
    el->centerColumn = centerColumn;
    el->centerRow = centerRow;
    *out = el;
    return IPS_OK;
}

// Classifies by size and by whether all cells are hits. Height is tested first, so a single hit
// cell counts as a row, not as a column or rectangle.
IPErrorCode strelGetShape(IPWState* state, const Strel* element, std::int32_t* shape) {
    if (!element || !shape) return IPW_FAIL(state, IPS_BAD_PARAMETER);
    bool all_hits = true;
    for (std::int32_t y = 0; y < element->height && all_hits; ++y)
        for (std::int32_t x = 0; x < element->width; ++x)
            if (element->rows[y][x] != STREL_CELL_HIT) {
                all_hits = false;
                break;
            }
    if (element->height == 1)
        *shape = all_hits ? STREL_ROW : STREL_SPARSE_LINE;
    else if (element->width == 1)
        *shape = all_hits ? STREL_COLUMN : STREL_SPARSE_LINE;
    else
        *shape = all_hits ? STREL_SOLID_RECT : STREL_GENERAL;
    return IPS_OK;
}

// Splits a solid rectangle into a row and a column, so that dilating or eroding with one and then
// the other matches the full rectangle. A 5 by 3 element centred at (2, 1) gives a 5 by 1 centred
// at (2, 0) and a 1 by 3 centred at (0, 1). Single rows and columns are refused, since
// strelGetShape puts them in other classes. Both outputs stay null unless both elements were made.
IPErrorCode strelSplitRect(IPWState* state, const Strel* element, Strel** rowElement,
                           Strel** columnElement) {
    if (!element || !rowElement || !columnElement || *rowElement || *columnElement)
        return IPW_FAIL(state, IPS_BAD_PARAMETER);
    std::int32_t shape = 0;
    IPErrorCode rc = strelGetShape(state, element, &shape);
    if (rc != IPS_OK) return IPW_FAIL(state, rc);
    if (shape != STREL_SOLID_RECT) return IPW_FAIL(state, STREL_NOT_SOLID_RECT);
    Strel* row_el = nullptr;
    rc = strelCreateFilled(state, element->width, 1, element->centerColumn, 0, &row_el);
    if (rc != IPS_OK) return IPW_FAIL(state, rc);
    Strel* col_el = nullptr;
    rc = strelCreateFilled(state, 1, element->height, 0, element->centerRow, &col_el);
    if (rc != IPS_OK) {
        strelDestroy(state, &row_el);
        return IPW_FAIL(state, rc);
    }
    *rowElement = row_el;
    *columnElement = col_el;
    return IPS_OK;
}

}  // extern "C"

namespace convpipe::ip {

// Shared with the offset-list family, which renders elements into 1-bit rasters.
void strel_set_pixel(std::uint32_t* row, std::int32_t x, std::int32_t depth,
                     std::uint32_t value) {
    // Forwards to the file-local helper, so both families share one pixel layout; the row must
    // already be framed in 32-bit words.
    set_pixel(row, x, depth, value);
}

std::uint32_t strel_get_pixel(const std::uint32_t* row, std::int32_t x, std::int32_t depth) {
    return get_pixel(row, x, depth);
}

}  // namespace convpipe::ip
