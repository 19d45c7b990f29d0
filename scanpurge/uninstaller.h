// The uninstaller's program-wide state and the families that share it: the model file's
// macros and element steps (uninstallmodel.cpp), the device table and device removal
// (devices.cpp), start-up, the model choice, the main dialog and the removal sequence
// (scanpurge.cpp).
//
// Everything a model file names is untrusted: expanded file, folder and key texts are
// checked before use (no ".", ".." or empty components, no wildcards in names, keys at
// least two levels below their root), and nothing is ever done through a link: a link is
// deleted or marked as a name, and a listed folder that is a link is not entered.
#ifndef UNINSTALLER_H
#define UNINSTALLER_H

#include <memory>
#include <vector>

#include "cystring.h"
#include "miscroutines.h"
#include "uiroutines.h"
#include "xmlparser.h"

// The macro table of the model file's header.
class MacroTable {
public:
    MacroTable() = default;
    // Fills every value from the model root and the machine.
    void ReadModelHeader(XmlDomNode& root, _IMISCRoutines& kit);
    // The value of name cut to capacity characters: 0, or 13 for an unknown name (after the
    // "Not Supported" box).
    int LookUp(const CYString& name, CYString& value, int capacity) const;
    // Expands every "!NAME!" of text into result (cut to capacity characters). A value is
    // scanned again for macros, at most 8 levels deep; an unknown or unclosed name stays as
    // written and the scan goes on after it.
    void Expand(const CYString& text, CYString& result, int capacity) const;
    // For tests and the dry run: sets one value as the header would.
    void Set(const CYString& name, const CYString& value);

private:
    CYString ExpandLevel(const CYString& text, int level) const;
    struct Entry {
        const char16_t* name;
        CYString value;
        int capacity;
    };
    std::vector<Entry> m_entries{
        {u"PROGRAMFILESDIR", {}, 259}, {u"COMMONFILESDIR", {}, 259}, {u"COMMONAPPDIR", {}, 259},
        {u"WINDIR", {}, 259},          {u"SYSTEMDIR", {}, 259},      {u"TEMPDIR", {}, 259},
        {u"PRODUCTNAME", {}, 127},     {u"COMPANYNAME", {}, 127},    {u"COMMONCOMPANYNAME", {}, 127},
        {u"CATALOGFILE", {}, 63},      {u"OSBITS", {}, 2},
    };
};

// Path and key checks of expanded texts.
namespace uninstall_paths {
// A full folder path whose components are all non-empty and neither "." nor "..".
bool IsCleanFolder(const CYString& folder);
// A plain file name: no separator, no wildcard, not "." or "..", no colon.
bool IsPlainFileName(const CYString& name);
// A key path with at least two components, none empty, "." or "..".
bool IsDeletableKeyPath(const CYString& path);
// Splits a "roots\key path" text: the digits among its first 9 characters before the first
// backslash, in order 1 to 5, and the key path after it. False without a backslash there.
bool SplitRootDigits(const CYString& text, std::vector<int>& roots, CYString& keyPath);
}  // namespace uninstall_paths

// The removal's program-wide state.
struct UninstallerState {
    CYString programFolder;  // ends in a backslash
    CYString programFile;
    std::unique_ptr<_MISCRoutines> kit;
    std::unique_ptr<_UIRoutines> ui;
    HBITMAP banner = nullptr;
    CYString installedModels;
    int32_t singleModel = 0;
    int32_t oneFamily = 1;
    int32_t familyId = 0;
    CYString modelFile;
    std::unique_ptr<XmlDomNode> modelRoot, commonRoot, scratch;
    std::unique_ptr<MicrosoftXmlParser> modelParser, commonParser;
    MacroTable macros;
    int32_t registryOnlyRemoval = 0;
    int32_t restartNeeded = 0;
    CYString productKeyPath;
    // With a dry run nothing is changed; each action is written to the journal instead.
    bool dryRun = false;
    std::vector<CYString> journal;
};

UninstallerState& Program();

// The roots of key texts that one step uses (1 HKEY_CLASSES_ROOT ... 5 HKEY_CURRENT_CONFIG),
// each opened at its first use and closed when the step ends, so that the step's changes
// reach each hive's file together. Null for a root the machine lacks.
class StepRoots {
public:
    StepRoots() = default;
    StepRoots(const StepRoots&) = delete;
    StepRoots& operator=(const StepRoots&) = delete;
    ~StepRoots();
    HKEY Get(int digit);

private:
    HKEY m_roots[6] = {};
    bool m_opened[6] = {};
};

// The names of a key's subkeys in enumeration order (none when it cannot be opened).
std::vector<CYString> SubkeyNames(HKEY root, const CYString& path);
// Appends "purge <what> <subject>" to the program's journal.
void JournalAction(const char* what, const CYString& subject);

// The element walk: the index-th element of that name below root.
std::unique_ptr<XmlDomNode> FindElement(XmlDomNode& root, const char16_t* name, unsigned index);
CYString ElementText(XmlDomNode& element);

// The element steps over the model root (common false) or the common root.
void RemoveBackgroundTasks(bool common);
void UnregisterComServers(bool common);
void DeleteListedFiles(bool common);
void DeleteCatalogDriverFiles();
void DeleteListedKeys(bool common);
void DeleteListedValues(bool common);
void DeleteListedFolders(bool common);
// Deletes a key tree under root when its path is deletable; false otherwise.
bool DeleteKeyTree(HKEY root, const CYString& path);

// The device table (at most 100 records).
struct DeviceRecord {
    CYString displayName, matchText, hostName;
    int32_t matchKind = 0;
    int32_t usb = 0;
};
struct DeviceTable {
    std::vector<DeviceRecord> records;
    int all = 0, usb = 0, network = 0;
    std::vector<CYString> presentInstances;  // listed as present: not listed again as registered
};
DeviceTable& Devices();
void CollectDevices();
void AddDeviceRecord(const CYString& displayName, const CYString& matchText, const CYString& hostName, int kind);
int EnumerateDevicesByHardwareId(const CYString& id, const CYString& name, int mode, int kind, int* result);
int RemoveDevicesByHardwareId(const CYString& id, const CYString& name, int mode, int kind);
void DeleteDeviceRegistryKeys(const CYString& id, const CYString& name, int mode, int kind);
bool GrantKeyAccess(int root, const CYString& keyPath, const WCHAR* trustee, DWORD rights, DWORD inheritance);

// Start-up and the dialogs.
int InitializeUninstaller(HMODULE instance);
void UninstallerExitCleanup();
void RunRemovalSequence();
intptr_t RunMainDialog();

#endif
