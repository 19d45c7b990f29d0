/* Data-flow graphs of engine operations: node parameters, reference-counted data buffers,
 * pointer lists and the graph model.
 *
 * A graph (QFlow) joins engine operations (nodes, QFlowNode) by links from numbered output
 * ports to numbered input ports. Its root node, made on demand, stands for the graph
 * itself: the root's input ports are the graph's inputs, its output ports the graph's
 * outputs. Nodes may hold child nodes; a child's ports link to its siblings or to the inner
 * side of its parent's ports.
 *
 * Results: 0 success, 1 failure (the opposite of the engine's convention) unless a
 * function says otherwise; functions that return a record return null on failure. A graph
 * handle is accepted only while the graph lives, a node handle only while it is a node of
 * the graph it is passed with; anything else fails without effect. */
#ifndef QFLOW_H
#define QFLOW_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"
#include "qeng_desc.h"
#include "qeng_hdrmgr.h"
#include "qeng_io.h"
#include "qeng_platform.h"
#include "qeng_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Growable pointer arrays ---- */

/* Capacity is the smallest multiple of granularity (10) that holds count; the storage is
 * engine memory owned by whoever holds the array. */
typedef struct QFlowPtrArray {
    int capacity;
    int count;
    int granularity;
    void **items;
} QFlowPtrArray;

/* ---- Node parameters ---- */

/* One parameter: an owned name and an owned value text (engine memory). */
typedef struct QFParamPair {
    char *name;
    char *value;
} QFParamPair;

/* An ordered list of QFParamPair (names need not be unique). Zero-filled or after
 * QFParams_Init it is empty; QFParams_Cleanup frees what it holds. */
typedef struct QFParams {
    QFlowPtrArray pairs;
} QFParams;

/* Makes params an empty list (what it held is not freed). 0; 1 for null. */
IMGFORGE_API int QFParams_Init(QFParams *params);

/* Frees every pair and the storage and leaves the list empty. Null accepted. */
IMGFORGE_API void QFParams_Cleanup(QFParams *params);

/* Appends (name, text formatted printf-style from format). Texts up to 8191 bytes are
 * accepted. 0; 1 for a null list, name or format, a longer text or no memory (nothing is
 * added). */
IMGFORGE_API int QFParams_Add(QFParams *params, const char *name, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* Appends copies of name and value (a null value becomes ""). 0; 1 for a null list or
 * name or no memory (nothing is added). */
IMGFORGE_API int QFParams_AddFixed(QFParams *params, const char *name, const char *value);

/* Empties dst, then appends copies of every pair of src in order (a pair that cannot be
 * copied is skipped). dst and src may not be the same list. 0; 1 for null or equal lists. */
IMGFORGE_API int QFParams_Copy(QFParams *dst, const QFParams *src);

/* The pair at index (borrowed, valid until the list changes), or null out of range. */
IMGFORGE_API QFParamPair *QFParams_Get(const QFParams *params, int index);

/* The number of pairs; 0 for null. */
IMGFORGE_API int QFParams_GetCount(const QFParams *params);

/* Appends one pair per argument-vector entry given as the following words, ended by
 * QENG_ARGV_END: a specifier text ("name:codes"), its values and a null word. Values
 * become texts: i "%d", f "%f", s the text in double quotes, v "%p", wi "%d %d %d %d", wf
 * "%f %f %f %f", joined by single spaces (a flag gives ""); after "#" the code takes values
 * up to a null word. Returns 0; 1 for a null list, a specifier without ':', another code
 * letter (such as b, h or p), a missing null after an entry's values, or no memory. Pairs
 * appended before a failure stay. */
IMGFORGE_API int QFParams_AppendArgs(QFParams *params, ...);

/* QFParams_AppendArgs with the words given by pointer (ended by QENG_ARGV_END). */
IMGFORGE_API int QFParams_AppendArgsVa(QFParams *params, const QEngWord *words);

/* Diagnostic hooks; they have no effect. */
IMGFORGE_API void QFParams_Dump(const QFParams *params);
IMGFORGE_API void QFParams_DumpArgs(const QEngWord *argv);

/* ---- Reference-counted data buffers ---- */

typedef struct QFBufMgr QFBufMgr;
typedef struct QFBuf QFBuf;

/* Called once when the last reference to a buffer is dropped, before it is released;
 * runs outside the manager's lock. */
typedef void (*QFBufCallback)(void *user, QFBuf *buffer);

/* A buffer carrying one chunk and its memory. chunk.bufferRef names the buffer itself,
 * chunk.data the memory and chunk.capacity its size. The fields are the manager's; read
 * them, change only the chunk's data bytes, lines, bytes and flags. */
struct QFBuf {
    QFBufMgr *manager;
    QEngChunk chunk;
    void *block;        /* the buffer's own aligned memory; null for wrapped or size 0 */
    uint32_t alignment; /* as requested */
    int32_t foreign;    /* 1: the memory belongs to whoever wrapped it */
    QFBufCallback callback;
    void *callbackData;
    int32_t refCount;
};

/* Makes an empty manager into *mgr (null on failure). 0; 1 for null or no memory. */
IMGFORGE_API int QFBufMgr_New(QFBufMgr **mgr);

/* Frees every buffer the manager made or wrapped, in use or not (memory of wrapped
 * buffers is untouched), and the manager. Null accepted. */
IMGFORGE_API void QFBufMgr_Delete(QFBufMgr *mgr);

/* A buffer of at least size bytes whose memory is aligned to alignment (a power of two;
 * 0 means the engine's default), reference count 1, chunk flags QENG_CHUNK_MANAGED and
 * lines, bytes and frameWord 0. A released buffer is reused when its alignment and
 * capacity suffice and its capacity is at most 10 % above size.
 *   buf  out  the buffer, or null on failure
 * 0; 1 for null arguments, a negative size, a bad alignment or no memory. */
IMGFORGE_API int QFBufMgr_Alloc(QFBufMgr *mgr, int size, uint32_t alignment, QFBuf **buf);

/* A buffer around the memory of chunk, without copying (the memory stays the caller's and
 * must outlive the buffer). When chunk->bufferRef already names a live buffer of this
 * manager, that buffer is used and no reference is added. The chunk is copied into the
 * buffer's chunk, the capacity raised to the byte count and QENG_CHUNK_GRAPH_REF set.
 *   buf  out  the buffer, or null on failure
 * 0; 1 for null arguments or no memory. */
IMGFORGE_API int QFBufMgr_Wrap(QFBufMgr *mgr, const QEngChunk *chunk, uint32_t alignment,
                               QFBuf **buf);

/* A new buffer holding a copy of chunk's bytes (chunk->bytes of chunk->data), with its
 * flags masked with 3 and its frameWord, lines and bytes.
 *   buf  out  the buffer, or null on failure
 * 0; 1 for null arguments, negative bytes, bytes without data, or no memory. */
IMGFORGE_API int QFBufMgr_Dup(QFBufMgr *mgr, const QEngChunk *chunk, uint32_t alignment,
                              QFBuf **buf);

/* One more reference to buf (handed out as *out); marks the chunk QENG_CHUNK_GRAPH_REF.
 * 0; 1 for null arguments (*out null). */
IMGFORGE_API int QFBuf_NewRef(QFBuf *buf, QFBuf **out);

/* The reference count; 0 for null. */
IMGFORGE_API int QFBuf_GetRefCount(const QFBuf *buf);

/* QFBufMgr_Dup of the buffer's own chunk with its manager and alignment. */
IMGFORGE_API int QFBuf_Dup(QFBuf *buf, QFBuf **out);

/* Sets the release callback (null clears it). Null buf does nothing. */
IMGFORGE_API void QFBuf_SetCallback(QFBuf *buf, QFBufCallback callback, void *user);

/* Counts an overrun in the manager when the chunk holds more bytes than its capacity. */
IMGFORGE_API void QFBuf_Validate(QFBuf *buf);

/* Drops one reference; the last calls the release callback and releases the buffer (its
 * own memory goes back to the manager for reuse; a wrapped buffer's record is kept for the
 * next wrap). Null accepted. */
IMGFORGE_API void QFBuf_Done(QFBuf *buf);

/* ---- Doubly linked pointer lists ---- */

typedef struct QFListCell {
    struct QFListCell *next;
    struct QFListCell *prev;
    void *item;
} QFListCell;

/* count, head, tail and one spare cell kept for the next insertion. Zero-filled or after
 * _QFList_Init it is empty; _QFList_RemoveAll frees its cells. */
typedef struct QFList {
    int count;
    QFListCell *head;
    QFListCell *tail;
    QFListCell *spare;
} QFList;

/* Each returns 0, or 1 for a null list, a missing cell or item, or no memory. */
IMGFORGE_API int QFList_Init(QFList *list) __asm__("_QFList_Init");
/* Frees every cell and the spare. */
IMGFORGE_API int QFList_RemoveAll(QFList *list) __asm__("_QFList_RemoveAll");
IMGFORGE_API int QFList_AddHead(QFList *list, void *item) __asm__("_QFList_AddHead");
IMGFORGE_API int QFList_AddTail(QFList *list, void *item) __asm__("_QFList_AddTail");
/* item out (optional): the removed item; 1 for an empty list. */
IMGFORGE_API int QFList_RemoveHead(QFList *list, void **item) __asm__("_QFList_RemoveHead");
IMGFORGE_API int QFList_RemoveTail(QFList *list, void **item) __asm__("_QFList_RemoveTail");
/* cell: a cell of this list; before the head is add-head, after the tail add-tail. */
IMGFORGE_API int QFList_InsertBefore(QFList *list, QFListCell *cell, void *item)
    __asm__("_QFList_InsertBefore");
IMGFORGE_API int QFList_InsertAfter(QFList *list, QFListCell *cell, void *item)
    __asm__("_QFList_InsertAfter");
/* cell: a cell of this list (1 for one that is not). */
IMGFORGE_API int QFList_RemoveAt(QFList *list, QFListCell *cell) __asm__("_QFList_RemoveAt");
/* Iteration: start *cursor at list->head (list->tail for GetPrev). Stores the cell's item
 * and moves the cursor on; 1 at the end (a null cursor), with *item null. */
IMGFORGE_API int QFList_GetNext(const QFList *list, QFListCell **cursor, void **item)
    __asm__("_QFList_GetNext");
IMGFORGE_API int QFList_GetPrev(const QFList *list, QFListCell **cursor, void **item)
    __asm__("_QFList_GetPrev");
/* The first cell holding item, or the cell at index; null when absent. */
IMGFORGE_API QFListCell *QFList_Find(const QFList *list, const void *item)
    __asm__("_QFList_Find");
IMGFORGE_API QFListCell *QFList_FindIndex(const QFList *list, int index)
    __asm__("_QFList_FindIndex");
/* Removes the first cell holding item; 1 when absent. */
IMGFORGE_API int QFList_RemoveObj(QFList *list, const void *item) __asm__("_QFList_RemoveObj");

/* ---- The graph ---- */

typedef struct QFlow QFlow;
typedef struct QFlowNode QFlowNode;

#define QFLOW_MAGIC 0x20030423u
/* "QEng", first character in the most significant byte. */
#define QFLOW_NODE_TAG 0x51456E67u

/* Node states. */
#define QFLOW_NODE_IDLE 0
#define QFLOW_NODE_WAIT_INIT 1
#define QFLOW_NODE_INIT 2
#define QFLOW_NODE_RUNNING 3
#define QFLOW_NODE_FORWARDING 4
#define QFLOW_NODE_COMPLETE 5
#define QFLOW_NODE_FAILED 6

/* Node options. */
#define QFLOW_OPT_AUTOFORMAT 0x1

#define QFLOW_STATS_PORTS 16

typedef struct QFlowPortStats {
    uint32_t chunks;
    uint32_t bytes;
    uint32_t expectedBytes;
    uint32_t lines;
    uint32_t expectedLines;
    uint32_t pixels;
    uint32_t markedChunks; /* chunks carrying QENG_CHUNK_END_IMAGE */
} QFlowPortStats;

typedef struct QFlowPerfStats {
    uint32_t numInputs;
    QFlowPortStats inputs[QFLOW_STATS_PORTS];
    uint32_t numOutputs;
    QFlowPortStats outputs[QFLOW_STATS_PORTS];
    uint64_t initTime;    /* performance-counter counts */
    uint64_t processTime;
    uint64_t stepTime;
} QFlowPerfStats;

typedef struct QFlowNodeInfo {
    const char *name;            /* borrowed from the node */
    const char *operation;       /* borrowed; null for the root */
    const QFParams *params;      /* borrowed */
    int32_t state;               /* QFLOW_NODE_* */
    QEngState opState;           /* copy of the operation state's fields, or zeros */
} QFlowNodeInfo;

typedef void (*QFlowStateCallback)(void *user, uint32_t clock, QFlowNode *node, int state);
typedef void (*QFlowDataCallback)(void *user, uint32_t clock, QFlowNode *node,
                                  int direction, int port, uint32_t bytes,
                                  uint32_t expectedBytes, uint32_t lines,
                                  uint32_t expectedLines, uint32_t markedChunks);

/* Starts the engine (QEngineInit): 0 when it runs; 1 otherwise. */
IMGFORGE_API int QFlow_Init(void);
/* Ends the engine completely (QEngineAbsoluteEnd): 0 when it stopped; 1 otherwise. */
IMGFORGE_API int QFlow_Cleanup(void);

/* Makes an empty graph (no root yet, watchdog 60000 ms, its own buffer manager).
 *   graph  out  the graph, owned by the caller (free it with QFlow_Delete); null on failure
 * 0; 1 for null or no memory (nothing is left behind). */
IMGFORGE_API int QFlow_New(QFlow **graph);

/* Ends a run, empties the graph and frees it with all it owns. Stale or null handles are
 * ignored. */
IMGFORGE_API void QFlow_Delete(QFlow *graph);

/* Adds a node running the operation opName (non-empty) under parent (null: the root, made
 * on demand; else a node of this graph).
 *   name      optional: unique among parent's children, at most 255 bytes kept; null
 *             generates "<opName><counter>", skipping names in use
 *   params    optional, copied
 *   options   QFLOW_OPT_* bits
 *   client    kept for the caller, never interpreted
 *   node      out, optional: the new node (set whenever the node was added)
 *   nInputs   then nInputs pairs (QFlowNode *source, int sourcePort): source output port
 *             i links to input i of the new node (threshold 1); a null source is the root
 * The operation's descriptor is looked up by name; when it is missing, the graph's error
 * text says so and the node is added all the same. Returns 0; 1 when the node could not be
 * added (bad arguments, name in use, no memory: nothing changes) or a pair could not be
 * linked (the node stays). */
IMGFORGE_API int QFlow_DAGAddQEngEx(QFlow *graph, QFlowNode *parent, const char *name,
                                    const char *opName, const QFParams *params,
                                    uint32_t options, intptr_t client, QFlowNode **node,
                                    int nInputs, ...);

/* QFlow_DAGAddQEngEx with parent null and options 0. */
IMGFORGE_API int QFlow_DAGAddQEng(QFlow *graph, const char *name, const char *opName,
                                  const QFParams *params, intptr_t client, QFlowNode **node,
                                  int nInputs, ...);

/* Links output port srcPort of src to input port dstPort of dst (null: the root). Allowed:
 * siblings (the root with itself: graph input to graph output); a parent's input port (its
 * inner side) to a child's input; a child's output to its parent's output port (inner
 * side); a node's input port to its own output port (a pass-through). A destination port
 * that already has a source is refused. threshold: queue length at which the destination
 * counts as full (0xFFFFFFFF never); threadBreak: the destination starts a new worker.
 * 0; 1 for bad handles, a negative port, a shape not allowed, an input already linked, or
 * no memory (ends made before the failure stay). */
IMGFORGE_API int QFlow_DAGAddLink(QFlow *graph, QFlowNode *src, int srcPort, QFlowNode *dst,
                                  int dstPort, uint32_t threshold, int threadBreak);

/* Removes the links of one port of node (null: the root), an input when isInput is
 * non-zero; ends left unconnected are removed, and the node's port count shrinks to its
 * highest linked port + 1. 0; 1 for bad handles, an unlinked port, or while the graph runs. */
IMGFORGE_API int QFlow_DAGDeleteLink(QFlow *graph, QFlowNode *node, int port, int isInput);

/* Deletes node (not the root) with its children and links. 0; 1 for bad handles or while
 * the graph runs (nothing changes). */
IMGFORGE_API int QFlow_DAGDeleteQEng(QFlow *graph, QFlowNode *node);

/* Deletes every node (the root included) and link. 0; 1 for a bad graph or while it
 * runs. */
IMGFORGE_API int QFlow_DAGEmpty(QFlow *graph);

/* The root node (made on demand; borrowed), or null for a bad graph or no memory. */
IMGFORGE_API QFlowNode *QFlow_DAGGetRootInst(QFlow *graph);

/* The first child of the root (QFlow_DAGGetQEngInst) or of parent (null: the root) named
 * exactly name; null when absent, for a null or empty name or bad handles. */
IMGFORGE_API QFlowNode *QFlow_DAGGetQEngInst(QFlow *graph, const char *name);
IMGFORGE_API QFlowNode *QFlow_DAGGetQEngInstEx(QFlow *graph, QFlowNode *parent,
                                               const char *name);

/* Renames node to a non-empty name that no sibling bears (its own name: no change).
 * 0; 1 otherwise. */
IMGFORGE_API int QFlow_DAGRename(QFlow *graph, QFlowNode *node, const char *name);

/* Replaces node's parameters by a copy of params (null: none). 0; 1 for bad handles or no
 * memory (the old parameters stay). */
IMGFORGE_API int QFlow_DAGSetParams(QFlow *graph, QFlowNode *node, const QFParams *params);

/* Store or read the caller's value of a node. 0; 1 for bad handles or a null out. */
IMGFORGE_API int QFlow_DAGSetClientData(QFlow *graph, QFlowNode *node, intptr_t value);
IMGFORGE_API int QFlow_DAGGetClientData(QFlow *graph, QFlowNode *node, intptr_t *value);

/* Fills *info (see QFlowNodeInfo; valid while the node is unchanged). 0; 1 for bad handles
 * or a null out. */
IMGFORGE_API int QFlow_DAGGetQEngInfo(QFlow *graph, QFlowNode *node, QFlowNodeInfo *info);

/* Copies the node's statistics. 0; 1 for bad handles or a null out. */
IMGFORGE_API int QFlow_DAGGetQEngPerfStats(QFlow *graph, QFlowNode *node,
                                           QFlowPerfStats *stats);

/* Store the event callbacks for the next run. 0; 1 for a bad graph. */
IMGFORGE_API int QFlow_DAGSetStateEventCallback(QFlow *graph, QFlowStateCallback callback,
                                                void *user);
IMGFORGE_API int QFlow_DAGSetDataEventCallback(QFlow *graph, QFlowDataCallback callback,
                                               void *user);

/* Name a linked port of node (null: the root); null clears. A name that another port of
 * the same direction bears is refused. 0; 1 for bad handles, an unlinked port, a name in
 * use or no memory. */
IMGFORGE_API int QFlow_DAGSetInputName(QFlow *graph, QFlowNode *node, int port,
                                       const char *name);
IMGFORGE_API int QFlow_DAGSetOutputName(QFlow *graph, QFlowNode *node, int port,
                                        const char *name);

/* The lowest port of that direction named name. 0; 1 when absent, for a null or empty
 * name, a null out or bad handles. */
IMGFORGE_API int QFlow_DAGFindInput(QFlow *graph, QFlowNode *node, int *port,
                                    const char *name);
IMGFORGE_API int QFlow_DAGFindOutput(QFlow *graph, QFlowNode *node, int *port,
                                     const char *name);

/* Describes the graph as an operation: desc (from QEngAllocFuncDesc) gets one argument
 * specifier per name that the nodes' parameters reference ("n:i", "x:iiii", "names:#s",
 * a flag "f:"), and the graph's input and output counts. 0; 1 for bad arguments, a name
 * referenced with two types, a bad literal, or no memory (desc unchanged). */
IMGFORGE_API int QFlow_DAGGetFuncDesc(QFlow *graph, QEngFuncDesc *desc);

/* ---- Running a graph ----
 *
 * Run modes: 0 inline (the caller's thread steps the nodes inside the wait functions and
 * QFlow_PipeProcess; events are delivered at once); 1 a scheduler thread and one worker
 * thread holding every node; 2 and above one worker thread per source node and per
 * thread-break link, plus an event thread. Run state: 0 idle, 1 running, 2 paused. */

#define QFLOW_RUN_INLINE 0u
#define QFLOW_RUN_ONE_WORKER 1u
#define QFLOW_RUN_SPLIT 0xFFFFFFFFu

/* QFlowPipeStatus bits. */
#define QFLOW_STATUS_FAILED 0x1       /* a node is in state 6 */
#define QFLOW_STATUS_COMPLETE 0x2     /* every node complete and every root port complete */
#define QFLOW_STATUS_RUNNING 0x4      /* every node in states 1 to 4 */
#define QFLOW_STATUS_WATCHDOG 0x8     /* the watchdog expired */

#define QFLOW_WAIT_FOREVER 0xFFFFFFFFu

/* Results of the run and port functions: 0 success, 1 failure, 2 time-out. */

/* Starts a run.
 *   mode       QFLOW_RUN_INLINE, QFLOW_RUN_ONE_WORKER, or 2 and above (compared unsigned)
 *   argv       optional argument vector (ended by QENG_ARGV_END): copied; its entries are
 *              the scope of the top-level nodes' parameter references ("%name")
 *   traceName  optional: the trace file "<traceName>.aat" is written during the run (a
 *              line with the performance-counter counts per millisecond, then lines
 *              "text,microseconds,value")
 * Every node is taken into the run (idle nodes go to state 1). Returns 0, the run state is
 * then 1; 1 for a bad graph, a run state other than 0, a graph without nodes, a trace file
 * that cannot be opened, an argument vector that cannot be stored (mixed types in an
 * entry, an "h" value, no memory), a thread that cannot be made, or nodes that no source
 * and no thread-break link reaches (the graph's error text says so). After a failure
 * nothing of the run is left: no thread, no trace stream, run state 0. */
IMGFORGE_API int QFlow_PipeRun(QFlow *graph, uint32_t mode, const QEngWord *argv,
                               const char *traceName);
/* Mode 0: one scheduling sweep in the caller's thread (one step with singleStep non-zero;
 * with no node ready it waits up to the watchdog time-out, then checks the watchdog).
 * Returns the sweep's result: 0, or 1 when a step failed; other modes: 0. 1 unless the
 * run state is 1. */
IMGFORGE_API int QFlow_PipeProcess(QFlow *graph, int singleStep);
/* Stops the scheduler and every thread of the run; nodes keep their states, queues and
 * operations (run state 1 -> 2). 0; 1 unless the run state is 1. */
IMGFORGE_API int QFlow_PipePause(QFlow *graph);
/* Starts the scheduler again, distributing the nodes anew (run state 2 -> 1). 0; 1 unless
 * the run state is 2, or when the start fails (the run stays paused, no thread running). */
IMGFORGE_API int QFlow_PipeContinue(QFlow *graph);
/* Stops the scheduler, ends every node (their end messages go to the error text), frees
 * the run arguments, delivers the pending events and closes the trace file; run state 0.
 * 0, also when there is no run; 1 for a bad graph. */
IMGFORGE_API int QFlow_PipeCleanup(QFlow *graph);
/* QFLOW_STATUS_* bits into *status (0 on failure). 0; 1 for a bad graph, a null status
 * or a graph without nodes. */
IMGFORGE_API int QFlow_PipeGetStatus(QFlow *graph, uint32_t *status);
/* The status masked with COMPLETE, RUNNING or FAILED into *value (0 on failure); results
 * as QFlow_PipeGetStatus. */
IMGFORGE_API int QFlow_PipeAllComplete(QFlow *graph, uint32_t *value);
IMGFORGE_API int QFlow_PipeAllRunning(QFlow *graph, uint32_t *value);
IMGFORGE_API int QFlow_PipeErrorDetected(QFlow *graph, uint32_t *value);
/* Registers an event (borrowed: the caller keeps it and removes it before freeing it)
 * that is set on every node state change and on watchdog expiry; registering it again
 * changes nothing. 0; 1 for a bad graph or a null event. Removing: 0; 1 for a bad graph
 * or an event not registered. */
IMGFORGE_API int QFlow_PipeAddEvent(QFlow *graph, QEngEvent event);
IMGFORGE_API int QFlow_PipeRemoveEvent(QFlow *graph, QEngEvent event);
/* Watchdog time-out in milliseconds (QFLOW_WAIT_FOREVER: never expires; default 60000):
 * the watchdog expires when a worker found no ready node for that long since the last
 * step. Threaded workers take a new value at their next wait. The reset clears the
 * expired flag and restarts the time. 0; 1 for a bad graph. */
IMGFORGE_API int QFlow_PipeSetWDTimeout(QFlow *graph, uint32_t milliseconds);
IMGFORGE_API int QFlow_PipeResetWD(QFlow *graph);
/* Hands the collected error text (messages joined by ", ") to the caller and clears it
 * in the graph.
 *   text  out  a new text owned by the caller (free it with qeng_internal_free), or null
 *              when there is none
 * 0; 1 for a bad graph, a null text, or no memory (the text stays in the graph). */
IMGFORGE_API int QFlow_PipeGetErrorMsg(QFlow *graph, char **text);
/* The wait functions need run state 1 and wait at most timeout ms (QFLOW_WAIT_FOREVER: no
 * limit). In mode 0 they step the graph themselves, one sweep at a time, so a failing
 * step ends them with 1 and a time-out of 0 only looks. Results: 0 reached; 1 a bad graph
 * or node, a run state other than 1, a stopped scheduler or a failed step (mode 0);
 * 2 time-out, with the outputs of the last look written. */
/* Waits until node is in state 1. */
IMGFORGE_API int QFlow_PipeWaitForInit(QFlow *graph, QFlowNode *node, uint32_t timeout);
/* Waits until status bit FAILED or COMPLETE; complete and failed (optional) get those
 * bits. */
IMGFORGE_API int QFlow_PipeWaitForComplete(QFlow *graph, uint32_t timeout, uint32_t *complete,
                                           uint32_t *failed);
/* Waits until status bit FAILED, COMPLETE or WATCHDOG; *status (optional) gets the
 * status. */
IMGFORGE_API int QFlow_PipeWaitFor(QFlow *graph, uint32_t timeout, uint32_t *status);

/* Adds a top-level node running opName with options, its parameters built from the
 * argument-vector entries that follow (as QFParams_AppendArgs, ended by QENG_ARGV_END),
 * then (QFlowNode *source, int port) pairs ended by a null source (use the root for the
 * graph's own inputs): pair i feeds input i (threshold 1, no thread break). name as
 * QFlow_DAGAddQEngEx (null generates one). The node (borrowed from the graph), or null
 * for a bad graph, a bad entry, a name in use, no memory or a pair that cannot be linked
 * (a node already added then stays in the graph). */
IMGFORGE_API QFlowNode *QFAddQEngine(QFlow *graph, const char *name, const char *opName,
                                     uint32_t options, ...);
/* Runs the graph to its end in split mode (QFlow_PipeRun without arguments or trace, then
 * QFlow_PipeWaitFor without limit) and cleans the run up.
 *   text  out, optional: the error text as QFlow_PipeGetErrorMsg gives it
 * 0 when every node completed; 1 when the start or the wait failed (a wait failure leaves
 * the run for QFlow_PipeCleanup), a node failed or the watchdog expired. */
IMGFORGE_API int QFExecute(QFlow *graph, char **text);

/* ---- The graph's own ports (the root's) ----
 *
 * Headers sent are copied with their copy method; headers received are copies the caller
 * frees with their free method. Chunks sent are copied; a received chunk's data is an
 * aligned engine allocation the caller frees with qeng_internal_aligned_free; a peeked
 * chunk is borrowed until the next receive of that port or the clean-up. */

/* Input status bits. */
#define QFLOW_PORT_HEADER_SENT 0x8
#define QFLOW_PORT_ROOM 0x4
/* Output status bits. */
#define QFLOW_PORT_HEADER_WAITING 0x8
#define QFLOW_PORT_EMPTY 0x1

/* Every port function below takes the graph's run lock and then its root's lock, so it may
 * be called while worker threads run the graph. A graph that is not alive or has no root
 * yet (the ports never make one) gives 1. A port is linked when something inside the graph
 * was linked from that graph input (to that graph output); counts are the highest linked
 * port + 1, and an unlinked port below that count gives 1 like a port out of range. */

/* The number of graph input (output) ports into *count. 0; 1 for a null count. */
IMGFORGE_API int QFlow_PortGetInputCount(QFlow *graph, int *count);
IMGFORGE_API int QFlow_PortGetOutputCount(QFlow *graph, int *count);

/* Sends the stream header of input port (once). The port keeps a copy made by the
 * header's copy method (freed at the run's clean-up) and passes it to every consumer;
 * header stays the caller's. The root becomes forwarding (QFLOW_NODE_FORWARDING) once
 * every input port has its header; before that an idle root waits for init. 0; 1 for a
 * null header, a header without a copy method or whose copy fails, a graph in error, an
 * unlinked port or one whose header was sent already. */
IMGFORGE_API int QFlow_PortSendHeader(QFlow *graph, int port, QEngHeaderStruct *header);

/* Sends one chunk into input port: its bytes, line count, frameWord and the flags
 * QENG_CHUNK_LAST and QENG_CHUNK_MANAGED are copied into a graph buffer aligned as the
 * port's header says (by default when that is not a power of two), and delivered to every consumer by reference (QENG_CHUNK_END_IMAGE
 * and other flags are not carried). chunk and its data stay the caller's. Queue thresholds
 * are not looked at: pace by QFLOW_PORT_ROOM or the input event. 0; 1 for a null chunk,
 * negative bytes or bytes without data, a graph in error, an unlinked port, a port whose
 * header was not sent, or no memory (nothing is sent). */
IMGFORGE_API int QFlow_PortSend(QFlow *graph, int port, const QEngChunk *chunk);

/* The input status bits into *status: QFLOW_PORT_HEADER_SENT, and QFLOW_PORT_ROOM when
 * some consumer holds fewer chunks than its threshold. Readable in error too. 0; 1 for a
 * null status or an unlinked port. */
IMGFORGE_API int QFlow_PortGetInputStatus(QFlow *graph, int port, uint32_t *status);

/* Stores event (null clears) for input port: it is signalled when a consumer takes a
 * chunk from a queue that was at its threshold. The caller keeps the event and clears it
 * before freeing it. 0; 1 for a port that was never linked. */
IMGFORGE_API int QFlow_PortSetInputEvent(QFlow *graph, int port, QEngEvent event);

/* A copy of the header that arrived at output port, made by its copy method.
 *   header  out  the copy, owned by the caller (free it with its free method); null on
 *                failure
 * 0; 1 for a null header, a graph in error, a port never linked, no header yet, or a
 * header that cannot be copied. */
IMGFORGE_API int QFlow_PortRecvHeader(QFlow *graph, int port, QEngHeaderStruct **header);

/* Takes the oldest chunk waiting at output port. With chunk, it is filled first: data a
 * new allocation aligned as the graph's buffer was (the caller frees it with
 * qeng_internal_aligned_free), or null for 0 bytes; capacity and bytes the byte count;
 * lines and frameWord; flags masked with QENG_CHUNK_LAST | QENG_CHUNK_END_IMAGE; every
 * other field 0. A null chunk drops it unread. 0; 1 for a graph in error, an unlinked
 * port, no chunk waiting, or no memory for the copy (the chunk stays waiting and *chunk
 * is untouched). */
IMGFORGE_API int QFlow_PortRecv(QFlow *graph, int port, QEngChunk *chunk);

/* Describes the oldest chunk waiting at output port without taking it: data (borrowed:
 * valid until the next QFlow_PortRecv of that port or the clean-up), lines, bytes,
 * capacity, frameWord and flags masked as QFlow_PortRecv does; every other field 0. 0; 1
 * for a null chunk, a graph in error, an unlinked port or no chunk waiting. */
IMGFORGE_API int QFlow_PortPeek(QFlow *graph, int port, QEngChunk *chunk);

/* The output status bits into *status: QFLOW_PORT_HEADER_WAITING once a header has
 * arrived, QFLOW_PORT_EMPTY while no chunk waits. Readable in error too. 0; 1 for a null
 * status or an unlinked port. */
IMGFORGE_API int QFlow_PortGetOutputStatus(QFlow *graph, int port, uint32_t *status);

/* Stores event (null clears) for output port: it is signalled when a header arrives and
 * when a chunk arrives at its empty queue. Ownership as QFlow_PortSetInputEvent. 0; 1 for
 * a port that was never linked. */
IMGFORGE_API int QFlow_PortSetOutputEvent(QFlow *graph, int port, QEngEvent event);

/* Puts the graph into error while it runs (run state 1): the root fails (status
 * QFLOW_STATUS_FAILED) and every later header, chunk, peek and receive call fails. One
 * function under two names. 0; 1 when the graph is not running. */
IMGFORGE_API int QFlow_PortSetInputError(QFlow *graph);
IMGFORGE_API int QFlow_PortSetOutputError(QFlow *graph);

/* ---- Graph files ----
 *
 * A graph's design as XML: the arguments its parameters reference, its top-level nodes
 * (name, operation, automatic formatting, parameters), the links among them and the
 * graph's ports (thresholds, thread breaks) and the names of the linked ports. Nested
 * nodes and the run state are not part of it. The standard form has one attribute per
 * field; the compact form packs fields into texts (names in Base64, numbers in hex) and
 * names nodes by serial. Messages of a failed load are printed through QEngError. */

/* QFlow_DAGSaveEx with flags 0. */
IMGFORGE_API int QFlow_DAGSave(QFlow *graph, QEngIO *out);

/* Writes the graph to out (under its run lock): an XML declaration, "<!DOCTYPE DAG>", a
 * notice comment with the year, then the "DAG" element, indented; the stream is flushed.
 *   flags  bit 0: the compact form; else the standard form
 * Names and operation names are cut to 255 bytes, parameter names to 255 and values to
 * 1023. A graph whose root alone was made saves without nodes. 0; 1 for a bad graph, a
 * null stream, a graph without nodes (not even a root), parameters that cannot be
 * described, a failed first write or no memory (what was written stays written). */
IMGFORGE_API int QFlow_DAGSaveEx(QFlow *graph, QEngIO *out, uint32_t flags);

/* Empties the graph, then builds the graph text describes (a document element with
 * "FORMAT" absent, "STANDARD" or "COMPACT", in any case). The node counter ends past every
 * serial a compact text gives; a compact node repeating a serial, or the root's, is
 * malformed. 0; 1 for a bad graph, a null text, a graph that runs, an emptying that fails,
 * a text that does not parse, another FORMAT, or the first element that cannot be added
 * (its message printed; what was added before it stays). */
IMGFORGE_API int QFlow_DAGLoad(QFlow *graph, const char *text);

/* ---- Owned-block lists ---- */

/* One node of a list of owned blocks, newest first: the smart-object head (no copy
 * method; free is QFBlockListFree), one block of engine memory, the next node. */
typedef struct QFBlockList {
    QEngSmartObject head;
    void *block;
    struct QFBlockList *next;
} QFBlockList;

/* Frees the node's block, then the next node through that node's own free method, then the
 * node itself (engine memory). Takes the node as its head, so it serves as the free method
 * of every node. Null does nothing. */
IMGFORGE_API void QFBlockListFree(QEngSmartObject *node);

#ifdef __cplusplus
}
#endif

#endif
