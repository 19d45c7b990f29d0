// The file reader: the file header, every segment header in file order (the data follow
// each header, or all headers in the random-access organisation), and the split by page
// association.
#include "jb2file.h"

#include <map>

#include "../../../../core/byteorder.h"
#include "../jbt_internal.h"

using namespace imgforge::jbt;

namespace {

constexpr uint8_t kFileId[8] = {0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint8_t kEndOfPage = 49;
constexpr uint8_t kEndOfFile = 51;
constexpr uint8_t kPageInfo = 48;

JbtResult short_file(const JbtState* st, const char* text) {
    return report_text(st, JBT_ERR_BAD_FILE_LENGTH, text, JBT_ERR_BAD_FILE_LENGTH);
}

// Reads one header at src's position into out (data placed later).
JbtResult read_header(Jb2DecodeContext* ctx, Jb2DataSource* src, Jb2FileSegment* out) {
    // Everything needed is copied out before jb2FreeSegmentInfo runs, the referred numbers
    // included. The length check comes after that call, so a refusal there has already released
    // seg.
    Jb2SegmentInfo seg{};
    const intptr_t start = src->position;
    const JbtResult r = jb2ReadSegmentHeader(ctx, src, &seg);
    if (r != JBT_OK) return r;
    out->number = seg.number;
    out->type = seg.type;
    out->page = seg.pageAssociation;
    out->referred.assign(seg.referredNumbers, seg.referredNumbers + seg.referredCount);
    out->dataLength = seg.dataLength;
    out->headerStart = start;
    out->headerLength = src->position - start;
    jb2FreeSegmentInfo(&seg, ctx->state);
    // An unknown length can only be found by decoding the region, which a split does not.
    if (out->dataLength == JB2_UNKNOWN_LENGTH)
        return jb2FormatError(ctx->state, "segment of unknown data length in a file");
    return JBT_OK;
}

}  // namespace

// Works in two phases: the first lists every segment and checks that its data lies inside the
// file, the second copies bytes by the offsets found. No output stream is touched until all bounds
// are known to hold. After a failure out may be partly filled, so use it only on JBT_OK.
JbtResult jb2SplitFile(Jb2DecodeContext* ctx, const uint8_t* data, intptr_t length,
                       Jb2FileSplit* out) {
    JbtState* st = ctx->state;
    *out = Jb2FileSplit{};
    if (length < 9) return short_file(st, "file shorter than its header");
    if (std::memcmp(data, kFileId, 8) != 0) return jb2FormatError(st, "not a JBIG2 file");
    const uint8_t flags = data[8];
    intptr_t pos = 9;
    uint32_t declaredPages = 0;
    // Bit 1 set means the page count is absent. Flags 0x01 give a sequential file with a count at
    // bytes 9 to 12 and segments from 13; flags 0x03 start the segments at 9 and leave
    // declaredPages at 0, which turns off the count checks below.
    if (!(flags & 2)) {
        if (length < 13) return short_file(st, "file shorter than its header");
        declaredPages = imgforge::load_be32(data + 9);
        pos = 13;
    }
    const bool sequential = flags & 1;
    Jb2DataSource src = jb2_memSource(data, length, st);
    src.position = pos;
    bool ended = false;
    JbtResult r;
    while (!ended && src.position < length) {
        Jb2FileSegment seg{};
        if ((r = read_header(ctx, &src, &seg)) != JBT_OK) return r;
        ended = seg.type == kEndOfFile;
        if (sequential) {
            seg.dataStart = src.position;
            // Comparing with the bytes left, rather than adding the length to the position, cannot
            // overflow, and it makes the cast below lossless.
            if (seg.dataLength > uint64_t(length - src.position))
                return short_file(st, "segment data cut short");
            src.position += intptr_t(seg.dataLength);
        }
        out->segments.push_back(std::move(seg));
    }
    if (!ended) return short_file(st, "file ends without its end-of-file segment");
    // Here src stands just behind the end-of-file segment's header, where the data parts begin,
    // packed in header order.
    if (!sequential) {
        for (Jb2FileSegment& seg : out->segments) {
            seg.dataStart = src.position;
            if (seg.dataLength > uint64_t(length - src.position))
                return short_file(st, "segment data cut short");
            src.position += intptr_t(seg.dataLength);
        }
    }
    // The map keeps pages in ascending number, even when their segments are interleaved in the
    // file.
    std::map<uint32_t, std::vector<uint8_t>> pages;
    std::map<uint32_t, bool> closed;
    for (const Jb2FileSegment& seg : out->segments) {
        if (seg.type == kEndOfFile) continue;
        if (seg.page != 0 && declaredPages != 0 && seg.page > declaredPages)
            return jb2FormatError(st, "page number past the file's page count");
        // A page gains its map entry only at its first segment, so this test forces that one to be
        // the page information.
        if (seg.page != 0 && !pages.count(seg.page) && seg.type != kPageInfo)
            return jb2FormatError(st, "page segment before its page information");
        std::vector<uint8_t>& to = seg.page == 0 ? out->globals : pages[seg.page];
        // Header and data are joined here, so a random-access file also yields sequential streams.
        to.insert(to.end(), data + seg.headerStart, data + seg.headerStart + seg.headerLength);
        to.insert(to.end(), data + seg.dataStart, data + seg.dataStart + seg.dataLength);
        if (seg.page != 0 && seg.type == kEndOfPage) closed[seg.page] = true;
    }
    for (auto& [number, bytes] : pages) {
        if (!closed[number]) return short_file(st, "page without its end-of-page segment");
        out->pageNumbers.push_back(number);
        out->pages.push_back(std::move(bytes));
    }
    // Page numbers are distinct and at most declaredPages, so equal counts mean that pages 1 to
    // declaredPages are all present; with 3 declared, pages 1 and 3 alone are refused.
    if (declaredPages != 0 && out->pages.size() != declaredPages)
        return jb2FormatError(st, "fewer pages than the file's page count");
    return JBT_OK;
}
