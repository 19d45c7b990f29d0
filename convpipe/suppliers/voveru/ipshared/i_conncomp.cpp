// Connected components of 1-bit rasters and the component records callers keep.
// Exports ccFindComponents, ccFindBoxes, ccRecordSize, ccBuildRecord, ccPaintRuns,
// ccEraseRuns, ccFillRunsInterpolated8, ccRowToRunList, ccRowExtentSize, ccRowExtentRuns,
// their forms for runs held outside a CCRecord (ccPaintRunPairs, ccFillRunPairsInterpolated8,
// ccRunPairRows, ccRowExtentPairs), ipFindPrevOnPixel and ipFindNextOnPixel.
//
// The finders keep two arrays of runs, the previous row's and the current row's, and walk
// the previous runs once per row, left to right. Each previous run first merges its
// component with that of the run before it when one current run touches both (two
// previous runs that touch one current run belong together), then hands its component on
// to the current runs it touches, or closes it.
// A component's open count says how many frontier runs (directly, or through records
// merged into it) still refer to it: when it drops below 1 nothing can grow it any more
// and it is delivered. Merged records stay alive as long as runs point through them.
// Component records, and the run records a component finder hands out, come from item
// pools of the heap manager, whose blocks the state's heap-manager set serves, so a page
// of specks costs a few hundred allocations, all freed at the end.
#include "ipconncomp.h"

#include "i_utils.h"
#include "ipheap.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

using convpipe::ip::AllocSet;
using convpipe::ip::state_free;
using convpipe::ip::state_malloc;

struct Comp {
    Comp* merge;  // null for a root
    std::int32_t left, top, right;
    std::int32_t open;
    std::int64_t area;
    std::int32_t runs;
    std::int32_t seed_x, seed_y;
    CCRun* head;  // ccFindComponents: the runs, in delivery order
    CCRun* tail;
};

// A typed view of an item pool of the heap manager.
template <class T>
class Pool {
public:
    Pool(IPWState* st, IPPool* pool) : st_(st), pool_(pool) {}
    T* take() const {
        void* item = nullptr;
        if (ipPoolTake(st_, pool_, &item) != IPS_OK) return nullptr;
        return static_cast<T*>(item);
    }
    void give(T* item) const {
        void* p = item;
        ipPoolGive(st_, pool_, &p);
    }

private:
    IPWState* st_;
    IPPool* pool_;
};
using RunPool = Pool<CCRun>;
using CompPool = Pool<Comp>;

constexpr intptr_t runs_per_block = 256;
constexpr intptr_t comps_per_block = 128;

// The finders' heap: a header from the general set, initialised, with two pools; all of
// it goes when the holder does, whatever state the search ended in.
class FinderHeap {
public:
    explicit FinderHeap(IPWState* st) : st_(st) {
        std::size_t size = 0;
        if (ipHeapHeaderSize(st, &size) != IPS_OK) return;
        heap_ = static_cast<IPHeap*>(state_malloc(st, AllocSet::general, size));
        if (!heap_) return;
        if (ipHeapInit(st, heap_) != IPS_OK ||
            ipPoolCreate(st, &runs_, sizeof(CCRun), runs_per_block, heap_) != IPS_OK ||
            ipPoolCreate(st, &comps_, sizeof(Comp), comps_per_block, heap_) != IPS_OK)
            return;
        ok_ = true;
    }
    FinderHeap(const FinderHeap&) = delete;
    FinderHeap& operator=(const FinderHeap&) = delete;
    ~FinderHeap() {
        if (!heap_) return;
        ipPoolDestroy(st_, &comps_);
        ipPoolDestroy(st_, &runs_);
        ipHeapFreeAll(st_, heap_);
        state_free(st_, AllocSet::general, heap_);
    }
    bool ok() const { return ok_; }
    RunPool runs() const { return RunPool(st_, runs_); }
    CompPool comps() const { return CompPool(st_, comps_); }

private:
    IPWState* st_;
    IPHeap* heap_ = nullptr;
    IPPool* runs_ = nullptr;
    IPPool* comps_ = nullptr;
    bool ok_ = false;
};

constexpr std::uint32_t all_ones = 0xFFFFFFFFu;

const std::uint32_t* row_at(const uint32_t* buffer, std::int32_t stride, std::int64_t y) {
    return reinterpret_cast<const std::uint32_t*>(reinterpret_cast<const std::uint8_t*>(buffer) +
                                                  y * stride);
}

std::uint32_t* row_at(uint32_t* buffer, std::int32_t stride, std::int64_t y) {
    return reinterpret_cast<std::uint32_t*>(reinterpret_cast<std::uint8_t*>(buffer) +
                                            y * stride);
}

// Gives every record of a list back to the pool.
void give_list(const RunPool& pool, CCRun* r) {
    while (r) {
        CCRun* next = r->next;
        pool.give(r);
        r = next;
    }
}

// Calls emit(start, end) for each run of set pixels in columns [x0, x1] of a row, left
// to right, until emit returns false. Zero words are skipped whole, and all-ones words
// extend the open run whole.
template <class Emit>
[[nodiscard]] bool for_each_row_run(const std::uint32_t* row, std::int32_t x0, std::int32_t x1,
                                    Emit&& emit) {
    const std::int32_t w0 = x0 / 32, w1 = x1 / 32;
    const std::uint32_t first_mask = all_ones >> (x0 % 32);
    const std::uint32_t last_mask = all_ones << (31 - x1 % 32);
    std::int32_t open_start = -1;  // start column of a run still going at the word's end
    for (std::int32_t wi = w0; wi <= w1; ++wi) {
        // Clear words between runs and full words inside one, short of the last word (whose
        // mask the tests below need), go in a tight loop: most of a sparse page is clear.
        if (open_start < 0) {
            while (wi < w1 && row[wi] == 0) ++wi;
        } else {
            while (wi < w1 && row[wi] == all_ones) ++wi;
        }
        std::uint32_t w = row[wi];
        if (wi == w0) w &= first_mask;
        if (wi == w1) w &= last_mask;
        const std::int32_t base = wi * 32;
        if (w == all_ones) {
            if (open_start < 0) open_start = base;
            continue;
        }
        if (w == 0 && open_start < 0) continue;
        unsigned pos = 0;  // bits of this word before pos are done
        while (pos < 32) {
            if (open_start < 0) {
                const std::uint32_t rest = w & (all_ones >> pos);
                if (!rest) break;
                pos = static_cast<unsigned>(__builtin_clz(rest));
                open_start = base + static_cast<std::int32_t>(pos);
            }
            // The run goes on until the first 0 at or after pos.
            const std::uint32_t zeros = ~w & (all_ones >> pos);
            if (!zeros) break;  // reaches the word's end: continues into the next word
            const unsigned z = static_cast<unsigned>(__builtin_clz(zeros));
            if (!emit(open_start, base + static_cast<std::int32_t>(z) - 1)) return false;
            open_start = -1;
            pos = z;
        }
    }
    return open_start < 0 || emit(open_start, x1);
}

void fill_run(CCRun* r, std::int32_t s, std::int32_t e, std::int32_t y) {
    r->start = static_cast<std::int16_t>(s);
    r->end = static_cast<std::int16_t>(e);
    r->row = y;
    r->owner = nullptr;
}

// One run of a row as the finder walks it: columns [start, end] and the component record
// that took it (null until a walk gives it one).
struct RowRun {
    std::int16_t start, end;
    Comp* owner;
};

// The runs of columns [x0, x1] of a row, left to right, owners clear, into out (room for
// every run a row that wide can hold); returns their count.
std::int32_t scan_row(const std::uint32_t* row, std::int32_t x0, std::int32_t x1, RowRun* out) {
    std::int32_t n = 0;
    const bool done = for_each_row_run(row, x0, x1, [&](std::int32_t s, std::int32_t e) {
        out[n++] = RowRun{static_cast<std::int16_t>(s), static_cast<std::int16_t>(e), nullptr};
        return true;
    });
    (void)done;  // every run is taken
    return n;
}

// Row-major delivery order: bottom row first, right to left within a row.
bool run_before(const CCRun* a, const CCRun* b) {
    return a->row != b->row ? a->row > b->row : a->start > b->start;
}

// Merges b's runs into a's; both lists are in delivery order.
void merge_runs(Comp* a, Comp* b) {
    CCRun* x = a->head;
    CCRun* y = b->head;
    if (!y) return;
    if (!x) {
        a->head = b->head;
        a->tail = b->tail;
    } else {
        CCRun* head = nullptr;
        CCRun** tail = &head;
        while (x && y) {
            CCRun*& pick = run_before(y, x) ? y : x;
            *tail = pick;
            tail = &pick->next;
            pick = pick->next;
        }
        if (x) {
            *tail = x;
        } else {
            *tail = y;
            a->tail = b->tail;
        }
        a->head = head;
    }
    b->head = b->tail = nullptr;
}

struct FindArgs {
    IPWState* st;
    const uint32_t* buffer;
    std::int32_t stride, x0, y0, width, height, min_width, min_height, conn;
    void* client;
    CCComponentFn comp_fn;
    CCBoxFn box_fn;
    int* callback_result;
};

IPErrorCode check_find_args(const FindArgs& a, bool have_callback) {
    if (a.conn != 0 && a.conn != 1) return IP_FAIL(a.st, IPS_BAD_PARAMETER);
    if (a.x0 < 0 || a.y0 < 0 || a.width < 0 || a.height < 0)
        return IP_FAIL(a.st, IPS_BAD_PARAMETER);
    if (a.width == 0 || a.height == 0) return IPS_OK;
    if (!a.buffer || !have_callback) return IP_FAIL(a.st, IPS_BAD_PARAMETER);
    // Columns are kept in 16-bit runs: a wider search would wrap them.
    if (static_cast<std::int64_t>(a.x0) + a.width > CC_RUN_END)
        return IP_FAIL(a.st, IPS_TOO_WIDE);
    // A component's run count is 32-bit; a row holds at most width / 2 + 1 runs.
    if ((static_cast<std::int64_t>(a.width) / 2 + 1) * a.height > INT32_MAX)
        return IP_FAIL(a.st, IPS_BAD_PARAMETER);
    if (static_cast<std::int64_t>(a.y0) + a.height >= INT32_MAX)
        return IP_FAIL(a.st, IPS_BAD_PARAMETER);
    return IPS_OK;
}

IPErrorCode find(const FindArgs& a, bool keep_runs) {
    if (const IPErrorCode rc = check_find_args(a, keep_runs ? a.comp_fn != nullptr
                                                            : a.box_fn != nullptr);
        rc != IPS_OK || a.width == 0 || a.height == 0)
        return rc;
    if (!a.st) return IP_FAIL(a.st, IPS_NO_MEMORY);

    // Records still held when a search stops go with the pools' blocks.
    const FinderHeap heap(a.st);
    if (!heap.ok()) return IP_FAIL(a.st, IPS_NO_MEMORY);
    const RunPool runs = heap.runs();
    const CompPool comps = heap.comps();
    // The previous row's runs and the current row's, in two arrays of the most runs a row
    // can hold: walked in place, they cost no record per run (a component finder takes a
    // record for each run only as the run joins its component).
    const std::size_t row_runs = static_cast<std::size_t>(a.width) / 2 + 2;  // and a sentinel
    const convpipe::ip::state_ptr<RowRun> run_rows(
        static_cast<RowRun*>(state_malloc(a.st, AllocSet::general, 2 * row_runs * sizeof(RowRun))),
        convpipe::ip::StateFree{a.st, AllocSet::general});
    if (!run_rows) return IP_FAIL(a.st, IPS_NO_MEMORY);
    RowRun* prev = run_rows.get();
    RowRun* cur = prev + row_runs;
    std::int32_t n_prev = 0, n_cur = 0;
    const std::int32_t conn = a.conn;
    const std::int32_t x1 = a.x0 + a.width - 1;
    const std::int32_t y_end = a.y0 + a.height;

    // Delivers c (its runs already complete) and gives it back with its runs.
    const auto finish = [&](Comp* c, std::int32_t row) -> int {
        const std::int32_t w = c->right - c->left + 1;
        const std::int32_t h = row - c->top;
        int result = 0;
        if (w >= a.min_width && h >= a.min_height) {
            result = convpipe::ip::guarded_call(int{IPS_CALLBACK_FAILED}, [&] {
                return keep_runs ? a.comp_fn(a.st, a.client, c->left, c->top, w, h, c->area,
                                             c->runs, c->head)
                                 : a.box_fn(a.st, a.client, c->left, c->top, w, h, c->area,
                                            c->runs, c->seed_x, c->seed_y);
            });
        }
        give_list(runs, c->head);
        comps.give(c);
        return result;
    };

    for (std::int32_t i = a.y0; i <= y_end; ++i) {
        std::swap(prev, cur);
        n_prev = n_cur;
        n_cur = i < y_end ? scan_row(row_at(a.buffer, a.stride, i), a.x0, x1, cur) : 0;
        // Past the last run a sentinel that no run reaches ends every walk along the row.
        cur[n_cur] = RowRun{INT16_MAX, INT16_MAX, nullptr};

        // One walk over the previous runs, left to right. Each first joins or merges what
        // the current row connects it with on its left (a current run touching it and the
        // previous run), then hands its component on to the current runs it touches, or
        // closes it. A component that closes touches no current run, so nothing to its
        // right can merge it after it is delivered.
        RowRun* ci = cur;  // the first current run not wholly left of the previous one
        std::int32_t before_reach = INT32_MIN;  // the previous run's end + conn
        Comp* before_root = nullptr;
        for (RowRun* p = prev; p != prev + n_prev; ++p) {
            // The chain from the run's record to its root: records it passes lose this
            // reference, and go back once no reference holds them.
            Comp* root = p->owner;
            if (root)
                while (root->merge) {
                    Comp* up = root->merge;
                    if (--root->open == 0) comps.give(root);
                    root = up;
                }
            while (ci->end < p->start - conn) ++ci;
            // A current run touching this run and the one before starts at or before the
            // earlier one's reach; being the first one not left of this run, it is the
            // only candidate.
            if (ci->start <= before_reach) {
                if (!root) {
                    root = before_root;
                    p->owner = root;
                    root->area += p->end - p->start + 1;
                    root->runs += 1;
                    root->open += 1;
                    root->right = std::max<std::int32_t>(root->right, p->end);
                } else if (root != before_root) {
                    Comp* keep = before_root;
                    Comp* gone = root;
                    if (keep_runs && (gone->top < keep->top ||
                                      (gone->top == keep->top && gone->seed_x < keep->seed_x)))
                        std::swap(keep, gone);
                    gone->merge = keep;
                    keep->left = std::min(keep->left, gone->left);
                    keep->top = std::min(keep->top, gone->top);
                    keep->right = std::max(keep->right, gone->right);
                    keep->area += gone->area;
                    keep->runs += gone->runs;
                    keep->open += gone->open;
                    if (keep_runs) merge_runs(keep, gone);
                    // This run's reference passes through the record merged away.
                    if (gone == root && --gone->open == 0) comps.give(gone);
                    root = keep;
                }
            }
            if (!root) {
                root = comps.take();
                if (!root) return IP_FAIL(a.st, IPS_NO_MEMORY);
                *root = Comp{nullptr, p->start, i - 1, p->end, 1, p->end - p->start + 1, 1,
                             p->start, i - 1, nullptr, nullptr};
                p->owner = root;
            }
            before_reach = p->end + conn;
            before_root = root;

            Comp* c = root;
            if (keep_runs) {
                CCRun* kept = runs.take();
                if (!kept) return IP_FAIL(a.st, IPS_NO_MEMORY);
                kept->next = c->head;
                kept->start = p->start;
                kept->end = p->end;
                kept->row = i - 1;
                kept->owner = p->owner;
                c->head = kept;
                if (!c->tail) c->tail = kept;
            }
            const std::int32_t reach = p->end + conn;
            if (ci->start > reach) {
                // A stop leaves records behind; the pools free their blocks whole.
                if (--c->open < 1) {
                    if (const int result = finish(c, i); result != 0) {
                        if (a.callback_result) *a.callback_result = result;
                        return IP_FAIL(a.st, IPS_CALLBACK_FAILED);
                    }
                }
            } else {
                RowRun* r = ci;
                if (!r->owner) {
                    r->owner = c;
                    c->area += r->end - r->start + 1;
                    c->runs += 1;
                    c->left = std::min<std::int32_t>(c->left, r->start);
                } else {
                    --c->open;
                }
                std::int32_t right = r->end;
                for (++r; r->start <= reach; ++r) {
                    r->owner = c;
                    c->area += r->end - r->start + 1;
                    c->runs += 1;
                    c->open += 1;
                    right = r->end;
                }
                c->right = std::max(c->right, right);
            }
        }
    }
    return IPS_OK;
}

// The runs of a component with the row of its first run, wherever they are held: in a
// CCRecord or in a list record of the raster core.
struct RunSpan {
    const CCRunPair* runs;
    std::int32_t count;
    std::int64_t bottom;
};

RunSpan span_of(const CCRecord& rec) {
    return RunSpan{rec.runs, rec.runCount, static_cast<std::int64_t>(rec.y) + rec.height - 1};
}

// Walks the runs with their rows (bottom row first).
template <class Fn>
void for_each_run(const RunSpan& sp, Fn&& fn) {
    std::int64_t row = sp.bottom;
    for (std::int32_t k = 0; k < sp.count; ++k) {
        const CCRunPair& r = sp.runs[k];
        if (k > 0 && r.end >= sp.runs[k - 1].start - 1) --row;
        fn(r, row);
    }
}

// Every shifted pixel must fall in columns [0, columns) and rows [0, rows).
IPErrorCode check_placement(IPWState* st, const RunSpan& sp, std::int32_t xoff, std::int32_t yoff,
                            std::int32_t columns, std::int32_t rows) {
    bool ok = true;
    for_each_run(sp, [&](const CCRunPair& r, std::int64_t row) {
        if (r.start > r.end || r.start + static_cast<std::int64_t>(xoff) < 0 || row + yoff < 0 ||
            r.end + static_cast<std::int64_t>(xoff) >= columns || row + yoff >= rows)
            ok = false;
    });
    return ok ? IPS_OK : IP_FAIL(st, IPS_BAD_PARAMETER);
}

void set_span(std::uint32_t* row, std::int64_t s, std::int64_t e, bool set) {
    const std::int64_t ws = s / 32, we = e / 32;
    const std::uint32_t ms = all_ones >> (s % 32);
    const std::uint32_t me = all_ones << (31 - e % 32);
    const auto apply = [&](std::int64_t wi, std::uint32_t m) {
        row[wi] = set ? (row[wi] | m) : (row[wi] & ~m);
    };
    if (ws == we) {
        apply(ws, ms & me);
        return;
    }
    apply(ws, ms);
    for (std::int64_t wi = ws + 1; wi < we; ++wi) row[wi] = set ? all_ones : 0u;
    apply(we, me);
}

IPErrorCode paint(IPWState* st, uint32_t* buffer, std::int32_t stride, std::int32_t columns,
                  std::int32_t rows, std::int32_t xoff, std::int32_t yoff, const RunSpan& sp,
                  bool set) {
    if (const IPErrorCode rc = check_placement(st, sp, xoff, yoff, columns, rows); rc != IPS_OK)
        return rc;
    for_each_run(sp, [&](const CCRunPair& r, std::int64_t row) {
        set_span(row_at(buffer, stride, row + yoff), r.start + static_cast<std::int64_t>(xoff),
                 r.end + static_cast<std::int64_t>(xoff), set);
    });
    return IPS_OK;
}

IPErrorCode interpolate(IPWState* st, uint8_t* buffer, std::int32_t stride, std::int32_t columns,
                        std::int32_t rows, std::int32_t xoff, std::int32_t yoff, const RunSpan& sp) {
    if (const IPErrorCode rc = check_placement(st, sp, xoff, yoff, columns, rows); rc != IPS_OK)
        return rc;
    for_each_run(sp, [&](const CCRunPair& r, std::int64_t row) {
        if (r.start == r.end) return;
        std::uint8_t* line = buffer + (row + yoff) * stride;
        const std::int64_t s = r.start + static_cast<std::int64_t>(xoff);
        const std::int64_t e = r.end + static_cast<std::int64_t>(xoff);
        const std::int64_t left = line[s ^ 3], right = line[e ^ 3];
        // C++ division truncates toward zero, as the ramp's step is defined.
        const std::int64_t step = (right - left) * 256 / (e - s);
        for (std::int64_t k = 0; k <= e - s; ++k) {
            const std::int64_t v = left * 256 + k * step;
            // Rounded down, also for a falling ramp's negative numerators (never below 0).
            line[(s + k) ^ 3] = static_cast<std::uint8_t>(v >= 0 ? v / 256 : (v - 255) / 256);
        }
    });
    return IPS_OK;
}

// Counts the rows of a component by the run-order rule.
std::int32_t span_rows(const RunSpan& sp) {
    std::int32_t rows = 0;
    for (std::int32_t k = 0; k < sp.count; ++k)
        if (k == 0 || sp.runs[k].end >= sp.runs[k - 1].start - 1) ++rows;
    return rows;
}

// One pair per row, from the row's smallest start to its largest end; the row count.
std::int32_t row_extents(const RunSpan& sp, CCRunPair* out) {
    std::int32_t n = -1;
    std::int64_t last_row = INT64_MAX;
    for_each_run(sp, [&](const CCRunPair& r, std::int64_t row) {
        if (row != last_row) {
            out[++n] = r;
            last_row = row;
            return;
        }
        // Right to left within a row: later runs start further left.
        out[n].start = std::min(out[n].start, r.start);
        out[n].end = std::max(out[n].end, r.end);
    });
    return n + 1;
}

// Bit of the first set pixel and of the last set pixel in a byte (most significant first).
struct ByteTables {
    std::uint8_t first[256];
    std::uint8_t last[256];
    constexpr ByteTables() : first(), last() {
        for (int b = 1; b < 256; ++b) {
            int f = 0;
            while (!(b & (0x80 >> f))) ++f;
            int l = 7;
            while (!(b & (0x80 >> l))) --l;
            first[b] = static_cast<std::uint8_t>(f);
            last[b] = static_cast<std::uint8_t>(l);
        }
    }
};
constexpr ByteTables byte_tables{};

int first_bit(std::uint32_t w) {
    for (int byte = 0; byte < 4; ++byte) {
        const unsigned b = (w >> (24 - 8 * byte)) & 0xFFu;
        if (b) return byte * 8 + byte_tables.first[b];
    }
    return -1;
}

int last_bit(std::uint32_t w) {
    for (int byte = 3; byte >= 0; --byte) {
        const unsigned b = (w >> (24 - 8 * byte)) & 0xFFu;
        if (b) return byte * 8 + byte_tables.last[b];
    }
    return -1;
}

}  // namespace

extern "C" {

IPErrorCode ccFindComponents(IPWState* state, const uint32_t* buffer, int32_t stride,
                             int32_t x0, int32_t y0, int32_t width, int32_t height,
                             int32_t minWidth, int32_t minHeight, int32_t connectivity,
                             void* clientData, CCComponentFn callback, int* callbackResult) {
    const FindArgs a{state,    buffer,    stride,       x0,         y0,       width,
                     height,   minWidth,  minHeight,    connectivity, clientData, callback,
                     nullptr,  callbackResult};
    return find(a, true);
}

IPErrorCode ccFindBoxes(IPWState* state, const uint32_t* buffer, int32_t stride, int32_t x0,
                        int32_t y0, int32_t width, int32_t height, int32_t minWidth,
                        int32_t minHeight, int32_t connectivity, void* clientData,
                        CCBoxFn callback, int* callbackResult) {
    const FindArgs a{state,    buffer,   stride,       x0,         y0,      width,
                     height,   minWidth, minHeight,    connectivity, clientData, nullptr,
                     callback, callbackResult};
    return find(a, false);
}

IPErrorCode ccRowToRunList(IPWState* state, const uint32_t* row, int32_t lastColumn,
                           int32_t firstColumn, CCRun* list, IPPool* runPool) {
    if (!list || !runPool || !row) return IP_FAIL(state, IPS_BAD_PARAMETER);
    if (firstColumn < 0) return IP_FAIL(state, IPS_BAD_PARAMETER);
    if (lastColumn >= CC_RUN_END) return IP_FAIL(state, IPS_TOO_WIDE);
    const RunPool pool(state, runPool);
    // Records after the head are reused in order; the pool gives more when they run out.
    CCRun* at = list;
    const auto next_record = [&]() -> CCRun* {
        if (!at->next) {
            CCRun* r = pool.take();
            if (!r) return nullptr;
            r->next = nullptr;
            at->next = r;
        }
        at = at->next;
        return at;
    };
    if (lastColumn >= firstColumn &&
        !for_each_row_run(row, firstColumn, lastColumn, [&](std::int32_t s, std::int32_t e) {
            CCRun* r = next_record();
            if (!r) return false;
            fill_run(r, s, e, 0);
            return true;
        })) {
        if (list->next) fill_run(list->next, CC_RUN_END, CC_RUN_END, 0);  // reads as empty
        return IP_FAIL(state, IPS_NO_MEMORY);
    }
    CCRun* end = next_record();
    if (!end) {
        if (list->next) fill_run(list->next, CC_RUN_END, CC_RUN_END, 0);
        return IP_FAIL(state, IPS_NO_MEMORY);
    }
    fill_run(end, CC_RUN_END, CC_RUN_END, 0);
    return IPS_OK;
}

IPErrorCode ccRecordSize(IPWState* state, const CCRun* runs, int32_t runCount, size_t* size) {
    if (!size || (runCount < 0 && !runs)) return IP_FAIL(state, IPW_NULL_POINTER);
    std::size_t n = 0;
    if (runCount >= 0) {
        n = static_cast<std::size_t>(runCount);
    } else {
        for (const CCRun* r = runs; r && n < INT32_MAX; r = r->next) ++n;
    }
    *size = sizeof(CCRecord) + n * sizeof(CCRunPair);
    return IPS_OK;
}

IPErrorCode ccBuildRecord(IPWState* state, CCRecord* record, const CCRun* runs, int32_t x,
                          int32_t y, int32_t width, int32_t height) {
    if (!record) return IP_FAIL(state, IPW_NULL_POINTER);
    std::int32_t n = 0;
    for (const CCRun* r = runs; r && n < INT32_MAX; r = r->next, ++n)
        record->runs[n] = CCRunPair{r->start, r->end};
    record->runCount = n;
    record->x = x;
    record->y = y;
    record->width = width;
    record->height = height;
    return IPS_OK;
}

IPErrorCode ccPaintRuns(IPWState* state, uint32_t* buffer, int32_t stride, int32_t xOffset,
                        int32_t yOffset, const CCRecord* record) {
    if (!buffer || !record) return IP_FAIL(state, IPW_NULL_POINTER);
    return paint(state, buffer, stride, INT32_MAX, INT32_MAX, xOffset, yOffset, span_of(*record),
                 true);
}

IPErrorCode ccEraseRuns(IPWState* state, uint32_t* buffer, int32_t stride, int32_t xOffset,
                        int32_t yOffset, const CCRecord* record) {
    if (!buffer || !record) return IP_FAIL(state, IPW_NULL_POINTER);
    return paint(state, buffer, stride, INT32_MAX, INT32_MAX, xOffset, yOffset, span_of(*record),
                 false);
}

IPErrorCode ccFillRunsInterpolated8(IPWState* state, uint8_t* buffer, int32_t stride,
                                    int32_t xOffset, int32_t yOffset, const CCRecord* record) {
    if (!buffer || !record) return IP_FAIL(state, IPW_NULL_POINTER);
    return interpolate(state, buffer, stride, INT32_MAX, INT32_MAX, xOffset, yOffset,
                       span_of(*record));
}

IPErrorCode ccPaintRunPairs(IPWState* state, uint32_t* buffer, int32_t stride, int32_t columns,
                            int32_t rows, int32_t xOffset, int32_t yOffset, int32_t bottomRow,
                            int32_t runCount, const CCRunPair* runs, int32_t set) {
    if (!buffer || (!runs && runCount > 0)) return IP_FAIL(state, IPW_NULL_POINTER);
    return paint(state, buffer, stride, columns, rows, xOffset, yOffset,
                 RunSpan{runs, runCount, bottomRow}, set != 0);
}

IPErrorCode ccFillRunPairsInterpolated8(IPWState* state, uint8_t* buffer, int32_t stride,
                                        int32_t columns, int32_t rows, int32_t xOffset,
                                        int32_t yOffset, int32_t bottomRow, int32_t runCount,
                                        const CCRunPair* runs) {
    if (!buffer || (!runs && runCount > 0)) return IP_FAIL(state, IPW_NULL_POINTER);
    return interpolate(state, buffer, stride, columns, rows, xOffset, yOffset,
                       RunSpan{runs, runCount, bottomRow});
}

IPErrorCode ccRunPairRows(IPWState* state, int32_t runCount, const CCRunPair* runs,
                          int32_t* rows) {
    if (!rows || (!runs && runCount > 0)) return IP_FAIL(state, IPW_NULL_POINTER);
    *rows = span_rows(RunSpan{runs, runCount, 0});
    return IPS_OK;
}

IPErrorCode ccRowExtentPairs(IPWState* state, int32_t runCount, const CCRunPair* runs,
                             CCRunPair* out, int32_t* outCount) {
    if (!out || !outCount || (!runs && runCount > 0)) return IP_FAIL(state, IPW_NULL_POINTER);
    *outCount = row_extents(RunSpan{runs, runCount, 0}, out);
    return IPS_OK;
}

IPErrorCode ccRowExtentSize(IPWState* state, const CCRecord* record, size_t* size) {
    if (!record || !size) return IP_FAIL(state, IPW_NULL_POINTER);
    *size = sizeof(CCRecord) + static_cast<std::size_t>(span_rows(span_of(*record))) * sizeof(CCRunPair);
    return IPS_OK;
}

IPErrorCode ccRowExtentRuns(IPWState* state, CCRecord* out, const CCRecord* record) {
    if (!out || !record) return IP_FAIL(state, IPW_NULL_POINTER);
    const std::int32_t n = row_extents(span_of(*record), out->runs);
    out->link = 0;
    out->runCount = n;
    out->x = record->x;
    out->y = record->y;
    out->width = record->width;
    out->height = record->height;
    return IPS_OK;
}

IPErrorCode ipFindPrevOnPixel(IPWState* state, const uint32_t* row, int32_t lowLimit,
                              int32_t x, int32_t* column) {
    if (!row || !column) return IP_FAIL(state, IPW_NULL_POINTER);
    if (lowLimit < 0) return IP_FAIL(state, IPS_BAD_PARAMETER);
    if (x < lowLimit) return IP_FAIL(state, IPS_NO_ON_PIXELS);
    for (std::int32_t wi = x / 32; wi >= lowLimit / 32; --wi) {
        std::uint32_t w = row[wi];
        if (wi == x / 32) w &= all_ones << (31 - x % 32);
        if (wi == lowLimit / 32) w &= all_ones >> (lowLimit % 32);
        if (w) {
            *column = wi * 32 + last_bit(w);
            return IPS_OK;
        }
    }
    return IP_FAIL(state, IPS_NO_ON_PIXELS);
}

IPErrorCode ipFindNextOnPixel(IPWState* state, const uint32_t* row, int32_t highLimit,
                              int32_t x, int32_t* column) {
    if (!row || !column) return IP_FAIL(state, IPW_NULL_POINTER);
    if (x < 0) return IP_FAIL(state, IPS_BAD_PARAMETER);
    if (highLimit < x) return IP_FAIL(state, IPS_NO_ON_PIXELS);
    for (std::int32_t wi = x / 32; wi <= highLimit / 32; ++wi) {
        std::uint32_t w = row[wi];
        if (wi == x / 32) w &= all_ones >> (x % 32);
        if (wi == highLimit / 32) w &= all_ones << (31 - highLimit % 32);
        if (w) {
            *column = wi * 32 + first_bit(w);
            return IPS_OK;
        }
    }
    return IP_FAIL(state, IPS_NO_ON_PIXELS);
}

}  // extern "C"
