// twainapp's manager entry, installed as TWAIN_32.DLL in the machine's Windows folder: the
// module a data source loads to call back into its manager. It hands each call to the
// listener that twainapp set, in the same process.
#include "twain.h"

namespace {

using Listener = void (*)(const TW_IDENTITY* origin, const TW_IDENTITY* dest, TW_UINT32 dg, TW_UINT16 dat,
                          TW_UINT16 msg);
Listener listener = nullptr;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void TwainAppSetListener(Listener l) { listener = l; }

__attribute__((visibility("default"))) TW_UINT16 DSM_Entry(pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32 dg,
                                                           TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF) {
    if (listener != nullptr) listener(origin, dest, dg, dat, msg);
    const bool source_request = dg == DG_CONTROL && dat == DAT_NULL && (msg == MSG_XFERREADY || msg == MSG_CLOSEDSREQ);
    return source_request ? TW_UINT16(TWRC_SUCCESS) : TW_UINT16(TWRC_FAILURE);
}

}  // extern "C"
