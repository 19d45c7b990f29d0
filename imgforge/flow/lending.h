// Lending a caller's chunk to an inline graph instead of copying it in, and holding the
// graph's run for the length of a call, for the composite shape
// (core/shapes/shape_composite.cpp).
//
// QFlow_PortSend copies every chunk because the caller may reuse its memory once its call
// returns. An inline graph does all its work inside the caller's call, so the copy is
// needed only for what the graph still holds when the call ends: a chunk queued at a port,
// or taken by a node that could not run yet. A lent chunk travels in a graph buffer that
// shows the caller's memory and holds memory of its own in reserve; at the end of the
// call whatever still shows the lent memory is moved onto a copy in the reserve, so no
// allocation can fail there. A lent chunk carries no QENG_CHUNK_MANAGED: by the shapes'
// ownership rule no node keeps it past its own call, it copies what it needs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qeng_platform.h"
#include "qflow.h"

namespace imgforge::flow {

// Holds an inline graph's run for one call of the composite shape. Its run lock is
// recursive, and every port call, wait and sweep inside the call takes it: held here, each
// of those takes is a count on this thread instead of an atomic exchange (about eight a
// call). While held, the port calls of the call use the root found here, without the
// structure lock or the look for a live graph. Only an inline run is held: a threaded wait
// must let the lock go while it sleeps. Holds nothing for a graph that is not alive or not
// running inline. Holds nest (a composite inside a composite's graph).
class InlineCall {
public:
    explicit InlineCall(QFlow* graph);
    ~InlineCall();
    InlineCall(const InlineCall&) = delete;
    InlineCall& operator=(const InlineCall&) = delete;

private:
    QEngCriticalSection lock_ = nullptr;
    const QFlow* outer_graph_ = nullptr;  // the hold this one nests in
    QFlowNode* outer_root_ = nullptr;
};

struct Loan {
    QFBuf* buffer = nullptr;  // null: nothing lent (the chunk was copied or not sent)
    unsigned char* lent = nullptr;
    int lent_bytes = 0;
    unsigned char* own = nullptr;  // the buffer's own memory, kept for the copy
    int own_capacity = 0;
};

// QFlow_PortSend, except that the chunk is lent where that is safe, with loans[earlier]
// recording it (cleared when it was copied): chunks with bytes, not managed, aligned as
// the copy would be, and not overlapping any of loans[0 .. earlier - 1]. The graph must
// run inline. Results as QFlow_PortSend's.
int lend_chunk(QFlow* graph, int port, const QEngChunk* chunk, Loan* loans, std::size_t earlier);

// QFlow_PortGetOutputStatus, and when a chunk waits and chunk is given, that chunk as
// QFlow_PortPeek shows it, taken off the port in the same hold of the locks: the composite
// shape looks at every output after each run and hands the chunk out where it lies. The
// buffer stays alive in *held (null when nothing was taken) until release_output. 0; 1
// when the status cannot be had (nothing is set), 2 when the take fails (the status is set).
int take_output(QFlow* graph, int port, std::uint32_t* status, QEngChunk* chunk, QFBuf** held);

// Lets go of a buffer that take_output held, unless its graph is gone and took its buffers
// with it.
void release_output(QFlow* graph, QFBuf* held);

// Ends the loans before the caller's call returns: every graph buffer and node input record
// still showing lent memory shows the reserved copy instead, then the loans' references go.
// The loans are cleared. Cannot fail.
void end_loans(QFlow* graph, Loan* loans, std::size_t count);

}  // namespace imgforge::flow
