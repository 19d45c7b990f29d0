// The property-sheet object over the TWAIN driver, devlink and devsim: a new user's first
// opening publishes the device default under the template-name value's own name, the
// template Applies publish before they delete (a refused publish keeps the old template
// on the device and in the store), the PIN rule of the User Settings Apply, and the
// template comparison's references.
#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "bpcontrols.h"
#include "bpui.h"
#include "cplui.h"
#include "devsim.h"
#include "machine.h"

using namespace clienttest;
using namespace devpanel;

namespace {

// The sysObjectID reading (1.3.6.1.2.1.1.2.0) in text form, handed to each DevSim started below,
// so the simulated devices of the different tests differ in address and not in this answer.
constexpr char kSnmp[] = "1.3.6.1.2.1.1.2.0 = OID: 1.3.6.1.4.1.59999.1\n";

// Gets the device information by the device's internal name, such as "0001", and owns both the
// interface and the block for as long as it lives. The EXPECT forms are used because the ASSERT
// ones return from the function, which a constructor does not allow.
struct HostInfo {
    IStillImage* sti = nullptr;
    STI_DEVICE_INFORMATIONW* info = nullptr;
    explicit HostInfo(const WCHAR* name) {
        EXPECT_EQ(StiCreateInstanceW(nullptr, STI_VERSION, &sti, nullptr), S_OK);
        EXPECT_EQ(sti->lpVtbl->GetDeviceInfo(sti, name, reinterpret_cast<void**>(&info)), S_OK);
    }
    ~HostInfo() {
        // The caller of GetDeviceInfo owns the block it returns and gives it back with LocalFree;
        // releasing the interface does not do that.
        LocalFree(info);
        sti->lpVtbl->Release(sti);
    }
};

// The sheet set up for one device as the still-image host would: the TWAIN driver
// opened on the host's information, then the object prepared for the description.
struct Panel {
    // Declared first on purpose: members are built in this order and destroyed in reverse, so the
    // information passed to InitDriver is there before the driver opens and is freed only after
    // the destructor body below has let go of driver and sheet.
    HostInfo host;
    COrvCplUI* ui;
    // Kept instead of checked here, so that each test can stop with ASSERT_EQ(p.init, S_OK) before
    // it touches ui.
    HRESULT init;
    explicit Panel(const WCHAR* device) : host(device), ui(COrvCplUI::Instance()) {
        COrvDriver* d = CreateDriverObj(0);
        EXPECT_EQ(d->InitDriver(host.info), S_OK);
        init = ui->InitializeForDevice(host.info->pszDeviceDescription);
    }
    // The driver's interfaces are released while the sheet still exists, then the shared sheet
    // object is destroyed. Tests that open two Panels in turn count on this: the second has to
    // find the user's state in the registry and the store, not in an object left over from the
    // first.
    ~Panel() {
        if (CurrentDriver() != nullptr) CurrentDriver()->ReleaseInterfaces();
        COrvCplUI::Destroy();
    }
};

// A value of the device's per-user key read from the hive file, as another program sees it.
std::string user_value(const char16_t* name, DWORD* number = nullptr) {
    HKEY root = nullptr, key = nullptr;
    EXPECT_EQ(BpRegOpenCurrentUser(&root), ERROR_SUCCESS);
    std::string out = "missing";
    if (RegOpenKeyExW(root, u"Software\\Orvel\\Scan\\0001", KEY_READ, &key) == ERROR_SUCCESS) {
        uint8_t data[600] = {};
        DWORD type = 0, bytes = sizeof data;
        if (RegQueryValueExW(key, name, &type, data, &bytes) == ERROR_SUCCESS) {
            if (type == REG_DWORD && number != nullptr) std::memcpy(number, data, 4);
            WCHAR text[300] = {};
            // Registry strings may be stored without a terminator. The buffer is zeroed and holds
            // 300 characters or 600 bytes; copying at most 598 leaves the last character zero, so
            // the text ends in any case.
            std::memcpy(text, data, std::min<size_t>(bytes, sizeof text - 2));
            out = type == REG_SZ ? utf8(text) : "dword";
        }
        RegCloseKey(key);
    }
    RegCloseKey(root);
    return out;
}

// Counts the journal lines that begin with "escape " and the code; rfind with position 0 is a
// prefix test, and each match adds 1. The tests read 0x100B as a publish and 0x1019 as a deletion.
size_t escapes_of(const Machine& m, const char* code) {
    size_t n = 0;
    for (const auto& l : m.journal()) n += l.rfind(std::string("escape ") + code, 0) == 0;
    return n;
}

// Handles nothing, so a window made with it is a mere holder of controls: the Apply methods can be
// tested on set values without the real dialog procedures filling or changing them.
LRESULT page_proc(HWND, UINT, WPARAM, LPARAM) { return 0; }

// A Scan Options page window with its colour button and four lists, each entry's code as
// its item data; sel picks the entry of each list.
HWND scan_page(bool colour, int format, int resolution, int sides, int size) {
    HWND page = BpCreateLocalWindow(nullptr, page_proc, u"Scan Options");
    CheckDlgButton(page, 1007, colour ? 1 : 0);
    // Control id and wanted code. As the checks after an Apply show, 1010 ends in props[1], 1009
    // in props[2], 1011 in props[5] and 1012 in props[4], while the button 1007 decides props[0].
    const std::pair<int, int> lists[] = {{1010, format}, {1009, resolution}, {1011, sides}, {1012, size}};
    for (const auto& [id, code] : lists) {
        HWND combo = BpCreateComboBox(page, id, 0);
        // Codes 0 to 22 get the texts "a" to "w". Since the letters rise with the codes, an
        // entry's position equals its code even in a sorted box, and that is what lets the
        // selection below use the code as an index: size 10 picks "k", whose item data is 10.
        for (int c = 0; c < 23; ++c) BpComboSetItemData(combo, BpComboAddString(combo, std::u16string(1, char16_t(u'a' + c)).c_str()), c);
        BpComboSetCurSel(combo, code);
    }
    return page;
}

}  // namespace

// The name is account, "_" and domain, cut to 117 characters, then "_" and the kind. In the second
// long case 120 letters plus "_D" make 122, so the cut removes the domain and three letters before
// "_TWAIN" is added; the kind itself stays whole.
TEST(PropertySheet, ValueNames) {
    struct Case {
        std::string account, domain, kind, expect;
    };
    const std::string a116(116, 'a'), a120(120, 'a'), a200(200, 'a');
    const Case cases[] = {
        {"alice", "ORVELPC", "TWAIN", "alice_ORVELPC_TWAIN"},
        {"alice", "ORVELPC", "WIA", "alice_ORVELPC_WIA"},
        {a116, "", "TWAIN", a116 + "__TWAIN"},                           // 117 before the kind
        {a120, "D", "TWAIN", std::string(117, 'a') + "_TWAIN"},          // cut to 117 first
        {a200, "ORVELPC", "suffix", std::string(117, 'a') + "_suffix"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.account.substr(0, 8) + " " + c.kind);
        WCHAR out[129];
        ASSERT_EQ(COrvCplUI::ComposeValueName(wide(c.account).c_str(), wide(c.domain).c_str(), wide(c.kind).c_str(), out), S_OK);
        EXPECT_EQ(utf8(out), c.expect);
    }
    WCHAR out[129];
    // An account of 256 characters is refused outright, whereas the one of 200 above is merely
    // cut.
    EXPECT_EQ(COrvCplUI::ComposeValueName(wide(std::string(256, 'a')).c_str(), u"D", u"TWAIN", out), E_FAIL);
}

// Works on the shared object without a Panel, so no driver is created before the calls. That also
// means Destroy has to be called by hand at the end, or the object would be carried into the next
// test.
TEST(PropertySheet, DevicesWithoutPages) {
    Machine m("sheet-none", {{"0001", "Orvel Lantor 7610_7630", "L"}});
    COrvCplUI* ui = COrvCplUI::Instance();
    EXPECT_EQ(ui->InitializeForDevice(u"Orvel Lantor 7610_7630"), E_FAIL);  // no WIA flag
    EXPECT_EQ(ui->InitializeForDevice(u"Some Other Scanner"), E_FAIL);
    EXPECT_EQ(ui->InitializeForDevice(u"Orvel Copperline/Pro TWAIN Scanner"), E_FAIL);  // no driver
    COrvCplUI::Destroy();
}

TEST(PropertySheet, FirstOpeningAndScanOptionsApply) {
    Machine m("sheet-first", {{"0001", "Orvel Copperline/Pro TWAIN Scanner", "Scanner P", "127.0.0.124"}});
    // Held by pointer, unlike in the other tests, so that the device can be made to vanish further
    // down while the sheet is still open.
    auto sim = std::make_unique<testsupport::DevSim>(m.dir, "127.0.0.124", kSnmp, 120, true);
    ASSERT_TRUE(sim->running());
    // The port is known only once the simulator runs, so it is set here, before any Panel opens.
    // The test unsets it at the end so that later tests do not inherit a port nobody listens on.
    setenv("TESTPUB_HTTP_PORT", std::to_string(sim->http_port()).c_str(), 1);
    const std::string name = "alice_ORVELPC_TWAIN";
    const std::u16string wname = wide(name);
    // The folder spells the domain "OrvelPC" and the file name spells it "ORVELPC". The path has
    // to match both as written where file names are case-sensitive.
    const fs::path device_copy = m.filing("0001") / "alice_OrvelPC" / "Templates" / (name + ".qtp");
    // Lives outside the two blocks because the second opening still compares against the default
    // read in the first.
    ORV_TEMPLATE device_default{};
    {
        Panel p(u"0001");
        ASSERT_EQ(p.init, S_OK);
        COrvCplUI* ui = p.ui;
        // The Copperline/Pro is family 3, the Lantor 7740MFP of the later tests family 4. The
        // family decides the texts of the lists and whether the PIN controls are shown.
        EXPECT_EQ(ui->family(), 3);
        EXPECT_EQ(ui->wia(), 0);
        EXPECT_TRUE(ui->new_user());
        EXPECT_TRUE(ui->host_known());
        EXPECT_EQ(utf8(ui->template_name()), name);
        EXPECT_EQ(ui->delete_after_import(), 1u);
        ASSERT_EQ(CurrentDriver()->GetDefaultTemplate(&device_default), S_OK);
        // A new user's reference is the device default, which the store does not hold.
        EXPECT_EQ(ui->TemplateDiffers(device_default), 0);

        // One call has to leave the template in four places, checked in turn: the device's store,
        // the copy in the filing folder, the per-user value whose name and data are the same here,
        // and the local template store.
        ASSERT_EQ(ui->CreateFirstTemplate(), S_OK);
        EXPECT_TRUE(fs::exists(sim->store() / (name + ".qtp")));
        EXPECT_TRUE(fs::exists(device_copy));
        EXPECT_EQ(user_value(wname.c_str()), name);
        // Starts at 7 so that the 0 expected below can only have come from the registry. Before
        // the first template the sheet reported 1 for this setting; the first opening writes 0,
        // which the second Panel then reads back.
        DWORD deletes = 7;
        EXPECT_EQ(user_value(u"alice_DeleteImageOnScan", &deletes), "dword");
        EXPECT_EQ(deletes, 0u);
        ORV_TEMPLATE stored{};
        // GetTemplate answers 1 for found and 0 for not found. It is not an HRESULT, so SUCCEEDED
        // would accept both.
        ASSERT_EQ(CTemplateMngr::Instance()->GetTemplate(wname.c_str(), &stored), 1);
        // These five are the properties the Scan Options page sets; index 3 is not compared.
        for (int i : {0, 1, 2, 4, 5}) EXPECT_EQ(stored.props[i].value, device_default.props[i].value) << i;
    }
    {
        // Known now: nothing is sent again, and the reference is the stored template.
        Panel p(u"0001");
        ASSERT_EQ(p.init, S_OK);
        COrvCplUI* ui = p.ui;
        EXPECT_FALSE(ui->new_user());
        EXPECT_EQ(ui->delete_after_import(), 0u);
        // Emptied after the opening, so the counts below cover the calls that follow and not what
        // the opening itself sent.
        m.clear_journal();
        EXPECT_EQ(ui->CreateFirstTemplate(), S_OK);
        EXPECT_EQ(escapes_of(m, "0x100B"), 0u);
        ORV_TEMPLATE t = device_default;
        EXPECT_EQ(ui->TemplateDiffers(t), 0);
        // Picks a resolution code that is sure to differ whatever the device default is: 4 becomes
        // 3, anything else becomes 4.
        t.props[2].value = t.props[2].value == 4 ? 3 : 4;
        EXPECT_EQ(ui->TemplateDiffers(t), 1);

        // Nothing changed: nothing sent.
        EXPECT_EQ(ui->ApplyScanOptions(), S_OK);
        EXPECT_EQ(escapes_of(m, "0x100B"), 0u);

        // The page's selections are published and then stored.
        HWND page = scan_page(false, 3, 4, 1, 10);
        // Slot 0 is the Scan Options page and slot 1 the User Settings page. The window alone is
        // not an edit: the changed mark set next is what separates this Apply from the one above
        // that sent nothing.
        ui->set_page_window(0, page);
        ui->set_scan_options_changed();
        ASSERT_EQ(ui->ApplyScanOptions(), S_OK);
        EXPECT_EQ(escapes_of(m, "0x100B"), 1u);
        EXPECT_EQ(escapes_of(m, "0x1019"), 0u);  // same name: nothing deleted
        ORV_TEMPLATE stored{};
        ASSERT_EQ(CTemplateMngr::Instance()->GetTemplate(wname.c_str(), &stored), 1);
        EXPECT_EQ(stored.props[0].value, 0);
        EXPECT_EQ(stored.props[1].value, 3);
        EXPECT_EQ(stored.props[2].value, 4);
        EXPECT_EQ(stored.props[4].value, 10);
        EXPECT_EQ(stored.props[5].value, 1);
        EXPECT_TRUE(fs::exists(sim->store() / (name + ".qtp")));

        // The device's template service gone: the publish is refused and the old template
        // stays on the device and in the store.
        sim.reset();
        BpDestroyLocalWindow(page);
        // Format and resolution 0 differ from the stored 3 and 4. If the refused Apply wrote to
        // the store before publishing, the two checks at the end would read 0 instead.
        page = scan_page(true, 0, 0, 0, 0);
        ui->set_page_window(0, page);
        EXPECT_TRUE(FAILED(ui->ApplyScanOptions()));
        EXPECT_TRUE(fs::exists(device_copy));
        ASSERT_EQ(CTemplateMngr::Instance()->GetTemplate(wname.c_str(), &stored), 1);
        EXPECT_EQ(stored.props[1].value, 3);
        EXPECT_EQ(stored.props[2].value, 4);
        BpDestroyLocalWindow(page);
    }
    unsetenv("TESTPUB_HTTP_PORT");
}

TEST(PropertySheet, UserSettingsApply) {
    Machine m("sheet-user", {{"0001", "Orvel Lantor 7740MFP TWAIN", "Scanner L", "127.0.0.125"}});
    testsupport::DevSim sim(m.dir, "127.0.0.125", kSnmp, 120, true);
    ASSERT_TRUE(sim.running());
    setenv("TESTPUB_HTTP_PORT", std::to_string(sim.http_port()).c_str(), 1);
    {
        Panel p(u"0001");
        ASSERT_EQ(p.init, S_OK);
        COrvCplUI* ui = p.ui;
        EXPECT_EQ(ui->family(), 4);
        ASSERT_EQ(ui->CreateFirstTemplate(), S_OK);
        const std::string first = "alice_ORVELPC_TWAIN", renamed = "alice_ORVELPC_night";
        ASSERT_TRUE(fs::exists(sim.store() / (first + ".qtp")));

        // A changed suffix: the name shown is published, the old one deleted afterwards,
        // the value written with the new name. No nameless deletion reaches the device.
        HWND user = BpCreateLocalWindow(nullptr, page_proc, u"User Settings");
        // The Apply reads the next template name from control 1003 of this window, so the full
        // name is set there directly. The suffix mark stands for what typing in the suffix box
        // does on the real page.
        ui->set_page_window(1, user);
        SetDlgItemTextW(user, 1003, wide(renamed).c_str());
        ui->set_suffix_edit();
        m.clear_journal();
        ASSERT_EQ(ui->ApplyUserSettings(), S_OK);
        EXPECT_TRUE(fs::exists(sim.store() / (renamed + ".qtp")));
        EXPECT_FALSE(fs::exists(sim.store() / (first + ".qtp")));
        EXPECT_EQ(escapes_of(m, "0x1019"), 1u);  // one deletion: the old name
        // The value keeps the name composed for the user and just its data changes:
        // "alice_ORVELPC_TWAIN" now holds "alice_ORVELPC_night". Looking the value up under the
        // new name would not find the user's template.
        EXPECT_EQ(user_value(wide(first).c_str()), renamed);
        EXPECT_EQ(utf8(ui->template_name()), renamed);
        ORV_TEMPLATE stored{};
        EXPECT_EQ(CTemplateMngr::Instance()->GetTemplate(wide(renamed).c_str(), &stored), 1);
        EXPECT_EQ(CTemplateMngr::Instance()->GetTemplate(wide(first).c_str(), &stored), 0);

        // The PIN: exactly 4 characters are stored; others show message 83 under caption
        // 26 and give 1 (the page stays); unticked stores the empty PIN.
        struct PinCase {
            const char* what;
            bool required;
            const char16_t* pin;
            HRESULT result;
            const char* stored;
        };
        const PinCase pins[] = {
            {"four digits", true, u"1234", S_OK, "1234"},
            {"three digits", true, u"567", 1, "1234"},
            {"empty", true, u"", 1, "1234"},
            {"unticked", false, u"", S_OK, ""},
        };
        for (const auto& c : pins) {
            SCOPED_TRACE(c.what);
            // Clears the count so that each row is judged on its own message: one for a refused
            // PIN, none otherwise.
            BpResetMessageBoxes();
            CheckDlgButton(user, 1001, c.required ? 1 : 0);
            SetDlgItemTextW(user, 1045, c.pin);
            EXPECT_EQ(ui->ApplyUserSettings(), c.result);
            // Zeroed, so a read that writes nothing compares as the empty PIN and does not show
            // stack contents.
            WCHAR pin[256] = {};
            BOOL found = 0;
            sticlient::ReadUserPin(pin, &found);
            EXPECT_EQ(utf8(pin), c.stored);
            EXPECT_EQ(BpMessageBoxCount(), c.result == 1 ? 1 : 0);
            if (c.result == 1) {
                WCHAR text[128], caption[64];
                // MB_OK is 0, so the type starts at 99; a call that failed to fill it in would
                // otherwise pass unnoticed.
                UINT type = 99;
                ASSERT_TRUE(BpMessageBoxShown(0, text, 128, caption, 64, &type));
                EXPECT_EQ(utf8(text), "Enter Numeric Password (4 digits):");
                EXPECT_EQ(utf8(caption), "User Settings");
                EXPECT_EQ(type, MB_OK);
            }
        }
        BpDestroyLocalWindow(user);
    }
    unsetenv("TESTPUB_HTTP_PORT");
}

namespace {

// The list's texts from top to bottom, in the order the box keeps them. A page without that list
// gives an empty result.
std::vector<std::string> entries(HWND page, int id) {
    std::vector<std::string> out;
    HWND combo = BpGetComboBox(page, id);
    WCHAR text[260];
    for (int i = 0, n = combo != nullptr ? BpComboGetCount(combo) : 0; i < n; ++i) {
        BpComboGetLBText(combo, i, text, 260);
        out.push_back(utf8(text));
    }
    return out;
}

// "(none)" stands for a missing list as well as for one with nothing selected; tests that must
// tell these apart look at BpGetComboBox.
std::string selected(HWND page, int id) {
    HWND combo = BpGetComboBox(page, id);
    const int sel = combo != nullptr ? BpComboGetCurSel(combo) : CB_ERR;
    if (sel == CB_ERR) return "(none)";
    WCHAR text[260];
    BpComboGetLBText(combo, sel, text, 260);
    return utf8(text);
}

// The texts of the lists as typed from the page's tables: code -> text per family.
const std::map<int, std::string> resolution_texts = {{0, "100x100"}, {1, "200x200"}, {2, "300x300"}, {3, "400x400"},
                                                     {4, "600x600"}, {5, "150x150"}, {6, "72x72"}};
const std::map<int, std::string> format_texts = {{0, "JPEG"}, {1, "Single-Page TIFF"}, {2, "Multi-Page TIFF"},
                                                 {3, "PDF"},  {4, "GIF"},              {5, "BMP"}};
const std::map<int, std::string> sides3 = {{0, "1 Sided"}, {1, "2 Sided"}, {2, "2 Sided, Rotate Side 2"}};
// The same codes under other wording, and no code 2: a rotated two-sided setting has no entry in
// family 4.
const std::map<int, std::string> sides4 = {{0, "1-sided originals"}, {1, "2-sided originals"}};
// Codes 13 to 16 have no text in family 3. A device that offers one of them gets no entry for it,
// which expected_entries mirrors by skipping codes it cannot find.
const std::map<int, std::string> sizes3 = {
    {0, "Mixed Size Originals"}, {1, "5.5 x 8.5\" LEF"}, {2, "5.5 x 8.5\" SEF"}, {3, "8.5 x 11\" LEF"},
    {4, "8.5 x 11\" SEF"},       {5, "8.5 x 13\" SEF"},  {6, "8.5 x 14\" SEF"},  {7, "11 x 17\" SEF"},
    {8, "A5 LEF"},               {9, "A5 SEF"},          {10, "A4 LEF (Metric default)"}, {11, "A4 SEF"},
    {12, "A3 SEF"},              {17, "B5 JIS SEF"},     {18, "B5 JIS LEF"},     {19, "B4 SEF"},
    {20, "Auto"},                {21, "5.5 x 7\" LEF"},  {22, "5.5 x 7\" SEF"}};
const std::map<int, std::string> sizes4 = {
    {0, "Automatic"},          {1, "Statement (5.5 x 8.5\") LEF"}, {2, "Statement (5.5 x 8.5\") SEF"},
    {3, "Letter (8.5 x 11\") LEF"}, {4, "Letter (8.5 x 11\") SEF"}, {5, "US Folio (8.5 x 13\") SEF"},
    {6, "Legal (8.5 x 14\") SEF"}, {7, "11 x 17\" SEF"},           {8, "A5 LEF"},
    {9, "A5 SEF"},             {10, "A4 LEF (Metric default)"},    {11, "A4 SEF"},
    {12, "A3 SEF"},            {13, "Executive SEF"},              {14, "Executive LEF"},
    {15, "ISO B5 SEF"},        {16, "ISO B5 LEF"},                 {17, "B5 JIS SEF"},
    {18, "B5 JIS LEF"},        {19, "B4 SEF"},                     {20, "Automatic (1st page)"},
    {21, "5.5 x 7\" LEF"},     {22, "5.5 x 7\" SEF"}};

// The entries a valid-value list should give: the texts of its codes that have one, in the
// order a sorting box keeps them (ignoring case).
std::vector<std::string> expected_entries(const ORV_PROP_VALUE& v, const std::map<int, std::string>& texts) {
    std::vector<std::string> out;
    for (intptr_t i = 0; i < v.count; ++i) {
        auto found = texts.find(v.list[i]);
        if (found != texts.end()) out.push_back(found->second);
    }
    auto lower = [](std::string s) {
        // The cast matters: tolower is undefined for negative values, which a plain char can hold.
        for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    std::stable_sort(out.begin(), out.end(), [&](const std::string& a, const std::string& b) { return lower(a) < lower(b); });
    return out;
}

}  // namespace

TEST(PropertyPages, ScanOptionsListsByFamily) {
    Machine m("pages-lists", {{"0001", "Orvel Copperline/Pro TWAIN Scanner", "P", "127.0.0.126"},
                              {"0002", "Orvel Lantor 7740MFP TWAIN", "L", "127.0.0.126"}});
    // Both devices of this machine have the same address, so one simulator serves the two rounds
    // of the loop.
    testsupport::DevSim sim(m.dir, "127.0.0.126", kSnmp, 120, true);
    ASSERT_TRUE(sim.running());
    setenv("TESTPUB_HTTP_PORT", std::to_string(sim.http_port()).c_str(), 1);
    for (const char16_t* device : {u"0001", u"0002"}) {
        SCOPED_TRACE(utf8(device));
        {
            // The first opening; the user's stored template then says A4 LEF (10),
            // two-sided rotated (2), 72x72 (6) and colour.
            Panel first(device);
            ASSERT_EQ(first.init, S_OK);
            ASSERT_EQ(first.ui->CreateFirstTemplate(), S_OK);
            ORV_TEMPLATE stored{};
            ASSERT_EQ(CurrentDriver()->GetDefaultTemplate(&stored), S_OK);
            stored.props[4].value = 10;
            stored.props[5].value = 2;
            stored.props[2].value = 6;
            stored.props[0].value = 3;
            // Goes into the local store alone, without a publish. The page opened next takes its
            // selections from there, while its lists come from the codes the device offers.
            ASSERT_EQ(CTemplateMngr::Instance()->SetTemplate(first.ui->template_name(), stored), 1);
        }
        Panel p(device);
        ASSERT_EQ(p.init, S_OK);
        ASSERT_FALSE(p.ui->new_user());
        const bool lantor = p.ui->family() == 4;
        ORV_TEMPLATE t{};
        ASSERT_EQ(CurrentDriver()->GetDefaultTemplate(&t), S_OK);

        // Template 118 is the Scan Options page and 117 the User Settings page. No pointer to the
        // sheet is passed in, so the Panel has to stay alive while the dialog is open.
        HWND page = CreateDialogParamW(nullptr, 118, nullptr, ScanOptionsDlgProc, 0);
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(entries(page, 1009), expected_entries(t.props[2], resolution_texts));
        EXPECT_EQ(entries(page, 1010), expected_entries(t.props[1], format_texts));
        EXPECT_EQ(entries(page, 1011), expected_entries(t.props[5], lantor ? sides4 : sides3));
        EXPECT_EQ(entries(page, 1012), expected_entries(t.props[4], lantor ? sizes4 : sizes3));
        const auto res = entries(page, 1009);
        const auto r100 = std::find(res.begin(), res.end(), "100x100"), r72 = std::find(res.begin(), res.end(), "72x72");
        // Checks the order without help from expected_entries, so a sorting mistake shared by page
        // and helper would still show. It is skipped if the device lacks either resolution.
        if (r100 != res.end() && r72 != res.end()) {
            EXPECT_LT(r100, r72);
        }
        const auto has = [](const ORV_PROP_VALUE& v, int code) { return std::find(v.list, v.list + v.count, code) != v.list + v.count; };
        // The stored code is selected only if the device offers it. Otherwise the list stays
        // without a selection and does not fall back to another entry.
        EXPECT_EQ(selected(page, 1012), has(t.props[4], 10) ? "A4 LEF (Metric default)" : "(none)");
        // Family 4 has no rotated two-sided entry: the stored 2 selects nothing.
        EXPECT_EQ(selected(page, 1011), lantor || !has(t.props[5], 2) ? "(none)" : "2 Sided, Rotate Side 2");
        EXPECT_EQ(selected(page, 1009), has(t.props[2], 6) ? "72x72" : "(none)");
        EXPECT_EQ(IsDlgButtonChecked(page, 1007), 1u);
        // Being ticked and being usable are separate: 1007 is ticked because the template holds 3,
        // but enabled only if the device lists 3. Its partner 1008 needs code 0 or 2.
        EXPECT_EQ(bool(BpItemEnabled(page, 1007)), has(t.props[0], 3));
        EXPECT_EQ(bool(BpItemEnabled(page, 1008)), has(t.props[0], 0) || has(t.props[0], 2));

        // The pictures follow the selected texts.
        EXPECT_EQ(PagePicture(page, 1006), 113);
        CheckDlgButton(page, 1007, 0);
        CheckDlgButton(page, 1008, 1);
        // CheckDlgButton sets one button and tells nobody, so both are set by hand and the click
        // is then reported: control id in the low word, notification code in the high word.
        ScanOptionsDlgProc(page, WM_COMMAND, 1008 | (WPARAM(BN_CLICKED) << 16), 0);
        EXPECT_EQ(PagePicture(page, 1006), 112);
        // PDF comes before JPEG so that the format picture has to change and change back; one that
        // stayed fixed could not satisfy both. Format shows in control 1043, sides in 1044.
        const std::pair<int, std::pair<const char*, int>> picks[] = {
            {1010, {"PDF", 136}}, {1010, {"JPEG", 134}}, {1011, {lantor ? "1-sided originals" : "1 Sided", 138}},
            {1011, {lantor ? "2-sided originals" : "2 Sided", 139}}};
        for (const auto& [list, want] : picks) {
            HWND combo = BpGetComboBox(page, list);
            const auto texts = entries(page, list);
            const auto at = std::find(texts.begin(), texts.end(), want.first);
            if (at == texts.end()) continue;  // the device does not offer it
            // Selects by position in the sorted list, found through the text, and not by code.
            // Setting the selection does not run the page's handler, so CBN_SELENDOK is delivered
            // next.
            BpComboSetCurSel(combo, int(at - texts.begin()));
            ScanOptionsDlgProc(page, WM_COMMAND, WPARAM(list) | (WPARAM(CBN_SELENDOK) << 16), 0);
            EXPECT_EQ(PagePicture(page, list == 1010 ? 1043 : 1044), want.second) << want.first;
        }
        BpDestroyDialog(page);
    }
    unsetenv("TESTPUB_HTTP_PORT");
}

// Takes a full name apart again, given the lengths of account and domain. For
// "alice_ORVELPC_night" with 5 and 7, the "_" must stand at index 13 and the suffix starts at 14.
// In the long case 110 + 7 + 2 is 119, so the start is held at 118, just past the 117-character
// cut and its "_".
TEST(PropertyPages, TemplateSuffixRule) {
    struct Case {
        std::string name;
        size_t account, domain;
        std::string suffix;
    };
    const std::string long_name = std::string(117, 'a') + "_night";
    const Case cases[] = {
        {"alice_ORVELPC_night", 5, 7, "night"},
        {"alice_ORVELPC", 5, 7, ""},
        {"alice_ORVELPCxnight", 5, 7, ""},     // no "_" at u + d + 1
        {long_name, 110, 7, "night"},            // u + d + 2 > 118: from character 118
        {std::string(117, 'a'), 110, 7, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 20));
        EXPECT_EQ(utf8(TemplateSuffix(wide(c.name).c_str(), c.account, c.domain).c_str()), c.suffix);
    }
}

TEST(PropertyPages, NoHostNameAndLocalAccounts) {
    // Device 0001 has no address and 0002 has one, which gives the two separate reasons for
    // disabled controls tested below.
    Machine m("pages-nohost", {{"0001", "Orvel Copperline/Pro TWAIN Scanner", "P"},
                               {"0002", "Orvel Copperline/Pro TWAIN Scanner", "Q", "127.0.0.127"}});
    {
        // An older publisher: the device takes no domain users, and alice's domain is not
        // the computer's name.
        const fs::path hive = m.root / "Windows/System32/config/SOFTWARE";
        std::stringstream all;
        all << std::ifstream(hive).rdbuf();
        std::string text = all.str();
        const auto at = text.find("\"tmplpub\"");
        ASSERT_NE(at, std::string::npos);
        // Nine characters are replaced: the seven letters and both quotes. The hive is edited as
        // text before any Panel opens, and the unnamed streams close at the end of their
        // statements, so the new content is on disk by then. The effect is the domain_user of 0
        // asserted further down.
        text.replace(at, 9, "\"tmplpubold\"");
        std::ofstream(hive) << text;
    }
    testsupport::DevSim sim(m.dir, "127.0.0.127", kSnmp, 120, true);
    ASSERT_TRUE(sim.running());
    setenv("TESTPUB_HTTP_PORT", std::to_string(sim.http_port()).c_str(), 1);
    const int scan_controls[] = {1007, 1008, 1009, 1010, 1011, 1012};
    {
        Panel p(u"0001");
        ASSERT_EQ(p.init, S_OK);
        EXPECT_FALSE(p.ui->host_known());
        BpResetMessageBoxes();
        HWND scan = CreateDialogParamW(nullptr, 118, nullptr, ScanOptionsDlgProc, 0);
        HWND user = CreateDialogParamW(nullptr, 117, nullptr, UserSettingsDlgProc, 0);
        for (int c : scan_controls) EXPECT_FALSE(BpItemEnabled(scan, c)) << c;
        EXPECT_EQ(BpGetComboBox(scan, 1009), nullptr);  // nothing filled
        EXPECT_FALSE(BpItemEnabled(user, 1003));
        EXPECT_FALSE(BpItemEnabled(user, 1004));
        EXPECT_FALSE(BpItemVisible(user, 1001));  // family 3 has no PIN controls
        EXPECT_FALSE(BpItemVisible(user, 1045));
        // An unknown host disables the controls silently; the local-account case in the next block
        // is the one that explains itself with a message.
        EXPECT_EQ(BpMessageBoxCount(), 0);
        BpDestroyDialog(scan);
        BpDestroyDialog(user);
    }
    {
        Panel p(u"0002");
        ASSERT_EQ(p.init, S_OK);
        ASSERT_TRUE(p.ui->host_known());
        ASSERT_EQ(p.ui->device_settings().domain_user, 0);
        BpResetMessageBoxes();
        HWND scan = CreateDialogParamW(nullptr, 118, nullptr, ScanOptionsDlgProc, 0);
        HWND user = CreateDialogParamW(nullptr, 117, nullptr, UserSettingsDlgProc, 0);
        for (int c : scan_controls) EXPECT_FALSE(BpItemEnabled(scan, c)) << c;
        EXPECT_FALSE(BpItemEnabled(user, 1003));
        EXPECT_FALSE(BpItemEnabled(user, 1004));
        ASSERT_EQ(BpMessageBoxCount(), 1);  // once across the pages
        WCHAR text[1024], caption[64];
        UINT type = 99;
        ASSERT_TRUE(BpMessageBoxShown(0, text, 1024, caption, 64, &type));
        EXPECT_NE(utf8(text).find("local workstation account"), std::string::npos);
        EXPECT_EQ(utf8(caption), "Orvel Copperline");
        BpDestroyDialog(scan);
        BpDestroyDialog(user);
    }
    unsetenv("TESTPUB_HTTP_PORT");
}

TEST(PropertyPages, UserSettingsPage) {
    Machine m("pages-user", {{"0001", "Orvel Lantor 7740MFP TWAIN", "L", "127.0.0.128"}});
    testsupport::DevSim sim(m.dir, "127.0.0.128", kSnmp, 120, true);
    ASSERT_TRUE(sim.running());
    setenv("TESTPUB_HTTP_PORT", std::to_string(sim.http_port()).c_str(), 1);
    {
        Panel p(u"0001");
        ASSERT_EQ(p.init, S_OK);
        ASSERT_EQ(p.ui->CreateFirstTemplate(), S_OK);
        // Written before the dialog is created, because the page reads the PIN while it is being
        // set up: the box is ticked and filled without further input.
        sticlient::WriteUserPin(u"1234");
        HWND user = CreateDialogParamW(nullptr, 117, nullptr, UserSettingsDlgProc, 0);
        WCHAR text[256];
        GetDlgItemTextW(user, 1003, text, 256);
        EXPECT_EQ(utf8(text), "alice_ORVELPC_TWAIN");
        GetDlgItemTextW(user, 1004, text, 256);
        EXPECT_EQ(utf8(text), "TWAIN");  // what follows "<account>_<domain>_"
        EXPECT_TRUE(BpItemVisible(user, 1045));
        EXPECT_EQ(IsDlgButtonChecked(user, 1001), 1u);
        EXPECT_TRUE(BpItemEnabled(user, 1045));
        GetDlgItemTextW(user, 1045, text, 256);
        EXPECT_EQ(utf8(text), "1234");

        // Typing a suffix shows the next name; an empty one leaves account and domain.
        const std::pair<const char16_t*, const char*> edits[] = {{u"night", "alice_ORVELPC_night"}, {u"", "alice_ORVELPC"}};
        for (const auto& [suffix, shown] : edits) {
            SetDlgItemTextW(user, 1004, suffix);
            // Reports the edit to the page, which then rebuilds the name in 1003 from account,
            // domain and the suffix in 1004. With an empty suffix the last "_" goes too.
            UserSettingsDlgProc(user, WM_COMMAND, WPARAM(EN_CHANGE) << 16 | 1004, 0);
            GetDlgItemTextW(user, 1003, text, 256);
            EXPECT_EQ(utf8(text), shown);
        }
        // The loop left the suffix empty, so "night" is typed again; the Apply would otherwise use
        // "alice_ORVELPC".
        SetDlgItemTextW(user, 1004, u"night");
        UserSettingsDlgProc(user, WM_COMMAND, WPARAM(EN_CHANGE) << 16 | 1004, 0);
        NMHDR apply{user, 0, PSN_APPLY};
        // PSNRET_NOERROR is 0, which is also what a dialog procedure gives for a message it
        // ignores. The two file checks that follow are what prove that the Apply ran.
        EXPECT_EQ(UserSettingsDlgProc(user, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&apply)), PSNRET_NOERROR);
        EXPECT_TRUE(fs::exists(sim.store() / "alice_ORVELPC_night.qtp"));
        EXPECT_FALSE(fs::exists(sim.store() / "alice_ORVELPC_TWAIN.qtp"));

        UserSettingsDlgProc(user, WM_COMMAND, 1005, 0);  // Help...
        // Stops the test if no help call was recorded, since back() on an empty list is undefined.
        ASSERT_FALSE(p.ui->resources().help_calls().empty());
        const auto& help = p.ui->resources().help_calls().back();
        EXPECT_NE(utf8(help.file.c_str()).find("system32\\twainhelpb.chm"), std::string::npos) << utf8(help.file.c_str());
        EXPECT_EQ(help.context, 66000u);
        EXPECT_TRUE(p.ui->help_used());

        // Unticking empties the box and the stored PIN.
        CheckDlgButton(user, 1001, 0);
        // The click alone is sent, with no Apply after it, so the PIN read back below shows that
        // unticking takes effect at once.
        UserSettingsDlgProc(user, WM_COMMAND, 1001, 0);
        EXPECT_FALSE(BpItemEnabled(user, 1045));
        GetDlgItemTextW(user, 1045, text, 256);
        EXPECT_EQ(utf8(text), "");
        WCHAR pin[256] = {};
        BOOL found = 0;
        sticlient::ReadUserPin(pin, &found);
        EXPECT_EQ(utf8(pin), "");
        BpDestroyDialog(user);
    }
    unsetenv("TESTPUB_HTTP_PORT");
}

TEST(PropertySheet, ScanProgramStarts) {
    Machine m("sheet-start", {{"0001", "Orvel Lantor 7740MFP TWAIN", "L", "127.0.0.129"}});
    testsupport::DevSim sim(m.dir, "127.0.0.129", kSnmp, 120, true);
    ASSERT_TRUE(sim.running());
    setenv("TESTPUB_HTTP_PORT", std::to_string(sim.http_port()).c_str(), 1);
    // The family's background program: a stand-in that notes its arguments and folder.
    const fs::path program = m.root / "Windows/System32/scanwatchb.exe", starts = m.dir / "starts";
    // Each start appends one line with the arguments and the last part of the working folder, so
    // the file shows the number of starts, their order and where they ran.
    std::ofstream(program) << "#!/bin/sh\necho \"$* $(basename \"$PWD\")\" >> '" << starts.string() << "'\n";
    fs::permissions(program, fs::perms::owner_all);
    {
        Panel p(u"0001");
        ASSERT_EQ(p.init, S_OK);
        for (size_t n : {1u, 2u}) {
            EXPECT_EQ(p.ui->StartScanProgram(), 1);
            // The program runs in the background and writes its line later, so this polls every 50
            // ms for up to 5 seconds. Waiting for line n before the next start also fixes the
            // order of the lines.
            for (int i = 0; i < 100 && lines_of(starts).size() < n; ++i) usleep(50000);
        }
        // "4" the first time, when RUN_ALWAYS is written; "1" after.
        EXPECT_EQ(lines_of(starts), (std::vector<std::string>{"4 System32", "1 System32"}));
        fs::remove(program);
        EXPECT_EQ(p.ui->StartScanProgram(), 0);  // nothing to start
    }
    unsetenv("TESTPUB_HTTP_PORT");
}
