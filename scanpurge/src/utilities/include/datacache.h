// DataCache: values that are expensive to compute, kept in the registry per printer and
// per user below "Software\Orvel\PrinterDriver\V5.0\" of the cache's hive, and thrown away
// by themselves when the printer's driver changes. The cache's 32-bit change value (its
// CRC) is chained from a caller's seed, the cache's path and the identity of the printer's
// driver; every entry carries a check value from its payload and that CRC, and its time:
//
//   offset 0   4 bytes  Crc32::GetCrc(payload, length, cache CRC), little-endian
//   offset 4   8 bytes  the time stored (FILETIME, UTC, low word first)
//   offset 12  n bytes  the payload
//
// so an entry written under another driver or path reads as absent. The check value is
// no secret: anyone who can write the hive can make an entry that matches.
//
// Construction and the CRC throw ExceptionDataCacheFailure (052:000) with an empty
// message; the user object's ExceptionUserFailure gives false, no effect or an empty
// result.
#ifndef DATACACHE_H
#define DATACACHE_H

#include "bytebuffer.h"
#include "cystring.h"
#include "user.h"

class SCANPURGE_UTIL_API DataCache {
public:
    DataCache(const CYString& path, unsigned long seed);
    DataCache(HKEY hive, const CYString& path, unsigned long seed);
    DataCache(const CYString& printerName, HKEY hive, unsigned long seed);
    DataCache(void* printerHandle, unsigned long seed);
    DataCache(void* printerHandle, HKEY hive, unsigned long seed);
    DataCache(void* printerHandle, const CYString& subPath, unsigned long seed);
    DataCache(void* printerHandle, HKEY hive, const CYString& subPath, unsigned long seed);
    DataCache(const CYString& printerName, const CYString& subPath, unsigned long seed);
    DataCache(const CYString& printerName, HKEY hive, const CYString& subPath, unsigned long seed);
    virtual ~DataCache();
    virtual void Dump() const {}

    unsigned long GenerateNewCRC(void* printerHandle, unsigned long seed);
    unsigned long GetCurrentCRC() const { return m_crc; }
    void SetRegKeyFromPrinterName(void* printerHandle);
    void SetHKEY(HKEY hive);
    HKEY GetHKEY() const { return m_hive; }
    const CYString& GetCachePath() const { return m_cachePath; }

    bool DoesCacheExist(const WCHAR* valueName);
    void DeleteCache(const WCHAR* valueName, bool deleteKey);
    bool SetCachedValue(const WCHAR* valueName, const ByteBuffer& payload, bool isVolatile);
    bool SetCachedValue(const WCHAR* valueName, bool payload, bool isVolatile);
    bool SetCachedValue(const WCHAR* valueName, long payload, bool isVolatile);
    bool SetCachedValue(const WCHAR* valueName, const CYString& payload, bool isVolatile);
    ByteBuffer GetCachedBytesValue(const WCHAR* valueName, FILETIME* storedAt);
    bool GetCachedBoolValue(const WCHAR* valueName, bool defaultValue, FILETIME* storedAt);
    long GetCachedLongValue(const WCHAR* valueName, long defaultValue, FILETIME* storedAt);
    CYString GetCachedStringValue(const WCHAR* valueName, const CYString& defaultValue, FILETIME* storedAt);

private:
    void DataCacheInit(void* printerHandle, const CYString& subPath, unsigned long seed);
    void InitFromPath(const CYString& path, unsigned long seed);
    void InitFromPrinterName(const CYString& printerName, const CYString* subPath, unsigned long seed);

    unsigned long m_crc;
    CYString m_cachePath;
    User m_user;
    CYString m_printerKeyName;
    HKEY m_hive;
};

#endif
