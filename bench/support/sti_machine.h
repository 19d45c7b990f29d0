// A machine folder for the benchmarks that reach devlink through the still-image layer: the
// installed plug-ins, the accounts (SYSTEM and alice), the SOFTWARE hive naming each device
// with its filing folder, and the machine file that roots the platform layer in it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "briskplat.h"

namespace benchsupport {

inline constexpr char16_t sti_user[] = u"S-1-5-21-7-8-9-1001";

// A path as the hive's file writes it: each slash an escaped backslash, or `sep`.
inline std::string hive_path(const std::filesystem::path& p, const char* sep = "\\\\") {
    std::string out;
    for (char c : p.string()) out += c == '/' ? std::string(sep) : std::string(1, c);
    return out;
}

struct StiDevice {
    std::string key;  // the device class's instance, "0001"
    std::string description, friendly_name;
    std::filesystem::path filing;
};

// Lays the machine out in `dir` afresh, each device's filing folder made; `version` (the
// system's, "5.1.2600") is written to the machine file when not empty. The machine's root.
inline std::filesystem::path lay_out_sti_machine(const std::filesystem::path& dir, const char* devlink,
                                                 const char* pipefront, const std::vector<StiDevice>& devices,
                                                 const std::string& version = "") {
    namespace fs = std::filesystem;
    static const char device_class[] =
        "System\\\\CurrentControlSet\\\\Control\\\\Class\\\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\\\";
    fs::remove_all(dir);
    const fs::path root = dir / "root", install = dir / "install";
    fs::create_directories(root / "Temp");
    fs::create_directories(root / "Windows/System32/config");
    fs::create_directories(install);
    fs::copy_file(devlink, install / "devlink.so");
    fs::copy_file(pipefront, install / "pipefront.so");
    std::ofstream(dir / "accounts") << "computer OrvelPC\naccount S-1-5-18 SYSTEM NT_AUTHORITY\n"
                                       "account S-1-5-21-7-8-9-1001 alice ORVELPC S-1-5-32-545\n";
    std::ofstream hive(root / "Windows/System32/config/SOFTWARE");
    for (const StiDevice& d : devices) {
        fs::create_directories(d.filing);
        hive << "[" << device_class << d.key << "]\n\"DriverDesc\" = \"" << d.description << "\"\n\"FriendlyName\" = \""
             << d.friendly_name << "\"\n[" << device_class << d.key << "\\\\DeviceData]\n\"FilingPath\" = \""
             << hive_path(d.filing) << "\"\n\"PlugInPath\" = \"" << hive_path(install / "devlink.so") << "\"\n";
    }
    std::ofstream machine(dir / "machine");
    machine << "root " << root.string() << "\nprofile Users\\alice\n";
    if (!version.empty()) machine << "version " << version << "\n";
    return root;
}

// The process on the machine as alice, with no still-image journal; false when refused.
inline bool enter_sti_machine(const std::filesystem::path& dir) {
    setenv("BRISKPLAT_MACHINE", (dir / "machine").c_str(), 1);
    unsetenv("BRISKPLAT_STI_JOURNAL");
    return BpLoadAccounts((dir / "accounts").c_str()) == 0 && BpSetThreadIdentity(sti_user);
}

}  // namespace benchsupport
