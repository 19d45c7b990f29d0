// Users made active on a device, and their protected folders under the filing path.
#include <cstdio>
#include <iterator>

#include "device.h"
#include "records.h"

namespace devlink {

namespace {

const size_t kMaxPath = 259;

// The canonical text of a SID string, or empty when it names no valid SID.
std::u16string canonical_sid(const WCHAR* text) {
    PSID sid = nullptr;
    if (text == nullptr || !ConvertStringSidToSidW(text, &sid)) return {};
    WCHAR* back = nullptr;
    std::u16string out;
    if (ConvertSidToStringSidW(sid, &back)) out = back;
    LocalFree(back);
    LocalFree(sid);
    return out;
}

// Builds "%s\%s" within the path width; a longer path would name another folder.
bool join(const std::u16string& a, const std::u16string& b, std::u16string* out) {
    *out = a + u"\\" + b;
    return out->size() <= kMaxPath;
}

}  // namespace

UserProfile::~UserProfile() { free_user_properties(record); }

size_t Device::active_users() const {
    std::lock_guard<std::mutex> hold(users_lock_);
    return users_.size();
}

namespace {

// The calling thread's SID in canonical form (the layer's own), or empty when it has no
// identity.
std::u16string caller_sid() {
    WCHAR me[192];  // a SID's text has at most 184 characters
    DWORD len = DWORD(std::size(me));
    if (!BpGetThreadIdentity(me, &len)) return {};
    return std::u16string(me, len);
}

}  // namespace

bool Device::MayActFor(const std::u16string& sid) const {
    const std::u16string me = caller_sid();
    return (!me.empty() && me == sid) || BpThreadIsAdministrator();
}

HRESULT Device::InitializeProfile(UserProfile& p) {
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(p.sid.c_str(), &sid)) return E_INVALIDARG;
    // The buffers take the sizes the lookup reports: fixed widths would refuse long names.
    DWORD name_len = 0, domain_len = 0;
    SID_NAME_USE use;
    LookupAccountSidW(sid, nullptr, &name_len, nullptr, &domain_len, &use);
    std::u16string name(name_len, u'\0'), domain(domain_len, u'\0');
    const BOOL found = GetLastError() == ERROR_INSUFFICIENT_BUFFER &&
                       LookupAccountSidW(sid, name.data(), &name_len, domain.data(), &domain_len, &use);
    LocalFree(sid);
    if (!found) return E_INVALIDARG;
    p.account = name.substr(0, name_len);
    p.domain = domain.substr(0, domain_len);
    DWORD computer_len = 0;
    GetComputerNameW(nullptr, &computer_len);
    std::u16string computer(computer_len, u'\0');
    if (computer_len > 0 && GetComputerNameW(computer.data(), &computer_len)) {
        computer.resize(computer_len);
        p.local = BpWcsICmp(computer.c_str(), p.domain.c_str()) == 0;
    }
    p.folder_name = p.account + u"_" + (p.local ? computer : p.domain);
    if (!join(filing_path_, p.folder_name, &p.folder) || !join(p.folder, u"Documents", &p.documents) ||
        !join(p.folder, u"Templates", &p.templates) || !join(p.folder, u"TempImage", &p.temp_image) ||
        !join(p.folder_name, u"Documents", &p.documents_ref) || !join(p.folder_name, u"TempImage", &p.temp_image_ref))
        return E_FAIL;
    return CreateFolders(p);
}

HRESULT Device::CreateFolders(const UserProfile& p) {
    if (filing_path_.empty()) return E_INVALIDARG;
    // A protected list whose entries every sub-folder and file inherits.
    std::vector<WCHAR> sddl(BpUserFolderSddl(p.sid.c_str(), nullptr, 0));
    if (sddl.empty() || BpUserFolderSddl(p.sid.c_str(), sddl.data(), DWORD(sddl.size())) == 0) return E_FAIL;
    SECURITY_ATTRIBUTES sa{sizeof sa, sddl.data(), 0};
    const std::u16string* folders[4] = {&p.folder, &p.documents, &p.templates, &p.temp_image};
    for (int i = 0; i < 4; ++i) {
        const std::u16string& parent = i == 0 ? filing_path_ : p.folder;
        if (CreateDirectoryExW(parent.c_str(), folders[i]->c_str(), &sa)) continue;
        if (GetLastError() != ERROR_ALREADY_EXISTS) return E_FAIL;
        SetFileSecurityW(folders[i]->c_str(), sddl.data());
    }
    return S_OK;
}

HRESULT Device::CreateUser(const WCHAR* sid_text) {
    if (sid_text == nullptr || *sid_text == 0) return E_INVALIDARG;
    const std::u16string sid = canonical_sid(sid_text);
    if (sid.empty()) return E_INVALIDARG;
    if (!MayActFor(sid)) return E_ACCESSDENIED;
    auto profile = std::make_unique<UserProfile>();
    profile->sid = sid;
    HRESULT hr = GetUserProperties(sid_text, &profile->record);
    if (hr != S_OK) return hr;
    // The clients write the PIN and the walk-up flag into the active user's record and fail
    // on an absent id: without the two, neither value could ever be kept.
    hr = add_user_values(profile->record);
    if (hr != S_OK) return hr;
    // An active user's folders get their access list set again; the profile kept is the old.
    hr = InitializeProfile(*profile);
    if (hr != S_OK) return hr;
    hr = EnumUserTickets(*profile);
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> hold(users_lock_);
    return users_.emplace(sid, std::move(profile)).second ? S_OK : S_FALSE;
}

bool Device::CallerFolder(std::u16string* folder_name) const {
    folder_name->clear();
    if (BpThreadIsAdministrator()) return true;
    const std::u16string me = caller_sid();
    if (me.empty()) return false;
    std::lock_guard<std::mutex> hold(users_lock_);
    auto found = users_.find(me);
    if (found == users_.end()) return false;
    *folder_name = found->second->folder_name;
    return true;
}

bool Device::UserDocuments(const WCHAR* sid, HRESULT* hr, std::u16string* path, std::u16string* ref) {
    std::lock_guard<std::mutex> hold(users_lock_);
    const UserProfile* p = ActiveProfile(sid, hr);
    if (p == nullptr) return false;
    *path = p->documents;
    *ref = p->documents_ref;
    return true;
}

UserProfile* Device::ActiveProfile(const WCHAR* sid_text, HRESULT* hr) {
    const std::u16string sid = canonical_sid(sid_text);
    auto found = sid.empty() ? users_.end() : users_.find(sid);
    *hr = found == users_.end() ? E_INVALIDARG : MayActFor(sid) ? S_OK : E_ACCESSDENIED;
    return *hr == S_OK ? found->second.get() : nullptr;
}

HRESULT Device::DeleteUser(const WCHAR* sid) { return sid == nullptr ? E_INVALIDARG : S_OK; }

HRESULT Device::GetUserProperties(const WCHAR* sid_text, UserProperties** out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    if (sid_text == nullptr) return E_INVALIDARG;
    const std::u16string sid = canonical_sid(sid_text);
    if (!sid.empty() && !MayActFor(sid)) return E_ACCESSDENIED;
    {
        std::lock_guard<std::mutex> hold(users_lock_);
        auto found = sid.empty() ? users_.end() : users_.find(sid);
        if (found != users_.end()) {
            if (found->second->record == nullptr) return E_FAIL;
            return copy_user_properties(found->second->record, out);
        }
    }
    if (sid.empty() && !MayActFor(sid_text)) return E_ACCESSDENIED;
    return new_user_properties(sid_text, out);
}

HRESULT Device::SetUserProperties(const UserProperties* props) {
    if (props == nullptr || props->bstrSID == nullptr) return E_INVALIDARG;
    const std::u16string sid = canonical_sid(props->bstrSID);
    if (sid.empty()) return E_INVALIDARG;
    if (!MayActFor(sid)) return E_ACCESSDENIED;
    std::lock_guard<std::mutex> hold(users_lock_);
    auto found = users_.find(sid);
    if (found == users_.end()) return E_INVALIDARG;
    UserProperties* copy = nullptr;
    const HRESULT hr = copy_user_properties(props, &copy);
    if (hr != S_OK) return hr;
    free_user_properties(found->second->record);
    found->second->record = copy;
    return S_OK;
}

}  // namespace devlink
