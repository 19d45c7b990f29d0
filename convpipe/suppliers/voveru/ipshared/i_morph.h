// Private to the morphology kernels: what the block drivers need to know of a record.
#pragma once

#include <cstddef>
#include <cstdint>

namespace convpipe::ip {

// The 32-bit slots of work area a kernel record uses for a band of `rows` output rows.
std::size_t morph_work_slots(const void* record, int32_t rows);

// The 32-bit slots of work area morph_run_rows uses for rows of `words` words.
std::size_t morph_row_work_slots(const void* record, int32_t words);

// The record run over whole rows: the result of ipMorphRunKernel for each of the `words`
// strips, rows 0 .. rows - 1, where src and dst point at row 0's first image word. Each
// source row's run words are made once for the whole row (plain loops over the words),
// and the kept H rows of them sit in a ring in work.
void morph_run_rows(const void* record, const uint32_t* src, uint32_t* dst, intptr_t srcStride,
                    intptr_t dstStride, int32_t words, int32_t rows, uint32_t* work);

}  // namespace convpipe::ip
