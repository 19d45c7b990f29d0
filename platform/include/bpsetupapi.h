/* bpsetupapi: the device installer's calls over the fake machine's device file.
 *
 * The present devices are the lines of "<root>/.briskplat/devices", one a line, fields
 * separated by tabs: instance identifier, hardware identifiers (separated by ";"), friendly
 * name, device description, driver key ("{GUID}\NNNN") and a needs-reboot flag (1: removing
 * the device asks for a restart). An empty field is a property the device lacks. Lines
 * starting with "#" are skipped. The class installer's removal (DIF_REMOVE) drops the
 * device's line, deletes its HKEY_LOCAL_MACHINE keys "SYSTEM\CurrentControlSet\Enum\<instance>"
 * and "...\Control\Class\<driver>" (with their subkeys), and appends "DIF_REMOVE <instance> scope=S profile=P" to
 * "<root>/.briskplat/setupapi". Arguments of Windows the layer has no use for are left out. */
#ifndef BPSETUPAPI_H
#define BPSETUPAPI_H

#include "briskplat.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void* HDEVINFO;
#define INVALID_HDEVINFO ((HDEVINFO)(intptr_t)-1)
#define DIGCF_PRESENT 0x2u
#define DIGCF_ALLCLASSES 0x4u
#define SPDRP_DEVICEDESC 0x0u
#define SPDRP_HARDWAREID 0x1u
#define SPDRP_DRIVER 0x9u
#define SPDRP_FRIENDLYNAME 0xCu
#define DIF_REMOVE 0x5u
#define DI_REMOVEDEVICE_CONFIGSPECIFIC 0x2u
#define DI_NEEDRESTART 0x80u
#define DI_NEEDREBOOT 0x100u
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_INVALID_DATA 13L

typedef struct SP_DEVINFO_DATA {
    DWORD cbSize;
    DWORD DevInst; /* the device's index in the list */
} SP_DEVINFO_DATA;
typedef struct SP_CLASSINSTALL_HEADER {
    DWORD cbSize;
    DWORD InstallFunction;
} SP_CLASSINSTALL_HEADER;
typedef struct SP_REMOVEDEVICE_PARAMS {
    SP_CLASSINSTALL_HEADER ClassInstallHeader;
    DWORD Scope;
    DWORD HwProfile;
} SP_REMOVEDEVICE_PARAMS;
typedef struct SP_DEVINSTALL_PARAMS_W {
    DWORD cbSize;
    DWORD Flags;
} SP_DEVINSTALL_PARAMS_W;

/* A list of the present devices (flags must hold DIGCF_PRESENT | DIGCF_ALLCLASSES), read
 * from the device file once; INVALID_HDEVINFO with ERROR_INVALID_PARAMETER for other flags,
 * ERROR_PATH_NOT_FOUND without a machine. An absent file is a machine without devices. */
BRISKPLAT_API HDEVINFO SetupDiGetClassDevsExW(DWORD flags);
/* TRUE for a list of this layer (the details are the local machine's). */
BRISKPLAT_API BOOL SetupDiGetDeviceInfoListDetailW(HDEVINFO list);
/* The index-th device; FALSE with ERROR_NO_MORE_ITEMS past the end. */
BRISKPLAT_API BOOL SetupDiEnumDeviceInfo(HDEVINFO list, DWORD index, SP_DEVINFO_DATA* device);
/* A property as Windows gives it: hardware identifiers as REG_MULTI_SZ, the others as REG_SZ,
 * with their zero units. FALSE with ERROR_INVALID_DATA when the device lacks it,
 * ERROR_INSUFFICIENT_BUFFER (required set) when bytes are too few. */
BRISKPLAT_API BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO list, const SP_DEVINFO_DATA* device, DWORD property,
                                                     DWORD* type, uint8_t* buffer, DWORD bytes, DWORD* required);
BRISKPLAT_API BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO list, const SP_DEVINFO_DATA* device, WCHAR* id, DWORD size,
                                               DWORD* required);
/* Keeps the removal parameters for the device (only DIF_REMOVE's are known). */
BRISKPLAT_API BOOL SetupDiSetClassInstallParamsW(HDEVINFO list, const SP_DEVINFO_DATA* device,
                                                 const SP_CLASSINSTALL_HEADER* params, DWORD bytes);
/* DIF_REMOVE with parameters set: the device's line leaves the file, the call is journalled,
 * and a device marked so gets DI_NEEDREBOOT in its install parameters. FALSE with
 * ERROR_INVALID_PARAMETER for another function or without parameters, ERROR_NO_SUCH_DEVINST
 * when the device left the file already. */
BRISKPLAT_API BOOL SetupDiCallClassInstaller(DWORD function, HDEVINFO list, const SP_DEVINFO_DATA* device);
BRISKPLAT_API BOOL SetupDiGetDeviceInstallParamsW(HDEVINFO list, const SP_DEVINFO_DATA* device,
                                                  SP_DEVINSTALL_PARAMS_W* params);
BRISKPLAT_API BOOL SetupDiDestroyDeviceInfoList(HDEVINFO list);
#define ERROR_NO_SUCH_DEVINST 0xE000020BL

/* ---- Cabinets on disk ------------------------------------------------------------------ */

#ifndef NO_ERROR
#define NO_ERROR 0L
#endif
#ifndef ERROR_INVALID_NAME
#define ERROR_INVALID_NAME 123L
#endif
#define SPFILENOTIFY_CABINETINFO 0x10u
#define SPFILENOTIFY_FILEINCABINET 0x11u
#define SPFILENOTIFY_NEEDNEWCABINET 0x12u
#define SPFILENOTIFY_FILEEXTRACTED 0x13u
#define FILEOP_ABORT 0u
#define FILEOP_DOIT 1u
#define FILEOP_SKIP 2u

typedef UINT (*PSP_FILE_CALLBACK_W)(void* context, UINT notification, uintptr_t param1, uintptr_t param2);

typedef struct CABINET_INFO_W {
    const WCHAR* CabinetPath; /* the folder, with its last backslash */
    const WCHAR* CabinetFile;
    const WCHAR* DiskName;
    uint16_t SetId;
    uint16_t CabinetNumber;
} CABINET_INFO_W;

typedef struct FILE_IN_CABINET_INFO_W {
    const WCHAR* NameInCabinet;
    DWORD FileSize;
    DWORD Win32Error;       /* set by the handler when it answers FILEOP_ABORT */
    uint16_t DosDate;
    uint16_t DosTime;
    uint16_t DosAttribs;
    WCHAR FullTargetName[MAX_PATH]; /* the handler writes the target here for FILEOP_DOIT */
} FILE_IN_CABINET_INFO_W;

typedef struct FILEPATHS_W {
    const WCHAR* Target;
    const WCHAR* Source; /* the name in the cabinet */
    UINT Win32Error;
    DWORD Flags;
} FILEPATHS_W;

/* Offers every file of a cabinet on disk to handler, in the cabinet's order, with the
 * cabinet library's decoder (bpcabinet.h); reserved must be 0.
 *   SPFILENOTIFY_CABINETINFO     param1 a CABINET_INFO_W. NO_ERROR goes on; any other
 *                                answer ends the iteration with that error.
 *   SPFILENOTIFY_FILEINCABINET   param1 a FILE_IN_CABINET_INFO_W, param2 the cabinet's
 *                                path. FILEOP_DOIT writes the file to FullTargetName (made
 *                                or truncated; a link there is not followed and fails the
 *                                iteration, as does a target that cannot be opened, with its
 *                                error), its last-write time the stored DOS date and time
 *                                as local time; FILEOP_SKIP passes it over; FILEOP_ABORT ends
 *                                the iteration with Win32Error (ERROR_OPERATION_ABORTED
 *                                when that is 0).
 *   SPFILENOTIFY_FILEEXTRACTED   param1 a FILEPATHS_W, after the file is written and closed.
 *                                NO_ERROR goes on; another answer ends with that error.
 *   SPFILENOTIFY_NEEDNEWCABINET  param1 a CABINET_INFO_W of the next cabinet, param2 a
 *                                MAX_PATH buffer. Files are never read across cabinets: any
 *                                answer ends the iteration, NO_ERROR with ERROR_INVALID_DATA.
 * Names in the cabinet are UTF-8 where the file's 0x80 attribute says so, else Latin-1.
 * Returns TRUE with the last error NO_ERROR when every file was offered; FALSE with
 * ERROR_INVALID_PARAMETER (null cabinet or handler, reserved not 0), the system's error
 * for a cabinet that cannot be opened (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ...),
 * ERROR_INVALID_DATA for bytes that are no sound cabinet, ERROR_NOT_ENOUGH_MEMORY, or the
 * error the iteration was ended with. Files written before a failure stay. */
BRISKPLAT_API BOOL SetupIterateCabinetW(const WCHAR* cabinet, DWORD reserved, PSP_FILE_CALLBACK_W handler,
                                        void* context);

#ifdef __cplusplus
}
#endif
#endif
