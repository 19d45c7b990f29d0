// The driver family: the process's driver slot; the TWAIN driver over the still-image
// client, devlink and devsim's template store; the WIA driver over the WIA core's root
// item, seen through a recording pass-through root that shows what the driver writes and
// lets a test change what the device answers (a short opening escape, a long text).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "devsim.h"
#include "driver.h"
#include "machine.h"

using namespace clienttest;
using namespace devpanel;

namespace {

// The tests drive a driver object and check it by its return codes, by the files that appear in
// the simulated device's store and, for WIA, by what a Recorder collected. A recording root wraps
// the real one, and the storage and extras it hands out share its Recorder, so one object sees
// both the escapes and the writes. The wrappers forward to the real interfaces, which is why the
// device still acts on what is recorded. The current driver is process-wide state, so each test
// clears what it set before it ends.
struct HostInfo {
    IStillImage* sti = nullptr;
    STI_DEVICE_INFORMATIONW* info = nullptr;
    // The name has to be a device of a Machine that is already alive. The checks are EXPECT
    // because gtest's ASSERT cannot return from a constructor.
    explicit HostInfo(const WCHAR* name) {
        EXPECT_EQ(StiCreateInstanceW(nullptr, STI_VERSION, &sti, nullptr), S_OK);
        EXPECT_EQ(sti->lpVtbl->GetDeviceInfo(sti, name, reinterpret_cast<void**>(&info)), S_OK);
    }
    // The information block belongs to the caller of GetDeviceInfo and is freed apart from the
    // interface.
    ~HostInfo() {
        LocalFree(info);
        sti->lpVtbl->Release(sti);
    }
};

ORV_TEMPLATE record(const char16_t* name, intptr_t original_type) {
    ORV_TEMPLATE t{};
    // The slots line up with the first six entries of template_write: 3 goes out as 4103, 2 as
    // 38933, 1 as 6147, then the original type as 38920, 10 as 38917 and 1 as 38918.
    const intptr_t v[6] = {3, 2, 1, original_type, 10, 1};
    for (int i = 0; i < 6; ++i) t.props[i].value = v[i];
    BpWcsCopy(t.name, 260, name);
    return t;
}

// A root item that hands out pass-throughs of the real root's storage and extras and
// records the escapes and each write ("id:vt=value" entries).
struct Recorder {
    // Codes in call order, noted before forwarding, so an escape the device refuses is listed too.
    std::vector<DWORD> escapes;
    // One inner list for each WriteMultiple call: the outer size counts calls, the inner order is
    // the order of the properties.
    std::vector<std::vector<std::string>> writes;
    bool zero_actual = false;           // the opening escape reports no returned size
    std::u16string long_host;           // read back as 38915 when set
    std::vector<int32_t> resolutions;   // read back as 38959 when set
};

// The table pointer must stay the first member, since callers reach the functions through it and
// the casts below rely on that layout. The wrapper owns its reference to real but only borrows
// rec, which must outlive it.
struct RecStorage {
    const IWiaPropertyStorageVtbl* lpVtbl;
    IWiaPropertyStorage* real;
    Recorder* rec;
};
struct RecExtras {
    const IWiaItemExtrasVtbl* lpVtbl;
    IWiaItemExtras* real;
    Recorder* rec;
};
struct RecRoot {
    const IWiaItemVtbl* lpVtbl;
    IWiaItem* real;
    Recorder* rec;
};

// There is no reference count: the first release destroys the wrapper and gives back the real
// reference, so each wrapper must be released exactly once.
uint32_t storage_release(IWiaPropertyStorage* self) {
    auto* s = reinterpret_cast<RecStorage*>(self);
    s->real->lpVtbl->Release(s->real);
    delete s;
    return 0;
}
// Records the whole call as one entry of writes, then forwards it unchanged and returns the real
// result.
HRESULT storage_write(IWiaPropertyStorage* self, uint32_t count, const PROPSPEC* specs, const PROPVARIANT* values,
                      uint32_t first) {
    auto* s = reinterpret_cast<RecStorage*>(self);
    std::vector<std::string> w;
    for (uint32_t i = 0; i < count; ++i) {
        std::string e = std::to_string(specs[i].propid) + ":" + std::to_string(values[i].vt) + "=";
        // Everything but a BSTR is read as a 32-bit number. A VT_I4 of 3 for 4103 becomes
        // "4103:3=3", and a text for 38951 becomes "38951:8=" and the text.
        e += values[i].vt == VT_BSTR ? utf8(values[i].u.bstrVal) : std::to_string(values[i].u.lVal);
        w.push_back(e);
    }
    s->rec->writes.push_back(w);
    return s->real->lpVtbl->WriteMultiple(s->real, count, specs, values, first);
}
// Lets the real storage answer first, then replaces single values the test has set; with long_host
// and resolutions empty the real answer passes through untouched.
HRESULT storage_read(IWiaPropertyStorage* self, uint32_t count, const PROPSPEC* specs, PROPVARIANT* values) {
    auto* s = reinterpret_cast<RecStorage*>(self);
    HRESULT hr = s->real->lpVtbl->ReadMultiple(s->real, count, specs, values);
    for (uint32_t i = 0; i < count; ++i) {
        if (specs[i].propid == 38915 && !s->rec->long_host.empty()) {
            // The real value may own memory, so it is cleared before being overwritten.
            BpPropVariantClear(&values[i]);
            values[i].vt = VT_BSTR;
            // The reader owns and clears what it gets, so it needs a string of its own, not a
            // pointer into the Recorder.
            values[i].u.bstrVal = SysAllocString(s->rec->long_host.c_str());
            hr = S_OK;
        } else if (specs[i].propid == 38959 && !s->rec->resolutions.empty()) {
            BpPropVariantClear(&values[i]);
            // Four bytes an element: the four resolutions used below take 16 bytes.
            const size_t bytes = s->rec->resolutions.size() * 4;
            values[i].vt = VT_VECTOR | VT_I4;
            values[i].u.ca.cElems = uint32_t(s->rec->resolutions.size());
            values[i].u.ca.pElems = GlobalAlloc(GPTR, bytes);
            std::memcpy(values[i].u.ca.pElems, s->rec->resolutions.data(), bytes);
            hr = S_OK;
        }
    }
    return hr;
}
const IWiaPropertyStorageVtbl rec_storage_table = {storage_release, storage_write, storage_read};

uint32_t extras_release(IWiaItemExtras* self) {
    auto* x = reinterpret_cast<RecExtras*>(self);
    x->real->lpVtbl->Release(x->real);
    delete x;
    return 0;
}
HRESULT extras_escape(IWiaItemExtras* self, DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
                      DWORD* returned) {
    auto* x = reinterpret_cast<RecExtras*>(self);
    x->rec->escapes.push_back(code);
    const HRESULT hr = x->real->lpVtbl->Escape(x->real, code, in, in_size, out, out_size, returned);
    // The real escape has already run, so the device did open the frame; only the reported size is
    // changed, while the result code and output buffer stay as they were.
    if (code == 1 && x->rec->zero_actual && returned != nullptr) *returned = 0;
    return hr;
}
const IWiaItemExtrasVtbl rec_extras_table = {extras_release, extras_escape};

uint32_t root_release(IWiaItem* self) {
    auto* r = reinterpret_cast<RecRoot*>(self);
    r->real->lpVtbl->Release(r->real);
    delete r;
    return 0;
}
// Wraps whatever the real root returns. Any identifier other than the property storage is taken
// for the extras, so only those two may be asked for; a failed query leaves the out pointer
// untouched.
HRESULT root_query(IWiaItem* self, REFIID iid, void** out) {
    auto* r = reinterpret_cast<RecRoot*>(self);
    void* real = nullptr;
    const HRESULT hr = r->real->lpVtbl->QueryInterface(r->real, iid, &real);
    if (FAILED(hr)) return hr;
    if (IsEqualGUID(iid, &IID_IWiaPropertyStorage))
        *out = new RecStorage{&rec_storage_table, static_cast<IWiaPropertyStorage*>(real), r->rec};
    else
        *out = new RecExtras{&rec_extras_table, static_cast<IWiaItemExtras*>(real), r->rec};
    return S_OK;
}
HRESULT root_type(IWiaItem* self, LONG* type) {
    auto* r = reinterpret_cast<RecRoot*>(self);
    return r->real->lpVtbl->GetItemType(r->real, type);
}
HRESULT root_enum(IWiaItem*, IEnumWiaItem**) { return E_NOTIMPL; }
HRESULT root_find(IWiaItem*, LONG, BSTR, IWiaItem**) { return E_NOTIMPL; }
HRESULT root_delete(IWiaItem*, LONG) { return E_INVALIDARG; }
const IWiaItemVtbl rec_root_table = {root_release, root_query, root_type, root_enum, root_find, root_delete};

// Opens the device through a manager and wraps its root. The caller gets the single reference, and
// rec must outlive it.
IWiaItem* recording_root(const char16_t* device, Recorder* rec) {
    IWiaDevMgr* manager = nullptr;
    EXPECT_EQ(BpWiaCreateDevMgr(&manager), S_OK);
    IWiaItem* real = nullptr;
    BSTR id = SysAllocString(device);
    EXPECT_EQ(manager->lpVtbl->CreateDevice(manager, id, &real), S_OK);
    SysFreeString(id);
    manager->lpVtbl->Release(manager);
    // The EXPECT above does not stop the test, so a failed open returns null here instead of a
    // wrapper around nothing; the caller's check of root_item then ends the test.
    if (real == nullptr) return nullptr;
    return reinterpret_cast<IWiaItem*>(new RecRoot{&rec_root_table, real, rec});
}

// Compared whole, order included. Type 3 is VT_I4 and 8 is VT_BSTR.
const std::vector<std::string> template_write = {
    "4103:3=3", "38933:3=2", "6147:3=1", "38920:3=0", "38917:3=10", "38918:3=1", "38949:3=0", "38953:3=0",
    "38951:8=alice_OrvelPC_WIA"};

}  // namespace

// The order matters: the null results must be checked while the slot is empty, because once a
// driver exists it is returned for either type.
TEST(DriverSlot, OneDriverAProcess) {
    Machine m("driver-slot", {});
    EXPECT_EQ(CreateDriverObj(1), nullptr);  // no WIA object
    EXPECT_EQ(CurrentDriver(), nullptr);
    EXPECT_EQ(CreateDriverObj(2), nullptr);
    COrvDriver* twain = CreateDriverObj(0);
    ASSERT_NE(twain, nullptr);
    EXPECT_NE(dynamic_cast<COrvTwainDriver*>(twain), nullptr);
    EXPECT_EQ(CreateDriverObj(1), twain);  // the process's driver, whatever the type
    // Every operation but InitDriver needs the still-image client, which none made yet.
    EXPECT_EQ(twain->SetTemplate(ORV_TEMPLATE{}), E_FAIL);
    EXPECT_EQ(twain->InitDriver(nullptr), E_FAIL);
    EXPECT_EQ(twain->SetResourceInstance(nullptr), S_OK);
    DropDriver();
    EXPECT_EQ(CurrentDriver(), nullptr);

    COrvWiaDriver wia;
    EXPECT_EQ(wia.SetResourceInstance(nullptr), E_FAIL);  // not the current WIA object
    EXPECT_EQ(wia.ReleaseInterfaces(), E_FAIL);
    SetCurrentWiaDriver(&wia);
    // The slot is empty again after DropDriver, so this call picks up the current WIA object, and
    // type 0 then gets the same one.
    EXPECT_EQ(CreateDriverObj(1), &wia);
    EXPECT_EQ(CreateDriverObj(0), &wia);
    EXPECT_EQ(wia.InitDriver(nullptr), E_NOTIMPL);
    EXPECT_EQ(wia.SetTemplate(ORV_TEMPLATE{}), E_FAIL);  // no root item
    DropDriver();
    EXPECT_EQ(CurrentWiaDriver(), &wia);  // the WIA driver lives with its object
    // The object is local, so the process-wide pointer must be cleared before it goes out of
    // scope.
    SetCurrentWiaDriver(nullptr);
}

TEST(TwainDriver, TemplatesThroughTheStillImageClient) {
    Machine m("driver-twain", {{"0001", "Orvel Copperline/Pro TWAIN Scanner", "Scanner P", "127.0.0.121"}});
    testsupport::DevSim sim(m.dir, "127.0.0.121", "1.3.6.1.2.1.1.2.0 = OID: 1.3.6.1.4.1.59999.1\n", 120, true);
    ASSERT_TRUE(sim.running());
    // The simulator's port is known only once it runs, so it is passed on before the driver first
    // talks to the device.
    setenv("TESTPUB_HTTP_PORT", std::to_string(sim.http_port()).c_str(), 1);
    {
        HostInfo host(u"0001");
        COrvDriver* d = CreateDriverObj(0);
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(d->InitDriver(host.info), S_OK);
        // The value 1 is S_FALSE, a success code, so a caller testing with SUCCEEDED treats a
        // second call as fine.
        EXPECT_EQ(d->InitDriver(host.info), 1);  // the service is open already
        EXPECT_EQ(d->GetDeviceProps(nullptr), E_INVALIDARG);
        EXPECT_EQ(d->GetDefaultTemplate(nullptr), E_INVALIDARG);
        ORV_DEV_PROPS props{};
        ASSERT_EQ(d->GetDeviceProps(&props), S_OK);
        EXPECT_EQ(utf8(props.host), "127.0.0.121");
        EXPECT_EQ(utf8(props.user_key), "Software\\Orvel\\Scan\\0001");
        ORV_TEMPLATE t{};
        ASSERT_EQ(d->GetDefaultTemplate(&t), S_OK);
        for (int i = 0; i < 6; ++i) EXPECT_NE(t.props[i].list, nullptr) << i;
        BpWcsCopy(t.name, 260, u"alice_OrvelPC_TWAIN");
        ASSERT_EQ(d->SetTemplate(t), S_OK);
        EXPECT_TRUE(fs::exists(sim.store() / "alice_OrvelPC_TWAIN.qtp"));
        ASSERT_EQ(d->DeleteTemplate(u"alice_OrvelPC_TWAIN"), S_OK);
        EXPECT_FALSE(fs::exists(sim.store() / "alice_OrvelPC_TWAIN.qtp"));
        EXPECT_EQ(d->InitNewDevice(), S_OK);
        EXPECT_EQ(d->ReleaseInterfaces(), S_OK);
        DropDriver();  // the TWAIN driver and its client go
        EXPECT_EQ(sticlient::devpanel::CSTIScanner::Instance(false), nullptr);
    }
    unsetenv("TESTPUB_HTTP_PORT");
}

TEST(WiaDriver, WritesInsideTheFrame) {
    Machine m("driver-wia", {{"0001", "Orvel Lantor 7740MFP WIA", "Scanner W", "127.0.0.122"}});
    testsupport::DevSim sim(m.dir, "127.0.0.122", "1.3.6.1.2.1.1.2.0 = OID: 1.3.6.1.4.1.59999.1\n", 120, true);
    ASSERT_TRUE(sim.running());
    setenv("TESTPUB_HTTP_PORT", std::to_string(sim.http_port()).c_str(), 1);
    {
        // Declared before the driver so that it is destroyed after it; the wrappers the driver
        // holds write into it.
        Recorder rec;
        COrvWiaDriver wia;
        SetCurrentWiaDriver(&wia);
        // The driver takes over the reference: the test keeps no pointer and releases nothing
        // itself.
        wia.SetRootItem(recording_root(u"0001", &rec));
        ASSERT_NE(wia.root_item(), nullptr);

        // The template: nine entries in one write between escapes 1 and 2, original type 0,
        // never the valid-value lists; the device publishes it.
        ASSERT_EQ(wia.SetTemplate(record(u"alice_OrvelPC_WIA", 7)), S_OK);
        EXPECT_EQ(rec.escapes, (std::vector<DWORD>{1, 2}));
        ASSERT_EQ(rec.writes.size(), 1u);
        EXPECT_EQ(rec.writes[0], template_write);
        EXPECT_TRUE(fs::exists(sim.store() / "alice_OrvelPC_WIA.qtp"));
        const auto journal = m.journal();
        // The Recorder shows only what was sent; the journal shows that the write succeeded.
        EXPECT_NE(std::find(journal.begin(), journal.end(), "wia write 38951 hr=0x00000000"), journal.end());

        // Deletion names the template as text in 38954.
        rec.escapes.clear();
        rec.writes.clear();
        EXPECT_EQ(wia.DeleteTemplate(nullptr), E_INVALIDARG);
        // A null name is refused before the frame is opened, so not even escape 1 is sent.
        EXPECT_TRUE(rec.escapes.empty());
        ASSERT_EQ(wia.DeleteTemplate(u"alice_OrvelPC_WIA"), S_OK);
        EXPECT_EQ(rec.escapes, (std::vector<DWORD>{1, 2}));
        ASSERT_EQ(rec.writes.size(), 1u);
        EXPECT_EQ(rec.writes[0], std::vector<std::string>{"38954:8=alice_OrvelPC_WIA"});
        EXPECT_FALSE(fs::exists(sim.store() / "alice_OrvelPC_WIA.qtp"));

        // A read text over 255 characters keeps its first 255; vectors stay valid after.
        rec.long_host = std::u16string(300, u'h');
        rec.resolutions = {0, 1, 2, 6};
        ORV_DEV_PROPS props{};
        ASSERT_TRUE(SUCCEEDED(wia.GetDeviceProps(&props)));
        EXPECT_EQ(BpWcsLen(props.host), 255u);
        ORV_TEMPLATE t{};
        ASSERT_TRUE(SUCCEEDED(wia.GetDefaultTemplate(&t)));
        ASSERT_EQ(t.props[2].count, 4);
        // The list is read after the call has returned, so it must not point into values the
        // driver has already cleared.
        EXPECT_EQ(std::vector<int32_t>(t.props[2].list, t.props[2].list + 4), rec.resolutions);

        // Device settings: host name, key path as last read, domain-user flag; 38954 never,
        // since the device reads that identifier as the name of a template to delete.
        rec.escapes.clear();
        rec.writes.clear();
        props.domain_user = 1;
        // Set only to show that it is left out: no 38954 entry appears in the expected write.
        props.delete_templates = 1;
        // Replaces the 300-unit host read above; the key path stays as GetDeviceProps filled it
        // and comes back as 38956.
        BpWcsCopy(props.host, 260, u"127.0.0.123");
        (void)wia.SetDeviceHostName(props);
        EXPECT_EQ(rec.escapes, (std::vector<DWORD>{1, 2}));
        ASSERT_EQ(rec.writes.size(), 1u);
        EXPECT_EQ(rec.writes[0], (std::vector<std::string>{"38915:8=127.0.0.123", "38956:8=Software\\Orvel\\Scan\\0001",
                                                       "38935:3=1"}));

        // An opening escape with no returned size: the write happens, no closing escape.
        rec.escapes.clear();
        rec.writes.clear();
        rec.zero_actual = true;
        EXPECT_EQ(wia.SetTemplate(record(u"alice_OrvelPC_WIA", 0)), S_OK);
        EXPECT_EQ(rec.escapes, std::vector<DWORD>{1});
        EXPECT_EQ(rec.writes.size(), 1u);

        EXPECT_EQ(wia.ReleaseInterfaces(), S_OK);
        EXPECT_EQ(wia.root_item(), nullptr);
        EXPECT_EQ(CurrentWiaDriver(), nullptr);
        // Without a root item the driver is back to the state before SetRootItem and refuses.
        EXPECT_EQ(wia.SetTemplate(record(u"x", 0)), E_FAIL);
    }
    unsetenv("TESTPUB_HTTP_PORT");
}
