// CSTIScanner of devpanel: the host's device opened and the user registered, the template
// form filled from the default template, published to devsim's store and deleted there,
// the device settings, and the lock another program holds failing the call after 2000 ms.
#define STICLIENT_BUILD STICLIENT_DEVPANEL
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "devsim.h"
#include "machine.h"
#include "stiscanner.h"

using namespace clienttest;
using sticlient::ORV_DEV_PROPS;
using sticlient::ORV_TEMPLATE;
using sticlient::devpanel::CSTIScanner;

namespace {

// Owns the still-image object and the information block that devpanel's host would hand to the
// client. The block belongs to this struct, so it has to outlive the InitializeSTI call that is
// given it.
struct HostInfo {
    IStillImage* sti = nullptr;
    STI_DEVICE_INFORMATIONW* info = nullptr;
    // The checks are EXPECT because gtest's ASSERT macros return from the function, which a
    // constructor doesn't allow.
    explicit HostInfo(const WCHAR* name) {
        EXPECT_EQ(StiCreateInstanceW(nullptr, STI_VERSION, &sti, nullptr), S_OK);
        EXPECT_EQ(sti->lpVtbl->GetDeviceInfo(sti, name, reinterpret_cast<void**>(&info)), S_OK);
    }
    ~HostInfo() {
        LocalFree(info);
        sti->lpVtbl->Release(sti);
    }
};

}  // namespace

TEST(PanelClient, TemplatesAndSettings) {
    Machine m("panel", {{"0001", "Orvel Copperline/Pro TWAIN Scanner", "Scanner P", "127.0.0.62"}});
    testsupport::DevSim sim(m.dir, "127.0.0.62", "1.3.6.1.2.1.1.2.0 = OID: 1.3.6.1.4.1.59999.1\n", 120, true);
    ASSERT_TRUE(sim.running());
    setenv("TESTPUB_HTTP_PORT", std::to_string(sim.http_port()).c_str(), 1);
    // Both counts are taken before the inner scope opens and compared after it closes, when the
    // client and the host information have been destroyed. A block or string still held by then
    // fails the test.
    const long blocks = BpGlobalLiveBlocks(), strings = BpSysStringLive();
    {
        HostInfo host(u"0001");
        CSTIScanner s;
        EXPECT_EQ(CSTIScanner::Instance(false), &s);
        EXPECT_FALSE(s.IsSTIInitialized());
        // The order matters: InitializeSTI takes the device information, GetCurrentUserAndDomain
        // finds the account, and GetDevice then opens the device. The user's Templates folder is
        // expected once all three have run.
        ASSERT_EQ(s.InitializeSTI(host.info), S_OK);
        EXPECT_TRUE(s.IsSTIInitialized());
        ASSERT_EQ(s.GetCurrentUserAndDomain(), S_OK);
        ASSERT_EQ(s.GetDevice(), S_OK);
        EXPECT_TRUE(fs::is_directory(m.filing("0001") / "alice_OrvelPC" / "Templates"));
        EXPECT_EQ(s.DeleteTemplate(u"Any"), E_FAIL);  // no default template yet

        ORV_TEMPLATE t{};
        ASSERT_EQ(s.GetDefaultTemplate(&t), S_OK);
        // The ids stand in the order of t.props, so slot 0 holds property 4103; the change to
        // t.props[0] further down relies on this.
        const uint32_t ids[6] = {4103, 38933, 6147, 38920, 38917, 38918};
        for (int i = 0; i < 6; ++i) {
            const DeviceProperty* d = sticlient::FindProperty(s.default_ticket(), sticlient::RecordKind::TicketInfo, ids[i]);
            ASSERT_NE(d, nullptr) << ids[i];
            EXPECT_EQ(t.props[i].value, d->pvCurrentValue.u.lVal) << ids[i];
            // The pointers themselves are compared: the form borrows each list from the default
            // ticket and must not free it.
            EXPECT_EQ(t.props[i].list, d->wpi.ValidVal.List.pList) << ids[i];
        }
        BpWcsCopy(t.name, 260, u"Panel Scan");
        t.props[0].value = 2;  // grey
        ASSERT_EQ(s.SetTemplate(t), S_OK);
        // SetTemplate writes the form's values into the default ticket itself, so the ticket now
        // holds 2 and no longer the value it was loaded with.
        EXPECT_EQ(sticlient::FindProperty(s.default_ticket(), sticlient::RecordKind::TicketInfo, 4103)->pvCurrentValue.u.lVal, 2);
        EXPECT_EQ(utf8(s.default_ticket()->bstrOwnerSID), kAlice);
        EXPECT_TRUE(fs::exists(sim.store() / "Panel Scan.qtp"));
        EXPECT_TRUE(fs::exists(m.filing("0001") / "alice_OrvelPC" / "Templates" / "Panel Scan.qtp"));
        sticlient::ORV_PROP_VALUE v{};
        EXPECT_EQ(s.GetPropValueList(99999, &v), E_FAIL);
        ASSERT_EQ(s.DeleteTemplate(u"Panel Scan"), S_OK);
        EXPECT_FALSE(fs::exists(sim.store() / "Panel Scan.qtp"));

        ASSERT_EQ(s.GetDeviceInfo(), S_OK);
        EXPECT_EQ(utf8(s.host_name()), "127.0.0.62");
        ORV_DEV_PROPS p{};
        ASSERT_EQ(s.GetDeviceProps(&p), S_OK);
        EXPECT_EQ(utf8(p.user_key), "Software\\Orvel\\Scan\\0001");
        EXPECT_EQ(utf8(p.host), "127.0.0.62");
        // Each escape adds a line to the journal, so an unchanged line count shows that the
        // refused calls stopped before reaching the driver.
        const size_t escapes = m.journal().size();
        ORV_DEV_PROPS empty = p;
        empty.host[0] = 0;
        EXPECT_EQ(s.SaveDeviceInfo(empty), E_FAIL);
        EXPECT_EQ(s.SetDeviceInfo(empty), E_FAIL);
        EXPECT_EQ(s.SaveDeviceProperty(s.device_info(), 99999, 1, nullptr), E_FAIL);
        EXPECT_EQ(m.journal().size(), escapes);  // nothing sent
        // A host name reaches the plug-in, which leaves device settings to administrators.
        EXPECT_EQ(s.SetDeviceInfo(p), E_ACCESSDENIED);
        EXPECT_EQ(m.journal().size(), escapes + 1);
        // The SID is copied before ReleaseSTI because the journal check needs it afterwards; the
        // journal is read after the release so that the closing escapes count too.
        const std::u16string sid = s.sid();
        EXPECT_EQ(s.ReleaseSTI(), S_OK);
        const auto seen = check_journal(m.journal(), 2, sid);
        // These seven codes are exactly the rows marked for devpanel in kEscapes. check_journal
        // rejects a code outside them, and this loop requires each one to have been sent.
        for (unsigned code : {0x1009u, 0x100Bu, 0x100Cu, 0x100Du, 0x100Eu, 0x100Fu, 0x1019u}) EXPECT_TRUE(seen.count(code)) << std::hex << code;
    }
    EXPECT_EQ(CSTIScanner::Instance(false), nullptr);
    EXPECT_EQ(BpGlobalLiveBlocks(), blocks);
    EXPECT_EQ(BpSysStringLive(), strings);
    unsetenv("TESTPUB_HTTP_PORT");
}

TEST(PanelClient, DeviceThatCannotOpen) {
    Machine m("panel-noopen", {{"0001", "Orvel Copperline/Pro TWAIN Scanner", "Scanner P"}});
    HostInfo host(u"0001");
    // A plain copy of the structure with only the internal name changed. No class key exists for
    // 0009, yet InitializeSTI accepts it; the failure comes from GetDevice, which opens the
    // device.
    STI_DEVICE_INFORMATIONW gone = *host.info;
    BpWcsCopy(gone.szDeviceInternalName, STI_MAX_INTERNAL_NAME_LENGTH, u"0009");
    CSTIScanner s;
    ASSERT_EQ(s.InitializeSTI(&gone), S_OK);
    ASSERT_EQ(s.GetCurrentUserAndDomain(), S_OK);
    EXPECT_EQ(s.GetDevice(), REGDB_E_CLASSNOTREG);
}

// Another program holds the device: devpanel's call fails after its 2000 ms; once that
// program dies the lock is free.
TEST(PanelClient, LockHeldByAnotherProgram) {
    Machine m("panel-lock", {{"0001", "Orvel Copperline/Pro TWAIN Scanner", "Scanner P"}});
    HostInfo host(u"0001");
    CSTIScanner s;
    ASSERT_EQ(s.InitializeSTI(host.info), S_OK);
    ASSERT_EQ(s.GetCurrentUserAndDomain(), S_OK);
    ASSERT_EQ(s.GetDevice(), S_OK);
    const fs::path lock = m.root / "Temp" / "sti-0001.lock", ready = m.dir / "held";
    // The holder has to be another process: fcntl locks belong to a process, so a second thread
    // here would not conflict with the client.
    const pid_t child = fork();
    if (child == 0) {
        // The script creates the ready file only after it has the lock, so seeing that file means
        // the lock is held. Its 60 second sleep outlasts the 2000 ms wait.
        const std::string script = "import fcntl, time\nf = open('" + lock.string() +
                                   "', 'a+')\nfcntl.lockf(f, fcntl.LOCK_EX)\nopen('" + ready.string() +
                                   "', 'w').close()\ntime.sleep(60)\n";
        execl("/usr/bin/python3", "python3", "-c", script.c_str(), static_cast<char*>(nullptr));
        // Reached only if exec fails; _exit keeps the forked copy from running the parent's
        // destructors and exit handlers.
        _exit(127);
    }
    ASSERT_GT(child, 0);
    // Polls for at most 500 * 10 ms, about 5 seconds, for the script to start and take the lock.
    for (int i = 0; i < 500 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(ready));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(s.CreateUser(), E_FAIL);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(waited.count(), 2000);
    kill(child, SIGKILL);
    int status = 0;
    // Waiting for the child makes sure it has ended, and its lock with it, before CreateUser is
    // tried again.
    waitpid(child, &status, 0);
    EXPECT_EQ(s.CreateUser(), S_OK);  // the dead holder let it go
    s.ReleaseSTI();
}
