// The token-compression handle: sections of bilevel pages coded through the token
// document, the token-dictionary document and the output record.
#include "jbt_api.h"

namespace {
constexpr JbtResult kInternal = 10003;
}  // namespace

extern "C" {

JbtResult JbtApi_init(JbtApiHandle**, const JbtAllocOps*, const JbtPoolOps*, const JbtApiParams*,
                      const JbtMatchOptions*, const JbtTdcOptions*, const JbtTdcExtraOptions*) {
    return kInternal;
}
JbtResult JbtApi_startSection(JbtApiHandle*) { return kInternal; }
JbtResult JbtApi_addMonoPage(JbtApiHandle*, const JbtPageDesc*, uint8_t*) { return kInternal; }
JbtResult JbtApi_endSection(JbtApiHandle*, uint8_t) { return kInternal; }
JbtResult JbtApi_getDict(JbtApiHandle*, int, JbtApiBlock*) { return kInternal; }
JbtResult JbtApi_endSectionGetDict(JbtApiHandle*, uint8_t, JbtApiBlock*) { return kInternal; }
JbtResult JbtApi_getNextPosBlock(JbtApiHandle*, JbtApiBlock*) { return kInternal; }
JbtResult JbtApi_cleanSection(JbtApiHandle*) { return kInternal; }
JbtResult JbtApi_close(JbtApiHandle*) { return kInternal; }
int isInJbig2Section(const JbtApiHandle* handle) {
    return handle ? *reinterpret_cast<const uint8_t*>(handle) : 0;
}

}  // extern "C"
