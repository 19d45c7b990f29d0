/* The print spooler: printers, their data, drivers, jobs, forms and print processors of
 * the fake machine, kept in one hive file (README.md, "Spooler file"), read at each call
 * and saved at each change, so that a test lays out the spooler by writing one file
 * (tools/spoolctl does it from the command line) and sees what the code under test wrote.
 *
 * OpenPrinterW and ClosePrinter (bpdesk.h) open the printers of this file as well as those
 * of the plain printers file; the calls below answer for the printers of this file and
 * give ERROR_INVALID_HANDLE for any other handle. Buffers follow the spooler's convention:
 * a size query with no buffer (or a small one) answers ERROR_INSUFFICIENT_BUFFER with the
 * bytes needed, the texts of a structure lie after it in the same buffer. */
#ifndef BRISKPLAT_BPSPOOL_H
#define BRISKPLAT_BPSPOOL_H

#include "bpdesk.h"

#ifdef __cplusplus
extern "C" {
#endif


#define PRINTER_ACCESS_ADMINISTER 0x00000004u
#define PRINTER_ACCESS_USE 0x00000008u
#define PRINTER_ALL_ACCESS 0x000F000Cu
typedef struct PRINTER_DEFAULTSW {
    WCHAR* pDatatype;
    void* pDevMode;
    DWORD DesiredAccess;
} PRINTER_DEFAULTSW;

#define PRINTER_ATTRIBUTE_SHARED 0x00000008u
#define PRINTER_ATTRIBUTE_NETWORK 0x00000010u
#define PRINTER_ATTRIBUTE_LOCAL 0x00000040u
#define PRINTER_ATTRIBUTE_PUBLISHED 0x00002000u

typedef struct PRINTER_INFO_1W {
    DWORD Flags;
    WCHAR* pDescription;
    WCHAR* pName;
    WCHAR* pComment;
} PRINTER_INFO_1W;
typedef struct PRINTER_INFO_2W {
    WCHAR* pServerName; /* null for a local queue */
    WCHAR* pPrinterName;
    WCHAR* pShareName;
    WCHAR* pPortName;
    WCHAR* pDriverName;
    WCHAR* pComment;
    WCHAR* pLocation;
    void* pDevMode;
    WCHAR* pSepFile;
    WCHAR* pPrintProcessor;
    WCHAR* pDatatype;
    WCHAR* pParameters;
    void* pSecurityDescriptor;
    DWORD Attributes, Priority, DefaultPriority, StartTime, UntilTime, Status, cJobs, AveragePPM;
} PRINTER_INFO_2W;
typedef struct PRINTER_INFO_4W {
    WCHAR* pPrinterName;
    WCHAR* pServerName;
    DWORD Attributes;
} PRINTER_INFO_4W;
typedef struct PRINTER_INFO_5W {
    WCHAR* pPrinterName;
    WCHAR* pPortName;
    DWORD Attributes, DeviceNotSelectedTimeout, TransmissionRetryTimeout;
} PRINTER_INFO_5W;
#define DSPRINT_PUBLISH 0x00000001u
#define DSPRINT_UPDATE 0x00000002u
typedef struct PRINTER_INFO_7W {
    WCHAR* pszObjectGUID;
    DWORD dwAction;
} PRINTER_INFO_7W;

/* Levels 1, 2, 4, 5 and 7. A printer whose "RefuseLevel5" is 1 refuses level 5 and one
 * without "DsAction" level 7, both with ERROR_INVALID_LEVEL (needed 0). */
BRISKPLAT_API BOOL GetPrinterW(HANDLE printer, DWORD level, uint8_t* buffer, DWORD bytes, DWORD* needed);
/* Levels 2 (print processor, port, attributes, comment, location; a non-null
 * pSecurityDescriptor is refused with ERROR_INVALID_PARAMETER, null keeps the printer's)
 * and 7 (the action). command must be 0. Needs a handle opened for administering
 * (ERROR_ACCESS_DENIED). */
BRISKPLAT_API BOOL SetPrinterW(HANDLE printer, DWORD level, uint8_t* info, DWORD command);

/* Printer data: values below a key of the printer (a backslash path). The result is the
 * error code (ERROR_SUCCESS, ERROR_FILE_NOT_FOUND for a missing key or value,
 * ERROR_MORE_DATA with *needed when size is too small, ERROR_INVALID_HANDLE). The writes
 * and deletions need a handle opened for administering. The key-less forms use the key
 * "PrinterDriverData". */
BRISKPLAT_API DWORD GetPrinterDataExW(HANDLE printer, const WCHAR* key, const WCHAR* value, DWORD* type,
                                      uint8_t* data, DWORD size, DWORD* needed);
BRISKPLAT_API DWORD GetPrinterDataW(HANDLE printer, const WCHAR* value, DWORD* type, uint8_t* data, DWORD size,
                                    DWORD* needed);
BRISKPLAT_API DWORD SetPrinterDataExW(HANDLE printer, const WCHAR* key, const WCHAR* value, DWORD type,
                                      const uint8_t* data, DWORD size);
BRISKPLAT_API DWORD SetPrinterDataW(HANDLE printer, const WCHAR* value, DWORD type, const uint8_t* data,
                                    DWORD size);
BRISKPLAT_API DWORD DeletePrinterDataExW(HANDLE printer, const WCHAR* key, const WCHAR* value);
BRISKPLAT_API DWORD DeletePrinterDataW(HANDLE printer, const WCHAR* value);
typedef struct PRINTER_ENUM_VALUESW {
    WCHAR* pValueName;
    DWORD cbValueName;
    DWORD dwType;
    uint8_t* pData;
    DWORD cbData;
} PRINTER_ENUM_VALUESW;
/* The values of a key as *returned structures with their names and data after them. */
BRISKPLAT_API DWORD EnumPrinterDataExW(HANDLE printer, const WCHAR* key, uint8_t* values, DWORD size,
                                       DWORD* needed, DWORD* returned);
/* The subkey names of a key, each with its zero unit and one more zero unit after the last. */
BRISKPLAT_API DWORD EnumPrinterKeyW(HANDLE printer, const WCHAR* key, WCHAR* subkeys, DWORD size,
                                    DWORD* needed);

typedef struct PRINTPROCESSOR_INFO_1W {
    WCHAR* pName;
} PRINTPROCESSOR_INFO_1W;
/* Level 1: the print processors of the file. server and environment are not used. */
BRISKPLAT_API BOOL EnumPrintProcessorsW(const WCHAR* server, const WCHAR* environment, DWORD level,
                                        uint8_t* buffer, DWORD bytes, DWORD* needed, DWORD* returned);

/* GetPrinterDriverW (bpdesk.h) answers levels 1, 2, 3 and 6 for these printers. */
typedef struct DRIVER_INFO_2W {
    DWORD cVersion;
    WCHAR* pName;
    WCHAR* pEnvironment;
    WCHAR* pDriverPath;
    WCHAR* pDataFile;
    WCHAR* pConfigFile;
} DRIVER_INFO_2W;
typedef struct DRIVER_INFO_3W {
    DWORD cVersion;
    WCHAR* pName;
    WCHAR* pEnvironment;
    WCHAR* pDriverPath;
    WCHAR* pDataFile;
    WCHAR* pConfigFile;
    WCHAR* pHelpFile;
    WCHAR* pDependentFiles; /* zero-terminated names ended by an empty one; null when none */
    WCHAR* pMonitorName;
    WCHAR* pDefaultDataType;
} DRIVER_INFO_3W;
typedef struct DRIVER_INFO_6W {
    DWORD cVersion;
    WCHAR* pName;
    WCHAR* pEnvironment;
    WCHAR* pDriverPath;
    WCHAR* pDataFile;
    WCHAR* pConfigFile;
    WCHAR* pHelpFile;
    WCHAR* pDependentFiles;
    WCHAR* pMonitorName;
    WCHAR* pDefaultDataType;
    WCHAR* pszzPreviousNames;
    FILETIME ftDriverDate;
    uint64_t dwlDriverVersion;
    WCHAR* pszMfgName;
    WCHAR* pszOEMUrl;
    WCHAR* pszHardwareID;
    WCHAR* pszProvider;
} DRIVER_INFO_6W;

typedef struct JOB_INFO_1W {
    DWORD JobId;
    WCHAR* pPrinterName;
    WCHAR* pMachineName;
    WCHAR* pUserName;
    WCHAR* pDocument;
    WCHAR* pDatatype;
    WCHAR* pStatus;
    DWORD Status, Priority, Position, TotalPages, PagesPrinted;
    SYSTEMTIME Submitted;
} JOB_INFO_1W;
/* Level 1 of a job of the printer; ERROR_INVALID_PARAMETER (needed 0) for a job it does
 * not have, ERROR_INVALID_LEVEL for another level. */
BRISKPLAT_API BOOL GetJobW(HANDLE printer, DWORD job, DWORD level, uint8_t* buffer, DWORD bytes, DWORD* needed);

typedef struct SIZEL {
    int32_t cx, cy;
} SIZEL;
typedef struct RECTL {
    int32_t left, top, right, bottom;
} RECTL;
typedef struct FORM_INFO_1W {
    DWORD Flags;
    WCHAR* pName;
    SIZEL Size;
    RECTL ImageableArea;
} FORM_INFO_1W;
#define ERROR_INVALID_FORM_NAME 1902L
#define ERROR_FILE_EXISTS 80L
/* Level 1: the printer's forms in the file's order. */
BRISKPLAT_API BOOL EnumFormsW(HANDLE printer, DWORD level, uint8_t* buffer, DWORD bytes, DWORD* needed,
                              DWORD* returned);
/* One form by its exact name; ERROR_INVALID_FORM_NAME (needed 0) when there is none. */
BRISKPLAT_API BOOL GetFormW(HANDLE printer, const WCHAR* name, DWORD level, uint8_t* buffer, DWORD bytes,
                            DWORD* needed);
/* Adds a form at the end; ERROR_FILE_EXISTS for a name the printer has; needs a handle
 * opened for administering. */
BRISKPLAT_API BOOL AddFormW(HANDLE printer, DWORD level, const FORM_INFO_1W* form);

/* A port monitor's answers: OpenPrinterW of ",XcvPort NAME" (or "\\server\,XcvPort NAME")
 * opens the transceiver of port NAME of the file's "Ports" section; XcvDataW answers the
 * port's text value of data_name (as "HostName" or "IPAddress") into out with its
 * terminator. TRUE when the call reached the monitor, whose answer is *status:
 * ERROR_SUCCESS, ERROR_INSUFFICIENT_BUFFER (*needed the bytes), ERROR_NOT_SUPPORTED for a
 * value the port has not. FALSE with ERROR_INVALID_HANDLE for no transceiver. */
BRISKPLAT_API BOOL XcvDataW(HANDLE transceiver, const WCHAR* data_name, const uint8_t* in, DWORD in_bytes,
                            uint8_t* out, DWORD out_bytes, DWORD* needed, DWORD* status);

/* Escape(PASSTHROUGH) to a printer's device context (any non-null dc here): the block
 * (a 16-bit little-endian count and that many bytes) is journalled; the result is the
 * count, or -1 for a null dc or in, or a count beyond count - 2 bytes when count is not
 * 0 (0: the block is taken as its count word says). Other escapes answer 0. */
#define PASSTHROUGH 19
BRISKPLAT_API int Escape(HDC dc, int escape, int count, const char* in, void* out);
/* The journal of pass-through blocks in this process: how many; the data bytes of the
 * i-th (the count word left out) into buffer (its size with *bytes in, the size out;
 * FALSE with ERROR_INSUFFICIENT_BUFFER when small, ERROR_NO_MORE_ITEMS past the end);
 * and emptying it. */
BRISKPLAT_API DWORD BpSpoolEscapeCount(void);
BRISKPLAT_API BOOL BpSpoolGetEscape(DWORD index, uint8_t* buffer, DWORD* bytes);
BRISKPLAT_API void BpSpoolClearEscapes(void);

/* A test's look at GetPrinterW: hook runs at each call on a printer of the file with the
 * printer's name and the level asked, on the calling thread, before the spooler takes
 * its lock (so a hook that waits holds up no other call). Null removes it. */
typedef void (*BpSpoolInfoHook)(const WCHAR* printer, DWORD level, void* context);
BRISKPLAT_API void BpSpoolSetInfoHook(BpSpoolInfoHook hook, void* context);

/* Opens the spooler file as the spooler keeps it (made empty when missing), every key
 * writable: for laying it out (tools/spoolctl). Close the root with RegCloseKey. */
BRISKPLAT_API LONG BpSpoolOpenFile(const char* file, HKEY* root);

/* The spooler calls made in this process (every call of this header and OpenPrinterW on
 * the file's printers), for tests that a cache spared them. */
BRISKPLAT_API DWORD BpSpoolCalls(void);

#ifdef __cplusplus
}
#endif

#endif
