// The uninstall model file: its macros, the element walk and the element steps.
#include <algorithm>

#include "bpcontrols.h"
#include "orvelutilities.h"
#include "sti.h"
#include "uninstaller.h"

namespace {

// Expanded texts are cut at 259 characters, which leaves room for the closing null in a MAX_PATH
// buffer of 260.
constexpr int path_capacity = 259;
// The text itself is level 0, so values are expanded at levels 1 to 8, and a value met at level 8
// is inserted as it stands. A value that names itself therefore ends as its own macro text instead
// of recursing on.
constexpr int max_expansion_depth = 8;

bool has_wildcard(const CYString& s) { return s.Find(u'*') >= 0 || s.Find(u'?') >= 0; }

// Splits at each backslash and keeps empty parts, because the callers judge a path by them. "\a\b"
// gives "", "a", "b"; "a\" gives "a" and ""; an empty text gives one empty part.
std::vector<CYString> components(const CYString& path) {
    std::vector<CYString> parts;
    int start = 0;
    // The loop runs one index past the end, so the last part is pushed by the same branch as the
    // others.
    for (int i = 0; i <= path.GetLength(); ++i)
        if (i == path.GetLength() || path[i] == u'\\') {
            parts.push_back(path.Mid(start, i - start));
            start = i + 1;
        }
    return parts;
}

bool is_dot_name(const CYString& part) { return part == u"." || part == u".."; }

bool is_link(const WCHAR* path) {
    // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a path that does not
    // exist would count as a link.
    const DWORD a = GetFileAttributesW(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A folder to look in: clean, existing, and no link on its way (the listed folder itself or
// any folder above it), so that nothing below it lies elsewhere.
bool folder_may_be_entered(const CYString& folder) {
    if (!uninstall_paths::IsCleanFolder(folder)) return false;
    CYString prefix;
    const auto parts = components(folder);
    // Tests each prefix from the top down: "\a\b" is tested as "\a" and then as "\a\b". Empty
    // parts come from the leading or a closing backslash and name nothing new, so they are not
    // looked up.
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) prefix += u"\\";
        prefix += parts[i];
        if (!parts[i].IsEmpty() && is_link(prefix)) return false;
    }
    const DWORD a = GetFileAttributesW(folder);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// One closing backslash of the folder is dropped first, so "\a" and "\a\" both give "\a\x" for the
// name "x". RemoveBackgroundTasks relies on this to bring listed folders into one form.
CYString join(const CYString& folder, const CYString& name) {
    CYString f = folder;
    if (f.GetLength() > 0 && f[f.GetLength() - 1] == u'\\') f = f.Left(f.GetLength() - 1);
    return OrvelUtilities::formatString(u"%s\\%s", static_cast<const WCHAR*>(f), static_cast<const WCHAR*>(name));
}

// The result may have been cut to path_capacity, and a macro's value may bring in separators or
// dots, so callers check the expanded text and not the model file's wording.
CYString expanded(const CYString& text) {
    CYString out;
    Program().macros.Expand(text, out, path_capacity);
    return out;
}

// A link is removed as a name: its attributes are the target's, so they are not touched.
bool delete_file_now(const CYString& path) {
    UninstallerState& p = Program();
    // The entry is written before the attempt, so the journal shows what was tried, not what
    // succeeded. In a dry run it is the only effect.
    JournalAction("delete", path);
    // A dry run reports success so that the callers stop at the same folder where a successful
    // deletion would have stopped them.
    if (p.dryRun) return true;
    if (is_link(path)) return DeleteFileW(path) != 0;
    return p.kit->DeleteFileForced(path) != 0;
}

bool mark_for_restart(const CYString& path) {
    UninstallerState& p = Program();
    JournalAction("restart-delete", path);
    if (p.dryRun) return true;
    // A null target together with the reboot flag asks Windows to delete the path at the next
    // start. Until then the file stays where it is, which is why callers set restartNeeded after a
    // success.
    return MoveFileExW(path, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) != 0;
}

// An entry's name is an own name or its common twin.
const char16_t* pick(bool common, const char16_t* own, const char16_t* twin) { return common ? twin : own; }

// The pointer stays owned by the program state. It is null when that document has not been loaded,
// and each step then returns without doing anything.
XmlDomNode* step_root(bool common) {
    UninstallerState& p = Program();
    return common ? p.commonRoot.get() : p.modelRoot.get();
}

// A return inside the callback ends the work on that element only; the walk goes on with the next
// one. The steps use this to skip an unusable entry without giving up the rest of the list.
template <class Each>
void each_element(XmlDomNode& root, const char16_t* name, Each&& each) {
    // The elements index 0, 1, 2... name, found in one walk: no step changes the document.
    for (auto& e : root.FindNamedChildElementNodesRecursive(name))
        if (e && *e) each(*e);
}

// The expanded folders of a folder list that may be entered.
std::vector<CYString> listed_folders(XmlDomNode& root, const char16_t* name) {
    std::vector<CYString> folders;
    each_element(root, name, [&](XmlDomNode& e) {
        const CYString folder = expanded(ElementText(e));
        // A folder that fails the check is left out without a journal entry, so a step simply has
        // fewer places to look in.
        if (!folder.IsEmpty() && folder_may_be_entered(folder)) folders.push_back(folder);
    });
    return folders;
}

CYString folder_of(const CYString& path) {
    // Without a backslash, or with only a leading one, the result is empty: "\a\b" gives "\a", but
    // "\a" gives "".
    const int cut = path.ReverseFind(u'\\');
    return cut > 0 ? path.Left(cut) : CYString();
}

}  // namespace

// ---- macros -------------------------------------------------------------------------------

void MacroTable::Set(const CYString& name, const CYString& value) {
    // A name outside the table is ignored without a message, unlike in LookUp. The value is cut to
    // its entry's own capacity, so OSBITS keeps at most 2 characters and CATALOGFILE at most 63.
    for (auto& e : m_entries)
        if (name == e.name) e.value = value.GetLength() > e.capacity ? value.Left(e.capacity) : value;
}

// Values are stored as read, with any macros still in them. Expansion happens at use, so a header
// value may name another macro whatever the order in which the two are set here.
void MacroTable::ReadModelHeader(XmlDomNode& root, _IMISCRoutines& kit) {
    const std::pair<const char16_t*, int> folders[] = {{u"PROGRAMFILESDIR", CSIDL_PROGRAM_FILES},
                                                       {u"COMMONFILESDIR", CSIDL_PROGRAM_FILES_COMMON},
                                                       {u"COMMONAPPDIR", CSIDL_COMMON_APPDATA},
                                                       {u"WINDIR", CSIDL_WINDOWS},
                                                       {u"SYSTEMDIR", CSIDL_SYSTEM}};
    for (const auto& f : folders) {
        WCHAR path[MAX_PATH] = {};
        // When the kit reports no folder the entry keeps its earlier value, which is empty in a
        // new table.
        if (kit.GetSpecialFolderPath(path, f.second)) Set(f.first, path);
    }
    WCHAR temp[MAX_PATH] = {};
    kit.GetTempDir(temp, MAX_PATH);
    Set(u"TEMPDIR", temp);
    const std::pair<const char16_t*, const char16_t*> header[] = {{u"PRODUCTNAME", u"ProductName"},
                                                                  {u"COMPANYNAME", u"CompanyName"},
                                                                  {u"COMMONCOMPANYNAME", u"CommonCompanyName"},
                                                                  {u"CATALOGFILE", u"CATALOG_FILE"}};
    for (const auto& h : header) {
        auto e = FindElement(root, h.second, 0);
        // An absent header element sets an empty value, so nothing from an earlier model stays in
        // the table.
        Set(h.first, e ? ElementText(*e) : CYString());
    }
    Set(u"OSBITS", kit.Is64BitOs() ? u"64" : u"32");
}

// The caller's capacity applies on top of the entry's own, so the shorter of the two wins. For an
// unknown name the value argument is left untouched.
int MacroTable::LookUp(const CYString& name, CYString& value, int capacity) const {
    for (const auto& e : m_entries)
        if (name == e.name) {
            value = e.value.GetLength() > capacity ? e.value.Left(capacity) : e.value;
            return 0;
        }
    // The box appears at each unknown name that is met, so a text with two of them shows two
    // boxes, and each must be answered before the expansion goes on.
    MessageBoxW(nullptr, u"Not Supported", nullptr, MB_OK);
    return 13;
}

// Copies plain text and replaces names from left to right. With WINDIR set to "\win",
// "!WINDIR!\inf" has its marks at 0 and 7, gives the name "WINDIR", goes on at 8 and ends as
// "\win\inf".
CYString MacroTable::ExpandLevel(const CYString& text, int level) const {
    CYString out;
    int at = 0;
    while (at < text.GetLength()) {
        const int open = text.Find(u'!', at);
        if (open < 0) break;
        const int close = text.Find(u'!', open + 1);
        out += text.Mid(at, open - at);
        if (close < 0) {
            // An unclosed name stays as written.
            at = open;
            break;
        }
        const CYString name = text.Mid(open + 1, close - open - 1);
        CYString value;
        if (LookUp(name, value, 259) == 0) {
            // A value holding macros is expanded in turn, up to a depth that stops a value
            // naming itself.
            out += level < max_expansion_depth ? ExpandLevel(value, level + 1) : value;
        } else {
            // Both marks are copied and the scan continues after the closing one, so the closing
            // mark of an unknown name cannot open the next name.
            out += text.Mid(open, close - open + 1);
        }
        at = close + 1;
    }
    // Adds what the loop left over: the text after the last complete name, or everything from an
    // unclosed mark onward. It adds nothing when the text ended with a macro.
    out += text.Mid(at, text.GetLength() - at);
    return out;
}

// There are two cuts: the input to 259 characters before the scan, and the finished text to the
// caller's capacity after it. Text between them may grow past both limits. The result is assigned
// last, so text and result may be the same object.
void MacroTable::Expand(const CYString& text, CYString& result, int capacity) const {
    const CYString working = text.GetLength() > 259 ? text.Left(259) : text;
    const CYString all = ExpandLevel(working, 0);
    result = all.GetLength() > capacity ? all.Left(capacity) : all;
}

// ---- checks -------------------------------------------------------------------------------

namespace uninstall_paths {

bool IsCleanFolder(const CYString& folder) {
    CYString f = folder;
    // One closing backslash is allowed. The length test keeps a lone "\" whole, and its empty
    // second part then gets it refused.
    if (f.GetLength() > 1 && f[f.GetLength() - 1] == u'\\') f = f.Left(f.GetLength() - 1);
    if (f.IsEmpty() || has_wildcard(f)) return false;
    const auto parts = components(f);
    for (size_t i = 0; i < parts.size(); ++i) {
        // The first part of an absolute path is empty; no other may be.
        if ((parts[i].IsEmpty() && i != 0) || is_dot_name(parts[i])) return false;
    }
    // At least one named part must follow the leading backslash: "\a" passes, while "a\b" and
    // "\a\\b" do not.
    return parts.size() >= 2 && parts[0].IsEmpty();
}

bool IsPlainFileName(const CYString& name) {
    // A colon is refused because in a Windows path it marks a drive or a named stream, so the text
    // would be more than a name inside the folder.
    return !name.IsEmpty() && name.Find(u'\\') < 0 && name.Find(u'/') < 0 && name.Find(u':') < 0 &&
           !has_wildcard(name) && !is_dot_name(name);
}

// Unlike a folder, a key path may have no leading or closing backslash, since either gives an
// empty part. "Software\Maker" passes; "Software" and "Software\" are refused, which protects the
// keys directly below a root.
bool IsDeletableKeyPath(const CYString& path) {
    const auto parts = components(path);
    if (parts.size() < 2) return false;
    for (const auto& p : parts)
        if (p.IsEmpty() || is_dot_name(p) || has_wildcard(p)) return false;
    return true;
}

// "32\Software\X" gives the roots 2 and 3 and the path "Software\X". Other characters before the
// backslash are ignored. A prefix without such digits still returns true, with an empty list, so
// callers then touch no root.
bool SplitRootDigits(const CYString& text, std::vector<int>& roots, CYString& keyPath) {
    roots.clear();
    const CYString head = text.Left(9);
    const int slash = head.Find(u'\\');
    if (slash < 0) return false;
    for (int digit = 1; digit <= 5; ++digit)
        if (head.Left(slash).Find(WCHAR(u'0' + digit)) >= 0) roots.push_back(digit);
    // This is the same backslash that was found in the head, because both searches return the
    // first one.
    const int full = text.Find(u'\\');
    keyPath = text.Mid(full + 1, text.GetLength() - full - 1);
    return true;
}

}  // namespace uninstall_paths

// ---- journal and registry --------------------------------------------------------------

void JournalAction(const char* what, const CYString& subject) {
    // The first call, without a buffer, gives the size and the second fills the string. The added
    // 1 covers the closing null, which std::string already has room for.
    std::string u(BpWideToUtf8(subject, nullptr, 0), '\0');
    BpWideToUtf8(subject, u.data(), u.size() + 1);
    BpUiJournal("purge %s %s", what, u.c_str());
}

// The names are collected and the key closed before anything is returned, so a caller can delete
// the subkeys without shifting the enumeration under it.
std::vector<CYString> SubkeyNames(HKEY root, const CYString& path) {
    std::vector<CYString> names;
    HKEY k = nullptr;
    if (root == nullptr || RegOpenKeyExW(root, path, KEY_READ, &k) != ERROR_SUCCESS) return names;
    for (DWORD i = 0;; ++i) {
        WCHAR name[260];
        // The call overwrites len with the length of the name it returned, so it must be set again
        // on each turn or a longer name after a short one would fail.
        DWORD len = 260;
        if (RegEnumKeyExW(k, i, name, &len) != ERROR_SUCCESS) break;
        names.emplace_back(name);
    }
    RegCloseKey(k);
    return names;
}

// ---- registry roots -------------------------------------------------------------------------

HKEY StepRoots::Get(int digit) {
    if (digit < 1 || digit > 5) return nullptr;
    if (!m_opened[digit]) {
        // Set before the attempt, so a root that could not be opened is not tried again and stays
        // null for the rest of the step.
        m_opened[digit] = true;
        HKEY k = nullptr;
        // Opening the empty subkey gives a handle of its own for the same key, which can hold
        // changes and be closed, unlike the predefined one.
        if (digit == 3 && RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"", KEY_ALL_ACCESS, &k) == ERROR_SUCCESS) m_roots[3] = k;
        if (digit == 2 && BpRegOpenCurrentUser(&k) == ERROR_SUCCESS) m_roots[2] = k;
        // The step's changes are saved together when it closes the root.
        if (m_roots[digit] != nullptr) BpRegHoldChanges(m_roots[digit]);
        else if (digit == 3) m_roots[3] = HKEY_LOCAL_MACHINE;  // unheld; closing it does nothing
        // The machine has no classes, users or configuration hive.
    }
    return m_roots[digit];
}

// Closing a held root is what saves its changes, so they reach the hive when the step's function
// returns and not at each deletion.
StepRoots::~StepRoots() {
    for (HKEY k : m_roots)
        if (k != nullptr) RegCloseKey(k);
}

bool DeleteKeyTree(HKEY root, const CYString& path) {
    if (root == nullptr || !uninstall_paths::IsDeletableKeyPath(path)) {
        JournalAction("key-refused", path);
        return false;
    }
    JournalAction("delete-key", path);
    if (Program().dryRun) return true;
    // SHDeleteKeyW removes the key with all its subkeys. A key that does not exist also gives
    // false, and the steps in this file ignore the result.
    return SHDeleteKeyW(root, path) == ERROR_SUCCESS;
}

// ---- the element walk ---------------------------------------------------------------------

std::unique_ptr<XmlDomNode> FindElement(XmlDomNode& root, const char16_t* name, unsigned index) {
    auto e = root.FindNamedChildElementNodeRecursive(name, index);
    // A node object can exist without a node behind it. Turning that into null lets callers test
    // the pointer alone.
    if (e && !*e) return nullptr;
    return e;
}

CYString ElementText(XmlDomNode& element) { return element.GetTextValue(); }

// ---- the element steps --------------------------------------------------------------------

void RemoveBackgroundTasks(bool common) {
    // Each task is handled in two stages: its window is asked to close, then its program is looked
    // up and ended. Nothing waits between the two, so a program that is still closing may be found
    // by the second stage.
    XmlDomNode* root = step_root(common);
    if (root == nullptr) return;
    // A program is ended only when it runs from one of the package's listed folders: a
    // program of that name elsewhere is not the package's.
    std::vector<CYString> package;
    for (const char16_t* list : {pick(common, u"DELETE_FILEDIREntry", u"COMMONDELETE_FILEDIREntry"),
                                 pick(common, u"COM_FILEDIREntry", u"COMMONCOM_FILEDIREntry"),
                                 pick(common, u"DELETE_DIREntry", u"DELETE_COMMONDIREntry")})
        for (const auto& f : listed_folders(*root, list)) package.push_back(f);
    each_element(*root, pick(common, u"BGTaskEntry", u"COMMONBGTaskEntry"), [&](XmlDomNode& task) {
        auto cls = FindElement(task, pick(common, u"ClassName", u"COMMONClassName"), 0);
        auto title = FindElement(task, pick(common, u"WindowName", u"COMMONWindowName"), 0);
        // Both the class and the title must be given, so no window is closed on half a match.
        if (cls && title) {
            const CYString c = ElementText(*cls), t = ElementText(*title);
            if (!c.IsEmpty() && !t.IsEmpty()) {
                if (HWND w = FindWindowW(c, t)) {
                    JournalAction("close-window", t);
                    if (!Program().dryRun) PostMessageW(w, WM_CLOSE, 0, 0);
                }
            }
        }
        auto exec = FindElement(task, pick(common, u"ExecName", u"COMMONExecName"), 0);
        const CYString name = exec ? ElementText(*exec) : CYString();
        if (name.IsEmpty()) return;
        const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (snapshot == INVALID_HANDLE_VALUE) return;
        PROCESSENTRY32W entry{};
        // Process32FirstW fails unless the structure's size has been set.
        entry.dwSize = sizeof entry;
        DWORD target = 0;
        // Stops at the first match, so at most one process is ended for each task element. Id 0
        // stands for none found.
        for (BOOL more = Process32FirstW(snapshot, &entry); more && target == 0;
             more = Process32NextW(snapshot, &entry)) {
            // The snapshot gives only a file name here, so the full image path is asked for next
            // to learn the folder. A process whose path cannot be read is passed over.
            if (BpWcsICmp(entry.szExeFile, name) != 0) continue;
            WCHAR image[MAX_PATH] = {};
            if (BpGetProcessImagePath(entry.th32ProcessID, image, MAX_PATH) == 0) continue;
            const CYString folder = folder_of(image);
            for (const auto& f : package)
                if (BpWcsICmp(folder, folder_of(join(f, u"x"))) == 0) target = entry.th32ProcessID;
        }
        CloseHandle(snapshot);
        if (target == 0) return;
        JournalAction("end-process", name);
        if (Program().dryRun) return;
        if (HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, 0, target)) {
            TerminateProcess(process, 0);
            CloseHandle(process);
        }
    });
    // The base names name mutexes that are opened and closed at once: nothing lasts, and the
    // layer has no mutex of that kind, so they are only read.
}

// A server can be unregistered only while its file is still in place, so this step has to come
// before the files are deleted. The first listed folder that holds the file serves the entry.
void UnregisterComServers(bool common) {
    XmlDomNode* root = step_root(common);
    if (root == nullptr) return;
    const auto folders = listed_folders(*root, pick(common, u"COM_FILEDIREntry", u"COMMONCOM_FILEDIREntry"));
    each_element(*root, pick(common, u"COM_FILEEntry", u"COMMONCOM_FILEEntry"), [&](XmlDomNode& e) {
        const CYString file = expanded(ElementText(e));
        if (!uninstall_paths::IsPlainFileName(file)) return;
        for (const auto& folder : folders) {
            const CYString path = join(folder, file);
            // A link is passed over and the next folder tried, because its target may lie outside
            // the listed folders.
            if (!Program().kit->FileExists(path) || is_link(path)) continue;
            JournalAction("unregister", path);
            if (!Program().dryRun) Program().kit->RegisterComServer(path, 0);
            break;
        }
    });
}

void DeleteListedFiles(bool common) {
    XmlDomNode* root = step_root(common);
    if (root == nullptr) return;
    const auto folders = listed_folders(*root, pick(common, u"DELETE_FILEDIREntry", u"COMMONDELETE_FILEDIREntry"));
    each_element(*root, pick(common, u"DELETE_FILEEntry", u"COMMONDELETE_FILEEntry"), [&](XmlDomNode& e) {
        const CYString file = expanded(ElementText(e));
        if (file.IsEmpty()) return;
        if (!uninstall_paths::IsPlainFileName(file)) {
            JournalAction("file-refused", file);
            return;
        }
        // A link counts by its own name: one to a missing target is still there to remove.
        auto present = [](const CYString& p) { return GetFileAttributesW(p) != INVALID_FILE_ATTRIBUTES; };
        // The first pass tries to delete at once in every folder. Only when that succeeds nowhere
        // does the second pass mark the first copy it can for the restart. Either success finishes
        // the entry.
        for (const auto& folder : folders) {
            const CYString path = join(folder, file);
            if (present(path) && delete_file_now(path)) return;
        }
        for (const auto& folder : folders) {
            const CYString path = join(folder, file);
            if (present(path) && mark_for_restart(path)) {
                Program().restartNeeded = 1;
                return;
            }
        }
    });
}

void DeleteCatalogDriverFiles() {
    UninstallerState& p = Program();
    CYString catalog, pattern, windir;
    p.macros.Expand(u"!CATALOGFILE!", catalog, 63);
    p.macros.Expand(u"!WINDIR!\\inf\\*.inf", pattern, path_capacity);
    // Despite its name, windir holds the inf folder below the Windows folder, and that is the
    // folder checked for links.
    p.macros.Expand(u"!WINDIR!\\inf", windir, path_capacity);
    if (catalog.IsEmpty() || !folder_may_be_entered(windir)) return;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) return;
    // Names are gathered and the search closed before any deletion, so the folder does not change
    // under an open search.
    std::vector<CYString> names;
    do {
        if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0)
            names.emplace_back(found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    for (const auto& name : names) {
        CYString inf;
        p.macros.Expand(OrvelUtilities::formatString(u"!WINDIR!\\inf\\%s", static_cast<const WCHAR*>(name)), inf,
                        path_capacity);
        WCHAR entry[260] = {};
        GetPrivateProfileStringW(u"Version", u"CatalogFile", u"", entry, 260, inf);
        // An inf file without a CatalogFile line reads as empty and is left alone. Only one that
        // names the package's catalogue, in any case, is deleted.
        if (entry[0] == 0 || BpWcsICmp(entry, catalog) != 0) continue;
        delete_file_now(inf);
        // Windows keeps a precompiled copy beside an inf file: for "oem12.inf" the last three
        // letters are replaced, giving "oem12.PNF". It may not exist, so the result is not looked
        // at.
        if (inf.GetLength() >= 3) delete_file_now(inf.Left(inf.GetLength() - 3) + u"PNF");
    }
}

void DeleteListedKeys(bool common) {
    UninstallerState& p = Program();
    XmlDomNode* root = step_root(common);
    if (root == nullptr) return;
    // Declared outside the walk so that all entries share the opened roots and their changes are
    // saved together at the end.
    StepRoots roots_of_step;
    // The product's own key goes only with the model's pass, under root 2, the current user. An
    // empty productKeyPath has fewer than two parts, so it is journalled as refused and deletes
    // nothing.
    if (!common) DeleteKeyTree(roots_of_step.Get(2), p.productKeyPath);
    each_element(*root, pick(common, u"MISC_KEYEntry", u"COMMONMISC_KEYEntry"), [&](XmlDomNode& e) {
        const CYString text = expanded(ElementText(e));
        std::vector<int> roots;
        CYString path;
        if (text.IsEmpty() || !uninstall_paths::SplitRootDigits(text, roots, path)) return;
        for (int digit : roots) {
            HKEY r = roots_of_step.Get(digit);
            if (r != nullptr) DeleteKeyTree(r, path);
        }
    });
}

void DeleteListedValues(bool common) {
    XmlDomNode* root = step_root(common);
    if (root == nullptr) return;
    StepRoots roots_of_step;
    each_element(*root, pick(common, u"MISC_VALUEEntry", u"COMMONMISC_VALUEEntry"), [&](XmlDomNode& e) {
        auto key = FindElement(e, pick(common, u"MISC_VALUEKEYEntry", u"COMMONMISC_VALUEKEYEntry"), 0);
        auto value = FindElement(e, pick(common, u"MISC_VALUEVALEntry", u"COMMONMISC_VALUEVALEntry"), 0);
        if (!key || !value) return;
        const CYString key_text = expanded(ElementText(*key)), name = expanded(ElementText(*value));
        std::vector<int> roots;
        CYString path;
        // An empty value name would mean the key's default value, so such an entry is dropped.
        if (key_text.IsEmpty() || name.IsEmpty() || !uninstall_paths::SplitRootDigits(key_text, roots, path)) return;
        // The key stays and only a value goes, yet its path must pass the same test as a key to be
        // deleted. A value directly under a first-level key is thus refused.
        if (!uninstall_paths::IsDeletableKeyPath(path)) {
            JournalAction("key-refused", path);
            return;
        }
        for (int digit : roots) {
            HKEY r = roots_of_step.Get(digit);
            HKEY k = nullptr;
            // A key that does not exist is passed over silently. A dry run opens the key too, so
            // its journal lists only keys that are there.
            if (r != nullptr && RegOpenKeyExW(r, path, KEY_ALL_ACCESS, &k) == ERROR_SUCCESS) {
                JournalAction("delete-value", path + u"\\" + name);
                if (!Program().dryRun) RegDeleteValueW(k, name);
                RegCloseKey(k);
            }
        }
    });
}

// RemoveDirectoryW removes only empty folders, so the listed files have to be deleted before this
// step, and a folder inside another must go before the outer one.
void DeleteListedFolders(bool common) {
    XmlDomNode* root = step_root(common);
    if (root == nullptr) return;
    each_element(*root, pick(common, u"DELETE_DIREntry", u"DELETE_COMMONDIREntry"), [&](XmlDomNode& e) {
        const CYString folder = expanded(ElementText(e));
        if (folder.IsEmpty()) return;
        if (!uninstall_paths::IsCleanFolder(folder)) {
            JournalAction("folder-refused", folder);
            return;
        }
        // A listed folder that is a link is removed as a name, the folder it leads to stays.
        if (is_link(folder)) {
            delete_file_now(folder);
            return;
        }
        JournalAction("remove-folder", folder);
        if (Program().dryRun || RemoveDirectoryW(folder)) return;
        // A folder that is already gone needs nothing. One that could not be removed is marked for
        // the restart, and it must be empty by then to go.
        if (GetFileAttributesW(folder) != INVALID_FILE_ATTRIBUTES && mark_for_restart(folder))
            Program().restartNeeded = 1;
    });
}
