/* The TWAIN 1.9 records, codes and entry points that the data source and its manager
 * speak. Records keep the standard's layouts, packed to 2 bytes; a handle or pointer
 * field is pointer-sized, so the records that hold one (TW_CAPABILITY, TW_EVENT,
 * TW_USERINTERFACE) are wider here than on 32-bit Windows, the others the standard's size
 * exactly (TW_IDENTITY 156, TW_IMAGEINFO 42 bytes; the containers' fixed parts 6, 14 and 6
 * bytes before their items). */
#ifndef TWAINSRC_TWAIN_H
#define TWAINSRC_TWAIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int8_t TW_INT8;
typedef int16_t TW_INT16;
typedef int32_t TW_INT32;
typedef uint8_t TW_UINT8;
typedef uint16_t TW_UINT16;
typedef uint32_t TW_UINT32;
typedef uint16_t TW_BOOL;
typedef void* TW_HANDLE;
typedef void* TW_MEMREF;
typedef char TW_STR32[34];
typedef char TW_STR64[66];
typedef char TW_STR128[130];
typedef char TW_STR255[256];

#pragma pack(push, 2)

typedef struct {
    TW_INT16 Whole;
    TW_UINT16 Frac;
} TW_FIX32;

typedef struct {
    TW_UINT16 MajorNum;
    TW_UINT16 MinorNum;
    TW_UINT16 Language;
    TW_UINT16 Country;
    TW_STR32 Info;
} TW_VERSION;

typedef struct {
    TW_UINT32 Id;
    TW_VERSION Version;
    TW_UINT16 ProtocolMajor;
    TW_UINT16 ProtocolMinor;
    TW_UINT32 SupportedGroups;
    TW_STR32 Manufacturer;
    TW_STR32 ProductFamily;
    TW_STR32 ProductName;
} TW_IDENTITY, *pTW_IDENTITY;

typedef struct {
    TW_UINT16 Cap;
    TW_UINT16 ConType;
    TW_HANDLE hContainer;
} TW_CAPABILITY;

/* The containers' fixed parts; items follow at ItemList. */
typedef struct {
    TW_UINT16 ItemType;
    TW_UINT32 Item;
} TW_ONEVALUE;

typedef struct {
    TW_UINT16 ItemType;
    TW_UINT32 NumItems;
    TW_UINT32 CurrentIndex;
    TW_UINT32 DefaultIndex;
    TW_UINT8 ItemList[1];
} TW_ENUMERATION;

typedef struct {
    TW_UINT16 ItemType;
    TW_UINT32 NumItems;
    TW_UINT8 ItemList[1];
} TW_ARRAY;

typedef struct {
    TW_FIX32 XResolution;
    TW_FIX32 YResolution;
    TW_INT32 ImageWidth;
    TW_INT32 ImageLength;
    TW_INT16 SamplesPerPixel;
    TW_INT16 BitsPerSample[8];
    TW_INT16 BitsPerPixel;
    TW_BOOL Planar;
    TW_INT16 PixelType;
    TW_UINT16 Compression;
} TW_IMAGEINFO;

typedef struct {
    TW_UINT16 ConditionCode;
    TW_UINT16 Reserved;
} TW_STATUS;

typedef struct {
    TW_MEMREF pEvent; /* the application's window message (MSG, winmsg.h) */
    TW_UINT16 TWMessage;
} TW_EVENT;

typedef struct {
    TW_BOOL ShowUI;
    TW_BOOL ModalUI;
    TW_HANDLE hParent;
} TW_USERINTERFACE;

typedef struct {
    TW_UINT16 Count;
    TW_UINT32 EOJ;
} TW_PENDINGXFERS;

typedef struct {
    TW_FIX32 Left;
    TW_FIX32 Top;
    TW_FIX32 Right;
    TW_FIX32 Bottom;
} TW_FRAME;

typedef struct {
    TW_FRAME Frame;
    TW_UINT32 DocumentNumber;
    TW_UINT32 PageNumber;
    TW_UINT32 FrameNumber;
} TW_IMAGELAYOUT;

typedef struct {
    TW_UINT32 MinBufSize;
    TW_UINT32 MaxBufSize;
    TW_UINT32 Preferred;
} TW_SETUPMEMXFER;

typedef struct {
    TW_STR255 FileName; /* ANSI */
    TW_UINT16 Format;
    TW_INT16 VRefNum;
} TW_SETUPFILEXFER;

typedef struct {
    TW_MEMREF FileName; /* ANSI or wide (FileNameType TWTY_UNI512), the application's */
    TW_UINT16 FileNameType;
    TW_UINT16 Format;
    TW_INT16 VRefNum;
    TW_UINT32 parID;
} TW_SETUPFILEXFER2;

typedef struct {
    TW_UINT32 Flags; /* TWMF_* */
    TW_UINT32 Length;
    TW_MEMREF TheMem; /* an address with TWMF_POINTER, a movable handle with TWMF_HANDLE */
} TW_MEMORY;

typedef struct {
    TW_UINT16 Compression;
    TW_UINT32 BytesPerRow;
    TW_UINT32 Columns;
    TW_UINT32 Rows;
    TW_UINT32 XOffset;
    TW_UINT32 YOffset;
    TW_UINT32 BytesWritten;
    TW_MEMORY Memory;
} TW_IMAGEMEMXFER;

#pragma pack(pop)

/* Byte offsets of the containers' items. */
#define TW_ONEVALUE_ITEM 2
#define TW_ENUMERATION_ITEMS 14
#define TW_ARRAY_ITEMS 6

/* Data groups. */
#define DG_CONTROL 0x0001u
#define DG_IMAGE 0x0002u

/* Data argument types. */
#define DAT_NULL 0x0000u
#define DAT_CAPABILITY 0x0001u
#define DAT_EVENT 0x0002u
#define DAT_IDENTITY 0x0003u
#define DAT_PARENT 0x0004u
#define DAT_PENDINGXFERS 0x0005u
#define DAT_SETUPMEMXFER 0x0006u
#define DAT_SETUPFILEXFER 0x0007u
#define DAT_STATUS 0x0008u
#define DAT_USERINTERFACE 0x0009u
#define DAT_XFERGROUP 0x000Au
#define DAT_SETUPFILEXFER2 0x0301u
#define DAT_IMAGEINFO 0x0101u
#define DAT_IMAGELAYOUT 0x0102u
#define DAT_IMAGEMEMXFER 0x0103u
#define DAT_IMAGENATIVEXFER 0x0104u
#define DAT_IMAGEFILEXFER 0x0105u

/* Messages. */
#define MSG_NULL 0x0000u
#define MSG_GET 0x0001u
#define MSG_GETCURRENT 0x0002u
#define MSG_GETDEFAULT 0x0003u
#define MSG_GETFIRST 0x0004u
#define MSG_GETNEXT 0x0005u
#define MSG_SET 0x0006u
#define MSG_RESET 0x0007u
#define MSG_QUERYSUPPORT 0x0008u
#define MSG_XFERREADY 0x0101u
#define MSG_CLOSEDSREQ 0x0102u
#define MSG_CLOSEDSOK 0x0103u
#define MSG_OPENDSM 0x0301u
#define MSG_CLOSEDSM 0x0302u
#define MSG_OPENDS 0x0401u
#define MSG_CLOSEDS 0x0402u
#define MSG_USERSELECT 0x0403u
#define MSG_DISABLEDS 0x0501u
#define MSG_ENABLEDS 0x0502u
#define MSG_ENABLEDSUIONLY 0x0503u
#define MSG_PROCESSEVENT 0x0601u
#define MSG_ENDXFER 0x0701u

/* Return codes. */
#define TWRC_SUCCESS 0u
#define TWRC_FAILURE 1u
#define TWRC_CHECKSTATUS 2u
#define TWRC_CANCEL 3u
#define TWRC_DSEVENT 4u
#define TWRC_NOTDSEVENT 5u
#define TWRC_XFERDONE 6u

/* Condition codes. */
#define TWCC_SUCCESS 0u
#define TWCC_BUMMER 1u
#define TWCC_LOWMEMORY 2u
#define TWCC_NODS 3u
#define TWCC_MAXCONNECTIONS 4u
#define TWCC_OPERATIONERROR 5u
#define TWCC_BADCAP 6u
#define TWCC_BADPROTOCOL 9u
#define TWCC_BADVALUE 10u
#define TWCC_SEQERROR 11u
#define TWCC_BADDEST 12u
#define TWCC_CAPUNSUPPORTED 13u
#define TWCC_CHECKDEVICEONLINE 23u

/* Container types. */
#define TWON_ARRAY 3u
#define TWON_ENUMERATION 4u
#define TWON_ONEVALUE 5u
#define TWON_RANGE 6u
#define TWON_DONTCARE16 0xFFFFu
#define TWON_DONTCARE32 0xFFFFFFFFu

/* Memory flags of TW_MEMORY. */
#define TWMF_APPOWNS 0x0001u
#define TWMF_DSMOWNS 0x0002u
#define TWMF_DSOWNS 0x0004u
#define TWMF_POINTER 0x0008u
#define TWMF_HANDLE 0x0010u

/* Item types. */
#define TWTY_INT8 0x0000u
#define TWTY_INT16 0x0001u
#define TWTY_INT32 0x0002u
#define TWTY_UINT8 0x0003u
#define TWTY_UINT16 0x0004u
#define TWTY_UINT32 0x0005u
#define TWTY_BOOL 0x0006u
#define TWTY_FIX32 0x0007u
#define TWTY_FRAME 0x0008u
#define TWTY_STR32 0x0009u
#define TWTY_STR64 0x000Au
#define TWTY_STR128 0x000Bu
#define TWTY_STR255 0x000Cu
#define TWTY_STR1024 0x000Du
#define TWTY_UNI512 0x000Eu

/* Capabilities. */
#define CAP_XFERCOUNT 0x0001u
#define ICAP_COMPRESSION 0x0100u
#define ICAP_PIXELTYPE 0x0101u
#define ICAP_UNITS 0x0102u
#define ICAP_XFERMECH 0x0103u
#define CAP_FEEDERENABLED 0x1002u
#define CAP_FEEDERLOADED 0x1003u
#define CAP_SUPPORTEDCAPS 0x1005u
#define CAP_INDICATORS 0x100Bu
#define CAP_UICONTROLLABLE 0x100Eu
#define CAP_DEVICEONLINE 0x100Fu
#define CAP_DUPLEX 0x1012u
#define CAP_DUPLEXENABLED 0x1013u
#define ICAP_IMAGEFILEFORMAT 0x110Cu
#define ICAP_ORIENTATION 0x1110u
#define ICAP_PHYSICALWIDTH 0x1111u
#define ICAP_PHYSICALHEIGHT 0x1112u
#define ICAP_XRESOLUTION 0x1118u
#define ICAP_YRESOLUTION 0x1119u
#define ICAP_BITORDER 0x111Cu
#define ICAP_PLANARCHUNKY 0x111Eu
#define ICAP_PIXELFLAVOR 0x111Fu
#define ICAP_SUPPORTEDSIZES 0x1122u
#define ICAP_BITDEPTH 0x112Bu

/* The operations a capability supports (the answer of MSG_QUERYSUPPORT). */
#define TWQC_GET 0x0001u
#define TWQC_SET 0x0002u
#define TWQC_GETDEFAULT 0x0004u
#define TWQC_GETCURRENT 0x0008u
#define TWQC_RESET 0x0010u

/* Values. */
#define TWPT_BW 0u
#define TWPT_GRAY 1u
#define TWPT_RGB 2u
#define TWSX_NATIVE 0u
#define TWSX_FILE 1u
#define TWSX_MEMORY 2u
#define TWSX_FILE2 3u
#define TWFF_TIFF 0u
#define TWFF_BMP 2u
#define TWFF_JFIF 4u
#define TWFF_TIFFMULTI 6u
#define TWUN_INCHES 0u
#define TWUN_PIXELS 5u
#define TWOR_ROT0 0u
#define TWOR_LANDSCAPE 3u
#define TWSS_NONE 0u
#define TWSS_A4 1u
#define TWSS_USLETTER 3u
#define TWSS_USLEGAL 4u
#define TWSS_A5 5u
#define TWSS_USLEDGER 9u
#define TWSS_USEXECUTIVE 10u
#define TWSS_A3 11u
#define TWSS_USSTATEMENT 52u
#define TWDX_NONE 0u
#define TWDX_1PASSDUPLEX 1u
#define TWBO_MSBFIRST 1u
#define TWLG_USA 13u
#define TWCY_USA 1u

/* The data source's entry, called by the manager:
 *   origin  in      the application's identity (read; its Id names the caller)
 *   dg dat msg      the triplet
 *   data    in/out  the triplet's record, or null where it takes none
 * Returns a TWRC_* code; a failure's condition code is answered by the next DAT_STATUS. */
typedef TW_UINT16 (*DSENTRYPROC)(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);
/* The manager's entry, which a source calls back with its own identity as origin and the
 * application's as destination (MSG_XFERREADY, MSG_CLOSEDSREQ; no data). */
typedef TW_UINT16 (*DSMENTRYPROC)(pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                                  TW_MEMREF data);

#ifdef __cplusplus
}
#endif

#endif
