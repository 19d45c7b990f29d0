// Fuzzes the text decoders, run by name as a pipeline runs them, in any chunking. The first byte picks the
// encoding on the header's stack (bits 0-1: 0 Ascii85, 1 Base64, 2 Base16, 3 Base32, which
// is refused) and whether a raster lies below it (bit 2: a raster of the second byte + 1
// lines of 16 bytes, else coded bytes); the third byte is the size of the pieces the text
// is fed in (1 to 256); the rest is the text.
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
    static const int codes[] = {QENG_COMP_ASCII85, QENG_COMP_BASE64, QENG_COMP_BASE16, QENG_COMP_BASE32};
    const int code = codes[data[0] & 3];
    const bool to_raster = (data[0] & 4) != 0;
    const unsigned lines = data[1] + 1u;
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
    raw.dims[0] = 16;
    raw.dims[1] = lines;
    if (QEngHeaderFillInBytes(rh) < 0) return 0;
    std::vector<fuzzfeed::Coding> codings;
    if (!to_raster) codings.push_back({QENG_COMP_DEFLATE});
    codings.push_back({code});
    fuzzfeed::CodedFeed how;
    how.feed_empty = true;        // an empty text still ends
    how.output_in_bytes = true;   // the text's length bounds the output
    how.drain_after_failure = false;
    fuzzfeed::decode_coded(code == QENG_COMP_ASCII85 ? "ascii85" : "asciiarmor", rh, codings, data, size, step, how);
    return 0;
}
