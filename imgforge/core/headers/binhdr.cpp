// Binary header buffers: the common fields of a header structure in a fixed block, its rest
// as length-prefixed records of sections, fields and values. Exports QEngBinHdrWriteBuf and
// QEngBinHdrReadBuf.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/byteorder.h"
#include "core/checked.h"
#include "core/memory.h"
#include "core/messages.h"
#include "core/text/textdata_kit.h"
#include "qeng_binhdr.h"

namespace imgforge {
namespace {

using textdata::Node;
using textdata::NodePtr;

// Turns a header structure into one flat byte buffer and back. Writing sizes the whole tree first,
// then zero-fills the buffer, stores the fixed words and lets Writer append the section records.
// Reading checks lengths and counts, has Reader rebuild the tree, and only then creates the
// structure. Byte 3, 'L' or 'B', sets the byte order of the words. The sizing pass and Writer
// share padded and node_bytes, and both must follow the same layout or the buffer size comes out
// wrong.
constexpr std::size_t fixed_bytes = QENG_BINHDR_FIXED_BYTES;
constexpr std::size_t max_parts = QENG_BINHDR_MAX_PARTS;
// The gaps between offsets fix the array capacities: dims runs from 12 to 140, which is 32 words,
// and bits and line bytes have 32 words each. An index of 32 would land in the next field, so the
// count checks in write_buf and read_buf guard this layout.
constexpr std::size_t off_type = 4, off_dim_count = 8, off_dims = 12, off_image_parts = 140,
                      off_mask_parts = 144, off_extra_parts = 148, off_bits = 152,
                      off_line_bytes = 280, off_compression = 408, off_interleave = 412,
                      off_photometry = 416, off_alignment = 420, off_min_chunk = 424,
                      off_preferred_chunk = 428, off_rest_bytes = 432;
// The largest value the int size result can carry.
constexpr std::uint64_t max_buffer_bytes = 0x7fffffff;

// Bytes a name or value of n bytes occupies: always at least one zero after it.
constexpr std::uint64_t padded(std::uint64_t n) { return n / 4 * 4 + 4; }

// A negative length counts as no bytes.
std::uint64_t node_bytes(const Node* n) { return n->length > 0 ? std::uint64_t(n->length) : 0; }

// Record bytes of one entry at depth 0 (section), 1 (field) or 2 (value), with its length
// word, counting every child as if it were written.
std::uint64_t record_bytes(const Node* n, int depth) {
    // The name "ab" takes 4 + 4 = 8 bytes, but "abcd" takes 4 + 8 = 12, because padding adds a
    // whole word when the text already fills one.
    std::uint64_t total = 4 + padded(node_bytes(n));
    // Values end the recursion; anything hanging below a value is neither counted nor written.
    if (depth < 2)
        for (const Node* c = n->child; c; c = c->next) total += record_bytes(c, depth + 1);
    return total;
}

// Fills a buffer it does not own and checks no bounds, so the buffer must already be sized with
// record_bytes and zeroed. The members rest, named_record and bytes share at_ as the running write
// position.
class Writer {
public:
    Writer(unsigned char* buf, bool big) : buf_(buf), big_(big) {}
    void word(std::size_t at, std::uint32_t v) const {
        if (big_) store_be32(buf_ + at, v);
        else store_le32(buf_ + at, v);
    }
    // Writes the records of rest from offset 436; returns R.
    std::uint32_t rest(const Node* rest) {
        at_ = fixed_bytes;
        // Top-level nodes of other kinds are skipped although the sizing counted them, so R may be
        // smaller than the space behind the fixed block; the remainder stays zero.
        for (const Node* s = rest; s; s = s->next)
            if (s->kind == QENG_UCM_KIND_SECTION) named_record(s, QENG_UCM_KIND_KEY);
        return static_cast<std::uint32_t>(at_ - fixed_bytes);
    }

private:
    void bytes(const Node* n) {
        const std::size_t len = static_cast<std::size_t>(node_bytes(n));
        if (len) std::memcpy(buf_ + at_, n->text, len);
        at_ += static_cast<std::size_t>(padded(len));  // the buffer is zero-filled
    }
    // A section (children: fields) or a field (children: values of any kind).
    void named_record(const Node* n, int child_kind) {
        // The length is unknown until the children are written, so its word is reserved here and
        // filled in last.
        const std::size_t length_at = at_;
        at_ += 4;
        bytes(n);
        for (const Node* c = n->child; c; c = c->next) {
            if (child_kind == QENG_UCM_KIND_KEY) {
                // Inside a section only fields are written; other children are passed over.
                if (c->kind == QENG_UCM_KIND_KEY) named_record(c, QENG_UCM_KIND_VALUE);
            } else {
                // The count is the unpadded one, which lets a value contain zero bytes. The
                // value's kind is not stored; the reader derives it again with value_kind.
                word(at_, static_cast<std::uint32_t>(node_bytes(c)));
                at_ += 4;
                bytes(c);
            }
        }
        // The length leaves out its own word. Section "ab" with field "f" holding "xyz": the value
        // takes 8 bytes, the field 4 + 4 + 8 = 16 with length 12, the section 4 + 4 + 16 = 24 with
        // length 20.
        word(length_at, static_cast<std::uint32_t>(at_ - length_at - 4));
    }

    unsigned char* buf_;
    bool big_;
    std::size_t at_ = 0;
};

// Derives a value's kind from its bytes. A zero or a structural character decides at once, even
// after a control or high byte: byte 1 followed by '[' gives STRING, byte 1 followed by 'a' gives
// DATA.
int value_kind(std::string_view v) {
    bool data = false;
    for (unsigned char c : v) {
        if (c == 0 || c == '<' || c == '>' || c == '[' || c == ']' || c == ':')
            return QENG_UCM_KIND_STRING;
        if (c < 0x20 || c >= 0x80) data = true;
    }
    return data ? QENG_UCM_KIND_DATA : QENG_UCM_KIND_VALUE;
}

// Reads from a borrowed buffer. The word method checks nothing, so a caller must first know that
// four bytes remain.
class Reader {
public:
    Reader(const unsigned char* buf, bool big) : buf_(buf), big_(big) {}
    std::uint32_t word(std::size_t at) const {
        return big_ ? load_be32(buf_ + at) : load_le32(buf_ + at);
    }

    // The rest records in [from, from + count): the set, or nothing when malformed.
    // Memory running out throws.
    std::optional<NodePtr> sections(std::size_t from, std::size_t count) {
        NodePtr root;
        Node* tail = nullptr;
        std::size_t at = from;
        const std::size_t end = from + count;
        while (at < end) {
            auto s = named_record(at, end, QENG_UCM_KIND_SECTION);
            if (!s) return std::nullopt;
            Node* raw = s->release();
            if (tail) tail->next = raw;
            else root.reset(raw);
            tail = raw;
        }
        // With a count of 0 this is a null list inside a filled optional, which differs from the
        // nullopt for malformed records.
        return root;
    }

private:
    // The record at [at, end): its length word, padded name, then children; at moves past it.
    std::optional<NodePtr> named_record(std::size_t& at, std::size_t end, int kind) {
        // Bounds are tested by subtracting from end, which cannot overflow because at never passes
        // end.
        if (end - at < 4) return std::nullopt;
        const std::uint64_t length = word(at);
        if (length > end - at - 4) return std::nullopt;
        const std::size_t body = at + 4, body_end = body + static_cast<std::size_t>(length);
        const auto* zero = static_cast<const unsigned char*>(
            std::memchr(buf_ + body, 0, body_end - body));
        if (!zero) return std::nullopt;  // a name must end inside its record
        const std::size_t name_len = static_cast<std::size_t>(zero - (buf_ + body));
        // The padding must fit too: "abcd" needs 8 bytes, so a record length of 5 is refused.
        if (padded(name_len) > length) return std::nullopt;
        NodePtr node = make(kind, {reinterpret_cast<const char*>(buf_ + body), name_len});
        std::size_t c = body + static_cast<std::size_t>(padded(name_len));
        Node* last = nullptr;
        while (c < body_end) {
            NodePtr child;
            if (kind == QENG_UCM_KIND_SECTION) {
                // Moves c past the field. Nesting stops here, since a field's children are read as
                // plain values below.
                auto f = named_record(c, body_end, QENG_UCM_KIND_KEY);
                if (!f) return std::nullopt;
                child = std::move(*f);
            } else {
                if (body_end - c < 4) return std::nullopt;
                // Held in 64 bits so that padded cannot wrap: a count of 0xFFFFFFFF becomes
                // 4294967296 and is refused, where 32 bits would give 0.
                const std::uint64_t n = word(c);
                if (padded(n) > body_end - c - 4) return std::nullopt;
                const std::string_view v(reinterpret_cast<const char*>(buf_ + c + 4),
                                         static_cast<std::size_t>(n));
                child = make(value_kind(v), v);
                c += 4 + static_cast<std::size_t>(padded(n));
            }
            Node* raw = child.release();
            if (last) last->next = raw;
            else node->child = raw;
            last = raw;
        }
        at = body_end;
        return node;
    }
    // Throws on a failed allocation, keeping it apart from the nullopt that means malformed input.
    static NodePtr make(int kind, std::string_view text) {
        NodePtr n = textdata::make_node(kind, text);
        if (!n) throw std::bad_alloc();
        return n;
    }

    const unsigned char* buf_;
    bool big_;
};

// Releases through the structure's own free pointer, which must therefore be set before an owner
// with this deleter goes away.
struct HeaderFree {
    void operator()(QEngHeaderStruct* h) const noexcept { h->free(h); }
};

// Returns 1 when done and 0 when refused. A null buffer asks for the size only. If *buffer is
// already set, it must hold the full total, because *size is only written, never read as a
// capacity.
int write_buf(const QEngHeaderStruct* h, unsigned char** buffer, int* size) {
    if (!h || !size) return 0;
    const std::uint64_t parts =
        std::uint64_t(h->imageParts) + std::uint64_t(h->maskParts) + h->extraParts;
    if (h->dimCount > QENG_HDR_MAX_DIMS || parts > max_parts) return 0;
    std::uint64_t total = fixed_bytes;
    for (const Node* s = h->rest; s; s = s->next) {
        total += record_bytes(s, 0);
        if (total > max_buffer_bytes) return 0;
    }
    *size = static_cast<int>(total);
    if (!buffer) return 1;
    unsigned char* buf = *buffer;
    // Owns only a block allocated here; *buffer receives it at the very end.
    engine_ptr<unsigned char> made;
    if (!buf) {
        made.reset(static_cast<unsigned char*>(qeng_internal_malloc(static_cast<std::size_t>(total))));
        if (!made) return 0;
        buf = made.get();
    }
    // Writer::bytes relies on these zeros for terminators and padding, and unused array slots keep
    // them.
    std::memset(buf, 0, static_cast<std::size_t>(total));
    const bool big = h->byteOrder == 1;
    Writer w(buf, big);
    std::memcpy(buf, "QBH", 3);
    buf[3] = big ? 'B' : 'L';
    w.word(off_type, static_cast<std::uint32_t>(h->type));
    w.word(off_dim_count, h->dimCount);
    for (std::uint32_t i = 0; i < h->dimCount; ++i) w.word(off_dims + 4 * i, h->dims[i]);
    w.word(off_image_parts, h->imageParts);
    w.word(off_mask_parts, h->maskParts);
    w.word(off_extra_parts, h->extraParts);
    for (std::size_t i = 0; i < parts; ++i) {
        w.word(off_bits + 4 * i, h->bitsPerSample[i]);
        w.word(off_line_bytes + 4 * i, h->bytesPerLine[i]);
    }
    w.word(off_compression, static_cast<std::uint32_t>(h->compression));
    w.word(off_interleave, static_cast<std::uint32_t>(h->interleave));
    w.word(off_photometry, static_cast<std::uint32_t>(h->photometry));
    w.word(off_alignment, h->alignment);
    w.word(off_min_chunk, h->minimumChunk);
    w.word(off_preferred_chunk, h->preferredChunk);
    // The records are written while the argument is evaluated, which yields R before its word is
    // stored.
    w.word(off_rest_bytes, w.rest(h->rest));
    if (made) *buffer = made.release();
    return 1;
}

// Returns 1 on success, 0 for null arguments or lack of memory, 2 when the buffer is too short and
// -1 when its content is malformed.
int read_buf(const unsigned char* buf, int length, QEngHeaderStruct** out) {
    if (!out) return 0;
    *out = nullptr;
    if (!buf) return 0;
    if (length < 0 || std::size_t(length) < fixed_bytes) return 2;
    if (std::memcmp(buf, "QBH", 3) != 0 || (buf[3] != 'L' && buf[3] != 'B')) return -1;
    const bool big = buf[3] == 'B';
    Reader r(buf, big);
    const std::uint64_t rest_bytes = r.word(off_rest_bytes);
    // Extra bytes after the records are accepted. With 24 record bytes the buffer needs at least
    // 436 + 24 = 460.
    if (std::uint64_t(length) < fixed_bytes + rest_bytes) return 2;
    const std::uint32_t dim_count = r.word(off_dim_count);
    const std::uint64_t parts = std::uint64_t(r.word(off_image_parts)) +
                                r.word(off_mask_parts) + r.word(off_extra_parts);
    // These counts bound the array loops below, so they are checked before anything is copied.
    if (dim_count > QENG_HDR_MAX_DIMS || parts > max_parts) return -1;

    auto rest = r.sections(fixed_bytes, static_cast<std::size_t>(rest_bytes));
    if (!rest) return -1;
    std::unique_ptr<QEngHeaderStruct, HeaderFree> h(
        static_cast<QEngHeaderStruct*>(qeng_internal_calloc(1, sizeof(QEngGenericHeader))));
    if (!h) return 0;
    QEngInitGenericHeader(h.get());
    h->byteOrder = big ? 1 : 0;
    h->type = static_cast<std::int32_t>(r.word(off_type));
    h->dimCount = dim_count;
    for (std::uint32_t i = 0; i < dim_count; ++i) h->dims[i] = r.word(off_dims + 4 * i);
    h->imageParts = r.word(off_image_parts);
    h->maskParts = r.word(off_mask_parts);
    h->extraParts = r.word(off_extra_parts);
    for (std::size_t i = 0; i < parts; ++i) {
        h->bitsPerSample[i] = r.word(off_bits + 4 * i);
        h->bytesPerLine[i] = r.word(off_line_bytes + 4 * i);
    }
    h->compression = static_cast<std::int32_t>(r.word(off_compression));
    h->interleave = static_cast<std::int32_t>(r.word(off_interleave));
    h->photometry = static_cast<std::int32_t>(r.word(off_photometry));
    h->alignment = r.word(off_alignment);
    h->minimumChunk = r.word(off_min_chunk);
    h->preferredChunk = r.word(off_preferred_chunk);
    // Ownership of the node list passes to the header here.
    h->rest = rest->release();
    *out = h.release();
    return 1;
}

}  // namespace
}  // namespace imgforge

using namespace imgforge;

extern "C" {

int QEngBinHdrWriteBuf(const QEngHeaderStruct* structure, unsigned char** buffer, int* size) {
    return guard_or(0, [&] { return write_buf(structure, buffer, size); });
}

int QEngBinHdrReadBuf(const unsigned char* buffer, int length, QEngHeaderStruct** structure) {
    return guard_or(0, [&] { return read_buf(buffer, length, structure); });
}

}  // extern "C"
