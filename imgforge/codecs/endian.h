// The endian and pixel operations: whole-chunk operations on the plain state record, and
// the chunk bookkeeping the two share (one input and one output chunk, an output buffer,
// one output header).
#pragma once

#include <cstddef>

#include "qeng_desc.h"
#include "qeng_layoutops.h"
#include "qeng_hdrmgr.h"

namespace imgforge {

extern const QEngFuncDesc endian_descriptor;
extern const QEngFuncDesc pixel_descriptor;


// What a whole-chunk operation keeps behind the common state fields.
struct ChunkOpState {
    QEngState state;
    QEngChunk in_chunk;
    QEngChunk out_chunk;
    QEngChunk* in_list[2];
    QEngChunk* out_list[2];
    QEngHeaderStruct* headers[2];  // the output header (owned) and the list's end
    unsigned char* buffer;         // owned output buffer
    std::size_t capacity;
};

// Sets up the chunk lists and the output header list in a state made by QEngAllocState;
// the end callback frees the buffer and header and then the state.
void chunk_op_setup(ChunkOpState& op, QEngStateCallback process);

// Grows the output buffer to bytes; false when memory runs out.
bool chunk_op_reserve(ChunkOpState& op, std::size_t bytes);

// Parses an endian word: 1 big-endian ("type1" or a prefix of "big-endian"), 0 little-endian
// ("type2" or a prefix of "little-endian"), ASCII case ignored; -1 for anything else.
int parse_endian(const char* word);

// Reverses the bytes of each unit-byte unit of n bytes (unit 2 or 4).
void swap_units(unsigned char* p, std::size_t n, unsigned unit);

}  // namespace imgforge
