// The band runner: one band record per image from its descriptor, then one callback call
// for the single band that covers every request.
#include "i_utils.h"
#include "ipband.h"

extern "C" {

IPErrorCode ipRunBands(IPWState* state, const BandDescriptor* descriptors, void* cache,
                       intptr_t count, BandRecord* records, BandCallback callback,
                       void* userData) {
    if (!descriptors || !cache || !records || !callback) return IP_FAIL(state, IPW_NULL_POINTER);
    if (count < 0) return IP_FAIL(state, IPS_BAD_PARAMETER);
    for (intptr_t i = 0; i < count; ++i) {
        const BandDescriptor& d = descriptors[i];
        BandRecord& r = records[i];
        r.data = reinterpret_cast<void*>(d.bandData);
        r.firstBit = d.firstBit;
        r.widthBits = d.lastWidthBits;
        r.firstRow = d.firstRow;
        r.rows = d.bandRows;
        r.stride = d.stride;
    }
    const IPErrorCode rc = convpipe::ip::guarded_call<IPErrorCode>(
        IPS_CALLBACK_FAILED, [&] { return callback(state, records, 0, 0, userData); });
    if (rc != IPS_OK) return IP_FAIL(state, rc);
    return IPS_OK;
}

}  // extern "C"
