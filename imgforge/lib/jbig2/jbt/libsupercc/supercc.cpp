// The colour component engine: runs of equal colour joined row by row into 8-connected
// components, neighbours marked with their colour distance, close neighbours merged into
// multi-colour components, finished components handed out as records.
#include "jbt_supercc.h"

#include <algorithm>
#include <new>
#include <vector>

#include "../jbt_internal.h"

// Turns a page's rows of coloured runs into connected components and appends one record per
// component, or per group of close ones, to a caller's list. After JbtCC_init, JbtCC_initPage sets
// the row range and JbtCC_doStrip may then be called repeatedly. Each row goes through read_row,
// link_row and hand_out, and emit builds the records. The state shared between calls is comps,
// whose indices serve as union-find ids, with the previous row's runs and the lists of open and
// pending components. Indices are used instead of pointers because comps grows and moves its
// elements.
const uint32_t JbtCC_DefaultBgColor = 0x00FFFFFFu;

namespace {

using namespace imgforge::jbt;

// As a threshold this switches merging off: adjacent returns before it compares any colours. It is
// also the cap that distance applies.
constexpr uint32_t kNoMerge = 0xFFFF;
constexpr int kOutClass = 3;

struct Run {
    int32_t row, start, length;
    bool multi;
    uint32_t colour;
    std::vector<uint8_t> colours;  // multi: 3 bytes a pixel
};

// A record is live only while parent is its own index; a united record keeps its slot so that old
// ids still resolve through find. Finished means no later row can add a run, done means it was
// handed out or, for background, dropped.
struct Comp {
    int32_t parent;
    bool multi, background, finished = false, done = false;
    uint32_t colour;
    int32_t left, right, top, bottom;
    int64_t pixels = 0;
    std::vector<Run> runs;
    std::vector<int32_t> close;  // close neighbours (any id of theirs)
};

struct RowRun {
    int32_t start, end, comp;
    bool multi;
    uint32_t colour;
};

// Squared distance over the three 8-bit channels, capped at 0xFFFF. For example 0x102030 against
// 0x132430 gives 9 + 16 + 0 = 25, while black against white gives 195075 and is capped to 65535.
uint32_t distance(uint32_t a, uint32_t b) {
    const int32_t dr = int32_t(a >> 16 & 255) - int32_t(b >> 16 & 255);
    const int32_t dg = int32_t(a >> 8 & 255) - int32_t(b >> 8 & 255);
    const int32_t db = int32_t(a & 255) - int32_t(b & 255);
    return std::min<uint32_t>(uint32_t(dr * dr + dg * dg + db * db), 0xFFFF);
}

}  // namespace

struct JbtCCEngine {
    JbtState* st;
    int32_t first_row = 0, last_row = -1, row = 0;
    uint32_t threshold = kNoMerge;
    intptr_t page_word = 0;
    std::vector<Comp> comps;
    std::vector<int32_t> open;  // roots not yet finished
    std::vector<RowRun> prev, cur;
    std::vector<int32_t> pending;  // finished, waiting for close neighbours

    int32_t find(int32_t c) {
        while (comps[size_t(c)].parent != c) {
            // Points each visited id at its grandparent, which shortens the chain for later
            // lookups.
            comps[size_t(c)].parent = comps[size_t(comps[size_t(c)].parent)].parent;
            c = comps[size_t(c)].parent;
        }
        return c;
    }

    // Sets the box from the run but leaves pixels at 0 and runs empty; link_row must follow with
    // add_run for the same run, or it would not be counted.
    int32_t make(const Run& r) {
        Comp c;
        c.parent = int32_t(comps.size());
        c.multi = r.multi;
        c.colour = r.colour;
        c.background = !r.multi && r.colour == JbtCC_DefaultBgColor;
        c.left = r.start, c.right = r.start + r.length - 1, c.top = c.bottom = r.row;
        comps.push_back(std::move(c));
        open.push_back(comps.back().parent);
        return comps.back().parent;
    }

    void add_run(int32_t c, Run&& r) {
        Comp& k = comps[size_t(c)];
        k.left = std::min(k.left, r.start);
        k.right = std::max(k.right, r.start + r.length - 1);
        k.bottom = std::max(k.bottom, r.row);
        k.pixels += r.length;
        // Background keeps its box and pixel count, so it still finishes and unites like the
        // others, but stores no runs because it is never emitted. The run is moved from here, so
        // its fields are read above.
        if (!k.background) k.runs.push_back(std::move(r));
    }

    // The smaller component joins the larger.
    int32_t unite(int32_t a, int32_t b) {
        a = find(a), b = find(b);
        if (a == b) return a;
        // Larger by pixel count, so the longer histories tend to stay in place and fewer runs are
        // moved. Callers only unite components of the same kind, so colour, multi and background
        // need no merging.
        if (comps[size_t(a)].pixels < comps[size_t(b)].pixels) std::swap(a, b);
        Comp& ka = comps[size_t(a)];
        Comp& kb = comps[size_t(b)];
        kb.parent = a;
        ka.left = std::min(ka.left, kb.left), ka.right = std::max(ka.right, kb.right);
        ka.top = std::min(ka.top, kb.top), ka.bottom = std::max(ka.bottom, kb.bottom);
        ka.pixels += kb.pixels;
        // Appending breaks the row order of the list; emit sorts the runs again before it uses
        // them.
        for (Run& r : kb.runs) ka.runs.push_back(std::move(r));
        kb.runs.clear();
        ka.close.insert(ka.close.end(), kb.close.begin(), kb.close.end());
        kb.close.clear();
        return a;
    }

    // Links two touching components of different colour when their distance is below the
    // threshold. Multi-colour and background components are never linked, so white does not chain
    // separate marks together.
    void adjacent(int32_t a, int32_t b) {
        a = find(a), b = find(b);
        if (a == b || threshold == kNoMerge) return;
        const Comp& ka = comps[size_t(a)];
        const Comp& kb = comps[size_t(b)];
        if (ka.multi || kb.multi || ka.background || kb.background) return;
        if (distance(ka.colour, kb.colour) >= threshold) return;
        // The link is stored on both sides so that the walk in hand_out reaches the whole group
        // from any member. The same pair may be stored repeatedly when it touches in several
        // places.
        comps[size_t(a)].close.push_back(b);
        comps[size_t(b)].close.push_back(a);
    }

    // Columns come from adding up the lengths, so the runs of a row have no gaps. Neighbouring
    // input runs of one colour, or two multi-colour ones, become one: lengths 3, 0 and 2 of the
    // same colour give a single run at column 0 of length 5.
    JbtResult read_row(JbtCCRowReader reader, void* user, std::vector<Run>* runs) {
        runs->clear();
        int32_t col = 0;
        for (;;) {
            JbtCCColourRun in{};
            uint8_t end = 0;
            if (const JbtResult rc = reader(&in, &end, user, st)) return rc;
            if (end) break;
            if (in.length == 0) continue;
            in.start = uint16_t(col);
            const bool joins = !runs->empty() &&
                               (runs->back().multi ? in.multiColour != 0
                                                   : !in.multiColour && (in.colour & 0xFFFFFF) == runs->back().colour);
            if (!joins) runs->push_back(Run{row, col, 0, in.multiColour != 0, in.colour & 0xFFFFFFu, {}});
            Run& r = runs->back();
            // A multi-colour run must bring three bytes for each of its pixels; joined runs append
            // theirs, so the bytes of pixel i stay at offset 3 * i.
            if (r.multi) r.colours.insert(r.colours.end(), in.colours, in.colours + 3 * size_t(in.length));
            r.length += in.length;
            col += in.length;
        }
        return JBT_OK;
    }

    static bool same_kind(const RowRun& p, const Run& r) {
        return p.multi ? r.multi : !r.multi && p.colour == r.colour;
    }

    // Assigns every run of the row to a component using the previous row. A run at 5..7 touches
    // previous runs that end at 4 or later and start at 8 or earlier, which includes the
    // diagonals. The index p0 only moves forward, since runs left behind cannot touch later runs
    // either.
    void link_row(std::vector<Run>& runs) {
        cur.clear();
        size_t p0 = 0;
        for (size_t i = 0; i < runs.size(); ++i) {
            Run& r = runs[i];
            const int32_t s = r.start, e = r.start + r.length - 1;
            while (p0 < prev.size() && prev[p0].end < s - 1) ++p0;
            int32_t comp = -1;
            // Looks for an existing component first, so that a new one is made only when no
            // touching run is of the same kind. The second loop then needs a component for both
            // unions and close links.
            for (size_t j = p0; j < prev.size() && prev[j].start <= e + 1; ++j)
                if (same_kind(prev[j], r)) {
                    comp = find(prev[j].comp);
                    break;
                }
            if (comp < 0) comp = make(r);
            for (size_t j = p0; j < prev.size() && prev[j].start <= e + 1; ++j) {
                if (same_kind(prev[j], r))
                    comp = unite(comp, prev[j].comp);
                else
                    adjacent(comp, prev[j].comp);
            }
            // Runs of a row follow each other without gaps, so the run before this one is always a
            // direct neighbour.
            if (!cur.empty()) adjacent(comp, cur.back().comp);
            cur.push_back(RowRun{s, e, comp, r.multi, r.colour});
            add_run(find(comp), std::move(r));
        }
        // A later run may have united components named earlier in the row, so the ids are brought
        // back to roots before the row becomes prev.
        for (RowRun& rr : cur) rr.comp = find(rr.comp);
        std::swap(prev, cur);
    }

    JbtResult emit(const std::vector<int32_t>& group, JbtAdtList* single, JbtAdtList* multi);
    JbtResult hand_out(bool all, JbtAdtList* single, JbtAdtList* multi);
};

namespace {

// Runs of the group in reading order, touching runs of a row joined, with their colours.
struct Pixel {
    int32_t row, col;
    uint8_t r, g, b;
};

}  // namespace

// Builds one record from a group of roots. A single plain component gets runs and one colour; a
// merged group or a multi-colour component gets runs and an RGB image of its box.
JbtResult JbtCCEngine::emit(const std::vector<int32_t>& group, JbtAdtList* single, JbtAdtList* multi) {
    std::vector<const Run*> runs;
    int32_t left = INT32_MAX, right = -1, top = INT32_MAX, bottom = -1;
    bool any_multi = false;
    for (int32_t c : group) {
        const Comp& k = comps[size_t(c)];
        left = std::min(left, k.left), right = std::max(right, k.right);
        top = std::min(top, k.top), bottom = std::max(bottom, k.bottom);
        any_multi |= k.multi;
        for (const Run& r : k.runs) runs.push_back(&r);
    }
    std::sort(runs.begin(), runs.end(), [](const Run* a, const Run* b) {
        return a->row != b->row ? a->row < b->row : a->start < b->start;
    });
    const bool merged = group.size() > 1;
    const bool with_image = merged || any_multi;
    JbtCCOutRecord* rec = nullptr;
    if (const JbtResult rc = pool_new(st, kOutClass, &rec)) return rc == JBT_ERR_ASSERT ? rc : report(st, rc);
    rec->left = uint16_t(left), rec->right = uint16_t(right);
    rec->top = uint16_t(top), rec->bottom = uint16_t(bottom);
    rec->flags = uint8_t((any_multi || merged ? JBT_CC_OUT_MULTI : 0) | (merged ? JBT_CC_OUT_MERGED : 0));
    // Joined runs with markers.
    std::vector<JbtCCOutRun> out;
    // An entry of length 0 marks a new row and carries the row number. It is written only when the
    // new start lies past the end of the previous run; otherwise the step back already shows the
    // change. After a run at 2 of length 3, a next-row run at 5 needs no marker, because a
    // same-row run at 5 would have been joined, but one at 6 does.
    int32_t prev_row = -1, prev_start = 0, prev_len = 0;
    for (const Run* r : runs) {
        const int32_t s = r->start - left, rrow = r->row - top;
        if (rrow == prev_row && !out.empty() && s == prev_start + prev_len) {
            out.back().length = uint16_t(out.back().length + r->length);
            prev_len += r->length;
            continue;
        }
        if (rrow != prev_row && !out.empty() && s > prev_start + prev_len) out.push_back(JbtCCOutRun{uint16_t(rrow), 0});
        out.push_back(JbtCCOutRun{uint16_t(s), uint16_t(r->length)});
        prev_row = rrow, prev_start = s, prev_len = r->length;
    }
    rec->runs = static_cast<JbtCCOutRun*>(st->malloc(sizeof(JbtCCOutRun) * std::max<size_t>(out.size(), 1)));
    if (!rec->runs) {
        pool_delete(st, kOutClass, rec);
        return report(st, JBT_ERR_NO_MEMORY);
    }
    std::copy(out.begin(), out.end(), rec->runs);
    rec->runCount = int32_t(out.size());
    if (with_image) {
        if (const JbtResult rc = JbtImage_new(st, JBT_IMAGE_RGB8, right - left + 1, bottom - top + 1, &rec->image)) {
            JbtCC_freeOutRecord(st, rec);
            return rc;
        }
        // Box pixels that no run of the group covers stay white.
        for (int32_t y = 0; y <= bottom - top; ++y)
            std::fill_n(static_cast<uint8_t*>(rec->image->rows[y]), 3 * size_t(right - left + 1), uint8_t(255));
        for (int32_t c : group)
            for (const Run& r : comps[size_t(c)].runs) {
                auto* px = static_cast<uint8_t*>(rec->image->rows[r.row - top]) + 3 * size_t(r.start - left);
                for (int32_t i = 0; i < r.length; ++i, px += 3) {
                    if (r.multi) {
                        std::copy_n(&r.colours[3 * size_t(i)], 3, px);
                    } else {
                        // The image takes the high byte first, while bgr below takes the low byte
                        // first: 0x112233 is written here as 11 22 33 and there as 33 22 11.
                        px[0] = uint8_t(r.colour >> 16), px[1] = uint8_t(r.colour >> 8), px[2] = uint8_t(r.colour);
                    }
                }
            }
    } else {
        const uint32_t c = comps[size_t(group[0])].colour;
        rec->bgr[0] = uint8_t(c), rec->bgr[1] = uint8_t(c >> 8), rec->bgr[2] = uint8_t(c >> 16);
    }
    // On success the record stays in the list; on failure it is released here, since no list holds
    // it.
    if (const JbtResult rc = JbtAdt_liAdd(with_image ? multi : single, rec, nullptr)) {
        JbtCC_freeOutRecord(st, rec);
        return report(st, rc);
    }
    return JBT_OK;
}

// Expects row to be already advanced past the row just read. After row 4 is linked, row is 5, so a
// component with bottom 3 finishes and one with bottom 4 stays open. With all set every open
// component finishes, so no group is left waiting.
JbtResult JbtCCEngine::hand_out(bool all, JbtAdtList* single, JbtAdtList* multi) {
    // Finish the components without a run in the row just read.
    std::vector<int32_t> still;
    for (int32_t c : open) {
        // United ids remain in open until this pass; only roots are carried on.
        if (find(c) != c) continue;
        Comp& k = comps[size_t(c)];
        if (all || k.bottom < row - 1) {
            k.finished = true;
        } else {
            still.push_back(c);
        }
    }
    std::vector<int32_t> finished_now;
    for (int32_t c : open)
        if (find(c) == c && comps[size_t(c)].finished && !comps[size_t(c)].done) finished_now.push_back(c);
    open.swap(still);
    // Components waiting for close neighbours stay in `pending`.
    finished_now.insert(finished_now.end(), pending.begin(), pending.end());
    pending.clear();
    std::vector<int32_t> group, stack;
    for (int32_t c0 : finished_now) {
        const int32_t c = find(c0);
        // An earlier start in this loop may have emitted the group that holds this component.
        if (comps[size_t(c)].done) continue;
        if (comps[size_t(c)].background) {
            comps[size_t(c)].done = true;
            continue;
        }
        group.clear();
        stack.assign(1, c);
        bool ready = true;
        while (!stack.empty()) {
            const int32_t k = find(stack.back());
            stack.pop_back();
            // Skips members already collected, which also ends the walk on the two-way links and
            // on repeated entries.
            if (std::find(group.begin(), group.end(), k) != group.end()) continue;
            group.push_back(k);
            // One open member holds back the whole group, because it could still gain runs or
            // further close neighbours. The finished members return to pending and are tried again
            // after the next row.
            if (!comps[size_t(k)].finished) ready = false;
            for (int32_t n : comps[size_t(k)].close) stack.push_back(n);
        }
        if (!ready) {
            pending.push_back(c);
            continue;
        }
        if (const JbtResult rc = emit(group, single, multi)) return rc;
        for (int32_t k : group) {
            comps[size_t(k)].done = true;
            // Swapping with an empty vector gives the memory back, which clear would not do. The
            // record itself stays, as indices must remain valid until the next page.
            std::vector<Run>().swap(comps[size_t(k)].runs);
        }
    }
    return JBT_OK;
}

JbtResult JbtCC_init(JbtState* st, JbtCCEngine** out) {
    if (!st) return JBT_ERR_BAD_PARAMETER;
    if (!out) return report(st, JBT_ERR_NULL_POINTER);
    if (Jbt_getPoolSize(kOutClass) < sizeof(JbtCCOutRecord)) return JBT_ERR_ASSERT;
    void* mem = st->calloc(1, sizeof(JbtCCEngine));
    if (!mem) return report(st, JBT_ERR_NO_MEMORY);
    // Constructed in place in memory from the state's allocator, so JbtCC_cleanup has to run the
    // destructor itself before freeing it.
    auto* e = new (mem) JbtCCEngine();
    e->st = st;
    *out = e;
    return JBT_OK;
}

JbtResult JbtCC_cleanup(JbtCCEngine** engine) {
    if (!engine || !*engine) return JBT_OK;
    // Saved first, because the engine that holds the pointer is destroyed before the memory is
    // freed.
    JbtState* st = (*engine)->st;
    (*engine)->~JbtCCEngine();
    st->free(*engine);
    *engine = nullptr;
    return JBT_OK;
}

// Starts a page and drops all components of the one before, including any not yet handed out. Both
// bounds are inclusive, but records count rows from 0: first_row 10 and last_row 12 give rows 0 to
// 2.
JbtResult JbtCC_initPage(JbtCCEngine* e, int32_t first_row, int32_t last_row, uint32_t threshold,
                         intptr_t page_word) {
    if (!e) return JBT_ERR_NULL_POINTER;
    if (!e->st) return JBT_ERR_BAD_PARAMETER;
    if (first_row < 0 || last_row < 0) return report(e->st, JBT_ERR_BAD_PARAMETER);
    e->first_row = first_row, e->last_row = last_row;
    e->threshold = threshold;
    e->page_word = page_word;
    e->row = 0;
    e->comps.clear(), e->open.clear(), e->prev.clear(), e->cur.clear(), e->pending.clear();
    return JBT_OK;
}

JbtResult JbtCC_doStrip(JbtCCEngine* e, JbtCCRowReader reader, void* user, int32_t row_count,
                        JbtAdtList* single, JbtAdtList* multi) {
    if (!e) return JBT_ERR_NULL_POINTER;
    if (!e->st) return JBT_ERR_BAD_PARAMETER;
    if (!reader || !single || !multi) return report(e->st, JBT_ERR_NULL_POINTER);
    if (row_count <= 0) return JBT_OK;
    try {
        std::vector<Run> runs;
        // Rows asked for beyond the page's range are not read, and the call still succeeds.
        for (int32_t i = 0; i < row_count && e->row <= e->last_row - e->first_row; ++i) {
            if (const JbtResult rc = e->read_row(reader, user, &runs)) return rc;
            e->link_row(runs);
            e->row++;
            // True once the final row of the range is linked, so the last components come out
            // without a closing call.
            const bool last = e->row > e->last_row - e->first_row;
            if (const JbtResult rc = e->hand_out(last, single, multi)) return rc;
        }
    } catch (const std::bad_alloc&) {
        // The vectors throw when memory runs out; the exception is turned into an error code here
        // so that it does not reach the caller.
        return report(e->st, JBT_ERR_NO_MEMORY);
    }
    return JBT_OK;
}

// Frees the run array and the image before the record that points to them. Null is accepted, and
// emit uses it too for records it cannot complete.
void JbtCC_freeOutRecord(JbtState* st, JbtCCOutRecord* rec) {
    if (!rec) return;
    st->free(rec->runs);
    if (rec->image) JbtImage_free(rec->image);
    pool_delete(st, kOutClass, rec);
}
