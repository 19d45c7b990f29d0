// The machine of a device-side fuzz run: a scratch folder holding the machine's files and
// hive (with the company's key) and one account, bob, an administrator, whose identity the
// fuzzing thread takes.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "briskplat.h"

namespace fuzzmachine {

// Writes the machine into root (a folder of the run) and loads it; a machine that does not
// load ends the run, since every input would fail the same way.
inline void load_admin_machine(const std::filesystem::path& root) {
    std::filesystem::create_directories(root / "Windows" / "System32" / "config");
    std::ofstream(root / "Windows" / "System32" / "config" / "SOFTWARE") << "[Software\\Orvel]\n";
    // An administrator writes the machine's hive.
    std::ofstream(root / "accounts") << "computer FUZZPC\naccount S-1-5-21-7-8-9-1002 bob FUZZPC "
                                        "S-1-5-32-545,S-1-5-32-544\n";
    std::ofstream(root / "machine") << "root " << root.string() << "\nversion 6.1.7601\naccounts " << root.string()
                                    << "/accounts\nuser S-1-5-21-7-8-9-1002\n";
    setenv("BRISKPLAT_MACHINE", (root / "machine").c_str(), 1);
    if (BpRegReloadMachineHive() != ERROR_SUCCESS) std::abort();
    if (BpLoadAccounts((root / "accounts").c_str()) != ERROR_SUCCESS) std::abort();
    if (!BpSetThreadIdentity(u"S-1-5-21-7-8-9-1002")) std::abort();
}

}  // namespace fuzzmachine
