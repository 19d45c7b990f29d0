/* The layered-image context: a guarded allocator that keeps every block on a ring, so that
 * whatever is left is freed with the context; a message and an information printer; an
 * error exit; and the mixed-raster settings read from "zizazuZEjpgSettings.cfg" by the
 * small XML reader (qcfg_xml.h).
 *
 * The error exit never leaves its caller: it prints, marks a guarded settings load as
 * failed, and returns 12, which every routine of the reader passes up, so a load that
 * meets any error ends cleanly and frees its context. */
#ifndef CONVPIPE_SSTATE_H
#define CONVPIPE_SSTATE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The result of an error exit, the SIO layer's internal-error code. */
#define SSTATE_EXIT_FAILED 12

typedef struct SStateAllocator {
    void *(*malloc_fn)(size_t size);
    void *(*calloc_fn)(size_t count, size_t size);
    void *(*realloc_fn)(void *block, size_t size);
    void (*free_fn)(void *block);
} SStateAllocator;

/* Receives one formatted text (at most 1023 characters). */
typedef void (*SStatePrinter)(void *data, const char *text);

typedef struct SStateLink {
    struct SStateLink *prev, *next;
} SStateLink;

/* The mixed-raster settings; the byte tables are blocks of the context, their sizes not
 * kept. */
typedef struct SStateSettings {
    int32_t LumFilter, EnClrFilter;
    unsigned char *NonLinSrcTrc;
    int32_t SegLumHiConThr, SegLumLoConThr, SegClrConThr;
    unsigned char *T2BTECTab;
    int32_t TECFilterEn, MinArea, MaxAspect, MinDensityPcnt, MaxDimension, MaxWtArea,
        MaxWtAreaWtThr, Blob2EnhClrVarLim;
    double NbrDistFac;
    int32_t NbrMaxContext, ClusterBinSizeLg, ClusterMrgClrDist, ClusterMrgClrDistBW,
        ClusterMarkedPctLim;
    int32_t ClusterMarkedPctLim256; /* ClusterMarkedPctLim x 256 / 100 */
    int32_t ClusterWeightMin, BgdScl, BgdCss, GrayOnly, GrayDelta, JPQuality;
} SStateSettings;

typedef struct SState {
    size_t recordBytes;
    int32_t liveBlocks;  /* the context itself counts as one */
    int32_t operations;
    int32_t guardedLoad; /* set while the settings are loaded */
    int32_t loadFailed;  /* an error exit was taken during the guarded load */
    int32_t tracking;    /* every block carries its ring links */
    SStateLink ordinary, large;
    SStateAllocator records, largeBlocks;
    SStatePrinter message;
    void *messageData;
    SStatePrinter info;
    void *infoData;
    void *callerWord;
    SStateSettings settings;
} SState;

/* A new context of recordBytes (at least sizeof(SState)), with tracking set; null
 * allocators or printers take the defaults (run-time heap; messages to the standard error
 * stream; information dropped). Null when the record cannot be had. Free with
 * SState_Destroy. */
SState *SState_Create(size_t recordBytes, const SStateAllocator *records,
                      const SStateAllocator *largeBlocks, SStatePrinter message,
                      void *messageData, SStatePrinter info, void *infoData, void *callerWord);

/* A context holding the settings read from file, or the defaults when file is null.
 * Allocators and printers as SState_Create, but a null message printer prints nothing.
 * Returns 1 with the context in
 * *out; 0 with a context whose settings are all zero when the file has no "NLAY"; 0 and
 * no context when the file is bad (a parse error, a missing key or value, a bad byte
 * table, memory). */
int32_t SState_CreateWithSettings(const SStateAllocator *records,
                                  const SStateAllocator *largeBlocks, SStatePrinter message,
                                  void *messageData, SStatePrinter info, void *infoData,
                                  void *callerWord, FILE *file, SState **out);

/* Guarded blocks; null and the error exit's course when the allocator refuses. A null
 * context writes "SState_Validate: SState NULL" to the standard error stream and gives
 * null. Freeing null does nothing. */
void *SState_Malloc(SState *ss, size_t bytes);
void *SState_Calloc(SState *ss, size_t count, size_t size);
void *SState_Realloc(SState *ss, void *block, size_t bytes);
void SState_Free(SState *ss, void *block);

/* A block holding a copy of text, or null for null text or no memory. */
char *SState_CopyText(SState *ss, const char *text);

void SState_Message(SState *ss, const char *format, ...) __attribute__((format(printf, 2, 3)));
void SState_Info(SState *ss, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* Prints "  ERROR File:<file> Line:<line> Err:<code>", marks a guarded load failed and
 * returns SSTATE_EXIT_FAILED; a null context returns it too. */
int32_t SState_ErrorExit(SState *ss, const char *file, int32_t line, int32_t code);

/* Frees every block left (reporting their number) and the context. Null does nothing. */
void SState_Destroy(SState *ss);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_SSTATE_H */
