// Fuzzes fill's rectangles from INFO records through the INFO-stream driver
// (info_stream_fuzz.h): depths 1, 2, 4, 8 and 16, the field named by "fieldname_fwindow",
// and "outside".
// Seeds: seeds/fill_info, the field layouts of fill_test.cpp and crop's.
#include <cstddef>
#include <cstdint>

#include "info_stream_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return infofuzz::run({"fill", "fieldname_fwindow:s", {1, 2, 4, 8, 16}, true}, data, size);
}
