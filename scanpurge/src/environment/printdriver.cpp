// The printer driver of a queue: the spooler's driver information, the driver's files by
// kind, its language and version texts, and the product cabinet of the installed model.
#include "printdriver.h"

#include <cstring>

#include "operatingsystem.h"
#include "orvelexception.h"
#include "orvelutilities.h"
#include "printer.h"
#include "user.h"

namespace {

const char* const source_file = "src/environment/printdriver";

// The line defaults to that of the calling statement, so the exception points at the check that
// failed.
[[noreturn]] void failure(const WCHAR* method, int line = __builtin_LINE()) {
    orvel_throw<ExceptionPrintDriverFailure>("ExceptionPrintDriverFailure", CYString(), source_file, line,
                                             CYString(method), DebugMessageCategories(u"errors"));
}

// The driver language in the mask's high word: a known mark and the language id.
constexpr uint64_t language_known = uint64_t(0x8000) << 32;

// "C:\drv\a.gpd" gives "a.gpd"; a text without a backslash comes back whole, and null gives an
// empty string.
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
    // The printer object lives until run has returned, so the handle is valid throughout the call.
    // The result must not depend on the handle afterwards.
    Printer printer(printerName, false);
    return run(printer.GetPrinterHandle(false));
}

// The main class of the maker's IPP utility, started with the class path of kind 32.
const WCHAR* const ipp_main_class = u"com.orvel.ipp.IppUtility";

}  // namespace

PrintDriver::PrintDriver() : m_capabilities(0), m_infoLevel(-1) {}

PrintDriver::~PrintDriver() = default;

// Fills m_info with the spooler's record of the given level. The record's strings lie in the same
// buffer, so the returned pointer and all texts reached through it are good only until the next
// call on this object.
unsigned char* PrintDriver::GetDriverInfo(HANDLE printer, unsigned long level) {
    if (!Printer::IsValidHandle(printer)) failure(u"PrintDriver::GetDriverInfo");
    // The old record is dropped first, so a failure below never leaves data of another printer or
    // level behind.
    m_info.clear();
    m_infoLevel = -1;
    DWORD needed = 0;
    // The first call passes no buffer and is expected to fail while reporting the size. Only a
    // failure without a size is a real one.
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
    // The size is checked before the cast, so a record shorter than the structure is refused.
    // Callers have to copy what they need before another method of this object queries the spooler
    // again.
    if (m_info.size() < sizeof(DRIVER_INFO_3W)) failure(u"PrintDriver::GetDriverInfo");
    return reinterpret_cast<const DRIVER_INFO_3W*>(m_info.data());
}

CYString PrintDriver::GetDriverName(HANDLE printer) {
    // A spooler failure becomes an empty name here. In the form by printer name, a failure to open
    // the printer happens outside this block and still reaches the caller.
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
    // The path is copied out of m_info before it is cut. "C:\drv\3\x.dll" gives "C:\drv\3"; a
    // missing path or one without a folder is a failure, as there would be nothing to put file
    // names after.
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
    // The names follow one another, each with its own terminator, and an empty one ends the list.
    // Stepping by the length plus 1 lands on the next name; a null list gives no files.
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

// Returns the first entry of the driver's list that contains any of the patterns, so the list's
// order decides and not that of the patterns. The match ignores case and may lie anywhere in the
// entry. The entry comes back in lower case as the spooler lists it, with its folder if it has
// one.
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

// Most kinds only join a fixed name to the driver's folder, without checking that the file exists.
// The kinds that go through FindDependentFile answer only with a file the driver lists, and are
// empty when there is none.
CYString PrintDriver::GetDriverFiles(HANDLE printer, FileType kind, CYString productId) {
    try {
        // Read for every kind, so a driver whose path cannot be found fails even for kinds that do
        // not use the folder. The result is a copy and outlives the later queries that refill
        // m_info.
        const CYString folder = GetDriverPathFromHandle(printer);
        // Evaluated only by the kinds that need it: a product id given by the caller is used as it
        // is and saves a query of the spooler.
        const auto product = [&]() { return productId.IsEmpty() ? GetProductUniqueIdUsedInTheDriverFilenames(printer) : productId; };
        CYString out;
        switch (int(kind)) {
            case 0: {
                const WCHAR* data = Level3(printer)->pDataFile;
                return CYString(data == nullptr ? u"" : data);
            }
            case 1: {
                // The queue's own setting chooses between the two text libraries: "ZQ" in any case
                // selects dvftxt01.dll, everything else, an empty value included, dvtxt01.dll.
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
                // "c:\drv\x.gpd" becomes "c:\drv\x.bud", and "x.ppd" or "x.p3p" becomes "x.bpd".
                // Any other extension leaves the path as it is, but in lower case. The comparison
                // relies on MakeLower having run before.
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
                // Builds a class path followed by a blank and the main class: ".;dvippstk.jar;"
                // and so on, ending in "dvipputl.jar com.orvel.ipp.IppUtility". The names carry no
                // folder, so they are found only from the folder that holds them.
                out = u".";
                for (const WCHAR* jar : {u"dvippstk.jar", u"dvippask.jar", u"dvippops.jar", u"dvippdat.jar",
                                         u"dvipputl.jar"})
                    out += CYString(u";") + jar;
                return out + u" " + ipp_main_class;
            default: return CYString();
        }
    } catch (const ExceptionPrinterFailure&) {
        // Callers of the handle form see a printer failure as a driver failure. An
        // ExceptionPrintDriverFailure raised inside passes through unchanged.
        failure(u"PrintDriver::GetDriverFiles");
    }
}

CYString PrintDriver::GetDriverFiles(const WCHAR* printerName, FileType kind, CYString productId) {
    return with_printer(printerName, [&](HANDLE h) { return GetDriverFiles(h, kind, productId); });
}

bool PrintDriver::GetProductDataCabFileNameAndFileTime(HANDLE printer, CYString& fileName, FILETIME* time) {
    // The time is zeroed right after this check, so when a later step fails the caller finds 0
    // there and not an old value.
    if (printer == nullptr || time == nullptr) return false;
    *time = FILETIME{0, 0};
    try {
        const CYString cabinet = GetDriverFiles(printer, kProductCabinet, CYString());
        // The name is set before the file is looked at, so fileName can be filled although the
        // result is false.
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
        // Only the low word of the file time is stored, under the cabinet's name. It is not 0 for
        // a file with a real time, because GetProductDataCabFileNameAndFileTime has raised a low 0
        // to 1.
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
        // Passed on as it is, keeping the method and line where it arose; other failures are
        // reported under this method's name.
        throw;
    } catch (const OrvelException&) {
        failure(u"PrintDriver::GetDisplayableDriverVersion");
    }
}

uint64_t PrintDriver::GetDriverLanguage(HANDLE printer) {
    // A known language is returned without looking at the printer. An object that has answered for
    // one driver therefore keeps that answer for every later handle.
    if ((m_capabilities & language_known) != 0) return (m_capabilities >> 48) & 0xFFFF;
    uint64_t language = 0;
    try {
        OperatingSystem os;
        // The low word of the translation entry is the language; the code page in the high word is
        // cut off.
        language = os.GetFileLanguage(GetDriverFiles(printer, kTextResources, CYString())) & 0xFFFF;
    } catch (const ExceptionOperatingSystemFailure&) {
        failure(u"PrintDriver::GetDriverLanguage");
    }
    // The low 32 bits of the mask are kept and the upper half is replaced. Language 0x0409 makes
    // the upper half 0x04098000: the id sits in bits 48 to 63 and the mark in bit 47, so even
    // language 0 counts as known.
    m_capabilities = (m_capabilities & 0xFFFFFFFFull) | language_known | (language << 48);
    return language;
}

CYString PrintDriver::GetDriverLanguageString(HANDLE printer) {
    try {
        const uint32_t language = uint32_t(GetDriverLanguage(printer));
        // A size of 0 asks for the length needed, terminator included; the text is fetched by the
        // second call. An id the system has no name for gives "Unknown", while a failure to read
        // the driver gives an empty string.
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
    if ((m_capabilities & 0x400) != 0) return false;
    try {
        // Answers whether the driver lists such a file, not whether it is on the disk. An
        // OrvelException raised on the way counts as no help file.
        return !GetDriverFiles(printerName, kHelpFile, CYString()).IsEmpty();
    } catch (const OrvelException&) {
        return false;
    }
}

void PrintDriver::BackupDriverStore(const WCHAR*) { failure(u"PrintDriver::BackupDriverStore"); }
void PrintDriver::BackupDriverStore(HANDLE) { failure(u"PrintDriver::BackupDriverStore"); }
void PrintDriver::RestoreDriverStore(const WCHAR*) { failure(u"PrintDriver::RestoreDriverStore"); }
void PrintDriver::RestoreDriverStore(HANDLE) { failure(u"PrintDriver::RestoreDriverStore"); }
