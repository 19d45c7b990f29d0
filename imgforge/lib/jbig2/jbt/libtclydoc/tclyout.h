// The output record of the token-compression handle: the segment writer behind its table
// of output operations, the section's current dictionary, the section dictionary built
// from both documents' classes, and the coding of one page of the section into its
// segments (page information, page-local dictionary, two stripes, end of page).
#pragma once

#include <cstdint>

#include "jbt_tcly.h"
#include "../libjbig2/jb2tokout.h"

namespace imgforge::jbt {

// The writer's operations, slot by slot (3 is never installed; 9 is the status byte the
// writer raises for data it cannot code while a page is coded).
struct JbtApiOutputOps {
    decltype(&jb2_outOpen) open;              // 0
    decltype(&jb2_outClose) close;            // 1
    decltype(&jb2_outEndOfPage) endPage;      // 2
    void* unused3;                            // 3
    decltype(&jb2_outTextRegion) textRegion;  // 4
    decltype(&jb2_outSectionDict) sectionDict;  // 5
    decltype(&jb2_outPageDict) pageDict;      // 6
    decltype(&jb2_outResidualRegions) genericRegions;  // 7
    decltype(&jb2_outReleaseDicts) release;   // 8
    uint8_t* status;                          // 9
};

// Installs the segment writer's operations; status is where slot 9 points.
void tcly_out_installOps(JbtApiOutputOps* ops, uint8_t* status);

// A page's single-use symbols: the lossless ones (painted from the class runs, owned
// here) first, then room for its lossy tokens and boxes.
struct TclyPageSymbols {
    JbtSymbolEntry* entries;
    int32_t capacity;
    int32_t lossless;  // entries filled by the dictionary build
};

struct TclyOut {
    JbtState* state;
    jb2TokOutput* writer;
    void* dict;            // the last section dictionary's object (null with this writer)
    intptr_t word;         // 1
    uint8_t singleUse;     // the parameters' single-use symbol flag
    int32_t cursor;        // index of the next page to code in the section
    uint8_t releaseAtEnd;
    uint8_t report;
    const JbtApiOutputOps* ops;
    int openStatus;        // the writer's user word
    // Lossy classes exported into a section dictionary: a class's tag is its index + 1.
    JbtSymbolEntry** exports;
    int32_t exportCount, exportCapacity;
    TclyPageSymbols* pages;  // one per page of the section being coded
    int32_t pageCount;
    int32_t keptLossless;    // lossless classes a partial section hands on
};

// Allocates *out and opens the writer through slot 0 (the record is freed on failure).
JbtResult tcly_out_init(JbtState* state, TclyOut** out, intptr_t word, uint8_t singleUse,
                        int32_t writerMode, uint8_t pageAssociation1, uint8_t report,
                        const JbtApiOutputOps* ops);
// Closes the writer (slot 1; on failure the record is kept and the code returned), then
// releases a dictionary still held (slot 8) and frees the record.
JbtResult tcly_out_end(TclyOut* out);
// Releases the current dictionary through slot 8 when there is one.
void tcly_out_releaseDict(TclyOut* out);
// Frees the single-use arrays of pages not coded.
void tcly_out_freePages(TclyOut* out);
// Forgets the exported lossy classes (their symbol arrays are freed with the section).
void tcly_out_forgetExports(TclyOut* out);

// The ended section's symbol dictionary written into the writer (nothing for a section
// without symbols), the symbol array kept by the document, the lossy members placed.
JbtResult tcly_out_sectionDict(TclyOut* out, TclyDoc* doc, JbtTdc* tdc, uint8_t final);
// Codes the page at the cursor into the writer and moves the cursor on.
JbtResult tcly_out_page(TclyOut* out, TclyDoc* doc, JbtTdc* tdc);

// The lossless dictionary builder: the classes of list with members become dictionary
// symbols (first in *symbols, with room for lossyCount more) or, with one member, single-use
// symbols of their page (pages[i], extra[i] further entries each; extra may be null). Every
// member's position entry points at its symbol. With final, or for a single-member class,
// the class is freed and removed from list; otherwise kept and its index compacted.
JbtResult tcly_losslessDict(JbtState* state, JbtAdtList* list, JbtTdcSection* section,
                            JbtSymbolEntry** symbols, int32_t* losslessCount, uint8_t final,
                            int32_t lossyCount, const int32_t* extra, TclyPageSymbols* pages);

}  // namespace imgforge::jbt
