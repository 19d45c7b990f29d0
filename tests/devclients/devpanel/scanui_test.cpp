// The WIA extension object: its initialisation from "WIAItemNames" data objects and items
// against the WIA core of a machine, the interfaces it does not implement, its icon, and
// its pages over the WIA driver with the core's root, devlink and devsim behind; the root's
// answers about the device (description, settings) and its host-name write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cplui.h"
#include "devsim.h"
#include "hostcheck.h"
#include "machine.h"
#include "module.h"
#include "scanui.h"

using namespace clienttest;
using namespace devpanel;

namespace {

constexpr char kSnmp[] = "1.3.6.1.2.1.1.2.0 = OID: 1.3.6.1.4.1.59999.1\n";

// A "WIAItemNames" block from its units ('|' stands for the zero unit).
std::vector<uint8_t> block(const std::u16string& text) {
    std::vector<uint8_t> b;
    for (char16_t c : text) {
        const char16_t u = c == u'|' ? 0 : c;
        b.push_back(uint8_t(u & 0xFF));
        b.push_back(uint8_t(u >> 8));
    }
    return b;
}

IDataObject* names_object(const std::u16string& text) {
    const auto b = block(text);
    return BpCreateDataObject(RegisterClipboardFormatW(u"WIAItemNames"), b.data(), b.size(), nullptr);
}

IWiaItem* root_of(const char16_t* device) {
    IWiaDevMgr* manager = nullptr;
    EXPECT_EQ(BpWiaCreateDevMgr(&manager), S_OK);
    BSTR id = SysAllocString(device);
    IWiaItem* root = nullptr;
    EXPECT_EQ(manager->lpVtbl->CreateDevice(manager, id, &root), S_OK);
    SysFreeString(id);
    manager->lpVtbl->Release(manager);
    return root;
}

// A made object with one reference of the test's.
struct Object {
    COrvScanUi* ui = new COrvScanUi(nullptr);
    Object() { ui->AddRef(); }
    ~Object() {
        if (ui != nullptr) ui->Release();
    }
};

// An item of a type the test chooses, counting its releases.
struct TypedItem {
    const IWiaItemVtbl* lpVtbl;
    LONG type;
    int releases = 0;
};
uint32_t typed_release(IWiaItem* self) {
    ++reinterpret_cast<TypedItem*>(self)->releases;
    return 0u;
}
HRESULT typed_query(IWiaItem*, REFIID, void**) { return E_NOINTERFACE; }
HRESULT typed_type(IWiaItem* self, LONG* type) { return *type = reinterpret_cast<TypedItem*>(self)->type, S_OK; }
const IWiaItemVtbl typed_table = {typed_release, typed_query, typed_type, nullptr, nullptr, nullptr};

std::vector<HPROPSHEETPAGE> added;
BOOL take_page(HPROPSHEETPAGE page, LPARAM) { return added.push_back(page), 1; }

// A device that devlink takes for one of the family's (one that manages templates), under
// the enterprise arc the host-name check's identifier has.
std::string device_profile() {
    const std::string panel = FamilyObjectId();
    return "1.3.6.1.2.1.1.2.0 = OID: " + panel.substr(0, panel.find(".8.62.1.19")) +
           ".8.62.1.20.2.30.1\n1.3.6.1.2.1.2.2.1.6.1 = Hex-STRING: 00 1B 2C 3D 4E 5F\n";
}

std::string text_of(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The root's storage and extras, released at the end.
struct RootFaces {
    IWiaItem* root;
    IWiaPropertyStorage* storage = nullptr;
    IWiaItemExtras* extras = nullptr;
    explicit RootFaces(const char16_t* device) : root(root_of(device)) {
        EXPECT_EQ(root->lpVtbl->QueryInterface(root, &IID_IWiaPropertyStorage, reinterpret_cast<void**>(&storage)),
                  S_OK);
        EXPECT_EQ(root->lpVtbl->QueryInterface(root, &IID_IWiaItemExtras, reinterpret_cast<void**>(&extras)), S_OK);
    }
    ~RootFaces() {
        extras->lpVtbl->Release(extras);
        storage->lpVtbl->Release(storage);
        root->lpVtbl->Release(root);
    }
    // One write inside the frame the drivers use.
    HRESULT Write(const std::vector<std::pair<uint32_t, std::u16string>>& texts, const std::vector<uint32_t>& numbers) {
        const DWORD access = BpWiaAccessValue();
        DWORD handle = 0, actual = 0;
        HRESULT hr = extras->lpVtbl->Escape(extras, 1, &access, 4, &handle, 4, &actual);
        if (FAILED(hr)) return hr;
        std::vector<PROPSPEC> specs;
        std::vector<PROPVARIANT> values;
        for (const auto& [id, text] : texts) {
            specs.push_back({PRSPEC_PROPID, id});
            PROPVARIANT v{};
            v.vt = VT_BSTR;
            v.u.bstrVal = SysAllocString(text.c_str());
            values.push_back(v);
        }
        for (uint32_t id : numbers) {
            specs.push_back({PRSPEC_PROPID, id});
            PROPVARIANT v{};
            v.vt = VT_I4;
            v.u.lVal = 1;
            values.push_back(v);
        }
        hr = storage->lpVtbl->WriteMultiple(storage, uint32_t(specs.size()), specs.data(), values.data(), 2);
        for (auto& v : values) BpPropVariantClear(&v);
        DWORD closed = 0, closed_size = 0;
        EXPECT_EQ(extras->lpVtbl->Escape(extras, 2, &handle, 4, &closed, 4, &closed_size), S_OK);
        return hr;
    }
};

// The root's answers about the device: description, host, per-user key, domain-user flag
// and delete-templates word, as text (numbers in decimal, "-" for none).
std::vector<std::string> device_answers(IWiaPropertyStorage* storage) {
    PROPSPEC specs[5] = {{PRSPEC_PROPID, 4},
                         {PRSPEC_PROPID, 38915},
                         {PRSPEC_PROPID, 38956},
                         {PRSPEC_PROPID, 38935},
                         {PRSPEC_PROPID, 38954}};
    PROPVARIANT values[5] = {};
    EXPECT_EQ(storage->lpVtbl->ReadMultiple(storage, 5, specs, values), S_OK);
    std::vector<std::string> out;
    for (auto& v : values) {
        out.push_back(v.vt == VT_BSTR ? utf8(v.u.bstrVal) : v.vt == VT_I4 ? std::to_string(v.u.lVal) : "-");
        BpPropVariantClear(&v);
    }
    return out;
}

}  // namespace

TEST(ScanUiNames, BoundedByTheBlock) {
    struct Case {
        const char* what;
        std::u16string units;
        bool ok;
        std::vector<std::u16string> names;
    };
    const Case cases[] = {
        {"one name", u"0001||", true, {u"0001"}},
        {"two names", u"a|bc||", true, {u"a", u"bc"}},
        {"empty list", u"|", true, {}},
        {"units after the empty text", u"a||zz", true, {u"a"}},
        {"no closing empty text", u"0001|", false, {}},
        {"cut inside a name", u"00", false, {}},
        {"no bytes", u"", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = block(c.units);
        const auto got = parse_item_names(b.data(), b.size());
        ASSERT_EQ(got.has_value(), c.ok);
        if (got) {
            EXPECT_EQ(*got, c.names);
        }
        b.push_back(0x41);  // an odd byte past the last unit is no unit
        EXPECT_EQ(parse_item_names(b.data(), b.size()).has_value(), c.ok);
    }
    struct Split {
        std::u16string name;
        const char16_t* id;  // null: refused
    };
    const Split splits[] = {{u"abc", u"abc"}, {u"0001:", u"0001"}, {u":0001", u"0001"}, {u"a::b", nullptr},
                            {u"a:b", nullptr}, {u":", nullptr},     {u"", nullptr}};
    for (const auto& s : splits) {
        SCOPED_TRACE(briskplat::utf8(s.name.c_str()));
        const auto id = device_id_of(s.name);
        ASSERT_EQ(id.has_value(), s.id != nullptr);
        if (id) {
            EXPECT_EQ(*id, s.id);
        }
    }
}

TEST(ScanUi, InitializeFromNamesAndItems) {
    Machine m("scanui-init", {{"0001", "Orvel Copperline/Pro WIA Scanner", "W", "127.0.0.141"},
                              {"abc", "Orvel Copperline/Pro WIA Scanner", "X", "127.0.0.141"}});
    struct Case {
        const char* what;
        const char16_t* units;  // null: an object without the format
        HRESULT expect;
    };
    const Case cases[] = {
        {"one name gives the root", u"0001||", S_OK},
        {"a name without a colon is taken whole", u"abc||", S_OK},
        {"two names", u"0001|abc||", E_FAIL},
        {"a name of two pieces", u"0001::Root||", E_FAIL},
        {"a list without its closing empty text", u"0001|", E_FAIL},
        {"an empty list", u"|", E_FAIL},
        {"no such format", nullptr, E_FAIL},
        {"a device the manager does not know", u"0009||", E_INVALIDARG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Object o;
        IDataObject* data = c.units != nullptr ? names_object(c.units) : BpCreateDataObject(1, nullptr, 0, nullptr);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(o.ui->Initialize(nullptr, data, nullptr), c.expect);
        EXPECT_EQ(o.ui->root_item() != nullptr, c.expect == S_OK);
        data->lpVtbl->Release(data);
    }
    Object o;
    EXPECT_EQ(o.ui->Initialize(nullptr, nullptr, nullptr), E_INVALIDARG);

    // A data object that is the device's item: a root is taken, any other item refused
    // and let go.
    IDataObject* data = BpCreateDataObject(0, nullptr, 0, root_of(u"0001"));
    EXPECT_EQ(o.ui->Initialize(nullptr, data, nullptr), S_OK);
    EXPECT_NE(o.ui->root_item(), nullptr);
    data->lpVtbl->Release(data);
    TypedItem folder{&typed_table, WiaItemTypeFolder};
    data = BpCreateDataObject(0, nullptr, 0, reinterpret_cast<IWiaItem*>(&folder));
    Object other;
    EXPECT_EQ(other.ui->Initialize(nullptr, data, nullptr), E_FAIL);
    EXPECT_EQ(other.ui->root_item(), nullptr);
    EXPECT_EQ(folder.releases, 1);
    data->lpVtbl->Release(data);
}

TEST(ScanUi, PagesOverTheWiaDriver) {
    Machine m("scanui-pages", {{"0001", "Orvel Copperline/Pro WIA Scanner", "W", "127.0.0.142"},
                               {"0002", "Orvel Lantor 7610_7630 WIA", "L", "127.0.0.142"}});
    // Before any pages of the process there is no icon; the rest is never implemented.
    {
        Object o;
        HICON icon = &icon;
        EXPECT_EQ(o.ui->GetDeviceIcon(nullptr, &icon, 32), E_NOTIMPL);
        EXPECT_EQ(icon, nullptr);
        EXPECT_EQ(o.ui->ReplacePage(0, take_page, 0), E_NOTIMPL);
        EXPECT_EQ(o.ui->DeviceDialog(nullptr), E_NOTIMPL);
        EXPECT_EQ(o.ui->GetDeviceBitmapLogo(nullptr, nullptr, 64, 64), E_NOTIMPL);
    }
    testsupport::DevSim sim(m.dir, "127.0.0.142", kSnmp, 120, true);
    ASSERT_TRUE(sim.running());
    setenv("TESTPUB_HTTP_PORT", std::to_string(sim.http_port()).c_str(), 1);
    HMODULE library = LoadLibraryW(wide(DEVPANEL_LIBRARY_PATH).c_str());
    ASSERT_NE(library, nullptr);
    ASSERT_TRUE(ModuleAttach(library));

    // A description the panel has no pages for: none, and the object is not current.
    {
        Object o;
        IDataObject* data = names_object(u"0002||");
        ASSERT_EQ(o.ui->Initialize(nullptr, data, nullptr), S_OK);
        data->lpVtbl->Release(data);
        EXPECT_EQ(o.ui->AddPages(take_page, 0), E_FAIL);
        EXPECT_TRUE(added.empty());
        EXPECT_EQ(CurrentWiaDriver(), nullptr);
        EXPECT_EQ(CurrentDriver(), nullptr);
    }
    EXPECT_EQ(LockCount(), 0);

    // A device of the family: the panel's pages with the object's driver behind them, the
    // core's root answering the description and settings; the new user's first template
    // reaches devlink and the device's store.
    {
        auto* ui = new COrvScanUi(nullptr);
        ui->AddRef();
        IDataObject* data = names_object(u"0001||");
        ASSERT_EQ(ui->Initialize(nullptr, data, nullptr), S_OK);
        data->lpVtbl->Release(data);
        EXPECT_EQ(ui->AddPages(take_page, 0), S_OK);
        // The manifest's context is made and held for the unload, never activated.
        EXPECT_EQ(BpActCtxLiveCount(), 1);
        std::vector<int> dialogs;
        for (HPROPSHEETPAGE p : added) dialogs.push_back(int(uintptr_t(BpPropSheetPageRecord(p)->pszTemplate)));
        EXPECT_EQ(dialogs, (std::vector<int>{118, 117, 109}));  // alice is no administrator
        EXPECT_EQ(CurrentWiaDriver(), ui);
        EXPECT_EQ(CurrentDriver(), static_cast<COrvDriver*>(ui));
        EXPECT_TRUE(fs::exists(sim.store() / "alice_ORVELPC_WIA.qtp"));
        // The still-image host gets no pages while the WIA pages are up: the process's
        // driver is the WIA one, which opens no still-image service.
        {
            IStillImage* sti = nullptr;
            ASSERT_EQ(StiCreateInstanceW(nullptr, STI_VERSION, &sti, nullptr), S_OK);
            STI_DEVICE_INFORMATIONW* info = nullptr;
            ASSERT_EQ(sti->lpVtbl->GetDeviceInfo(sti, u"0001", reinterpret_cast<void**>(&info)), S_OK);
            EXPECT_FALSE(EnumStiPropPages(info, take_page, 0));
            EXPECT_EQ(added.size(), 3u);
            EXPECT_EQ(CurrentDriver(), static_cast<COrvDriver*>(ui));
            LocalFree(info);
            sti->lpVtbl->Release(sti);
        }

        // The icon comes at the asked size now, a new one each time.
        HICON icon = nullptr;
        const long icons = BpIconLiveCount();
        ASSERT_EQ(ui->GetDeviceIcon(nullptr, &icon, 48), S_OK);
        int cx = 0, cy = 0;
        EXPECT_TRUE(BpIconSize(icon, &cx, &cy));
        EXPECT_EQ(cx, 48);
        EXPECT_EQ(cy, 48);
        EXPECT_EQ(BpIconLiveCount(), icons + 1);
        DestroyIcon(icon);

        // The pages hold the object past the host's release; their release lets it go.
        EXPECT_EQ(ui->Release(), 1u);
        EXPECT_EQ(LockCount(), 1);
        for (HPROPSHEETPAGE p : added) DestroyPropertySheetPage(p);
        added.clear();
        EXPECT_EQ(LockCount(), 0);
        EXPECT_EQ(CurrentWiaDriver(), nullptr);
        EXPECT_EQ(CurrentDriver(), nullptr);
    }
    ReleaseActivationContext();
    EXPECT_EQ(BpActCtxLiveCount(), 0);

    ModuleDetach();
    FreeLibrary(library);
    unsetenv("TESTPUB_HTTP_PORT");
}

TEST(WiaRoot, DescriptionAndDeviceSettings) {
    Machine m("scanui-root", {{"0001", "Orvel Copperline/Pro WIA Scanner", "W", "127.0.0.144"},
                              {"0002", "Orvel Lantor 7740MFP WIA", "L"}});
    // carol's account is one of the computer's own; 0002 drops templates at shutdown.
    std::ofstream(m.dir / "accounts", std::ios::app) << "account S-1-5-21-7-8-9-1004 carol OrvelPC S-1-5-32-545\n";
    ASSERT_EQ(BpLoadAccounts((m.dir / "accounts").c_str()), ERROR_SUCCESS);
    const fs::path hive = m.root / "Windows/System32/config/SOFTWARE";
    std::string h = text_of(hive);
    const size_t data_0002 = h.find("\"PlugInPath\"", h.find("0002\\\\DeviceData"));
    ASSERT_NE(data_0002, std::string::npos);
    h.insert(h.find('\n', data_0002) + 1, "\"DeleteTemplates\" = dword:1\n");
    std::ofstream(hive) << h;

    // Reads need no open private properties. The domain-user flag is the device's (set by
    // its publisher) or, without it, whether the caller's account is the computer's own.
    struct Read {
        const char16_t* device;
        const char16_t* caller;
        std::vector<std::string> expect;
    };
    const Read reads[] = {
        {u"0001",
         kAliceW,
         {"Orvel Copperline/Pro WIA Scanner", "127.0.0.144", "Software\\Orvel\\Scan\\0001", "1", "0"}},
        {u"0002", kAliceW, {"Orvel Lantor 7740MFP WIA", "", "Software\\Orvel\\Scan\\0002", "0", "1"}},
        {u"0002", u"S-1-5-21-7-8-9-1004", {"Orvel Lantor 7740MFP WIA", "", "Software\\Orvel\\Scan\\0002", "1", "1"}},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(utf8(r.device) + " " + utf8(r.caller));
        ASSERT_TRUE(BpSetThreadIdentity(r.caller));
        RootFaces root(r.device);
        EXPECT_EQ(device_answers(root.storage), r.expect);
    }
    ASSERT_TRUE(BpSetThreadIdentity(kAliceW));


    // The host-name write goes to devlink, which re-targets the device after asking it;
    // a write that would move the per-user key, carries the flag alone or an empty host
    // is refused before anything is sent.
    testsupport::DevSim sim(m.dir, "127.0.0.145", device_profile(), 120);
    ASSERT_TRUE(sim.running());
    setenv("BRISKPLAT_SNMP_PORT", std::to_string(sim.port()).c_str(), 1);
    const std::u16string key = u"Software\\Orvel\\Scan\\0001";
    struct Write {
        const char* what;
        const char16_t* caller;
        std::vector<std::pair<uint32_t, std::u16string>> texts;
        std::vector<uint32_t> numbers;
        HRESULT expect;
    };
    const Write writes[] = {
        {"the flag without a host", u"S-1-5-21-7-8-9-500", {}, {38935}, E_INVALIDARG},
        {"an empty host", u"S-1-5-21-7-8-9-500", {{38915, u""}}, {}, E_INVALIDARG},
        {"template values beside a host", u"S-1-5-21-7-8-9-500", {{38915, u"127.0.0.145"}}, {4103}, E_INVALIDARG},
        {"another per-user key", u"S-1-5-21-7-8-9-500", {{38915, u"127.0.0.145"}, {38956, u"Software\\Else"}}, {},
         E_INVALIDARG},
        {"no administrator", kAliceW, {{38915, u"127.0.0.145"}, {38956, key}}, {38935}, E_ACCESSDENIED},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.what);
        ASSERT_TRUE(BpSetThreadIdentity(w.caller));
        RootFaces root(u"0001");
        EXPECT_EQ(root.Write(w.texts, w.numbers), w.expect);
    }
    EXPECT_TRUE(sim.requests().empty());
    EXPECT_EQ(text_of(hive).find("127.0.0.145"), std::string::npos);
    {
        ASSERT_TRUE(BpSetThreadIdentity(u"S-1-5-21-7-8-9-500"));
        RootFaces root(u"0001");
        // The key as read, in another case, is the same key.
        EXPECT_EQ(root.Write({{38915, u"127.0.0.145"}, {38956, u"SOFTWARE\\Orvel\\Scan\\0001"}}, {38935}), S_OK);
        EXPECT_FALSE(sim.requests().empty());
        EXPECT_NE(text_of(hive).find("\"HostName\" = \"127.0.0.145\""), std::string::npos) << text_of(hive);
        EXPECT_EQ(device_answers(root.storage)[1], "127.0.0.145");
    }
    ASSERT_TRUE(BpSetThreadIdentity(kAliceW));
    unsetenv("BRISKPLAT_SNMP_PORT");

    // The template list is the device's default template as the still-image escape gives
    // it: the chosen entries' values, its name, and the valid values of the six entries
    // (those of the device now identified).
    {
        const uint32_t ids[15] = {4103,  38933, 6147,  38920, 38917, 38918, 38949, 38953,
                                  38951, 38957, 38958, 38959, 38960, 38961, 38962};
        const uint32_t listed[6] = {4103, 38933, 6147, 38920, 38917, 38918};
        IStillImage* sti = nullptr;
        ASSERT_EQ(StiCreateInstanceW(nullptr, STI_VERSION, &sti, nullptr), S_OK);
        IStiDevice* device = nullptr;
        ASSERT_EQ(sti->lpVtbl->CreateDevice(sti, u"0001", STI_DEVICE_CREATE_STATUS, &device, nullptr), S_OK);
        ASSERT_EQ(device->lpVtbl->LockDevice(device, 2000), S_OK);
        TicketInfo* ticket = nullptr;
        DWORD returned = 0;
        ASSERT_EQ(device->lpVtbl->Escape(device, ETD_GET_DEFAULT_TEMPLATE, nullptr, 0, &ticket, 4, &returned), S_OK);
        auto prop = [&](uint32_t id) -> const DeviceProperty* {
            for (uint32_t i = 0; i < ticket->lNumProps; ++i)
                if (ticket->pProps[i].dwPropID == id) return &ticket->pProps[i];
            return nullptr;
        };
        std::vector<std::string> expect;
        for (int i = 0; i < 8; ++i) {
            const DeviceProperty* p = prop(ids[i]);
            ASSERT_NE(p, nullptr) << ids[i];
            expect.push_back(std::to_string(p->pvCurrentValue.u.lVal));
        }
        expect.push_back(utf8(ticket->bstrTicketName));
        for (uint32_t id : listed) {
            const DeviceProperty* p = prop(id);
            ASSERT_GT(p->wpi.ValidVal.List.cNumList, 0) << id;
            std::string list;
            for (int32_t k = 0; k < p->wpi.ValidVal.List.cNumList; ++k)
                list += std::to_string(p->wpi.ValidVal.List.pList[k]) + ",";
            expect.push_back(list);
        }
        returned = ETE_ORV_TICKETINFO;
        EXPECT_EQ(device->lpVtbl->Escape(device, ETD_FREE_MEMPTR, ticket, 24, nullptr, 0, &returned), S_OK);
        device->lpVtbl->UnLockDevice(device);
        device->lpVtbl->Release(device);
        sti->lpVtbl->Release(sti);

        RootFaces root(u"0001");
        PROPSPEC specs[15];
        PROPVARIANT values[15] = {};
        for (int i = 0; i < 15; ++i) specs[i] = {PRSPEC_PROPID, ids[i]};
        ASSERT_EQ(root.storage->lpVtbl->ReadMultiple(root.storage, 15, specs, values), S_OK);
        std::vector<std::string> got;
        for (auto& v : values) {
            std::string text = "-";
            if (v.vt == VT_I4) text = std::to_string(v.u.lVal);
            if (v.vt == VT_BSTR) text = utf8(v.u.bstrVal);
            if (v.vt == (VT_VECTOR | VT_I4)) {
                text.clear();
                const auto* elements = static_cast<const int32_t*>(v.u.ca.pElems);
                for (uint32_t k = 0; k < v.u.ca.cElems; ++k) text += std::to_string(elements[k]) + ",";
            }
            got.push_back(text);
            BpPropVariantClear(&v);
        }
        EXPECT_EQ(got, expect);
    }
}

// wiaprops: the WIA shell's steps against libdevpanel.so in a process of its own.
TEST(WiaProps, ShellStepsThroughTheLibrary) {
    Machine m("scanui-wiaprops", {{"0001", "Orvel Copperline/Pro WIA Scanner", "W", "127.0.0.143"},
                                  {"abc", "Orvel Copperline/Pro WIA Scanner", "X", "127.0.0.143"},
                                  {"0002", "Orvel Lantor 7610_7630 WIA", "L", "127.0.0.143"}});
    std::ofstream(m.machine_file, std::ios::app) << "accounts " << (m.dir / "accounts").string() << "\nuser " << kAlice
                                                 << "\n";
    struct Case {
        const char* what;
        std::string args;
        std::string expect;  // the lines after "class" and "create"
    };
    const Case cases[] = {
        {"a device the panel has no pages for: none, and no icon after",
         "names:0002 icon:32 pages icon:32 replace dialog logo",
         "initialize 0x00000000\nicon 0x80004001 0x0\npages 0x80004005 count=0\nicon 0x80004001 0x0\n"
         "replace 0x80004001\ndialog 0x80004001\nlogo 0x80004001\n"},
        {"a name taken whole", "names:abc", "initialize 0x00000000\n"},
        {"two names", "'names:0001|abc'", "initialize 0x80004005\n"},
        {"two pieces", "names:0001::Root", "initialize 0x80004005\n"},
        {"no closing empty text", "cut:0001", "initialize 0x80004005\n"},
        {"no such format", "none", "initialize 0x80004005\n"},
        {"the device's root item", "item:0001", "initialize 0x00000000\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        EXPECT_EQ(testsupport::run("BRISKPLAT_MACHINE='" + m.machine_file.string() + "' '" WIAPROPS_PATH "' '" +
                                       std::string(DEVPANEL_LIBRARY_PATH) +
                                       "' '{92423BDC-497B-4A85-9AC2-37E557629306}' " + c.args,
                                   &out),
                  0);
        EXPECT_EQ(out, "class 0x00000000\ncreate 0x00000000\n" + c.expect + "end 0x00000000\n");
    }
    std::string out;
    testsupport::run("BRISKPLAT_MACHINE='" + m.machine_file.string() + "' '" WIAPROPS_PATH "' '" +
                         std::string(DEVPANEL_LIBRARY_PATH) + "' '{F9E177FC-70E8-4A85-B894-2F9100D1BDB5}' names:0001",
                     &out);
    EXPECT_EQ(out, "class 0x80040111\n");

    // Through the WIA service with devlink and devsim behind: one name gives the root, the
    // pages are those the WIA driver gets in process, the new user's first template is
    // written through the root and reaches the device's store, and the icon comes at the
    // asked size once pages were added.
    testsupport::DevSim sim(m.dir, "127.0.0.143", kSnmp, 120, true);
    ASSERT_TRUE(sim.running());
    m.clear_journal();
    out.clear();
    ASSERT_EQ(testsupport::run("TESTPUB_HTTP_PORT=" + std::to_string(sim.http_port()) + " BRISKPLAT_MACHINE='" +
                                   m.machine_file.string() + "' '" WIAPROPS_PATH "' '" +
                                   std::string(DEVPANEL_LIBRARY_PATH) +
                                   "' '{92423BDC-497B-4A85-9AC2-37E557629306}' "
                                   "names:0001 icon:32 pages icon:48 icon:16",
                               &out),
              0);
    EXPECT_EQ(out, "class 0x00000000\ncreate 0x00000000\ninitialize 0x00000000\nicon 0x80004001 0x0\n"
                   "pages 0x00000000 count=3 118:Scan Options 117:User Settings 109:About\n"
                   "icon 0x00000000 48x48\nicon 0x00000000 16x16\nend 0x00000000\n");
    EXPECT_TRUE(fs::exists(sim.store() / "alice_ORVELPC_WIA.qtp"));
    const auto journal = m.journal();
    EXPECT_NE(std::find(journal.begin(), journal.end(), "wia write 38951 hr=0x00000000"), journal.end());
}
