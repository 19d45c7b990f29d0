// The token document's output operations: dictionaries, text regions, residual generic
// regions and page segments written through the segment writers into a memory sink
// whose bytes the document takes piece by piece.
#include "jb2tokout.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "../jbt_internal.h"
#include "pixr.h"

using namespace imgforge::jbt;

namespace {

// A dictionary record with its symbol array: referred-to arrays, symbols, record.
void free_dict_record(Jb2SegmentInfo* seg, JbtState* st) {
    // The symbol bitmaps are not freed: they belong to the caller's entries, and the record only
    // borrows them.
    if (!seg) return;
    st->free(seg->referredNumbers);
    st->free(seg->referredRetain);
    st->free(seg->part.symDictEnc.symbols);
    st->free(seg);
}

// Makes a memory sink and an encoder state writing to it, with the default options adjusted for
// the coding mode. On failure neither is left behind.
JbtResult new_encoder(JbtState* st, int32_t mode, jb2EncState** out) {
    *out = nullptr;
    Jb2DataSink* sink = nullptr;
    JbtResult r = jb2_newMemSink(st, &sink);
    if (r != JBT_OK) return r;
    // One sink takes both headers and data, so the output is a single byte run and closing
    // headerSink is enough to collect it all.
    r = jb2_newEncState(sink, sink, st, out);
    if (r != JBT_OK) {
        JbtAdtList* chunks = nullptr;
        jb2_closeMemSink(sink, &chunks);
        jb2_freeChunkList(chunks, st);
        return r;
    }
    jb2EncOptions o = *jb2_getEncOptions(*out);
    jb2_applyCodingMode(&o, mode);
    jb2_setEncOptions(*out, &o);
    return JBT_OK;
}

// Closes the encoder's sink and frees its chunks and the state.
JbtResult drop_encoder(jb2EncState* enc, JbtState* st) {
    // A null encoder counts as already dropped. The sink is closed before the state is freed,
    // because the state holds the only pointer to it here.
    if (!enc) return JBT_OK;
    JbtAdtList* chunks = nullptr;
    const JbtResult r = jb2_closeMemSink(enc->headerSink, &chunks);
    jb2_freeChunkList(chunks, st);
    jb2_freeEncState(enc);
    return r;
}

// Creates the list on first use, so a null list pointer in the output record simply means that
// nothing has been stored. On failure data still belongs to the caller.
JbtResult append(JbtAdtList** list, void* data, JbtState* st) {
    if (!*list) {
        const JbtResult r = JbtAdt_liNew(list, st);
        if (r != JBT_OK) return report(st, r);
    }
    const JbtResult r = JbtAdt_liAdd(*list, data, nullptr);
    return r == JBT_OK ? JBT_OK : report(st, r);
}

// In single-page mode every page-bound segment is numbered page 1, whatever the document's own
// page number is.
uint32_t page_of(const jb2TokOutput* out, uint32_t page) { return out->singlePage ? 1 : page; }

// Slots 5 and 6.
JbtResult write_dict(jb2TokSymbolEntry* entries, int32_t count, jb2TokOutput* out, bool global) {
    JbtState* st = out->enc->state;
    if (count > 0 && !entries) return report(st, JBT_ERR_NULL_POINTER);
    int32_t fresh = 0;
    for (int32_t i = 0; i < count; ++i) fresh += entries[i].exported ? 0 : 1;
    // If all entries were written before, no segment is produced and the call succeeds; the
    // earlier dictionaries still serve them.
    if (fresh == 0) return JBT_OK;
    // The three blocks are held by owning pointers until the lists take them, so the early returns
    // below need no freeing of their own for these.
    auto seg = state_calloc<Jb2SegmentInfo>(st, 1, sizeof(Jb2SegmentInfo));
    auto syms = state_calloc<jb2EncSymbol>(st, std::size_t(fresh), sizeof(jb2EncSymbol));
    auto block = state_malloc<int32_t>(st, sizeof(int32_t));
    if (!seg || !syms || !block) return report(st, JBT_ERR_NO_MEMORY);
    for (int32_t i = 0, k = 0; i < count; ++i) {
        jb2TokSymbolEntry& e = entries[i];
        if (e.exported) continue;
        // The entry's address travels with the symbol as its owner; it leads back from a
        // dictionary symbol to the caller's entry.
        syms.get()[k++] = {e.width, e.height, e.bitmap, e.wordsPerRow, 0, &e};
    }
    seg->type = 0;
    seg->pageAssociation = !global && out->singlePage ? 1 : 0;
    seg->part.symDictEnc.count = fresh;
    seg->part.symDictEnc.symbols = syms.get();
    JbtResult r = jb2_encodeSymbolDict(out->enc, seg.get(), nullptr, nullptr, nullptr, 1);
    if (r != JBT_OK) {
        // The owning pointers cover the record but not the arrays the encoder hung on it, so these
        // are freed by hand on each failure before the record is listed.
        st->free(seg->referredNumbers);
        st->free(seg->referredRetain);
        return r;
    }
    *block = fresh;
    r = append(global ? &out->globalDicts : &out->pageDicts, seg.get(), st);
    if (r != JBT_OK) {
        st->free(seg->referredNumbers);
        st->free(seg->referredRetain);
        return r;
    }
    // The count goes into a list parallel to the dictionaries. If this append fails, the
    // dictionary is already listed, so the record is let go of in either case while the block is
    // still freed by its own pointer.
    r = append(global ? &out->globalCounts : &out->pageCounts, block.get(), st);
    // The record is listed: from here it belongs to the list.
    Jb2SegmentInfo* rec = seg.release();
    syms.release();
    if (r != JBT_OK) return r;
    block.release();
    // The tables segments it referred to served only its writing.
    st->free(rec->referredNumbers);
    // With the pointers nulled and the count at 0, free_dict_record can later run on the record
    // without freeing the arrays again.
    st->free(rec->referredRetain);
    rec->referredNumbers = nullptr;
    rec->referredRetain = nullptr;
    rec->referredCount = 0;
    for (int32_t k = 0; k < fresh; ++k) {
        jb2EncSymbol& s = rec->part.symDictEnc.symbols[k];
        // Marked only after the dictionary was written and listed; this is what makes the next
        // call skip the entry.
        static_cast<jb2TokSymbolEntry*>(s.owner)->exported = 1;
        s.bitmap = nullptr;  // the entry keeps it
    }
    // Global dictionaries add up over the document, whereas pageSymbols holds just the size of the
    // latest page dictionary.
    if (global)
        out->globalTotal += fresh;
    else
        out->pageSymbols = fresh;
    return JBT_OK;
}

void release_page_dicts(jb2TokOutput* out) {
    JbtState* st = out->state;
    jb2_freeSegmentList(out->pageDicts, st);
    jb2_freeCountList(out->pageCounts, st);
    // The pointers must be cleared, because append would otherwise add to a freed list on the next
    // page.
    out->pageDicts = out->pageCounts = nullptr;
}

// Builds the segment on the stack and borrows the bitmap, which the caller still owns afterwards.
// The page number comes from pageCounter, so the page info of the current page must have been
// written first.
JbtResult generic_region(JbtImage* bitmap, int32_t x, int32_t y, jb2TokOutput* out) {
    JbtState* st = out->enc->state;
    if (!bitmap) return report(st, JBT_ERR_NO_MEMORY);
    const jb2EncOptions& o = out->enc->options;
    Jb2SegmentInfo seg{};
    seg.type = 38;
    seg.pageAssociation = page_of(out, uint32_t(out->pageCounter));
    seg.region = {uint32_t(bitmap->h.width), uint32_t(bitmap->h.height), uint32_t(x), uint32_t(y), 0};
    seg.bitmap = bitmap;
    // MMR and arithmetic coding exclude each other: the region is MMR coded exactly when the
    // options do not ask for arithmetic symbols.
    seg.part.generic.mmr = o.arithSymbols ? 0 : 1;
    seg.part.generic.tmpl.gbTemplate = uint8_t(o.genericTemplate);
    // The adaptive template pixels are read from the encoder's options at this moment, so a caller
    // that wants others must set them before the call.
    for (int i = 0; i < 4; ++i) {
        seg.part.generic.tmpl.atX[i] = o.atX[i];
        seg.part.generic.tmpl.atY[i] = o.atY[i];
    }
    seg.part.generic.tmpl.tpgdon = o.tpgdon;
    return jb2_encodeGenericRegion(out->enc, &seg);
}

}  // namespace

// ---- Open, take, close ----

JbtResult jb2_outOpen(void* owner, JbtState* st, int32_t mode, void*, uint8_t singlePage,
                      jb2TokOutput** out, int* status) {
    if (!st) return JBT_ERR_NULL_POINTER;
    if (!out) return report(st, JBT_ERR_NULL_POINTER);
    *out = nullptr;
    auto rec = state_calloc<jb2TokOutput>(st, 1, sizeof(jb2TokOutput));
    if (!rec) return report(st, JBT_ERR_NO_MEMORY);
    // If no encoder can be made, the owning pointer frees the record and *out stays null.
    const JbtResult r = new_encoder(st, mode, &rec->enc);
    if (r != JBT_OK) return r;
    rec->owner = owner;
    rec->mode = mode;
    rec->singlePage = singlePage ? 1 : 0;
    // The state is kept beside the encoder because enc may become null when renewing it fails, and
    // jb2_outClose still needs a state to free with.
    rec->state = st;
    *out = rec.release();
    if (status) *status = 0;
    return JBT_OK;
}

// Hands over all bytes written since the last call, then goes on with a fresh sink and encoder.
// The buffer comes from the state's allocator and belongs to the caller. If nothing was written,
// the result is JBT_OK with a null buffer and length 0.
JbtResult jb2_outTake(jb2TokOutput* out, uint8_t** buffer, intptr_t* length) {
    if (!out || !out->enc) return JBT_ERR_NULL_POINTER;
    JbtState* st = out->enc->state;
    if (!buffer || !length) return report(st, JBT_ERR_NULL_POINTER);
    *buffer = nullptr;
    *length = 0;
    jb2EncState* old = out->enc;
    JbtAdtList* chunks = nullptr;
    // Closing the sink is what yields its chunks, which is why a new one is needed afterwards.
    JbtResult r = jb2_closeMemSink(old->headerSink, &chunks);
    intptr_t total = 0;
    for (JbtAdtListNode* n = chunks ? chunks->head : nullptr; n; n = n->next)
        total += static_cast<Jb2MemChunk*>(n->data)->count;
    if (r == JBT_OK && total > 0) {
        auto* b = static_cast<uint8_t*>(st->malloc(std::size_t(total)));
        if (!b) {
            r = report(st, JBT_ERR_NO_MEMORY);
        } else {
            intptr_t at = 0;
            // The chunks are joined in list order: chunks of 4096 and 100 bytes give a total of
            // 4196, with the second copied to offset 4096.
            for (JbtAdtListNode* n = chunks->head; n; n = n->next) {
                const auto* c = static_cast<Jb2MemChunk*>(n->data);
                std::memcpy(b + at, c->data, std::size_t(c->count));
                at += c->count;
            }
            *buffer = b;
            *length = total;
        }
    }
    jb2_freeChunkList(chunks, st);
    // A new sink and state go on where the numbers stopped.
    const int32_t next = jb2_nextSegmentNumber(old);
    jb2EncState* renewed = nullptr;
    // The new options come from the mode alone; changes made to the old encoder's options do not
    // carry over.
    const JbtResult n = new_encoder(st, out->mode, &renewed);
    jb2_freeEncState(old);
    // This may store null. The other output calls then report a null pointer, while jb2_outClose
    // can still free the record.
    out->enc = renewed;
    if (renewed) renewed->nextSegment = next;
    if (r == JBT_OK) r = n;
    // A buffer is returned only with JBT_OK, so bytes already joined are dropped if the encoder
    // could not be renewed.
    if (r != JBT_OK && *buffer) {
        st->free(*buffer);
        *buffer = nullptr;
        *length = 0;
    }
    return r;
}

// Ends the document and frees the record, which must not be used again whatever the result. Bytes
// still in the sink are freed with it, so wanted output has to be fetched with jb2_outTake
// beforehand.
JbtResult jb2_outClose(jb2TokOutput* out) {
    if (!out) return JBT_ERR_NULL_POINTER;
    JbtState* st = out->state;
    Jb2SegmentInfo eof{};
    // A missing encoder is recorded as an error rather than returned at once, so that the lists
    // and the record are still freed.
    JbtResult r = out->enc ? jb2_encodeEndOfFile(out->enc, &eof) : report(st, JBT_ERR_NULL_POINTER);
    // Everything goes, whatever failed.
    jb2_freeSegmentList(out->globalDicts, st);
    jb2_freeCountList(out->globalCounts, st);
    jb2_freeSegmentList(out->pageDicts, st);
    jb2_freeCountList(out->pageCounts, st);
    out->globalDicts = out->globalCounts = out->pageDicts = out->pageCounts = nullptr;
    const JbtResult c = drop_encoder(out->enc, st);
    out->enc = nullptr;
    st->free(out);
    // The first failure is the one reported; the result of closing the sink counts only if writing
    // succeeded.
    return r != JBT_OK ? r : c;
}

// ---- Dictionaries ----

JbtResult jb2_outSectionDict(jb2TokSymbolEntry* entries, int32_t count, void*, void** dict,
                             void*, void*, jb2TokOutput* out) {
    // No handle is given out: the dictionary is reached through the output record, and the
    // caller's pointer is just cleared.
    if (dict) *dict = nullptr;
    if (!out || !out->enc) return JBT_ERR_NULL_POINTER;
    return write_dict(entries, count, out, true);
}

// Differs from the section dictionary in the lists it fills: page dictionaries live only until the
// page's last text region has been written.
JbtResult jb2_outPageDict(jb2TokSymbolEntry* entries, int32_t count, void*, void*, void*, void*,
                          void*, void*, void** word, void*, void*, jb2TokOutput* out) {
    if (word) *word = nullptr;
    if (!out || !out->enc) return JBT_ERR_NULL_POINTER;
    return write_dict(entries, count, out, false);
}

// Drops the global dictionaries only; those of the page stay. Text regions written afterwards can
// no longer use symbols found in the released ones.
void jb2_outReleaseDicts(void* dict, jb2TokOutput* out) {
    if (!out || !out->enc) return;
    JbtState* st = out->enc->state;
    jb2_freeSegmentList(out->globalDicts, st);
    jb2_freeCountList(out->globalCounts, st);
    out->globalDicts = out->globalCounts = nullptr;
    if (dict) st->free(dict);
}

void jb2_freeSegmentList(JbtAdtList* list, JbtState* st) {
    if (!list) return;
    for (JbtAdtListNode* n = list->head; n; n = n->next)
        free_dict_record(static_cast<Jb2SegmentInfo*>(n->data), st);
    JbtAdt_liFree(list);
}

void jb2_freeCountList(JbtAdtList* list, JbtState* st) {
    if (!list) return;
    // Only the data is freed in this loop, so the nodes remain valid for stepping on until the
    // list itself is freed.
    for (JbtAdtListNode* n = list->head; n; n = n->next) st->free(n->data);
    JbtAdt_liFree(list);
}

// ---- Text regions ----

JbtResult jb2_copyInstanceOrder(jb2EncInstance** sorted, int32_t count, void* data) {
    auto* pair = static_cast<jb2TokOrderCopy*>(data);
    if (!pair) return JBT_ERR_NULL_POINTER;
    JbtState* st = pair->state;
    if (!sorted && count > 0) return report(st, JBT_ERR_NULL_POINTER);
    // Cleared before anything can fail, so the caller may free array whatever the outcome.
    pair->array = nullptr;
    if (count <= 0) return JBT_OK;
    pair->array = static_cast<jb2EncInstance**>(st->malloc(sizeof(void*) * std::size_t(count)));
    if (!pair->array) return report(st, JBT_ERR_NO_MEMORY);
    std::memcpy(pair->array, sorted, sizeof(void*) * std::size_t(count));
    return JBT_OK;
}

// Writes one text region whose symbols come from the listed dictionaries. Entries are linked to
// their symbol records for the duration of the call, instances are translated into encoder
// records, and the order the encoder chose is reported back through the callback.
JbtResult jb2_outTextRegion(jb2TokInstance* instances, int32_t count, int32_t width,
                            int32_t height, intptr_t, intptr_t, jb2TokOrderCallback* order,
                            int32_t page, intptr_t, uint8_t lastRegion, jb2TokOutput* out,
                            const int32_t* yOffset) {
    if (!out || !out->enc) return JBT_ERR_NULL_POINTER;
    JbtState* st = out->enc->state;
    if (count < 0 || (count > 0 && !instances) || width < 0 || height < 0)
        return report(st, JBT_ERR_ASSERT);
    // The dictionaries in referred-to order: global, then page.
    std::vector<Jb2SegmentInfo*> dicts;
    for (JbtAdtList* l : {out->globalDicts, out->pageDicts})
        for (JbtAdtListNode* n = l ? l->head : nullptr; n; n = n->next)
            dicts.push_back(static_cast<Jb2SegmentInfo*>(n->data));
    // The number of global dictionaries splits the joined array: indexes below it are global, the
    // rest belong to the page.
    const std::size_t globals = out->globalDicts ? std::size_t(out->globalDicts->count) : 0;
    // Entries point at their symbol records while the region is written.
    struct Links {
        std::vector<std::pair<jb2TokSymbolEntry*, void*>> saved;
        ~Links() {
            // Restored in reverse, so that an entry listed twice ends with its original value: its
            // first save holds the original and is put back last. Being a destructor, this runs on
            // every way out.
            for (auto it = saved.rbegin(); it != saved.rend(); ++it) it->first->writerWord = it->second;
        }
    } links;
    std::size_t total = 0;
    for (Jb2SegmentInfo* d : dicts) total += std::size_t(std::max(d->part.symDictEnc.count, 0));
    links.saved.reserve(total);
    for (Jb2SegmentInfo* d : dicts)
        for (int32_t k = 0; k < d->part.symDictEnc.count; ++k) {
            jb2EncSymbol* s = &d->part.symDictEnc.symbols[k];
            auto* e = static_cast<jb2TokSymbolEntry*>(s->owner);
            links.saved.emplace_back(e, e->writerWord);
            e->writerWord = s;
        }
    // A linked entry points into the symbol array of one of the dictionaries.
    const auto linked = [&dicts](const void* p) {
        const auto at = reinterpret_cast<uintptr_t>(p);
        for (const Jb2SegmentInfo* d : dicts) {
            const auto first = reinterpret_cast<uintptr_t>(d->part.symDictEnc.symbols);
            const uintptr_t n = uintptr_t(std::max(d->part.symDictEnc.count, 0));
            if (at >= first && at - first < n * sizeof(jb2EncSymbol) &&
                (at - first) % sizeof(jb2EncSymbol) == 0)
                return true;
        }
        return false;
    };
    JbtResult r = JBT_OK;
    std::vector<jb2EncInstance> recs(static_cast<std::size_t>(count));
    for (int32_t i = 0; i < count && r == JBT_OK; ++i) {
        jb2TokInstance& in = instances[i];
        if (!in.entry || !linked(in.entry->writerWord)) {
            r = report(st, JBT_ERR_ASSERT);
            break;
        }
        auto* s = static_cast<jb2EncSymbol*>(in.entry->writerWord);
        // bottom is the last row covered, so the top is bottom - height + 1: with bottom 30 and
        // height 12 the symbol fills rows 19 to 30. The instance's address goes along as owner for
        // the order callback.
        recs[std::size_t(i)] = {in.left, int32_t(in.bottom) - s->height + 1, s, 0, &in};
    }
    Jb2SegmentInfo seg{};
    seg.type = 6;
    seg.pageAssociation = page_of(out, uint32_t(page));
    // The region starts at x = 0 and at the given row offset. The placement check in the decoder
    // compares just these two values.
    seg.region = {uint32_t(width), uint32_t(height), 0, uint32_t(yOffset ? *yOffset : 0), 0};
    seg.part.textEnc.count = count;
    seg.part.textEnc.instances = recs.data();
    // An empty region writes no segment at all, yet it still releases the page dictionaries below
    // when it is the last one.
    if (r == JBT_OK && count > 0) r = jb2_addReferredSegments(out->enc, &seg, dicts.data(), int32_t(dicts.size()));
    if (r == JBT_OK && count > 0)
        for (std::size_t i = 0; i < dicts.size(); ++i)
            seg.referredRetain[i] = i < globals || !lastRegion ? 1 : 0;
    jb2TokOrderCopy copy{nullptr, st};
    if (r == JBT_OK && count > 0)
        r = jb2_encodeTextRegion(out->enc, &seg, dicts.data(), jb2_copyInstanceOrder, &copy, 0);
    if (r == JBT_OK && order && order->fn && count > 0) {
        std::vector<jb2TokInstance*> ordered(static_cast<std::size_t>(count));
        for (int32_t i = 0; i < count; ++i)
            ordered[std::size_t(i)] = static_cast<jb2TokInstance*>(copy.array[i]->owner);
        r = order->fn(ordered.data(), count, order->word3, order->word1, &order->word2, st);
    }
    // Reached on failure as well; pointers that were never filled are still null from their
    // initialisation.
    st->free(copy.array);
    st->free(seg.referredNumbers);
    st->free(seg.referredRetain);
    // The page dictionaries go only after success. links is undone after this point, but it writes
    // to the entries and not to the symbol records just freed.
    if (r == JBT_OK && lastRegion) release_page_dicts(out);
    return r;
}

// ---- Page segments and generic regions ----

JbtResult jb2_outEndOfPage(jb2TokOutput* out) {
    if (!out || !out->enc) return JBT_ERR_NULL_POINTER;
    // Single-page output carries no end-of-page segment, and leaving it out counts as success.
    if (out->singlePage) return JBT_OK;
    Jb2SegmentInfo seg{};
    seg.pageAssociation = uint32_t(out->pageCounter);
    return jb2_encodeEndOfPage(out->enc, &seg);
}

JbtResult jb2_outPageInfo(int32_t width, int32_t height, int32_t xDpi, int32_t yDpi,
                          jb2TokOutput* out, const uint8_t* status) {
    if (!out || !out->enc) return JBT_ERR_NULL_POINTER;
    Jb2SegmentInfo seg{};
    // The page being opened is one past the counter, which moves only once the segment has been
    // written. A failed call therefore leaves the numbering unchanged.
    seg.pageAssociation = page_of(out, uint32_t(out->pageCounter + 1));
    // There are 39.37 inches to the metre; adding 0.5 before truncation rounds to the nearest
    // integer, so 300 dpi becomes 11811 pixels per metre.
    auto ppm = [](int32_t dpi) { return uint32_t(int64_t(dpi * 39.37007874015748 + 0.5)); };
    seg.part.pageInfo = {uint32_t(width), uint32_t(height), ppm(xDpi), ppm(yDpi), 0, 0, 0};
    if (!status || *status == 0) {
        seg.part.pageInfo.striped = 1;
        // The stripe size field has 15 bits in T.88, hence the cap at 0x7FFF. A height of 3300
        // gives 3299, and a height of 0 gives 0 rather than -1.
        seg.part.pageInfo.maxStripeSize = uint16_t(std::min<int32_t>(std::max(height - 1, 0), 0x7FFF));
    }
    const JbtResult r = jb2_encodePageInfo(out->enc, &seg);
    if (r == JBT_OK) ++out->pageCounter;
    return r;
}

JbtResult jb2_outEndOfStripe(int32_t endRow, int32_t page, jb2TokOutput* out) {
    if (!out || !out->enc) return JBT_ERR_NULL_POINTER;
    Jb2SegmentInfo seg{};
    // The page is passed in by the caller here, not taken from pageCounter as for generic regions.
    seg.pageAssociation = page_of(out, uint32_t(page));
    seg.part.endRow = endRow;
    return jb2_encodeEndOfStripe(out->enc, &seg);
}

JbtResult jb2_outGenericRegion(JbtImage* bitmap, intptr_t, int32_t x, int32_t y, jb2TokOutput* out) {
    if (!out || !out->enc) return JBT_ERR_NULL_POINTER;
    return generic_region(bitmap, x, y, out);
}

// Walks both lists in step, the nth region belonging to the nth raster, and writes the pairs of
// the given stripe. Written pairs are freed and removed; the others stay for later calls. On an
// error the current pair and all after it remain listed.
JbtResult jb2_outResidualRegions(JbtAdtList* regions, intptr_t, int32_t stripeKey,
                                 JbtAdtList* rasters, jb2TokOutput* out) {
    if (!out || !out->enc) return JBT_ERR_NULL_POINTER;
    JbtState* st = out->enc->state;
    if (!regions || !rasters) return report(st, JBT_ERR_NULL_POINTER);
    JbtAdtListNode* rn = regions->head;
    JbtAdtListNode* pn = rasters->head;
    while (rn && pn) {
        auto* reg = static_cast<jb2TokResidualRegion*>(rn->data);
        auto* raster = static_cast<Pixr*>(pn->data);
        if (!reg || reg->stripeKey != stripeKey) {
            rn = rn->next;
            pn = pn->next;
            continue;
        }
        int32_t stride = 0;
        void* origin = nullptr;
        // The image wrapper counts its stride in 32-bit words, so a raster stride that is not a
        // multiple of 4 cannot be expressed and is refused.
        if (pixrGetStride(st->ipwState, raster, &stride) != 0 ||
            pixrGetImageOrigin(st->ipwState, raster, &origin) != 0 || stride % 4)
            return report(st, JBT_ERR_ASSERT);
        // ATX1 = -2 x hint must fit the signed byte the segment stores.
        if (reg->atHint > 64) return report(st, JBT_ERR_ASSERT);
        JbtImage* im = nullptr;
        // The image wraps the raster's own pixels without copying, so the raster must live until
        // the region is encoded.
        JbtResult r = JbtImage_wrap(st, origin, reg->width, reg->height, stride / 4, &im);
        if (r != JBT_OK) return report(st, r == JBT_ERR_NULL_POINTER ? JBT_ERR_NO_MEMORY : r);
        if (reg->atHint > 0) {
            // Set before generic_region, which copies the options into the segment. A hint of 12
            // places the first adaptive pixel 24 columns to the left on the same row.
            out->enc->options.atX[0] = int8_t(-2 * reg->atHint);
            out->enc->options.atY[0] = 0;
        }
        r = generic_region(im, reg->left, reg->top, out);
        void* data = nullptr;
        // The pixels are detached from the wrapper before either way out, because the raster still
        // owns them and pixrDestroy is what releases them.
        JbtImage_unwrap(im, &data);
        if (r != JBT_OK) return r;
        pixrDestroy(st->ipwState, &raster);
        st->free(reg);
        // The successors are fetched before the nodes leave their lists, and both lists lose a
        // node together so that the pairing holds for the next call.
        JbtAdtListNode* rnext = rn->next;
        JbtAdtListNode* pnext = pn->next;
        JbtAdt_liRem(rn);
        JbtAdt_liRem(pn);
        rn = rnext;
        pn = pnext;
    }
    return JBT_OK;
}
