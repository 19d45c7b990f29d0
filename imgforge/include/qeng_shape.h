/* Operation shapes: ready-made process models that image operations are written on.
 *
 * An operation's init point makes its state with QEBase_New, sets its hooks, work callback
 * and own fields, builds its output header structures, and ends by calling one shape
 * function (QEBase_SISO and the others). The shape installs the state's process and end
 * callbacks and keeps all chunk bookkeeping: every input chunk passed in becomes a claim,
 * output buffers are claims too, and at the end of each process call input that is no
 * longer needed is released and at most one output chunk per output is emitted.
 *
 * Ownership: input chunk records and their data stay the caller's and are valid only during
 * one process call; what the shape still needs afterwards it copies, or, for a chunk with
 * QENG_CHUNK_MANAGED, keeps by moving the record into the state's chunk queue (and marks it
 * QENG_CHUNK_RELEASED there when done; the caller then frees the buffer). An emitted output
 * chunk belongs to the shape and stays valid until the next process or end call. Output
 * header structures passed to a shape stay the operation's (QEBase_NOP excepted).
 *
 * Process results: 1 done (an output chunk set or not), 2 a callback asked for it, 0 failure
 * (message set with code 0), or another value a callback returned (such as -1). */
#ifndef QENG_SHAPE_H
#define QENG_SHAPE_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"
#include "qeng_queue.h"
#include "qeng_types.h"
#include "qflow.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QEBase QEBase;

/* Stream status values. */
#define QEBASE_STATUS_NO_HEADER 0
#define QEBASE_STATUS_OPEN 1
#define QEBASE_STATUS_IN_IMAGE 2
#define QEBASE_STATUS_IMAGE_ENDED 4
#define QEBASE_STATUS_STREAM_ENDED 5

/* One claim on a chunk: input lines present, or output room. Line k lies at the chunk's
 * data + k * bytesPerLine (bytes for a byte stream). */
typedef struct QEBaseClaim {
    QEngChunk *chunk;          /* the stream's own record while not owned, else a record of
                                  the state's chunk queue */
    uint32_t lines;            /* lines in the claim (bytes for a byte stream) */
    uint32_t held;             /* lines after consumed kept for a later call */
    uint32_t consumed;         /* lines consumed (input) or produced (output) */
    int32_t owned;             /* the record is the shape's */
    struct QEBaseClaim *link;  /* the partner of an in-place pair, or null */
    int32_t last;              /* carries the last-chunk mark */
    int32_t endOfImage;        /* carries the end-of-image mark */
} QEBaseClaim;

/* The bookkeeping of one input or output stream. */
typedef struct QEBaseStream {
    int32_t headerType;
    int32_t interleave;
    uint32_t alignment;        /* of the buffers the shape allocates */
    uint32_t chunkBytes;       /* size of a buffer the shape allocates */
    uint32_t linesPerImage;    /* 0: not fixed */
    uint32_t imagesPerStream;  /* 0: not given */
    uint32_t leadBytes;        /* counted in every buffer size beyond its lines */
    uint32_t bytesPerLine;     /* 0: a byte stream, whose line counts count bytes */
    uint32_t linesInImage;     /* taken (input) or produced (output) in this image */
    uint32_t imagesDone;
    uint32_t claimed;          /* lines of all claims, less what was given back */
    uint32_t consumed;         /* lines released (input) or produced (output) */
    uint32_t held;             /* lines held beyond consumed after the last work call */
    QEngChunk *chunk;          /* this stream's record in the state's chunk array */
    int32_t imageComplete;
    int32_t streamEnded;
    QEngLQueue *claims;        /* of QEBaseClaim, oldest first */
    unsigned char *spareBuffer;/* kept for reuse; aligned allocation */
    uint32_t spareCapacity;
    int32_t status;            /* QEBASE_STATUS_* */
    unsigned char *frameBuffer;
    unsigned char **linePointers; /* line addresses handed to the work callback */
    uint32_t linePointersCapacity;
    struct QEBaseChunkView *views;
    uint32_t viewsCapacity;
    uint32_t linePointersOffset;  /* entries of their allocation before linePointers[0] */
    uint32_t linesGathered;       /* input: entries from linePointers[0] still addressing */
    uint32_t gatheredAt;          /* input: consumed when they were gathered */
} QEBaseStream;

/* What the chunk shapes pass for one claim. The work callback may change consumed and
 * held (counted from the claim's start); the shape writes them back. */
typedef struct QEBaseChunkView {
    unsigned char *data;
    uint32_t total;
    uint32_t consumed;
    uint32_t held;
    int32_t last;
    int32_t endOfImage;
} QEBaseChunkView;

/* Work callbacks, one per shape. Line references are addresses into chunk data, valid
 * during the callback only. A result of 0 fails the process call, 1 and 2 become its
 * result, any other value sticks as its result. */
typedef int (*QEBaseSIWork)(QEBase *base, unsigned char *input_line);
typedef int (*QEBaseSOWork)(QEBase *base, unsigned char *output_line);
/* In place, both lines may be the same address. */
typedef int (*QEBaseSISOWork)(QEBase *base, unsigned char *input_line, unsigned char *output_line);
/* window: W entries, entry B the input line at the output line's place; null past the
 * image's edges. */
typedef int (*QEBaseWindowWork)(QEBase *base, unsigned char **window, unsigned char *output_line);

/* MIMO: line l of every input and of every output. */
typedef int (*QEBaseMIMOWork)(QEBase *base, unsigned char **input_lines, unsigned char **output_lines);
/* MWISO: one window per input (as WINDOW), for one output line. */
typedef int (*QEBaseMWISOWork)(QEBase *base, unsigned char ***windows, unsigned char *output_line);
/* Vector shapes: every line available at once. The out counts are 0 on entry; the callback
 * says how many lines it consumed (produced) from the first, and how many after those it
 * holds to be offered again next call. Counts past what was offered are cut to it. */
typedef int (*QEBaseSVIWork)(QEBase *base, unsigned char **lines, unsigned count,
                             unsigned *held, unsigned *consumed);
typedef int (*QEBaseSVOWork)(QEBase *base, unsigned char **lines, unsigned count,
                             unsigned *held, unsigned *produced);
typedef int (*QEBaseSVISVOWork)(QEBase *base, unsigned char **input_lines, unsigned input_count,
                                unsigned *input_held, unsigned *input_consumed,
                                unsigned char **output_lines, unsigned output_count,
                                unsigned *output_held, unsigned *output_produced);
/* MVIMVO: one line array, count, held and consumed (produced) per input (output). */
typedef int (*QEBaseMVIMVOWork)(QEBase *base, unsigned char ***input_lines,
                                unsigned *input_counts, unsigned *input_held,
                                unsigned *input_consumed, unsigned char ***output_lines,
                                unsigned *output_counts, unsigned *output_held,
                                unsigned *output_produced);

/* Chunk shapes: one view per claim; the callback sets each view's consumed (from the
 * claim's start) and held. MCIMCO: one view array and count per stream. */
typedef int (*QEBaseSCIWork)(QEBase *base, QEBaseChunkView *views, unsigned count);
typedef int (*QEBaseSCOWork)(QEBase *base, QEBaseChunkView *views, unsigned count);
typedef int (*QEBaseSCISCOWork)(QEBase *base, QEBaseChunkView *input_views, unsigned input_count,
                                QEBaseChunkView *output_views, unsigned output_count);
typedef int (*QEBaseMCIMCOWork)(QEBase *base, QEBaseChunkView **input_views,
                                unsigned *input_counts, QEBaseChunkView **output_views,
                                unsigned *output_counts);
/* MCSIMCSO: the operation moves chunks itself with the QEBase_MCSIMCSO* calls. */
typedef int (*QEBaseMCSIMCSOWork)(QEBase *base);
/* SFBCT: a whole input image and a whole output image (null while the output header is
 * unknown), bytesPerLine apart line by line. */
typedef int (*QEBaseSFBCTWork)(QEBase *base, unsigned char *input_frame, unsigned char *output_frame);

typedef union QEBaseWork {
    QEBaseSIWork si;
    QEBaseSOWork so;
    QEBaseSISOWork siso;
    QEBaseWindowWork window;
    QEBaseMIMOWork mimo;
    QEBaseMWISOWork mwiso;
    QEBaseSVIWork svi;
    QEBaseSVOWork svo;
    QEBaseSVISVOWork svisvo;
    QEBaseMVIMVOWork mvimvo;
    QEBaseSCIWork sci;
    QEBaseSCOWork sco;
    QEBaseSCISCOWork scisco;
    QEBaseMCIMCOWork mcimco;
    QEBaseMCSIMCSOWork mcsimcso;
    QEBaseSFBCTWork sfbct;
} QEBaseWork;

/* An operation state on a shape: the QEngState fields, then these, then the operation's
 * own fields in the same allocation. */
struct QEBase {
    QEngState state;
    /* Called first by the end callback to free the operation's own fields; a result other
     * than 0 and 1 is returned by the end call at once with nothing else freed. */
    int (*destroyHook)(QEBase *base);
    /* Called when an image starts; 0 fails the process call. */
    int (*beginImageHook)(QEBase *base);
    /* Called when an image has ended; last_image non-zero for the stream's last image. 0
     * fails the process call. */
    int (*endImageHook)(QEBase *base, int last_image);
    QEBaseWork workCallback;
    /* Methods installed by the shape, called by the operation from its callbacks. Queries:
     * *ended becomes the input's streamEnded flag, or (ImageEnded) 1 when its image or
     * stream has ended; 1, or 0 for an index out of range or a null ended. Commands end the
     * current output image (and the stream); 1, or 0 for an index out of range or a shape
     * without the command. Null where a shape has no such method. */
    int (*inputStreamEnded)(QEBase *base, unsigned input, int *ended);
    int (*finishOutputStream)(QEBase *base, unsigned output);
    int (*inputImageEnded)(QEBase *base, unsigned input, int *ended);
    int (*finishOutputImage)(QEBase *base, unsigned output);
    int (*setOutputHeader)(QEBase *base, unsigned output, struct QEngHeaderStruct *header);
    int (*setOutputCount)(QEBase *base, unsigned count);
    void *shapeData; /* the shape's private block, owned by the shape */
};

/* Makes the state: size bytes (at least sizeof(QEBase); covers the operation's fields),
 * zeroed; the name is stored by reference, not copied, and must outlive the state; the end
 * callback frees shapeData and the state after destroyHook; state flag QENG_STATE_SHAPED is
 * set. 1; 0 for a null out reference, a size below sizeof(QEBase) or no memory (no message;
 * *base is then null). Free the state with QEngCallEnd. */
IMGFORGE_API int QEBase_New(QEBase **base, size_t size, const char *name);

/* The shape functions. Each installs the process and end callbacks and returns 1, or the
 * result of QEngSetError with code -1 and one of these messages:
 *   "QE-06: Error allocating private state", "QE-06: Error allocating private structure",
 *   "QE-06: Error allocating private queue", "QE-06: Error creating input chunk",
 *   "QE-06: Error creating output chunk", "QE-06: Error allocating output flags",
 *   "QE-06: Error allocating output headers", "QE-06: Error allocating ring buffer holder",
 *   "QE-04: Error handling the input header", "QE-04: Error handling the output header",
 *   "QE-04: Input and output headers must have the same number of lines" (SISO, WINDOW).
 * A partly built shape stays in the state; QEngCallEnd frees it. Header structures are
 * borrowed: they stay the operation's and must live as long as the state (NOP's copies are
 * the shape's). A process call fails (0) with "QE-121: Could not perform claim on input
 * queue.", "... output queue.", "QE-121: Could not process input queue." or "... output
 * queue."; an input chunk whose counts are negative, or whose line count needs more bytes
 * than it has, fails the input claim. A claim, release or emission that memory running
 * out stops gives the same text under "QE-06" (also code 0). */

/* One input, no output: workCallback.si once per input line. beginImageHook before the
 * first line of an image; endImageHook after an image that had lines. */
IMGFORGE_API int QEBase_SI(QEBase *base, struct QEngHeaderStruct *input);

/* No input, one output: workCallback.so once per output line to fill. An image ends at the
 * header's line count or through finishOutputImage / finishOutputStream; the stream ends
 * after imagesPerStream images (after the first when the header gives 0 or 1). */
IMGFORGE_API int QEBase_SO(QEBase *base, struct QEngHeaderStruct *output);

/* One input line to one output line (workCallback.siso). in_place non-zero lets output
 * lines be written into a managed input chunk's buffer. Both headers must give the same
 * line count. */
IMGFORGE_API int QEBase_SISO(QEBase *base, struct QEngHeaderStruct *input,
                             struct QEngHeaderStruct *output, int in_place);

/* A window of window_size input lines for every output line (workCallback.window):
 * lines_after of them after the current line, window_size - lines_after - 1 before it. A
 * window_size of 0, or lines_after not below window_size, fails with "QE-06: Error
 * allocating ring buffer holder". */
IMGFORGE_API int QEBase_WINDOW(QEBase *base, struct QEngHeaderStruct *input,
                               struct QEngHeaderStruct *output, unsigned window_size,
                               unsigned lines_after);

/* count streams pass through unchanged (in place where the caller's chunks allow): output
 * i's header is a copy of input i's by its copy method, owned by the shape. No hook or
 * callback is called. A count of 0 fails with "QE-06: Error allocating private
 * structure"; a header without a copy method, or a failed copy, with "QE-04: Error handling
 * the output header". */
IMGFORGE_API int QEBase_NOP(QEBase *base, struct QEngHeaderStruct **inputs, unsigned count);

/* As QEBase_NOP with the output headers supplied (and kept) by the operation. */
IMGFORGE_API int QEBase_NOPWH(QEBase *base, struct QEngHeaderStruct **inputs,
                              struct QEngHeaderStruct **outputs, unsigned count);

/* Several inputs in line step: workCallback.mimo once per line that every input and every
 * output has. At least one input and one output, else "QE-06: Error allocating private
 * structure". Headers: input_count and output_count entries. */
IMGFORGE_API int QEBase_MIMO(QEBase *base, struct QEngHeaderStruct **inputs, unsigned input_count,
                             struct QEngHeaderStruct **outputs, unsigned output_count);

/* Several inputs in line step, one window of window_size lines per input for every line of
 * the single output (workCallback.mwiso), as QEBase_WINDOW does for one input. At least one
 * input ("QE-06: Error allocating private structure"); window sizes as QEBase_WINDOW. */
IMGFORGE_API int QEBase_MWISO(QEBase *base, struct QEngHeaderStruct **inputs, unsigned input_count,
                              struct QEngHeaderStruct *output, unsigned window_size,
                              unsigned lines_after);

/* One input, no output: workCallback.svi with every line available, called even with none.
 * beginImageHook when an image starts, endImageHook once its input has ended. */
IMGFORGE_API int QEBase_SVI(QEBase *base, struct QEngHeaderStruct *input);

/* No input, one output: workCallback.svo with all the room available. output may be null:
 * nothing is claimed until setOutputHeader (0, header). Images follow one another until
 * finishOutputStream or, when the header gives an image count, that many images. */
IMGFORGE_API int QEBase_SVO(QEBase *base, struct QEngHeaderStruct *output);

/* One input, one output, vectors of lines both ways (workCallback.svisvo). output may be
 * null (set later with setOutputHeader). The output image ends at its header's line count
 * or through finishOutputImage, never by itself when the input image ends. in_place as
 * QEBase_SISO. */
IMGFORGE_API int QEBase_SVISVO(QEBase *base, struct QEngHeaderStruct *input,
                               struct QEngHeaderStruct *output, int in_place);

/* Any number of inputs (at least one) and outputs, vectors of lines (workCallback.mvimvo).
 * outputs may hold null entries (set later with setOutputHeader); output_count 0 leaves
 * the outputs to setOutputCount (state flag QENG_STATE_OUTPUTS_OPEN until then). The
 * setOutputHeader method returns 1, -1 for an index past the count or a header whose
 * geometry fails (message set); setOutputCount 1, or -1 with a message when memory runs
 * out, 0 when the outputs were already counted. */
IMGFORGE_API int QEBase_MVIMVO(QEBase *base, struct QEngHeaderStruct **inputs, unsigned input_count,
                               struct QEngHeaderStruct **outputs, unsigned output_count);

/* The chunk shapes. Methods, setup messages and output headers as the vector shapes:
 * SCO, SCISCO and SFBCT accept a null output header (setOutputHeader later); MCIMCO and
 * MCSIMCSO take output_count 0 (setOutputCount later) and need at least one input. These
 * shapes call endImageHook with the last-image flag as the others do. */
IMGFORGE_API int QEBase_SCI(QEBase *base, struct QEngHeaderStruct *input);
IMGFORGE_API int QEBase_SCO(QEBase *base, struct QEngHeaderStruct *output);
/* A coder typically asks inputImageEnded after using every view, then calls
 * finishOutputImage: the output image ends only so or at its header's line count. */
IMGFORGE_API int QEBase_SCISCO(QEBase *base, struct QEngHeaderStruct *input,
                               struct QEngHeaderStruct *output, int in_place);
IMGFORGE_API int QEBase_MCIMCO(QEBase *base, struct QEngHeaderStruct **inputs, unsigned input_count,
                               struct QEngHeaderStruct **outputs, unsigned output_count);
/* No phases and no image bookkeeping: the callback moves chunks through the four calls
 * below and handles marks itself. */
IMGFORGE_API int QEBase_MCSIMCSO(QEBase *base, struct QEngHeaderStruct **inputs,
                                 unsigned input_count, struct QEngHeaderStruct **outputs,
                                 unsigned output_count);
/* The frame shape: collects a whole input image and calls the work once per image. Input
 * and output headers must give a fixed line count ("QE-04: Input header must have a fixed
 * number of lines.", "QE-04: Output header must have a fixed number of lines."). A frame
 * that cannot be allocated fails the process call with "QE-06: Error allocating private
 * framebuffer" (0). An input image that ends short of its line count is worked on with its
 * missing lines zero. Returns 2 while output is still queued: call again without new
 * input. */
IMGFORGE_API int QEBase_SFBCT(QEBase *base, struct QEngHeaderStruct *input,
                              struct QEngHeaderStruct *output, int in_place);

/* MCSIMCSO chunk calls, made from inside its callback. Each returns 0 for a state that is not
 * an MCSIMCSO, a null view or reference, or an index not below the count, and sets no
 * message.
 * RecvInputChunk: the oldest claim of the input not yet handed out fills *view (total,
 * last, endOfImage; consumed and held 0). A claim with lines is handed out and its data kept
 * by the shape until returned (view->data); a claim of marks alone is given back at once
 * (view->data untouched). 1; 2 with *view cleared when there is none. */
IMGFORGE_API int QEBase_MCSIMCSORecvInputChunk(QEBase *base, unsigned input, QEBaseChunkView *view);
/* Gives back the handed-out input chunk whose data is *data. 1 (also for a null *data); 2
 * when no handed-out claim has that data. */
IMGFORGE_API int QEBase_MCSIMCSOReturnInputChunk(QEBase *base, unsigned input, unsigned char **data);
/* Hands out the oldest empty output buffer: view data and total. 1; 2 with *view cleared
 * when there is none. */
IMGFORGE_API int QEBase_MCSIMCSORequestOutputChunk(QEBase *base, unsigned output, QEBaseChunkView *view);
/* Sends the handed-out buffer view->data with view->consumed lines (bytes) and its marks;
 * sent chunks leave one per process call in the order sent. 1; 2 when no handed-out buffer
 * has that data. */
IMGFORGE_API int QEBase_MCSIMCSOSendOutputChunk(QEBase *base, unsigned output, const QEBaseChunkView *view);


/* ---- Composite operations and graph parameters ----
 *
 * A composite operation does its work through a data-flow graph (qflow.h): its init point
 * builds the graph (or adds its nodes to an outer one), links the graph's own input and
 * output ports, and ends with QEBase_COMPOSITE. The state then stands for the whole graph:
 * each process call sends the input chunks into the graph's input ports, runs the graph
 * in the caller's thread until it has done all it can with them, and hands out at most
 * one chunk per output. */

/* Turns base (from QEBase_New, its hooks set) into a composite over graph. The shape
 * installs no shape methods and clears state flag QENG_STATE_SHAPED, so a graph running
 * the state as a node gives it no managed output buffers.
 *   inputs       in   input_count header structures, borrowed: each is copied into the
 *                     graph's input port of its index
 *   graph        in   the graph, borrowed (its nodes added, its ports linked); the state
 *                     never frees it: an operation that made its graph frees it in its
 *                     destroyHook
 *   parent       in   non-null when the operation placed its nodes as children of this node
 *                     of an outer graph: the outer graph runs them, the state only sets
 *                     QENG_STATE_COMPOSITE and its process call fails
 * Otherwise the graph is started inline (watchdog 0) and run until it waits for input;
 * numOutputs becomes the graph's output count, and the output headers that have arrived
 * are received (copies owned by the state; the others are flagged
 * QENG_OUTPUT_HEADER_UNKNOWN until a later process call receives them).
 * Returns 1, or -1 with the message:
 *   "QE-06: Error allocating private state", "QE-06: Error creating input chunk",
 *   "QE-06: Error allocating output flags", "QE-06: Error allocating output headers",
 *   "QE-06: Error creating output chunk",
 *   "QE-09: Error setting QFlow watchdog timeout" (also for a bad graph),
 *   "QE-09: Error starting QFlow" (graph without nodes, or already running),
 *   "QE-09: Error sending input header into QFlow" (a null header, an unlinked port),
 *   "QE-09: Error resetting QFlow watchdog",
 *   "QE-09: Error getting output port count from QFlow",
 *   "QE-09: Error getting output status from QFlow" (an unlinked port below a linked one),
 *   "QE-09: Error getting output header from QFlow",
 *   or the graph's own error text: when a node failed, its messages (without them "QE-09:
 *   Error running QFlow composite."); when the graph ran but left messages, those.
 * A null base gives -1 without a message. A partly built composite stays in the state;
 * QEngCallEnd frees it.
 *
 * Process call: first takes off the graph the chunks handed out by the previous call
 * (their data is then gone); sends each input chunk that holds bytes or carries
 * QENG_CHUNK_LAST or QENG_CHUNK_END_IMAGE (QENG_CHUNK_END_IMAGE itself is not carried into
 * the graph); runs the graph; then for each output whose header is known, fills its output
 * chunk with a look at the next waiting chunk (data borrowed from the graph until the next
 * process or end call; flags only QENG_CHUNK_LAST and QENG_CHUNK_END_IMAGE) or clears it
 * when none waits; an output whose header arrives in this call gets its header and leaves
 * its chunk record as it was. Returns 1; -1 with the graph's messages as the state's
 * message when the graph ran but left messages (the outputs are filled all the same); 0
 * with a message: "QE-09: Process called on a parent node in QFlow", "QE-09: Error getting
 * input chunk", "QE-09: Error send input chunk into QFlow", "QE-09: Error getting output
 * chunk", "QE-09: Error getting output chunk from QFlow", the output status and header
 * failures above, or the failed nodes' messages.
 *
 * End call: takes the handed-out chunks off the graph, calls destroyHook (a result other
 * than 0 and 1 is returned at once with nothing else freed), frees the shape's records,
 * the received output headers (by their free methods) and the state. The graph's run is
 * not cleaned up here: that is the graph owner's work (QFlow_PipeCleanup or QFlow_Delete),
 * normally in destroyHook. */
IMGFORGE_API int QEBase_COMPOSITE(QEBase *base, struct QEngHeaderStruct **inputs,
                                  unsigned input_count, QFlow *graph, QFlowNode *parent);

/* Appends the parameter (name, text) to params, where text is the count strings in order,
 * each between double quotes, separated by single spaces (the strings a b and c d give
 * the 11 characters "a b" "c d"); a quote or % inside a string gets a % before it, so the
 * node's parameter reader gives each string back whole (say "x" gives "say %"x%""); count
 * 0 gives an empty text.
 *   strings  in  count texts, borrowed
 * Returns 1; 0 (nothing added) for a null params or name, a negative count, null strings
 * or a null entry with count above 0, or no memory. */
IMGFORGE_API int QEBase_ParamsAddCharArray(QFParams *params, const char *name, int count,
                                           const char *const *strings);

/* Appends the parameter (name, text) to params, where text is the count values in decimal
 * separated by single spaces (1, -2, 30 give "1 -2 30"); count 0 gives an empty text.
 * Returns 1; 0 (nothing added) for a null params or name, a negative count, null values
 * with count above 0, or no memory. */
IMGFORGE_API int QEBase_ParamsAddIntArray(QFParams *params, const char *name, int count,
                                          const int *values);

#ifdef __cplusplus
}
#endif

#endif
