// libdevpanel.so as the still-image properties host meets it: stiprops loads it by its
// path and drives its pages over devlink, with devsim as the device on a loopback address.
// The first opening publishes the user's template, the pages depend on the user and the
// device, and the Administrator Options page's Apply checks a new host name against the
// device that answers there before devlink takes it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "devsim.h"
#include "cplui.h"
#include "hostcheck.h"
#include "machine.h"
#include "module.h"

using namespace clienttest;

namespace {

const std::string kLibrary = DEVPANEL_LIBRARY_PATH;

// The family's identifier and one of its devices' further arcs.
std::string family_profile(const std::string& tail = "") {
    return "1.3.6.1.2.1.1.2.0 = OID: " + std::string(devpanel::FamilyObjectId()) + tail +
           "\n1.3.6.1.2.1.2.2.1.6.1 = Hex-STRING: 00 1B 2C 3D 4E 5F\n";
}

std::string text_of(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A machine whose programs run as sid (its profile the account's), with a hosts file.
struct HostMachine {
    Machine m;
    HostMachine(const std::string& name, const std::vector<DeviceSpec>& devices, const std::string& account,
                const std::string& sid, const std::string& extra_account = "")
        : m(name, devices, account) {
        if (!extra_account.empty()) std::ofstream(m.dir / "accounts", std::ios::app) << extra_account << "\n";
        std::ofstream(m.machine_file, std::ios::app) << "accounts " << (m.dir / "accounts").string() << "\nuser " << sid << "\n";
        std::ofstream(m.dir / "hosts") << "# the devices of this machine\n127.0.0.122 localhost\n127.0.0.123 silent\n";
        setenv("BRISKPLAT_HOSTS", (m.dir / "hosts").c_str(), 1);
        setenv("BRISKPLAT_PROGRAM_FILES", (m.dir / "programs").c_str(), 1);
        setenv("BRISKPLAT_SNMP_TIMEOUT_MS", "300", 1);
        setenv("BRISKPLAT_SNMP_RETRIES", "0", 1);
        fs::create_directories(m.dir / "programs/Orvel/Scan_Utility");
    }
    ~HostMachine() {
        for (const char* v : {"BRISKPLAT_HOSTS", "BRISKPLAT_SNMP_TIMEOUT_MS", "BRISKPLAT_SNMP_RETRIES", "BRISKPLAT_SNMP_PORT",
                              "TESTPUB_HTTP_PORT"})
            unsetenv(v);
        setenv("BRISKPLAT_PROGRAM_FILES", DEVLINK_PROGRAMS_DIR, 1);
    }
    // devlink trusts a host name without asking the device (its simulation mode), so that
    // the check judged here is the control panel's own.
    void trust_host_names() {
        const fs::path hive = m.root / "Windows/System32/config/SOFTWARE";
        std::string t = text_of(hive);
        const std::string key = "\"PlugInPath\"";
        const size_t at = t.find('\n', t.find(key));
        t.insert(at + 1, "\"NoDevice\" = dword:1\n");
        std::ofstream(hive) << t;
    }
    // A stand-in of the family's program that notes its argument and working folder.
    fs::path program(const fs::path& relative) {
        const fs::path p = m.root / relative, starts = m.dir / "starts";
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "#!/bin/sh\necho \"$* $(basename \"$PWD\")\" >> '" << starts.string() << "'\n";
        fs::permissions(p, fs::perms::owner_all);
        return starts;
    }
    std::string machine_hive() const { return text_of(m.root / "Windows/System32/config/SOFTWARE"); }
    std::string user_hive(const std::string& account) const { return text_of(m.root / "Users" / account / "NTUSER.DAT"); }
};

// stiprops' output for the device and commands (each one argument).
std::string stiprops(const std::string& device, const std::vector<std::string>& commands, int* status = nullptr) {
    std::string cmd = std::string(STIPROPS_PATH) + " '" + kLibrary + "' " + device;
    for (const auto& c : commands) cmd += " '" + c + "'";
    std::string out;
    const int rc = testsupport::run(cmd + " 2>&1", &out);
    if (status != nullptr)
        *status = rc;
    else
        EXPECT_EQ(rc, 0) << out;  // also the sanitizers' verdict on the host and the component
    return out;
}

bool has_line(const std::string& out, const std::string& line) {
    return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

std::vector<std::string> starts_of(const fs::path& starts, size_t want) {
    for (int i = 0; i < 100 && lines_of(starts).size() < want; ++i) usleep(50000);
    return lines_of(starts);
}

constexpr char kAdmin[] = "S-1-5-21-7-8-9-500";

}  // namespace

TEST(StiHost, FirstOpeningAndPageCounts) {
    const std::string long_account(120, 'x');
    HostMachine h("stiprops-first", {{"0001", "Orvel Copperline/Pro TWAIN Scanner", "Scanner P", "127.0.0.121"},
                                     {"0002", "Orvel Lantor 7610_7630", "L", "127.0.0.121"}},
                  "alice", kAlice);
    testsupport::DevSim sim(h.m.dir, "127.0.0.121", family_profile(), 120, true);
    ASSERT_TRUE(sim.running());
    setenv("TESTPUB_HTTP_PORT", std::to_string(sim.http_port()).c_str(), 1);

    // A new user: the device default goes to the device under the value's own name, and a
    // second request while these pages are up is refused.
    std::string out = stiprops("0001", {"enum"});
    EXPECT_TRUE(has_line(out, "enum 1")) << out;
    EXPECT_TRUE(has_line(out, "pages 3")) << out;
    EXPECT_TRUE(has_line(out, "page 0 118 Scan Options")) << out;
    EXPECT_TRUE(has_line(out, "page 1 117 User Settings")) << out;
    EXPECT_TRUE(has_line(out, "page 2 109 About")) << out;
    EXPECT_TRUE(has_line(out, "enum 0 pages 0")) << out;
    EXPECT_TRUE(fs::exists(sim.store() / "alice_ORVELPC_TWAIN.qtp"));
    const std::string user = h.user_hive("alice");
    EXPECT_NE(user.find("alice_ORVELPC_TWAIN"), std::string::npos) << user;
    EXPECT_TRUE(std::regex_search(user, std::regex("\"alice_DeleteImageOnScan\" *= *dword:0+\\b"))) << user;

    // After the pages were released the next opening gets them again.
    out = stiprops("0001", {});
    EXPECT_TRUE(has_line(out, "enum 1")) << out;

    // A Lantor 7610_7630 device gets none.
    out = stiprops("0002", {});
    EXPECT_TRUE(has_line(out, "enum 0")) << out;
    EXPECT_TRUE(has_line(out, "pages 0")) << out;
    unsetenv("TESTPUB_HTTP_PORT");
}

TEST(StiHost, AdministratorAndLongAccount) {
    const std::string long_account(110, 'x');
    const std::string long_sid = "S-1-5-21-7-8-9-1003";
    HostMachine admin("stiprops-admin", {{"0001", "Orvel Lantor 7740MFP TWAIN", "L", "127.0.0.126"}}, "admin", kAdmin);
    testsupport::DevSim sim(admin.m.dir, "127.0.0.126", family_profile(), 120, true);
    ASSERT_TRUE(sim.running());
    setenv("TESTPUB_HTTP_PORT", std::to_string(sim.http_port()).c_str(), 1);
    std::string out = stiprops("0001", {});
    EXPECT_TRUE(has_line(out, "pages 4")) << out;
    EXPECT_TRUE(has_line(out, "page 2 116 Administrator Options")) << out;
    EXPECT_TRUE(has_line(out, "page 3 109 About")) << out;
    EXPECT_TRUE(fs::exists(sim.store() / "admin_ORVELPC_TWAIN.qtp"));

    // Three digits with "Require User PIN": the message, the page kept, the PIN box focused.
    out = stiprops("0001", {"init 1", "check 1 1001 1", "type 1 1045 123", "changed", "apply", "show 1 1045", "boxes"});
    EXPECT_TRUE(has_line(out, "changed 2")) << out;
    EXPECT_TRUE(has_line(out, "apply 1 1")) << out;
    EXPECT_TRUE(has_line(out, "apply refused")) << out;
    EXPECT_TRUE(has_line(out, "control 1 1045 enabled=1 visible=1 checked=0 focus=1 text=123")) << out;
    EXPECT_TRUE(has_line(out, "box 0 caption=User Settings text=Enter Numeric Password (4 digits):")) << out;

    // An account and domain over 116 characters: the name is cut to 117 before the kind.
    HostMachine lengthy("stiprops-long", {{"0001", "Orvel Lantor 7740MFP TWAIN", "L", "127.0.0.126"}}, long_account,
                        long_sid, "account " + long_sid + " " + long_account + " ORVELPC S-1-5-32-545");
    // The device cannot file a template of that name under its folder (the path would
    // pass 260 characters), so the name is read where the page shows it: a new user's
    // template name is the value name.
    out = stiprops("0001", {"init 1", "show 1 1003"});
    EXPECT_TRUE(has_line(out, "pages 3")) << out;
    const std::string name = (long_account + "_ORVELPC").substr(0, 117) + "_TWAIN";
    EXPECT_TRUE(has_line(out, "control 1 1003 enabled=1 visible=1 checked=0 focus=0 text=" + name)) << out;
    unsetenv("TESTPUB_HTTP_PORT");
}

TEST(StiHost, HostNameAccepted) {
    struct Case {
        const char* description;
        fs::path program;
        const char* folder;
        std::string tail;
        bool local_account_message;  // family 3 on a device without domain users
    };
    const Case cases[] = {
        {"Orvel Copperline/Pro TWAIN Scanner", "programs/Orvel/Scan_Utility/briskscanui.exe", "Scan_Utility", "", true},
        {"Orvel Lantor 7740MFP TWAIN", "Windows/System32/scanwatchb.exe", "System32", "0", false},  // ...18.10
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        HostMachine h("stiprops-host", {{"0001", c.description, "P"}}, "admin", kAdmin);
        h.trust_host_names();
        // The program lies under the machine's program-files folder or its system folder.
        const fs::path starts = h.program(c.folder == std::string("System32") ? c.program : fs::path(".." ) / c.program);
        testsupport::DevSim sim(h.m.dir, "127.0.0.122", family_profile(c.tail), 120);
        ASSERT_TRUE(sim.running());
        setenv("BRISKPLAT_SNMP_PORT", std::to_string(sim.port()).c_str(), 1);
        const std::vector<std::string> session = {"init 0", "init 2", "show 0 1009", "show 2 1035", "type 2 1035 localhost",
                                                  "changed", "apply", "show 0 1009", "show 2 1035", "boxes"};
        std::string out = stiprops("0001", session);
        // No host name yet: the pages are disabled and the host box empty and editable.
        EXPECT_TRUE(has_line(out, "control 0 1009 enabled=0 visible=1 checked=0 focus=0 text=")) << out;
        EXPECT_TRUE(has_line(out, "control 2 1035 enabled=1 visible=1 checked=0 focus=0 text=")) << out;
        EXPECT_TRUE(has_line(out, "changed 1")) << out;
        EXPECT_TRUE(has_line(out, "apply 2 0")) << out;
        // The pages are filled again for the device now known.
        EXPECT_TRUE(has_line(out, "control 2 1035 enabled=1 visible=1 checked=0 focus=0 text=localhost")) << out;
        if (c.local_account_message) {
            EXPECT_TRUE(has_line(out, "control 0 1009 enabled=0 visible=1 checked=0 focus=0 text=")) << out;
            EXPECT_TRUE(has_line(out, "boxes 1")) << out;
            EXPECT_NE(out.find("box 0 caption=Orvel Copperline text=Please log in with a local"), std::string::npos) << out;
        } else {
            EXPECT_TRUE(has_line(out, "control 0 1009 enabled=1 visible=1 checked=0 focus=0 text=")) << out;
            EXPECT_TRUE(has_line(out, "boxes 0")) << out;
        }
        EXPECT_NE(h.machine_hive().find("\"HostName\" = \"localhost\""), std::string::npos) << h.machine_hive();
        EXPECT_NE(sim.requests().size(), 0u);
        // The second Apply, with the name unchanged, starts the program again with "1".
        out = stiprops("0001", {"init 2", "apply"});
        EXPECT_TRUE(has_line(out, "apply 2 0")) << out;
        EXPECT_EQ(starts_of(starts, 2), (std::vector<std::string>{std::string("4 ") + c.folder, std::string("1 ") + c.folder}));
        EXPECT_TRUE(std::regex_search(h.user_hive("admin"), std::regex("\"RUN_ALWAYS\" *= *dword:0*1\\b")));
    }
}

TEST(StiHost, HostNameRefused) {
    struct Case {
        const char* what;
        std::string typed;
        std::string oid;  // empty: no agent at the name's address
    };
    const std::string family = devpanel::FamilyObjectId();
    const std::string lantor = family.substr(0, family.size() - 4) + "17.1";  // ...6.17.1, another family
    const Case cases[] = {
        {"another identifier", "localhost", lantor},
        {"the plug-in's own family arc", "localhost", "1.3.6.1.4.1.59999.8.62.1.20.1.19.1"},
        {"a shorter identifier", "localhost", family.substr(0, family.size() - 2)},
        {"no agent", "silent", ""},
        {"an unknown name", "no-such-device.invalid", family},
        {"no host name", "localhost/../x", family},
        {"a blank inside", "local host", family},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HostMachine h("stiprops-refused", {{"0001", "Orvel Copperline/Pro TWAIN Scanner", "P"}}, "admin", kAdmin);
        h.trust_host_names();
        std::unique_ptr<testsupport::DevSim> sim;
        if (!c.oid.empty()) {
            sim = std::make_unique<testsupport::DevSim>(h.m.dir, "127.0.0.122", "1.3.6.1.2.1.1.2.0 = OID: " + c.oid + "\n", 120);
            ASSERT_TRUE(sim->running());
            setenv("BRISKPLAT_SNMP_PORT", std::to_string(sim->port()).c_str(), 1);
        }
        const std::string out = stiprops("0001", {"init 2", "type 2 1035 " + c.typed, "apply",
                                                  "show 2 1035", "boxes"});
        EXPECT_TRUE(has_line(out, "apply 2 1")) << out;  // PSNRET_INVALID: the sheet stays
        EXPECT_TRUE(has_line(out, "apply refused")) << out;
        EXPECT_TRUE(has_line(out, "control 2 1035 enabled=1 visible=1 checked=0 focus=0 text=")) << out;
        EXPECT_TRUE(has_line(out, "box 0 caption=Orvel Copperline/Pro text=A Copperline/Pro device was not found at the "
                                  "specified \\n Host Name or IP Address. Enter a new Host Name or IP Address"))
            << out;
        EXPECT_EQ(h.machine_hive().find("HostName"), std::string::npos);
        // Text that is no host name is refused before anything is asked.
        if (c.typed.find_first_of("/ ") != std::string::npos && sim) {
            EXPECT_EQ(sim->requests().size(), 0u);
        }
    }
}

TEST(StiHost, EmptiedHostBoxStoresNothing) {
    HostMachine h("stiprops-empty", {{"0001", "Orvel Copperline/Pro TWAIN Scanner", "P", "127.0.0.127"}}, "admin", kAdmin);
    testsupport::DevSim sim(h.m.dir, "127.0.0.127", family_profile(), 120, true);
    ASSERT_TRUE(sim.running());
    setenv("TESTPUB_HTTP_PORT", std::to_string(sim.http_port()).c_str(), 1);
    const std::string out = stiprops("0001", {"init 2", "show 2 1035", "type 2 1035 ", "apply", "boxes"});
    EXPECT_TRUE(has_line(out, "control 2 1035 enabled=1 visible=1 checked=0 focus=0 text=127.0.0.127")) << out;
    EXPECT_TRUE(has_line(out, "apply 2 0")) << out;
    EXPECT_TRUE(has_line(out, "boxes 0")) << out;
    EXPECT_NE(h.machine_hive().find("\"HostName\" = \"127.0.0.127\""), std::string::npos);
    unsetenv("TESTPUB_HTTP_PORT");
}

// The probe's identifier is what snmpget reads from the same agent.
TEST(HostCheck, ProbeMatchesSnmpget) {
    IMGF_REQUIRE_JUDGE("snmpget");
    Machine m("hostcheck-probe", {});
    testsupport::DevSim sim(m.dir, "127.0.0.128", family_profile("0.7"), 60);
    ASSERT_TRUE(sim.running());
    setenv("BRISKPLAT_SNMP_PORT", std::to_string(sim.port()).c_str(), 1);
    Printer record{};
    EXPECT_EQ(devpanel::ProbeDeviceFamily(u"127.0.0.128", &record), devpanel::family_device_code);
    unsetenv("BRISKPLAT_SNMP_PORT");
    std::string judged;
    ASSERT_EQ(testsupport::run("snmpget -v1 -c public -On -Oqv " + sim.target() + " 1.3.6.1.2.1.1.2.0", &judged), 0);
    while (!judged.empty() && (judged.back() == '\n' || judged.back() == ' ')) judged.pop_back();
    if (!judged.empty() && judged[0] == '.') judged.erase(0, 1);
    EXPECT_EQ(utf8(record.szText3[7]), judged);
    EXPECT_EQ(judged, std::string(devpanel::FamilyObjectId()) + "0.7");
}

TEST(HostCheck, NamesAndIdentifiers) {
    const struct {
        const char16_t* text;
        bool accepted;
    } names[] = {
        {u"localhost", true},        {u"scanner-1.example.com", true}, {u"scanner.", true},
        {u"10.0.0.7", true},         {u"fe80::1", true},               {u"", false},
        {u"-scanner", false},        {u"scan_ner", false},             {u"a..b", false},
        {u"host/path", false},       {u"host name", false},            {u"host:8080", false},
        {u"h\u00e9te", false},       {u"host?x=1", false},
    };
    for (const auto& n : names) EXPECT_EQ(devpanel::IsHostNameText(n.text), n.accepted) << utf8(n.text);
    EXPECT_FALSE(devpanel::IsHostNameText(briskplat::wide(std::string(64, 'a') + ".com").c_str()));
    EXPECT_FALSE(devpanel::IsHostNameText(briskplat::wide(std::string(50, 'a') + "." + std::string(254 - 51, 'b')).c_str()));

    const std::string family = devpanel::FamilyObjectId();
    const struct {
        std::string oid;
        int code;
    } ids[] = {{family, 60}, {family + "0", 60}, {family + ".4", 60}, {family.substr(0, family.size() - 1), 0},
               {"", 0},      {"1.3.6.1.4.1.59999.8.62.1.20.1.19.1", 0}};
    for (const auto& i : ids) {
        int code = -1;
        devpanel::IsFamilyObjectId(briskplat::wide(i.oid).c_str(), &code);
        EXPECT_EQ(code, i.code) << i.oid;
    }
}

TEST(PropertyPages, PicturesBySelectedText) {
    Machine m("pages-pictures", {});
    const struct {
        const char16_t* text;
        int bitmap;
    } formats[] = {{u"JPEG", 134}, {u"Multi-Page TIFF", 135}, {u"Single-Page TIFF", 137}, {u"PDF", 136},
                   {u"GIF", 141},  {u"BMP", 133},             {u"jpeg", 133}};
    for (const auto& f : formats) EXPECT_EQ(devpanel::FormatPictureId(f.text), f.bitmap) << utf8(f.text);
    EXPECT_EQ(devpanel::SidesPictureId(3, u"1 Sided"), 138);
    EXPECT_EQ(devpanel::SidesPictureId(3, u"1-sided originals"), 139);
    EXPECT_EQ(devpanel::SidesPictureId(4, u"1-sided originals"), 138);
    EXPECT_EQ(devpanel::SidesPictureId(2, u"2-sided originals"), 139);
}

TEST(HostCheck, ResolverReadsTheHostsFileFirst) {
    Machine m("hostcheck-resolve", {});
    std::ofstream(m.dir / "hosts") << "127.0.0.122 devsim-one\n";
    setenv("BRISKPLAT_HOSTS", (m.dir / "hosts").c_str(), 1);
    WCHAR address[32] = {}, canonical[64] = {};
    uint32_t ipv4 = 0;
    EXPECT_EQ(devpanel::ResolveHostName(u"devsim-one", &devpanel::host_address_by_name, canonical, 64, address, 32, &ipv4), 1);
    EXPECT_EQ(utf8(address), "127.0.0.122");
    EXPECT_EQ(ipv4, 0x7F00007Au);
    EXPECT_EQ(utf8(canonical), "devsim-one");
    EXPECT_EQ(devpanel::ResolveHostName(u"10.1.2.3", &devpanel::host_address_by_name, nullptr, 0, address, 32, &ipv4), 1);
    EXPECT_EQ(ipv4, 0x0A010203u);
    EXPECT_EQ(devpanel::ResolveHostName(u"no-such-device.invalid", &devpanel::host_address_by_name, nullptr, 0, address, 32, &ipv4), 0);
    EXPECT_EQ(devpanel::ResolveHostName(u"", &devpanel::host_address_by_name, nullptr, 0, address, 32, &ipv4), 0);
    unsetenv("BRISKPLAT_HOSTS");
}

namespace {

BOOL take_page(HPROPSHEETPAGE page, LPARAM parameter) {
    reinterpret_cast<std::vector<HPROPSHEETPAGE>*>(parameter)->push_back(page);
    return 1;
}

struct HostDevice {
    IStillImage* sti = nullptr;
    STI_DEVICE_INFORMATIONW* info = nullptr;
    explicit HostDevice(const WCHAR* name) {
        EXPECT_EQ(StiCreateInstanceW(nullptr, STI_VERSION, &sti, nullptr), S_OK);
        EXPECT_EQ(sti->lpVtbl->GetDeviceInfo(sti, name, reinterpret_cast<void**>(&info)), S_OK);
    }
    ~HostDevice() {
        LocalFree(info);
        sti->lpVtbl->Release(sti);
    }
};

}  // namespace

// The entry in the host's process: a refused request leaves the device free for the next
// one, and a WIA sheet's driver refuses the still-image request.
TEST(StiEntry, RefusalsLeaveTheDeviceFree) {
    EXPECT_FALSE(devpanel::ModuleAttach(nullptr));
    Machine m("stientry", {{"0001", "Orvel Copperline/Pro TWAIN Scanner", "P", "127.0.0.121"},
                           {"0002", "Orvel Lantor 7610_7630", "L", "127.0.0.121"}});
    testsupport::DevSim sim(m.dir, "127.0.0.121", family_profile(), 60, true);
    ASSERT_TRUE(sim.running());
    setenv("TESTPUB_HTTP_PORT", std::to_string(sim.http_port()).c_str(), 1);
    ASSERT_TRUE(devpanel::ModuleAttach(reinterpret_cast<HMODULE>(&m)));
    {
        HostDevice lantor(u"0002"), copperline(u"0001");
        std::vector<HPROPSHEETPAGE> pages;
        EXPECT_FALSE(devpanel::EnumStiPropPages(lantor.info, take_page, LPARAM(&pages)));
        EXPECT_EQ(devpanel::CurrentDriver(), nullptr);
        ASSERT_TRUE(devpanel::EnumStiPropPages(copperline.info, take_page, LPARAM(&pages)));
        EXPECT_EQ(pages.size(), 3u);
        for (HPROPSHEETPAGE p : pages) DestroyPropertySheetPage(p);  // the first one's release lets the device go
        EXPECT_EQ(devpanel::CurrentDriver(), nullptr);

        devpanel::COrvWiaDriver wia;
        devpanel::SetCurrentWiaDriver(&wia);
        ASSERT_EQ(devpanel::CreateDriverObj(1), &wia);
        pages.clear();
        EXPECT_FALSE(devpanel::EnumStiPropPages(copperline.info, take_page, LPARAM(&pages)));
        EXPECT_TRUE(pages.empty());
        devpanel::DropDriver();
        devpanel::SetCurrentWiaDriver(nullptr);
    }
    devpanel::ModuleDetach();
    unsetenv("TESTPUB_HTTP_PORT");
}

// The WIA extension's request, its description the compiler's wide text: no pages without
// a WIA object or for a device of no WIA flag. (The WIA core's root item keeps no device
// settings, so its pages are judged through the extension object's own tests.)
TEST(StiEntry, WiaForm) {
    Machine m("stientry-wia", {{"0001", "Orvel Lantor 7740MFP WIA", "W", "127.0.0.121"}});
    testsupport::DevSim sim(m.dir, "127.0.0.121", family_profile(), 60, true);
    ASSERT_TRUE(sim.running());
    setenv("TESTPUB_HTTP_PORT", std::to_string(sim.http_port()).c_str(), 1);
    devpanel::COrvCplUI* ui = devpanel::COrvCplUI::Instance();
    std::vector<HPROPSHEETPAGE> pages;
    EXPECT_EQ(ui->CreateOrvelPropSheet(take_page, LPARAM(&pages), nullptr, L"Orvel Lantor 7740MFP WIA"), 0);  // no WIA object
    {
        devpanel::COrvWiaDriver wia;
        devpanel::SetCurrentWiaDriver(&wia);
        IWiaDevMgr* manager = nullptr;
        ASSERT_EQ(BpWiaCreateDevMgr(&manager), S_OK);
        IWiaItem* root = nullptr;
        BSTR id = SysAllocString(u"0001");
        ASSERT_EQ(manager->lpVtbl->CreateDevice(manager, id, &root), S_OK);
        SysFreeString(id);
        manager->lpVtbl->Release(manager);
        wia.SetRootItem(root);
        EXPECT_EQ(ui->CreateOrvelPropSheet(take_page, LPARAM(&pages), nullptr, L"Orvel Lantor 7610_7630"), 0);
        EXPECT_TRUE(pages.empty());
        devpanel::DropDriver();
        devpanel::SetCurrentWiaDriver(nullptr);
    }
    devpanel::COrvCplUI::Destroy();
    unsetenv("TESTPUB_HTTP_PORT");
}
