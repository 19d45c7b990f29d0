/* bpcabinet: the cabinet library's file-compression (FCI) and file-decompression (FDI)
 * calls, over the layer's own code of the published Microsoft Cabinet format.
 *
 * Written cabinets hold one folder in one cabinet, compressed with MSZIP: each data block
 * holds at most 32768 bytes of the folder's data as "CK" and raw deflate data ending in a
 * final block, the deflate history carried from block to block; every block is
 * checksummed. Read cabinets may hold several folders, stored (type 0) or MSZIP data,
 * reserved areas and set links; files continued from or into another cabinet are offered
 * to the caller (fdintPARTIAL_FILE, fdintNEXT_CABINET) but never read across cabinets.
 *
 * The library touches no file itself: every byte goes through the caller's open, read,
 * write, seek, close and delete callbacks, and FCI's scratch data goes to a file whose
 * name the caller's get-temp-file callback gives. Open flags and permission values are
 * those of the C run time's low-level files (_O_RDONLY 0, _O_WRONLY 1, _O_RDWR 2,
 * _O_CREAT 0x100, _O_TRUNC 0x200, _O_SEQUENTIAL 0x20, _O_BINARY 0x8000; _S_IREAD 0x100,
 * _S_IWRITE 0x80), seek origins 0, 1, 2 from start, current position and end.
 *
 * LoadLibraryW of "cabinet.dll" in the system folder gives a built-in module whose
 * GetProcAddress gives the nine calls below by name (FCICreate ... FDIDestroy), unless the
 * machine lists cabinet.dll as absent. */
#ifndef BPCABINET_H
#define BPCABINET_H

#include "briskplat.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint16_t USHORT;
typedef intptr_t INT_PTR;

/* Error record of both interfaces: erfOper the FCIERR_ or FDIERROR_ code, erfType a C
 * run-time errno where one applies, fError true after a failure. */
typedef struct ERF {
    int erfOper;
    int erfType;
    BOOL fError;
} ERF, *PERF;

#define CB_MAX_CHUNK 32768u
#define CB_MAX_DISK_NAME 256
#define CB_MAX_CABINET_NAME 256
#define CB_MAX_CAB_PATH 256
#define CB_MAX_FILENAME 256

/* ---- FCI ------------------------------------------------------------------------------ */

#define FCIERR_NONE 0
#define FCIERR_OPEN_SRC 1
#define FCIERR_READ_SRC 2
#define FCIERR_ALLOC_FAIL 3
#define FCIERR_TEMP_FILE 4
#define FCIERR_BAD_COMPR_TYPE 5
#define FCIERR_CAB_FILE 6
#define FCIERR_USER_ABORT 7
#define FCIERR_MCI_FAIL 8

#define tcompTYPE_NONE 0
#define tcompTYPE_MSZIP 1
typedef USHORT TCOMP;

#define statusFile 0
#define statusFolder 1
#define statusCabinet 2

/* The cabinet to write. cb and cbFolderThresh bound the cabinet and the folder (this
 * library writes one of each whatever they say); the reserve sizes must be 0; iCab is the
 * 1-based cabinet number (stored 0-based); szCabPath and szCab are joined, as they stand,
 * into the name handed to the open callback. */
typedef struct CCAB {
    ULONG cb;
    ULONG cbFolderThresh;
    UINT cbReserveCFHeader;
    UINT cbReserveCFFolder;
    UINT cbReserveCFData;
    int iCab;
    int iDisk;
    int fFailOnIncompressible;
    USHORT setID;
    char szDisk[CB_MAX_DISK_NAME];
    char szCab[CB_MAX_CABINET_NAME];
    char szCabPath[CB_MAX_CAB_PATH];
} CCAB, *PCCAB;

typedef void* HFCI;
typedef void* (*PFNFCIALLOC)(ULONG cb);
typedef void (*PFNFCIFREE)(void* memory);
/* Returns a handle, or -1 with *err set. */
typedef INT_PTR (*PFNFCIOPEN)(char* pszFile, int oflag, int pmode, int* err, void* pv);
/* Return the bytes moved; (UINT)-1 is a failure. */
typedef UINT (*PFNFCIREAD)(INT_PTR hf, void* memory, UINT cb, int* err, void* pv);
typedef UINT (*PFNFCIWRITE)(INT_PTR hf, void* memory, UINT cb, int* err, void* pv);
typedef int (*PFNFCICLOSE)(INT_PTR hf, int* err, void* pv);
typedef long (*PFNFCISEEK)(INT_PTR hf, long dist, int seektype, int* err, void* pv);
typedef int (*PFNFCIDELETE)(char* pszFile, int* err, void* pv);
typedef BOOL (*PFNFCIGETNEXTCABINET)(PCCAB pccab, ULONG cbPrevCab, void* pv);
typedef int (*PFNFCIFILEPLACED)(PCCAB pccab, char* pszFile, long cbFile, BOOL fContinuation, void* pv);
/* Opens the source file for reading and gives its DOS date, time and attributes. */
typedef INT_PTR (*PFNFCIGETOPENINFO)(char* pszName, USHORT* pdate, USHORT* ptime, USHORT* pattribs, int* err,
                                     void* pv);
/* statusFile after each data block (cb1 compressed, cb2 uncompressed bytes), statusFolder
 * while the folder is copied, statusCabinet before the cabinet is written (cb2 its size;
 * the result is the size to write, -1 aborts). */
typedef long (*PFNFCISTATUS)(UINT typeStatus, ULONG cb1, ULONG cb2, void* pv);
/* Writes a new unique name into pszTempName (cbTempName bytes); false when none. */
typedef BOOL (*PFNFCIGETTEMPFILE)(char* pszTempName, int cbTempName, void* pv);

/* Opens a compression context, or null with *perf filled (FCIERR_ALLOC_FAIL,
 * FCIERR_TEMP_FILE when the scratch file cannot be named or opened, FCIERR_CAB_FILE for
 * reserve sizes or a cabinet name the library cannot write). pv goes to every callback. */
BRISKPLAT_API HFCI FCICreate(PERF perf, PFNFCIFILEPLACED pfnfcifp, PFNFCIALLOC pfna, PFNFCIFREE pfnf,
                             PFNFCIOPEN pfnopen, PFNFCIREAD pfnread, PFNFCIWRITE pfnwrite, PFNFCICLOSE pfnclose,
                             PFNFCISEEK pfnseek, PFNFCIDELETE pfndelete, PFNFCIGETTEMPFILE pfnfcigtf,
                             PCCAB pccab, void* pv);
/* Reads the whole of pszSourceFile (opened through pfnfcigoi, closed after) into the
 * current folder under the stored name pszFileName (at most 255 bytes). typeCompress is
 * tcompTYPE_MSZIP or tcompTYPE_NONE. False with the context's ERF filled: FCIERR_OPEN_SRC,
 * FCIERR_READ_SRC, FCIERR_BAD_COMPR_TYPE, FCIERR_TEMP_FILE (scratch write), FCIERR_MCI_FAIL,
 * FCIERR_CAB_FILE (a name too long, more than 65535 files or data blocks, a folder past
 * 2^31 bytes). */
BRISKPLAT_API BOOL FCIAddFile(HFCI hfci, char* pszSourceFile, char* pszFileName, BOOL fExecute,
                              PFNFCIGETNEXTCABINET pfnfcignc, PFNFCISTATUS pfnfcis, PFNFCIGETOPENINFO pfnfcigoi,
                              TCOMP typeCompress);
/* Ends the current folder. */
BRISKPLAT_API BOOL FCIFlushFolder(HFCI hfci, PFNFCIGETNEXTCABINET pfnfcignc, PFNFCISTATUS pfnfcis);
/* Ends the folder and writes the cabinet through the callbacks (opened _O_RDWR | _O_CREAT
 * | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE): FCIERR_CAB_FILE when it cannot be opened
 * or written, FCIERR_TEMP_FILE when the scratch data cannot be read back, FCIERR_USER_ABORT
 * when the status callback says -1. */
BRISKPLAT_API BOOL FCIFlushCabinet(HFCI hfci, BOOL fGetNextCab, PFNFCIGETNEXTCABINET pfnfcignc,
                                   PFNFCISTATUS pfnfcis);
/* Closes and deletes the scratch file and frees the context; false for a null context. */
BRISKPLAT_API BOOL FCIDestroy(HFCI hfci);

/* ---- FDI ------------------------------------------------------------------------------ */

#define FDIERROR_NONE 0
#define FDIERROR_CABINET_NOT_FOUND 1
#define FDIERROR_NOT_A_CABINET 2
#define FDIERROR_UNKNOWN_CABINET_VERSION 3
#define FDIERROR_CORRUPT_CABINET 4
#define FDIERROR_ALLOC_FAIL 5
#define FDIERROR_BAD_COMPR_TYPE 6
#define FDIERROR_MDI_FAIL 7
#define FDIERROR_TARGET_FILE 8
#define FDIERROR_RESERVE_MISMATCH 9
#define FDIERROR_WRONG_CABINET 10
#define FDIERROR_USER_ABORT 11
typedef int FDIERROR;

#define cpuUNKNOWN (-1)
#define cpu80286 0
#define cpu80386 1

typedef void* HFDI;
typedef void* (*PFNALLOC)(ULONG cb);
typedef void (*PFNFREE)(void* pv);
typedef INT_PTR (*PFNOPEN)(char* pszFile, int oflag, int pmode);
typedef UINT (*PFNREAD)(INT_PTR hf, void* pv, UINT cb);
typedef UINT (*PFNWRITE)(INT_PTR hf, void* pv, UINT cb);
typedef int (*PFNCLOSE)(INT_PTR hf);
typedef long (*PFNSEEK)(INT_PTR hf, long dist, int seektype);

typedef struct FDICABINETINFO {
    long cbCabinet;
    USHORT cFolders;
    USHORT cFiles;
    USHORT setID;
    USHORT iCabinet;
    BOOL fReserve;
    BOOL hasprev;
    BOOL hasnext;
} FDICABINETINFO, *PFDICABINETINFO;

typedef enum FDINOTIFICATIONTYPE {
    fdintCABINET_INFO,
    fdintPARTIAL_FILE,
    fdintCOPY_FILE,
    fdintCLOSE_FILE_INFO,
    fdintNEXT_CABINET,
    fdintENUMERATE
} FDINOTIFICATIONTYPE;

/* What a notification carries:
 *   fdintCABINET_INFO     psz1 next cabinet, psz2 next disk, psz3 cabinet path; setID,
 *                         iCabinet. 0 goes on, -1 aborts.
 *   fdintPARTIAL_FILE     psz1 a file continued from an earlier cabinet, psz2 and psz3
 *                         that cabinet and disk. 0 skips it, -1 aborts.
 *   fdintCOPY_FILE        psz1 the stored name, cb its size, date, time, attribs. The
 *                         handle that receives the bytes, 0 to skip, -1 to abort.
 *   fdintCLOSE_FILE_INFO  hf that handle (the callee closes it), psz1, date, time, attribs,
 *                         cb 1 for an executable. TRUE goes on, FALSE aborts.
 *   fdintNEXT_CABINET     psz1, psz2 the next cabinet and disk, psz3 the path; fdie the
 *                         reason. -1 aborts; anything else fails the copy
 *                         (FDIERROR_WRONG_CABINET): data is never read across cabinets.
 * pv is FDICopy's pvUser. */
typedef struct FDINOTIFICATION {
    long cb;
    char* psz1;
    char* psz2;
    char* psz3;
    void* pv;
    INT_PTR hf;
    USHORT date;
    USHORT time;
    USHORT attribs;
    USHORT setID;
    USHORT iCabinet;
    USHORT iFolder;
    FDIERROR fdie;
} FDINOTIFICATION, *PFDINOTIFICATION;

typedef INT_PTR (*PFNFDINOTIFY)(FDINOTIFICATIONTYPE fdint, PFDINOTIFICATION pfdin);
typedef int (*PFNFDIDECRYPT)(void* pfdid);

/* Opens a decompression context, or null with *perf filled (FDIERROR_ALLOC_FAIL). */
BRISKPLAT_API HFDI FDICreate(PFNALLOC pfnalloc, PFNFREE pfnfree, PFNOPEN pfnopen, PFNREAD pfnread, PFNWRITE pfnwrite,
                             PFNCLOSE pfnclose, PFNSEEK pfnseek, int cpuType, PERF perf);
/* Reads a cabinet header from hf's current position; TRUE and *pfdici filled for a
 * cabinet of version 1.3, FALSE otherwise (the context's ERF says FDIERROR_NOT_A_CABINET or
 * FDIERROR_UNKNOWN_CABINET_VERSION). hf is left where the read stopped. */
BRISKPLAT_API BOOL FDIIsCabinet(HFDI hfdi, INT_PTR hf, PFDICABINETINFO pfdici);
/* Opens pszCabPath joined with pszCabinet (_O_RDONLY | _O_SEQUENTIAL | _O_BINARY) and
 * offers each of its files to pfnfdin, writing those it is given a handle for. FALSE with
 * the ERF filled: FDIERROR_CABINET_NOT_FOUND, FDIERROR_NOT_A_CABINET,
 * FDIERROR_UNKNOWN_CABINET_VERSION, FDIERROR_CORRUPT_CABINET (a short or inconsistent
 * cabinet, a checksum that does not match, files that would have it decode more than 4 GiB
 * in all), FDIERROR_BAD_COMPR_TYPE, FDIERROR_MDI_FAIL (data
 * that does not inflate to the block's size), FDIERROR_TARGET_FILE (a short write),
 * FDIERROR_USER_ABORT, FDIERROR_WRONG_CABINET. pfnfdid must be null (no cabinet here is
 * encrypted); flags are ignored. */
BRISKPLAT_API BOOL FDICopy(HFDI hfdi, char* pszCabinet, char* pszCabPath, int flags, PFNFDINOTIFY pfnfdin,
                           PFNFDIDECRYPT pfnfdid, void* pvUser);
/* Frees the context; false for a null context. */
BRISKPLAT_API BOOL FDIDestroy(HFDI hfdi);

#ifdef __cplusplus
}
#endif

#endif
