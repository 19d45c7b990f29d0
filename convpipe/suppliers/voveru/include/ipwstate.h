/* State of the bit-level image library: allocator sets, message and yield callbacks,
 * settings, layout options, band cache and mark buffer, and the library's result codes.
 *
 * Every routine of the library takes an IPWState first. Inner routines (ip...) return an
 * IPErrorCode and write no text; wrapper routines (ipw..., pixr..., ...) report each
 * failure through ipwReportError, so one failure gives one message line per wrapper level
 * it passes, innermost first.
 *
 * Memory: allocator set 0 serves general memory (the state itself, records, settings,
 * band cache, mark buffer, work areas), set 1 pixel buffers, set 2 the heap manager.
 * A null routine in a set is replaced by the standard library's at initialisation. */
#ifndef CONVPIPE_IPWSTATE_H
#define CONVPIPE_IPWSTATE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes: 0 for success. X(name, value, meaning). */
#define IP_ERROR_CODES(X)                                                                  \
    X(IPS_OK, 0, "no error")                                                               \
    X(IPS_NO_MEMORY, 1, "memory cannot be allocated")                                      \
    X(IPS_BAD_PARAMETER, 2, "an argument is out of range or not supported")                \
    X(IPS_RESERVED_3, 3, "internal error")                                                 \
    X(IPS_RESERVED_4, 4, "internal error")                                                 \
    X(IPS_RESERVED_5, 5, "internal error")                                                 \
    X(IPS_NOT_IMPLEMENTED, 6, "function is not implemented")                               \
    X(IPS_BUFFER_OVERFLOW, 7, "a caller's buffer or array is full")                        \
    X(IPS_BAD_DEPTH, 8, "the operation does not support this number of bits per pixel")    \
    X(IPS_ANGLE_TOO_LARGE, 9, "angle larger in absolute value than the operation handles") \
    X(IPS_NO_ON_PIXELS, 10, "no 1-pixels in the source word")                              \
    X(IPS_LENGTH_MISMATCH, 11, "two objects should have had the same length")              \
    X(IPS_INTERNAL, 12, "internal error")                                                  \
    X(IPS_CALLBACK_FAILED, 13, "a caller's callback returned an error")                    \
    X(IPS_ABORTED, 14, "the yield callback asked to stop")                                 \
    X(IPS_DECODE_ERROR, 15, "error during decoding")                                       \
    X(IPS_TOO_WIDE, 16, "image is too wide")                                               \
    X(IPS_OUT_OF_BOUNDS, 17, "out of bounds")                                              \
    X(IPS_READ_ERROR, 18, "error during read")                                             \
    X(IPS_WRITE_ERROR, 19, "error during write")                                           \
    X(IPS_EARLY_END, 20, "early end found while reading or scanning")                      \
    X(IPS_NO_IMAGE_DATA, 21, "no image data found")                                        \
    X(IPS_ILLEGAL_TYPE, 22, "illegal type")                                                \
    X(IPS_SEEK_ERROR, 23, "error during seek")                                             \
    X(IPS_ILLEGAL_VERSION, 24, "illegal version")                                          \
    X(IPS_CODEC_ERROR, 25, "error during compression or decompression")                    \
    X(IPS_BAD_FILE_LENGTH, 26, "bad file length")                                          \
    X(IPS_PIPE_OPEN_FAILED, 27, "a data pipe cannot be opened")                            \
    X(IPS_STRIDE_NOT_4, 28, "bytes per line not a multiple of 4")                          \
    X(IPS_PLANES_UNSUPPORTED, 29, "multiple image planes not supported")                   \
    X(IPS_TYPE_UNSUPPORTED, 30, "type not supported")                                      \
    X(IPS_TILES_UNSUPPORTED, 31, "the number of tiles is not supported")                   \
    X(IPS_CODEC_UNSUPPORTED, 32, "the compression type is not supported")                  \
    X(IPS_FRAME_UNSUPPORTED, 33, "the frame size is not supported")                        \
    X(IPS_CHANNELS_UNSUPPORTED, 34, "the number of channels is not supported")             \
    X(IPS_DIMENSIONS_DIFFER, 35, "dimensions required to be equal")                        \
    X(IPS_DEPTHS_DIFFER, 36, "depths required to be equal")                                \
    X(IPS_CHANNELS_DIFFER, 37, "channel counts required to be equal")                      \
    X(IPW_OUT_OF_BOUNDS, 100, "a coordinate or row lies outside the image")                \
    X(IPW_NO_IMAGE_DATA, 101, "the raster has no pixel data")                              \
    X(IPW_ILLEGAL_TYPE, 102, "illegal type")                                               \
    X(IPW_ILLEGAL_VERSION, 103, "illegal version")                                         \
    X(IPW_STRIDE_NOT_4, 104, "bytes per line not a multiple of 4")                         \
    X(IPW_PLANES_UNSUPPORTED, 105, "multiple planes not supported")                        \
    X(IPW_TYPE_UNSUPPORTED, 106, "type not supported")                                     \
    X(IPW_CODEC_ERROR, 107, "compression error")                                           \
    X(IPW_CODEC_UNSUPPORTED, 108, "compression type not supported")                        \
    X(IPW_FRAME_UNSUPPORTED, 109, "frame size not supported")                              \
    X(IPW_CHANNELS_UNSUPPORTED, 110, "channel count not supported")                        \
    X(IPW_CHANNELS_DIFFER, 111, "channel counts required to be equal")                     \
    X(IPW_BAD_DIMENSIONS, 112, "image dimensions are not the ones required")               \
    X(IPW_DIMENSIONS_DIFFER, 113, "dimensions required to be equal")                       \
    X(IPW_REGRESSION_FAILED, 114, "regression test failed")                                \
    X(IPW_BAD_REDUCTION, 115, "illegal reduction factor")                                  \
    X(IPW_BAD_RATIO, 116, "dimensions not in the required ratio")                          \
    X(IPW_EXPANSION_UNSUPPORTED, 117, "the expansion (or option) is not supported")        \
    X(IPW_NULL_POINTER, 118, "a required pointer is null")                                 \
    X(IPW_ARRAY_FULL, 119, "fixed-length array is full")                                   \
    X(IPW_EXPECTED_NULL, 120, "an output that must be empty already holds an object")      \
    X(IPW_NULL_IPWSTATE, 121, "the state is null")                                         \
    X(IPW_NULL_IPSTATE, 122, "an inner state is null")                                     \
    X(PIXR_BAD_BYTE_ORDER, 1000, "raster byte order not allowed here")                     \
    X(PIXR_BAD_DEPTH, 1001, "raster depth not supported here")                             \
    X(PIXR_BAD_CHANNELS, 1002, "wrong number of channels")                                 \
    X(PIXR_NULL, 1003, "the raster is null")                                               \
    X(PIXR_FRAME_REQUIRED, 1004, "raster frame not allowed here")                          \
    X(PIXR_NO_RESOLUTION, 1005, "resolution not set")                                      \
    X(PIXR_BAD_COLORMAP, 1006, "colormap not acceptable")                                  \
    X(IPF_READ_ERROR, 2000, "the file cannot be opened or read")                           \
    X(IPF_WRITE_ERROR, 2001, "the file cannot be opened or written")                       \
    X(IPF_SEEK_ERROR, 2002, "error during seek")                                           \
    X(IPF_BAD_FILE_LENGTH, 2003, "bad file length")                                        \
    X(IPF_PIPE_OPEN_FAILED, 2004, "a data pipe cannot be opened")                          \
    X(IPF_EARLY_END, 2005, "the file ended early")                                         \
    X(IPF_TILES_UNSUPPORTED, 2006, "the number of tiles is not supported")                 \
    X(IPF_NOT_CCITT_G4, 2007, "file is not CCITT Group 4")                                 \
    X(IPF_STRIP_NOT_FILLED, 2008, "a TIFF strip was not filled")                           \
    X(STREL_NO_MANAGER, 4001, "the state has no structuring-element manager")             \
    X(STREL_NOT_SOLID_RECT, 4002, "the structuring element is not a solid rectangle")     \
    X(STREL_BAD_INDEX, 4003, "structuring-element number out of range")                   \
    X(STREL_NOT_BUILT, 4004, "the predefined structuring element is not built")  \
    X(CLEAN_BAD_REDUCTION, 7002, "the cleaning's reduction is not 1, 2 or 4")             \
    X(CLEAN_BAD_RESOLUTION, 7003, "resolution outside what the operation supports")

typedef int32_t IPErrorCode;

#define IP_ERROR_ENUM_ENTRY(name, value, text) name = value,
enum IPErrorCodeValues { IP_ERROR_CODES(IP_ERROR_ENUM_ENTRY) IP_ERROR_CODES_END_ };
#undef IP_ERROR_ENUM_ENTRY

/* Allocator routines of one set; userData is the set's word, passed unchanged. */
typedef void *(*IPMallocFn)(size_t size, void *userData);
typedef void *(*IPCallocFn)(size_t count, size_t size, void *userData);
typedef void *(*IPReallocFn)(void *block, size_t size, void *userData);
typedef void (*IPFreeFn)(void *block, void *userData);

/* Receives one zero-terminated message line; text is borrowed for the call only. */
typedef void (*IPMessageFn)(void *userData, const char *text);

/* Polled by long operations: 0 lets them go on, any other value asks them to stop. */
typedef int (*IPYieldFn)(void *userData);

/* The structuring-element manager (owned by the state). */
struct StrelManager;

/* One name=value pair of the settings list; name and value are zero-terminated blocks of
 * allocator set 0, value may be null. Nodes stand in the order of the file. */
typedef struct SettingsNode {
    struct SettingsNode *next;
    char *name;
    char *value;
} SettingsNode;

#define IP_ALLOCATOR_SETS 3

typedef struct IPWState {
    IPMallocFn allocMalloc[IP_ALLOCATOR_SETS];
    IPCallocFn allocCalloc[IP_ALLOCATOR_SETS];
    IPReallocFn allocRealloc[IP_ALLOCATOR_SETS];
    IPFreeFn allocFree[IP_ALLOCATOR_SETS];
    void *allocUserData[IP_ALLOCATOR_SETS];
    struct StrelManager *strelManager;
    IPMessageFn messageCallback;
    void *messageUserData;
    intptr_t yieldParam;     /* kept for the caller; no routine reads it */
    intptr_t yieldParamCopy; /* receives yieldParam when the yield callback is set */
    IPYieldFn yieldCallback;
    void *yieldUserData;
    SettingsNode *settings;
    int wideKernels;  /* 1: strides and image origins aligned to 32 bytes; 0: to 4 */
    int zeroFill;     /* non-zero: the plain allocation of pixel buffers zero-fills */
    intptr_t userOption1;
    void *bandCacheA; /* 32 zero bytes from set 0; only its presence matters */
    void *bandCacheB; /* 16 zero bytes from set 0; handed out by ipGetBandCache */
    intptr_t *markBuffer;
    unsigned markIndex;
    unsigned markCount;
    int markRecording;
    intptr_t *markCounter;
    intptr_t userOption2;
    intptr_t reservedWord;
} IPWState;

/* ---- Default allocator routines: the standard library's; userData is ignored. ---- */
void *ipDefaultMalloc(size_t size, void *userData);
void *ipDefaultCalloc(size_t count, size_t size, void *userData);
void *ipDefaultRealloc(void *block, size_t size, void *userData);
void ipDefaultFree(void *block, void *userData);

/* ---- Creation and destruction ---- */

/* Creates a state.
 *   m1..u1     in  allocator set 1 (pixel buffers): malloc, calloc, realloc, free, user data
 *   m0..u0     in  allocator set 0 (general memory); set 2 always gets the defaults
 *   message, messageUser   in  message callback (null: no messages) and its word
 *   yieldParam, yield, yieldUser  in  yield word, callback (null: never polled), its word
 *   settingsPath  in  settings file to load, or null
 *   out        out receives the new state, owned by the caller; free with ipwDestroyState
 * Null routines are replaced by the defaults. The caller keeps the routines and user data
 * valid for the state's life.
 * Returns 0; 118 for a null out; 2 when *out already holds a state (nothing is created);
 * 1 when memory runs out; 2000, 2005 or 1 from loading the settings (reported). On any
 * failure everything made so far is freed and *out is left unchanged. */
IPErrorCode ipwCreateState(IPMallocFn m1, IPCallocFn c1, IPReallocFn r1, IPFreeFn f1, void *u1,
                           IPMallocFn m0, IPCallocFn c0, IPReallocFn r0, IPFreeFn f0, void *u0,
                           IPMessageFn message, void *messageUser, intptr_t yieldParam,
                           IPYieldFn yield, void *yieldUser, const char *settingsPath,
                           IPWState **out);

/* Destroys the state at *state (band cache, mark buffer, settings, the record) and sets
 * *state to null. Returns 0; 118 when state or *state is null (nothing freed), or when the
 * state has no band cache (reported; the state stays allocated). */
IPErrorCode ipwDestroyState(IPWState **state);

/* Fills a caller-allocated, zero-filled record of `size` bytes. Sets 2, 1, 0 in that order,
 * five values each (malloc, calloc, realloc, free, user data); null routines become the
 * defaults. Sets wideKernels 1, zeroFill 0, no strel manager, and creates the band cache.
 * Returns 0; 121 for a null state; 2 when size < sizeof(IPWState) (nothing stored);
 * 120 when the record already has a band cache; 1 when the cache cannot be allocated. */
IPErrorCode ipInitState(IPWState *state,
                        IPMallocFn m2, IPCallocFn c2, IPReallocFn r2, IPFreeFn f2, void *u2,
                        IPMallocFn m1, IPCallocFn c1, IPReallocFn r1, IPFreeFn f1, void *u1,
                        IPMallocFn m0, IPCallocFn c0, IPReallocFn r0, IPFreeFn f0, void *u0,
                        IPMessageFn message, void *messageUser, intptr_t yieldParam,
                        IPYieldFn yield, void *yieldUser, size_t size);

/* Writes sizeof(IPWState) to *size. Returns 0, or 118 for a null size. */
IPErrorCode ipGetStateSize(size_t *size);

/* Frees the band cache and the mark buffer, keeps the state. Returns 0; 118 for a null
 * state or when the band cache is missing (the mark buffer is then kept too). */
IPErrorCode ipFreeStateBuffers(IPWState *state);

/* ---- Accessors. Each returns 121 for a null state before anything else, 118 for a null
 * required output, else 0. Setters store what they are given (a null routine too). ---- */

/* Stores allocator set `index` (0, 1 or 2; else 2). */
IPErrorCode ipSetAllocator(IPWState *state, int index, IPMallocFn m, IPCallocFn c,
                           IPReallocFn r, IPFreeFn f, void *userData);
IPErrorCode ipSetMessageCallback(IPWState *state, IPMessageFn callback, void *userData);
/* Both outputs required. */
IPErrorCode ipGetMessageCallback(IPWState *state, IPMessageFn *callback, void **userData);
/* Stores yieldParam into yieldParam and yieldParamCopy, then callback and user data. */
IPErrorCode ipSetYieldCallback(IPWState *state, intptr_t yieldParam, IPYieldFn callback,
                               void *userData);
/* yieldParam and callback required; userData optional (may be null). */
IPErrorCode ipGetYieldCallback(IPWState *state, intptr_t *yieldParam, IPYieldFn *callback,
                               void **userData);
IPErrorCode ipSetStrelManager(IPWState *state, struct StrelManager *manager);
IPErrorCode ipGetStrelManager(IPWState *state, struct StrelManager **manager);
IPErrorCode ipSetWideKernels(IPWState *state, int value);
IPErrorCode ipGetWideKernels(IPWState *state, int *value);
IPErrorCode ipSetZeroFill(IPWState *state, int value);
IPErrorCode ipGetZeroFill(IPWState *state, int *value);
IPErrorCode ipSetUserOption1(IPWState *state, intptr_t value);
IPErrorCode ipGetUserOption1(IPWState *state, intptr_t *value);
IPErrorCode ipSetUserOption2(IPWState *state, intptr_t value);
IPErrorCode ipGetUserOption2(IPWState *state, intptr_t *value);

/* Wrapper forms of the accessors: same arguments and codes, each failure reported. */
IPErrorCode ipwSetAllocator(IPWState *state, int index, IPMallocFn m, IPCallocFn c,
                            IPReallocFn r, IPFreeFn f, void *userData);
IPErrorCode ipwSetMessageCallback(IPWState *state, IPMessageFn callback, void *userData);
IPErrorCode ipwGetMessageCallback(IPWState *state, IPMessageFn *callback, void **userData);
IPErrorCode ipwSetYieldCallback(IPWState *state, intptr_t yieldParam, IPYieldFn callback,
                                void *userData);
IPErrorCode ipwGetYieldCallback(IPWState *state, intptr_t *yieldParam, IPYieldFn *callback,
                                void **userData);
IPErrorCode ipwSetStrelManager(IPWState *state, struct StrelManager *manager);
IPErrorCode ipwGetStrelManager(IPWState *state, struct StrelManager **manager);
IPErrorCode ipwSetWideKernels(IPWState *state, int value);
IPErrorCode ipwGetWideKernels(IPWState *state, int *value);
IPErrorCode ipwSetZeroFill(IPWState *state, int value);
IPErrorCode ipwGetZeroFill(IPWState *state, int *value);
IPErrorCode ipwSetUserOption2(IPWState *state, intptr_t value);
IPErrorCode ipwGetUserOption2(IPWState *state, intptr_t *value);

/* ---- Settings ---- */

/* Appends the name=value pairs of the file at `path` to the settings list. Each entry: the
 * name is every character up to "=" (line ends and text of earlier lines without "="
 * included); the value is quoted by ' or " (may span lines, quotes excluded) or runs to
 * the next line feed or carriage return; the rest of its line is skipped. A file ending
 * right after "=" gives a node with a null value.
 * Returns 0 (also for a null path, which does nothing); 121 for a null state; 2000 when
 * the file cannot be opened or read; 2005 when it ends inside a name; 1 when memory runs
 * out. Each failure is reported; nodes read before it stay in the list. */
IPErrorCode ipwLoadSettings(IPWState *state, const char *path);

/* Value of `name`: from the process environment when the settings list is empty, else
 * the value of the first node whose name equals it byte for byte (null when none, or when
 * that node has no value). Borrowed: valid until the settings are freed or the
 * environment changes. Null for a null state or name. */
const char *ipwGetEnv(IPWState *state, const char *name);

/* Frees every settings node and empties the list. Returns 0, or 121 for a null state. */
IPErrorCode ipwFreeSettings(IPWState *state);

/* ---- Messages ---- */

/* Hands "--RIDozo Error-- File:<sourceName> Line:<line> Error: <code>\n" to the state's
 * message callback when the state and its callback are set; otherwise does nothing. The
 * line is bounded: a source name too long for it loses its beginning, shown as "...".
 * Always returns 0. */
int ipwReportError(IPWState *state, const char *sourceName, long line, long code);

/* Formats a printf-style text (cut at 255 bytes) and hands it to callback(userData, text)
 * when callback is non-null. The state is not used. Returns 0. */
int ipFormatMessage(IPWState *state, IPMessageFn callback, void *userData, const char *format,
                    ...);

/* Writes a printf-style text to `stream` (a FILE *). For the standard output and standard
 * error the text is cut at 511 bytes, printed to the standard output, and kept as the
 * library's last message (one buffer shared by all states). Returns the characters
 * written, or a negative value on failure or a null stream. */
int ipLogPrintf(void *stream, const char *format, ...);

/* The empty hooks of the inner layer's failure paths; they do nothing and return 0. */
int ipNoOp(IPWState *state, const char *sourceName, long line, long code);
int ipNoOp2(void);

/* Opens a file with the standard library (fopen, repeated when interrupted). Returns a
 * FILE * owned by the caller (close with fclose), or null. */
void *ipOpenFile(const char *path, const char *mode);

/* ---- Mark buffer (kept for callers; nothing in the library uses it) ---- */

/* Allocates n words of marks and one counter word (zero) from set 0; markCount = n.
 * Returns 0; 1 for a null state, when the state already has marks, or when memory runs out
 * (then nothing stays allocated and markCount is 0). */
int ipMarkAlloc(IPWState *state, unsigned n);
/* 0 starts a counting pass (markCount = 0); non-zero starts recording (markIndex and the
 * counter 0) and needs both buffers, else 118. 121 for a null state. */
IPErrorCode ipMarkSetRecording(IPWState *state, int value);
/* Counting: markCount + 1. Recording: 12 when markIndex reached markCount, else entry
 * markIndex = 0, markIndex + 1, counter 0. 121 for a null state. */
IPErrorCode ipMarkAdd(IPWState *state);
IPErrorCode ipMarkGetCount(IPWState *state, unsigned *count);
/* All markCount entries become all ones; 118 without the buffers. */
IPErrorCode ipMarkFill(IPWState *state);
/* Writes 0.0; 118 without the buffers or for a null value. */
IPErrorCode ipMarkGetValue(IPWState *state, double *value);
/* Frees both buffers, clears them and markCount. 121 for a null state. */
IPErrorCode ipMarkFree(IPWState *state);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_IPWSTATE_H */
