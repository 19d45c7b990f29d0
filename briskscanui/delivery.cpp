// Destinations and delivery (delivery.h).
#include "delivery.h"

#include "bpcontrols.h"
#include "mailer.h"
#include "progstrings.h"

namespace briskscanui {

namespace {

// A string of text_chars units or more is refused, since the closing zero needs a unit of its own.
// The output is then empty instead of cut, so a caller that ignores the result doesn't use a
// shortened path.
bool put(const std::u16string& s, WCHAR* out) {
    if (s.size() >= text_chars) {
        out[0] = 0;
        return false;
    }
    BpWcsCopy(out, text_chars, s.c_str());
    return true;
}

// Strips every closing backslash, so "C:\Scans\\" and "C:\Scans" compare equal. A folder of
// backslashes alone becomes empty, a case IsAllowedDelivery has to rule out itself.
std::u16string without_closing_slash(std::u16string s) {
    while (!s.empty() && s.back() == u'\\') s.pop_back();
    return s;
}

// Null, empty and all-space strings are blank. A tab or any other character is not.
bool is_blank(const WCHAR* s) {
    if (s == nullptr) return true;
    for (; *s; ++s)
        if (*s != u' ') return false;
    return true;
}

// Returns nothing, which is why callers write "return show(...), false": the comma operator shows
// the box and then yields false.
void show(UINT text, UINT caption, HWND owner = nullptr) {
    MessageBoxW(owner, LoadProgramString(text).c_str(), LoadProgramString(caption).c_str(), MB_OK);
}

// Null or empty passes because it means "keep the item's own name"; the path builders read it the
// same way. The path builders don't check the base themselves, so delivery code calls this before
// them.
bool base_ok(const WCHAR* base) { return base == nullptr || base[0] == 0 || IsValidFileBaseName(base); }

// GetFileAttributesW also succeeds for plain files, hence the test of the directory bit after the
// test for failure.
bool is_existing_folder(const WCHAR* folder) {
    if (is_blank(folder)) return false;
    const DWORD a = GetFileAttributesW(folder);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// A selected item fetched into the run's private folder.
struct Fetched {
    std::u16string name, temp_path;
};

// Gets one item from the device into a temporary file. *out is written only on success, and the
// file then belongs to the caller, who must delete it. The device's memory block is freed here as
// soon as the file has been written or refused.
bool fetch(DeviceConnection* c, const ItemRef* r, Fetched* out) {
    WCHAR name[text_chars] = {}, path[text_chars] = {};
    ItemInfo info{};
    void* data = nullptr;
    DWORD size = 0;
    if (r == nullptr || FAILED(c->GetItemInfo(r->Item, r->Device, &info)) ||
        FAILED(c->GetItemName(r->Item, r->Device, name)) || FAILED(c->GetItemData(r->Item, r->Device, &data, &size)))
        return false;
    const int written = c->WriteTempFile(name, path, data, size);
    GlobalFree(data);
    if (!written) return false;
    out->name = name;
    out->temp_path = path;
    return true;
}

// Walks the selected rows from -1, which both starts the search and marks its end. The refs are
// gathered before any transfer begins. They still belong to the list, and fetch turns a null one
// into a failure.
std::vector<const ItemRef*> selected_refs(JobList* list) {
    std::vector<const ItemRef*> refs;
    for (int row = BpListViewNextSelected(list->list_view(), -1); row != -1;
         row = BpListViewNextSelected(list->list_view(), row))
        refs.push_back(list->RefOfRow(row));
    return refs;
}

}  // namespace

// Whichever of '_' and '.' comes first decides: "Scan_001.tif" gives "_001.tif", "Scan.tif" gives
// ".tif" and "a.b_c" gives ".b_c".
std::u16string NameSuffix(const WCHAR* item_name) {
    const std::u16string n = item_name ? item_name : u"";
    const size_t at = n.find_first_of(u"_.");
    return at == std::u16string::npos ? std::u16string() : n.substr(at);
}

// Item "Scan_001.tif" with base "Trip" and folder "D:\In" gives "D:\In\Trip_001.tif"; with no base
// it gives "D:\In\Scan_001.tif". The item name is used as it comes, so names from a device go
// through BuildDeliveryPath instead.
bool BuildDestinationPath(const WCHAR* item_name, const WCHAR* base_name, const WCHAR* folder, WCHAR* path) {
    if (path == nullptr) return false;
    const std::u16string f = folder ? folder : u"", n = item_name ? item_name : u"";
    const bool no_base = base_name == nullptr || base_name[0] == 0;
    return put(f + u"\\" + (no_base ? n : std::u16string(base_name) + NameSuffix(item_name)), path);
}

bool BuildDeliveryPath(const WCHAR* item_name, const WCHAR* base_name, const WCHAR* folder, WCHAR* path) {
    if (path == nullptr) return false;
    // Cleared first so that a refused item name leaves an empty path, as an overlong result does.
    path[0] = 0;
    const std::u16string n = item_name ? item_name : u"";
    // A separator would let the item name pick another folder, and "." or ".." names a folder, not
    // a file. Dots beside other characters are fine: "..tif" passes.
    if (n.empty() || n.find_first_of(u"\\/") != std::u16string::npos || n.find_first_not_of(u'.') == std::u16string::npos)
        return false;
    return BuildDestinationPath(item_name, base_name, folder, path);
}

bool BuildAttachmentName(const WCHAR* item_name, const WCHAR* base_name, WCHAR* name) {
    if (name == nullptr) return false;
    const bool no_base = base_name == nullptr || base_name[0] == 0;
    return put(no_base ? std::u16string(item_name ? item_name : u"") : base_name + NameSuffix(item_name), name);
}

// For the single item "Scan_001.tif" with no base, the label shows the full name and the box gets
// "Scan"; with base "Trip" the label shows "Trip_001.tif" and the box keeps "Trip". A count of 0
// takes the same path as several items, where string 169 stands in for the varying part of the
// name.
ExampleLine MakeExampleLine(const WCHAR* item_name, const WCHAR* base_name, int selected_count) {
    const std::u16string e = LoadProgramString(58), n = item_name ? item_name : u"", b = base_name ? base_name : u"";
    if (selected_count == 1) {
        if (b.empty()) return {e + u" " + n, n.substr(0, n.find_first_of(u"_."))};
        return {e + u" " + b + NameSuffix(n.c_str()), b};
    }
    const std::u16string p = LoadProgramString(169);
    if (b.empty()) return {e + u" " + p, u""};
    return {e + u" " + b + u"_" + p, b};
}

// "ab;lee.kim,jo" gives "lee.kim" and "jo": "ab" is closed by a separator with under 3 units and
// dropped, while "jo" is the tail and kept whatever its length. The vector is cleared first, so a
// false result leaves no old entries in it.
bool SplitAddressList(const WCHAR* text, std::vector<std::u16string>* entries) {
    if (entries == nullptr) return false;
    entries->clear();
    if (text == nullptr || text[0] == 0) return false;
    std::u16string t = text;
    if (t.size() > 259) t.resize(259);
    size_t start = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] != u';' && t[i] != u',') continue;
        if (i - start >= 3) entries->push_back(t.substr(start, i - start));
        start = i + 1;
    }
    entries->push_back(t.substr(start));
    return true;
}

bool ValidateFolderProfile(HWND page, const FolderProfile& f) {
    if (!IsValidFileBaseName(f.Name)) return show(150, 107, page), false;
    if (!base_ok(f.DestinationFileName)) return show(173, 107, page), false;
    if (!is_existing_folder(f.Destination)) return show(109, 115, page), false;
    return true;
}

bool ValidateEmailProfile(HWND page, const EmailProfile& f) {
    if (!IsValidFileBaseName(f.Name)) return show(150, 107, page), false;
    if (!base_ok(f.AttachmentName)) return show(173, 107, page), false;
    if (f.EmailTo[0] == 0) return show(159, 160, page), false;
    return true;
}

// The whole folder must match a template's SaveTo; a subfolder of one is not enough. A template
// that fails to load is passed over, so one bad record doesn't block the others.
bool IsAllowedDelivery(const WCHAR* base_name, const WCHAR* folder, CProfileStore* store) {
    if (!base_ok(base_name)) return false;
    if (store == nullptr || is_blank(folder)) return false;
    const std::u16string wanted = without_closing_slash(folder);
    DWORD count = 0;
    if (!store->GetTemplateCount(&count)) return false;
    for (DWORD i = 0; i < count; ++i) {
        std::unique_ptr<UserTemplate> t;
        if (!store->LoadTemplate(i, &t) || !t) continue;
        // A folder of just backslashes is empty by now. Without the emptiness test it would match
        // a template that has no SaveTo.
        if (!wanted.empty() && BpWcsICmp(without_closing_slash(t->SaveTo).c_str(), wanted.c_str()) == 0) return true;
    }
    return false;
}

// The values from the job log are checked before any data is fetched, so a refusal costs no
// transfer and leaves no file. The item then goes through a temporary file to its destination, and
// is removed from the device only after the copy has succeeded. The early returns leave *kept as
// the caller set it.
HRESULT DeliverItem(const StoredItem* item, DWORD device, int* kept) {
    DeviceConnection* c = DeviceConnection::Existing();
    if (c == nullptr || item == nullptr || kept == nullptr) return E_FAIL;
    ItemInfo info{};
    if (FAILED(c->GetStoredItemInfo(item, &info))) return E_FAIL;
    WCHAR name[text_chars] = {};
    // A missing name becomes an empty one, which BuildDeliveryPath refuses, so such an item ends
    // as delivery_to_preview.
    BpWcsCopy(name, text_chars, item->bstrItemName ? item->bstrItemName : u"");
    if (!IsAllowedDelivery(info.BaseFileName, info.Folder, CProfileStore::Instance())) return delivery_to_preview;
    WCHAR destination[text_chars];
    if (!BuildDeliveryPath(name, info.BaseFileName, info.Folder, destination)) return delivery_to_preview;
    void* data = nullptr;
    DWORD size = 0;
    if (FAILED(c->GetStoredItemData(device, item, &data, &size))) return E_FAIL;
    WCHAR temp[text_chars] = {};
    const int written = c->WriteTempFile(name, temp, data, size);
    GlobalFree(data);
    if (!written) return E_FAIL;
    const DWORD copied = BpShellCopyFile(nullptr, temp, destination);
    // Deleted before the copy's result is looked at, so success and failure both clear the
    // temporary file.
    DeleteFileW(temp);
    if (copied != 0) return E_FAIL;  // the item stays on the device
    if (info.SaveCopy == 1) {
        if (JobList* list = JobList::Instance()) list->MarkUserDeleted();
        *kept = 0;
        // *kept is already 0 when the removal fails, so look at the result before using it.
        return SUCCEEDED(c->DeleteStoredItem(item, device)) ? S_OK : E_FAIL;
    }
    *kept = info.SaveCopy == 0 ? 1 : 0;
    return S_OK;
}

// Base and folder are checked before the connection, so the user sees the message even when no
// device is connected. With nothing selected the loop has no work and the result is true.
bool DeliverSelectedToFolder(JobList* list, const WCHAR* base, const WCHAR* folder, HWND owner) {
    if (!base_ok(base)) return show(173, 107, owner), false;
    if (!is_existing_folder(folder)) {
        // The caller may have set the busy cursor; it has to go before the message box waits for
        // the user.
        if (list != nullptr) list->SetBusyCursor(false);
        return show(109, 115, owner), false;
    }
    DeviceConnection* c = DeviceConnection::Existing();
    if (c == nullptr || list == nullptr) return false;
    bool all = true;
    for (const ItemRef* r : selected_refs(list)) {
        Fetched f;
        if (!fetch(c, r, &f)) return false;
        WCHAR destination[text_chars];
        // A refused name or a failed copy only turns the result false; the loop goes on to the
        // next item.
        if (!BuildDeliveryPath(f.name.c_str(), base, folder, destination) ||
            BpShellCopyFile(nullptr, f.temp_path.c_str(), destination) != 0)
            all = false;
        DeleteFileW(f.temp_path.c_str());
    }
    return all;
}

// All items are fetched and named before the mail request is made, so a failure on any of them
// sends nothing.
bool DeliverSelectedByEmail(JobList* list, const EmailProfile& fields, HWND owner) {
    if (!base_ok(fields.AttachmentName)) return show(173, 107, owner), false;
    DeviceConnection* c = DeviceConnection::Existing();
    if (c == nullptr || list == nullptr) return false;
    std::vector<Fetched> items;
    std::vector<std::u16string> names;
    // Every temporary file goes, whatever the outcome.
    struct Cleanup {
        // A reference, so files added after this object is made are covered too. It must be
        // declared after items: locals are destroyed in reverse order, and the destructor still
        // reads the vector.
        std::vector<Fetched>& items;
        ~Cleanup() {
            for (const auto& f : items) DeleteFileW(f.temp_path.c_str());
        }
    } cleanup{items};
    for (const ItemRef* r : selected_refs(list)) {
        Fetched f;
        if (!fetch(c, r, &f)) return false;
        // Stored before the attachment name is built, so that the early return below still deletes
        // this file.
        items.push_back(f);
        WCHAR name[text_chars];
        if (!BuildAttachmentName(f.name.c_str(), fields.AttachmentName, name)) return false;
        names.push_back(name);
    }
    std::vector<std::u16string> to, cc;
    if (fields.EmailTo[0] != 0 && !SplitAddressList(fields.EmailTo, &to)) return false;
    if (fields.EmailCc[0] != 0 && !SplitAddressList(fields.EmailCc, &cc)) cc.clear();
    // An empty entry ("lee.kim;" ends with one) names nobody: it never reaches the book.
    auto pointers = [](const std::vector<std::u16string>& v) {
        // Holds pointers into the strings of v, so to and cc must stay unchanged until the mail
        // request has been made.
        std::vector<const WCHAR*> p;
        for (const auto& s : v)
            if (!is_blank(s.c_str())) p.push_back(s.c_str());
        return p;
    };
    const std::vector<const WCHAR*> to_p = pointers(to), cc_p = pointers(cc);
    std::vector<const WCHAR*> path_p, name_p;
    // Paths and names pair up by index: the loop above adds one of each per item, which is why one
    // count serves both arrays.
    for (const auto& f : items) path_p.push_back(f.temp_path.c_str());
    for (const auto& n : names) name_p.push_back(n.c_str());
    // The arrays, their strings and the temporary files last only until this function returns, so
    // the request must have finished with them by then. True means that the request was made, not
    // that the mail has gone out.
    StartMailRequest(fields.EmailSubject, fields.EmailMessage, path_p.data(), name_p.data(), int32_t(items.size()),
                     to_p.data(), int32_t(to_p.size()), cc_p.data(), int32_t(cc_p.size()));
    return true;
}

}  // namespace briskscanui
