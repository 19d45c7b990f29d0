// The uninstaller program: start-up and the model choice (dialog 102), the main dialog 101
// with its device list, and the fixed removal sequence.
#include <cstring>
#include <string>

#include "bpcom.h"
#include "bpcontrols.h"
#include "bpdesk.h"
#include "orvelexception.h"
#include "orvelutilities.h"
#include "resourceloader.h"
#include "uninstaller.h"

namespace {

// Removes a scanner model's devices, files and registry entries as listed in an XML model file.
// InitializeUninstaller picks that file from the registry's model subkeys, asking through dialog
// 102 when several remain, and parses it into modelRoot. RunMainDialog then works from that tree:
// it lists the devices, removes the selected ones and, once none is left, calls
// RunRemovalSequence. Both dialogs and the removal steps share the single state object behind
// Program(), so InitializeUninstaller has to return 1 before RunMainDialog is called, and
// UninstallerExitCleanup comes last.
constexpr const char16_t* model_list_key = u"SOFTWARE\\Orvel\\ScanUninstaller";
constexpr const char16_t* parser_message = u"Couldn't create XML Parser for %s\nThe Scan UnInstaller will now exit.";
constexpr int model_name_units = 9;

CYString text(unsigned id) { return TextResourceLoader::LoadStringW(id); }

CYString fmt1(const char16_t* f, const CYString& a) {
    return OrvelUtilities::formatString(f, static_cast<const WCHAR*>(a));
}

DWORD read_dword(HKEY key, const WCHAR* name) {
    DWORD type = 0, value = 0, bytes = sizeof value;
    // A missing value, a failed read and a value of another type give 0, the same as a stored 0.
    // For Installed this means that an absent value counts as not installed.
    if (RegQueryValueExW(key, name, &type, reinterpret_cast<uint8_t*>(&value), &bytes) != ERROR_SUCCESS ||
        type != REG_DWORD)
        return 0;
    return value;
}

CYString read_string(HKEY key, const WCHAR* name) {
    WCHAR buffer[260] = {};
    // One element fewer than the buffer holds, so the zeroed last element ends the text even when
    // the stored value has no terminator. A longer value makes the query fail and yields an empty
    // string.
    DWORD type = 0, bytes = 259 * sizeof(WCHAR);
    if (RegQueryValueExW(key, name, &type, reinterpret_cast<uint8_t*>(buffer), &bytes) != ERROR_SUCCESS ||
        type != REG_SZ)
        return CYString();
    return CYString(buffer);
}

// The model subkeys, names cut to 9 characters, in enumeration order.
std::vector<CYString> model_names() {
    std::vector<CYString> names = SubkeyNames(HKEY_LOCAL_MACHINE, model_list_key);
    // The cut name is also what read_model opens later, so a subkey is found again only if its
    // name fits in nine characters.
    for (auto& n : names) n = n.Left(model_name_units);
    return names;
}

// What one model subkey holds. opened tells a key that could not be opened from one whose values
// are missing, as both leave the other fields at zero or empty.
struct ModelFacts {
    bool opened = false;
    DWORD installed = 0, family = 0;
    CYString file, product;
};

ModelFacts read_model(const CYString& name) {
    ModelFacts m;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, fmt1(u"SOFTWARE\\Orvel\\ScanUninstaller\\%s", name), KEY_READ, &key) !=
        ERROR_SUCCESS)
        return m;
    m.opened = true;
    m.installed = read_dword(key, u"Installed");
    m.family = read_dword(key, u"FamilyID");
    m.file = read_string(key, u"Filename");
    m.product = read_string(key, u"ProductName");
    RegCloseKey(key);
    return m;
}

// The order of the tests matters: FileExists is asked only for a key that opened and a path that
// is not empty. The kit must exist before the first call.
bool usable(const ModelFacts& m) { return m.opened && m.installed != 0 && !m.file.IsEmpty() && Program().kit->FileExists(m.file); }

// A model file is read only from the program's own folder: a plain name there, never a link.
bool model_file_allowed(const CYString& path) {
    UninstallerState& p = Program();
    WCHAR full[MAX_PATH] = {};
    WCHAR* name = nullptr;
    // The path is made absolute first, so relative parts are resolved before the folder is
    // compared. A return of 0 is a failure, MAX_PATH or more means the buffer was too short, and
    // name stays null when the path ends in a backslash.
    const DWORD n = GetFullPathNameW(path, MAX_PATH, full, &name);
    if (n == 0 || n >= MAX_PATH || name == nullptr) return false;
    const CYString leaf(name);
    // name points into full, so the difference is the folder's length with its backslash: for
    // C:\Scan\a.xml it is 8, giving C:\Scan\. programFolder keeps its backslash too, which the
    // comparison below relies on.
    const CYString folder = CYString(full).Left(int(name - full));
    const DWORD a = GetFileAttributesW(full);
    // INVALID_FILE_ATTRIBUTES has all bits set and would look like a link, hence the first test. A
    // file that does not exist passes here and is left to the parser to fail on.
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
    return uninstall_paths::IsPlainFileName(leaf) && BpWcsICmp(folder, p.programFolder) == 0;
}

CYString model_file_for(const CYString& model) {
    // An empty result leaves the caller with the bare program folder as its model file.
    // model_file_allowed refuses that, since it has no file name, and start-up ends with the
    // parser message.
    if (!uninstall_paths::IsPlainFileName(model)) return CYString();
    return fmt1(u"QSUn%s.xml", model);
}

// ---- the model-choice dialog ----------------------------------------------------------------

class _ChooseModel : public _IBASEWindow {
public:
    intptr_t DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;
    void InitDialogTexts() override {
        SetWindowTextW(m_hWnd, text(40799));
        SetDlgItemTextW(m_hWnd, 1007, text(191));
        SetDlgItemTextW(m_hWnd, 1008, text(192));
        SetDlgItemTextW(m_hWnd, 1009,
                        u"Multiple scanner models detected.\n\nPlease select which scanner model to uninstall and "
                        u"click OK, or select Cancel to exit the scan uninstaller.");
    }
    void FillModelChoiceList();

private:
    HWND m_hList = nullptr;
    struct Row {
        CYString product, file, model;
    };
    // Kept in step with the list view: row i of the list is element i here, and DialogProc uses
    // the selected row directly as an index.
    std::vector<Row> m_rows;
};

_ChooseModel& choose_model() {
    // The dialog procedure is a plain function without an object pointer, so one static object
    // carries m_hList and m_rows from message to message.
    static _ChooseModel dialog;
    return dialog;
}

// Searches the usable models of the chosen model's family for the file to use. family is set in
// every case, but path is written only when a candidate is found, so the caller must look at found
// first.
void FindNewestFamilyModelFile(const CYString& model, CYString& path, int32_t& family, bool& found) {
    const ModelFacts chosen = read_model(model);
    found = false;
    for (const auto& name : model_names()) {
        const ModelFacts m = read_model(name);
        if (!usable(m) || m.family != chosen.family) continue;
        // The first candidate is taken without a comparison, as path holds nothing to compare with
        // yet. After that only result 4 replaces the file, so on any other result the earlier one
        // stays.
        if (!found || Program().kit->CompareFileVersions(m.file, nullptr, path, nullptr) == 4) path = m.file;
        found = true;
    }
    family = int32_t(chosen.family);
}

void _ChooseModel::FillModelChoiceList() {
    if (m_hList == nullptr) m_hList = BpCreateListView(m_hWnd);
    BpListViewSetExtendedStyle(m_hList, LVS_EX_INFOTIP | 0x20u, LVS_EX_INFOTIP | 0x20u);
    BpListViewDeleteAll(m_hList);
    m_rows.clear();
    const CYString& list = Program().installedModels;
    // Each name in the list ends with a comma, the last one included. For "A1,B2," the first pass
    // finds the comma at 2 and takes A1, the second starts at 3, finds 5 and takes B2, and at
    // becomes 6, the length, which ends the loop.
    for (int at = 0; at < list.GetLength();) {
        const int comma = list.Find(u',', at);
        if (comma < 0) break;
        const CYString name = list.Mid(at, comma - at);
        at = comma + 1;
        const ModelFacts m = read_model(name);
        if (m.file.IsEmpty() || !Program().kit->FileExists(m.file)) continue;
        // A model without a file has been skipped before this point, so it gets neither a record
        // nor a row. The push comes before the insertion because the row's data is size() - 1, the
        // index of this record.
        m_rows.push_back(Row{m.product, m.file, name});
        BpListViewInsertRow(m_hList, int(m_rows.size()), m.product, -1, LPARAM(m_rows.size() - 1));
    }
    BpListViewSetFocus(m_hList);
    if (!m_rows.empty()) BpListViewSelect(m_hList, 0, 1);
}

// Ends the dialog with the chosen row, or with -1 for Cancel, a closed window or no selection.
// InitializeUninstaller takes -1 as the wish to exit. The model file is stored in the shared state
// before the dialog ends.
intptr_t _ChooseModel::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM) {
    UninstallerState& p = Program();
    if (message == WM_INITDIALOG) {
        InitializeBaseWindow(window, *p.ui, TextResourceLoader::GetInstance());
        FillModelChoiceList();
        return 1;
    }
    if (message == WM_CLOSE) return EndDialog(window, -1), 0;
    if (message != WM_COMMAND) return 0;
    const int id = int(wParam & 0xFFFF);
    if (id == 1008) return EndDialog(window, -1), 0;
    if (id != 1007) return 0;
    const int row = BpListViewNextSelected(m_hList, -1);
    if (row < 0 || size_t(row) >= m_rows.size()) return EndDialog(window, -1), 0;
    CYString path;
    int32_t family = 0;
    bool found = false;
    FindNewestFamilyModelFile(m_rows[size_t(row)].model, path, family, found);
    // With a usable file in the family, the removal covers the whole family: oneFamily and
    // familyId later make RunRemovalSequence clear the Installed value of each of its models.
    // Otherwise the row's own file is used and oneFamily stays as start-up left it.
    if (found) {
        p.modelFile = path;
        p.oneFamily = 1;
        p.familyId = family;
    } else {
        p.modelFile = m_rows[size_t(row)].file;
    }
    EndDialog(window, row);
    return 0;
}

intptr_t choose_model_proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return choose_model().DialogProc(window, message, wParam, lParam);
}

// Loads a model file with a parser into root; false after the parser message.
bool load_model(MicrosoftXmlParser& parser, const CYString& file, std::unique_ptr<XmlDomNode>& root) {
    // Cleared first, so after a failure the caller can't go on with a tree from an earlier file.
    root.reset();
    bool ok = false;
    try {
        // The path is checked before the parser opens the file. A refused path takes the same way
        // out as a parse failure, with the message below and a false result.
        if (model_file_allowed(file) && parser.parse(file)) {
            auto document = parser.getDocument();
            auto element = document ? document->getDocumentElement() : nullptr;
            if (element && *element) root = element->getAsDomNode();
            ok = root && *root;
        }
    } catch (...) {
        ok = false;  // a parse failure (QpifParseException) or anything else the parser throws
    }
    if (!ok) {
        root.reset();
        MessageBoxW(nullptr, fmt1(parser_message, file), u"Error", MB_ICONERROR);
    }
    return ok;
}

// ---- the main dialog --------------------------------------------------------------------

class _COrvScanUI : public _IBASEWindow {
public:
    intptr_t DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;
    void InitDialogTexts() override {
        SetWindowTextW(m_hWnd, text(40837));
        SetDlgItemTextW(m_hWnd, 1003, text(40834));
        SetDlgItemTextW(m_hWnd, 4, text(40587));
        SetDlgItemTextW(m_hWnd, 5, text(40588));
        SetDlgItemTextW(m_hWnd, 3, text(40507));
        SetDlgItemTextW(m_hWnd, 1002, text(40589));
    }

private:
    void FillDeviceList();
    void RemoveSelected();
    void GrantAndDeleteUsbKeys();
    HWND m_hList = nullptr;
};

_COrvScanUI& main_dialog() {
    static _COrvScanUI dialog;
    return dialog;
}

// Calls each with the text of every element of that name in the model file, by rising index until
// FindElement returns none. An element with empty text is passed over without ending the loop, and
// without a loaded model nothing is called.
template <class Each>
void each_text(const char16_t* element, Each&& each) {
    XmlDomNode* root = Program().modelRoot.get();
    if (root == nullptr) return;
    for (unsigned i = 0;; ++i) {
        auto e = FindElement(*root, element, i);
        if (!e) return;
        const CYString t = ElementText(*e);
        if (!t.IsEmpty()) each(t);
    }
}

void _COrvScanUI::FillDeviceList() {
    const DeviceTable& t = Devices();
    // Row i shows record i of the device table. RemoveSelected depends on this when it turns
    // selected rows into records.
    for (size_t i = 0; i < t.records.size(); ++i)
        BpListViewInsertRow(m_hList, int(i), t.records[i].displayName, -1, LPARAM(i));
    BpListViewSetFocus(m_hList);
    if (!t.records.empty()) BpListViewSelect(m_hList, 0, 1);
    BpEnableItem(m_hWnd, 3, BpListViewSelectedCount(m_hList) > 0);
}

void _COrvScanUI::GrantAndDeleteUsbKeys() {
    each_text(u"USB_KEYEntry", [](const CYString& key) {
        // The grant has to come before the deletion, because afterwards there would be no key left
        // to change the rights of.
        GrantKeyAccess(2, key, u"Administrators", 0x10000000u, 3);
        DeleteKeyTree(HKEY_LOCAL_MACHINE, key);
    });
}

// The settings key of a removed device is named by its display name, under the product key.
void DeleteDeviceSettingsKey(const CYString& name) {
    UninstallerState& p = Program();
    // The name is appended to the product key's path, so an empty one would point at the product
    // key itself instead of one device's settings below it.
    if (name.IsEmpty() || !uninstall_paths::IsPlainFileName(name)) return;
    DeleteKeyTree(HKEY_LOCAL_MACHINE, p.productKeyPath + u"\\" + name);
    HKEY key = nullptr;
    // Both counts start at 1, so if the query fails the product key counts as still in use and is
    // kept. It is deleted only when it holds neither subkeys nor values.
    DWORD subkeys = 1, values = 1;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, p.productKeyPath, KEY_READ, &key) == ERROR_SUCCESS) {
        RegQueryInfoKeyW(key, &subkeys, &values);
        RegCloseKey(key);
        if (subkeys == 0 && values == 0) DeleteKeyTree(HKEY_LOCAL_MACHINE, p.productKeyPath);
    }
}

void _COrvScanUI::RemoveSelected() {
    UninstallerState& p = Program();
    std::vector<int> rows;
    // The selected rows are gathered before anything is removed, since the work below changes the
    // device table and may refill or close the list.
    for (int r = BpListViewNextSelected(m_hList, -1); r >= 0; r = BpListViewNextSelected(m_hList, r)) rows.push_back(r);
    CollectDevices();
    DeviceTable& t = Devices();
    for (int row : rows) {
        if (size_t(row) >= t.records.size()) continue;
        // A copy, so the lambdas below keep a valid record even if the table changes while devices
        // are being removed.
        const DeviceRecord record = t.records[size_t(row)];
        DeleteDeviceSettingsKey(record.displayName);
        // Lowers whichever counter the record belongs to, and the counters decide how far the
        // removal goes. With two USB devices and one network device, removing both USB devices
        // brings usb from 2 to 0 and deletes the USB keys, but network is still 1, so the removal
        // sequence does not run.
        --(record.usb ? t.usb : t.network);
        each_text(u"USB_HWIDEntry", [&](const CYString& id) {
            RemoveDevicesByHardwareId(id, record.matchText, 1, record.matchKind);
        });
        if (t.usb <= 0) {
            p.registryOnlyRemoval = record.usb;
            GrantAndDeleteUsbKeys();
        }
        each_text(u"NET_HWIDEntry", [&](const CYString& id) {
            RemoveDevicesByHardwareId(id, record.matchText, 1, record.matchKind);
        });
        if (t.network <= 0) p.registryOnlyRemoval = record.usb;
        if (t.usb <= 0 && t.network <= 0) {
            RunRemovalSequence();
            CYString body, caption;
            // The text's placeholders are filled with the macro name first, and Expand then
            // replaces it: "%s was removed" becomes "!PRODUCTNAME! was removed" and after that the
            // product's name.
            p.macros.Expand(OrvelUtilities::formatString(text(40835), u"!PRODUCTNAME!", u"!PRODUCTNAME!"), body, 1023);
            p.macros.Expand(OrvelUtilities::formatString(text(40836), u"!PRODUCTNAME!"), caption, 1023);
            MessageBoxW(m_hWnd, body, caption, MB_ICONINFORMATION);
            SendMessageW(m_hWnd, WM_CLOSE, 0, 0);
            // The dialog has been closed by now, so the remaining rows and the refill of the list
            // below must be skipped.
            return;
        }
    }
    BpListViewDeleteAll(m_hList);
    CollectDevices();
    FillDeviceList();
}

intptr_t _COrvScanUI::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    UninstallerState& p = Program();
    switch (message) {
    case WM_INITDIALOG: {
        InitializeBaseWindow(window, *p.ui, TextResourceLoader::GetInstance());
        // Needs the macros that ReadModelHeader took from the model file at start-up.
        // DeleteDeviceSettingsKey builds its paths on the result.
        p.macros.Expand(u"SOFTWARE\\!COMPANYNAME!\\!PRODUCTNAME!", p.productKeyPath, 259);
        m_hList = BpCreateListView(window);
        CollectDevices();
        if (!Devices().records.empty()) {
            BpListViewSetExtendedStyle(m_hList, LVS_EX_INFOTIP | 0x20u, LVS_EX_INFOTIP | 0x20u);
            FillDeviceList();
            return 1;
        }
        // With no device to list, the user can still have the software removed. The hardware ids
        // are then handled without a match text, as there is no record to take one from, and
        // registryOnlyRemoval is set for these calls only. Whatever the answer, the dialog closes
        // itself before it is used.
        if (MessageBoxW(window, text(40840), text(40841), MB_ICONQUESTION | MB_YESNO) == IDYES) {
            p.registryOnlyRemoval = 1;
            each_text(u"USB_HWIDEntry", [](const CYString& id) { RemoveDevicesByHardwareId(id, CYString(), 2, 0); });
            GrantAndDeleteUsbKeys();
            each_text(u"NET_HWIDEntry", [](const CYString& id) { RemoveDevicesByHardwareId(id, CYString(), 2, 0); });
            p.registryOnlyRemoval = 0;
            RunRemovalSequence();
        }
        SendMessageW(window, WM_CLOSE, 0, 0);
        return 1;
    }
    case WM_NOTIFY: {
        const auto* header = reinterpret_cast<const BpListNotifyHeader*>(lParam);
        // Keeps the remove button in line with the selection. The sender is compared because
        // notifications from other controls arrive here too.
        if (header != nullptr && header->hwndFrom == m_hList && header->code == LVN_ITEMCHANGED)
            BpEnableItem(window, 3, BpListViewSelectedCount(m_hList) > 0);
        return 0;
    }
    case WM_COMMAND:
        switch (int(wParam & 0xFFFF)) {
        case 3:
            RemoveSelected();
            break;
        case 4:
            BpListViewSetFocus(m_hList);
            // Row -1 addresses all rows at once, here to select them and under command 5 to clear
            // the selection.
            BpListViewSelect(m_hList, -1, 1);
            break;
        case 5:
            BpListViewSetFocus(m_hList);
            BpListViewSelect(m_hList, -1, 0);
            break;
        case 1002:
            SendMessageW(window, WM_CLOSE, 0, 0);
            break;
        }
        return 0;
    case WM_CLOSE:
        // Closing from RemoveSelected, from the question at start and by the user all pass here,
        // so the restart prompt has this one place. ScheduleSelfDelete sets the flag when a
        // deletion has to wait for the restart.
        if (p.restartNeeded) {
            BpUiJournal("purge restart-prompt");
            p.kit->PromptRestart(nullptr, u" ", 2);
        }
        EndDialog(window, 0);
        return 0;
    case WM_DRAWITEM: {
        const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
        if (item != nullptr && item->CtlID == 1005 && p.banner != nullptr) {
            const RECT r{item->left, item->top, item->right, item->bottom};
            p.ui->DrawStretchedBitmap(window, window, &r, p.banner, 1, 1);
            return 1;
        }
        return 0;
    }
    }
    return 0;
}

intptr_t main_dialog_proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return main_dialog().DialogProc(window, message, wParam, lParam);
}

// ---- the last steps -------------------------------------------------------------------------

void ClearFamilyInstalledValues(int32_t family) {
    for (const auto& name : model_names()) {
        HKEY key = nullptr;
        // Full access, because the value is deleted through this handle; read_model opens the same
        // key for reading only.
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, fmt1(u"SOFTWARE\\Orvel\\ScanUninstaller\\%s", name), KEY_ALL_ACCESS,
                          &key) != ERROR_SUCCESS)
            continue;
        // Once Installed is gone, read_dword gives 0 for it and usable rejects the model at the
        // next start. In a dry run the action is journalled but the value stays.
        if (int32_t(read_dword(key, u"FamilyID")) == family) {
            JournalAction("clear-installed", name);
            if (!Program().dryRun) RegDeleteValueW(key, u"Installed");
        }
        RegCloseKey(key);
    }
}

int LoadCommonModelFile() {
    UninstallerState& p = Program();
    CYString best;
    for (const auto& name : model_names()) {
        const ModelFacts m = read_model(name);
        // Installed is deliberately not tested as usable would do, since
        // ClearFamilyInstalledValues may have deleted it just before this runs.
        if (!m.opened || m.file.IsEmpty() || !p.kit->FileExists(m.file)) continue;
        if (best.IsEmpty() || p.kit->CompareFileVersions(m.file, nullptr, best, nullptr) == 4) best = m.file;
    }
    if (best.IsEmpty()) return 0;
    return load_model(*p.commonParser, best, p.commonRoot) ? 1 : 0;
}

// A menu entry name from the text library: a relative path of plain names.
bool is_menu_path(const CYString& path) { return uninstall_paths::IsDeletableKeyPath(CYString(u"x\\") + path); }

void RemoveProgramMenuEntries() {
    UninstallerState& p = Program();
    const CYString first = text(40838), second = text(40839);
    for (const CYString& entry : {first, second})
        if (is_menu_path(entry)) {
            BpUiJournal("purge delete-shortcut");
            if (!p.dryRun) p.kit->DeleteProgramsMenuShortcut(entry);
        }
    const int cut = second.ReverseFind(u'\\');
    if (cut <= 0 || !is_menu_path(second)) return;
    WCHAR menu[MAX_PATH] = {};
    if (!SHGetSpecialFolderPathW(menu, p.kit->GetPlatformLevel() < 1 ? CSIDL_PROGRAMS : CSIDL_COMMON_PROGRAMS)) return;
    const CYString folder = OrvelUtilities::formatString(u"%s\\%s", menu, static_cast<const WCHAR*>(second.Left(cut + 1)));
    // Checked after both shortcuts are deleted, so a folder that still holds something else is
    // kept. RemoveDirectoryW gets the path without its final backslash.
    if (p.kit->IsFolderEmpty(folder) && !p.dryRun) RemoveDirectoryW(folder.Left(folder.GetLength() - 1));
}

void ScheduleSelfDelete() {
    UninstallerState& p = Program();
    BpUiJournal("purge self-delete");
    // A dry run returns before the file is touched. If the forced deletion fails, as is usual for
    // a running executable, Windows is asked to delete the file at the next restart.
    if (p.dryRun || p.kit->DeleteFileForced(p.programFile)) return;
    JournalAction("restart-delete", p.programFile);
    if (MoveFileExW(p.programFile, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) p.restartNeeded = 1;
}

}  // namespace

UninstallerState& Program() {
    static UninstallerState state;
    return state;
}

// The order counts: tasks are ended and COM servers unregistered while their files still exist,
// and folders come after the files inside them. The second round repeats this for the common model
// file.
void RunRemovalSequence() {
    UninstallerState& p = Program();
    RemoveBackgroundTasks(false);
    UnregisterComServers(false);
    DeleteListedFiles(false);
    DeleteCatalogDriverFiles();
    DeleteListedKeys(false);
    DeleteListedValues(false);
    DeleteListedFolders(false);
    if (p.oneFamily) ClearFamilyInstalledValues(p.familyId);
    // Set only when start-up was left with a single model. Otherwise other models remain, so the
    // common parts, the menu entries and the program itself have to stay.
    if (!p.singleModel) return;
    if (LoadCommonModelFile() == 1) {
        RemoveBackgroundTasks(true);
        UnregisterComServers(true);
        DeleteListedFiles(true);
        DeleteListedKeys(true);
        DeleteListedValues(true);
        DeleteListedFolders(true);
    }
    RemoveProgramMenuEntries();
    ScheduleSelfDelete();
}

int InitializeUninstaller(HMODULE) {
    UninstallerState& p = Program();
    WCHAR own[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, own, MAX_PATH);
    p.programFile = own;
    p.programFolder = p.programFile.Left(p.programFile.ReverseFind(u'\\') + 1);
    SetCurrentDirectoryW(p.programFolder);
    if (BpCanReadFile(p.programFolder + u"debug.txt")) MessageBoxW(nullptr, u"Attach now for debugging.", u"", MB_OK);
    // Must exist before the model loop below, which calls usable and CompareFileVersions through
    // it.
    p.kit = std::make_unique<_MISCRoutines>();
    p.ui = std::make_unique<_UIRoutines>();
    if (p.banner == nullptr) p.banner = LoadBitmapW(nullptr, MAKEINTRESOURCEW(105));
    // Shared: the system keeps them, so the exit handler has none to destroy.
    p.ui->StoreIcons(HICON(LoadImageW(nullptr, MAKEINTRESOURCEW(105), IMAGE_ICON, 11, 12, LR_SHARED)),
                     HICON(LoadImageW(nullptr, MAKEINTRESOURCEW(105), IMAGE_ICON, 32, 32, LR_SHARED)));
    TextResourceLoader::Initialize(false);

    int count = 0;
    CYString best_name, best_file;
    for (const auto& name : model_names()) {
        const ModelFacts m = read_model(name);
        if (!usable(m)) continue;
        // Follows whether all usable models share one family, keeping the best file so far. With
        // families 7, 7 and 9 the first sets familyId, the second may replace the best file and
        // the third sets oneFamily to 0, so the user is asked. With 7, 7 and 7 the list shrinks to
        // the best model below and count becomes 1.
        if (p.oneFamily == 1) {
            if (count == 0) {
                p.familyId = int32_t(m.family);
                best_name = name;
                best_file = m.file;
            } else if (int32_t(m.family) == p.familyId) {
                if (p.kit->CompareFileVersions(m.file, nullptr, best_file, nullptr) == 4) {
                    best_name = name;
                    best_file = m.file;
                }
            } else {
                p.oneFamily = 0;
            }
        }
        p.installedModels += name + u",";
        ++count;
    }
    if (count > 0 && p.oneFamily == 1) {
        p.installedModels = best_name + u",";
        count = 1;
    }
    if (count == 0) {
        MessageBoxW(nullptr,
                    u"Couldn't find any model specific XML files for the Scan Uninstaller\nThe Scan UnInstaller will "
                    u"now exit.",
                    u"Error", MB_ICONERROR);
        return 0;
    }
    if (count == 1) {
        p.singleModel = 1;
        p.modelFile = p.programFolder + model_file_for(best_name);
    } else if (DialogBoxParamW(nullptr, 102, nullptr, choose_model_proc, 0) == -1) {
        return 0;
    }
    p.modelParser = std::make_unique<MicrosoftXmlParser>(CYString(u"Don't Know"), false);
    p.commonParser = std::make_unique<MicrosoftXmlParser>(CYString(u"Don't Know"), false);
    if (!load_model(*p.modelParser, p.modelFile, p.modelRoot)) return 0;
    p.macros.ReadModelHeader(*p.modelRoot, *p.kit);
    return 1;
}

void UninstallerExitCleanup() {
    UninstallerState& p = Program();
    p.kit.reset();
    p.ui.reset();
    // The handle is set to null after the deletion, so a second call finds nothing left to free.
    if (p.banner != nullptr) DeleteObject(p.banner);
    p.banner = nullptr;
    p.modelRoot.reset();
    p.commonRoot.reset();
    p.scratch.reset();
}

intptr_t RunMainDialog() { return DialogBoxParamW(nullptr, 101, nullptr, main_dialog_proc, 0); }
