// Fuzzes the debug-message configuration as it reads its key, and the manager's header over
// what it read. The input is a list of registry values for the key of a scratch machine,
// each [setting byte][type byte][length byte][data]: the setting byte picks one of the 43
// names (or, from 43 on, a name outside the table), the type any registry type 0-7, the data
// any bytes, cut where the input ends. A configuration built over them must be initialized,
// and a second one built after it must read the same (the first wrote only what was
// missing); a message in the categories of the last byte, with every header part the
// settings ask for (widths of any size), must come out whole into the log file.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bptokens.h"
#include "debugmessages.h"

#include "admin_machine.h"
#include "fuzz_reach.h"
#include "scratch.h"

namespace {

const WCHAR* const names[] = {
    u"MessagesEnabled", u"DataModelInitMessagesEnabled", u"TracingEnabled", u"ShowMsgBoxOnThrow",
    u"MaintainSIDWCDescription", u"AlwaysReadConfig", u"SeverityLevelFilter", u"WhichOutputOrder",
    u"MaxMessageWidth", u"ShowFileName", u"MinFilenameWidth", u"MaxFilenameWidth", u"ShowLineNumber",
    u"ShowMethod", u"MinMethodWidth", u"MaxMethodWidth", u"ShowDate", u"ShowTime", u"ShowProcessId",
    u"ShowProcessName", u"ShowModule", u"ShowCategories", u"BeepOnError", u"HighLightErrors",
    u"UseOutputDebugString", u"UseLogFile", u"LogFileName", u"UseMessageBox", u"UseYDebugPad",
    u"AllCategoriesRequired", u"IncludedMsgCategories", u"ExcludedMsgCategories", u"ShowContext",
    u"ShowComputerName", u"CapValEnableValidation", u"CapValShowMessageBox", u"CapValIncludeReportInMessageBox",
    u"CapValPrinterInLogFileName", u"CapValAllowLogFileOverwrite", u"CapValWriteReportToLogFile",
    u"CapValReportLogFileName", u"CapValDefWriteReportToLogFile", u"CapValDefReportLogFileName",
};
static_assert(sizeof names / sizeof names[0] == 43, "the 43 settings");

// A machine of this run whose hive holds the company's key, removed at exit.
struct Machine {
    fuzzscratch::Folder root{"/tmp/debugcfg_fuzz_XXXXXX"};
    std::string folder = root.path;
    std::u16string log;
    Machine() {
        if (folder.empty()) std::abort();
        fuzzmachine::load_admin_machine(folder);
        log = fuzzscratch::windows_path(folder + "/debug.log");
    }
};

const Machine& machine() {
    static const Machine m;
    return m;
}

bool same(const DebugMessageConfiguration& a, const DebugMessageConfiguration& b) {
    return a.GetAllowedMessageCategories() == b.GetAllowedMessageCategories() &&
           a.AreMessagesEnabled() == b.AreMessagesEnabled() && a.IsTracingEnabled() == b.IsTracingEnabled() &&
           a.GetSeverityLevelFilter() == b.GetSeverityLevelFilter() &&
           a.GetMinFilenameWidth() == b.GetMinFilenameWidth() && a.GetMaxMethodWidth() == b.GetMaxMethodWidth() &&
           a.GetLogFileName().Compare(b.GetLogFileName()) == 0 &&
           a.GetCapabilitiesValidationReportFileName().Compare(b.GetCapabilitiesValidationReportFileName()) == 0 &&
           a.IsShowComputerName() == b.IsShowComputerName() && a.IsHighLightErrors() == b.IsHighLightErrors();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Machine& m = machine();
    RegistryKey software(HKEY_LOCAL_MACHINE, false);
    software.DeleteKeyAndSubkeys(u"SOFTWARE\\Orvel\\Fuzz");
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Orvel\\Fuzz", 0xF003F, &key) != ERROR_SUCCESS) std::abort();
    size_t at = 0;
    while (at + 3 <= size) {
        const unsigned pick = data[at], type = data[at + 1] % 8u;
        size_t length = data[at + 2];
        at += 3;
        if (length > size - at) length = size - at;
        const WCHAR* name = pick < 43 ? names[pick] : u"Unknown";
        RegSetValueExW(key, name, type, data + at, DWORD(length));
        at += length;
    }
    RegCloseKey(key);
    DebugMessageConfiguration first(u"Fuzz");
    if (!first.IsInitialized()) std::abort();
    DebugMessageConfiguration second(u"Fuzz");
    if (!same(first, second)) std::abort();
    if (first.GetLogFileName().GetLength() > 127) std::abort();  // at most 255 bytes of units
    fuzzreach::mark();

    first.SetUseLogFile(true);
    first.SetUseMessageBox(false);
    first.SetUseYDebugPad(false);
    first.SetUseOutputDebugString(false);
    first.SetLogFileName(m.log.c_str());
    {
        DebugMessageManager manager;
        const uint64_t categories = size != 0 ? uint64_t(data[size - 1]) * 0x0101010101010101ull : 0;
        manager.AddMessage(first, DebugMessageCategories(categories), DebugMessageCategories(),
                           OrvelDebugMessage(u"message", u"C:\\src\\fuzz.cpp", unsigned(size), u"Fuzz::Method"));
    }
    std::error_code e;
    const std::string log = m.folder + "/debug.log";
    const auto bytes = std::filesystem::file_size(log, e);
    // A whole line, cut to the message buffer at most.
    if (e || bytes == 0 || bytes >= DebugMessageManager::m_scBufferChars) std::abort();
    std::filesystem::remove(log, e);
    return 0;
}
