// The COM server of libdevpanel.so: its registration through regsvr (a process of its own,
// as the administrator), judged in the saved hive by tests/support/hive.py against the keys
// typed here; the class object, the lock count and aggregation through the library loaded
// by path, as the COM run time loads it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "bpcom.h"
#include "machine.h"

using namespace clienttest;

namespace {

constexpr char kAdmin[] = "S-1-5-21-7-8-9-500";
const CLSID kClass = {0x92423BDC, 0x497B, 0x4A85, {0x9A, 0xC2, 0x37, 0xE5, 0x57, 0x62, 0x93, 0x06}};
// The identifier the server's class table once answered in place of the registered one.
const CLSID kOtherClass = {0xF9E177FC, 0x70E8, 0x4A85, {0xB8, 0x94, 0x2F, 0x91, 0x00, 0xD1, 0xBD, 0xB5}};

constexpr char kOrvClassKey[] = "SOFTWARE\\Classes\\CLSID\\{92423BDC-497B-4A85-9AC2-37E557629306}";
constexpr char kOthers[] = "SOFTWARE\\Classes\\CLSID\\{0B0B0B0B-0000-0000-0000-000000000001}";

// "key|value name|text" for every value under SOFTWARE\Classes, sorted, as hive.py reads
// the saved file.
std::vector<std::string> classes(const Machine& m) {
    const fs::path script = m.dir / "classes.py";
    std::ofstream(script) << R"(import json, subprocess, sys
keys = json.loads(subprocess.check_output([sys.executable, sys.argv[1], sys.argv[2]]))
for key in sorted(keys):
    if key.lower().startswith("software\\classes"):
        for name, kind, data in keys[key]:
            text = bytes.fromhex(data).decode("utf-16-le").rstrip("\0") if kind == 1 else data
            print(key + "|" + name + "|" + text)
)";
    std::string out;
    EXPECT_EQ(testsupport::run("python3 '" + script.string() + "' '" +
                                   (testsupport::source_dir() / "tests/support/hive.py").string() + "' '" +
                                   (m.root / "Windows/System32/config/SOFTWARE").string() + "'",
                               &out),
              0);
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(out.substr(at, nl - at));
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The keys the registration script of the component writes, with the library's path.
std::vector<std::string> script_keys(const std::string& library) {
    const std::string c = kOrvClassKey;
    std::vector<std::string> rows = {
        "SOFTWARE\\Classes\\Qscanui.OrvScanUi.1||OrvScanUi Class",
        "SOFTWARE\\Classes\\Qscanui.OrvScanUi.1\\CLSID||{92423BDC-497B-4A85-9AC2-37E557629306}",
        "SOFTWARE\\Classes\\Qscanui.OrvScanUi||OrvScanUi Class",
        "SOFTWARE\\Classes\\Qscanui.OrvScanUi\\CLSID||{92423BDC-497B-4A85-9AC2-37E557629306}",
        "SOFTWARE\\Classes\\Qscanui.OrvScanUi\\CurVer||Qscanui.OrvScanUi.1",
        c + "||OrvScanUi Class",
        c + "\\ProgID||Qscanui.OrvScanUi.1",
        c + "\\VersionIndependentProgID||Qscanui.OrvScanUi",
        c + "\\InprocServer32||" + library,
        c + "\\InprocServer32|ThreadingModel|Apartment",
        c + "\\TypeLib||{65BA74AC-BBC9-4602-8AC5-5D6D7880847E}",
    };
    return rows;
}

std::string regsvr(const Machine& m, const std::string& args, int* status) {
    std::string out;
    *status = testsupport::run("BRISKPLAT_MACHINE='" + m.machine_file.string() + "' '" REGSVR_PATH "' " + args, &out);
    return out;
}

void append_hive(const Machine& m, const std::string& text) {
    std::ofstream(m.root / "Windows/System32/config/SOFTWARE", std::ios::app) << text;
}

std::vector<std::string> with(std::vector<std::string> rows, const std::vector<std::string>& more) {
    rows.insert(rows.end(), more.begin(), more.end());
    std::sort(rows.begin(), rows.end());
    return rows;
}

}  // namespace

TEST(ComRegistration, ScriptKeysOneClassAndRemoval) {
    Machine m("com-registration", {});
    std::ofstream(m.machine_file, std::ios::app) << "accounts " << (m.dir / "accounts").string() << "\nuser " << kAdmin
                                                 << "\n";
    append_hive(m, std::string("[") + escaped(kOthers) + "]\n\"\" = \"Other Class\"\n");
    const std::string library = backslashes(DEVPANEL_LIBRARY_PATH);
    const std::vector<std::string> others = {std::string(kOthers) + "||Other Class"};

    // The keys are written, then the missing type library is the result.
    int status = 0;
    EXPECT_EQ(regsvr(m, "'" DEVPANEL_LIBRARY_PATH "'", &status), "DllRegisterServer 0x80029C4A\n");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(classes(m), with(script_keys(library), others));

    // The registered class is the one the server makes.
    ASSERT_EQ(BpRegReloadMachineHive(), ERROR_SUCCESS);
    IUnknown* object = nullptr;
    ASSERT_EQ(CoCreateInstance(&kClass, nullptr, CLSCTX_INPROC_SERVER, &IID_IShellExtInit, reinterpret_cast<void**>(&object)),
              S_OK);
    object->lpVtbl->Release(object);
    EXPECT_EQ(CoCreateInstance(&kOtherClass, nullptr, CLSCTX_INPROC_SERVER, &IID_IUnknown,
                               reinterpret_cast<void**>(&object)),
              REGDB_E_CLASSNOTREG);

    // Registering again replaces the class key whole: a key another program added goes.
    append_hive(m, "[" + escaped(std::string(kOrvClassKey) + "\\Extra") + "]\n\"x\" = \"y\"\n");
    EXPECT_EQ(regsvr(m, "'" DEVPANEL_LIBRARY_PATH "'", &status), "DllRegisterServer 0x80029C4A\n");
    EXPECT_EQ(classes(m), with(script_keys(library), others));

    // Removal takes the class key whole and the program identifiers, never "CLSID".
    append_hive(m, "[" + escaped(std::string(kOrvClassKey) + "\\Extra") + "]\n\"x\" = \"y\"\n");
    EXPECT_EQ(regsvr(m, "-u '" DEVPANEL_LIBRARY_PATH "'", &status), "DllUnregisterServer 0x00000000\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(classes(m), others);

    // Removal of what is not there is no failure.
    EXPECT_EQ(regsvr(m, "-u '" DEVPANEL_LIBRARY_PATH "'", &status), "DllUnregisterServer 0x00000000\n");
}

TEST(ComRegistration, UserWithoutAdministratorRightsWritesNothing) {
    Machine m("com-registration-user", {});
    std::ofstream(m.machine_file, std::ios::app) << "accounts " << (m.dir / "accounts").string() << "\nuser " << kAlice
                                                 << "\n";
    int status = 0;
    EXPECT_EQ(regsvr(m, "'" DEVPANEL_LIBRARY_PATH "'", &status), "DllRegisterServer 0x80070005\n");
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(classes(m).empty());
}

namespace {

// An outer object that aggregates the class: it counts its own references and hands out
// the inner object's interfaces.
struct Outer {
    IUnknown iface;
    ULONG references = 1;
    int queries = 0;
    IUnknown* inner = nullptr;
};
Outer* outer_of(IUnknown* self) { return reinterpret_cast<Outer*>(self); }
HRESULT outer_query(IUnknown* self, REFIID iid, void** out) {
    Outer* o = outer_of(self);
    ++o->queries;
    if (IsEqualGUID(iid, &IID_IUnknown)) {
        *out = self;
        ++o->references;
        return S_OK;
    }
    return o->inner->lpVtbl->QueryInterface(o->inner, iid, out);
}
ULONG outer_add_ref(IUnknown* self) { return ++outer_of(self)->references; }
ULONG outer_release(IUnknown* self) { return --outer_of(self)->references; }
const IUnknownVtbl outer_table = {outer_query, outer_add_ref, outer_release};

struct Library {
    HMODULE module = LoadLibraryW(wide(DEVPANEL_LIBRARY_PATH).c_str());
    ~Library() { FreeLibrary(module); }
    template <class F>
    F get(const char* name) const {
        return reinterpret_cast<F>(GetProcAddress(module, name));
    }
};

}  // namespace

TEST(ComServer, ClassObjectLockCountAndAggregation) {
    Machine m("com-server", {});
    Library lib;
    ASSERT_NE(lib.module, nullptr);
    auto get_class = lib.get<LPFNGETCLASSOBJECT>("DllGetClassObject");
    auto can_unload = lib.get<LPFNCANUNLOADNOW>("DllCanUnloadNow");
    ASSERT_NE(get_class, nullptr);
    ASSERT_NE(can_unload, nullptr);

    void* out = &out;
    EXPECT_EQ(get_class(&kOtherClass, &IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(get_class(&kClass, &IID_IClassFactory, nullptr), E_POINTER);
    EXPECT_EQ(get_class(&kClass, &IID_IShellExtInit, &out), E_NOINTERFACE);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(get_class(&kClass, &IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    IClassFactory* again = nullptr;
    ASSERT_EQ(get_class(&kClass, &IID_IClassFactory, reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_EQ(again, factory);  // one cached class object
    again->lpVtbl->Release(again);

    // The lock count follows the live objects.
    EXPECT_EQ(can_unload(), S_OK);
    IShellExtInit* init = nullptr;
    ASSERT_EQ(factory->lpVtbl->CreateInstance(factory, nullptr, &IID_IShellExtInit, reinterpret_cast<void**>(&init)),
              S_OK);
    EXPECT_EQ(can_unload(), S_FALSE);
    IWiaUIExtension* wia = nullptr;
    ASSERT_EQ(init->lpVtbl->QueryInterface(init, &IID_IWiaUIExtension, reinterpret_cast<void**>(&wia)), S_OK);
    EXPECT_EQ(init->lpVtbl->QueryInterface(init, &IID_IClassFactory, &out), E_NOINTERFACE);
    EXPECT_EQ(init->lpVtbl->Release(init), 1u);
    EXPECT_EQ(can_unload(), S_FALSE);
    EXPECT_EQ(wia->lpVtbl->Release(wia), 0u);
    EXPECT_EQ(can_unload(), S_OK);
    // A refused interface leaves no object behind.
    EXPECT_EQ(factory->lpVtbl->CreateInstance(factory, nullptr, &IID_IClassFactory, &out), E_NOINTERFACE);
    EXPECT_EQ(can_unload(), S_OK);
    EXPECT_EQ(factory->lpVtbl->LockServer(factory, 1), S_OK);
    EXPECT_EQ(can_unload(), S_FALSE);
    EXPECT_EQ(factory->lpVtbl->LockServer(factory, 0), S_OK);
    EXPECT_EQ(can_unload(), S_OK);

    // Aggregated: only the inner IUnknown is handed out, and the interfaces' counts and
    // queries are the outer object's.
    Outer outer;
    outer.iface.lpVtbl = &outer_table;
    EXPECT_EQ(factory->lpVtbl->CreateInstance(factory, &outer.iface, &IID_IShellExtInit, &out), CLASS_E_NOAGGREGATION);
    ASSERT_EQ(factory->lpVtbl->CreateInstance(factory, &outer.iface, &IID_IUnknown, reinterpret_cast<void**>(&outer.inner)),
              S_OK);
    EXPECT_EQ(outer.references, 1u);
    IShellPropSheetExt* sheet = nullptr;
    ASSERT_EQ(outer.inner->lpVtbl->QueryInterface(outer.inner, &IID_IShellPropSheetExt, reinterpret_cast<void**>(&sheet)),
              S_OK);
    EXPECT_EQ(outer.references, 2u);  // the interface's reference is the outer object's
    sheet->lpVtbl->AddRef(sheet);
    EXPECT_EQ(outer.references, 3u);
    IUnknown* through = nullptr;
    EXPECT_EQ(sheet->lpVtbl->QueryInterface(sheet, &IID_IUnknown, reinterpret_cast<void**>(&through)), S_OK);
    EXPECT_EQ(through, &outer.iface);
    EXPECT_EQ(outer.queries, 1);
    EXPECT_EQ(outer.references, 4u);
    sheet->lpVtbl->Release(sheet);
    sheet->lpVtbl->Release(sheet);
    through->lpVtbl->Release(through);
    EXPECT_EQ(outer.references, 1u);
    EXPECT_EQ(can_unload(), S_FALSE);
    EXPECT_EQ(outer.inner->lpVtbl->Release(outer.inner), 0u);
    EXPECT_EQ(can_unload(), S_OK);
    factory->lpVtbl->Release(factory);
}
