// The info header of an analysis operation's records.
#include "toolkit/analysis/info_output.h"

#include <string>

#include "core/messages.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"

namespace imgforge::toolkit::analysis {

// Fills a new header held by a local owner and hands it to the caller only as the last step, so
// every earlier return leaves *made null.
int make_info_header(QEngState* st, const char* prefix, QEngInfoField* const* fields, std::uint32_t entries,
                     QEngHeaderStruct** made, msg manager_msg) {
    *made = nullptr;
    QEHdrMethods m{};
    if (QEHdrGetManager_Str("info", "1.0", &m) != 1)
        return fail(st, manager_msg, -1, "%sError getting header manager.", prefix);
    QEngHeaderStruct* h = nullptr;
    if (QEHdrCreateHeader(m, &h) != 1 || h == nullptr)
        return fail(st, msg::allocation, 0, "%sError creating header.", prefix);
    opkit::OwnedHeader owned;
    owned.reset(h);
    const std::uint32_t bytes = std::uint32_t(QEngGetInfoFieldsTotal(fields));
    h->type = QENG_HDR_TYPE_INFO;
    h->dims[0] = 1;
    // Zero entries leaves one dimension in use, so the 0 stored in dims[1] is not counted as a
    // dimension.
    h->dimCount = entries > 0 ? 2 : 1;
    h->dims[1] = entries;
    h->bytesPerLine[0] = bytes;
    h->minimumChunk = bytes;
    // Multiplying in 64 bits cannot wrap, and the factor 1 keeps room for one record when entries
    // is 0.
    const std::uint64_t all = std::uint64_t(bytes) * (entries > 0 ? entries : 1);
    // A total above 2^31 - 1 falls back to one record: 24 bytes times 100,000,000 entries is
    // 2,400,000,000, so the chunk becomes 24.
    h->preferredChunk = all <= 0x7fffffffu ? std::uint32_t(all) : bytes;
    if (QEngWriteInfoFieldsToHdr(h, fields) != 1)
        return fail(st, msg::allocation, 0, "%sError saving info field descriptions to header", prefix);
    *made = owned.release();
    return 1;
}

}  // namespace imgforge::toolkit::analysis
