// A user's templates: the default template, saving and deleting templates as files in the
// user's Templates folder, listing them into the profile's template list, and publishing
// them to the device through the template publisher.
#include <cstring>
#include <string>

#include "device.h"
#include "jtlticket.h"
#include "records.h"

namespace devlink {

namespace {

constexpr uint32_t kText = 11;  // access flags of the default template's texts
// The setters in BuildDefaultTicketItem write indexes 6 to 27, so 28 counts the six slots in front
// of them as well. The record still reports all 35 slots in lNumProps.
constexpr uint32_t kSlots = 35, kFilled = 28;

// "%s\%s.qtp" of a folder and a template name, within the path width.
bool template_file(const std::u16string& folder, const WCHAR* name, std::u16string* out) {
    *out = folder + u"\\" + name + u".qtp";
    // At most 259 characters pass, which leaves one for the terminating null. The path is stored
    // in out even when the answer is false, so a caller must test the result before using it.
    return out->size() < 260;
}

}  // namespace

// TicketInfo records come from GlobalAlloc and hold BSTRs and a property array, so a TicketPtr has
// to release them through free_ticket_info and not through delete.
void TicketFree::operator()(TicketInfo* t) const { free_ticket_info(t); }

HRESULT COrvTicketList::AddTicket(TicketInfo* ticket) {
    if (ticket == nullptr || ticket->bstrTicketName == nullptr) return E_INVALIDARG;
    // The walk stops at the first name that is not smaller, and that is where the record goes.
    // With A and C listed, B stops at C and is inserted before it.
    auto at = tickets_.begin();
    while (at != tickets_.end() && BpWcsCmp((*at)->bstrTicketName, ticket->bstrTicketName) < 0) ++at;
    // Because the list is sorted, an equal name can stand nowhere but at the stopping point, so
    // one comparison finds a duplicate.
    if (at != tickets_.end() && BpWcsCmp((*at)->bstrTicketName, ticket->bstrTicketName) == 0) return S_FALSE;
    tickets_.emplace(at, ticket);
    return S_OK;
}

HRESULT COrvTicketList::ReplaceTicket(TicketInfo* ticket) {
    if (ticket == nullptr || ticket->bstrTicketName == nullptr) return E_INVALIDARG;
    for (auto& t : tickets_)
        if (BpWcsCmp(t->bstrTicketName, ticket->bstrTicketName) == 0) {
            // The new record has the same name, so it can take the old one's place without
            // breaking the order. The old record is freed here: the argument must not be a record
            // the list already owns, and pointers from First or Next to the old one become
            // invalid.
            t.reset(ticket);
            return S_OK;
        }
    // No listed name matched, so AddTicket inserts the record and cannot answer S_FALSE here.
    return AddTicket(ticket);
}

HRESULT COrvTicketList::DeleteTicket(const WCHAR* name) {
    if (name == nullptr) return E_INVALIDARG;
    for (auto it = tickets_.begin(); it != tickets_.end(); ++it)
        if (BpWcsCmp((*it)->bstrTicketName, name) == 0) {
            // Erasing frees the record and invalidates the iterator, so the loop has to end here.
            // Names are unique, so there is no second match to look for. The cursor is not
            // adjusted; a walk has to start again with First.
            tickets_.erase(it);
            break;
        }
    return S_OK;
}

const TicketInfo* COrvTicketList::First() {
    cursor_ = 0;
    return tickets_.empty() ? nullptr : tickets_[0].get();
}

const TicketInfo* COrvTicketList::Next() {
    // Adding 1 to the cursor, instead of taking 1 from the size, keeps the test right for an empty
    // list, where the subtraction would wrap. At the end the cursor stays on the last record, so
    // further calls keep returning null.
    if (cursor_ + 1 >= tickets_.size()) return nullptr;
    return tickets_[++cursor_].get();
}

HRESULT Device::BuildDefaultTicketItem(TicketInfo** out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    // GPTR zeroes the record, so an early return hands free_ticket_info null pointers and a zero
    // count for the parts not yet made.
    TicketPtr t(static_cast<TicketInfo*>(GlobalAlloc(GPTR, sizeof(TicketInfo))));
    if (!t) return E_OUTOFMEMORY;
    t->iSize = 24;
    t->iVersion = 1;
    t->bstrTicketName = SysAllocString(u"DEFAULT");
    t->pProps = new_properties(kSlots);
    if (t->bstrTicketName == nullptr || t->pProps == nullptr) return E_OUTOFMEMORY;
    t->lNumProps = kSlots;
    DeviceProperty* p = t->pProps;
    HRESULT hr = LoadCapabilityProperties(p, kSlots);
    if (FAILED(hr)) return hr;
    bool ok = false;
    const std::vector<int32_t> destinations = ReadCapabilityList(u"Destinations", &ok);
    const std::vector<int32_t> previews = ReadCapabilityList(u"Previews", &ok);
    // The list of "Naming Policy" holds 0, 3 and 4; the property declares five values.
    const std::vector<int32_t> naming = {0, 3, 4, 0, 1};
    // All setters run, in slot order, before any result is looked at; the loop below then returns
    // the first failure. The TicketPtr frees the partly filled record in that case, and out stays
    // null.
    const HRESULT steps[] = {
        set_string_property(&p[6], 38925, nullptr, pc_address_.c_str(), kText),
        set_list_property(&p[7], 38926, u"Protocol", 0, 0, {0, 1}),
        set_list_property(&p[8], 38927, u"Filing Policy", 0, 0, {0}),
        set_string_property(&p[9], 38929, nullptr, share_name_.c_str(), kText),
        set_string_property(&p[10], 38928, nullptr, filing_folder_name_.c_str(), kText),
        set_string_property(&p[11], 38931, nullptr, u"DOC", kText),
        set_list_property(&p[12], 38924, u"Authentication Mode", int32_t(authentication_), 0, {0, 1}),
        set_string_property(&p[13], 38932, nullptr, u"", kText),
        set_list_property(&p[14], 38930, u"Job Log", 1, 0, {0, 1}),
        set_list_property(&p[15], 38921, u"Confirmation Report", 0, 0, {0, 1}),
        set_list_property(&p[16], 38936, u"Destination Type", 0, 0, destinations),
        set_list_property(&p[17], 38949, u"Preview", 0, 0, previews),
        set_string_property(&p[18], 38937, u"Base Name", u"DOC", kText),
        set_list_property(&p[19], 38938, u"Naming Policy", 0, 0, naming),
        set_list_property(&p[20], 38953, u"Save Copy", 0, 0, {0, 1}),
        set_string_property(&p[21], 38939, u"Folder Destination Path", u"", kText),
        set_string_property(&p[22], 38940, u"Email To", u"", kText),
        set_string_property(&p[23], 38941, u"Email From", u"", kText),
        set_string_property(&p[24], 38942, u"Email CC", u"", kText),
        set_string_property(&p[25], 38943, u"Email Subject", u"", kText),
        set_string_property(&p[26], 38944, u"Email Message", u"", kText),
        set_string_property(&p[27], 38952, u"Base File Name", u"", kText),
    };
    // 28 - 6 gives 22 setters. Adding or dropping one without changing kFilled stops the build.
    static_assert(sizeof steps / sizeof steps[0] == kFilled - 6, "slots 7 to 28");
    for (HRESULT step : steps)
        if (FAILED(step)) return step;
    *out = t.release();
    return S_OK;
}

HRESULT Device::GetDefaultTicketItem(TicketInfo** out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    // EnumUserTickets can arrive here with users_lock_ held, so nothing done under default_lock_
    // may take users_lock_, or the thread would deadlock.
    std::lock_guard<std::mutex> hold(default_lock_);
    if (!default_ticket_) {
        TicketInfo* built = nullptr;
        const HRESULT hr = BuildDefaultTicketItem(&built);
        // A failed build is not remembered: default_ticket_ stays empty and the next call tries
        // again.
        if (FAILED(hr)) return hr;
        default_ticket_.reset(built);
    }
    // The caller gets its own record to rename, fill and free, while the shared default stays
    // unchanged.
    return copy_ticket_info(default_ticket_.get(), out);
}

HRESULT Device::WriteTemplateFile(const TicketInfo* ticket, const UserProfile& p) {
    if (ticket == nullptr || ticket->bstrOwnerSID == nullptr) return E_INVALIDARG;
    CJTLticket t;
    HRESULT hr = t.LoadFromTicket(ticket);
    if (FAILED(hr)) return hr;
    const std::u16string base = template_path_ + u"\\default.qtp";
    return t.WriteTemplate(p.templates.c_str(), nullptr, base.c_str());
}

HRESULT Device::SaveTicketItem(const WCHAR* name, const TicketInfo* ticket) {
    if (name == nullptr || ticket == nullptr || ticket->bstrOwnerSID == nullptr || !valid_template_name(name) ||
        BpWcsLen(name) > 255)
        return E_INVALIDARG;
    // The lock is held to the end, publishing included, because p points into users_ and
    // ForAllTemplates may erase that profile from another thread.
    std::lock_guard<std::mutex> hold(users_lock_);
    HRESULT hr = S_OK;
    UserProfile* p = ActiveProfile(ticket->bstrOwnerSID, &hr);
    if (p == nullptr) return hr;
    // The adjustments go into a copy: the caller's record stays as it was given. The copy
    // takes the given name, so list, file and device copy are one template.
    TicketInfo* raw = nullptr;
    hr = copy_ticket_info(ticket, &raw);
    if (FAILED(hr)) return hr;
    TicketPtr copy(raw);
    SysFreeString(copy->bstrTicketName);
    copy->bstrTicketName = SysAllocString(name);
    if (copy->bstrTicketName == nullptr) return E_OUTOFMEMORY;
    // With a filing folder named Filing and a user folder ann_PC, this gives
    // Filing\ann_PC\TempImage. The login is ann for a local account and CORP\ann for one of the
    // domain CORP.
    const std::u16string filing = filing_folder_name_ + u"\\" + p->temp_image_ref;
    const std::u16string login = p->local ? p->account : p->domain + u"\\" + p->account;
    // The record's own count bounds the loop when it has fewer than 29 properties. In the default
    // template's layout the ids handled below sit at indexes 7 to 15, well inside the limit.
    const uint32_t adjusted = copy->lNumProps < 29 ? copy->lNumProps : 29;
    for (uint32_t i = 0; i < adjusted; ++i) {
        DeviceProperty& prop = copy->pProps[i];
        switch (prop.dwPropID) {
        // These are the confirmation report, authentication mode, protocol and filing policy of
        // the default template. They are saved as 0 whatever the caller chose; a value that is not
        // VT_I4 is left alone.
        case 38921: case 38924: case 38926: case 38927:
            if (prop.pvCurrentValue.vt == VT_I4) prop.pvCurrentValue.u.lVal = 0;
            break;
        case 38928:
        case 38932: {
            BSTR text = SysAllocString((prop.dwPropID == 38928 ? filing : login).c_str());
            // The new text is allocated before the old value is cleared, so this return leaves the
            // property whole for the TicketPtr to free.
            if (text == nullptr) return E_FAIL;
            VariantClear(&prop.pvCurrentValue);
            prop.pvCurrentValue.vt = VT_BSTR;
            prop.pvCurrentValue.u.bstrVal = text;
            break;
        }
        default: break;
        }
    }
    // The list owns the record after release, so a plain pointer is kept for writing the file. It
    // stays valid because users_lock_ is still held.
    TicketInfo* listed = copy.get();
    hr = p->tickets->ReplaceTicket(copy.release());
    if (FAILED(hr)) return hr;
    hr = WriteTemplateFile(listed, *p);
    if (FAILED(hr)) return hr;
    // S_FALSE means that the list and the file are updated but there is no device publisher to
    // tell. A publishing failure below likewise leaves both updated.
    if (no_device_ != 0 || publisher_table_ == nullptr) return S_FALSE;
    int32_t result = 0;
    return publisher_table_->PublishTicket(host_name_.c_str(), name, p->templates.c_str(), &result) < 0 ? E_FAIL : S_OK;
}

HRESULT Device::DeleteUserTicketItem(const WCHAR* sid, const WCHAR* name) {
    if (name == nullptr || !valid_template_name(name)) return E_INVALIDARG;
    std::lock_guard<std::mutex> hold(users_lock_);
    HRESULT hr = S_OK;
    UserProfile* p = ActiveProfile(sid, &hr);
    if (p == nullptr) return hr;
    // An unlisted name also succeeds here, so a template file that was never read into the list
    // can still be deleted.
    if (FAILED(p->tickets->DeleteTicket(name))) return E_FAIL;
    std::u16string file;
    if (template_file(p->templates, name, &file)) DeleteFileW(file.c_str());
    if (no_device_ != 0 || publisher_table_ == nullptr) return S_FALSE;
    return publisher_table_->RemoveTicket(host_name_.c_str(), name);
}

// Callers hold users_lock_, except CreateUser, whose profile is not yet in users_. A name already
// listed keeps its present record, so repeated calls add just the new files.
HRESULT Device::EnumUserTickets(UserProfile& p) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((p.templates + u"\\*.qtp").c_str(), &found);
    // A folder without templates is a normal case and leaves the list as it is.
    if (search == INVALID_HANDLE_VALUE) return S_OK;
    HRESULT result = S_OK;
    do {
        std::u16string name = found.cFileName;
        // The search pattern ensures a dot, so rfind finds one. Cutting at the last dot turns
        // a.b.qtp into a.b.
        name.resize(name.rfind(u'.'));
        // A name that could not be saved is not one of the user's templates.
        if (!valid_template_name(name.c_str())) continue;
        TicketInfo* raw = nullptr;
        result = GetDefaultTicketItem(&raw);
        // In a do loop, continue goes on to the FindNextFileW test, so a file that fails is passed
        // over and the search goes on.
        if (FAILED(result)) continue;
        TicketPtr t(raw);
        SysFreeString(t->bstrTicketName);
        t->bstrTicketName = SysAllocString(name.c_str());
        t->bstrOwnerSID = SysAllocString(p.sid.c_str());
        if (t->bstrTicketName == nullptr || t->bstrOwnerSID == nullptr) {
            result = E_OUTOFMEMORY;
            continue;
        }
        CJTLticket mapper;
        result = mapper.Initialize((p.templates + u"\\" + found.cFileName).c_str());
        if (SUCCEEDED(result)) result = mapper.ToTicketInfo(t.get());
        if (FAILED(result)) continue;
        result = p.tickets->AddTicket(t.get());
        // AddTicket takes ownership just for S_OK. For S_FALSE the TicketPtr keeps the duplicate
        // and frees it at the end of this round.
        if (result == S_OK) t.release();
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return result;
}

HRESULT Device::IncrementReferenceCount(const WCHAR* sid) {
    if (no_device_ != 0 || publisher_table_ == nullptr) return S_FALSE;
    std::lock_guard<std::mutex> hold(users_lock_);
    HRESULT hr = S_OK;
    UserProfile* p = ActiveProfile(sid, &hr);
    if (p == nullptr) return hr;
    // No count is kept here. The folder is read again first, so that files added since the user
    // became active are published too.
    hr = EnumUserTickets(*p);
    if (FAILED(hr)) return hr;
    HRESULT result = S_OK;
    for (const TicketInfo* t = p->tickets->First(); t != nullptr; t = p->tickets->Next()) {
        int32_t word = 0;
        result = publisher_table_->PublishTicket(host_name_.c_str(), t->bstrTicketName, p->templates.c_str(), &word) < 0
                     ? S_FALSE
                     : S_OK;
    }
    return result;
}

HRESULT Device::ForAllTemplates(const WCHAR* sid, bool publish) {
    if (no_device_ == 0 && publisher_table_ != nullptr) {
        // CreateUser locks users_lock_ itself, so it must run before the lock below. It makes an
        // inactive user active; its S_FALSE for an already active one passes the FAILED test.
        const HRESULT made = CreateUser(sid);
        if (FAILED(made)) return made == E_ACCESSDENIED ? made : E_INVALIDARG;
        std::lock_guard<std::mutex> hold(users_lock_);
        HRESULT hr = S_OK;
        UserProfile* p = ActiveProfile(sid, &hr);
        if (p == nullptr) return hr;
        (void)EnumUserTickets(*p);
        for (const TicketInfo* t = p->tickets->First(); t != nullptr; t = p->tickets->Next()) {
            int32_t word = 0;
            if (publish)
                (void)publisher_table_->PublishTicket(host_name_.c_str(), t->bstrTicketName, p->templates.c_str(), &word);
            else
                (void)publisher_table_->RemoveTicket(host_name_.c_str(), t->bstrTicketName);
        }
    }
    // The earlier lock ended with its block; without those braces this second lock of the same
    // mutex would deadlock. Both modes end by dropping the profile, so the user is inactive until
    // CreateUser runs again.
    std::lock_guard<std::mutex> hold(users_lock_);
    HRESULT hr = S_OK;
    if (UserProfile* p = ActiveProfile(sid, &hr)) users_.erase(p->sid);
    // A user who is not active has no profile to drop, which counts as success; a refused caller
    // is still told.
    return hr == E_ACCESSDENIED ? hr : S_OK;
}

// Templates are removed from the device, but their files stay in the user's folder.
// RePublishAllTemplates can therefore bring them back, since CreateUser reads that folder again.
HRESULT Device::DeleteAllTemplates(const WCHAR* sid) { return ForAllTemplates(sid, false); }
HRESULT Device::RePublishAllTemplates(const WCHAR* sid) { return ForAllTemplates(sid, true); }

}  // namespace devlink
