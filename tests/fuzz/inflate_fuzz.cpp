// Fuzzes inflating through the deflate operation, run by name as a pipeline runs it. The
// first byte picks the raster width (1 to 256 bytes a line), the second the line count (1 to
// 64) and the third the size of the pieces the coded bytes are fed in (1 to 256); the rest
// is the zlib stream. The header's line count bounds the output.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qeng_argv.h"
#include "qeng_compdata.h"
#include "qeng_desc.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_state.h"
#include "qeng_types.h"

#include "fuzz_engine.h"
#include "fuzz_reach.h"
#include "op_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t max_input = 1 << 16;
    if (size < 3 || size > max_input) return 0;
    if (!fuzzengine::ready()) return 0;
    const unsigned width = data[0] + 1u, lines = data[1] % 64 + 1u;
    const std::size_t step = data[2] + 1u;
    data += 3;
    size -= 3;

    QEngGenericHeader raw{};
    auto* rh = reinterpret_cast<QEngHeaderStruct*>(&raw);
    QEngInitGenericHeader(rh);
    raw.type = QENG_HDR_TYPE_INTERNAL;
    raw.imageParts = 1;
    raw.bitsPerSample[0] = 8;
    raw.dimCount = 2;
    raw.dims[0] = width;
    raw.dims[1] = lines;
    if (QEngHeaderFillInBytes(rh) < 0) return 0;
    fuzzfeed::decode_coded("deflate", rh, {{QENG_COMP_DEFLATE}}, data, size, step);
    return 0;
}
