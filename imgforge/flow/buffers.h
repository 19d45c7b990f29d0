// The buffer manager's record, for the graph family and its tests.
#pragma once

#include <cstdint>

#include "flow/lending.h"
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

// A buffer of the manager's own memory (the reserve, recorded in loan) that shows chunk's
// memory instead, as QFBufMgr_Dup would show its copy (flags masked with
// QENG_CHUNK_LAST), with two references: the caller's and the loan's. 0; 1 for no memory.
int lend_buffer(QFBufMgr* mgr, const QEngChunk& chunk, std::uint32_t alignment, Loan& loan);

// Ends a loan: when only the loan's reference is left the buffer goes back with its own
// memory; else the lent bytes are copied into the reserve and every buffer of the manager
// that shows lent memory shows the same place in the copy. True in that case.
bool end_loan(QFBufMgr* mgr, Loan& loan);

}  // namespace imgforge::flow
