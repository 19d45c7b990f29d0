// The JBIG2 segment reader: headers (T.88 7.2), referred-to segments, region information
// (7.4.1), the page-level segments (7.4.8-7.4.12), tables segments (B.2), extensions
// (7.4.15), and the type tables through which every segment type is read, drawn and freed.
#include <algorithm>
#include <cstring>
#include <vector>

#include "../../../../core/byteorder.h"
#include "../jbt_internal.h"
#include "jb2segment.h"

using namespace imgforge::jbt;

namespace {

// Readers here go through this alias instead of jb2_srcRead, because a source may deliver fewer
// bytes than asked and still return JBT_OK; this one turns a short read into an error.
constexpr auto read_bytes = jb2ReadExact;

JbtResult read_u8(Jb2DataSource* src, uint8_t* v) { return jb2_srcGetByte(src, v); }

// Writes *v only when both bytes arrived, so after a failure the caller's variable keeps its old
// value and must not be used.
JbtResult read_u16(Jb2DataSource* src, uint16_t* v) {
    uint8_t b[2];
    const JbtResult r = read_bytes(src, b, 2);
    if (r == JBT_OK) *v = imgforge::load_be16(b);
    return r;
}

JbtResult read_u32(Jb2DataSource* src, uint32_t* v) {
    uint8_t b[4];
    const JbtResult r = read_bytes(src, b, 4);
    if (r == JBT_OK) *v = imgforge::load_be32(b);
    return r;
}

constexpr auto fail = jb2FormatError;

// ---- Page-level segments ----

JbtResult refuse_refs(const Jb2SegmentInfo* seg, const JbtState* st, const char* text) {
    // Shared check for segment types that stand alone. It looks at the count from the header, so
    // it can run before any data byte is read.
    return seg->referredCount != 0 ? fail(st, text) : JBT_OK;
}

// Builds the part in a local and stores it in the segment once every check has passed, so a
// refused segment keeps the part it had on entry.
JbtResult read_page_info(Jb2DecodeContext* ctx, Jb2DataSource* src, Jb2SegmentInfo* seg,
                         Jb2SegmentInfo**) {
    JbtState* st = ctx->state;
    JbtResult r = refuse_refs(seg, st, "page info segment referencing another segment");
    if (r != JBT_OK) return r;
    Jb2PageInfoPart p{};
    // The || chain stops at the first failing read and leaves its code in r. This relies on JBT_OK
    // being 0; the same idiom is used in the other readers.
    if ((r = read_u32(src, &p.width)) || (r = read_u32(src, &p.height)) ||
        (r = read_u32(src, &p.xResolution)) || (r = read_u32(src, &p.yResolution)) ||
        (r = read_u8(src, &p.flags)))
        return r;
    if (p.flags & 0x80) return fail(st, "reserved flag is 1 in page info segment");
    uint16_t striping = 0;
    if ((r = read_u16(src, &striping)) != JBT_OK) return r;
    p.striped = (striping & 0x8000) ? 1 : 0;
    // The top bit says whether the page is striped, the low 15 bits give the largest stripe.
    // 0x8010 yields striped = 1 and maxStripeSize = 16; 0x0010 yields 0 for both, as the size is
    // dropped without the flag.
    p.maxStripeSize = p.striped ? static_cast<uint16_t>(striping & 0x7FFF) : 0;
    seg->part.pageInfo = p;
    return JBT_OK;
}

JbtResult read_end_of_page(Jb2DecodeContext* ctx, Jb2DataSource*, Jb2SegmentInfo* seg,
                           Jb2SegmentInfo**) {
    const JbtResult r =
        refuse_refs(seg, ctx->state, "end of page segment referencing another segment");
    if (r != JBT_OK) return r;
    // Tests the length declared in the header, so the source is never touched and its parameter
    // can stay unnamed.
    return seg->dataLength != 0 ? fail(ctx->state, "end of page segment has data!") : JBT_OK;
}

JbtResult read_end_of_file(Jb2DecodeContext* ctx, Jb2DataSource*, Jb2SegmentInfo* seg,
                           Jb2SegmentInfo**) {
    const JbtResult r =
        refuse_refs(seg, ctx->state, "end of file segment referencing another segment");
    if (r != JBT_OK) return r;
    return seg->dataLength != 0 ? fail(ctx->state, "end of file segment has data!") : JBT_OK;
}

// Takes four bytes of data, the row. Shorter data fail in read_u32, since the source handed in
// ends where the segment does.
JbtResult read_end_of_stripe(Jb2DecodeContext* ctx, Jb2DataSource* src, Jb2SegmentInfo* seg,
                             Jb2SegmentInfo**) {
    JbtResult r =
        refuse_refs(seg, ctx->state, "end of stripe segment referencing another segment");
    if (r != JBT_OK) return r;
    uint32_t row = 0;
    if ((r = read_u32(src, &row)) != JBT_OK) return r;
    seg->part.endRow = static_cast<int32_t>(row);
    return JBT_OK;
}

// Profiles are accepted and skipped: the bounded source is simply left unread.
JbtResult read_profiles(Jb2DecodeContext*, Jb2DataSource*, Jb2SegmentInfo*, Jb2SegmentInfo**) {
    return JBT_OK;
}

// ---- Tables (T.88 B.2) ----

JbtResult read_tables(Jb2DecodeContext* ctx, Jb2DataSource* src, Jb2SegmentInfo* seg,
                      Jb2SegmentInfo**) {
    JbtState* st = ctx->state;
    JbtResult r = refuse_refs(seg, st, "tables segment referencing another segment");
    if (r != JBT_OK) return r;
    uint8_t flags = 0;
    uint32_t low_bits = 0, high_bits = 0;
    if ((r = read_u8(src, &flags)) || (r = read_u32(src, &low_bits)) ||
        (r = read_u32(src, &high_bits)))
        return r;
    // Flags 0x35 (binary 0011 0101) give has_oob = true, htps = 2 + 1 = 3 bits for a prefix length
    // and htrs = 3 + 1 = 4 bits for a range length.
    const bool has_oob = flags & 1;
    const int htps = ((flags >> 1) & 7) + 1;
    const int htrs = ((flags >> 4) & 7) + 1;
    // The bounds are signed 32-bit values, widened to 64 bits so that stepping past hthigh in the
    // loop cannot overflow.
    const int64_t htlow = static_cast<int32_t>(low_bits);
    const int64_t hthigh = static_cast<int32_t>(high_bits);
    // Every line takes htps + htrs bits, so the bytes left bound the line count before a
    // line is stored.
    const int64_t max_lines = int64_t(src->end - src->position) * 8 / (htps + htrs);
    std::vector<jb2HuffLine> lines;
    Jb2BitFile* bits = nullptr;
    if ((r = jb2BitFileOpenReader(src, &bits)) != JBT_OK) return r;
    // Once the bit reader is open, each return has to pass through here so that it is closed. An
    // earlier error wins over one from closing.
    auto done = [&](JbtResult code) {
        const JbtResult c = jb2BitFileCloseReader(bits);
        return code != JBT_OK ? code : c;
    };
    uint32_t v = 0, len = 0;
    // Each line covers 2^len values from cur on, and hthigh itself is exclusive. From 0 to 16 with
    // two lines of len 3, cur goes 0, 8, 16 and the loop ends. Even len 0 moves cur by one, so the
    // loop makes progress; htlow at or above hthigh gives no ordinary lines.
    for (int64_t cur = htlow; cur < hthigh;) {
        if (int64_t(lines.size()) >= max_lines)
            return done(fail(st, "tables segment has more lines than its data"));
        if ((r = jb2BitFileReadBits(bits, htps, &v)) || (r = jb2BitFileReadBits(bits, htrs, &len)))
            return done(r);
        // htrs can be 8 bits wide, so len could reach 255. The check has to precede the shift
        // below, which is undefined for 64 and more.
        if (len > 32) return done(fail(st, "range length above 32 in tables segment"));
        lines.push_back(jb2HuffLine{0, static_cast<int32_t>(cur), static_cast<uint8_t>(v),
                                    static_cast<uint8_t>(len)});
        cur += int64_t(1) << len;
    }
    uint8_t has_lower = 0, has_upper = 0;
    // The order after the ordinary lines is fixed: lower range, upper range, out-of-band. The
    // first two are stored only if their prefix length is non-zero, and hasLower and hasUpper
    // record which of them exist.
    if ((r = jb2BitFileReadBits(bits, htps, &v)) != JBT_OK) return done(r);
    if (v) {
        has_lower = 1;
        lines.push_back(jb2HuffLine{0, static_cast<int32_t>(htlow - 1), static_cast<uint8_t>(v), 32});
    }
    if ((r = jb2BitFileReadBits(bits, htps, &v)) != JBT_OK) return done(r);
    if (v) {
        has_upper = 1;
        lines.push_back(jb2HuffLine{0, static_cast<int32_t>(hthigh), static_cast<uint8_t>(v), 32});
    }
    // Unlike the lower and upper lines, this one is stored even with prefix length 0, so hasOOB
    // always matches a line at the end of the array.
    if (has_oob) {
        if ((r = jb2BitFileReadBits(bits, htps, &v)) != JBT_OK) return done(r);
        lines.push_back(jb2HuffLine{0, 0, static_cast<uint8_t>(v), 0});
    }
    if ((r = done(JBT_OK)) != JBT_OK) return r;

    auto table = state_calloc<jb2HuffTable>(st, 1, sizeof(jb2HuffTable));
    auto line_store = state_malloc<jb2HuffLine>(st, lines.size() * sizeof(jb2HuffLine));
    auto values = state_malloc<intptr_t>(st, lines.size() * sizeof(intptr_t));
    if (!table || !line_store || !values) return report(st, JBT_ERR_NO_MEMORY);
    std::copy(lines.begin(), lines.end(), line_store.get());
    // The values handed to the decode index are addresses of lines. They must point into
    // line_store, which lives on with the table, and not into the vector, which is gone on return.
    for (std::size_t i = 0; i < lines.size(); ++i)
        values.get()[i] = reinterpret_cast<intptr_t>(&line_store.get()[i]);
    table->hasLower = has_lower;
    table->hasUpper = has_upper;
    table->hasOOB = has_oob;
    table->lineCount = static_cast<int32_t>(lines.size());
    // From here the table holds the sole pointer to the lines, which is why a failure below
    // releases the table to jb2_freeHuffTable rather than leaving it to the smart pointer.
    table->lines = line_store.release();
    if ((r = jb2_assignPrefixCodes(table.get(), st)) != JBT_OK ||
        (r = jb2_buildDecodeIndex(table.get(), values.get(), st)) != JBT_OK) {
        jb2_freeHuffTable(table.release(), st);
        // The parameters came from the segment's data, so a bad-parameter result is passed on as a
        // format error.
        return r == JBT_ERR_BAD_PARAMETER ? JBT_ERR_FORMAT : r;
    }
    seg->part.tables.table = table.release();
    return JBT_OK;
}

void free_tables(Jb2SegmentInfo* seg, JbtState* st) {
    jb2_freeHuffTable(seg->part.tables.table, st);
    seg->part.tables.table = nullptr;
}

// ---- Extensions (T.88 7.4.15) ----

void free_strings(char** strings, int32_t count, JbtState* st) {
    if (!strings) return;
    for (int32_t i = 0; i < count; ++i) st->free(strings[i]);
    st->free(strings);
}

// Chooses what to release by extType, so that field must be set together with the pointers it
// describes. It also serves read_extension as cleanup for a half-filled comment.
void free_extension(Jb2SegmentInfo* seg, JbtState* st) {
    Jb2ExtensionPart& e = seg->part.extension;
    if (e.extType == JB2_EXT_COMMENT) {
        free_strings(e.names, e.pairCount, st);
        free_strings(e.values, e.pairCount, st);
        e.names = e.values = nullptr;
        e.pairCount = 0;
    } else if (e.extType == JB2_EXT_PRIVATE) {
        st->free(e.privateData);
        e.privateData = nullptr;
        e.privateCount = 0;
    }
}

// One NUL-ended string from the bounded source, taken in chunks of 32 bytes; a string
// whose NUL is not inside the segment is refused.
JbtResult read_string(Jb2DataSource* src, JbtState* st, std::vector<char>* out) {
    out->clear();
    for (;;) {
        const intptr_t left = src->end - src->position;
        if (left <= 0) return fail(st, "comment string not terminated inside its segment");
        const intptr_t chunk = std::min<intptr_t>(32, left);
        const uint8_t* p = src->data + src->position;
        const void* nul = std::memchr(p, 0, static_cast<std::size_t>(chunk));
        // A string of 40 bytes with its NUL takes two rounds: 32 bytes without a NUL, then 8 with
        // the NUL at index 7. The position ends just past the NUL, where the next string starts.
        const intptr_t take = nul ? static_cast<const uint8_t*>(nul) - p + 1 : chunk;
        out->insert(out->end(), p, p + take);
        src->position += take;
        if (nul) return JBT_OK;
    }
}

JbtResult read_extension(Jb2DecodeContext* ctx, Jb2DataSource* src, Jb2SegmentInfo* seg,
                         Jb2SegmentInfo**) {
    JbtState* st = ctx->state;
    if (seg->dataLength < 4) return fail(st, "extension segment shorter than its type");
    uint32_t type = 0;
    JbtResult r = read_u32(src, &type);
    if (r != JBT_OK) return r;
    Jb2ExtensionPart e{};
    e.extType = type;
    if (type == JB2_EXT_PRIVATE) {
        const intptr_t n = src->end - src->position;
        // Asking for at least one byte keeps a null result meaningful: malloc(0) may return null,
        // which would look like lack of memory for an empty payload.
        auto copy = state_malloc<uint8_t>(st, static_cast<std::size_t>(std::max<intptr_t>(n, 1)));
        if (!copy) return report(st, JBT_ERR_NO_MEMORY);
        if ((r = read_bytes(src, copy.get(), n)) != JBT_OK) return r;
        e.privateData = copy.release();
        e.privateCount = n;
        seg->part.extension = e;
        return JBT_OK;
    }
    if (type != JB2_EXT_COMMENT) return fail(st, "unrecognised segment type");
    std::vector<std::vector<char>> strings;
    std::vector<char> s;
    for (;;) {
        if ((r = read_string(src, st, &s)) != JBT_OK) return r;
        // An even count means a name is due, so an empty value does not end the list. The bytes of
        // "Title", NUL, NUL, NUL read as name Title, empty value, then the closing empty name.
        if (strings.size() % 2 == 0 && s.size() == 1) break;  // an empty name ends the pairs
        strings.push_back(s);
    }
    if (strings.size() % 2 != 0) return report(st, JBT_ERR_ASSERT);
    const std::size_t pairs = strings.size() / 2;
    // Zeroed arrays matter here: if a copy fails halfway, free_extension walks all pairs and must
    // find null, not garbage, in the slots not yet filled.
    auto names = state_calloc<char*>(st, std::max<std::size_t>(pairs, 1), sizeof(char*));
    auto values = state_calloc<char*>(st, std::max<std::size_t>(pairs, 1), sizeof(char*));
    if (!names || !values) return report(st, JBT_ERR_NO_MEMORY);
    e.names = names.release();
    e.values = values.release();
    e.pairCount = static_cast<int32_t>(pairs);
    // Stored before the strings are copied, so that free_extension can reach both arrays on
    // failure. The local e shares the same pointers, so slots filled through it show up in the
    // segment.
    seg->part.extension = e;
    for (std::size_t i = 0; i < strings.size(); ++i) {
        char* copy = static_cast<char*>(st->malloc(strings[i].size()));
        if (!copy) {
            free_extension(seg, st);
            return report(st, JBT_ERR_NO_MEMORY);
        }
        std::memcpy(copy, strings[i].data(), strings[i].size());
        // Names and values alternate: string 2 becomes names[1] and string 3 becomes values[1].
        char** slot = i % 2 ? e.values : e.names;
        slot[i / 2] = copy;
    }
    return JBT_OK;
}

// ---- Type tables ----

using ReadFn = JbtResult (*)(Jb2DecodeContext*, Jb2DataSource*, Jb2SegmentInfo*,
                             Jb2SegmentInfo**);
using BitmapFn = JbtResult (*)(Jb2DecodeContext*, Jb2SegmentInfo*);
using FreeFn = void (*)(Jb2SegmentInfo*, JbtState*);

// A null read marks a type that is refused, a null bitmap a type that jb2DecodeRegionBitmap
// rejects, and a null free a type with nothing of its own to release.
struct TypeOps {
    ReadFn read = nullptr;
    BitmapFn bitmap = nullptr;
    FreeFn free = nullptr;
};

// Indexed by the six-bit segment type, hence 64 slots. Slots not set in the constructor stay null
// and lead to "bad segment type". A new type whose reader allocates needs its free function here,
// or jb2FreeSegmentInfo leaks its part.
struct TypeTable {
    TypeOps ops[64];
    constexpr TypeTable() : ops{} {
        for (int t : {20, 22, 23})
            ops[t] = {jb2ReadHalftoneRegion, jb2HalftoneRegionBitmap, jb2FreeHalftoneRegion};
        for (int t : {36, 38, 39})
            ops[t] = {jb2ReadGenericRegion, jb2GenericRegionBitmap, jb2FreeGenericRegion};
        // No bitmap function here, nor for text regions below: calling jb2DecodeRegionBitmap on
        // these types gives JBT_ERR_ASSERT.
        for (int t : {40, 42, 43})
            ops[t] = {jb2ReadRefinementRegion, nullptr, jb2FreeRefinementRegion};
        ops[0] = {jb2ReadSymbolDict, nullptr, jb2FreeSymbolDict};
        for (int t : {4, 6, 7}) ops[t] = {jb2ReadTextRegion, nullptr, jb2FreeTextRegion};
        ops[16] = {jb2ReadPatternDict, nullptr, jb2FreePatternDict};
        ops[48] = {read_page_info, nullptr, nullptr};
        ops[49] = {read_end_of_page, nullptr, nullptr};
        ops[50] = {read_end_of_stripe, nullptr, nullptr};
        ops[51] = {read_end_of_file, nullptr, nullptr};
        ops[52] = {read_profiles, nullptr, nullptr};
        ops[53] = {read_tables, nullptr, free_tables};
        ops[62] = {read_extension, nullptr, free_extension};
    }
};

const TypeTable type_table;

// Nulls both pointers so a later call does not free them twice. referredCount keeps its value, so
// it must not be used to walk the arrays afterwards.
void free_refs(Jb2SegmentInfo* seg, JbtState* st) {
    st->free(seg->referredNumbers);
    st->free(seg->referredRetain);
    seg->referredNumbers = nullptr;
    seg->referredRetain = nullptr;
}

}  // namespace

// Callers return this result straight to their own caller, so it has to differ from JBT_OK;
// otherwise a refused segment would pass as read.
JbtResult jb2FormatError(const JbtState* st, const char* text) {
    return report_text(st, JBT_ERR_FORMAT, text, JBT_ERR_FORMAT);
}

JbtResult jb2ReadExact(Jb2DataSource* src, void* out, intptr_t n) {
    intptr_t got = 0;
    const JbtResult r = jb2_srcRead(src, out, n, &got);
    if (r != JBT_OK) return r;
    return got < n ? report(src->state, JBT_ERR_BAD_FILE_LENGTH) : JBT_OK;
}

// Consumes 17 bytes: four 32-bit fields and a flags byte. The fields go straight into info, so
// after an error it may be partly filled.
JbtResult jb2ReadRegionInfo(Jb2DecodeContext* ctx, Jb2DataSource* src, Jb2RegionInfo* info) {
    JbtResult r;
    uint8_t flags = 0;
    if ((r = read_u32(src, &info->width)) || (r = read_u32(src, &info->height)) ||
        (r = read_u32(src, &info->x)) || (r = read_u32(src, &info->y)) ||
        (r = read_u8(src, &flags)))
        return r;
    // The low three bits hold the operator, 0 to 4, and the other five must be 0. Flags 0x04 pass,
    // 0x05 fails here and 0x08 fails at the next check.
    if ((flags & 7) > 4) return fail(ctx->state, "bad combination operator");
    if (flags & 0xF8) return fail(ctx->state, "bad region flags");
    info->combOp = flags & 7;
    return JBT_OK;
}

// Fills a header from the source up to and including the data length, leaving src at the first
// data byte. On success the segment owns the two referred-to arrays, which are null when the count
// is 0; jb2FreeSegmentInfo releases them.
JbtResult jb2ReadSegmentHeader(Jb2DecodeContext* ctx, Jb2DataSource* src, Jb2SegmentInfo* seg) {
    JbtState* st = ctx->state;
    // Clears the record so that a failure leaves null pointers behind. Whatever the record held
    // before is lost, so a used one must be freed first.
    std::memset(seg, 0, sizeof(*seg));
    JbtResult r;
    uint8_t flags = 0, refbyte = 0;
    if ((r = read_u32(src, &seg->number)) || (r = read_u8(src, &flags)) ||
        (r = read_u8(src, &refbyte)))
        return r;
    // Flags 0xC6 give type 6, deferredNonRetain 1 and, from bit 6, a page association of four
    // bytes instead of one.
    seg->type = flags & 0x3F;
    seg->deferredNonRetain = flags >> 7;
    const bool long_page = flags & 0x40;
    uint32_t count = 0;
    std::vector<uint8_t> retain_bits;
    // The top three bits hold a short count; all three set (7) marks the long form, where the
    // count takes the other 29 bits of a four-byte field and the retain bits follow in bytes of
    // their own.
    if (refbyte >= 0xE0) {
        uint8_t more[3];
        if ((r = read_bytes(src, more, 3)) != JBT_OK) return r;
        count = uint32_t(refbyte & 0x1F) << 24 | imgforge::load_be24(more);
        const uint32_t number_bytes = seg->number <= 256 ? 1 : seg->number <= 65536 ? 2 : 4;
        // One bit for this segment plus one per reference, rounded up to bytes. A count of 9 needs
        // 10 bits, so (9 + 8) / 8 = 2 bytes.
        const uint64_t retain_bytes = (uint64_t(count) + 8) / 8;
        // The count is 29 bits from the data: check the bytes it needs against what a
        // bounded source still holds before anything is allocated.
        const uint64_t needed = retain_bytes + uint64_t(count) * number_bytes;
        if (!src->refill && needed > uint64_t(src->end - src->position))
            return fail(st, "referred-to segment count beyond the data");
        // A refilling source has no end to check against: the vectors grow with the bytes
        // it actually delivers.
        for (uint64_t i = 0; i < retain_bytes; ++i) {
            uint8_t b = 0;
            if ((r = read_u8(src, &b)) != JBT_OK) return r;
            retain_bits.push_back(b);
        }
    } else {
        count = refbyte >> 5;
        retain_bits.push_back(refbyte);  // counts 5 and 6 are accepted as they stand
    }
    // Bit 0 of the first byte belongs to this segment itself. In the short form that byte is
    // refbyte, so one expression serves both forms.
    seg->retain = retain_bits[0] & 1;
    // Numbers gather in a vector first, so the early returns in the loop have no state memory to
    // release.
    std::vector<uint32_t> numbers;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t n = 0;
        // The width follows this segment's own number because references must be lower: segment
        // 256 can name at most 255, which fits a byte, and segment 65536 at most 65535, which fits
        // two.
        if (seg->number <= 256) {
            uint8_t b = 0;
            r = read_u8(src, &b);
            n = b;
        } else if (seg->number <= 65536) {
            uint16_t h = 0;
            r = read_u16(src, &h);
            n = h;
        } else {
            r = read_u32(src, &n);
        }
        if (r != JBT_OK) return r;
        // Demanding a strictly lower number rules out a segment that refers to itself and any
        // cycle between segments.
        if (n >= seg->number) return fail(st, "bad referenced segment number");
        numbers.push_back(n);
    }
    if (count) {
        seg->referredNumbers = static_cast<uint32_t*>(st->malloc(count * sizeof(uint32_t)));
        seg->referredRetain = static_cast<uint8_t*>(st->malloc(count));
        if (!seg->referredNumbers || !seg->referredRetain) {
            free_refs(seg, st);
            return report(st, JBT_ERR_NO_MEMORY);
        }
        std::copy(numbers.begin(), numbers.end(), seg->referredNumbers);
        for (uint32_t i = 0; i < count; ++i) {
            // Bit 0 is taken by the segment itself, so reference i uses bit i + 1. In the long
            // form, i = 8 gives bit 9, which is bit 1 of retain_bits[1].
            const uint32_t bit = i + 1;
            const uint8_t byte = refbyte >= 0xE0 ? retain_bits[bit / 8] : refbyte;
            seg->referredRetain[i] = (byte >> (bit % 8)) & 1;
        }
    }
    seg->referredCount = static_cast<int32_t>(count);
    // From here errors must not return at once: r is carried down to the end, where the arrays
    // just allocated are freed.
    if (long_page) {
        r = read_u32(src, &seg->pageAssociation);
    } else {
        uint8_t b = 0;
        r = read_u8(src, &b);
        seg->pageAssociation = b;
    }
    if (r == JBT_OK) r = read_u32(src, &seg->dataLength);
    if (r != JBT_OK) free_refs(seg, st);
    return r;
}

// Maps the referred-to numbers to the records in list, in the same order. The caller owns the
// array in *out but not the segments it points to. With no references the result is JBT_OK and a
// null *out.
JbtResult jb2ResolveReferences(Jb2DecodeContext* ctx, const Jb2SegmentInfo* seg,
                               JbtAdtList* list, Jb2SegmentInfo*** out) {
    JbtState* st = ctx->state;
    *out = nullptr;
    if (seg->referredCount <= 0) return JBT_OK;
    auto array = state_malloc<Jb2SegmentInfo*>(
        st, static_cast<std::size_t>(seg->referredCount) * sizeof(Jb2SegmentInfo*));
    if (!array) return report(st, JBT_ERR_NO_MEMORY);
    JbtAdtListNode* at = list ? list->head : nullptr;
    // Relies on the list being in ascending order of number. For references 3, 7, 5 the search
    // goes on from 3 to reach 7, then restarts at the head for 5. A repeated number matches the
    // same node at once.
    for (int32_t i = 0; i < seg->referredCount; ++i) {
        const uint32_t n = seg->referredNumbers[i];
        // Ascending numbers resume from the previous match: one pass over the list.
        if (i == 0 || n < seg->referredNumbers[i - 1]) at = list ? list->head : nullptr;
        while (at && static_cast<Jb2SegmentInfo*>(at->data)->number != n) at = at->next;
        // A reference to a segment that is not in the list fails the whole call; the smart pointer
        // frees the array and *out stays null.
        if (!at) return report(st, JBT_ERR_NULL_POINTER);
        array.get()[i] = static_cast<Jb2SegmentInfo*>(at->data);
    }
    *out = array.release();
    return JBT_OK;
}

// Picks the reader by type and confines it to the declared data length. Call it with src at the
// first data byte, after jb2ReadSegmentHeader, and with the array from jb2ResolveReferences as
// referred.
JbtResult jb2ReadSegmentData(Jb2DecodeContext* ctx, Jb2DataSource* src, Jb2SegmentInfo* seg,
                             Jb2SegmentInfo** referred) {
    JbtState* st = ctx->state;
    const TypeOps& ops = type_table.ops[seg->type & 63];
    if (!ops.read) return fail(st, "bad segment type");
    if (seg->dataLength == JB2_UNKNOWN_LENGTH) {
        // Only the immediate generic region can find its own end; its reader refuses
        // the intermediate one with its own text.
        if (seg->type != 36 && seg->type != 38 && seg->type != 39)
            return fail(st, "unknown data length for this segment type");
        // Here the reader gets the real source, not a bounded one, and src ends up wherever that
        // reader stops.
        return ops.read(ctx, src, seg, referred);
    }
    // The reader sees exactly the segment's bytes: copied out when the source refills,
    // else a window over the source's memory.
    const intptr_t length = static_cast<intptr_t>(seg->dataLength);
    // Must outlive the reader call, since bounded points into it. It is gone on return, so a
    // reader has to copy whatever the segment keeps.
    std::vector<uint8_t> copy;
    Jb2DataSource bounded{};
    if (!src->refill) {
        if (length > src->end - src->position) return report(st, JBT_ERR_BAD_FILE_LENGTH);
        bounded = jb2_memSource(src->data + src->position, length, st);
    } else {
        // Grow with the data actually delivered, never by the declared length alone.
        intptr_t have = 0;
        while (have < length) {
            // Steps of at most 1 MiB: a declared 1 GiB from a source that ends after 1.5 MiB fails
            // in the second step with 2 MiB allocated.
            const intptr_t step = std::min<intptr_t>(length - have, 1 << 20);
            copy.resize(static_cast<std::size_t>(have + step));
            intptr_t got = 0;
            const JbtResult r = jb2_srcRead(src, copy.data() + have, step, &got);
            have += got;
            if (r != JBT_OK) return r;
            if (got < step) return report(st, JBT_ERR_BAD_FILE_LENGTH);
        }
        bounded = jb2_memSource(copy.data(), length, st);
    }
    const JbtResult r = ops.read(ctx, &bounded, seg, referred);
    // Moves past the whole segment even if the reader stopped early or failed, so the next header
    // is found at the right place. A refilling source was already advanced by the copy loop.
    if (!src->refill) src->position += length;
    return r;
}

JbtResult jb2DecodeRegionBitmap(Jb2DecodeContext* ctx, Jb2SegmentInfo* seg) {
    const TypeOps& ops = type_table.ops[seg->type & 63];
    if (!ops.bitmap) return report(ctx->state, JBT_ERR_ASSERT);
    return ops.bitmap(ctx, seg);
}

// Releases what the segment owns but not the record itself, which stays with the caller. A null
// seg is accepted.
void jb2FreeSegmentInfo(Jb2SegmentInfo* seg, JbtState* st) {
    if (!seg) return;
    free_refs(seg, st);
    // The bitmap is freed here only if the region was marked decoded; the part specific to the
    // type is left to its own free function below.
    if (jb2IsRegionType(seg->type) && seg->decoded) {
        JbtImage_free(seg->bitmap);
        seg->bitmap = nullptr;
        seg->decoded = 0;
    }
    const TypeOps& ops = type_table.ops[seg->type & 63];
    if (ops.free) ops.free(seg, st);
}

// Checks the size before allocating. An empty region is allowed, so a width or height of 0 does
// not count as an error at this point.
JbtResult jb2NewRegionImage(JbtState* st, const Jb2SegmentInfo* seg, JbtImage** out) {
    const JbtResult r = jb2CheckBitmapSize(st, seg->region.width, seg->region.height, true);
    if (r != JBT_OK) return r;
    return JbtImage_new(st, JBT_IMAGE_PACKED, int32_t(seg->region.width),
                        int32_t(seg->region.height), out);
}

JbtResult jb2CheckBitmapSize(JbtState* st, int64_t width, int64_t height, bool allowEmpty) {
    if (width < 0 || height < 0 || ((width == 0 || height == 0) && !allowEmpty) ||
        (width && height && width > JB2_MAX_BITMAP_PIXELS / height))
        return fail(st, "bitmap too large");
    return JBT_OK;
}
