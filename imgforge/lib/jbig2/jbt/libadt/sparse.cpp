// The sparse matrix of pointer cells (JbtAdt_sm*): each row holds one contiguous window
// of cells that grows to the left or right on demand, so a row costs one allocation until
// an access leaves its window. Rows are 16-bit indices, columns 16-bit positions.
#include <algorithm>
#include <cstring>

#include "../jbt_internal.h"
#include "jbt_adt.h"

namespace imgforge::jbt {
namespace {

constexpr uint32_t default_rows = 100;
constexpr uint32_t window_reach = 10;
constexpr uint32_t window_limit = 32767;

// Grows the three row arrays so that row y exists; the matrix is unchanged on failure.
JbtResult reach_row(JbtAdtSparseMatrix* m, uint32_t y) {
    if (static_cast<int64_t>(y) <= m->highestAllocatedRow) return JBT_OK;
    const JbtState* st = m->state;
    if (m->highestAllocatedRow < 0) {
        uint32_t rows = m->initialRows > 0 ? static_cast<uint32_t>(m->initialRows) : default_rows;
        std::size_t n = std::max<std::size_t>(y, rows) + 1;
        auto first = state_calloc<uint16_t>(st, n, sizeof(uint16_t));
        auto len = state_calloc<uint32_t>(st, n, sizeof(uint32_t));
        auto cells = state_calloc<void**>(st, n, sizeof(void**));
        if (!first || !len || !cells) return report(st, JBT_ERR_NO_MEMORY);
        m->firstColumn = first.release();
        m->windowLength = len.release();
        m->cells = cells.release();
        m->highestAllocatedRow = static_cast<int32_t>(n - 1);
        return JBT_OK;
    }
    std::size_t old_n = static_cast<std::size_t>(m->highestAllocatedRow) + 1;
    std::size_t n = static_cast<std::size_t>(y) + 1;
    // Each array is replaced only when its reallocation succeeds, and the row count only
    // when all three have: a failure leaves arrays at least as long as the count says.
    auto* first = static_cast<uint16_t*>(st->realloc(m->firstColumn, n * sizeof(uint16_t)));
    if (!first) return report(st, JBT_ERR_NO_MEMORY);
    m->firstColumn = first;
    auto* len = static_cast<uint32_t*>(st->realloc(m->windowLength, n * sizeof(uint32_t)));
    if (!len) return report(st, JBT_ERR_NO_MEMORY);
    m->windowLength = len;
    auto* cells = static_cast<void***>(st->realloc(m->cells, n * sizeof(void**)));
    if (!cells) return report(st, JBT_ERR_NO_MEMORY);
    m->cells = cells;
    std::fill(first + old_n, first + n, uint16_t{0});
    std::fill(len + old_n, len + n, uint32_t{0});
    std::fill(cells + old_n, cells + n, nullptr);
    m->highestAllocatedRow = static_cast<int32_t>(n - 1);
    return JBT_OK;
}

void** new_cells(const JbtAdtSparseMatrix* m, std::size_t n) {
    if (m->zeroFill) return static_cast<void**>(m->state->calloc(n, sizeof(void*)));
    return static_cast<void**>(m->state->malloc(n * sizeof(void*)));
}

// Makes cell (x, y) exist and returns its address, or null (reported) for memory.
void** cell_at(JbtAdtSparseMatrix* m, uint32_t x, uint32_t y, JbtResult* r) {
    x &= 0xFFFF;
    y &= 0xFFFF;
    *r = reach_row(m, y);
    if (*r != JBT_OK) return nullptr;
    if (static_cast<int32_t>(y) > m->highestUsedRow) m->highestUsedRow = static_cast<int32_t>(y);
    const JbtState* st = m->state;
    void**& row = m->cells[y];
    uint32_t first = m->firstColumn[y];
    uint32_t len = m->windowLength[y];
    if (!row) {
        uint32_t lo = x > window_reach ? x - window_reach : 0;
        // A first touch past the limit still gets a window that ends at x.
        uint32_t hi = std::max(std::min(x + window_reach, window_limit), x);
        uint32_t n = hi - lo + 1;
        void** c = new_cells(m, n);
        if (!c) {
            *r = report(st, JBT_ERR_NO_MEMORY);
            return nullptr;
        }
        row = c;
        m->firstColumn[y] = static_cast<uint16_t>(lo);
        m->windowLength[y] = n;
        return &c[x - lo];
    }
    if (x < first) {
        uint32_t n = first + len - x;
        void** c = new_cells(m, n);
        if (!c) {
            *r = report(st, JBT_ERR_NO_MEMORY);
            return nullptr;
        }
        std::memcpy(c + (first - x), row, len * sizeof(void*));
        st->free(row);
        row = c;
        m->firstColumn[y] = static_cast<uint16_t>(x);
        m->windowLength[y] = n;
        return &c[0];
    }
    if (x >= first + len) {
        uint32_t n = x - first + 1;
        auto* c = static_cast<void**>(st->realloc(row, n * sizeof(void*)));
        if (!c) {
            *r = report(st, JBT_ERR_NO_MEMORY);
            return nullptr;
        }
        if (m->zeroFill) std::fill(c + len, c + n, nullptr);
        row = c;
        m->windowLength[y] = n;
    }
    return &row[x - first];
}

}  // namespace
}  // namespace imgforge::jbt

using namespace imgforge::jbt;

extern "C" {

JbtResult JbtAdt_smNew(JbtAdtSparseMatrix** out, uint8_t zeroFill, int32_t initialRows,
                       JbtState* state) {
    if (!state) return JBT_ERR_ASSERT;
    if (!out) return report(state, JBT_ERR_NULL_POINTER);
    auto* m = static_cast<JbtAdtSparseMatrix*>(state->malloc(sizeof(JbtAdtSparseMatrix)));
    if (!m) return report(state, JBT_ERR_NO_MEMORY);
    *m = JbtAdtSparseMatrix{};
    m->highestAllocatedRow = -1;
    m->highestUsedRow = -1;
    m->initialRows = initialRows > 0 ? initialRows : 0;
    m->zeroFill = zeroFill;
    m->state = state;
    *out = m;
    return JBT_OK;
}

JbtResult JbtAdt_smGet(JbtAdtSparseMatrix* m, uint32_t x, uint32_t y, void** value) {
    if (!m || !value) return JBT_ERR_ASSERT;
    JbtResult r;
    void** c = cell_at(m, x, y, &r);
    if (!c) return r;
    *value = *c;
    return JBT_OK;
}

JbtResult JbtAdt_smSet(JbtAdtSparseMatrix* m, uint32_t x, uint32_t y, void* value) {
    if (!m) return JBT_ERR_ASSERT;
    JbtResult r;
    void** c = cell_at(m, x, y, &r);
    if (!c) return r;
    *c = value;
    return JBT_OK;
}

int JbtAdt_smIsAllocated(const JbtAdtSparseMatrix* m, uint32_t x, uint32_t y) {
    if (!m) return 0;
    x &= 0xFFFF;
    y &= 0xFFFF;
    if (static_cast<int32_t>(y) > m->highestAllocatedRow || !m->cells[y]) return 0;
    uint32_t first = m->firstColumn[y];
    return x >= first && x < first + m->windowLength[y];
}

int32_t JbtAdt_smGetNextY(const JbtAdtSparseMatrix* m, int32_t y) {
    if (!m) return 0;
    for (int32_t r = y + 1; r <= m->highestUsedRow; ++r)
        if (r >= 0 && m->cells[r]) return r;
    return m->highestUsedRow + 1;
}

void JbtAdt_smFree(JbtAdtSparseMatrix* m) {
    if (!m) return;
    const JbtState* st = m->state;
    for (int32_t r = 0; r <= m->highestUsedRow; ++r)
        if (m->cells[r]) st->free(m->cells[r]);
    if (m->firstColumn) st->free(m->firstColumn);
    if (m->windowLength) st->free(m->windowLength);
    if (m->cells) st->free(m->cells);
    st->free(m);
}

}  // extern "C"
