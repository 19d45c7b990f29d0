// JBIG2 files (T.88 Annex D.1 and D.2, sequential and random-access organisation) split
// into the embedded streams PDF carries: the segments of page association 0 as the
// global stream and each page's segments, its page information and end of page among
// them, as one page stream; the file header and the end-of-file segment are dropped.
#pragma once

#include <cstdint>
#include <vector>

#include "jb2segment.h"

// One segment as its header lists it, and where its header and data lie in the file.
struct Jb2FileSegment {
    uint32_t number;
    uint8_t type;
    uint32_t page;
    std::vector<uint32_t> referred;
    uint32_t dataLength;
    intptr_t headerStart;
    intptr_t headerLength;
    intptr_t dataStart;
};

struct Jb2FileSplit {
    std::vector<Jb2FileSegment> segments;  // file order
    std::vector<uint8_t> globals;
    std::vector<uint32_t> pageNumbers;     // ascending
    std::vector<std::vector<uint8_t>> pages;
};

// Reads the file at data. A file that stops short (inside its header, a segment header or
// a segment's data, before a page's end of page or before the end-of-file segment) is
// refused with 2003 (118/2003 inside a segment header); a wrong ID, a data length left
// unknown, a page number past the declared page count or a page without its page
// information is refused with 107. Every refusal is reported through the context's state.
JbtResult jb2SplitFile(Jb2DecodeContext* ctx, const uint8_t* data, intptr_t length,
                       Jb2FileSplit* out);
