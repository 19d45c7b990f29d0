// CSTIScanner of scanwatch: the log-off sweep over the device list, its log byte for byte,
// the TWAIN device's escape and the WIA device's private write in the driver's journal,
// and the WIA core's access check.
#define STICLIENT_BUILD STICLIENT_SCANWATCH
#include <gtest/gtest.h>

#include <regex>

#include "machine.h"
#include "stiscanner.h"

using namespace clienttest;
using sticlient::scanwatch::CSTIScanner;

namespace {

// Hold the arguments of the latest end_session call. They sit at file scope because the scanner is
// handed a plain function pointer, which can capture nothing, so values outlive the test that set
// them.
WPARAM ended_w = 0;
LPARAM ended_l = 0;
void end_session(WPARAM w, LPARAM l) { ended_w = w, ended_l = l; }

// Reads in binary so the "\r\n" endings reach the comparison unchanged. A file that cannot be
// opened gives an empty string.
std::string read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

TEST(WatchClient, LogOffSweep) {
    // One device for each path of the sweep: a TWAIN device that opens, a WIA device, an Orvel
    // model the sweep passes over, and a TWAIN device whose driver path does not exist.
    Machine m("sweep", {{"0000", "Orvel Copperline/Pro TWAIN Scanner", "R"},
                        {"0001", "Orvel Copperline/Pro WIA Scanner", "W"},
                        {"0002", "Orvel Lantor 7740MFP TWAIN", "B"},
                        {"0003", "Orvel Copperline/Pro TWAIN Scanner", "Gone", "", "/nowhere/devlink.so"}});
    // Counted once the machine is set up and compared while it still stands, so the difference
    // covers the scanner's work and not the machine's own allocations.
    const long blocks = BpGlobalLiveBlocks(), strings = BpSysStringLive();
    const fs::path log = m.root / "scanwatchtask.log";
    {
        // The inner block destroys the scanner before the log is read and the live counts are
        // compared.
        CSTIScanner s(wide(backslashes(log)).c_str(), end_session);
        s.DeleteAllTemplates(0x1234);
    }
    // The callback gets 1 and the value given to DeleteAllTemplates, here 0x1234, handed back as
    // its second argument.
    EXPECT_EQ(ended_w, 1u);
    EXPECT_EQ(ended_l, 0x1234);
    // The root item's address is the one varying part.
    const std::string text = std::regex_replace(read_all(log), std::regex("device\\[1\\]  [0-9a-f]+h"), "device[1]  Xh");
    // Device 2 gets its description line and nothing more. Device 3 is recognised as a TWAIN
    // driver but fails to open, so the total is 2, from devices 0 and 1. Spaces before some line
    // ends are part of the expected text.
    const std::string expect =
        "DeleteAllTemplates Enter\r\n"
        "\tDevice No 0 Description string: Orvel Copperline/Pro TWAIN Scanner\r\n"
        "\t\tDevice Orvel Copperline/Pro TWAIN Scanner is Orvel TWAIN driver\r\n"
        "\t\tDeleteAllTemplate Enter\r\n"
        "\t\tDeleteAllTemplate Exit\r\n"
        "CSTIScanner::ReleaseDevice Enter\r\n"
        "\tReleasing the device\r\n"
        "CSTIScanner::ReleaseDevice Exit\r\n"
        "\tDevice No 1 Description string: Orvel Copperline/Pro WIA Scanner\r\n"
        "\t\tDevice Orvel Copperline/Pro WIA Scanner is Orvel WIA driver\r\n"
        "DeleteAllWIATemplate Enter \r\n"
        "CSTIScanner::CreateWiaDeviceManager Enter \r\n"
        "CSTIScanner::CreateWiaDevice Enter\r\n"
        "\t Creating WIA Device for 0001 \t Successfully created WIA device[1]  Xh\r\n"
        "CSTIScanner::CreateWiaDevice Exit\r\n"
        "\t Property Count:  1\r\n"
        "\t dwBytes = 4\r\n"
        "CSTIScanner::DeleteWiaTemplate Exit \r\n"
        "\tDevice No 2 Description string: Orvel Lantor 7740MFP TWAIN\r\n"
        "\tDevice No 3 Description string: Orvel Copperline/Pro TWAIN Scanner\r\n"
        "\t\tDevice Orvel Copperline/Pro TWAIN Scanner is Orvel TWAIN driver\r\n"
        "\tCreateTWAINDevice failed for Orvel Copperline/Pro TWAIN Scanner \r\n"
        "\t\t 2 Orvel Devices found on the system\r\n"
        "ReleaseSTI Enter\r\n"
        "\t\tFreeing up the IStillImage SubSystem\r\n"
        "ReleaseSTI Exit\r\n"
        "DeleteAllTemplates Exit\r\n";
    EXPECT_EQ(text, expect);
    // The TWAIN device by its escape, the WIA one by the private write; the access word
    // appears nowhere.
    const auto lines = m.journal();
    // The SID travels as two-byte units with its terminator: one of 19 characters would give (19 +
    // 1) * 2 = 40 bytes.
    const unsigned sid_bytes = unsigned((std::u16string(kAliceW).size() + 1) * 2);
    const std::string refcount = "escape 0x101D in=" + std::to_string(sid_bytes) + " out=0 sub=0 hr=0x00000000";
    // Just one TWAIN device opens in this sweep, yet two of these escapes are expected beside the
    // single property write.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), refcount), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("wia write 38963 hr=0x00000000")), 1);
    // Bare hex digits without a prefix, so the search also matches the word where it is written
    // after "0x".
    char access[16];
    std::snprintf(access, sizeof access, "%x", unsigned(BpWiaAccessValue()));
    EXPECT_EQ(read_all(log).find(access), std::string::npos);
    EXPECT_EQ(read_all(m.dir / "journal").find(access), std::string::npos);
    check_journal(lines, 3, kAliceW);
    EXPECT_EQ(BpGlobalLiveBlocks(), blocks);
    EXPECT_EQ(BpSysStringLive(), strings);
}

TEST(WatchClient, NoDevices) {
    Machine m("sweep-none", {});
    const fs::path log = m.root / "scanwatchtask.log";
    CSTIScanner s(wide(backslashes(log)).c_str(), end_session);
    // Clears what an earlier test in the same process may have left, so the 1 checked below must
    // come from this sweep.
    ended_w = 0;
    s.DeleteAllTemplates(7);
    EXPECT_EQ(ended_w, 1u);
    // The scanner is still alive here, so the release lines come from DeleteAllTemplates itself
    // and not from the destructor.
    EXPECT_EQ(read_all(log),
              "DeleteAllTemplates Enter\r\n\t\t IStillImage::GetDeviceList FAILED. No Devices Found\r\nReleaseSTI Enter\r\n"
              "\t\tFreeing up the IStillImage SubSystem\r\nReleaseSTI Exit\r\nDeleteAllTemplates Exit\r\n");
}

TEST(WiaCore, PrivatePropertiesNeedTheAccessWord) {
    Machine m("wia", {{"0001", "Orvel Copperline/Pro WIA Scanner", "W"}});
    // Append mode keeps the hive's existing content, and the temporary stream closes at the end of
    // this statement, so the text is on disk before the value is asked for.
    std::ofstream(m.root / "Windows/System32/config/SOFTWARE", std::ios::app)
        << "[SOFTWARE\\\\Orvel\\\\Scan]\n\"WiaAccessKey\" = dword:0x12345678\n";
    // The hive was written before its first use in this process: the setting is read.
    EXPECT_EQ(BpWiaAccessValue(), 0x12345678u);
    IWiaDevMgr* manager = nullptr;
    ASSERT_EQ(BpWiaCreateDevMgr(&manager), S_OK);
    IWiaItem* root = nullptr;
    BSTR id = SysAllocString(u"0009");
    // The machine has only device 0001, so this identifier is refused.
    EXPECT_EQ(manager->lpVtbl->CreateDevice(manager, id, &root), E_INVALIDARG);
    SysFreeString(id);
    id = SysAllocString(u"0001");
    ASSERT_EQ(manager->lpVtbl->CreateDevice(manager, id, &root), S_OK);
    SysFreeString(id);
    IWiaPropertyStorage* storage = nullptr;
    IWiaItemExtras* extras = nullptr;
    ASSERT_EQ(root->lpVtbl->QueryInterface(root, &IID_IWiaPropertyStorage, reinterpret_cast<void**>(&storage)), S_OK);
    ASSERT_EQ(root->lpVtbl->QueryInterface(root, &IID_IWiaItemExtras, reinterpret_cast<void**>(&extras)), S_OK);
    void* none = nullptr;
    EXPECT_EQ(root->lpVtbl->QueryInterface(root, &IID_IDispatch, &none), E_NOINTERFACE);
    PROPSPEC spec{PRSPEC_PROPID, 38963};
    PROPVARIANT value{};
    value.vt = VT_BSTR;
    value.u.bstrVal = SysAllocString(kAliceW);
    // No access word has been given yet. The last argument is the first identifier for properties
    // specified by name, so it plays no part for one specified by number.
    EXPECT_EQ(storage->lpVtbl->WriteMultiple(storage, 1, &spec, &value, 2), E_ACCESSDENIED);
    // The right word equals the value put in the hive above.
    const DWORD wrong = 0x4F52564C, right = 0x12345678;
    uint32_t token = 0;
    // Preset to a non-zero value, so the 0 seen after the refused escape must have been written by
    // the call.
    DWORD bytes = 9;
    EXPECT_EQ(extras->lpVtbl->Escape(extras, 1, &wrong, 4, &token, 4, &bytes), E_ACCESSDENIED);
    EXPECT_EQ(bytes, 0u);
    // Escape 1 with the right word opens private writes and returns a four-byte token, which is
    // needed to close them again.
    ASSERT_EQ(extras->lpVtbl->Escape(extras, 1, &right, 4, &token, 4, &bytes), S_OK);
    EXPECT_EQ(bytes, 4u);
    PROPSPEC other{PRSPEC_PROPID, 38946};
    // Access is open now, so this refusal concerns the property number, and its code differs from
    // the access error.
    EXPECT_EQ(storage->lpVtbl->WriteMultiple(storage, 1, &other, &value, 2), E_INVALIDARG);
    EXPECT_EQ(storage->lpVtbl->WriteMultiple(storage, 1, &spec, &value, 2), S_OK);
    // Adding one always gives a value different from the token, even if it wraps to 0.
    const uint32_t stale = token + 1;
    EXPECT_EQ(extras->lpVtbl->Escape(extras, 2, &stale, 4, &bytes, 4, &bytes), E_ACCESSDENIED);
    // Escape 2 with the matching token ends the access, so the write that succeeded a moment ago
    // is refused again below.
    EXPECT_EQ(extras->lpVtbl->Escape(extras, 2, &token, 4, &bytes, 4, &bytes), S_OK);
    EXPECT_EQ(storage->lpVtbl->WriteMultiple(storage, 1, &spec, &value, 2), E_ACCESSDENIED);
    // The string stays the caller's through refused and accepted writes alike, so it is freed
    // once, after the last of them.
    SysFreeString(value.u.bstrVal);
    storage->lpVtbl->Release(storage);
    extras->lpVtbl->Release(extras);
    root->lpVtbl->Release(root);
    manager->lpVtbl->Release(manager);
}
