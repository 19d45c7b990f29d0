// The buffer manager's record, for the graph family and its tests.
#pragma once

#include <cstdint>

#include "qeng_platform.h"
#include "qflow.h"

struct QFBufMgr {
    QEngCriticalSection lock;  // guards the lists, the overrun count and every reference
    QFList free_buffers;       // released buffers with memory of their own, smallest first
    QFList used_buffers;       // handed out, not yet released
    QFList spare_records;      // records of released wrapped buffers, kept for reuse
    std::uint32_t overruns;    // buffers found holding more bytes than their capacity
};

namespace imgforge::flow {

// QFBufMgr_Wrap, and with a callback, set on the record under the same hold of the
// manager's lock as QFBuf_SetCallback would set it.
int wrap_buffer(QFBufMgr* mgr, const QEngChunk* chunk, std::uint32_t alignment, QFBufCallback callback,
                void* user, QFBuf** buf);

}  // namespace imgforge::flow
