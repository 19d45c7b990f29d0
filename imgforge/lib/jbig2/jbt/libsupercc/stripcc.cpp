// The strip path of the page analysis: a page fed in horizontal strips, its connected
// components found run by run across the strips and sorted by the standard callback as
// getBoxesLossy sorts them. Exports tcly_encBufferInPage.
//
// The finder keeps the previous row's runs, each naming its component. A row's run joins
// every component of a previous run it overlaps or touches diagonally (8-connectivity);
// components that meet are united (union by size of their run lists). A component with no
// run in the newest row is finished and handed on. The open components and their runs
// live between calls in the page's component data; the rows are read with the raster
// core's run lister from the strip state's run pool.
#include <algorithm>
#include <new>
#include <vector>

#include "ipheap.h"
#include "jbt_tcly.h"
#include "pagean_internal.h"

namespace {

using namespace imgforge::jbt;
using namespace imgforge::jbt::pagean;

// The state's allocator for the finder's vectors; a refusal throws, and the boundary
// turns it into the out-of-memory code.
template <class T>
struct StateAlloc {
    using value_type = T;
    JbtState* st;
    explicit StateAlloc(JbtState* s) : st(s) {}
    template <class U>
    StateAlloc(const StateAlloc<U>& o) : st(o.st) {}
    T* allocate(size_t n) {
        void* p = n ? st->malloc(n * sizeof(T)) : nullptr;
        if (n && !p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) { st->free(p); }
    template <class U>
    bool operator==(const StateAlloc<U>& o) const { return st == o.st; }
    template <class U>
    bool operator!=(const StateAlloc<U>& o) const { return st != o.st; }
};
template <class T>
using Vec = std::vector<T, StateAlloc<T>>;

struct PageRun {
    int32_t start, end, row;  // page columns and row
};

struct Comp {
    int32_t parent;  // itself for a root
    int32_t left, right, top, last_row;
    int64_t area;
    Vec<PageRun> runs;
};

struct OpenRun {
    int32_t start, end, comp;
};

class StripFinder {
public:
    explicit StripFinder(JbtState* st)
        : st_(st), comps_(StateAlloc<Comp>(st)), spare_(StateAlloc<int32_t>(st)),
          unused_(StateAlloc<int32_t>(st)),
          prev_(StateAlloc<OpenRun>(st)), cur_(StateAlloc<OpenRun>(st)),
          out_(StateAlloc<CCRun>(st)), order_(StateAlloc<PageRun>(st)) {}
    ~StripFinder() {
        if (pools_) ccStateRelease(st_->ipwState, &strip_);
        if (heap_ready_) ipHeapFreeAll(st_->ipwState, &heap_);
    }
    StripFinder(const StripFinder&) = delete;
    StripFinder& operator=(const StripFinder&) = delete;

    JbtResult open() {
        IPWState* ipw = st_->ipwState;
        if (ipHeapInit(ipw, &heap_)) return JBT_ERR_NO_MEMORY;
        heap_ready_ = true;
        if (ccStateInit(ipw, &strip_, &heap_)) return JBT_ERR_NO_MEMORY;
        pools_ = true;
        return JBT_OK;
    }

    // Feeds one row (null: a blank row) of page row y; hands finished components to cb.
    JbtResult row(const uint32_t* words, int32_t first_col, int32_t width, int32_t y,
                  int32_t min_size, TclyCCData* data) {
        cur_.clear();
        if (words) {
            CCRun* head = &strip_.sentinels[0];
            if (ccRowToRunList(st_->ipwState, words, first_col + width - 1, first_col, head,
                               strip_.runPool))
                return JBT_ERR_NO_MEMORY;
            for (const CCRun* r = head->next; r && r->start != CC_RUN_END; r = r->next)
                cur_.push_back(OpenRun{r->start - first_col, r->end - first_col, -1});
        }
        // Join: each current run unites the components of the previous runs it touches.
        size_t p = 0;
        for (OpenRun& c : cur_) {
            while (p < prev_.size() && prev_[p].end < c.start - 1) ++p;
            int32_t root = -1;
            for (size_t q = p; q < prev_.size() && prev_[q].start <= c.end + 1; ++q) {
                const int32_t r = find(prev_[q].comp);
                root = root < 0 ? r : unite(root, r);
            }
            if (root < 0) root = new_comp(c, y);
            Comp& k = comps_[size_t(root)];
            k.left = std::min(k.left, c.start);
            k.right = std::max(k.right, c.end);
            k.last_row = y;
            k.area += c.end - c.start + 1;
            k.runs.push_back(PageRun{c.start, c.end, y});
            c.comp = root;
        }
        for (OpenRun& c : cur_) c.comp = find(c.comp);
        // Finish: a component of the previous row without a run in this one.
        for (const OpenRun& o : prev_) {
            const int32_t r = find(o.comp);
            Comp& k = comps_[size_t(r)];
            if (k.last_row == y) continue;
            const JbtResult rc = deliver(k, min_size, data);
            k.last_row = y;  // delivered once, whichever run of it comes next
            k.runs.clear();
            unused_.push_back(r);
            if (rc) return rc;
        }
        // No run names a merged or delivered record any more: they serve the next rows.
        spare_.insert(spare_.end(), unused_.begin(), unused_.end());
        unused_.clear();
        std::swap(prev_, cur_);
        return JBT_OK;
    }

private:
    int32_t find(int32_t i) {
        while (comps_[size_t(i)].parent != i) {
            const int32_t up = comps_[size_t(i)].parent;
            comps_[size_t(i)].parent = comps_[size_t(up)].parent;
            i = up;
        }
        return i;
    }

    int32_t unite(int32_t a, int32_t b) {
        if (a == b) return a;
        if (comps_[size_t(a)].runs.size() < comps_[size_t(b)].runs.size()) std::swap(a, b);
        Comp& keep = comps_[size_t(a)];
        Comp& gone = comps_[size_t(b)];
        keep.left = std::min(keep.left, gone.left);
        keep.right = std::max(keep.right, gone.right);
        keep.top = std::min(keep.top, gone.top);
        keep.last_row = std::max(keep.last_row, gone.last_row);
        keep.area += gone.area;
        keep.runs.insert(keep.runs.end(), gone.runs.begin(), gone.runs.end());
        gone.runs.clear();
        gone.parent = a;
        unused_.push_back(b);
        return a;
    }

    int32_t new_comp(const OpenRun& c, int32_t y) {
        int32_t id;
        if (!spare_.empty()) {
            id = spare_.back();
            spare_.pop_back();
        } else {
            id = int32_t(comps_.size());
            comps_.push_back(Comp{0, 0, 0, 0, 0, 0, Vec<PageRun>(StateAlloc<PageRun>(st_))});
        }
        Comp& k = comps_[size_t(id)];
        k.parent = id;
        k.left = c.start, k.right = c.end, k.top = y, k.last_row = y;
        k.area = 0;
        k.runs.clear();
        return id;
    }

    JbtResult deliver(Comp& k, int32_t min_size, TclyCCData* data) {
        const int32_t w = k.right - k.left + 1, h = k.last_row - k.top + 1;
        if (w < min_size || h < min_size) return JBT_OK;
        // The finder's order: bottom row first, right to left within a row.
        order_.assign(k.runs.begin(), k.runs.end());
        std::sort(order_.begin(), order_.end(), [](const PageRun& a, const PageRun& b) {
            return a.row != b.row ? a.row > b.row : a.start > b.start;
        });
        out_.resize(order_.size());
        for (size_t i = 0; i < order_.size(); ++i)
            out_[i] = CCRun{i + 1 < order_.size() ? &out_[i + 1] : nullptr,
                            static_cast<int16_t>(order_[i].start + frame_px),
                            static_cast<int16_t>(order_[i].end + frame_px), order_[i].row + frame_px,
                            nullptr};
        return standard_callback(st_, data, k.left + frame_px, k.top + frame_px, w, h, k.area,
                                 int32_t(out_.size()), out_.data());
    }

    JbtState* st_;
    IPHeap heap_{};
    bool heap_ready_ = false;
    CCStripState strip_{};
    bool pools_ = false;
    Vec<Comp> comps_;
    Vec<int32_t> spare_;   // records free for new components
    Vec<int32_t> unused_;  // records that leave use at the end of the row
    Vec<OpenRun> prev_, cur_;
    Vec<CCRun> out_;
    Vec<PageRun> order_;
};

}  // namespace

namespace imgforge::jbt::pagean {

void free_strip_finder(JbtState* st, TclyCCData* data) {
    if (!data || !data->stripFinder) return;
    auto* f = static_cast<StripFinder*>(data->stripFinder);
    f->~StripFinder();
    st->free(f);
    data->stripFinder = nullptr;
}

}  // namespace imgforge::jbt::pagean

JbtResult tcly_encBufferInPage(TclyDoc* doc, const uint32_t* pixels, int32_t width, int32_t rows,
                               int32_t bpr, int32_t frame, uint8_t last) {
    if (!doc) return JBT_ERR_NULL_POINTER;
    JbtState* st = doc->state;
    TclyCCData* d = doc->current.cc;
    if (!st) return JBT_ERR_BAD_PARAMETER;
    if (!d || !st->ipwState || (!pixels && rows > 0)) return report(st, JBT_ERR_NULL_POINTER);
    // Runs keep 16-bit columns; every row read must lie inside its stride.
    if (width < 1 || rows < 0 || frame < 0 || bpr < 1 ||
        int64_t(std::max(frame, frame_px)) + width >= CC_RUN_END ||
        int64_t(bpr) * 8 < int64_t(frame) + width ||
        int64_t(d->stripRows) + rows > 0xFFFF)
        return report(st, JBT_ERR_BAD_PARAMETER);
    try {
        if (!d->stripFinder) {
            void* mem = st->malloc(sizeof(StripFinder));
            if (!mem) return report(st, JBT_ERR_NO_MEMORY);
            d->stripFinder = new (mem) StripFinder(st);
            if (static_cast<StripFinder*>(d->stripFinder)->open()) {
                free_strip_finder(st, d);
                return report(st, JBT_ERR_NO_MEMORY);
            }
        }
        auto* f = static_cast<StripFinder*>(d->stripFinder);
        const int32_t min_size = doc->minSize;
        for (int32_t y = 0; y < rows; ++y) {
            const auto* row = reinterpret_cast<const uint32_t*>(
                reinterpret_cast<const uint8_t*>(pixels) + int64_t(y) * bpr);
            if (const JbtResult rc = f->row(row, frame, width, d->stripRows, min_size, d)) {
                free_strip_finder(st, d);
                return rc == JBT_ERR_NO_MEMORY ? report(st, rc) : rc;
            }
            d->stripRows++;
        }
        if (last) {
            // One blank row finishes every open component.
            const JbtResult rc = f->row(nullptr, frame, width, d->stripRows, min_size, d);
            free_strip_finder(st, d);
            if (rc) return rc == JBT_ERR_NO_MEMORY ? report(st, rc) : rc;
            return size_positions(st, d);
        }
        return JBT_OK;
    } catch (const std::bad_alloc&) {
        free_strip_finder(st, d);
        return report(st, JBT_ERR_NO_MEMORY);
    }
}
