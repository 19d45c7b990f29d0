// PrintDriver: the printer driver installed for a queue. The spooler's driver information,
// the driver's folder, the full path of each of the maker's driver files by kind, the
// dependent files, the driver's name, version text and language, the product cabinet of
// the installed model and whether it has been unpacked, and whether a help file exists.
//
// Every operation with a printer handle also exists with a printer name (a temporary
// Printer opens it with default access; its ExceptionPrinterFailure passes on). Driver
// queries throw ExceptionPrintDriverFailure (012:000) with an empty message; the text
// queries and the boolean cabinet queries answer empty or false instead.
#ifndef PRINTDRIVER_H
#define PRINTDRIVER_H

#include <cstdint>
#include <vector>

#include "bpspool.h"
#include "cystring.h"

class SCANPURGE_UTIL_API PrintDriver {
public:
    // The kinds of driver file GetDriverFiles resolves.
    enum FileType : int {
        kDataFile = 0,
        kTextResources = 1,
        kRenderPcl = 2,
        kRenderPostScript = 3,
        kRenderPclXl = 4,
        kRenderRaster = 5,
        kUserInterfacePlugin = 6,
        kCore = 7,
        kGui = 8,
        kWorkflowUnified = 9,
        kWorkflowToolbar = 10,
        kWorkflowWindow = 11,
        kWatermark = 12,
        kCommunications = 13,
        kBidirectional = 14,
        kSpoolHelper = 15,
        kJobTicket = 16,
        kPostProcessor = 17,
        kPrintHelper = 18,
        kSetupUtility2 = 19,
        kPublisher2 = 20,
        kPublisherData2 = 21,
        kSetupUtility1 = 22,
        kPublisher1 = 23,
        kIniFile = 24,
        kCfgFile = 25,
        kBinaryDataFile = 26,
        kProductLibrary = 27,
        kProductCabinet = 28,
        kDtdCabinet = 29,
        kJarCabinet = 30,
        kHelpFile = 31,
        kIppClassPath = 32,
    };

    PrintDriver();
    virtual ~PrintDriver();
    PrintDriver(const PrintDriver&) = delete;
    PrintDriver& operator=(const PrintDriver&) = delete;

    unsigned char* GetDriverInfo(HANDLE printer, unsigned long level);
    unsigned char* GetDriverInfoPtr() { return m_info.empty() ? nullptr : m_info.data(); }
    unsigned long GetDriverInfoSize() const { return (unsigned long)m_info.size(); }
    long GetDriverInfoLevel() const { return m_infoLevel; }

    CYString GetDriverName(HANDLE printer);
    CYString GetDriverName(const WCHAR* printerName);
    // The driver's folder, no trailing separator.
    CYString GetDriverPathFromHandle(HANDLE printer);
    CYString GetDriverPathFromName(const WCHAR* printerName);
    CYString GetOrvelDriverDataFilePathFromHandle(HANDLE printer);
    CYString GetOrvelDriverDataFilePathFromName(const WCHAR* printerName);
    // File names (after the last '\'), lower-cased.
    std::vector<CYString> GetDriverDependentFiles(HANDLE printer);
    std::vector<CYString> GetDriverDependentFiles(const WCHAR* printerName);
    CYString GetDriverFiles(HANDLE printer, FileType kind, CYString productId);
    CYString GetDriverFiles(const WCHAR* printerName, FileType kind, CYString productId);

    // The cabinet's file name always; true when its time was read (a low part of 0 with
    // a high part set is reported as 1).
    bool GetProductDataCabFileNameAndFileTime(HANDLE printer, CYString& fileName, FILETIME* time);
    bool SetProductCabBeenExtractedState(HANDLE printer);

    static CYString GetDisplayableDriverVersion();
    CYString GetDisplayableDriverVersion(HANDLE printer);
    // The text library's language id, read once per object.
    uint64_t GetDriverLanguage(HANDLE printer);
    CYString GetDriverLanguageString(HANDLE printer);
    bool HasHelpFileForUiComponent(const WCHAR* printerName);

    // True when the product cabinet's data file of information kind 8 lies unpacked in the
    // model's product folder.
    bool HasProductCabBeenExtracted(HANDLE printer);

    // Classification. Each group of the capability mask is learned once per object and
    // answered from the mask afterwards; a group whose query found nothing is asked again.
    // Base type: 0x1 Unidrv, 0x2 PostScript, 0x4/0x8 XPS with the PostScript/Unidrv user
    // interface, 0x10/0x20 the core's generation; 0 for any other driver.
    uint64_t GetBaseDriverTypeFromDriverInfo2(DRIVER_INFO_2W* info);
    uint64_t GetBaseDriverTypeFromHandle(HANDLE printer);
    uint64_t GetBaseDriverTypeFromName(const WCHAR* printerName);
    // 0x40 PCL XL, 0x80 HP-GL/2, 0x100 the maker's raster, 0x200 PostScript, 0x400 XPS.
    uint64_t GetPDLTypeFromHandle(HANDLE printer);
    uint64_t GetPDLTypeFromName(const WCHAR* printerName);
    // 0x800 colour, 0x1000 monochrome.
    uint64_t GetColorModeFromHandle(HANDLE printer);
    uint64_t GetColorModeFromName(const WCHAR* printerName);
    // 0x4000 inbox, 0x2000 not.
    uint64_t GetInboxModeFromHandle(HANDLE printer);
    uint64_t GetInboxModeFromName(const WCHAR* printerName);
    // 0x10000 the maker's print processor installed, 0x8000 not.
    uint64_t GetPrintProcessorInstalledFromHandle(HANDLE printer);
    uint64_t GetPrintProcessorInstalledFromName(const WCHAR* printerName);
    uint64_t GetCapabilities(HANDLE printer);
    uint64_t GetCapabilities(const WCHAR* printerName);

    // Installation states 1 (not installed), 2, 4, 8, 16 and 32 (complete).
    static void SetInstallationState(HANDLE printer, unsigned short state);
    unsigned short GetInstallationStateFromHandle(HANDLE printer);

    // Typed driver-data values: one of another type reads as 0 (DWORD), empty (texts).
    uint32_t GetDeviceFeatureValueDWORDEx(HANDLE printer, const WCHAR* key, const WCHAR* value);
    uint32_t GetDeviceFeatureValueDWORDEx(const WCHAR* printerName, const WCHAR* key, const WCHAR* value);
    uint32_t GetDeviceFeatureValueDWORD(HANDLE printer, const WCHAR* value);
    uint32_t GetDeviceFeatureValueDWORD(const WCHAR* printerName, const WCHAR* value);
    // True when the value reads as 0, missing or of another type included.
    bool GetDeviceFeatureValueBOOLEx(HANDLE printer, const WCHAR* key, const WCHAR* value);
    bool GetDeviceFeatureValueBOOLEx(const WCHAR* printerName, const WCHAR* key, const WCHAR* value);
    bool GetDeviceFeatureValueBOOL(HANDLE printer, const WCHAR* value);
    bool GetDeviceFeatureValueBOOL(const WCHAR* printerName, const WCHAR* value);
    static CYString GetDeviceFeatureValueStringEx(HANDLE printer, const WCHAR* key, const WCHAR* value);
    static CYString GetDeviceFeatureValueStringEx(const WCHAR* key, const WCHAR* printerName, const WCHAR* value);
    static CYString GetDeviceFeatureValueString(HANDLE printer, const WCHAR* value);
    // Empty when the printer cannot be opened.
    static CYString GetDeviceFeatureValueString(const WCHAR* printerName, const WCHAR* value);
    std::vector<CYString> GetDeviceFeatureValueStringsEx(HANDLE printer, const WCHAR* key, const WCHAR* value);
    std::vector<CYString> GetDeviceFeatureValueStringsEx(const WCHAR* printerName, const WCHAR* key,
                                                         const WCHAR* value);
    std::vector<CYString> GetDeviceFeatureValueStrings(HANDLE printer, const WCHAR* value);
    std::vector<CYString> GetDeviceFeatureValueStrings(const WCHAR* printerName, const WCHAR* value);

    // Not provided: each throws at once.
    void BackupDriverStore(const WCHAR* printerName);
    void BackupDriverStore(HANDLE printer);
    void RestoreDriverStore(const WCHAR* printerName);
    void RestoreDriverStore(HANDLE printer);

    uint64_t GetCapabilityMask() const { return m_capabilities; }

protected:
    CYString GetProductUniqueIdUsedInTheDriverFilenames(HANDLE printer);

private:
    const DRIVER_INFO_3W* Level3(HANDLE printer);
    // The first dependent file whose lower-cased name holds one of the patterns.
    CYString FindDependentFile(HANDLE printer, const std::vector<const WCHAR*>& patterns);
    // The mask's bits of group when any is set, else 0.
    uint64_t Known(uint64_t group) const { return m_capabilities & group; }
    // A driver-data string lower-cased; ExceptionPrintDriverFailure when it cannot be read.
    CYString LowerFeatureText(HANDLE printer, const WCHAR* value);

    uint64_t m_capabilities;
    // The whole base type as computed, so every call answers the same.
    uint64_t m_baseType = 0;
    long m_infoLevel;
    std::vector<unsigned char> m_info;
};

#endif
