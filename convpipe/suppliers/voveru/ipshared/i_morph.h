// Private to the morphology kernels: what the block drivers need to know of a record.
#pragma once

#include <cstddef>
#include <cstdint>

namespace convpipe::ip {

// The 32-bit slots of work area a kernel record uses for a band of `rows` output rows.
std::size_t morph_work_slots(const void* record, int32_t rows);

}  // namespace convpipe::ip
