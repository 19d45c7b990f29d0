// OperatingSystem: the utility library's questions about the running system (version,
// edition, platform generations, 64-bit machine, locale, accessibility and theme, the
// browser's version), one library module held by use count, version resources of files,
// file times and attributes, the system's folders and temporary names, and deletion of
// matching files through a tree, and the foreground across processes. Beside it, the two
// page-setup queries of running office programs over late-bound automation.
//
// Answers that cost a system query are asked once per object and kept. Only LoadModule and
// GetFileLanguage throw (ExceptionOperatingSystemFailure, 006:000); the rest report
// failure by false, null, 0 or "??.??.??.??".
#ifndef OPERATINGSYSTEM_H
#define OPERATINGSYSTEM_H

#include <cstdint>
#include <vector>

#include "cystring.h"

class SCANPURGE_UTIL_API OperatingSystem {
public:
    // GetCapabilities' bits: the platform generations the library tells apart.
    enum : uint64_t {
        skoNt4 = 0x1,
        skoNt50 = 0x2,
        skoNt51x86 = 0x4,
        skoNt52Serverx86 = 0x8,
        skoNt60x86 = 0x20,
        skoNt51Or52Workstationx64 = 0x40,
        skoNt52Serverx64 = 0x80,
        skoNt60x64 = 0x100,
        skoWin9x = 0x200,
    };

    OperatingSystem();
    virtual ~OperatingSystem();
    OperatingSystem(const OperatingSystem&) = delete;
    OperatingSystem& operator=(const OperatingSystem&) = delete;

    static bool IsOsVersionGreaterThanOrEqual(unsigned long major, unsigned long minor);
    // Any product but a workstation.
    static bool IsServerOsVersion();
    // A domain controller or server; answerIfUnknown when the version cannot be read.
    static bool IsServerOS(bool answerIfUnknown);
    // Whether the machine is 64-bit (x64 or IA-64), also asked from a 32-bit process.
    static bool Is64BitProcess();
    // "Windows %d.%d, build %u with %s" (the service-pack text last).
    static CYString GetDisplayableOsVersion();
    // Computed on the first call that finds bits; NT 6.1 and later have none.
    uint64_t GetCapabilities();

    bool UseEnglishPaperSizes();
    bool IsMetricCountry();
    bool IsHighContrastAccessibilityEnabled();
    bool IsUiThemeEnabled();
    // The four parts of the "Version" value (0 when absent); true when all four were there.
    bool GetInternetExplorerVersion(unsigned short& major, unsigned short& minor, unsigned short& build,
                                    unsigned short& subBuild);
    unsigned short GetLanguagePage() const { return m_wLanguage; }
    unsigned short GetCodePage() const { return m_wCodePage; }
    // Raises the window (topmost when asked) and makes it the foreground window, sharing
    // the foreground thread's input for the call when that thread is another's; the
    // result of the foreground request.
    static int SetForegroundWindowAcrossProcesses(HWND window, int topmost);

    // Replaces the held module (releasing this object's use of it) by the library at path.
    // Throws when it cannot be loaded or, with throwOnFailure, when other users still hold
    // the old one; without, a failure gives null.
    HMODULE LoadModule(const CYString& path, bool throwOnFailure);
    HMODULE LoadModule(const CYString& path) { return LoadModule(path, true); }
    // The held module, with one more user.
    HMODULE GetCurrentModule();
    void ReleaseModule();
    // The held module is freed when its last user goes; any other module at once.
    void UnloadModule(HMODULE module);
    void UnloadModule();
    CYString GetNameOfModule(HMODULE module, bool withPath) const;
    CYString GetNameOfModule(bool withPath) const { return GetNameOfModule(m_hModule, withPath); }

    // The file's version resource, kept in the object until the next one is loaded; null
    // when the file has none.
    const unsigned char* GetFileVersionBlock(const CYString& path);
    // The named file's version (its own block: the kept one only when it is that file's).
    bool GetFileVersion(const CYString& path, uint64_t& version);
    bool GetFileVersion(HMODULE module, uint64_t& version);
    bool GetFileVersion(uint64_t& version);
    // The first translation word: language id low, code page high. Throws when the file
    // has no translation.
    DWORD GetFileLanguage(const CYString& path);
    DWORD GetFileLanguage(HMODULE module);
    CYString GetDisplayableFileVersion(const CYString& path);
    CYString GetDisplayableFileVersion(HMODULE module);

    bool FileExists(const CYString& path) const;
    // Whether the file cannot be had alone (held elsewhere, missing or refused).
    bool IsFileInUse(const CYString& path) const;
    static bool GetFileCreationTime(const CYString& path, FILETIME* time);
    static bool GetFileModifiedTime(const CYString& path, FILETIME* time);
    bool DeleteFileW(const CYString& path) const;
    // True when made or already there.
    bool CreateDirectoryW(const CYString& path) const;
    void SetFileReadonlyHidden(const CYString& path, bool set) const;
    // False for a missing file.
    bool FileIsReadOnly(const CYString& path) const;
    CYString GetTempPathW() const;
    CYString GetSystemDirectoryW() const;
    CYString GetCurrentDirectoryW() const;
    CYString GetTempFileNameW(const WCHAR* folder, const WCHAR* prefix, unsigned unique) const;
    CYString GetTempFileNameW(const WCHAR* prefix, unsigned unique) const;
    // Deletes each file matching pattern in folder and every folder below it, never
    // following a link; "." and ".." succeed at once.
    bool DeleteDirectory(const CYString& folder, const CYString& pattern) const;

private:
    void GetInternetExplorerVersion();
    static bool CachedAnswer(int32_t& answer, bool (*ask)());
    bool LoadVersionBlockFor(const CYString& path);

    unsigned short m_wIeVersion[4];
    bool m_bIeVersionRead;
    bool m_bIeVersionFound;
    int32_t m_nEnglishPaper;
    int32_t m_nMetric;
    int32_t m_nHighContrast;
    int32_t m_nTheme;
    uint64_t m_qwCapabilities;
    HMODULE m_hModule;
    uint32_t m_nModuleUsers;
    std::vector<unsigned char> m_vsVersionBlock;
    CYString m_versionBlockPath;  // the file the kept block is of
    unsigned short m_wLanguage;
    unsigned short m_wCodePage;
};

// Page setup of the running word processor and presentation program, asked through
// automation of the running instance only (none is started): false when no such program
// runs, an argument is null, or a property cannot be read. The word processor's answer is
// true only when width, height (points), orientation (portrait for 0) and paper size were
// all read; the presentation program's portrait is orientation 2.
SCANPURGE_UTIL_API bool GetWordPageSizeAndOrientation(int* paperSize, double* width, double* height, bool* portrait);
SCANPURGE_UTIL_API bool GetPowerPointOrientation(bool* portrait);
// Calls a member by name: flags DISPATCH_METHOD, DISPATCH_PROPERTYGET or
// DISPATCH_PROPERTYPUT (the one named argument then is DISPID_PROPERTYPUT); the
// argumentCount VARIANT arguments follow, passed in the order given and left the caller's.
// E_FAIL for a null object, E_INVALIDARG for a negative count, the name lookup's failure,
// E_OUTOFMEMORY, else Invoke's result (result, optional, filled by it).
SCANPURGE_UTIL_API HRESULT InvokeAutomationMember(WORD flags, VARIANT* result, IDispatch* object,
                                                  const WCHAR* memberName, int argumentCount, ...);

#endif
