// The base record of the operation shapes and the steps every shape is made of
// (qeng_shape.h, core/shape_base.h).
//
// A claim is one QEBaseClaim in its stream's linked queue. While it is not owned its chunk
// is the caller's record, valid only during this call; before the call ends the shape
// either lets go of it, moves a managed record into the state's chunk queue, or copies the
// part still needed into a buffer of its own. Buffers the shape allocates are grouped
// buffers (core/memory.h), those claimed in one go made a few at a time; one per stream is
// kept spare, so a stream in steady use allocates nothing.
#include <algorithm>
#include <cstring>

#include "core/checked.h"
#include "core/memory.h"
#include "core/messages.h"
#include "core/shapes/handover.h"
#include "core/shapes/shape_base.h"
#include "qeng_layout.h"
#include "qeng_messages.h"
#include "qeng_state.h"

namespace imgforge::shape {
namespace {

constexpr std::uint32_t default_lines_per_buffer = 32;
constexpr std::uint32_t byte_stream_line_bytes = 1024;

std::uint32_t unit_of(const QEBaseStream& s) { return s.bytesPerLine != 0 ? s.bytesPerLine : 1; }

std::size_t alignment_of(const QEBaseStream& s) {
    const std::uint32_t a = s.alignment;
    return (a != 0 && (a & (a - 1)) == 0) ? a : 16;
}

std::uint32_t room_of(const QEBaseStream& s, int capacity) {
    const std::uint32_t cap = capacity > 0 ? static_cast<std::uint32_t>(capacity) : 0;
    return (std::max(cap, s.leadBytes) - s.leadBytes) / unit_of(s);
}

// Claim references come from the stream's own queue, so the walks read the nodes directly
// instead of through the checked queue calls: the walks run over every claim on every call.
QEBaseClaim* claim_in(QEngLQueueNode* node) {
    return node != nullptr ? reinterpret_cast<QEBaseClaim*>(node + 1) : nullptr;
}

QEngLQueueNode* node_in(void* ref) { return static_cast<QEngLQueueNode*>(ref) - 1; }

QEBaseClaim* oldest(QEBaseStream& s) { return s.claims != nullptr ? claim_in(s.claims->tail) : nullptr; }

QEBaseClaim* newest(QEBaseStream& s) { return s.claims != nullptr ? claim_in(s.claims->head) : nullptr; }

QEBaseClaim* next_of(QEBaseClaim* c) { return claim_in(node_in(c)->newer); }

void replace_spare(QEBaseStream& s, unsigned char* buffer, int capacity) {
    if (s.spareBuffer != buffer) release_grouped(s.spareBuffer);
    s.spareBuffer = buffer;
    s.spareCapacity = capacity > 0 ? static_cast<std::uint32_t>(capacity) : 0;
}

// Output buffers made together for claims made in one go, taken in turn. A group is freed
// once all its buffers are, so a consumer holding one chunk keeps at most the group alive:
// groups are kept small (a few buffers, within group_bytes_max).
constexpr unsigned group_max = 4;
constexpr std::uint64_t group_bytes_max = 128 * 1024;
struct Pending {
    unsigned char* buffers[group_max];
    std::uint32_t bytes;
    unsigned next, count;
};

// Releases the buffers of the group not taken.
void drop_pending(Pending& p) {
    for (; p.next < p.count; ++p.next) release_grouped(p.buffers[p.next]);
}

// Makes a group for the next of claims claims of the stream's buffer size; false when
// memory runs out.
bool refill_pending(const QEBaseStream& s, Pending& p, std::uint64_t claims) {
    drop_pending(p);
    const std::uint64_t fit = std::max<std::uint64_t>(1, group_bytes_max / std::max<std::uint32_t>(s.chunkBytes, 1));
    const auto n = static_cast<unsigned>(std::clamp<std::uint64_t>(claims, 1, std::min<std::uint64_t>(fit, group_max)));
    p.bytes = std::max<std::uint32_t>(s.chunkBytes, 1);
    p.next = p.count = 0;
    if (!grouped_buffers(p.bytes, alignment_of(s), n, p.buffers)) return false;
    p.count = n;
    return true;
}

// A buffer of at least bytes: the spare when it is large enough, else the next of pending
// when it is large enough, else a new one. Never empty, so a record holding it is never
// taken for a free one.
unsigned char* take_buffer(QEBaseStream& s, std::uint32_t bytes, std::uint32_t& capacity, Pending* pending = nullptr) {
    if (s.spareBuffer != nullptr && s.spareCapacity >= bytes) {
        unsigned char* buf = s.spareBuffer;
        capacity = s.spareCapacity;
        s.spareBuffer = nullptr;
        s.spareCapacity = 0;
        return buf;
    }
    if (pending != nullptr && pending->next < pending->count && pending->bytes >= bytes) {
        capacity = pending->bytes;
        return pending->buffers[pending->next++];
    }
    const std::uint32_t size = std::max<std::uint32_t>(bytes, 1);
    unsigned char* buf = nullptr;
    capacity = grouped_buffers(size, alignment_of(s), 1, &buf) ? size : 0;
    return buf;
}

// Gives a chunk back: a managed record the shape does not own goes to the state's chunk
// queue marked released; an owned one is released (its buffer becomes the spare).
bool give_back(QEBase* b, QEBaseStream& s, QEBaseClaim& c) {
    QEngChunk* rec = c.chunk;
    if (rec == nullptr) return true;
    if (!c.owned) return !handover::is_managed(*rec) || handover::give_back(&b->state, *rec);
    if (!handover::is_managed(*rec)) {
        if (rec->capacity > 0) replace_spare(s, rec->data, rec->capacity);
        *rec = QEngChunk{};
    } else {
        handover::mark_released(*rec);
    }
    return true;
}

void unlink_partner(QEBaseClaim& c) {
    if (c.link != nullptr) c.link->link = nullptr;
    c.link = nullptr;
}

// Moves a managed caller's record into the state's chunk queue; the partner follows it.
bool take_managed(QEBase* b, QEBaseClaim& c) {
    QEngChunk* rec = handover::keep_record(&b->state, *c.chunk);
    if (rec == nullptr) return false;
    c.chunk = rec;
    c.owned = 1;
    if (c.link != nullptr) {
        c.link->chunk = rec;
        c.link->owned = 1;
    }
    return true;
}

// Copies the part of a caller's chunk that is still needed into a buffer of the shape's.
QueueStep keep_copy(QEBase* b, QEBaseStream& s, QEBaseClaim& c) {
    const QEngChunk& src = *c.chunk;
    const std::uint32_t n = static_cast<std::uint32_t>(
        std::max(0, s.bytesPerLine != 0 ? src.lines : src.bytes));
    std::uint32_t skip = c.consumed;
    if (s.bytesPerLine != 0 && s.interleave == QENG_INTERLEAVE_FRAME) skip = 0;
    // A claim the chunk no longer holds (its record reused) is refused, not copied short.
    if (n < skip || n < c.lines) return QueueStep::refused;
    const std::uint32_t unit = unit_of(s);
    const auto d = checked_size(unit, n - skip, s.leadBytes);
    const auto end = checked_size(unit, n, s.leadBytes);
    // The copy reads the lead bytes' worth past the lines too; refuse what the chunk lacks.
    if (!d || !end || *d > UINT32_MAX || *end > static_cast<std::uint64_t>(std::max(0, src.bytes)))
        return QueueStep::refused;
    std::uint32_t capacity = 0;
    unsigned char* buf = take_buffer(s, static_cast<std::uint32_t>(*d), capacity);
    if (buf == nullptr) return QueueStep::no_memory;
    QEngChunk* rec = handover::queue_record(&b->state, &src);
    if (rec == nullptr) {
        replace_spare(s, buf, static_cast<int>(capacity));
        return QueueStep::no_memory;
    }
    const std::size_t copy_bytes = static_cast<std::size_t>(*d) - s.leadBytes;
    if (copy_bytes > 0)
        std::memcpy(buf + s.leadBytes, src.data + std::size_t{skip} * unit + s.leadBytes,
                    copy_bytes);
    c.lines -= skip;
    c.consumed -= skip;
    s.linesGathered = 0;  // the claim's lines moved
    rec->data = buf;
    rec->lines = s.bytesPerLine != 0 ? static_cast<int>(n - skip) : 0;
    rec->bytes = static_cast<int>(*d);
    rec->capacity = static_cast<int>(capacity);
    rec->bufferRef = 0;
    c.chunk = rec;
    c.owned = 1;
    if (c.link != nullptr) c.link->owned = 1;
    return QueueStep::done;
}

unsigned char** line_pointer_block(const QEBaseStream& s) {
    return s.linePointers != nullptr ? s.linePointers - s.linePointersOffset : nullptr;
}

// Room for needed entries from linePointers[0], of which the first valid are kept. Entries
// dropped from the front are reclaimed by moving the kept ones down, into a block of at
// least twice what is needed, so each entry is moved a bounded number of times.
bool grow_line_pointers(QEBaseStream& s, std::uint32_t valid, std::uint32_t needed) {
    if (std::uint64_t{s.linePointersOffset} + needed <= s.linePointersCapacity) return true;
    unsigned char** block = line_pointer_block(s);
    if (s.linePointersOffset != 0) {
        if (valid != 0) std::memmove(block, s.linePointers, std::size_t{valid} * sizeof(unsigned char*));
        s.linePointers = block;
        s.linePointersOffset = 0;
    }
    if (std::uint64_t{needed} * 2 <= s.linePointersCapacity) return true;
    const std::uint64_t cap = std::max<std::uint64_t>(std::uint64_t{needed} * 2, std::uint64_t{s.linePointersCapacity} * 2);
    if (cap > UINT32_MAX) return false;
    auto* grown = static_cast<unsigned char**>(
        qeng_internal_realloc(block, static_cast<std::size_t>(cap) * sizeof(unsigned char*)));
    if (grown == nullptr) return false;
    s.linePointers = grown;
    s.linePointersCapacity = static_cast<std::uint32_t>(cap);
    return true;
}

// n line addresses from first on; locals only, since stores through the entries could
// otherwise alias the claim and stream fields and have them reloaded for every line.
void fill_lines(unsigned char** to, unsigned char* first, std::uint32_t n, std::uint32_t unit) {
    for (std::uint32_t k = 0; k < n; ++k, first += unit) to[k] = first;
}

int header_failure(QEBase* b, bool input) {
    return fail(&b->state, msg::input_format, -1, input ? "Error handling the input header"
                                                        : "Error handling the output header");
}

bool make_queue(QEBaseStream& s) {
    s.claims = QEngLQueueCreate(static_cast<int>(sizeof(QEBaseClaim)), 4);
    return s.claims != nullptr;
}
int no_queue(QEBase* b) { return fail(&b->state, msg::allocation, -1, "Error allocating private queue"); }

// A null-ended array of count zeroed chunk records, or null.
QEngChunk** chunk_array(unsigned count) {
    QEngArray chunks = nullptr;
    if (QEngAllocArray(&chunks, static_cast<int>(count), sizeof(QEngChunk)) != 1) return nullptr;
    return reinterpret_cast<QEngChunk**>(chunks);
}

}  // namespace

void* new_block(QEBase* b, std::size_t bytes) {
    void* blk = qeng_internal_calloc(1, bytes);
    if (blk != nullptr) b->shapeData = blk;
    return blk;
}
int no_block(QEBase* b) { return fail(&b->state, msg::allocation, -1, "Error allocating private state"); }
int no_structure(QEBase* b, int code) {
    return fail(&b->state, msg::allocation, code, "Error allocating private structure");
}
bool is_ended(const QEBaseStream& s) {
    return s.status == QEBASE_STATUS_IMAGE_ENDED || s.status == QEBASE_STATUS_STREAM_ENDED;
}

int first_input_stream_ended(QEBase* b, unsigned input, int* ended) {
    if (input != 0 || ended == nullptr || b->shapeData == nullptr) return 0;
    *ended = static_cast<QEBaseStream*>(b->shapeData)->streamEnded != 0;
    return 1;
}
int first_input_image_ended(QEBase* b, unsigned input, int* ended) {
    if (input != 0 || ended == nullptr || b->shapeData == nullptr) return 0;
    const auto* s = static_cast<QEBaseStream*>(b->shapeData);
    *ended = (s->imageComplete || s->streamEnded) ? 1 : 0;
    return 1;
}
int no_command(QEBase*, unsigned) { return 0; }

QEBaseClaim* oldest_claim(QEBaseStream& s) { return oldest(s); }
QEBaseClaim* first_open_claim(QEBaseStream& s) {
    QEBaseClaim* open = oldest(s);
    for (QEBaseClaim* c = open; c != nullptr; c = next_of(c))
        if (c->endOfImage || c->last) open = next_of(c);
    return open;
}
QEBaseClaim* next_claim(QEBaseClaim* c) { return next_of(c); }
bool give_back_claim(QEBase* b, QEBaseStream& s, QEBaseClaim& c) { return give_back(b, s, c); }
bool own_claim(QEBase* b, QEBaseStream& s, QEBaseClaim& c) {
    if (c.owned) return true;
    if (handover::is_managed(*c.chunk)) return take_managed(b, c);
    return keep_copy(b, s, c) == QueueStep::done;
}
unsigned char* frame_alloc(const QEBaseStream& s, std::uint64_t bytes) {
    if (bytes == 0 || bytes > max_alloc_bytes) return nullptr;
    return static_cast<unsigned char*>(qeng_internal_aligned_alloc(bytes, alignment_of(s)));
}

bool stream_geometry(QEBaseStream& s, const QEngHeaderStruct* h) {
    if (h == nullptr) return false;
    const std::uint64_t parts = std::uint64_t{h->imageParts} + h->maskParts + h->extraParts;
    auto dim = [h](unsigned i) { return i < h->dimCount && i < QENG_HDR_MAX_DIMS ? h->dims[i] : 0u; };
    std::uint64_t bpl = 0;
    std::uint64_t lines = 0, images = 0, lead = 0;
    switch (h->type) {
        case QENG_HDR_TYPE_INTERNAL:
        case QENG_HDR_TYPE_PIXELSTREAM:
        case QENG_HDR_TYPE_IMAGE_EXT:
        case QENG_HDR_TYPE_PIXR:
            if (h->compression == 0) {
                if (h->interleave == QENG_INTERLEAVE_SCANLINE || h->interleave == QENG_INTERLEAVE_FRAME) {
                    if (parts > QENG_HDR_MAX_PARTS) return false;
                    for (std::uint64_t p = 0; p < parts; ++p) bpl += h->bytesPerLine[p];
                } else if (h->interleave == QENG_INTERLEAVE_PIXEL) {
                    bpl = h->bytesPerLine[0];
                } else {
                    return false;
                }
            }
            break;
        case QENG_HDR_TYPE_INFO:
            bpl = h->bytesPerLine[0];
            break;
        default:
            return false;
    }
    switch (h->type) {
        case QENG_HDR_TYPE_INTERNAL: lines = h->dims[1]; images = 1; break;
        case QENG_HDR_TYPE_PIXELSTREAM: images = 1; break;
        case QENG_HDR_TYPE_INFO:
        case QENG_HDR_TYPE_IMAGE_EXT:
            lines = h->dimCount >= 2 ? h->dims[1] : 0;
            images = h->dimCount >= 3 ? h->dims[2] : 0;
            break;
        default:  // pixr: scan lines plus the frame above and below
            lines = std::uint64_t{dim(1)} + 2 * std::uint64_t{dim(2)};
            images = h->dimCount >= 5 ? h->dims[4] : 0;
            lead = dim(3);
            break;
    }
    if (h->type != QENG_HDR_TYPE_INFO && h->compression != 0) lines = 0;
    std::uint64_t chunk = h->preferredChunk != 0 ? h->preferredChunk : h->minimumChunk;
    if (chunk == 0) {
        const auto c = checked_size(bpl != 0 ? bpl : byte_stream_line_bytes,
                                    default_lines_per_buffer, lead);
        if (!c) return false;
        chunk = *c;
    }
    if (bpl > UINT32_MAX || lines > UINT32_MAX || chunk > max_alloc_bytes || lead > max_alloc_bytes)
        return false;
    s.headerType = h->type;
    s.interleave = h->interleave;
    s.alignment = h->alignment;
    s.bytesPerLine = static_cast<std::uint32_t>(bpl);
    s.linesPerImage = static_cast<std::uint32_t>(lines);
    s.imagesPerStream = static_cast<std::uint32_t>(images);
    s.leadBytes = static_cast<std::uint32_t>(lead);
    s.chunkBytes = static_cast<std::uint32_t>(chunk);
    return true;
}

int setup_inputs(QEBase* b, Streams ins, QEngHeaderStruct* const* headers) {
    QEngState* st = &b->state;
    for (unsigned i = 0; i < ins.count; ++i) {
        if (!stream_geometry(ins[i], headers[i])) return header_failure(b, true);
        if (!make_queue(ins[i])) return no_queue(b);
    }
    st->inChunks = chunk_array(ins.count);
    if (st->inChunks == nullptr) return fail(st, msg::allocation, -1, "Error creating input chunk");
    for (unsigned i = 0; i < ins.count; ++i) {
        ins[i].chunk = st->inChunks[i];
        if (ins[i].chunk == nullptr) return fail(st, msg::chunks, -1, "Could not get input chunk");
        ins[i].status = QEBASE_STATUS_OPEN;
    }
    return 1;
}

int setup_outputs(QEBase* b, Streams outs, QEngHeaderStruct* const* headers) {
    QEngState* st = &b->state;
    st->numOutputs = static_cast<int>(outs.count);
    st->outFlags = static_cast<int*>(qeng_internal_calloc(outs.count + 1, sizeof(int)));
    if (st->outFlags == nullptr) return fail(st, msg::allocation, -1, "Error allocating output flags");
    st->outHeaders = static_cast<QEngHeaderStruct**>(
        qeng_internal_calloc(outs.count + 1, sizeof(QEngHeaderStruct*)));
    if (st->outHeaders == nullptr)
        return fail(st, msg::allocation, -1, "Error allocating output headers");
    for (unsigned i = 0; i < outs.count; ++i) {
        QEngHeaderStruct* h = headers != nullptr ? headers[i] : nullptr;
        if (h != nullptr && !stream_geometry(outs[i], h)) return header_failure(b, false);
        if (!make_queue(outs[i])) return no_queue(b);
    }
    st->outChunks = chunk_array(outs.count);
    if (st->outChunks == nullptr) return fail(st, msg::allocation, -1, "Error creating output chunk");
    for (unsigned i = 0; i < outs.count; ++i) {
        outs[i].chunk = st->outChunks[i];
        if (outs[i].chunk == nullptr) return fail(st, msg::chunks, -1, "Could not get output chunk");
        QEngHeaderStruct* h = headers != nullptr ? headers[i] : nullptr;
        if (h != nullptr) {
            outs[i].status = QEBASE_STATUS_OPEN;
            st->outHeaders[i] = h;
        } else {
            outs[i].status = QEBASE_STATUS_NO_HEADER;
            st->outFlags[i] |= QENG_OUTPUT_HEADER_UNKNOWN;
        }
    }
    return 1;
}

QueueStep claim_input(QEBase* b, QEBaseStream& s) {
    (void)b;
    QEngChunk* c = s.chunk;
    if (c == nullptr || c->lines < 0 || c->bytes < 0) return QueueStep::refused;
    if (c->lines == 0 && c->bytes == 0) {
        const QEBaseClaim* n = newest(s);
        if (n != nullptr && n->last) return QueueStep::done;
        if ((c->flags & (QENG_CHUNK_LAST | QENG_CHUNK_END_IMAGE)) == 0) return QueueStep::done;
    }
    const std::uint32_t lines = static_cast<std::uint32_t>(s.bytesPerLine != 0 ? c->lines : c->bytes);
    if (lines > 0) {
        // A chunk's line count is the caller's word; never address lines it does not hold.
        const auto need = checked_size(unit_of(s), lines, 0, UINT32_MAX);
        if (c->data == nullptr || !need || *need > static_cast<std::uint64_t>(c->bytes))
            return QueueStep::refused;
        if (std::uint64_t{s.claimed} + lines > UINT32_MAX) return QueueStep::refused;
    }
    QEBaseClaim claim{};
    claim.chunk = c;
    claim.lines = lines;
    claim.last = (c->flags & QENG_CHUNK_LAST) != 0;
    claim.endOfImage = (c->flags & QENG_CHUNK_END_IMAGE) != 0;
    // The queue was made at setup, so only memory can stop a push.
    if (QEngLQueuePush(s.claims, &claim) != 1) return QueueStep::no_memory;
    s.claimed += lines;
    c->flags &= ~(QENG_CHUNK_LAST | QENG_CHUNK_END_IMAGE);
    return QueueStep::done;
}

namespace {
QueueStep claim_output_from(QEBase* b, QEBaseStream& s, QEBaseStream* host, int* first_free, Pending* pending);
}

QueueStep claim_output(QEBase* b, QEBaseStream& s, QEBaseStream* host, int* first_free) {
    return claim_output_from(b, s, host, first_free, nullptr);
}

namespace {
QueueStep claim_output_from(QEBase* b, QEBaseStream& s, QEBaseStream* host, int* first_free, Pending* pending) {
    QEngChunk* c = s.chunk;
    if (c == nullptr) return QueueStep::refused;
    // Past the record check every step that can fail is an allocation: a queue node, a
    // record of the state's chunk queue or a buffer.
    QEBaseClaim claim{};
    if (host != nullptr && handover::lends_buffer(*c)) {
        for (QEBaseClaim* q = oldest(*host); q != nullptr; q = next_of(q)) {
            const QEngChunk* hc = q->chunk;
            if (!handover::lends_buffer(*hc) || (hc->flags & QENG_CHUNK_GRAPH_REF) || hc->capacity <= 0 ||
                q->link != nullptr)
                continue;
            claim.chunk = q->chunk;
            claim.lines = room_of(s, hc->capacity);
            claim.owned = q->owned;
            claim.link = q;
            if (QEngLQueuePush(s.claims, &claim) != 1) return QueueStep::no_memory;
            q->link = newest(s);
            s.claimed += claim.lines;
            // The caller's offered output buffer is not needed: it goes back marked.
            QEBaseClaim offered{};
            offered.chunk = c;
            return give_back(b, s, offered) ? QueueStep::done : QueueStep::no_memory;
        }
    }
    if (s.status == QEBASE_STATUS_NO_HEADER) return QueueStep::done;
    if (handover::is_managed(*c)) {
        if (handover::offers_no_buffer(*c)) return QueueStep::done;
        QEngChunk* rec = handover::keep_record(&b->state, *c);
        if (rec == nullptr) return QueueStep::no_memory;
        claim.chunk = rec;
    } else {
        std::uint32_t capacity = 0;
        unsigned char* buf = take_buffer(s, s.chunkBytes, capacity, pending);
        if (buf == nullptr) return QueueStep::no_memory;
        QEngChunk* rec = handover::queue_record(&b->state, nullptr, first_free);
        if (rec == nullptr) {
            replace_spare(s, buf, static_cast<int>(capacity));
            return QueueStep::no_memory;
        }
        rec->data = buf;
        rec->capacity = static_cast<int>(capacity);
        rec->bufferRef = 0;
        claim.chunk = rec;
    }
    claim.lines = room_of(s, claim.chunk->capacity);
    claim.owned = 1;
    if (QEngLQueuePush(s.claims, &claim) != 1) {
        QEBaseClaim undo = claim;
        give_back(b, s, undo);
        if (first_free != nullptr) *first_free = 0;  // the record given back is free again
        return QueueStep::no_memory;
    }
    s.claimed += claim.lines;
    return QueueStep::done;
}
}  // namespace

int queue_failed(QEBase* b, QueueStep why, const char* text) {
    return fail(&b->state, why == QueueStep::no_memory ? msg::allocation : msg::chunks, 0, "%s", text);
}

long gather_input(QEBaseStream& s) {
    s.imageComplete = 0;
    s.streamEnded = 0;
    if (s.status == QEBASE_STATUS_IMAGE_ENDED || s.status == QEBASE_STATUS_STREAM_ENDED) {
        s.imageComplete = 1;
        s.streamEnded = s.status == QEBASE_STATUS_STREAM_ENDED;
        return 0;
    }
    const std::uint32_t left = s.claimed - s.consumed;
    const std::uint32_t unit = unit_of(s);
    // The lines gathered last time stay in place, less those consumed since, which drop
    // off the front; only lines claimed since are added. A held line is offered again at
    // the same address until it is consumed.
    std::uint32_t kept = 0;
    if (s.linesGathered != 0 && s.consumed >= s.gatheredAt && s.consumed - s.gatheredAt <= s.linesGathered) {
        const std::uint32_t drop = s.consumed - s.gatheredAt;
        s.linePointers += drop;
        s.linePointersOffset += drop;
        kept = std::min(s.linesGathered - drop, left);
    }
    s.linesGathered = 0;
    s.gatheredAt = s.consumed;
    // Walks the claims, keeping the first kept entries; -2 when a kept entry no longer
    // addresses its line.
    auto walk = [&](std::uint32_t keep) -> long {
        std::uint32_t count = 0;
        for (QEBaseClaim* c = oldest(s); c != nullptr; c = next_of(c)) {
            const std::uint32_t take = std::min(left - count, c->lines - c->consumed);
            const std::uint32_t from = std::min(take, keep > count ? keep - count : 0);
            if (from != 0 && s.linePointers[count + from - 1] !=
                                 c->chunk->data + std::size_t{c->consumed + from - 1} * unit)
                return -2;
            if (from < take) {
                if (!grow_line_pointers(s, count + from, count + take)) return -1;
                fill_lines(s.linePointers + count + from, c->chunk->data + std::size_t{c->consumed + from} * unit,
                           take - from, unit);
                keep = 0;
            }
            count += take;
            if (c->endOfImage) { s.imageComplete = 1; break; }
            if (c->last) { s.streamEnded = 1; break; }
        }
        return count;
    };
    long count = walk(kept);
    if (count == -2) count = walk(0);
    if (count < 0) return -1;
    s.linesGathered = static_cast<std::uint32_t>(count);
    return count;
}

long gather_output(QEBaseStream& s) {
    if (s.imageComplete || s.streamEnded) return 0;
    std::uint32_t left = s.claimed - s.consumed;
    if (s.linesPerImage != 0)
        left = std::min(left, s.linesPerImage > s.linesInImage ? s.linesPerImage - s.linesInImage : 0);
    std::uint32_t count = 0;
    const std::uint32_t unit = unit_of(s);
    // Room for every line at once: claims made ahead are many, and growing claim by claim
    // reallocated the entries half a dozen times.
    if (!grow_line_pointers(s, 0, left)) return -1;
    for (QEBaseClaim* c = first_open_claim(s); c != nullptr && left > 0; c = next_of(c)) {
        const std::uint32_t take = std::min(left, c->lines - c->consumed);
        if (!grow_line_pointers(s, count, count + take)) return -1;
        fill_lines(s.linePointers + count, c->chunk->data + std::size_t{c->consumed} * unit, take, unit);
        count += take;
        left -= take;
    }
    return count;
}

void act_on_marks(QEBaseStream& s, QEBaseClaim& c, int& last_image) {
    if (c.endOfImage) {
        c.endOfImage = 0;
        s.status = QEBASE_STATUS_IMAGE_ENDED;
    }
    if (c.last) {
        c.last = 0;
        last_image = 1;
        s.status = QEBASE_STATUS_STREAM_ENDED;
    }
}

namespace {
void advance(QEBaseStream& s, unsigned n, unsigned h, bool input, int* last_image) {
    s.consumed += n;
    s.linesInImage += n;
    s.held = h;
    QEBaseClaim* from = input ? oldest(s) : first_open_claim(s);
    for (QEBaseClaim* c = from; c != nullptr && (n > 0 || h > 0); c = next_of(c)) {
        if (n > 0) {
            const unsigned m = std::min(n, c->lines - c->consumed);
            c->consumed += m;
            n -= m;
        }
        if (n == 0) {
            const unsigned kept = std::min(h, c->lines - c->consumed);
            c->held = kept;
            h -= kept;
        } else {
            c->held = 0;
        }
        if (input && c->consumed == c->lines) act_on_marks(s, *c, *last_image);
    }
}
}  // namespace

void advance_input(QEBaseStream& s, unsigned n, unsigned h, int& last_image) {
    advance(s, n, h, true, &last_image);
    // An empty claim that carries a mark behind fully consumed ones would otherwise never
    // be reached by the walk above, and a shape that waits for the mark would wait forever.
    for (QEBaseClaim* c = oldest(s); c != nullptr && c->consumed == c->lines && c->held == 0;
         c = next_of(c)) {
        if (!c->endOfImage && !c->last) continue;
        act_on_marks(s, *c, last_image);
        break;
    }
}

int set_output_header(QEBase* b, QEBaseStream& s, unsigned k, QEngHeaderStruct* h) {
    if (!stream_geometry(s, h)) return header_failure(b, false);
    s.status = QEBASE_STATUS_OPEN;
    b->state.outFlags[k] &= ~QENG_OUTPUT_HEADER_UNKNOWN;
    b->state.outHeaders[k] = h;
    return 1;
}

void advance_output(QEBaseStream& s, unsigned n, unsigned h) {
    advance(s, n, (s.imageComplete || s.streamEnded) ? 0 : h, false, nullptr);
    if (s.linesPerImage != 0 && s.linesInImage >= s.linesPerImage) s.imageComplete = 1;
}

QueueStep release_input(QEBase* b, QEBaseStream& s) {
    void* ref = oldest(s);
    while (ref != nullptr) {
        auto& c = *static_cast<QEBaseClaim*>(ref);
        const bool needed = (c.consumed != 0 && c.consumed != c.lines) || c.held != 0 ||
                            c.endOfImage || c.last;
        const bool partner_busy = c.link != nullptr && (c.link->consumed != 0 || c.link->held != 0);
        if ((c.consumed == c.lines && !needed) || s.status == QEBASE_STATUS_STREAM_ENDED) {
            if (c.consumed != c.lines) s.linesGathered = 0;
            if (c.link != nullptr)
                unlink_partner(c);
            else if (!give_back(b, s, c))
                return QueueStep::no_memory;
            QEngLQueueRemove(&ref);
            continue;
        }
        if (!c.owned) {
            if (handover::is_managed(*c.chunk)) {
                if (needed || partner_busy) {
                    if (!take_managed(b, c)) return QueueStep::no_memory;
                } else {
                    // Untouched: the data stays the caller's, the claim is forgotten.
                    s.claimed -= c.lines;
                    s.linesGathered = 0;  // the lines after it move up
                    unlink_partner(c);
                    QEngLQueueRemove(&ref);
                    continue;
                }
            } else if (const QueueStep kept = keep_copy(b, s, c); kept != QueueStep::done) {
                return kept;
            }
        }
        ref = next_of(static_cast<QEBaseClaim*>(ref));
    }
    return QueueStep::done;
}

QueueStep emit_output(QEBase* b, QEBaseStream& s, bool settled) {
    QEBaseClaim taken{};
    bool have = false;
    void* ref = oldest(s);
    if (ref != nullptr) {
        auto& c = *static_cast<QEBaseClaim*>(ref);
        if ((c.consumed != 0 || c.last || c.endOfImage) && c.held == 0 && c.link == nullptr &&
            !handover::is_managed(*s.chunk) && s.status != QEBASE_STATUS_NO_HEADER) {
            QEngLQueueCopyRemove(&ref, &taken);
            s.claimed += taken.consumed;
            s.claimed -= taken.lines;
            have = true;
        }
    }
    // The walk below gives back the claims left without content; a settled stream has none.
    if (settled && s.status != QEBASE_STATUS_STREAM_ENDED) ref = nullptr;
    while (ref != nullptr) {
        auto& c = *static_cast<QEBaseClaim*>(ref);
        const bool content = c.consumed != 0 || c.held != 0 || c.last || c.endOfImage;
        if (content && s.status != QEBASE_STATUS_STREAM_ENDED) {
            if (!c.owned && handover::is_managed(*c.chunk) && !take_managed(b, c)) return QueueStep::no_memory;
            ref = next_of(static_cast<QEBaseClaim*>(ref));
            continue;
        }
        s.claimed += c.consumed;
        s.claimed -= c.lines;
        if (content) {
            s.held -= std::min(s.held, c.held);
            s.consumed -= std::min(s.consumed, c.consumed);
        }
        if (c.link != nullptr)
            unlink_partner(c);
        else if (!give_back(b, s, c))
            return QueueStep::no_memory;
        QEngLQueueRemove(&ref);
    }
    if (!have) {
        if (handover::is_managed(*s.chunk)) {
            s.chunk->lines = 0;
            s.chunk->bytes = 0;
        } else {
            *s.chunk = QEngChunk{};
        }
        return QueueStep::done;
    }
    QEngChunk* rec = taken.chunk;
    *s.chunk = *rec;
    // The emitted buffer becomes the spare: its data stays valid until the next call, whose
    // first output claim reuses it.
    if (!handover::is_managed(*rec)) replace_spare(s, rec->data, rec->capacity);
    if (taken.endOfImage) s.chunk->flags |= QENG_CHUNK_END_IMAGE;
    if (taken.last) {
        s.chunk->flags |= QENG_CHUNK_LAST;
        s.status = QEBASE_STATUS_STREAM_ENDED;
    }
    if (s.bytesPerLine != 0) {
        s.chunk->lines = static_cast<int>(taken.consumed);
        s.chunk->bytes = static_cast<int>(std::uint64_t{taken.consumed} * s.bytesPerLine + s.leadBytes);
    } else {
        s.chunk->lines = 0;
        s.chunk->bytes = static_cast<int>(s.leadBytes + taken.consumed);
    }
    if (taken.owned) *rec = QEngChunk{};
    return QueueStep::done;
}

bool claim_ahead(QEBase* b, QEBaseStream& in, QEBaseStream& out, int phase, Ahead& a) {
    const bool moved = in.consumed != a.inLast || out.consumed != a.outLast;
    a.inLast = in.consumed;
    a.outLast = out.consumed;
    if (!moved || phase != phase_in_image || out.status == QEBASE_STATUS_NO_HEADER || out.imageComplete ||
        out.streamEnded)
        return false;
    // Room left over: the shape waits for something other than room.
    if (out.claimed - out.consumed > out.held) return false;
    const QEBaseClaim* last_out = newest(out);
    if (last_out != nullptr && handover::is_managed(*last_out->chunk)) return false;
    std::uint64_t left = 0;
    for (QEBaseClaim* c = oldest(in); c != nullptr; c = next_of(c))
        if (!c->owned && c->consumed < c->lines && !handover::is_managed(*c->chunk))
            left += std::uint64_t{c->lines - c->consumed} * unit_of(in);
    if (left == 0 || out.chunkBytes == 0) return false;
    const std::uint64_t taken = std::uint64_t{in.consumed - a.inFrom} * unit_of(in);
    const std::uint64_t made = std::uint64_t{out.consumed - a.outFrom} * unit_of(out);
    // Output larger than the input it came from (the lines held aside) would hold more
    // than the copy saved, and a shape that enlarges works best in its small buffers.
    if (made > taken + std::uint64_t{in.held} * unit_of(in)) return false;
    if (a.base == nullptr) a.base = newest(out);
    if (a.base == nullptr) return false;
    // As much room as input is left, so that one more pass can take it all; the buffers
    // are made a group at a time.
    int first_free = 0;
    Pending pending{};
    for (std::uint64_t room = 0; room < left; room += out.chunkBytes) {
        // A claim the spare serves needs no group, so no group buffer is made to go unused.
        const bool spare_serves = out.spareBuffer != nullptr && out.spareCapacity >= out.chunkBytes;
        const bool ready = spare_serves || pending.next < pending.count ||
                           refill_pending(out, pending, (left - room + out.chunkBytes - 1) / out.chunkBytes);
        if (!ready || claim_output_from(b, out, nullptr, &first_free, &pending) != QueueStep::done) {
            drop_pending(pending);
            return room != 0;
        }
    }
    drop_pending(pending);
    return true;
}

void settle_ahead(const Ahead& a) {
    if (a.base == nullptr) return;
    QEBaseClaim* took = a.base;
    for (QEBaseClaim* c = next_of(a.base); c != nullptr; c = next_of(c))
        if (c->consumed != 0 || c->held != 0 || c->endOfImage || c->last) took = c;
    if (took->consumed == 0 && took->held == 0 && (took->endOfImage || took->last)) {
        // A mark on an empty claim: the last claim that took lines gets it, unless that one
        // ends an image already (then the empty one stands for an empty image).
        QEBaseClaim* full = nullptr;
        for (QEBaseClaim* c = a.base; c != took; c = next_of(c))
            if (c->consumed != 0 || c->held != 0 || c->endOfImage || c->last) full = c;
        if (full == nullptr && took != a.base) full = a.base;
        if (full != nullptr && !full->endOfImage && !full->last) {
            full->endOfImage = took->endOfImage;
            full->last = took->last;
            took->endOfImage = took->last = 0;
        }
    }
}

bool claim_all(QEBase* b, Streams ins, Streams outs, bool in_place) {
    for (unsigned i = 0; i < ins.count; ++i)
        if (const QueueStep c = claim_input(b, ins[i]); c != QueueStep::done)
            return queue_failed(b, c, "Could not perform claim on input queue.") != 0;
    for (unsigned i = 0; i < outs.count; ++i)
        if (const QueueStep c = claim_output(b, outs[i], in_place && i < ins.count ? &ins[i] : nullptr);
            c != QueueStep::done)
            return queue_failed(b, c, "Could not perform claim on output queue.") != 0;
    return true;
}

bool quiet_call(Streams ins, Streams outs) {
    for (unsigned i = 0; i < ins.count; ++i) {
        const QEngChunk* c = ins[i].chunk;
        if (c == nullptr || c->lines != 0 || c->bytes != 0 || (c->flags & (QENG_CHUNK_LAST | QENG_CHUNK_END_IMAGE)) != 0)
            return false;
    }
    for (unsigned i = 0; i < outs.count; ++i) {
        const QEBaseStream& s = outs[i];
        if (s.chunk == nullptr || s.imageComplete || s.streamEnded || s.status == QEBASE_STATUS_NO_HEADER ||
            s.status == QEBASE_STATUS_STREAM_ENDED)
            return false;
    }
    return true;
}

int idle_call(QEBase* b, Streams outs) {
    for (unsigned i = 0; i < outs.count; ++i) {
        // The full call's claim on a lent buffer matters only where a chunk made before
        // waits to leave in place of the caller's record; else the record stays the
        // caller's, buffer and all, as a managed record the operation does not keep does.
        QEngChunk& c = *outs[i].chunk;
        if (handover::is_managed(c) && !handover::offers_no_buffer(c) && outs[i].claims->count != 0 &&
            !handover::give_back(&b->state, c))
            return queue_failed(b, QueueStep::no_memory, "Could not perform claim on output queue.");
    }
    return finish_call(b, Streams{}, outs, true) ? 1 : 0;
}

bool streams_open(Streams ins, Streams outs) {
    for (unsigned i = 0; i < ins.count; ++i)
        if (ins[i].status != QEBASE_STATUS_IN_IMAGE || ins[i].imageComplete || ins[i].streamEnded) return false;
    for (unsigned i = 0; i < outs.count; ++i)
        if (outs[i].imageComplete || outs[i].streamEnded || outs[i].status == QEBASE_STATUS_NO_HEADER ||
            outs[i].status == QEBASE_STATUS_STREAM_ENDED)
            return false;
    return true;
}

bool outputs_plain(Streams outs) {
    for (unsigned i = 0; i < outs.count; ++i)
        if (outs[i].chunk == nullptr || handover::is_managed(*outs[i].chunk)) return false;
    return true;
}

bool finish_call(QEBase* b, Streams ins, Streams outs, bool settled) {
    for (unsigned i = 0; i < ins.count; ++i)
        if (const QueueStep r = release_input(b, ins[i]); r != QueueStep::done)
            return queue_failed(b, r, "Could not process input queue.") != 0;
    for (unsigned i = 0; i < outs.count; ++i)
        if (const QueueStep e = emit_output(b, outs[i], settled); e != QueueStep::done)
            return queue_failed(b, e, "Could not process output queue.") != 0;
    return true;
}

int fail_call(QEBase* b, Streams ins) {
    for (unsigned i = 0; i < ins.count; ++i)
        if (release_input(b, ins[i]) != QueueStep::done) break;
    return 0;
}

bool begin_image_if_ready(QEBase* b, Streams ins, Streams outs, int& phase, Result& result) {
    bool any_content = false, any_last = false;
    for (unsigned i = 0; i < ins.count; ++i) {
        const QEBaseClaim* q = oldest(ins[i]);
        if (q == nullptr) continue;
        if (q->lines > q->consumed || q->endOfImage) any_content = true;
        // A coded image may hold no bytes: a byte stream that ends before its first image
        // has begun holds one empty image (an encoder still writes its end mark), while
        // an empty last chunk after an image only ends the stream.
        if (q->last && ins[i].bytesPerLine == 0 && ins[i].status == QEBASE_STATUS_OPEN) any_content = true;
        if (q->last) any_last = true;
    }
    if (any_content) {
        if (b->beginImageHook != nullptr) {
            const int r = b->beginImageHook(b);
            if (r == 0) return false;
            result.value = r;
        }
        for (unsigned i = 0; i < ins.count; ++i) {
            ins[i].status = QEBASE_STATUS_IN_IMAGE;
            ins[i].linesInImage = 0;
        }
        for (unsigned i = 0; i < outs.count; ++i) outs[i].linesInImage = 0;
        phase = phase_in_image;
    } else if (any_last) {
        for (unsigned i = 0; i < ins.count; ++i) {
            if (QEBaseClaim* q = oldest(ins[i])) q->last = 0;
            ins[i].status = QEBASE_STATUS_STREAM_ENDED;
        }
        for (unsigned i = 0; i < outs.count; ++i) outs[i].streamEnded = 1;
        phase = phase_stream_ended;
    }
    return true;
}

bool drain(QEBase* b, Streams ins, Streams outs, int& phase, int& last_image, Result& result) {
    bool all_ended = true;
    for (unsigned i = 0; i < ins.count; ++i) {
        QEBaseStream& s = ins[i];
        if (s.status != QEBASE_STATUS_IMAGE_ENDED && s.status != QEBASE_STATUS_STREAM_ENDED) {
            for (QEBaseClaim* c = oldest(s); c != nullptr; c = next_of(c)) {
                const std::uint32_t m = c->lines - c->consumed;
                c->consumed = c->lines;
                c->held = 0;
                s.consumed += m;
                s.linesInImage += m;
                // A claim may carry both marks; both are acted on.
                const bool mark = c->endOfImage || c->last;
                if (c->endOfImage) {
                    c->endOfImage = 0;
                    s.imageComplete = 1;
                    s.status = QEBASE_STATUS_IMAGE_ENDED;
                }
                if (c->last) {
                    c->last = 0;
                    s.streamEnded = 1;
                    last_image = 1;
                    s.status = QEBASE_STATUS_STREAM_ENDED;
                }
                if (mark) break;
            }
            s.held = 0;
        }
        if (s.status != QEBASE_STATUS_IMAGE_ENDED && s.status != QEBASE_STATUS_STREAM_ENDED)
            all_ended = false;
    }
    if (!all_ended) return true;
    for (unsigned i = 0; i < outs.count; ++i) {
        outs[i].imageComplete = 1;
        if (last_image) outs[i].streamEnded = 1;
    }
    if (b->endImageHook != nullptr && !result.take(b->endImageHook(b, last_image))) return false;
    if (last_image)
        for (unsigned i = 0; i < ins.count; ++i) ins[i].status = QEBASE_STATUS_STREAM_ENDED;
    phase = last_image ? phase_stream_ended : phase_image_ended;
    return true;
}

void mark_image_ended(Streams outs, int& phase) {
    bool kept = false;
    for (unsigned i = 0; i < outs.count; ++i) {
        QEBaseStream& s = outs[i];
        if (!s.imageComplete) continue;
        if (QEBaseClaim* c = newest(s)) {
            c->endOfImage = 1;
            s.imageComplete = 0;
        } else if (s.status == QEBASE_STATUS_NO_HEADER) {
            s.imageComplete = 0;
        } else {
            kept = true;
        }
    }
    if (!kept) phase = phase_awaiting;
}

void mark_stream_ended(Streams outs, int& phase) {
    bool kept = false;
    for (unsigned i = 0; i < outs.count; ++i) {
        QEBaseStream& s = outs[i];
        if (!s.imageComplete && !s.streamEnded) continue;
        if (QEBaseClaim* c = newest(s)) {
            if (s.imageComplete) c->endOfImage = 1;
            if (s.streamEnded) c->last = 1;
            s.imageComplete = 0;
            s.streamEnded = 0;
        } else {
            kept = true;
        }
    }
    if (!kept) phase = phase_done;
}

int setup_pair(QEBase* b, QEngHeaderStruct* input, QEngHeaderStruct* output, int in_place,
               QEngStateCallback process) {
    b->state.processPoint = process;
    b->state.endPoint = pair_end;
    auto* blk = make_block<PairBlock>(b);
    if (blk == nullptr) return no_block(b);
    blk->phase = phase_awaiting;
    b->inputStreamEnded = first_input_stream_ended;
    b->inputImageEnded = first_input_image_ended;
    b->finishOutputImage = single_finish_image<PairBlock, &PairBlock::out>;
    b->finishOutputStream = single_finish_stream<PairBlock, &PairBlock::out>;
    b->setOutputHeader = single_set_header<PairBlock, &PairBlock::out>;
    QEngHeaderStruct* ih[1] = {input};
    QEngHeaderStruct* oh[1] = {output};
    int r = setup_inputs(b, Streams{&blk->in, 1}, ih);
    if (r != 1) return r;
    r = setup_outputs(b, Streams{&blk->out, 1}, oh);
    if (r != 1) return r;
    if (in_place) set_in_place(b, blk->inPlace);
    return 1;
}

void set_in_place(QEBase* b, int& in_place_flag) {
    in_place_flag = 1;
    b->state.flags |= QENG_STATE_SHARES_INPUT;
    b->state.outFlags[0] |= QENG_OUTPUT_IN_PLACE;
}

int pair_end(QEngState* st) {
    QEBase* b = base_of(st);
    auto* blk = block_of<PairBlock>(b);
    if (blk == nullptr) return end_shape(b, Streams{}, Streams{}, false);
    return end_shape(b, Streams{&blk->in, 1}, Streams{&blk->out, 1}, false);
}

void free_stream(QEBase* b, QEBaseStream& s) {
    if (s.claims != nullptr) {
        void* ref = nullptr;
        QEngLQueueSafeTail(s.claims, &ref);
        while (ref != nullptr) {
            auto& c = *static_cast<QEBaseClaim*>(ref);
            if (c.link != nullptr)
                unlink_partner(c);
            else
                (void)give_back(b, s, c);  // a managed record that cannot be queued stays the caller's
            QEngLQueueRemove(&ref);
        }
        QEngLQueueFree(s.claims);
        s.claims = nullptr;
    }
    qeng_internal_free(line_pointer_block(s));
    qeng_internal_free(s.views);
    qeng_internal_aligned_free(s.frameBuffer);
    release_grouped(s.spareBuffer);
    s.linePointers = nullptr;
    s.linePointersCapacity = s.linePointersOffset = s.linesGathered = 0;
    s.views = nullptr;
    s.frameBuffer = nullptr;
    s.spareBuffer = nullptr;
}

int end_shape(QEBase* b, Streams ins, Streams outs, bool own_headers,
              std::initializer_list<void*> own_arrays) {
    int result = 1;
    if (b->destroyHook != nullptr) {
        result = b->destroyHook(b);
        if (result != 0 && result != 1) return result;
    }
    QEngState* st = &b->state;
    for (unsigned i = 0; i < ins.count; ++i) free_stream(b, ins[i]);
    for (unsigned i = 0; i < outs.count; ++i) free_stream(b, outs[i]);
    for (void* a : own_arrays) qeng_internal_free(a);
    qeng_internal_free(b->shapeData);
    b->shapeData = nullptr;
    if (st->inChunks != nullptr) QEngFreeArray(reinterpret_cast<QEngArray>(st->inChunks));
    if (st->outChunks != nullptr) QEngFreeArray(reinterpret_cast<QEngArray>(st->outChunks));
    st->inChunks = st->outChunks = nullptr;
    // Records still marked for the caller hold the caller's buffers; only the records go.
    handover::free_queue(st);
    if (st->outHeaders != nullptr) {
        if (own_headers)
            for (int i = 0; st->outHeaders[i] != nullptr; ++i)
                if (st->outHeaders[i]->free != nullptr) st->outHeaders[i]->free(st->outHeaders[i]);
        qeng_internal_free(st->outHeaders);
        st->outHeaders = nullptr;
    }
    qeng_internal_free(st->outFlags);
    st->outFlags = nullptr;
    QEngFreeState(st);
    return result;
}

}  // namespace imgforge::shape

using namespace imgforge;

namespace {
int base_end(QEngState* st) {
    auto* b = reinterpret_cast<QEBase*>(st);
    int result = 1;
    if (b->destroyHook != nullptr) {
        result = b->destroyHook(b);
        if (result != 0 && result != 1) return result;
    }
    qeng_internal_free(b->shapeData);
    QEngFreeState(st);
    return result;
}
}  // namespace

extern "C" {

IMGFORGE_API int QEBase_New(QEBase** base, size_t size, const char* name) {
    if (base == nullptr) return 0;
    *base = nullptr;
    if (size < sizeof(QEBase)) return 0;
    QEngState* st = nullptr;
    if (QEngAllocState(&st, size) != 1) return 0;
    st->name = name;
    st->endPoint = base_end;
    st->flags |= QENG_STATE_SHAPED;
    *base = reinterpret_cast<QEBase*>(st);
    return 1;
}

}  // extern "C"
