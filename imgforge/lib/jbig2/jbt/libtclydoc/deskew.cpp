// Classes to be deskewed: on a page whose skew moves a line by two pixels within less
// than a class's size, the class's members there cannot share its symbol unchanged, and
// the dictionary build counts them as single-use symbols of that page. Exports
// countTokensToBeDeskewed.
#include <cmath>
#include <cstdint>
#include <limits>

#include "../jbt_internal.h"
#include "jbt_tcly.h"

namespace {

using namespace imgforge::jbt;

// The length over which a skew angle (radians) moves a line by two pixels; 0 for none.
int32_t two_pixel_length(float angle) {
    if (angle == 0.0f) return 0;
    const double l = std::fabs(2.0 / std::sin(double(angle)));
    if (!(l < double(std::numeric_limits<int32_t>::max()))) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(l);
}

const JbtCCRecord* member_record(const TclyDoc* d, const void* member) {
    const int32_t word = (d->options && (d->options->flags & JBT_TOK_POSITIONS))
                             ? static_cast<const JbtTokOutMember*>(member)->data
                             : static_cast<int32_t>(reinterpret_cast<intptr_t>(member));
    if (word < 0 || word >= d->registry.count) return nullptr;
    return d->registry.records[word];
}

int32_t page_index(const TclySection* s, int32_t page_number) {
    for (int32_t i = 0; i < s->pageCount; ++i)
        if (s->pages[i].pageNumber == page_number) return i;
    return -1;
}

}  // namespace

JbtResult countTokensToBeDeskewed(TclyDeskewResult* out, const TclySection* s) {
    if (!out) return JBT_ERR_NULL_POINTER;
    JbtState* st = out->state;
    if (!st) return JBT_ERR_BAD_PARAMETER;
    out->deskewCounts = nullptr;
    out->lengths = nullptr;
    out->minLength = std::numeric_limits<int32_t>::max();
    if (!s || !out->doc || (s->pageCount > 0 && !s->pages)) return report(st, JBT_ERR_NULL_POINTER);
    const size_t n = size_t(s->pageCount > 0 ? s->pageCount : 0);
    auto lengths = state_calloc<int32_t>(st, n ? n : 1, sizeof(int32_t));
    auto counts = state_calloc<int32_t>(st, n ? n : 1, sizeof(int32_t));
    auto seen = state_calloc<int32_t>(st, n ? n : 1, sizeof(int32_t));  // class last counted per page
    if (!lengths || !counts || !seen) return report(st, JBT_ERR_NO_MEMORY);
    int32_t m = std::numeric_limits<int32_t>::max();
    for (size_t i = 0; i < n; ++i) {
        lengths.get()[i] = two_pixel_length(s->pages[i].skew);
        if (lengths.get()[i] != 0) m = std::min(m, lengths.get()[i]);
    }
    int32_t class_no = 0;
    if (s->classes) {
        for (const JbtAdtListNode* c = s->classes->head; c; c = c->next) {
            const auto* k = static_cast<const JbtTokOutClass*>(c->data);
            ++class_no;
            if (!k || !k->members || k->members->count < 2 || (k->width <= m && k->height <= m)) continue;
            // Each page of the class counts once, in the order of its first member.
            for (const JbtAdtListNode* e = k->members->head; e; e = e->next) {
                const JbtCCRecord* rec = member_record(out->doc, e->data);
                const int32_t p = rec ? page_index(s, rec->page) : -1;
                if (p < 0 || seen.get()[p] == class_no) continue;
                seen.get()[p] = class_no;
                const int32_t l = lengths.get()[p];
                if (l != 0 && (l < k->width || l < k->height)) counts.get()[p]++;
            }
        }
    }
    out->minLength = m;
    out->lengths = lengths.release();
    out->deskewCounts = counts.release();
    return JBT_OK;
}
