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

    uint64_t m_capabilities;
    long m_infoLevel;
    std::vector<unsigned char> m_info;
};

#endif
