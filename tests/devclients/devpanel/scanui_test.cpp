// The WIA extension object: its initialisation from "WIAItemNames" data objects and items
// against the WIA core of a machine, the interfaces it does not implement, its icon, and
// its pages over the WIA driver with devlink and devsim behind (the core's root keeps no
// device settings or description, so a pass-through root answers those reads; every write
// reaches the real root).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cplui.h"
#include "devsim.h"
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
uint32_t typed_release(IWiaItem* self) { return uint32_t(++reinterpret_cast<TypedItem*>(self)->releases), 0u; }
HRESULT typed_query(IWiaItem*, uint32_t, void**) { return E_NOINTERFACE; }
HRESULT typed_type(IWiaItem* self, LONG* type) { return *type = reinterpret_cast<TypedItem*>(self)->type, S_OK; }
const IWiaItemVtbl typed_table = {typed_release, typed_query, typed_type, nullptr, nullptr, nullptr};

std::vector<HPROPSHEETPAGE> added;
BOOL take_page(HPROPSHEETPAGE page, LPARAM) { return added.push_back(page), 1; }

// The device's answers the WIA core's root does not give: its description and settings.
struct DescribedStorage {
    const IWiaPropertyStorageVtbl* lpVtbl;
    IWiaPropertyStorage* real;
};
struct DescribedRoot {
    const IWiaItemVtbl* lpVtbl;
    IWiaItem* real;
};
const char16_t* const kDescription = u"Orvel Copperline/Pro WIA Scanner";
uint32_t described_storage_release(IWiaPropertyStorage* self) {
    auto* s = reinterpret_cast<DescribedStorage*>(self);
    s->real->lpVtbl->Release(s->real);
    delete s;
    return 0;
}
HRESULT described_write(IWiaPropertyStorage* self, uint32_t count, const PROPSPEC* specs, const PROPVARIANT* values,
                        uint32_t first) {
    auto* s = reinterpret_cast<DescribedStorage*>(self);
    return s->real->lpVtbl->WriteMultiple(s->real, count, specs, values, first);
}
HRESULT described_read(IWiaPropertyStorage* self, uint32_t count, const PROPSPEC* specs, PROPVARIANT* values) {
    auto* s = reinterpret_cast<DescribedStorage*>(self);
    HRESULT hr = s->real->lpVtbl->ReadMultiple(s->real, count, specs, values);
    for (uint32_t i = 0; i < count; ++i) {
        const char16_t* text = specs[i].propid == 4       ? kDescription
                               : specs[i].propid == 38915 ? u"127.0.0.142"
                               : specs[i].propid == 38956 ? u"Software\\Orvel\\Scan\\0001"
                                                          : nullptr;
        if (text != nullptr) {
            values[i].vt = VT_BSTR;
            values[i].u.bstrVal = SysAllocString(text);
            hr = S_OK;
        } else if (specs[i].propid == 38935 || specs[i].propid == 38954) {
            values[i].vt = VT_I4;
            values[i].u.lVal = specs[i].propid == 38935 ? 1 : 0;
            hr = S_OK;
        }
    }
    return hr;
}
const IWiaPropertyStorageVtbl described_storage_table = {described_storage_release, described_write, described_read};
uint32_t described_release(IWiaItem* self) {
    auto* r = reinterpret_cast<DescribedRoot*>(self);
    r->real->lpVtbl->Release(r->real);
    delete r;
    return 0;
}
HRESULT described_query(IWiaItem* self, uint32_t iid, void** out) {
    auto* r = reinterpret_cast<DescribedRoot*>(self);
    const HRESULT hr = r->real->lpVtbl->QueryInterface(r->real, iid, out);
    if (SUCCEEDED(hr) && iid == BP_IID_IWiaPropertyStorage)
        *out = new DescribedStorage{&described_storage_table, static_cast<IWiaPropertyStorage*>(*out)};
    return hr;
}
HRESULT described_type(IWiaItem* self, LONG* type) {
    auto* r = reinterpret_cast<DescribedRoot*>(self);
    return r->real->lpVtbl->GetItemType(r->real, type);
}
const IWiaItemVtbl described_table = {described_release, described_query, described_type, nullptr, nullptr, nullptr};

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
    Machine m("scanui-pages", {{"0001", "Orvel Copperline/Pro WIA Scanner", "W", "127.0.0.142"}});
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

    // The WIA core's root has no device description: the panel knows no family, so no
    // pages, and the object is not current.
    {
        Object o;
        IDataObject* data = names_object(u"0001||");
        ASSERT_EQ(o.ui->Initialize(nullptr, data, nullptr), S_OK);
        data->lpVtbl->Release(data);
        EXPECT_EQ(o.ui->AddPages(take_page, 0), E_FAIL);
        EXPECT_TRUE(added.empty());
        EXPECT_EQ(CurrentWiaDriver(), nullptr);
        EXPECT_EQ(CurrentDriver(), nullptr);
    }
    EXPECT_EQ(LockCount(), 0);

    // A described device: the panel's pages with the object's driver behind them; the
    // new user's first template reaches devlink and the device's store.
    {
        auto* ui = new COrvScanUi(nullptr);
        ui->AddRef();
        IDataObject* data = BpCreateDataObject(
            0, nullptr, 0, reinterpret_cast<IWiaItem*>(new DescribedRoot{&described_table, root_of(u"0001")}));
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

// wiaprops: the WIA shell's steps against libdevpanel.so in a process of its own.
TEST(WiaProps, ShellStepsThroughTheLibrary) {
    Machine m("scanui-wiaprops", {{"0001", "Orvel Copperline/Pro WIA Scanner", "W", "127.0.0.143"},
                                  {"abc", "Orvel Copperline/Pro WIA Scanner", "X", "127.0.0.143"}});
    std::ofstream(m.machine_file, std::ios::app) << "accounts " << (m.dir / "accounts").string() << "\nuser " << kAlice
                                                 << "\n";
    struct Case {
        const char* what;
        std::string args;
        std::string expect;  // the lines after "class" and "create"
    };
    const Case cases[] = {
        {"one name gives the root; the core's root has no description, so no pages",
         "names:0001 icon:32 pages icon:32 replace dialog logo",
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
}
