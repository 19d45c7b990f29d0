// The library's entry and its attach and detach: the source's record lives while the
// library is loaded.
#include "twainsource.h"

namespace {

__attribute__((constructor)) void attach_library() { twainsrc::Attach(); }
__attribute__((destructor)) void detach_library() { twainsrc::Detach(); }

}  // namespace

extern "C" __attribute__((visibility("default"))) TW_UINT16 DS_Entry(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat,
                                                                     TW_UINT16 msg, TW_MEMREF data) {
    return twainsrc::Dispatch(origin, dg, dat, msg, data);
}
