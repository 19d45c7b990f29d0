// The WIA core: the device manager, a device's root item, its property storage and its
// escapes, and the item tree below the root. The root item drives the device through the
// still-image driver; its private properties open only for the installation's access word,
// and a write of one is turned into the device plug-in's operation. The tree is the calling
// user's stored items of the plug-in, read at the first walk and kept for the root's life:
// job folders as folders, scans as files whose properties come from the plug-in's records.
// The root also answers the device's description from its entry in the device list and
// the device's settings (host name, per-user key, domain-user flag, delete-templates word)
// from the plug-in's settings record, whose host name a write changes, and the device's
// default template with the valid values of its chosen entries.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "briskplat.h"
#include "devlink.h"
#include "fileinfo.h"
#include "sti.h"
#include "stidrv.h"
#include "wide.h"

namespace {

constexpr DWORD default_access = 0x4F52564Cu;

// The root's answers about the device, and the plug-in's setting the word comes from.
constexpr uint32_t id_description = 4, id_host = 38915, id_user_key = 38956, id_domain_user = 38935,
                   id_delete_word = 38954, device_delete_on_shutdown = 38916, id_template_name = 38951;
// The entries of the device's default template whose valid values 38957 to 38962 give.
constexpr uint32_t template_list_ids[6] = {4103, 38933, 6147, 38920, 38917, 38918};

struct Root;

struct Storage : IWiaPropertyStorage {
    Root* root;
};
struct Extras : IWiaItemExtras {
    Root* root;
};

// One item of the tree below a root: a job folder or a scan of the plug-in's list.
struct Node {
    std::u16string name, full;
    bool folder = true;
    bool deleted = false;
    StoredItem* item = nullptr;  // the plug-in's record; null for the root
    std::vector<std::unique_ptr<Node>> children;
};

struct Root : IWiaItem {
    std::atomic<uint32_t> references{1};
    std::u16string id;  // the device's
    HKEY key = nullptr;
    briskplat::stidrv::DriverPtr driver;
    std::mutex lock;     // over token and the tree
    uint32_t token = 0;  // nonzero while the private properties are open
    Storage storage;
    Extras extras;
    Node tree;
    bool walked = false;
    StoredItemList items{};  // the plug-in's, handed back at the end
    ~Root() {
        if (items.items != nullptr && driver) {
            DWORD kind = ETE_ORV_ITEMLIST;
            (void)briskplat::stidrv::escape(*driver, ETD_FREE_MEMPTR, &items, 8, nullptr, 0, &kind);
        }
        driver.reset();
        if (key != nullptr) RegCloseKey(key);
    }
};

uint32_t root_release(IWiaItem* self) {
    auto* r = static_cast<Root*>(self);
    const uint32_t left = --r->references;
    if (left == 0) delete r;
    return left;
}
uint32_t storage_release(IWiaPropertyStorage* self) { return root_release(static_cast<Storage*>(self)->root); }
uint32_t extras_release(IWiaItemExtras* self) { return root_release(static_cast<Extras*>(self)->root); }

HRESULT root_query(IWiaItem* self, REFIID iid, void** out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    auto* r = static_cast<Root*>(self);
    if (IsEqualGUID(iid, &IID_IWiaPropertyStorage)) *out = static_cast<IWiaPropertyStorage*>(&r->storage);
    else if (IsEqualGUID(iid, &IID_IWiaItemExtras)) *out = static_cast<IWiaItemExtras*>(&r->extras);
    else return E_NOINTERFACE;
    ++r->references;
    return S_OK;
}

HRESULT extras_escape(IWiaItemExtras* self, DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
                      DWORD* returned) {
    Root* r = static_cast<Extras*>(self)->root;
    if (returned != nullptr) *returned = 0;
    if (in == nullptr || in_size != 4) return E_INVALIDARG;
    uint32_t word = 0;
    std::memcpy(&word, in, 4);
    std::lock_guard<std::mutex> hold(r->lock);
    switch (code) {
    case 1: {
        if (out == nullptr || out_size < 4) return E_INVALIDARG;
        if (word != BpWiaAccessValue()) return E_ACCESSDENIED;
        static std::mt19937 tokens{std::random_device{}()};
        do r->token = uint32_t(tokens());
        while (r->token == 0);
        std::memcpy(out, &r->token, 4);
        if (returned != nullptr) *returned = 4;
        return S_OK;
    }
    case 2:
        if (r->token == 0 || word != r->token) return E_ACCESSDENIED;
        r->token = 0;
        return S_OK;
    default:
        return E_INVALIDARG;
    }
}

DeviceProperty* find_prop(DeviceProperty* props, uint32_t count, uint32_t id) {
    for (uint32_t i = 0; props != nullptr && i < count; ++i)
        if (props[i].dwPropID == id) return &props[i];
    return nullptr;
}

// A record's property takes the written value; false when the record lacks it or holds
// another kind, so a write the device cannot keep is not reported as kept.
bool take_value(DeviceProperty* p, const PROPVARIANT& v) {
    if (p == nullptr || p->pvCurrentValue.vt != v.vt) return false;
    if (v.vt == VT_I4) {
        p->pvCurrentValue.u.lVal = v.u.lVal;
    } else if (v.vt == VT_BSTR) {
        BSTR copy = SysAllocString(v.u.bstrVal != nullptr ? v.u.bstrVal : u"");
        if (copy == nullptr) return false;
        SysFreeString(p->pvCurrentValue.u.bstrVal);
        p->pvCurrentValue.u.bstrVal = copy;
    }
    return true;
}

// The plug-in's settings record and default template, each fetched at first need for one
// read or write and handed back at the end.
class DeviceRecords {
public:
    explicit DeviceRecords(Root* r) : r_(r) {}
    ~DeviceRecords() {
        DWORD kind = ETE_ORV_DEVICEINFO;
        if (settings_ != nullptr)
            (void)briskplat::stidrv::escape(*r_->driver, ETD_FREE_MEMPTR, settings_, 24, nullptr, 0, &kind);
        kind = ETE_ORV_TICKETINFO;
        if (template_ != nullptr)
            (void)briskplat::stidrv::escape(*r_->driver, ETD_FREE_MEMPTR, template_, 24, nullptr, 0, &kind);
    }
    DeviceRecords(const DeviceRecords&) = delete;
    DeviceRecords& operator=(const DeviceRecords&) = delete;

    DeviceInfo* Settings() { return Fetch(ETD_GET_DEVICE_PROPERTY, &settings_, &settings_fetched_); }
    TicketInfo* Template() { return Fetch(ETD_GET_DEFAULT_TEMPLATE, &template_, &template_fetched_); }
    DeviceProperty* Setting(uint32_t id) {
        DeviceInfo* info = Settings();
        return info != nullptr ? find_prop(info->pProps, info->lNumProps, id) : nullptr;
    }
    DeviceProperty* TemplateValue(uint32_t id) {
        TicketInfo* ticket = Template();
        return ticket != nullptr ? find_prop(ticket->pProps, ticket->lNumProps, id) : nullptr;
    }
    HRESULT SaveSettings() {
        DWORD returned = 0;
        return settings_ == nullptr ? E_FAIL
                                    : briskplat::stidrv::escape(*r_->driver, ETD_SET_DEVICE_PROPERTY, settings_, 24,
                                                                nullptr, 0, &returned);
    }

private:
    template <typename Record>
    Record* Fetch(DWORD code, Record** record, bool* fetched) {
        if (!*fetched) {
            *fetched = true;
            DWORD returned = 0;
            if (FAILED(briskplat::stidrv::escape(*r_->driver, code, nullptr, 0, record, STI_WORD_TAG, &returned)))
                *record = nullptr;
        }
        return *record;
    }

    Root* r_;
    DeviceInfo* settings_ = nullptr;
    TicketInfo* template_ = nullptr;
    bool settings_fetched_ = false, template_fetched_ = false;
};

// The installation's path of the device's per-user key.
std::u16string user_key_of(const Root& r) {
    HKEY data = nullptr;
    if (RegOpenKeyExW(r.key, u"DeviceData", KEY_READ, &data) != ERROR_SUCCESS) return {};
    std::u16string path = briskplat::stidrv::text_value(data, u"UserDataKey");
    RegCloseKey(data);
    return path;
}

std::u16string lower(std::u16string s) {
    for (char16_t& c : s)
        if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
    return s;
}

// The PIN and walk-up flag a device keeps for each of its users. Every root drives a
// plug-in of its own whose user record ends with the root, and the program closes its root
// after each write: the device's copy outlives its roots, one per machine, device and user.
struct UserValues {
    std::u16string pin;
    int32_t walkup = 0;
};
std::mutex user_values_lock;
std::map<std::u16string, UserValues>& user_values() {
    static auto* kept = new std::map<std::u16string, UserValues>;
    return *kept;
}
std::u16string user_values_key(const Root& r, const WCHAR* sid) {
    return briskplat::wide(briskplat::layer_folder("")) + u'\n' + lower(r.id) + u'\n' + lower(sid);
}

// The writes the driver takes: each id with the kind of value it must carry. 38951 names a
// template whose values come in the same write; 38946 (PIN) and 38950 (walk-up) go
// together into the user's properties.
struct PrivateId {
    uint32_t id;
    VARTYPE vt;
};
constexpr PrivateId private_ids[] = {
    {4103, VT_I4},    {38933, VT_I4},   {6147, VT_I4},    {38920, VT_I4},   {38917, VT_I4},  {38918, VT_I4},
    {38949, VT_I4},   {38953, VT_I4},   {38939, VT_BSTR}, {38952, VT_BSTR}, {38951, VT_BSTR}, {38954, VT_BSTR},
    {38964, VT_BSTR}, {38963, VT_BSTR}, {38946, VT_BSTR}, {38950, VT_I4},   {id_host, VT_BSTR}, {id_user_key, VT_BSTR},
    {id_domain_user, VT_I4},
};

class Writer {
public:
    Writer(Root* r, const WCHAR* sid) : r_(r), sid_(sid) {}
    HRESULT Send(DWORD code, void* in, DWORD in_size, void* out = nullptr, DWORD out_size = 0, DWORD sub = 0) {
        DWORD returned = sub;
        return briskplat::stidrv::escape(*r_->driver, code, in, in_size, out, out_size, &returned);
    }
    HRESULT SendSid(DWORD code, const WCHAR* sid) {
        return Send(code, const_cast<WCHAR*>(sid), DWORD((BpWcsLen(sid) + 1) * sizeof(WCHAR)));
    }
    // The device's default template filled from the write and saved under the caller.
    HRESULT Template(const PROPSPEC* specs, const PROPVARIANT* values, uint32_t count, const PROPVARIANT& name) {
        TicketInfo* ticket = nullptr;
        HRESULT hr = Send(ETD_GET_DEFAULT_TEMPLATE, nullptr, 0, &ticket, STI_WORD_TAG);
        if (FAILED(hr) || ticket == nullptr) return FAILED(hr) ? hr : E_FAIL;
        BSTR n = SysAllocString(name.u.bstrVal), owner = SysAllocString(sid_);
        if (n != nullptr && owner != nullptr) {
            SysFreeString(ticket->bstrTicketName);
            SysFreeString(ticket->bstrOwnerSID);
            ticket->bstrTicketName = n;
            ticket->bstrOwnerSID = owner;
            for (uint32_t i = 0; i < count; ++i)
                if (specs[i].propid != 38951)
                    (void)take_value(find_prop(ticket->pProps, ticket->lNumProps, specs[i].propid), values[i]);
            hr = Send(ETD_SET_TEMPLATE, ticket, 24);
        } else {
            SysFreeString(n);
            SysFreeString(owner);
            hr = E_OUTOFMEMORY;
        }
        (void)Send(ETD_FREE_MEMPTR, ticket, 24, nullptr, 0, ETE_ORV_TICKETINFO);
        return hr;
    }
    HRESULT UserValues(const PROPVARIANT* pin, const PROPVARIANT* walkup) {
        UserProperties* props = nullptr;
        HRESULT hr = Send(ETD_GET_USER_PROPERTIES, const_cast<WCHAR*>(sid_), DWORD((BpWcsLen(sid_) + 1) * 2), &props,
                          STI_WORD_TAG);
        if (FAILED(hr) || props == nullptr) return FAILED(hr) ? hr : E_FAIL;
        const bool kept = take_value(find_prop(props->pProps, props->lNumProps, 38946), *pin) &&
                          take_value(find_prop(props->pProps, props->lNumProps, 38950), *walkup);
        hr = kept ? Send(ETD_SET_USER_PROPERTIES, props, 20) : E_FAIL;
        (void)Send(ETD_FREE_USER_PROPERTIES, props, 20);
        return hr;
    }
    // Only the host name reaches the device: the domain-user flag is the device's own,
    // derived from its publisher setting, and the per-user key the installation's.
    HRESULT HostName(const PROPVARIANT& host) {
        DeviceRecords records(r_);
        DeviceProperty* p = records.Setting(id_host);
        if (p == nullptr) return E_FAIL;
        return take_value(p, host) ? records.SaveSettings() : E_FAIL;
    }
    HRESULT DeleteTemplate(const PROPVARIANT& name) {
        UserTicket t{SysAllocString(sid_), SysAllocString(name.u.bstrVal)};
        const HRESULT hr = t.bstrSID != nullptr && t.bstrTicketName != nullptr
                               ? Send(ETD_DELETE_USER_TICKET_ITEM, &t, 8)
                               : E_OUTOFMEMORY;
        SysFreeString(t.bstrSID);
        SysFreeString(t.bstrTicketName);
        return hr;
    }

private:
    Root* r_;
    const WCHAR* sid_;
};

HRESULT storage_write(IWiaPropertyStorage* self, uint32_t count, const PROPSPEC* specs, const PROPVARIANT* values,
                      uint32_t) {
    Root* r = static_cast<Storage*>(self)->root;
    if (count == 0 || specs == nullptr || values == nullptr) return E_INVALIDARG;
    {
        std::lock_guard<std::mutex> hold(r->lock);
        if (r->token == 0) return E_ACCESSDENIED;
    }
    // Every id must be one the driver takes, with its kind of value, before anything is sent.
    const PROPVARIANT *name = nullptr, *drop = nullptr, *remove = nullptr, *announce = nullptr, *pin = nullptr,
                      *walkup = nullptr, *host = nullptr, *user_key = nullptr, *domain_user = nullptr;
    bool template_values = false;
    HRESULT hr = S_OK;
    for (uint32_t i = 0; i < count && hr == S_OK; ++i) {
        const uint32_t id = specs[i].ulKind == PRSPEC_PROPID ? specs[i].propid : 0;
        const PrivateId* known = nullptr;
        for (const auto& p : private_ids)
            if (p.id == id) known = &p;
        if (known == nullptr || values[i].vt != known->vt || (known->vt == VT_BSTR && values[i].u.bstrVal == nullptr)) {
            hr = E_INVALIDARG;
            break;
        }
        const PROPVARIANT* v = &values[i];
        switch (id) {
        case 38951: name = v; break;
        case 38963: drop = v; break;
        case 38954: remove = v; break;
        case 38964: announce = v; break;
        case 38946: pin = v; break;
        case 38950: walkup = v; break;
        case id_host: host = v; break;
        case id_user_key: user_key = v; break;
        case id_domain_user: domain_user = v; break;
        default: template_values = true; break;
        }
    }
    if (hr == S_OK && (pin != nullptr) != (walkup != nullptr)) hr = E_INVALIDARG;  // always together
    // The device's settings go as one: a host name, with the per-user key and domain-user
    // flag as read; the key cannot be moved from here, and a device without a host is none.
    if (hr == S_OK && (user_key != nullptr || domain_user != nullptr) && host == nullptr) hr = E_INVALIDARG;
    if (hr == S_OK && host != nullptr && host->u.bstrVal[0] == 0) hr = E_INVALIDARG;
    if (hr == S_OK && user_key != nullptr && lower(user_key->u.bstrVal) != lower(user_key_of(*r))) hr = E_INVALIDARG;
    if (hr == S_OK && template_values && name == nullptr) hr = E_INVALIDARG;  // without a template name
    WCHAR caller[192] = {};
    DWORD caller_len = 192;
    const bool has_caller = BpGetThreadIdentity(caller, &caller_len) != 0;
    Writer w(r, caller);
    if (hr == S_OK && drop != nullptr) hr = w.SendSid(ETD_INCR_DECR_REFCOUNT, drop->u.bstrVal);
    if (hr == S_OK && announce != nullptr) hr = w.SendSid(ETD_CREATE_USER, announce->u.bstrVal);
    // The template, deletion and user values act for the calling user.
    if (hr == S_OK && (name != nullptr || remove != nullptr || pin != nullptr)) {
        // A root drives a driver of its own, whose plug-in knows only the users announced
        // through it: the caller is announced first (a user already known stays as is).
        hr = has_caller ? w.SendSid(ETD_CREATE_USER, caller) : E_ACCESSDENIED;
        if (hr == S_FALSE) hr = S_OK;
    }
    if (hr == S_OK && name != nullptr) hr = w.Template(specs, values, count, *name);
    if (hr == S_OK && remove != nullptr) hr = w.DeleteTemplate(*remove);
    if (hr == S_OK && pin != nullptr) hr = w.UserValues(pin, walkup);
    if (hr == S_OK && host != nullptr) hr = w.HostName(*host);
    if (hr == S_OK && pin != nullptr) {
        std::lock_guard<std::mutex> hold(user_values_lock);
        user_values()[user_values_key(*r, caller)] = {pin->u.bstrVal, walkup->u.lVal};
    }
    for (uint32_t i = 0; i < count; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "wia write %u hr=0x%08X", unsigned(specs[i].propid), unsigned(hr));
        briskplat::stidrv::journal(line);
    }
    return hr;
}

// ---- The item tree ------------------------------------------------------------------------

// The calling user's stored items as the tree below the root, read once.
void walk(Root* r) {
    if (r->walked) return;
    r->walked = true;
    WCHAR sid[192] = {};
    DWORD len = 192;
    if (!BpGetThreadIdentity(sid, &len)) return;
    DWORD returned = 0;
    const DWORD sid_size = DWORD((BpWcsLen(sid) + 1) * 2);
    // The root's own driver knows the caller once announced through it.
    if (FAILED(briskplat::stidrv::escape(*r->driver, ETD_CREATE_USER, sid, sid_size, nullptr, 0, &returned)) ||
        FAILED(briskplat::stidrv::escape(*r->driver, ETD_GET_USER_ITEM_LIST, sid, sid_size, &r->items, 8, &returned)))
        return;
    std::vector<std::pair<StoredItem*, Node*>> folders;
    std::vector<std::unique_ptr<Node>> made;
    for (uintptr_t i = 0; r->items.items != nullptr && i < r->items.count; ++i) {
        auto* item = static_cast<StoredItem*>(r->items.items[i]);
        if (item == nullptr || item->bstrItemName == nullptr || item->bstrItemRef == nullptr) continue;
        auto n = std::make_unique<Node>();
        n->name = item->bstrItemName;
        n->folder = item->dwItemType == 4;
        n->item = item;
        if (n->folder) folders.emplace_back(item, n.get());
        made.push_back(std::move(n));
    }
    // A node hangs below the folder whose reference is its parent's, else below the root;
    // names are given once every node has found its place.
    auto parent_of = [&](const Node& n) -> Node* {
        const WCHAR* parent = n.item->bstrParentRef;
        for (auto& [f, node] : folders)
            if (node != &n && parent != nullptr && BpWcsICmp(f->bstrItemRef, parent) == 0) return node;
        return &r->tree;
    };
    std::vector<Node*> parents;
    for (auto& n : made) parents.push_back(parent_of(*n));
    for (size_t i = 0; i < made.size(); ++i) parents[i]->children.push_back(std::move(made[i]));
    auto name_below = [](auto&& self, Node& n, int depth) -> void {
        if (depth > 64) return;  // a folder list that loops is cut, not followed
        for (auto& c : n.children) {
            c->full = n.full + u"\\" + c->name;
            self(self, *c, depth + 1);
        }
    };
    name_below(name_below, r->tree, 0);
}

Node* find_node(Node& n, const std::u16string& full_lower, int depth = 0) {
    if (depth > 64) return nullptr;
    for (auto& c : n.children) {
        if (c->deleted) continue;
        if (lower(c->full) == full_lower) return c.get();
        if (Node* f = find_node(*c, full_lower, depth + 1)) return f;
    }
    return nullptr;
}

struct Child;
struct ChildStorage : IWiaPropertyStorage {
    Child* child;
};
struct Child : IWiaItem {
    std::atomic<uint32_t> references{1};
    Root* root;
    Node* node;
    ChildStorage storage;
    ~Child() { root_release(root); }
};

IWiaItem* new_child(Root* r, Node* n);

struct Enumerator : IEnumWiaItem {
    Root* root;
    Node* node;
    size_t next = 0;
    ~Enumerator() { root_release(root); }
};

uint32_t enum_release(IEnumWiaItem* self) {
    delete static_cast<Enumerator*>(self);
    return 0;
}

HRESULT enum_next(IEnumWiaItem* self, uint32_t count, IWiaItem** items, uint32_t* fetched) {
    auto* e = static_cast<Enumerator*>(self);
    if (fetched != nullptr) *fetched = 0;
    if (items == nullptr) return E_INVALIDARG;
    uint32_t got = 0;
    std::lock_guard<std::mutex> hold(e->root->lock);
    while (got < count && e->next < e->node->children.size()) {
        Node* c = e->node->children[e->next++].get();
        if (c->deleted) continue;
        IWiaItem* item = new_child(e->root, c);
        if (item == nullptr) break;
        items[got++] = item;
    }
    if (fetched != nullptr) *fetched = got;
    return got == count ? S_OK : S_FALSE;
}

const IEnumWiaItemVtbl enum_table = {enum_release, enum_next};

HRESULT enumerate(Root* r, Node* n, IEnumWiaItem** out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    if (!n->folder) return E_INVALIDARG;
    auto* e = new (std::nothrow) Enumerator;
    if (e == nullptr) return E_OUTOFMEMORY;
    e->lpVtbl = &enum_table;
    e->root = r;
    e->node = n;
    ++r->references;
    *out = e;
    return S_OK;
}

HRESULT find_below(Root* r, Node* n, LONG flags, BSTR name, IWiaItem** out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    if (flags != 0 || name == nullptr) return E_INVALIDARG;
    Node* f = find_node(*n, lower(name));
    if (f == nullptr) return S_FALSE;
    *out = new_child(r, f);
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// ---- Item properties --------------------------------------------------------------------

const GUID pdf_format = {0x42524B53, 0x5044, 0x4600, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};

const DeviceProperty* item_prop(const StoredItem* item, uint32_t id) {
    for (uint32_t i = 0; item->pProps != nullptr && i < item->lNumProps; ++i)
        if (item->pProps[i].dwPropID == id) return &item->pProps[i];
    return nullptr;
}

bool put_text(PROPVARIANT* v, const std::u16string& text) {
    v->u.bstrVal = SysAllocString(text.c_str());
    if (v->u.bstrVal == nullptr) return false;
    v->vt = VT_BSTR;
    return true;
}
void put_number(PROPVARIANT* v, int32_t n) {
    v->vt = VT_I4;
    v->u.lVal = n;
}
bool put_vector(PROPVARIANT* v, VARTYPE element, const void* data, uint32_t count, size_t element_bytes) {
    void* block = GlobalAlloc(GPTR, count == 0 ? 1 : size_t(count) * element_bytes);
    if (block == nullptr) return false;
    if (count != 0) std::memcpy(block, data, size_t(count) * element_bytes);
    v->vt = VARTYPE(VT_VECTOR | element);
    v->u.ca.cElems = count;
    v->u.ca.pElems = block;
    return true;
}

std::u16string extension_of(const std::u16string& name) {
    const size_t dot = name.rfind(u'.');
    return dot == std::u16string::npos ? std::u16string() : lower(name.substr(dot + 1));
}

int32_t plugin_number(const StoredItem* item, uint32_t id) {
    const DeviceProperty* p = item_prop(item, id);
    return p != nullptr && p->pvCurrentValue.vt == VT_I4 ? p->pvCurrentValue.u.lVal : 0;
}

// The plug-in's thumbnail (24 bits) as 8-bit greys, rows padded to 4 bytes, bottom-up.
bool thumbnail(Root* r, StoredItem* item, std::vector<uint8_t>* grey, int32_t* width, int32_t* height) {
    HBITMAP bitmap = nullptr;
    DWORD returned = 0;
    if (briskplat::stidrv::escape(*r->driver, ETD_GET_ITEM_THUMBNAIL, item, 36, &bitmap, 4, &returned) != S_OK ||
        bitmap == nullptr)
        return false;
    BITMAP bm{};
    bool ok = GetObjectW(bitmap, sizeof bm, &bm) == int(sizeof bm) && bm.bmBitsPixel == 24;
    if (ok) {
        std::vector<uint8_t> rows(size_t(bm.bmWidthBytes) * size_t(bm.bmHeight));
        ok = GetBitmapBits(bitmap, LONG(rows.size()), rows.data()) == LONG(rows.size());
        const size_t stride = (size_t(bm.bmWidth) + 3) / 4 * 4;
        grey->assign(stride * size_t(bm.bmHeight), 0);
        for (LONG y = 0; ok && y < bm.bmHeight; ++y)
            for (LONG x = 0; x < bm.bmWidth; ++x) {
                const uint8_t* p = rows.data() + size_t(bm.bmWidthBytes) * size_t(y) + size_t(x) * 3;
                (*grey)[stride * size_t(y) + size_t(x)] = uint8_t((p[0] * 29u + p[1] * 150u + p[2] * 77u + 128u) >> 8);
            }
        *width = bm.bmWidth;
        *height = bm.bmHeight;
    }
    DeleteObject(bitmap);
    return ok;
}

// One property of a scan into v (left VT_EMPTY when the scan has none).
void scan_property(Root* r, Node* n, uint32_t id, PROPVARIANT* v) {
    StoredItem* item = n->item;
    const std::u16string ext = extension_of(n->name);
    const int32_t depth = plugin_number(item, 4104), width = plugin_number(item, 4112);
    switch (id) {
    case 4099: put_text(v, n->full); break;
    case 4098: put_text(v, n->name); break;
    case 4103: case 4104: case 4112: case 4114: case 4116: case 4111: case 3096: case 6147:
    case 38949: case 38953: case 38920: case 38917: case 38918:
        if (item_prop(item, id) != nullptr) put_number(v, plugin_number(item, id));
        break;
    case 38939: case 38952: {
        const DeviceProperty* p = item_prop(item, id);
        if (p != nullptr && p->pvCurrentValue.vt == VT_BSTR)
            put_text(v, p->pvCurrentValue.u.bstrVal != nullptr ? p->pvCurrentValue.u.bstrVal : u"");
        break;
    }
    case 4100: {
        const DeviceProperty* p = item_prop(item, id);
        if (p != nullptr && p->pvCurrentValue.vt == (VT_VECTOR | VT_UI2) && p->pvCurrentValue.u.ca.cElems >= 8)
            put_vector(v, VT_UI2, p->pvCurrentValue.u.ca.pElems, 8, 2);
        break;
    }
    case 4106: {
        const GUID* g = ext == u"jpg" || ext == u"jpeg" ? &WiaImgFmt_JPEG
                        : ext == u"tif" || ext == u"tiff" ? &WiaImgFmt_TIFF
                        : ext == u"gif" ? &WiaImgFmt_GIF
                        : ext == u"bmp" ? &WiaImgFmt_BMP
                                         : &pdf_format;
        void* block = GlobalAlloc(GPTR, sizeof(GUID));
        if (block == nullptr) break;
        std::memcpy(block, g, sizeof(GUID));
        v->vt = VT_CLSID;
        v->u.ca.cElems = 1;
        v->u.ca.pElems = block;
        break;
    }
    case 4107: put_number(v, 0); break;
    case 4109: put_number(v, depth == 24 ? 3 : 1); break;
    case 4110: put_number(v, depth == 24 ? 8 : depth); break;
    case 4113: put_number(v, int32_t((int64_t(width) * depth + 7) / 8)); break;
    case 4123: put_text(v, ext); break;
    case 38937: put_text(v, n->name.substr(0, n->name.rfind(u'.'))); break;
    case 38965: put_number(v, (ext == u"tif" || ext == u"tiff") && plugin_number(item, 3096) > 1 ? 1 : 0); break;
    case 5122: case 5123: case 5124: {
        std::vector<uint8_t> grey;
        int32_t w = 0, h = 0;
        if (!thumbnail(r, item, &grey, &w, &h)) break;
        if (id == 5122) put_vector(v, VT_UI1, grey.data(), uint32_t(grey.size()), 1);
        else put_number(v, id == 5123 ? w : h);
        break;
    }
    case 38955: {
        ItemDataRequest q{2, 0, 0, 0, 0, item->bstrItemRef};
        WCHAR* path = nullptr;
        DWORD returned = 0;
        if (briskplat::stidrv::escape(*r->driver, ETD_GET_ITEM_DATA, &q, 24, &path, 4, &returned) == S_OK && path)
            put_text(v, path);
        GlobalFree(path);
        break;
    }
    default:
        break;
    }
}

// The caller's PIN or walk-up flag as last written through any root of the device (empty
// and 0 before), read only while the private properties are open; r->lock is held.
void user_value(Root* r, uint32_t id, PROPVARIANT* v) {
    WCHAR caller[192] = {};
    DWORD caller_len = 192;
    if (r->token == 0 || !BpGetThreadIdentity(caller, &caller_len)) return;
    UserValues kept;
    {
        std::lock_guard<std::mutex> hold(user_values_lock);
        auto found = user_values().find(user_values_key(*r, caller));
        if (found != user_values().end()) kept = found->second;
    }
    if (id == 38946) put_text(v, kept.pin);
    else put_number(v, kept.walkup);
}

// Whether the caller may use the device, as the still-image side decides it: the device
// lets domain users in, or the caller's account is one of the computer's own.
int32_t may_use(const DeviceProperty* flag) {
    if (flag != nullptr && flag->pvCurrentValue.vt == VT_I4 && flag->pvCurrentValue.u.lVal != 0) return 1;
    WCHAR caller[192] = {}, name[256] = {}, domain[256] = {}, computer[256] = {};
    DWORD caller_len = 192, name_len = 256, domain_len = 256, computer_len = 256;
    PSID sid = nullptr;
    SID_NAME_USE use;
    const bool local = BpGetThreadIdentity(caller, &caller_len) && ConvertStringSidToSidW(caller, &sid) &&
                       LookupAccountSidW(sid, name, &name_len, domain, &domain_len, &use) &&
                       GetComputerNameW(computer, &computer_len) && BpWcsCmp(domain, computer) == 0;
    LocalFree(sid);
    return local ? 1 : 0;
}

// One of the root's answers about the device into v (left VT_EMPTY when it has none).
void device_property(Root* r, DeviceRecords& records, uint32_t id, PROPVARIANT* v) {
    switch (id) {
    case id_description: {
        const std::u16string text = briskplat::stidrv::text_value(r->key, u"DriverDesc");
        if (!text.empty()) put_text(v, text);
        break;
    }
    case id_user_key: {
        const std::u16string text = user_key_of(*r);
        if (!text.empty()) put_text(v, text);
        break;
    }
    case id_host: {
        const DeviceProperty* p = records.Setting(id_host);
        if (p != nullptr && p->pvCurrentValue.vt == VT_BSTR)
            put_text(v, p->pvCurrentValue.u.bstrVal != nullptr ? p->pvCurrentValue.u.bstrVal : u"");
        break;
    }
    case id_domain_user:
        if (records.Settings() != nullptr) put_number(v, may_use(records.Setting(id_domain_user)));
        break;
    case id_delete_word: {
        const DeviceProperty* p = records.Setting(device_delete_on_shutdown);
        if (p != nullptr && p->pvCurrentValue.vt == VT_I4) put_number(v, p->pvCurrentValue.u.lVal);
        break;
    }
    case 4103: case 38933: case 6147: case 38920: case 38917: case 38918: case 38949: case 38953: {
        const DeviceProperty* p = records.TemplateValue(id);
        if (p != nullptr && p->pvCurrentValue.vt == VT_I4) put_number(v, p->pvCurrentValue.u.lVal);
        break;
    }
    case id_template_name: {
        const TicketInfo* t = records.Template();
        if (t != nullptr) put_text(v, t->bstrTicketName != nullptr ? t->bstrTicketName : u"");
        break;
    }
    case 38957: case 38958: case 38959: case 38960: case 38961: case 38962: {
        // The valid values of the template's six chosen entries, in record order.
        const DeviceProperty* p = records.TemplateValue(template_list_ids[id - 38957]);
        if (p != nullptr && (p->wpi.lAccessFlags & WIA_PROP_LIST) != 0 && p->wpi.ValidVal.List.cNumList >= 0 &&
            (p->wpi.ValidVal.List.pList != nullptr || p->wpi.ValidVal.List.cNumList == 0))
            put_vector(v, VT_I4, p->wpi.ValidVal.List.pList, uint32_t(p->wpi.ValidVal.List.cNumList), 4);
        break;
    }
    default:
        break;
    }
}

HRESULT read_properties(Root* r, Node* n, uint32_t count, const PROPSPEC* specs, PROPVARIANT* values) {
    if (count == 0 || specs == nullptr || values == nullptr) return E_INVALIDARG;
    std::lock_guard<std::mutex> hold(r->lock);
    if (n != &r->tree) walk(r);
    if (n->deleted) return E_FAIL;
    DeviceRecords records(r);
    bool any = false;
    for (uint32_t i = 0; i < count; ++i) {
        PROPVARIANT& v = values[i];
        std::memset(&v, 0, sizeof v);
        const uint32_t id = specs[i].ulKind == PRSPEC_PROPID ? specs[i].propid : 0;
        if (n == &r->tree) {
            if (id == 4099) put_text(&v, n->full);
            else if (id == 4098) put_text(&v, u"Root");
            else if (id == 38946 || id == 38950) user_value(r, id, &v);
            else device_property(r, records, id, &v);
        } else if (n->folder) {
            if (id == 4099) put_text(&v, n->full);
            else if (id == 4098) put_text(&v, n->name);
        } else {
            scan_property(r, n, id, &v);
        }
        any = any || v.vt != VT_EMPTY;
    }
    return any ? S_OK : S_FALSE;
}

// ---- Item entries ------------------------------------------------------------------------

HRESULT root_type(IWiaItem*, LONG* type) {
    if (type == nullptr) return E_INVALIDARG;
    *type = WiaItemTypeFolder | WiaItemTypeRoot;
    return S_OK;
}
HRESULT root_enum(IWiaItem* self, IEnumWiaItem** out) {
    auto* r = static_cast<Root*>(self);
    {
        std::lock_guard<std::mutex> hold(r->lock);
        walk(r);
    }
    return enumerate(r, &r->tree, out);
}
HRESULT root_find(IWiaItem* self, LONG flags, BSTR name, IWiaItem** out) {
    auto* r = static_cast<Root*>(self);
    std::lock_guard<std::mutex> hold(r->lock);
    walk(r);
    return find_below(r, &r->tree, flags, name, out);
}
HRESULT root_delete(IWiaItem*, LONG) { return E_INVALIDARG; }
HRESULT storage_read(IWiaPropertyStorage* self, uint32_t count, const PROPSPEC* specs, PROPVARIANT* values) {
    Root* r = static_cast<Storage*>(self)->root;
    return read_properties(r, &r->tree, count, specs, values);
}

uint32_t child_release(IWiaItem* self) {
    auto* c = static_cast<Child*>(self);
    const uint32_t left = --c->references;
    if (left == 0) delete c;
    return left;
}
uint32_t child_storage_release(IWiaPropertyStorage* self) { return child_release(static_cast<ChildStorage*>(self)->child); }
HRESULT child_query(IWiaItem* self, REFIID iid, void** out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    auto* c = static_cast<Child*>(self);
    if (!IsEqualGUID(iid, &IID_IWiaPropertyStorage)) return E_NOINTERFACE;
    *out = static_cast<IWiaPropertyStorage*>(&c->storage);
    ++c->references;
    return S_OK;
}
HRESULT child_type(IWiaItem* self, LONG* type) {
    if (type == nullptr) return E_INVALIDARG;
    *type = static_cast<Child*>(self)->node->folder ? WiaItemTypeFolder : WiaItemTypeFile;
    return S_OK;
}
HRESULT child_enum(IWiaItem* self, IEnumWiaItem** out) {
    auto* c = static_cast<Child*>(self);
    return enumerate(c->root, c->node, out);
}
HRESULT child_find(IWiaItem* self, LONG flags, BSTR name, IWiaItem** out) {
    auto* c = static_cast<Child*>(self);
    std::lock_guard<std::mutex> hold(c->root->lock);
    return find_below(c->root, c->node, flags, name, out);
}
HRESULT child_delete(IWiaItem* self, LONG) {
    auto* c = static_cast<Child*>(self);
    std::lock_guard<std::mutex> hold(c->root->lock);
    if (c->node->deleted) return E_FAIL;
    DWORD returned = 0;
    const HRESULT hr =
        briskplat::stidrv::escape(*c->root->driver, ETD_DELETE_ITEM, c->node->item, 36, nullptr, 0, &returned);
    if (SUCCEEDED(hr)) c->node->deleted = true;
    return hr;
}
HRESULT child_write(IWiaPropertyStorage*, uint32_t, const PROPSPEC*, const PROPVARIANT*, uint32_t) {
    return E_ACCESSDENIED;  // the program's private properties live on the root
}
HRESULT child_read(IWiaPropertyStorage* self, uint32_t count, const PROPSPEC* specs, PROPVARIANT* values) {
    Child* c = static_cast<ChildStorage*>(self)->child;
    return read_properties(c->root, c->node, count, specs, values);
}

const IWiaItemVtbl root_table = {root_release, root_query, root_type, root_enum, root_find, root_delete};
const IWiaPropertyStorageVtbl storage_table = {storage_release, storage_write, storage_read};
const IWiaItemVtbl child_table = {child_release, child_query, child_type, child_enum, child_find, child_delete};
const IWiaPropertyStorageVtbl child_storage_table = {child_storage_release, child_write, child_read};

IWiaItem* new_child(Root* r, Node* n) {
    auto* c = new (std::nothrow) Child;
    if (c == nullptr) return nullptr;
    c->lpVtbl = &child_table;
    c->root = r;
    c->node = n;
    c->storage.lpVtbl = &child_storage_table;
    c->storage.child = c;
    ++r->references;
    return c;
}

const IWiaItemExtrasVtbl extras_table = {extras_release, extras_escape};

struct DevMgr : IWiaDevMgr {};

uint32_t manager_release(IWiaDevMgr* self) {
    delete static_cast<DevMgr*>(self);
    return 0;
}

HRESULT manager_create_device(IWiaDevMgr*, BSTR id, IWiaItem** out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    if (id == nullptr || *id == 0) return E_INVALIDARG;
    auto r = std::make_unique<Root>();
    r->lpVtbl = &root_table;
    r->storage.lpVtbl = &storage_table;
    r->storage.root = r.get();
    r->extras.lpVtbl = &extras_table;
    r->extras.root = r.get();
    const std::u16string path = std::u16string(briskplat::stidrv::class_key) + u"\\" + id;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ, &r->key) != ERROR_SUCCESS) return E_INVALIDARG;
    const HRESULT hr = briskplat::stidrv::create(r->key, &r->driver);
    if (FAILED(hr)) return hr;
    r->id = id;
    r->tree.full = std::u16string(id) + u"\\Root";
    *out = r.release();
    return S_OK;
}

const IWiaDevMgrVtbl manager_table = {manager_release, manager_create_device};

}  // namespace

extern "C" {

HRESULT BpWiaCreateDevMgr(IWiaDevMgr** out) {
    if (out == nullptr) return E_INVALIDARG;
    auto* m = new (std::nothrow) DevMgr;
    if (m == nullptr) return E_OUTOFMEMORY;
    m->lpVtbl = &manager_table;
    *out = m;
    return S_OK;
}

HRESULT BpPropVariantClear(PROPVARIANT* value) {
    if (value == nullptr) return E_INVALIDARG;
    if (value->vt == VT_CLSID) {
        GlobalFree(value->u.ca.pElems);
        std::memset(value, 0, sizeof *value);
        return S_OK;
    }
    return VariantClear(value);
}

DWORD BpWiaAccessValue(void) {
    HKEY key = nullptr;
    DWORD value = default_access, type = 0, bytes = 4;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Orvel\\Scan", KEY_READ, &key) == ERROR_SUCCESS) {
        DWORD v = 0;
        if (RegQueryValueExW(key, u"WiaAccessKey", &type, reinterpret_cast<uint8_t*>(&v), &bytes) == ERROR_SUCCESS &&
            type == REG_DWORD)
            value = v;
        RegCloseKey(key);
    }
    return value;
}

}  // extern "C"
