// The machine the client tests run on: a drive root with the imaging class key in
// HKEY_LOCAL_MACHINE's hive (each device's DeviceData naming the installed devlink.so as
// its plug-in and a filing folder of its own), the accounts, the user's profile, and the
// still-image driver's journal.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "briskplat.h"
#include "sti.h"
#include "testsupport.h"
#include "wide.h"
#include "workdir.h"

namespace clienttest {

namespace fs = std::filesystem;

constexpr char kAlice[] = "S-1-5-21-7-8-9-1001";
constexpr char16_t kAliceW[] = u"S-1-5-21-7-8-9-1001";
constexpr char kBob[] = "S-1-5-21-7-8-9-1002";
constexpr char16_t kBobW[] = u"S-1-5-21-7-8-9-1002";
constexpr char kClassKey[] =
    "System\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";

struct DeviceSpec {
    std::string key;          // the internal name
    std::string description;  // DriverDesc
    std::string local;        // FriendlyName
    std::string host = "";    // HostName; empty: none
    std::string plugin = "";  // PlugInPath; empty: the installed devlink.so
};

inline std::string escaped(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '\\' ? std::string("\\\\") : c == '"' ? std::string("\\\"") : std::string(1, c);
    return out;
}

inline std::string backslashes(const fs::path& p) {
    std::string s = p.string();
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

using briskplat::utf8;
using briskplat::wide;

inline std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class Machine {
public:
    // A machine in the process's scratch folder (devclients/<name>), the thread acting as alice.
    Machine(const std::string& name, const std::vector<DeviceSpec>& devices, const std::string& profile = "alice")
        : dir(testsupport::work_dir() / "devclients" / name), root(dir / "root") {
        fs::remove_all(dir);
        fs::create_directories(root / "Temp");
        fs::create_directories(root / "Windows/System32/config");
        fs::create_directories(dir / "base");
        fs::copy_file(testsupport::source_dir() / "tests/fixtures/sil/default.qtp", dir / "base" / "default.qtp");
        std::ofstream(dir / "accounts") << "computer OrvelPC\naccount S-1-5-18 SYSTEM NT_AUTHORITY\n"
                                           "account S-1-5-21-7-8-9-500 admin ORVELPC S-1-5-32-544\n"
                                           "account S-1-5-21-7-8-9-1001 alice ORVELPC S-1-5-32-545\n"
                                           "account S-1-5-21-7-8-9-1002 bob ORVELPC S-1-5-32-545\n";
        EXPECT_EQ(BpLoadAccounts((dir / "accounts").c_str()), ERROR_SUCCESS);
        std::ofstream hive(root / "Windows/System32/config/SOFTWARE");
        for (const auto& d : devices) {
            const fs::path filing = dir / ("filing-" + d.key);
            fs::create_directories(filing);
            hive << "[" << escaped(std::string(kClassKey) + "\\" + d.key) << "]\n\"DriverDesc\" = \"" << escaped(d.description)
                 << "\"\n\"FriendlyName\" = \"" << escaped(d.local) << "\"\n\"DeviceType\" = dword:1\n";
            hive << "[" << escaped(std::string(kClassKey) + "\\" + d.key + "\\DeviceData") << "]\n\"FilingPath\" = \""
                 << escaped(backslashes(filing)) << "\"\n\"TemplatePath\" = \"" << escaped(backslashes(dir / "base"))
                 << "\"\n\"UserDataKey\" = \"Software\\\\Orvel\\\\Scan\\\\" << d.key << "\"\n\"PlugInPath\" = \""
                 << escaped(d.plugin.empty() ? backslashes(fs::path(DEVLINK_INSTALL_DIR) / "devlink.so") : d.plugin) << "\"\n";
            if (!d.host.empty()) hive << "\"HostName\" = \"" << d.host << "\"\n\"Publisher\" = \"tmplpub\"\n";
        }
        hive.close();
        machine_file = dir / "machine";
        std::ofstream(machine_file) << "root " << root.string() << "\nprofile Users\\" << profile << "\n";
        setenv("BRISKPLAT_MACHINE", machine_file.c_str(), 1);
        setenv("BRISKPLAT_STI_JOURNAL", (dir / "journal").c_str(), 1);
        setenv("BRISKPLAT_PROGRAM_FILES", DEVLINK_PROGRAMS_DIR, 1);
        EXPECT_TRUE(BpSetThreadIdentity(kAliceW));
    }
    ~Machine() {
        BpSetThreadIdentity(nullptr);
        unsetenv("BRISKPLAT_STI_JOURNAL");
        unsetenv("BRISKPLAT_MACHINE");
    }

    fs::path filing(const std::string& key) const { return dir / ("filing-" + key); }
    std::vector<std::string> journal() const { return lines_of(dir / "journal"); }
    void clear_journal() const { fs::remove(dir / "journal"); }

    fs::path dir, root, machine_file;
};

// A file's owner as the platform layer keeps it.
inline void set_owner(const fs::path& file, const std::string& sid) {
    EXPECT_EQ(testsupport::run("setfattr -n user.briskplat.sd -v 'O:" + sid + "' '" + file.string() + "'"), 0);
}

// The escape table: code, input size (-1: a SID string, sized by its length), output size,
// the sub-codes it may carry, and whether twainsrc sends it (twainsrc also gives back its
// user properties at release, which the table's builds leave to briskscanui).
struct EscapeRow {
    unsigned code;
    int in, out;
    std::vector<unsigned> subs;
    bool twainsrc, devpanel, scanwatch;
};
inline const EscapeRow kEscapes[] = {
    {0x1005, 36, 4, {0}, true, false, false},       {0x1007, 24, -2, {0}, true, false, false},
    {0x1008, 36, 0, {0}, true, false, false},       {0x1009, 0, 4, {0}, true, true, false},
    {0x100B, 24, 0, {0}, true, true, false},        {0x100C, 0, 4, {0}, true, true, false},
    {0x100D, 24, 0, {0}, false, true, false},       {0x100E, -3, 0, {0, 2, 4}, true, true, false},
    {0x100F, -1, 0, {0}, true, true, false},        {0x1010, -1, 0, {0}, true, false, false},
    {0x1011, 4, 4, {16, 4}, true, false, false},    {0x1012, 4, 0, {16, 4}, true, false, false},
    {0x1013, 4, 4, {0}, true, false, false},        {0x1016, 20, 0, {0}, true, false, false},
    {0x1017, -1, 4, {0}, true, false, false},       {0x1018, 20, 0, {0}, true, false, false},
    {0x1019, 8, 0, {0}, false, true, false},        {0x101A, -1, 8, {0}, true, false, false},
    {0x101D, -1, 0, {0}, false, false, true},
};

// Checks every journal line against the table for the build; returns the codes seen.
inline std::map<unsigned, int> check_journal(const std::vector<std::string>& lines, int build, const std::u16string& sid) {
    std::map<unsigned, int> seen;
    const unsigned sid_bytes = unsigned((sid.size() + 1) * 2);
    for (const auto& l : lines) {
        unsigned code = 0, in = 0, out = 0, sub = 0, hr = 0;
        if (std::sscanf(l.c_str(), "escape 0x%X in=%u out=%u sub=%u hr=0x%X", &code, &in, &out, &sub, &hr) != 5) continue;
        SCOPED_TRACE(l);
        const EscapeRow* row = nullptr;
        for (const auto& r : kEscapes)
            if (r.code == code) row = &r;
        if (row == nullptr) {
            ADD_FAILURE() << "no such escape";
            continue;
        }
        EXPECT_TRUE(build == 1 ? row->twainsrc : build == 2 ? row->devpanel : row->scanwatch);
        const unsigned want_in = row->in == -1 ? sid_bytes : row->in == -3 ? (sub == 4 ? 8u : 24u) : unsigned(row->in);
        EXPECT_EQ(in, want_in);
        if (row->out != -2) {
            EXPECT_EQ(int(out), row->out);
        }
        EXPECT_NE(std::find(row->subs.begin(), row->subs.end(), sub), row->subs.end());
        ++seen[code];
    }
    return seen;
}

}  // namespace clienttest
