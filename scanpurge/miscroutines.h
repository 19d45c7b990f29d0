// The installer helper kit of the uninstaller: _MISCRoutines behind its interface
// _IMISCRoutines, files and folders, registry values, processes, COM server registration,
// file versions, network address texts and the machine's folders. Every operation reports
// by its result; none throws. Programs are started with their arguments as a list, never
// through a shell, and folder trees are removed without following links.
//
// Shortcuts are text records ("[Shortcut]" with Target, Description and WorkingFolder
// lines; Internet shortcuts "[InternetShortcut]" with a URL line). The default printer is
// the machine's (the print dialog's silent answer).
#ifndef MISCROUTINES_H
#define MISCROUTINES_H

#include <vector>

#include "cystring.h"
#include "uiroutines.h"

class _IMISCRoutines {
public:
    virtual unsigned ParseDottedQuad(const WCHAR* text) = 0;
    virtual void GetLanguageCode(WCHAR* out, unsigned long capacity) = 0;
    virtual int DeleteFolderTree(const WCHAR* folder, const WCHAR* pattern) = 0;
    virtual WCHAR* LoadStringFromModule(unsigned id, HMODULE module) = 0;
    virtual BOOL IsUserAdmin(DWORD groupRid) = 0;
    virtual int PromptRestart(void* owner, const WCHAR* prompt, DWORD flags) = 0;
    virtual BOOL DeleteFileForced(const WCHAR* path) = 0;
    virtual BOOL CopyFiles(const WCHAR* pattern, const WCHAR* from, const WCHAR* to, BOOL overwrite, BOOL removeSource) = 0;
    virtual BOOL IsValidSubnetMask(DWORD mask) = 0;
    virtual BOOL IsValidHostForMask(DWORD address, DWORD mask) = 0;
    virtual BOOL ResolveHostAddress(const WCHAR* host, WCHAR* out, unsigned long capacity, int lastOctetRule) = 0;
    virtual BOOL IsFileOrPrintSharingEnabled(BOOL fileSharing) = 0;
    virtual DWORD ReadRegistryValue(const WCHAR* key, const WCHAR* name) = 0;
    virtual LONG WriteRegistryValue(const WCHAR* key, const WCHAR* name, DWORD value) = 0;
    virtual BOOL RunProcessAndWait(const WCHAR* application, const std::vector<CYString>& arguments, int waitMode) = 0;
    virtual int GetTempDir(WCHAR* out, unsigned long length) = 0;
    virtual BOOL IsFileLocked(const WCHAR* path) = 0;
    virtual DWORD GetFileByteSum(DWORD* sum, const WCHAR* path) = 0;
    virtual HRESULT SplitPath(const WCHAR* path, WCHAR* folder, unsigned long folderCapacity, WCHAR* name,
                              unsigned long nameCapacity) = 0;
    virtual void GetDefaultPrinterName(WCHAR* out, unsigned long capacity) = 0;
    virtual int GetPrinterDriverName(const WCHAR* printer, WCHAR* out, unsigned long capacity) = 0;
    virtual BOOL GetBroadcastAddress(const WCHAR* address, const WCHAR* mask, WCHAR* out) = 0;
    virtual BOOL GetFileVersion(const WCHAR* path, WCHAR* out, unsigned long capacity, unsigned* major,
                                unsigned* minor, unsigned* build, unsigned* revision) = 0;
    virtual int CompareFileVersions(const WCHAR* fileA, const WCHAR* folderA, const WCHAR* fileB,
                                    const WCHAR* folderB) = 0;
    virtual BOOL CreateShortcut(const WCHAR* target, const WCHAR* link, const WCHAR* description,
                                const WCHAR* workingFolder) = 0;
    virtual BOOL CreateProgramsMenuShortcut(const WCHAR* target, const WCHAR* link, const WCHAR* description,
                                            const WCHAR* workingFolder) = 0;
    virtual BOOL DeleteShortcut(const WCHAR* link) = 0;
    virtual BOOL DeleteProgramsMenuShortcut(const WCHAR* link) = 0;
    virtual BOOL CreateInternetShortcut(const WCHAR* url, const WCHAR* path) = 0;
    virtual BOOL CreateProgramsMenuInternetShortcut(const WCHAR* url, const WCHAR* path) = 0;
    virtual BOOL CreateDirectoryPath(const WCHAR* path, BOOL includeLast) = 0;
    virtual int RegisterComServer(const WCHAR* path, BOOL doRegister) = 0;
    virtual BOOL GetSpecialFolderPath(WCHAR* out, int folder) = 0;
    virtual void GetSystemDir(WCHAR* out, unsigned long length) = 0;
    virtual void GetWindowsDir(WCHAR* out, unsigned long length) = 0;
    virtual int GetPlatformLevel() = 0;
    virtual BOOL Is64BitOs() = 0;
    virtual BOOL IsServerOs(bool answerIfUnknown) = 0;
    virtual BOOL CopyNewerFiles(const WCHAR* pattern, const WCHAR* from, const WCHAR* to, BOOL removeSource) = 0;
    virtual int TerminateProcessByName(const WCHAR* executable, DWORD timeout, BOOL immediate) = 0;
    virtual BOOL EnablePrivilege(const WCHAR* name) = 0;
    virtual BOOL FileExists(const WCHAR* path) = 0;
    virtual DWORD GetFileDisplayInfo(const WCHAR* path) = 0;
    virtual BOOL IsFolderEmpty(const WCHAR* folder) = 0;
    virtual BOOL FitWindowTextWithEllipsis(unsigned id, HWND window, const WCHAR* text, int length, BOOL setText,
                                           BOOL fillToolTip, BOOL stripMnemonics, UiToolInfo* toolTip,
                                           WCHAR* outText) = 0;

protected:
    ~_IMISCRoutines() = default;
};

class _MISCRoutines : public _IMISCRoutines {
public:
    _MISCRoutines();
    virtual ~_MISCRoutines();

    unsigned ParseDottedQuad(const WCHAR* text) override;
    void GetLanguageCode(WCHAR* out, unsigned long capacity) override;
    // Removes the folder and everything in it that matches; a link is removed, never
    // entered, and the current folder is never changed. Returns 0.
    int DeleteFolderTree(const WCHAR* folder, const WCHAR* pattern) override;
    // A new copy (delete[] it), or null when the module lacks the text.
    WCHAR* LoadStringFromModule(unsigned id, HMODULE module) override;
    BOOL IsUserAdmin(DWORD groupRid) override;
    int PromptRestart(void* owner, const WCHAR* prompt, DWORD flags) override;
    BOOL DeleteFileForced(const WCHAR* path) override;
    BOOL CopyFiles(const WCHAR* pattern, const WCHAR* from, const WCHAR* to, BOOL overwrite, BOOL removeSource) override;
    BOOL IsValidSubnetMask(DWORD mask) override;
    BOOL IsValidHostForMask(DWORD address, DWORD mask) override;
    // An empty host resolves to nothing.
    BOOL ResolveHostAddress(const WCHAR* host, WCHAR* out, unsigned long capacity, int lastOctetRule) override;
    BOOL IsFileOrPrintSharingEnabled(BOOL fileSharing) override;
    DWORD ReadRegistryValue(const WCHAR* key, const WCHAR* name) override;
    LONG WriteRegistryValue(const WCHAR* key, const WCHAR* name, DWORD value) override;
    // The program and its arguments as a list; a path or argument holding a quote is
    // refused (false). Wait mode 2 waits until the program ends; a headless program has
    // no input to be idle for, so 1 does not wait.
    BOOL RunProcessAndWait(const WCHAR* application, const std::vector<CYString>& arguments, int waitMode) override;
    int GetTempDir(WCHAR* out, unsigned long length) override;
    BOOL IsFileLocked(const WCHAR* path) override;
    DWORD GetFileByteSum(DWORD* sum, const WCHAR* path) override;
    HRESULT SplitPath(const WCHAR* path, WCHAR* folder, unsigned long folderCapacity, WCHAR* name,
                      unsigned long nameCapacity) override;
    void GetDefaultPrinterName(WCHAR* out, unsigned long capacity) override;
    int GetPrinterDriverName(const WCHAR* printer, WCHAR* out, unsigned long capacity) override;
    BOOL GetBroadcastAddress(const WCHAR* address, const WCHAR* mask, WCHAR* out) override;
    BOOL GetFileVersion(const WCHAR* path, WCHAR* out, unsigned long capacity, unsigned* major, unsigned* minor,
                        unsigned* build, unsigned* revision) override;
    // 4: A newer (or only A versioned, or A not older by write time), 2: B newer, 1: equal
    // versions, 0: neither readable.
    int CompareFileVersions(const WCHAR* fileA, const WCHAR* folderA, const WCHAR* fileB, const WCHAR* folderB) override;
    BOOL CreateShortcut(const WCHAR* target, const WCHAR* link, const WCHAR* description,
                        const WCHAR* workingFolder) override;
    BOOL CreateProgramsMenuShortcut(const WCHAR* target, const WCHAR* link, const WCHAR* description,
                                    const WCHAR* workingFolder) override;
    BOOL DeleteShortcut(const WCHAR* link) override;
    BOOL DeleteProgramsMenuShortcut(const WCHAR* link) override;
    BOOL CreateInternetShortcut(const WCHAR* url, const WCHAR* path) override;
    BOOL CreateProgramsMenuInternetShortcut(const WCHAR* url, const WCHAR* path) override;
    BOOL CreateDirectoryPath(const WCHAR* path, BOOL includeLast) override;
    // regsvr32 of the system folder ("/s" and "/u" for unregistering) or the program's own
    // -RegServer/-UnregServer, run in the file's folder and waited for. Returns 1.
    int RegisterComServer(const WCHAR* path, BOOL doRegister) override;
    BOOL GetSpecialFolderPath(WCHAR* out, int folder) override;
    void GetSystemDir(WCHAR* out, unsigned long length) override;
    void GetWindowsDir(WCHAR* out, unsigned long length) override;
    int GetPlatformLevel() override { return m_nPlatformLevel; }
    BOOL Is64BitOs() override { return m_b64Bit; }
    BOOL IsServerOs(bool answerIfUnknown) override;
    BOOL CopyNewerFiles(const WCHAR* pattern, const WCHAR* from, const WCHAR* to, BOOL removeSource) override;
    int TerminateProcessByName(const WCHAR* executable, DWORD timeout, BOOL immediate) override;
    BOOL EnablePrivilege(const WCHAR* name) override;
    BOOL FileExists(const WCHAR* path) override;
    // The shell's program type: "PE"/"NE" with the Windows version asked for, a console
    // program "PE" with 0, an MS-DOS program "MZ"; 0 for no program.
    DWORD GetFileDisplayInfo(const WCHAR* path) override;
    BOOL IsFolderEmpty(const WCHAR* folder) override;
    // Shortens the text (its first length units, -1: all) with a trailing "..." where it is
    // wider than the window in the window's font; TRUE when shortened. Shortened: the window
    // takes the short text with setText, and toolTip (optional) with fillToolTip the tool
    // record of the full text (mnemonic ampersands resolved with stripMnemonics). Fitting:
    // the window takes the full text when it has a text. outText (optional) gets the text
    // shown and needs room for length + 3 units, terminator included.
    BOOL FitWindowTextWithEllipsis(unsigned id, HWND window, const WCHAR* text, int length, BOOL setText,
                                   BOOL fillToolTip, BOOL stripMnemonics, UiToolInfo* toolTip,
                                   WCHAR* outText) override;

private:
    CYString ProgramsMenuFolder() const;
    BOOL CopyMatching(const WCHAR* pattern, const WCHAR* from, const WCHAR* to, BOOL overwrite, BOOL removeSource,
                      bool newerOnly);

    int32_t m_nPlatformLevel;
    uint8_t m_b64Bit;
    uint8_t m_bServer;
    WCHAR m_szLanguage[4];
    [[maybe_unused]] int32_t m_nLastResult;  // the record's layout keeps it; nothing reads it
    WCHAR m_szWindowsFolder[259];
    WCHAR m_szSystemFolder[259];
    [[maybe_unused]] HMODULE m_hModule;
};

#endif
