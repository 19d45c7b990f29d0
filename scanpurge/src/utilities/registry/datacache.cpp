// The registry data cache: entries guarded by a check value chained from the cache's path
// and the printer driver's identity, so that a driver change makes them stale by itself.
#include "datacache.h"

#include <cstring>

#include "contextutilities.h"
#include "orvelexception.h"
#include "orvelutilities.h"
#include "printdriver.h"
#include "printer.h"

namespace {

const char* const source_file = "src/utilities/registry/datacache";

// The default argument is evaluated where failure is called, so the exception carries the caller's
// line and not the line of this helper.
[[noreturn]] void failure(const WCHAR* method, int line = __builtin_LINE()) {
    orvel_throw<ExceptionDataCacheFailure>("ExceptionDataCacheFailure", CYString(), source_file, line,
                                           CYString(method), DebugMessageCategories(u"errors"));
}

// Windows calls report a missing handle either as null or as INVALID_HANDLE_VALUE, so both are
// refused.
bool valid(void* handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

// One link of the chain: bytes, or a text with its terminating zero; null feeds nothing.
DWORD feed(DWORD running, const void* bytes, size_t size) {
    // The CRC so far is the start value for the next block, so the result depends on the order of
    // the calls as well as on their bytes.
    return bytes == nullptr ? running : Crc32::GetCrc(static_cast<const unsigned char*>(bytes), DWORD(size), running);
}
DWORD feed_text(DWORD running, const WCHAR* text) {
    // The terminating zero is counted in to keep neighbouring texts apart: "ab" then "c" feeds
    // other bytes than "a" then "bc". It also makes an empty text differ from a null one, which
    // leaves the running value as it was.
    return text == nullptr ? running : feed(running, text, (BpWcsLen(text) + 1) * sizeof(WCHAR));
}
DWORD feed_text(DWORD running, const CYString& text) { return feed_text(running, static_cast<const WCHAR*>(text)); }

// A driver file's identity: its name after the last '\', lower-cased (so the folder and
// the case of the name do not count).
DWORD feed_file_name(DWORD running, const WCHAR* path) {
    if (path == nullptr) return running;
    CYString name(path);
    // A path such as "C:\Drv\ABC.DLL" is cut after its last backslash and feeds "abc.dll". A name
    // without a backslash gives a negative position and is fed whole.
    const int cut = name.ReverseFind(u'\\');
    if (cut >= 0) name = name.Mid(cut + 1);
    name.MakeLower();
    return feed_text(running, name);
}

CYString without_trailing_backslash(const CYString& path) {
    // The length is tested first because an empty path has no last character to look at. One
    // backslash is removed at most, so "A\B\" becomes "A\B".
    return path.GetLength() > 0 && path[path.GetLength() - 1] == u'\\' ? path.Left(path.GetLength() - 1) : path;
}

}  // namespace

// A cache opened by path has no driver behind it: its check value comes from the seed and the path
// alone. The trailing backslash goes first, so "A\B" and "A\B\" share one location and one check
// value.
void DataCache::InitFromPath(const CYString& path, unsigned long seed) {
    if (path.IsEmpty()) failure(u"DataCache::DataCache");
    m_cachePath = without_trailing_backslash(path);
    m_crc = feed_text(DWORD(seed), m_cachePath);
}

// The registry key is derived from the given name before the printer is opened. GenerateNewCRC and
// DataCacheInit ask the handle for a name just when that key is still empty, so the name given
// here is the one that counts.
void DataCache::InitFromPrinterName(const CYString& printerName, const CYString* subPath, unsigned long seed) {
    if (printerName.IsEmpty()) failure(u"DataCache::DataCache");
    m_printerKeyName = OrvelUtilities::ConvertPrinterNameToRegistryKey(printerName);
    try {
        // The handle passed on below belongs to this object, so the object has to stay in scope
        // until the check value is computed.
        Printer printer(static_cast<const WCHAR*>(printerName), false);
        if (subPath != nullptr)
            DataCacheInit(printer.GetPrinterHandle(false), *subPath, seed);
        else
            GenerateNewCRC(printer.GetPrinterHandle(false), seed);
    } catch (const ExceptionPrinterFailure&) {
        failure(u"DataCache::DataCache");
    }
}

DataCache::DataCache(const CYString& path, unsigned long seed)
    : m_crc(seed), m_hive(OrvelUtilities::GetRegistryHiveByContext()) {
    // The hive is looked up once and handed to m_user, so that both members refer to the same one.
    m_user.SetHKEY(m_hive);
    InitFromPath(path, seed);
}

DataCache::DataCache(HKEY hive, const CYString& path, unsigned long seed) : m_crc(seed), m_user(hive), m_hive(hive) {
    InitFromPath(path, seed);
}

DataCache::DataCache(const CYString& printerName, HKEY hive, unsigned long seed)
    : m_crc(seed), m_user(hive), m_hive(hive) {
    InitFromPrinterName(printerName, nullptr, seed);
}

DataCache::DataCache(void* printerHandle, unsigned long seed)
    : m_crc(seed), m_hive(OrvelUtilities::GetRegistryHiveByContext()) {
    m_user.SetHKEY(m_hive);
    GenerateNewCRC(printerHandle, seed);
}

DataCache::DataCache(void* printerHandle, HKEY hive, unsigned long seed) : m_crc(seed), m_user(hive), m_hive(hive) {
    GenerateNewCRC(printerHandle, seed);
}

DataCache::DataCache(void* printerHandle, const CYString& subPath, unsigned long seed)
    : m_crc(seed), m_hive(OrvelUtilities::GetRegistryHiveByContext()) {
    m_user.SetHKEY(m_hive);
    DataCacheInit(printerHandle, subPath, seed);
}

DataCache::DataCache(void* printerHandle, HKEY hive, const CYString& subPath, unsigned long seed)
    : m_crc(seed), m_user(hive), m_hive(hive) {
    DataCacheInit(printerHandle, subPath, seed);
}

DataCache::DataCache(const CYString& printerName, const CYString& subPath, unsigned long seed)
    : m_crc(seed), m_hive(OrvelUtilities::GetRegistryHiveByContext()) {
    m_user.SetHKEY(m_hive);
    InitFromPrinterName(printerName, &subPath, seed);
}

DataCache::DataCache(const CYString& printerName, HKEY hive, const CYString& subPath, unsigned long seed)
    : m_crc(seed), m_user(hive), m_hive(hive) {
    InitFromPrinterName(printerName, &subPath, seed);
}

DataCache::~DataCache() = default;

// The hive is held twice and both copies must change together. The path and the check value stay
// as they are, so the same entry is then looked for under the new hive.
void DataCache::SetHKEY(HKEY hive) {
    m_hive = hive;
    m_user.SetHKEY(hive);
}

void DataCache::SetRegKeyFromPrinterName(void* printerHandle) {
    // An unusable handle leaves the present key name untouched. The callers test for an empty name
    // afterwards or have checked the handle before.
    if (!valid(printerHandle)) return;
    Printer printer(static_cast<HANDLE>(printerHandle));
    CYString name;
    printer.GetPrinterName(name);
    m_printerKeyName = OrvelUtilities::ConvertPrinterNameToRegistryKey(name);
}

// Builds the check value in a fixed order: cache path, driver name and environment, file names,
// descriptive texts, date, version, dependent files, previous names. Changing the order or adding
// a field gives another value for the same driver, and entries stored earlier then no longer
// match.
unsigned long DataCache::GenerateNewCRC(void* printerHandle, unsigned long seed) {
    m_crc = seed;
    if (!valid(printerHandle)) failure(u"DataCache::GenerateNewCRC");
    try {
        if (m_printerKeyName.IsEmpty()) SetRegKeyFromPrinterName(printerHandle);
        DWORD crc = DWORD(seed);
        if (!m_cachePath.IsEmpty()) {
            crc = feed_text(crc, m_cachePath);
        } else {
            // With no path set, the cache lives directly under the printer's key. The path keeps
            // the whole key while the CRC takes its last part: "A\B" is stored as the path and "B"
            // is fed.
            m_cachePath = m_printerKeyName;
            const int cut = m_cachePath.ReverseFind(u'\\');
            crc = feed_text(crc, cut < 0 ? m_cachePath : m_cachePath.Mid(cut + 1));
        }
        // The value from the path is kept first, so it stands by itself when the driver
        // information below is too short to hold the level 6 structure.
        m_crc = crc;
        PrintDriver driver;
        driver.GetDriverInfo(static_cast<HANDLE>(printerHandle), 6);
        if (driver.GetDriverInfoSize() >= sizeof(DRIVER_INFO_6W)) {
            DRIVER_INFO_6W info;
            // The structure is copied out, but its text pointers still lead to memory held by
            // driver, which therefore must outlive the loops below.
            std::memcpy(&info, driver.GetDriverInfoPtr(), sizeof info);
            crc = feed_text(crc, info.pName);
            crc = feed_text(crc, info.pEnvironment);
            for (const WCHAR* file : {info.pDriverPath, info.pDataFile, info.pConfigFile, info.pHelpFile,
                                      info.pMonitorName})
                crc = feed_file_name(crc, file);
            for (const WCHAR* text : {info.pDefaultDataType, info.pszMfgName, info.pszOEMUrl, info.pszHardwareID,
                                      info.pszProvider})
                crc = feed_text(crc, text);
            // Both fields are eight bytes long: a FILETIME made of two DWORDs and a 64-bit version
            // number.
            crc = feed(crc, &info.ftDriverDate, 8);
            crc = feed(crc, &info.dwlDriverVersion, 8);
            // The list is a run of zero-terminated names closed by an empty one. For "a.dll",
            // "b.dll" the pointer moves on six units each time and stops at the closing zero. A
            // null list is skipped.
            for (const WCHAR* at = info.pDependentFiles; at != nullptr && *at != 0; at += BpWcsLen(at) + 1)
                crc = feed_file_name(crc, at);
            for (const WCHAR* at = info.pszzPreviousNames; at != nullptr && *at != 0; at += BpWcsLen(at) + 1) {
                CYString name(at);
                // Previous names are driver names and not paths, so they are lower-cased but not
                // cut at a backslash.
                name.MakeLower();
                crc = feed_text(crc, name);
            }
            m_crc = crc;
            // The path is still empty here when the printer gave no key name. The driver then
            // names the cache: a driver "X" dated 3 May 2020 gives "X_5_3_2020_V" followed by its
            // version. The check value is already final and does not include this path.
            if (m_cachePath.IsEmpty()) {
                SYSTEMTIME date{};
                FileTimeToSystemTime(&info.ftDriverDate, &date);
                m_cachePath.Format(u"%s_%d_%d_%d_V%s", info.pName == nullptr ? u"" : info.pName, int(date.wMonth),
                                   int(date.wDay), int(date.wYear),
                                   static_cast<const WCHAR*>(OrvelUtilities::GetDisplayableFileVersion(info.dwlDriverVersion)));
            }
        }
    } catch (const ExceptionPrinterFailure&) {
        failure(u"DataCache::GenerateNewCRC");
    } catch (const ExceptionPrintDriverFailure&) {
        failure(u"DataCache::GenerateNewCRC");
    }
    return m_crc;
}

void DataCache::DataCacheInit(void* printerHandle, const CYString& subPath, unsigned long seed) {
    if (!valid(printerHandle)) failure(u"DataCache::DataCacheInit");
    try {
        // A key name set earlier, as InitFromPrinterName does, is kept and saves asking the
        // printer again.
        if (m_printerKeyName.IsEmpty()) SetRegKeyFromPrinterName(printerHandle);
    } catch (const ExceptionPrinterFailure&) {
        failure(u"DataCache::DataCacheInit");
    }
    if (m_printerKeyName.IsEmpty() || subPath.IsEmpty()) failure(u"DataCache::DataCacheInit");
    // The path must be complete before GenerateNewCRC runs, because a path that is already set is
    // what gets fed to the CRC. Key "K" and subpath "Settings\" give "K\Settings".
    m_cachePath.Format(u"%s\\%s", static_cast<const WCHAR*>(m_printerKeyName),
                       static_cast<const WCHAR*>(without_trailing_backslash(subPath)));
    GenerateNewCRC(printerHandle, seed);
}

// Tests for presence only and does not compare the check value, so an entry left by an earlier
// driver still counts as existing. A registry failure is reported as absence.
bool DataCache::DoesCacheExist(const WCHAR* valueName) {
    if (m_cachePath.IsEmpty() || valueName == nullptr) return false;
    try {
        return m_user.DoesUserDataExistInRegistry(m_cachePath, CYString(valueName), true);
    } catch (const ExceptionUserFailure&) {
        return false;
    }
}

void DataCache::DeleteCache(const WCHAR* valueName, bool deleteKey) {
    if (m_cachePath.IsEmpty() || valueName == nullptr) return;
    try {
        // Failures are swallowed, as there is no result to report them through. If removing the
        // value throws, the key is not touched. With deleteKey the request is for the whole key at
        // m_cachePath, which other values of this cache share.
        m_user.DeleteUserDataInRegistry(m_cachePath, CYString(valueName), true);
        if (deleteKey) m_user.DeleteUserKeyInRegistry(m_cachePath, true);
    } catch (const ExceptionUserFailure&) {
    }
}

bool DataCache::SetCachedValue(const WCHAR* valueName, const ByteBuffer& payload, bool isVolatile) {
    // An empty payload is refused because the getters use an empty buffer to say that nothing
    // usable was found.
    if (m_cachePath.IsEmpty() || valueName == nullptr || payload.empty()) return false;
    // The CRC of the payload starts from m_crc, which ties the entry to the path and driver: the
    // same payload stored under another identity gets another check. The time stamp is not covered
    // by it.
    const DWORD check = Crc32::GetCrc(payload.data(), payload.getDword(), DWORD(m_crc));
    FILETIME now{0, 0};
    GetSystemTimeAsFileTime(&now);
    // Entry layout: bytes 0 to 3 hold the check, 4 to 7 the low and 8 to 11 the high half of the
    // time, and the payload starts at 12. GetCachedBytesValue reads by these offsets, so both must
    // change together.
    ByteBuffer entry = ByteBuffer::createFromLongValue(LONG(check));
    entry.append(ByteBuffer::createFromLongValue(LONG(now.dwLowDateTime)));
    entry.append(ByteBuffer::createFromLongValue(LONG(now.dwHighDateTime)));
    entry.append(payload);
    try {
        m_user.StoreUserDataBytesInRegistry(m_cachePath, CYString(valueName), isVolatile, entry, true);
        return true;
    } catch (const ExceptionUserFailure&) {
        return false;
    }
}

bool DataCache::SetCachedValue(const WCHAR* valueName, bool payload, bool isVolatile) {
    return SetCachedValue(valueName, ByteBuffer::createFromBoolValue(payload), isVolatile);
}

bool DataCache::SetCachedValue(const WCHAR* valueName, long payload, bool isVolatile) {
    return SetCachedValue(valueName, ByteBuffer::createFromLongValue(LONG(payload)), isVolatile);
}

bool DataCache::SetCachedValue(const WCHAR* valueName, const CYString& payload, bool isVolatile) {
    return SetCachedValue(valueName, ByteBuffer(payload), isVolatile);
}

ByteBuffer DataCache::GetCachedBytesValue(const WCHAR* valueName, FILETIME* storedAt) {
    if (!DoesCacheExist(valueName)) return ByteBuffer();
    ByteBuffer entry;
    try {
        entry = m_user.GetUserDataBytesFromRegistry(m_cachePath, CYString(valueName), ByteBuffer(), true);
    } catch (const ExceptionUserFailure&) {
        return ByteBuffer();
    }
    // Twelve bytes is the header. The test also keeps the subtraction below from wrapping around;
    // an entry of exactly twelve bytes yields an empty payload.
    if (entry.size() < 12) return ByteBuffer();
    // The time is handed out before the check is compared, so a caller can receive the time of a
    // stale entry along with an empty result.
    if (storedAt != nullptr) {
        std::memcpy(&storedAt->dwLowDateTime, entry.data() + 4, 4);
        std::memcpy(&storedAt->dwHighDateTime, entry.data() + 8, 4);
    }
    DWORD check = 0;
    std::memcpy(&check, entry.data(), 4);
    const DWORD size = entry.getDword() - 12;
    // The CRC is recomputed with the present m_crc. A changed driver, path or payload makes it
    // differ, and the entry is then treated as missing.
    if (Crc32::GetCrc(entry.data() + 12, size, DWORD(m_crc)) != check) return ByteBuffer();
    return ByteBuffer(entry.data() + 12, size);
}

bool DataCache::GetCachedBoolValue(const WCHAR* valueName, bool defaultValue, FILETIME* storedAt) {
    const ByteBuffer payload = GetCachedBytesValue(valueName, storedAt);
    // Missing, stale and unreadable entries all arrive here as an empty payload, so the default
    // covers each of these cases.
    return payload.empty() ? defaultValue : payload.getAsBoolValue();
}

long DataCache::GetCachedLongValue(const WCHAR* valueName, long defaultValue, FILETIME* storedAt) {
    const ByteBuffer payload = GetCachedBytesValue(valueName, storedAt);
    if (payload.size() < 4) return defaultValue;  // a one-byte payload is no long
    return long(payload.getAsLongValue());
}

CYString DataCache::GetCachedStringValue(const WCHAR* valueName, const CYString& defaultValue, FILETIME* storedAt) {
    const ByteBuffer payload = GetCachedBytesValue(valueName, storedAt);
    return payload.empty() ? defaultValue : payload.getAsStringValue();
}
