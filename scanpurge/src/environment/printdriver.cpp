// The printer driver of a queue: the spooler's driver information, the driver's files by
// kind, its language and version texts, and the product cabinet of the installed model.
#include "printdriver.h"

#include <cstring>

#include "operatingsystem.h"
#include "orvelexception.h"
#include "orvelutilities.h"
#include "driverloadedcontext.h"
#include "printer.h"
#include "productdata.h"
#include "user.h"

namespace {

const char* const source_file = "src/environment/printdriver";

[[noreturn]] void failure(const WCHAR* method, int line = __builtin_LINE()) {
    orvel_throw<ExceptionPrintDriverFailure>("ExceptionPrintDriverFailure", CYString(), source_file, line,
                                             CYString(method), DebugMessageCategories(u"errors"));
}

// The driver language in the mask's high word: a known mark and the language id.
constexpr uint64_t language_known = uint64_t(0x8000) << 32;

CYString after_last_backslash(const WCHAR* path) {
    const CYString p(path == nullptr ? u"" : path);
    const int cut = p.ReverseFind(u'\\');
    return cut < 0 ? p : p.Mid(cut + 1);
}

CYString in_folder(const CYString& folder, const WCHAR* file) {
    CYString out;
    out.Format(u"%s\\%s", static_cast<const WCHAR*>(folder), file);
    return out;
}

// Opens the printer by name for the name forms (its failure passes to the caller).
template <class Run>
auto with_printer(const WCHAR* printerName, Run run) {
    Printer printer(printerName, false);
    return run(printer.GetPrinterHandle(false));
}

// Groups of the capability mask.
constexpr uint64_t base_group = 0xF;
constexpr uint64_t language_group = 0x7C0;
constexpr uint64_t colour_group = 0x1800;
constexpr uint64_t inbox_group = 0x6000;
constexpr uint64_t processor_group = 0x18000;

// Core generations: the least-significant version word of a 0.3 core file.
constexpr uint32_t core_generation_1 = 0x05100004u;
constexpr uint32_t core_generation_2 = 0x14840000u;

// Installation states and the texts written for them.
struct InstallText {
    unsigned short state;
    const WCHAR* written;
};
const InstallText install_texts[] = {
    {2, u"Phase1Started"}, {4, u"Phase1Done"}, {8, u"Phase2ADone"}, {16, u"Phase2BDone"}, {32, u"yes"},
};

bool holds(const CYString& text, const WCHAR* part) { return text.Find(part) >= 0; }

CYString lower_text(const WCHAR* text) {
    CYString out(text == nullptr ? u"" : text);
    out.MakeLower();
    return out;
}

// The main class of the maker's IPP utility, started with the class path of kind 32.
const WCHAR* const ipp_main_class = u"com.orvel.ipp.IppUtility";

}  // namespace

PrintDriver::PrintDriver() : m_capabilities(0), m_infoLevel(-1) {}

PrintDriver::~PrintDriver() = default;

unsigned char* PrintDriver::GetDriverInfo(HANDLE printer, unsigned long level) {
    if (!Printer::IsValidHandle(printer)) failure(u"PrintDriver::GetDriverInfo");
    m_info.clear();
    m_infoLevel = -1;
    DWORD needed = 0;
    if (!GetPrinterDriverW(printer, nullptr, level, nullptr, 0, &needed) && needed == 0)
        failure(u"PrintDriver::GetDriverInfo");
    m_info.assign(needed, 0);
    if (!GetPrinterDriverW(printer, nullptr, level, m_info.data(), needed, &needed)) {
        m_info.clear();
        failure(u"PrintDriver::GetDriverInfo");
    }
    m_infoLevel = long(level);
    return m_info.data();
}

const DRIVER_INFO_3W* PrintDriver::Level3(HANDLE printer) {
    GetDriverInfo(printer, 3);
    if (m_info.size() < sizeof(DRIVER_INFO_3W)) failure(u"PrintDriver::GetDriverInfo");
    return reinterpret_cast<const DRIVER_INFO_3W*>(m_info.data());
}

CYString PrintDriver::GetDriverName(HANDLE printer) {
    try {
        GetDriverInfo(printer, 1);
        const auto* info = reinterpret_cast<const DRIVER_INFO_1W*>(m_info.data());
        return m_info.size() >= sizeof *info && info->pName != nullptr ? CYString(info->pName) : CYString();
    } catch (const ExceptionPrintDriverFailure&) {
        return CYString();
    }
}

CYString PrintDriver::GetDriverName(const WCHAR* printerName) {
    return with_printer(printerName, [this](HANDLE h) { return GetDriverName(h); });
}

CYString PrintDriver::GetDriverPathFromHandle(HANDLE printer) {
    const WCHAR* driver = Level3(printer)->pDriverPath;
    const CYString path(driver == nullptr ? u"" : driver);
    const int cut = path.ReverseFind(u'\\');
    if (cut < 0) failure(u"PrintDriver::GetDriverPathFromHandle");
    return path.Left(cut);
}

CYString PrintDriver::GetDriverPathFromName(const WCHAR* printerName) {
    return with_printer(printerName, [this](HANDLE h) { return GetDriverPathFromHandle(h); });
}

CYString PrintDriver::GetOrvelDriverDataFilePathFromHandle(HANDLE printer) {
    return GetDriverPathFromHandle(printer) + u"\\Orvel";
}

CYString PrintDriver::GetOrvelDriverDataFilePathFromName(const WCHAR* printerName) {
    return with_printer(printerName, [this](HANDLE h) { return GetOrvelDriverDataFilePathFromHandle(h); });
}

std::vector<CYString> PrintDriver::GetDriverDependentFiles(HANDLE printer) {
    std::vector<CYString> files;
    const DRIVER_INFO_3W* info = Level3(printer);
    for (const WCHAR* at = info->pDependentFiles; at != nullptr && *at != 0; at += BpWcsLen(at) + 1) {
        CYString name = after_last_backslash(at);
        name.MakeLower();
        files.push_back(name);
    }
    return files;
}

std::vector<CYString> PrintDriver::GetDriverDependentFiles(const WCHAR* printerName) {
    return with_printer(printerName, [this](HANDLE h) { return GetDriverDependentFiles(h); });
}

CYString PrintDriver::FindDependentFile(HANDLE printer, const std::vector<const WCHAR*>& patterns) {
    const DRIVER_INFO_3W* info = Level3(printer);
    for (const WCHAR* at = info->pDependentFiles; at != nullptr && *at != 0; at += BpWcsLen(at) + 1) {
        CYString entry(at);
        entry.MakeLower();
        for (const WCHAR* pattern : patterns) {
            CYString p(pattern);
            p.MakeLower();
            if (entry.Find(p) >= 0) return entry;
        }
    }
    return CYString();
}

CYString PrintDriver::GetProductUniqueIdUsedInTheDriverFilenames(HANDLE printer) {
    const CYString name = after_last_backslash(Level3(printer)->pDataFile);
    return name.GetLength() <= 8 ? CYString() : name.Mid(1, name.GetLength() - 8);
}

CYString PrintDriver::GetDriverFiles(HANDLE printer, FileType kind, CYString productId) {
    try {
        const CYString folder = GetDriverPathFromHandle(printer);
        const auto product = [&]() { return productId.IsEmpty() ? GetProductUniqueIdUsedInTheDriverFilenames(printer) : productId; };
        CYString out;
        switch (int(kind)) {
            case 0: {
                const WCHAR* data = Level3(printer)->pDataFile;
                return CYString(data == nullptr ? u"" : data);
            }
            case 1: {
                Printer p(printer);
                const CYString dll = p.GetPrinterDataString(u"PrinterDriverData", u"qResDll");
                return in_folder(folder, dll.CompareNoCase(u"ZQ") == 0 ? u"dvftxt01.dll" : u"dvtxt01.dll");
            }
            case 2:
            case 4: return in_folder(folder, u"dvrpclZT.dll");
            case 3: return in_folder(folder, u"dvrpsZT.dll");
            case 5: return in_folder(folder, u"dvrrasZT.dll");
            case 6: return in_folder(folder, u"dvupZT.dll");
            case 7: return in_folder(folder, u"dvcoreZT.dll");
            case 8: return in_folder(folder, u"dvguiZT.dll");
            case 9: return FindDependentFile(printer, {u"dvwftuZT.dll", u"dvwfwuZT.dll", u"dvwfuvZT.dll"});
            case 10: return in_folder(folder, u"dvwftuZT.dll");
            case 11: return in_folder(folder, u"dvwfwuZT.dll");
            case 12: return in_folder(folder, u"dvwmrkZT.dll");
            case 13: return in_folder(folder, u"dvcomsZT.dll");
            case 14: return in_folder(folder, u"dvbidiZT.dll");
            case 15: return in_folder(folder, u"dvqspl01.exe");
            case 16: return in_folder(folder, u"dvjobtZT.exe");
            case 17: return in_folder(folder, u"dwpp.dll");
            case 18: return in_folder(folder, u"dwprint.dll");
            case 19: return in_folder(folder, u"dvfsu02.exe");
            case 20: return in_folder(folder, u"dvfpb02.exe");
            case 21: return in_folder(folder, u"dvfpd02.dll");
            case 22: return in_folder(folder, u"dvfsu01.exe");
            case 23: return in_folder(folder, u"dvfpb01.dll");
            case 24: return FindDependentFile(printer, {u".ini"});
            case 25: return FindDependentFile(printer, {u".cfg"});
            case 26: {
                const WCHAR* data = Level3(printer)->pDataFile;
                out = data == nullptr ? u"" : data;
                out.MakeLower();
                const int dot = out.ReverseFind(u'.');
                const CYString extension = dot < 0 ? CYString() : out.Mid(dot);
                // Only the extension is the file's kind; a folder named ".gpd" stays.
                if (extension == u".gpd")
                    out = out.Left(dot) + u".bud";
                else if (extension == u".ppd" || extension == u".p3p")
                    out = out.Left(dot) + u".bpd";
                return out;
            }
            case 27:
                out.Format(u"%s\\%s_%s.dll", static_cast<const WCHAR*>(folder), u"dv",
                           static_cast<const WCHAR*>(product()));
                return out;
            case 28:
                out.Format(u"%s\\%s%s%s.cab", static_cast<const WCHAR*>(folder), u"dv",
                           static_cast<const WCHAR*>(product()), u"ZT");
                return out;
            case 29:
                out.Format(u"%s\\%s%s%s.cab", static_cast<const WCHAR*>(folder), u"dv", u"DTD", u"ZT");
                return out;
            case 30:
                out.Format(u"%s\\%s%s%s.cab", static_cast<const WCHAR*>(folder), u"dv", u"JAR", u"ZT");
                return out;
            case 31: return FindDependentFile(printer, {u".chm"});
            case 32:
                out = u".";
                for (const WCHAR* jar : {u"dvippstk.jar", u"dvippask.jar", u"dvippops.jar", u"dvippdat.jar",
                                         u"dvipputl.jar"})
                    out += CYString(u";") + jar;
                return out + u" " + ipp_main_class;
            default: return CYString();
        }
    } catch (const ExceptionPrinterFailure&) {
        failure(u"PrintDriver::GetDriverFiles");
    }
}

CYString PrintDriver::GetDriverFiles(const WCHAR* printerName, FileType kind, CYString productId) {
    return with_printer(printerName, [&](HANDLE h) { return GetDriverFiles(h, kind, productId); });
}

bool PrintDriver::GetProductDataCabFileNameAndFileTime(HANDLE printer, CYString& fileName, FILETIME* time) {
    if (printer == nullptr || time == nullptr) return false;
    *time = FILETIME{0, 0};
    try {
        const CYString cabinet = GetDriverFiles(printer, kProductCabinet, CYString());
        fileName = OrvelUtilities::getFileNameFromFullPath(cabinet);
        if (!OperatingSystem::GetFileModifiedTime(cabinet, time)) return false;
        // A low part of 0 reads as "no time" to the consumers of the low word.
        if (time->dwHighDateTime != 0 && time->dwLowDateTime == 0) time->dwLowDateTime = 1;
        return true;
    } catch (const OrvelException&) {
        return false;
    }
}

bool PrintDriver::SetProductCabBeenExtractedState(HANDLE printer) {
    try {
        CYString name;
        FILETIME time{0, 0};
        if (!GetProductDataCabFileNameAndFileTime(printer, name, &time)) return false;
        User().StoreDataLongInHklmRegistry(CYString(u"CacheRefreshInstalledProdData"), name, false,
                                           long(time.dwLowDateTime), true);
        return true;
    } catch (const std::exception& e) {
        OrvelUtilities::debugDisplayExceptionMessage(nullptr, &e, CYString(u"PrintDriver::SetProductCabBeenExtractedState"),
                                                     CYString());
        return false;
    }
}

CYString PrintDriver::GetDisplayableDriverVersion() { return CYString(u"4.20.1.0N 2009.03.17"); }

CYString PrintDriver::GetDisplayableDriverVersion(HANDLE printer) {
    if (!Printer::IsValidHandle(printer)) failure(u"PrintDriver::GetDisplayableDriverVersion");
    try {
        OperatingSystem os;
        return os.GetDisplayableFileVersion(GetDriverFiles(printer, kUserInterfacePlugin, CYString()));
    } catch (const ExceptionPrintDriverFailure&) {
        throw;
    } catch (const OrvelException&) {
        failure(u"PrintDriver::GetDisplayableDriverVersion");
    }
}

uint64_t PrintDriver::GetDriverLanguage(HANDLE printer) {
    if ((m_capabilities & language_known) != 0) return (m_capabilities >> 48) & 0xFFFF;
    uint64_t language = 0;
    try {
        OperatingSystem os;
        language = os.GetFileLanguage(GetDriverFiles(printer, kTextResources, CYString())) & 0xFFFF;
    } catch (const ExceptionOperatingSystemFailure&) {
        failure(u"PrintDriver::GetDriverLanguage");
    }
    m_capabilities = (m_capabilities & 0xFFFFFFFFull) | language_known | (language << 48);
    return language;
}

CYString PrintDriver::GetDriverLanguageString(HANDLE printer) {
    try {
        const uint32_t language = uint32_t(GetDriverLanguage(printer));
        const int units = GetLocaleInfoW(language, LOCALE_SENGLANGUAGE, nullptr, 0);
        if (units <= 0) return CYString(u"Unknown");
        std::vector<WCHAR> text(size_t(units) + 1, 0);
        if (GetLocaleInfoW(language, LOCALE_SENGLANGUAGE, text.data(), units) <= 0 || text[0] == 0)
            return CYString(u"Unknown");
        return CYString(text.data());
    } catch (const OrvelException&) {
        return CYString();
    }
}

bool PrintDriver::HasHelpFileForUiComponent(const WCHAR* printerName) {
    // An XPS driver's user interface has no help of the maker's.
    try {
        if ((GetPDLTypeFromName(printerName) & 0x400) != 0) return false;
    } catch (const OrvelException&) {
        return false;
    }
    try {
        return !GetDriverFiles(printerName, kHelpFile, CYString()).IsEmpty();
    } catch (const OrvelException&) {
        return false;
    }
}

void PrintDriver::BackupDriverStore(const WCHAR*) { failure(u"PrintDriver::BackupDriverStore"); }
void PrintDriver::BackupDriverStore(HANDLE) { failure(u"PrintDriver::BackupDriverStore"); }
void PrintDriver::RestoreDriverStore(const WCHAR*) { failure(u"PrintDriver::RestoreDriverStore"); }
void PrintDriver::RestoreDriverStore(HANDLE) { failure(u"PrintDriver::RestoreDriverStore"); }

namespace {

// ProductData reaches the spooler's printer and driver through this.
class SpoolerProductPrinter : public ProductDataPrinter {
public:
    SpoolerProductPrinter(HANDLE handle, bool owned) { m_printer.SetPrinterHandle(handle, owned); }

    HANDLE GetPrinterHandle() const override { return m_handle(); }
    std::shared_ptr<ProductDataPrinter> CreateHandle(bool greatestAccess) override {
        CYString name;
        if (!m_printer.GetPrinterName(name)) failure_here(u"Printer::CreateHandle");
        Printer opener;
        if (greatestAccess)
            opener.CreateGreatestAccessHandleAllowed(name);
        else
            opener.CreateHandle(static_cast<const WCHAR*>(name));
        return std::make_shared<SpoolerProductPrinter>(opener.GetPrinterHandle(true), true);
    }
    CYString GetPrinterProductUniqueIdFromIniFile() override { return m_printer.GetPrinterProductUniqueIdFromIniFile(); }
    CYString GetPrinterModelIdFromIniFile() override { return m_printer.GetPrinterModelIdFromIniFile(); }
    CYString GetOrvelDriverDataFilePath() override {
        return driver_call([&] { return m_driver.GetOrvelDriverDataFilePathFromHandle(m_handle()); });
    }
    CYString GetDriverPath() override {
        return driver_call([&] { return m_driver.GetDriverPathFromHandle(m_handle()); });
    }
    CYString GetDriverFile(int kind) override {
        return driver_call(
            [&] { return m_driver.GetDriverFiles(m_handle(), PrintDriver::FileType(kind), CYString()); });
    }
    CYString GetPrinterDataString(const CYString& name) override {
        return m_printer.GetPrinterDataString(u"PrinterDriverData", name);
    }
    void SetPrinterDataString(const CYString& name, const CYString& value) override {
        if (!m_printer.SetPrinterDataString(name, value)) failure_here(u"Printer::SetPrinterDataString");
    }
    std::vector<CYString> EnumPrinterDataNames() override {
        std::vector<CYString> names;
        m_printer.EnumPrinterDataExW(CYString(u"PrinterDriverData"), names);
        return names;
    }

private:
    // Through the object's own handle, whoever owns it.
    HANDLE m_handle() const { return const_cast<Printer&>(m_printer).GetPrinterHandle(false); }
    [[noreturn]] static void failure_here(const WCHAR* method) {
        throw ExceptionPrinterFailure(CYString(), CYString(u"src/environment/printdriver"), __LINE__, CYString(method));
    }
    // Driver failures reach product data as failures of the driver's data.
    template <class Call>
    static CYString driver_call(Call call) {
        try {
            return call();
        } catch (const ExceptionPrintDriverFailure&) {
            failure_here(u"PrintDriver");
        }
    }

    Printer m_printer;
    PrintDriver m_driver;
};

}  // namespace

std::shared_ptr<ProductDataPrinter> MakeProductDataPrinter(HANDLE printer) {
    return std::make_shared<SpoolerProductPrinter>(printer, false);
}


bool PrintDriver::HasProductCabBeenExtracted(HANDLE printer) {
    try {
        ProductData data(MakeProductDataPrinter(printer), CYString(), ProductData::FROM_DRIVER);
        CYString path;
        if (!data.GetPath(ProductData::QCAP, path) || path.IsEmpty()) return false;
        WIN32_FIND_DATAW found;
        const HANDLE search = FindFirstFileW(path, &found);
        if (search == INVALID_HANDLE_VALUE) return false;
        FindClose(search);
        return true;
    } catch (const std::exception& e) {
        OrvelUtilities::debugDisplayExceptionMessage(nullptr, &e, CYString(u"PrintDriver::HasProductCabBeenExtracted"),
                                                     CYString());
        return false;
    }
}

uint64_t PrintDriver::GetBaseDriverTypeFromDriverInfo2(DRIVER_INFO_2W* info) {
    if (info == nullptr) failure(u"PrintDriver::GetBaseDriverTypeFromDriverInfo2");
    const CYString driver = lower_text(info->pDriverPath);
    const CYString ui = lower_text(info->pConfigFile);
    uint64_t type = 0;
    try {
        // The core's generation: version 0.3 and its least-significant word.
        const auto core_word = [&](uint32_t& word) {
            OperatingSystem os;
            uint64_t version = 0;
            if (!os.GetFileVersion(CYString(info->pDriverPath == nullptr ? u"" : info->pDriverPath), version))
                return false;
            word = uint32_t(version & 0xFFFFFFFFu);
            return (version >> 32) == 3;
        };
        uint32_t word = 0;
        if (holds(driver, u"unidrv.dll")) {
            type = 0x1;
            if (core_word(word)) {
                if (word >= core_generation_1) type = 0x11;
                if (word >= core_generation_2) type |= 0x20;
            }
        } else if (holds(driver, u"pscript5.dll")) {
            type = 0x202;
            if (core_word(word) && word >= core_generation_2) type = 0x222;
        } else if (holds(driver, u"mxdwdrv.dll")) {
            if (holds(ui, u"ps5ui.dll"))
                type = 0x424;
            else if (holds(ui, u"unidrvui.dll"))
                type = 0x428;
            else
                failure(u"PrintDriver::GetBaseDriverTypeFromDriverInfo2");
        }
    } catch (const ExceptionOperatingSystemFailure&) {
        failure(u"PrintDriver::GetBaseDriverTypeFromDriverInfo2");
    }
    m_capabilities |= type;
    m_baseType = type;
    return type;
}

uint64_t PrintDriver::GetBaseDriverTypeFromHandle(HANDLE printer) {
    if (!Printer::IsValidHandle(printer)) failure(u"PrintDriver::GetBaseDriverTypeFromHandle");
    if (Known(base_group) != 0) return m_baseType;
    GetDriverInfo(printer, 2);
    if (m_info.size() < sizeof(DRIVER_INFO_2W)) failure(u"PrintDriver::GetBaseDriverTypeFromHandle");
    return GetBaseDriverTypeFromDriverInfo2(reinterpret_cast<DRIVER_INFO_2W*>(m_info.data()));
}

uint64_t PrintDriver::GetBaseDriverTypeFromName(const WCHAR* printerName) {
    if (printerName == nullptr || printerName[0] == 0) failure(u"PrintDriver::GetBaseDriverTypeFromName");
    try {
        return with_printer(printerName, [this](HANDLE h) { return GetBaseDriverTypeFromHandle(h); });
    } catch (const ExceptionPrinterFailure&) {
        failure(u"PrintDriver::GetBaseDriverTypeFromName");
    }
}

CYString PrintDriver::LowerFeatureText(HANDLE printer, const WCHAR* value) {
    CYString text = GetDeviceFeatureValueString(printer, value);
    text.MakeLower();
    return text;
}

uint64_t PrintDriver::GetPDLTypeFromHandle(HANDLE printer) {
    if (const uint64_t known = Known(language_group)) return known;
    try {
        CYString text = LowerFeatureText(printer, u"qPDL");
        if (text.IsEmpty()) {
            const std::vector<CYString> listed = GetDeviceFeatureValueStringsEx(printer, u"DsDriver", u"printLanguage");
            if (!listed.empty()) text = listed.front();
            text.MakeLower();
        }
        const std::pair<const WCHAR*, uint64_t> languages[] = {
            {u"postscript", 0x200}, {u"hpgl2", 0x80}, {u"pclxl", 0x40}, {u"qraster", 0x100}, {u"xps", 0x400},
        };
        for (const auto& language : languages)
            if (holds(text, language.first)) {
                m_capabilities |= language.second;
                return language.second;
            }
    } catch (const ExceptionPrinterFailure&) {
    } catch (const ExceptionPrintDriverFailure&) {
    }
    return 0;
}

uint64_t PrintDriver::GetPDLTypeFromName(const WCHAR* printerName) {
    return with_printer(printerName, [this](HANDLE h) { return GetPDLTypeFromHandle(h); });
}

uint64_t PrintDriver::GetColorModeFromHandle(HANDLE printer) {
    if (const uint64_t known = Known(colour_group)) return known;
    uint64_t mode = 0;
    try {
        const CYString text = LowerFeatureText(printer, u"qColor");
        mode = holds(text, u"color") ? 0x800 : holds(text, u"monochrome") ? 0x1000 : 0;
    } catch (const ExceptionPrintDriverFailure&) {
        mode = 0x1000;
    }
    m_capabilities |= mode;
    return mode;
}

uint64_t PrintDriver::GetColorModeFromName(const WCHAR* printerName) {
    return with_printer(printerName, [this](HANDLE h) { return GetColorModeFromHandle(h); });
}

uint64_t PrintDriver::GetInboxModeFromHandle(HANDLE printer) {
    if (const uint64_t known = Known(inbox_group)) return known;
    uint64_t mode = 0x2000;
    try {
        if (holds(LowerFeatureText(printer, u"qInbox"), u"yes")) mode = 0x4000;
    } catch (const ExceptionPrintDriverFailure&) {
    }
    m_capabilities |= mode;
    return mode;
}

uint64_t PrintDriver::GetInboxModeFromName(const WCHAR* printerName) {
    return with_printer(printerName, [this](HANDLE h) { return GetInboxModeFromHandle(h); });
}

uint64_t PrintDriver::GetPrintProcessorInstalledFromHandle(HANDLE printer) {
    if (const uint64_t known = Known(processor_group)) return known;
    uint64_t mode = 0x8000;
    try {
        if (holds(LowerFeatureText(printer, u"qOrvelPrintProc"), u"yes")) mode = 0x10000;
    } catch (const ExceptionPrintDriverFailure&) {
    }
    m_capabilities |= mode;
    return mode;
}

uint64_t PrintDriver::GetPrintProcessorInstalledFromName(const WCHAR* printerName) {
    return with_printer(printerName, [this](HANDLE h) { return GetPrintProcessorInstalledFromHandle(h); });
}

uint64_t PrintDriver::GetCapabilities(HANDLE printer) {
    if (m_capabilities != 0) return m_capabilities;
    try {
        // The base type first: a PostScript or XPS core settles the language.
        GetBaseDriverTypeFromHandle(printer);
        GetPDLTypeFromHandle(printer);
        GetColorModeFromHandle(printer);
        GetInboxModeFromHandle(printer);
        GetDriverLanguage(printer);
    } catch (const ExceptionPrintDriverFailure&) {
        failure(u"PrintDriver::GetCapabilities");
    }
    return m_capabilities;
}

uint64_t PrintDriver::GetCapabilities(const WCHAR* printerName) {
    return with_printer(printerName, [this](HANDLE h) { return GetCapabilities(h); });
}

void PrintDriver::SetInstallationState(HANDLE printer, unsigned short state) {
    const WCHAR* text = u"No";
    for (const InstallText& t : install_texts)
        if (t.state == state) text = t.written;
    try {
        Printer p(printer);
        CYString name;
        if (!p.GetPrinterName(name)) failure(u"PrintDriver::SetInstallationState");
        const CYString key = OrvelUtilities::ConvertPrinterNameToRegistryKey(name);
        if (p.IsRemotePrinterConnection()) {
            User().StoreDataStringInHklmRegistry(key, CYString(u"qInstallCompleted"), false, CYString(text), true);
            return;
        }
        RevertToPrinterSelfWrapper self;
        self.RemoveImpersonationTokenOnlyIfInSpooler();
        if (!p.SetPrinterDataW(u"qInstallCompleted", REG_SZ, const_cast<WCHAR*>(text),
                               (unsigned long)(BpWcsLen(text) * 2 + 2)))
            failure(u"PrintDriver::SetInstallationState");
    } catch (const ExceptionPrintDriverFailure&) {
        failure(u"PrintDriver::SetInstallationState");
    } catch (const ExceptionPrinterFailure&) {
        failure(u"PrintDriver::SetInstallationState");
    }
}

unsigned short PrintDriver::GetInstallationStateFromHandle(HANDLE printer) {
    try {
        CYString text;
        Printer p(printer);
        if (p.IsRemotePrinterConnection())
            text = HasProductCabBeenExtracted(printer) ? u"yes" : u"";
        else
            text = GetDeviceFeatureValueString(printer, u"qInstallCompleted");
        if (text.IsEmpty()) return 1;
        text.MakeLower();
        if (holds(text, u"no")) return 1;
        for (const InstallText& t : install_texts) {
            if (t.state == 32) break;
            if (holds(text, lower_text(t.written))) return t.state;
        }
        if (holds(text, u"phase2cdone") || holds(text, u"yes")) return 32;
        return 1;
    } catch (const ExceptionPrintDriverFailure&) {
        return 1;
    }
}

uint32_t PrintDriver::GetDeviceFeatureValueDWORDEx(HANDLE printer, const WCHAR* key, const WCHAR* value) {
    try {
        Printer p(printer);
        const unsigned char* data = p.GetPrinterDataExW(key, value);
        if (data == nullptr || p.GetPrinterDataType() != REG_DWORD || p.GetPrinterDataSize() < 4) return 0;
        uint32_t word = 0;
        std::memcpy(&word, data, 4);
        return word;
    } catch (const ExceptionPrinterFailure&) {
        failure(u"PrintDriver::GetDeviceFeatureValueDWORDEx");
    }
}

uint32_t PrintDriver::GetDeviceFeatureValueDWORDEx(const WCHAR* printerName, const WCHAR* key, const WCHAR* value) {
    try {
        return with_printer(printerName, [&](HANDLE h) { return GetDeviceFeatureValueDWORDEx(h, key, value); });
    } catch (const ExceptionPrinterFailure&) {
        failure(u"PrintDriver::GetDeviceFeatureValueDWORDEx");
    }
}

uint32_t PrintDriver::GetDeviceFeatureValueDWORD(HANDLE printer, const WCHAR* value) {
    return GetDeviceFeatureValueDWORDEx(printer, u"PrinterDriverData", value);
}

uint32_t PrintDriver::GetDeviceFeatureValueDWORD(const WCHAR* printerName, const WCHAR* value) {
    return GetDeviceFeatureValueDWORDEx(printerName, u"PrinterDriverData", value);
}

// The driver's BOOL values are stored inverted: 0 means set.
bool PrintDriver::GetDeviceFeatureValueBOOLEx(HANDLE printer, const WCHAR* key, const WCHAR* value) {
    return GetDeviceFeatureValueDWORDEx(printer, key, value) == 0;
}

bool PrintDriver::GetDeviceFeatureValueBOOLEx(const WCHAR* printerName, const WCHAR* key, const WCHAR* value) {
    return GetDeviceFeatureValueDWORDEx(printerName, key, value) == 0;
}

bool PrintDriver::GetDeviceFeatureValueBOOL(HANDLE printer, const WCHAR* value) {
    return GetDeviceFeatureValueBOOLEx(printer, u"PrinterDriverData", value);
}

bool PrintDriver::GetDeviceFeatureValueBOOL(const WCHAR* printerName, const WCHAR* value) {
    return GetDeviceFeatureValueBOOLEx(printerName, u"PrinterDriverData", value);
}

CYString PrintDriver::GetDeviceFeatureValueStringEx(HANDLE printer, const WCHAR* key, const WCHAR* value) {
    try {
        Printer p(printer);
        if (!Printer::IsValidHandle(printer)) failure(u"PrintDriver::GetDeviceFeatureValueStringEx");
        const CYString text = p.GetPrinterDataString(key, value);
        return p.GetPrinterDataType() == REG_SZ ? text : CYString();
    } catch (const ExceptionPrinterFailure&) {
        failure(u"PrintDriver::GetDeviceFeatureValueStringEx");
    }
}

CYString PrintDriver::GetDeviceFeatureValueStringEx(const WCHAR* key, const WCHAR* printerName, const WCHAR* value) {
    try {
        return with_printer(printerName, [&](HANDLE h) { return GetDeviceFeatureValueStringEx(h, key, value); });
    } catch (const ExceptionPrinterFailure&) {
        failure(u"PrintDriver::GetDeviceFeatureValueStringEx");
    }
}

CYString PrintDriver::GetDeviceFeatureValueString(HANDLE printer, const WCHAR* value) {
    return GetDeviceFeatureValueStringEx(printer, u"PrinterDriverData", value);
}

CYString PrintDriver::GetDeviceFeatureValueString(const WCHAR* printerName, const WCHAR* value) {
    try {
        return with_printer(printerName, [&](HANDLE h) { return GetDeviceFeatureValueString(h, value); });
    } catch (const ExceptionPrinterFailure&) {
        return CYString();
    }
}

std::vector<CYString> PrintDriver::GetDeviceFeatureValueStringsEx(HANDLE printer, const WCHAR* key,
                                                                  const WCHAR* value) {
    std::vector<CYString> out;
    try {
        if (!Printer::IsValidHandle(printer)) failure(u"PrintDriver::GetDeviceFeatureValueStringsEx");
        Printer p(printer);
        const unsigned char* data = p.GetPrinterDataExW(key, value);
        if (data == nullptr || p.GetPrinterDataType() != REG_MULTI_SZ) return out;
        const size_t units = p.GetPrinterDataSize() / 2;
        std::u16string all(units, u'\0');
        if (units != 0) std::memcpy(&all[0], data, units * 2);
        size_t at = 0;
        while (at < all.size()) {
            size_t end = all.find(u'\0', at);
            if (end == std::u16string::npos) end = all.size();
            if (end > at) out.emplace_back(all.substr(at, end - at).c_str());
            at = end + 1;
        }
        return out;
    } catch (const ExceptionPrinterFailure&) {
        failure(u"PrintDriver::GetDeviceFeatureValueStringsEx");
    }
}

std::vector<CYString> PrintDriver::GetDeviceFeatureValueStringsEx(const WCHAR* printerName, const WCHAR* key,
                                                                  const WCHAR* value) {
    try {
        return with_printer(printerName, [&](HANDLE h) { return GetDeviceFeatureValueStringsEx(h, key, value); });
    } catch (const ExceptionPrinterFailure&) {
        failure(u"PrintDriver::GetDeviceFeatureValueStringsEx");
    }
}

std::vector<CYString> PrintDriver::GetDeviceFeatureValueStrings(HANDLE printer, const WCHAR* value) {
    return GetDeviceFeatureValueStringsEx(printer, u"PrinterDriverData", value);
}

std::vector<CYString> PrintDriver::GetDeviceFeatureValueStrings(const WCHAR* printerName, const WCHAR* value) {
    return GetDeviceFeatureValueStringsEx(printerName, u"PrinterDriverData", value);
}
