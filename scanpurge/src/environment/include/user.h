// User: what the library knows of the person and machine it runs for. Typed values under
// "Software\Orvel\PrinterDriver\" (or its "V5.0\" branch) in the user's hive (the one the
// hosting process calls the user's: HKEY_LOCAL_MACHINE inside the print spooler) or the
// machine's; the user's folders; the user and computer names; whether the user is an
// administrator. Inside the spooler each registry call runs in the spooler's own security
// context.
//
// Reads never throw for registry errors: they give their default. Stores, deletions and
// enumerations throw ExceptionUserFailure (014:000) with an empty message, as do
// GetUserProfileDirectory and IsUserAdmin when the system cannot answer.
#ifndef USER_H
#define USER_H

#include <vector>

#include "bytebuffer.h"
#include "cystring.h"

class SCANPURGE_UTIL_API User {
public:
    User();
    explicit User(HKEY hive);
    virtual ~User();
    void SetHKEY(HKEY hive) { m_hKey = hive; }

    static CYString GetUserBasePathFromRegistry(bool versioned);
    // The base path followed by path (when not empty).
    CYString BuildRegistryPath(const CYString& path, bool versioned);

    void StoreDataStringInHklmRegistry(const CYString& path, const CYString& name, bool isVolatile,
                                       const CYString& value, bool versioned);
    void StoreDataLongInHklmRegistry(const CYString& path, const CYString& name, bool isVolatile, long value,
                                     bool versioned);
    void StoreUserDataStringInRegistry(const CYString& path, const CYString& name, bool isVolatile,
                                       const CYString& value, bool versioned);
    void StoreUserDataLongInRegistry(const CYString& path, const CYString& name, bool isVolatile, long value,
                                     bool versioned);
    void StoreUserDataBooleanInRegistry(const CYString& path, const CYString& name, bool isVolatile, bool value,
                                        bool versioned);
    void StoreUserDataBytesInRegistry(const CYString& path, const CYString& name, bool isVolatile,
                                      const ByteBuffer& value, bool versioned);

    CYString GetDataStringFromHklmRegistry(const CYString& path, const CYString& name, const CYString& defaultValue,
                                           bool versioned);
    long GetDataLongFromHklmRegistry(const CYString& path, const CYString& name, long defaultValue, bool versioned);
    CYString GetUserDataStringFromRegistry(const CYString& path, const CYString& name, const CYString& defaultValue,
                                           bool versioned);
    long GetUserDataLongFromRegistry(const CYString& path, const CYString& name, long defaultValue, bool versioned);
    bool GetUserDataBooleanFromRegistry(const CYString& path, const CYString& name, bool defaultValue,
                                        bool versioned);
    ByteBuffer GetUserDataBytesFromRegistry(const CYString& path, const CYString& name,
                                            const ByteBuffer& defaultValue, bool versioned);
    // Opens only: a missing key is false, and nothing is made.
    bool DoesUserDataExistInRegistry(const CYString& path, const CYString& name, bool versioned);

    void DeleteUserKeyInRegistry(const CYString& path, bool versioned);
    void DeleteUserDataInRegistry(const CYString& path, const CYString& name, bool versioned);
    void EnumUserKeyNames(const CYString& path, std::vector<CYString>& names, bool versioned);
    void EnumUserValueNames(const CYString& path, std::vector<CYString>& names, bool versioned);

    // The shell's folder of that id, the Windows folder when the shell gives none.
    CYString GetPersonalFolderPath(int folderId);
    CYString GetPersonalFolder() { return GetPersonalFolderPath(5); }
    CYString GetUserApplicationDirectory() { return GetPersonalFolderPath(26); }
    CYString GetTempFolderPath();
    // A new empty file "TDTMP....tmp" in the temporary folder: its path (empty on failure).
    CYString GetTempFileNameW();
    CYString GetUserProfileDirectory();

    // Empty when the system cannot tell.
    static CYString GetFullComputerName();
    // The workstation's user: false (name empty) when the system cannot tell.
    bool GetCurrentUserName(CYString& name);
    CYString GetUserNameW();
    // Membership of the calling thread's effective identity in the built-in Administrators.
    bool IsUserAdmin();

private:
    HKEY m_hKey;
};

#endif
