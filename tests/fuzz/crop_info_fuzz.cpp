// Fuzzes crop's Info mode through the INFO-stream driver (info_stream_fuzz.h): depths 1,
// 8 and 16, the field named by "fieldname".
// Seeds: seeds/crop_info, the field layouts of crop_test.cpp and a short record.
#include <cstddef>
#include <cstdint>

#include "info_stream_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return infofuzz::run({"crop", "fieldname:s", {1, 8, 16}}, data, size);
}
