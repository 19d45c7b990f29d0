// Printer over the fake machine's spooler file: handles and their access, level 5 built
// from level 2, printer data plain and CRC-guarded (against a Python model), names, kinds
// and print processors, and the shared port cache (its answers, its spared calls, its lock).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bpspool.h"
#include "orvelexception.h"
#include "printer.h"
#include "scanpurge_machine.h"

namespace fs = std::filesystem;
using scanpurge_test::u8;

namespace {

std::vector<unsigned char> unhex(const std::string& h) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back((unsigned char)std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

std::string hex(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The printers typed from the classes' description: a local queue that refuses level 5,
// a connection served by another machine, one with both attribute bits, one that refuses
// administering.
const char* const spool_fixture = R"([Printers\Local One]
"Driver" = "Orvel Universal"
"Port" = "IP_10.0.0.7"
"Attributes" = dword:64
"Print Processor" = "winprint"
"RefuseLevel5" = dword:1
[Printers\Local One\Data\PrinterDriverData]
"qResDll" = "zq"
"Empty" = hex:
[Printers\Local One\Data\PrinterDriverData\Sub]
"x" = dword:1
[Printers\,,srv,Shared]
"Server" = "\\\\srv"
"Driver" = "Orvel Universal"
"Port" = "USB001"
"Attributes" = dword:16
"Print Processor" = "OrvelV5Print"
[Printers\Both]
"Driver" = "Orvel Universal"
"Port" = "LPT1:"
"Attributes" = dword:80
"Print Processor" = "MS_XPS"
[Printers\Locked]
"Driver" = "Orvel Universal"
"Port" = "LPT2:"
"AdminOnly" = dword:1
[Processors\winprint]
[Processors\OrvelV5Print]
[Ports\IP_10.0.0.7]
"HostName" = "printer.example"
)";

}  // namespace

class PrinterTest : public scanpurge_test::MachineTest {
protected:
    void SetUp() override {
        MakeMachine("printer");
        fs::create_directories(root_ / ".briskplat");
        std::ofstream(spool()) << spool_fixture;
        settings("");
    }
    fs::path spool() const { return root_ / ".briskplat" / "spool"; }
};

TEST_F(PrinterTest, SpoolerCallsFollowTheBufferAndAccessConventions) {
    HANDLE h = nullptr;
    ASSERT_TRUE(OpenPrinterW(u"local one", &h, nullptr));
    DWORD needed = 0;
    EXPECT_FALSE(GetPrinterW(h, 2, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_GT(needed, sizeof(PRINTER_INFO_2W));
    EXPECT_FALSE(GetPrinterW(h, 7, nullptr, 0, &needed));  // no directory action in the file
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_LEVEL));
    EXPECT_EQ(needed, 0u);
    const uint8_t one[4] = {1, 0, 0, 0};
    // Default access reads but does not write.
    EXPECT_EQ(SetPrinterDataW(h, u"v", REG_DWORD, one, 4), DWORD(ERROR_ACCESS_DENIED));
    ASSERT_TRUE(ClosePrinter(h));
    EXPECT_FALSE(ClosePrinter(h));

    PRINTER_DEFAULTSW all{nullptr, nullptr, PRINTER_ALL_ACCESS};
    ASSERT_TRUE(OpenPrinterW(u"Local One", &h, &all));
    EXPECT_EQ(SetPrinterDataExW(h, u"Key\\Deep", u"v", REG_DWORD, one, 4), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(SetPrinterDataW(h, u"bad", 99, one, 4), DWORD(ERROR_INVALID_PARAMETER));
    ClosePrinter(h);
    // The change is in the file, where another process would see it.
    EXPECT_NE(file_text(spool()).find("[Printers\\Local One\\Data\\Key\\Deep]\n\"v\" = dword:1"), std::string::npos);

    EXPECT_FALSE(OpenPrinterW(u"Locked", &h, &all));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(OpenPrinterW(u"Nobody", &h, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PRINTER_NAME));
}

TEST_F(PrinterTest, PortTransceiversAnswerForTheirPort) {
    HANDLE xcv = nullptr;
    ASSERT_TRUE(OpenPrinterW(u"\\\\srv\\,XcvPort IP_10.0.0.7", &xcv, nullptr));
    uint8_t out[520];
    DWORD needed = 0, status = 0;
    ASSERT_TRUE(XcvDataW(xcv, u"HostName", nullptr, 0, out, sizeof out, &needed, &status));
    EXPECT_EQ(status, DWORD(ERROR_SUCCESS));
    EXPECT_EQ(u8(reinterpret_cast<const WCHAR*>(out)), "printer.example");
    EXPECT_EQ(needed, 32u);
    ASSERT_TRUE(XcvDataW(xcv, u"IPAddress", nullptr, 0, out, sizeof out, &needed, &status));
    EXPECT_EQ(status, DWORD(ERROR_NOT_SUPPORTED));
    ASSERT_TRUE(XcvDataW(xcv, u"HostName", nullptr, 0, out, 4, &needed, &status));
    EXPECT_EQ(status, DWORD(ERROR_INSUFFICIENT_BUFFER));
    // A transceiver is no printer, and a printer no transceiver.
    DWORD bytes = 0;
    EXPECT_FALSE(GetPrinterW(xcv, 2, nullptr, 0, &bytes));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(ClosePrinter(xcv));
    EXPECT_FALSE(OpenPrinterW(u",XcvPort LPT9:", &xcv, nullptr));
    Printer p(u"Both", false);
    EXPECT_FALSE(XcvDataW(p.GetPrinterHandle(false), u"HostName", nullptr, 0, out, sizeof out, &needed, &status));
}

TEST_F(PrinterTest, SpoolctlLaysOutTheFileTheSpoolerReads) {
    const std::string file = spool().string();
    fs::remove(spool());
    const std::string ctl = std::string(SPOOLCTL_PATH) + " ";
    ASSERT_EQ(testsupport::run(ctl + "printer " + file + " 'Made Here' 'Orvel Universal' IP_1 240"), 0);
    ASSERT_EQ(testsupport::run(ctl + "data " + file + " 'Made Here' PrinterDriverData qPDL sz pclxl"), 0);
    ASSERT_EQ(testsupport::run(ctl + "driver " + file + " 'Orvel Universal' 'C:\\d\\dvcoreZT.dll' 'C:\\d\\x.gpd'"), 0);
    EXPECT_EQ(testsupport::run(ctl + "data " + file + " 'Made Here' K V dword notanumber"), 2);
    EXPECT_EQ(testsupport::run(ctl + "bogus " + file), 2);
    std::string dump;
    ASSERT_EQ(testsupport::run(ctl + "dump " + file, &dump), 0);
    EXPECT_NE(dump.find("[Printers\\Made Here\\Data\\PrinterDriverData]\n\"qPDL\" = \"pclxl\"\n"), std::string::npos)
        << dump;
    EXPECT_EQ(dump.find("Data\\K"), std::string::npos) << dump;  // the refused value made no key

    Printer p(u"Made Here", false);
    EXPECT_EQ(u8(p.GetPrinterDataString(u"PrinterDriverData", u"qPDL")), "pclxl");
    CYString port;
    EXPECT_TRUE(p.GetPrinterPort(port));
    EXPECT_EQ(u8(port), "IP_1");
}

TEST_F(PrinterTest, LevelFiveIsBuiltFromLevelTwoWhenTheSpoolerRefusesIt) {
    Printer p(u"Local One", false);
    const auto* five = reinterpret_cast<const PRINTER_INFO_5W*>(p.GetPrinterInfo(5));
    ASSERT_NE(five, nullptr);
    EXPECT_EQ(p.GetPrinterInfoLevel(), 5);
    EXPECT_EQ(u8(five->pPrinterName), "Local One");
    EXPECT_EQ(u8(five->pPortName), "IP_10.0.0.7");
    EXPECT_EQ(five->Attributes, 64u);
    EXPECT_EQ(five->DeviceNotSelectedTimeout, 0u);
    EXPECT_EQ(five->TransmissionRetryTimeout, 0u);

    // A spooler that has level 5 answers it itself.
    Printer q(u"Both", false);
    five = reinterpret_cast<const PRINTER_INFO_5W*>(q.GetPrinterInfo(5));
    ASSERT_NE(five, nullptr);
    EXPECT_EQ(five->TransmissionRetryTimeout, 45000u);
    EXPECT_EQ(q.GetPrinterInfo(7), nullptr);
    EXPECT_EQ(q.GetPrinterInfoPtr(), nullptr);
    EXPECT_EQ(q.GetPrinterInfoLevel(), -1);
    EXPECT_EQ(Printer().GetPrinterInfo(2), nullptr);  // no handle
}

TEST_F(PrinterTest, CrcGuardedDataAgreesWithThePythonModel) {
    std::string out;
    const std::string model = (testsupport::source_dir() / "tests/scanpurge/printing_model.py").string();
    ASSERT_EQ(testsupport::run(testsupport::python() + " " + model + " crc 189 30", &out), 0);
    std::istringstream lines(out);
    Printer p(u"Local One", true);
    int n = 0;
    for (std::string line; std::getline(lines, line); ++n) {
        SCOPED_TRACE(line);
        const size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
        std::vector<unsigned char> payload = unhex(line.substr(0, t1));
        const std::vector<unsigned char> record = unhex(line.substr(t1 + 1, t2 - t1 - 1));
        const bool good = line.substr(t2 + 1) == "1";
        // The model's record read back.
        ASSERT_TRUE(p.SetPrinterDataW(u"Guarded", REG_BINARY, const_cast<unsigned char*>(record.data()),
                                      (unsigned long)record.size()));
        unsigned char* got = p.GetCrc32PrinterData(u"Guarded");
        if (good) {
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(hex(got, p.GetCrc32PrinterDataSize()), line.substr(0, t1));
        } else {
            EXPECT_EQ(got, nullptr);
            EXPECT_EQ(p.GetPrinterDataSize(), 0u);  // the data buffer emptied
            EXPECT_EQ(p.GetPrinterDataPtr(), nullptr);
            continue;
        }
        // Our record is the model's, byte for byte, as the spooler keeps it.
        ASSERT_TRUE(p.SetCrc32PrinterData(u"Ours", REG_BINARY, payload.data(), (unsigned long)payload.size()));
        ASSERT_NE(p.GetPrinterDataW(u"Ours"), nullptr);
        EXPECT_EQ(hex(p.GetPrinterDataPtr(), p.GetPrinterDataSize()), line.substr(t1 + 1, t2 - t1 - 1));
    }
    EXPECT_EQ(n, 30);
    // Shorter than the word: null.
    unsigned char three[3] = {1, 2, 3};
    ASSERT_TRUE(p.SetPrinterDataW(u"Short", REG_BINARY, three, 3));
    EXPECT_EQ(p.GetCrc32PrinterData(u"Short"), nullptr);
    EXPECT_EQ(p.GetCrc32PrinterData(u"Missing"), nullptr);
}

TEST_F(PrinterTest, PrinterDataReadsWritesAndEnumerates) {
    Printer p(u"Local One", true);
    EXPECT_EQ(u8(p.GetPrinterDataString(u"PrinterDriverData", u"QRESDLL")), "zq");
    EXPECT_EQ(p.GetPrinterDataType(), long(REG_SZ));
    // An empty value reads as no bytes, not as a failure.
    EXPECT_NE(p.GetPrinterDataW(u"Empty"), nullptr);
    EXPECT_EQ(p.GetPrinterDataSize(), 0u);
    EXPECT_EQ(p.GetPrinterDataType(), long(REG_BINARY));
    EXPECT_EQ(p.GetPrinterDataW(u"None"), nullptr);
    EXPECT_EQ(p.GetPrinterDataType(), -1);
    ByteBuffer out = ByteBuffer::createFromByteValue(7);
    EXPECT_TRUE(p.GetPrinterDataW(u"qResDll", out));
    EXPECT_EQ(out.size(), 1u + 6u);  // appended: "zq" and its terminator
    EXPECT_FALSE(p.GetPrinterDataW(u"None", out));

    EXPECT_TRUE(p.SetPrinterDataString(u"Name", CYString(u"Orvel")));
    EXPECT_EQ(u8(p.GetPrinterDataString(u"PrinterDriverData", u"Name")), "Orvel");
    std::vector<CYString> names;
    p.EnumPrinterDataExW(CYString(u"PrinterDriverData"), names);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(u8(names[0]), "qResDll");
    EXPECT_EQ(u8(names[2]), "Name");
    std::vector<CYString> keys;
    p.EnumPrinterKeyW(CYString(u"PrinterDriverData"), keys);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(u8(keys[0]), "Sub");
    p.EnumPrinterKeyW(CYString(u"NoSuchKey"), keys);
    EXPECT_TRUE(keys.empty());
    EXPECT_TRUE(p.DeletePrinterDataW(u"Name"));
    EXPECT_FALSE(p.DeletePrinterDataW(u"Name"));
    EXPECT_TRUE(p.DeletePrinterDataExW(u"PrinterDriverData\\Sub", u"x"));
    EXPECT_EQ(p.GetPrinterDataExW(u"PrinterDriverData\\Sub", u"x"), nullptr);
    // Name forms: reads with default access, writes with all access.
    Printer other;
    EXPECT_NE(other.GetPrinterDataW(u"Local One", u"qResDll"), nullptr);
    EXPECT_EQ(other.GetPrinterDataW(u"Nobody", u"qResDll"), nullptr);
    EXPECT_TRUE(other.SetPrinterDataW(u"Local One", u"ByName", REG_SZ, (void*)u"x", 4));
    EXPECT_FALSE(other.SetPrinterDataW(u"Locked", u"ByName", REG_SZ, (void*)u"x", 4));
}

TEST_F(PrinterTest, RemoteAndLocalFollowTheAttributePairs) {
    struct Row {
        const WCHAR* printer;
        bool remote, local;
    } rows[] = {{u"Local One", false, true}, {u"\\\\srv\\Shared", true, false}, {u"Both", false, false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(u8(r.printer));
        Printer p(r.printer, false);
        EXPECT_EQ(p.IsRemotePrinterConnection(), r.remote);
        EXPECT_EQ(p.IsLocallyInstalledPrinter(), r.local);
        Printer byName;
        EXPECT_EQ(byName.IsRemotePrinterConnection(r.printer), r.remote);
    }
    Printer p(u"\\\\srv\\Shared", false);
    EXPECT_EQ(u8(p.GetServerName()), "\\\\srv");
    EXPECT_EQ(u8(Printer(u"Both", false).GetServerName()), "");
    CYString key;
    EXPECT_TRUE(p.GetPrinterNameInStandardFormForUseAsRegKey(key));
    EXPECT_EQ(u8(key), "//srv/Shared");
    EXPECT_FALSE(Printer().IsRemotePrinterConnection());
}

TEST_F(PrinterTest, PrintProcessorsAreNamedTestedAndReplacedOnlyOnLocalQueues) {
    Printer local(u"Local One", false), served(u"\\\\srv\\Shared", false), both(u"Both", false);
    EXPECT_TRUE(local.IsUsingWinPrintPrintProcessor(local.GetPrinterHandle(false)));
    EXPECT_TRUE(served.IsUsingOrvelTidewayPrintProcessor(served.GetPrinterHandle(false)));
    EXPECT_TRUE(both.IsUsingMs_XpsPrintProcessor(both.GetPrinterHandle(false)));
    EXPECT_FALSE(both.IsUsingWinPrintPrintProcessor(both.GetPrinterHandle(false)));
    EXPECT_TRUE(Printer::IsPrintProcessorInstalled(u"ORVELV5PRINT"));
    EXPECT_FALSE(Printer::IsPrintProcessorInstalled(u"MS_XPS"));

    const std::string before = file_text(spool());
    EXPECT_FALSE(served.SetPrintProcessorName(u"winprint"));
    EXPECT_EQ(file_text(spool()), before);
    // The default-access handle cannot write; the second handle with all access does.
    EXPECT_TRUE(local.SetPrintProcessorName(u"OrvelV5Print"));
    CYString name;
    EXPECT_TRUE(local.GetPrintProcessorName(name));
    EXPECT_EQ(u8(name), "OrvelV5Print");
    Printer byName;
    EXPECT_TRUE(byName.GetPrintProcessorName(u"Both", name));
    EXPECT_EQ(u8(name), "MS_XPS");
}

TEST_F(PrinterTest, HandlesAreOwnedOpenedWithTheGreatestAccessAndNeverReopenedOverThemselves) {
    Printer p;
    EXPECT_FALSE(p.IsValidHandle());
    EXPECT_EQ(p.GetPrinterHandle(false), INVALID_HANDLE_VALUE);
    const HANDLE own = p.CreateHandle(u"Both");
    EXPECT_THROW(p.CreateHandle(own, nullptr), ExceptionPrinterFailure);
    EXPECT_TRUE(p.IsValidHandle());  // still open after the refusal

    Printer second;
    const HANDLE other = second.CreateAllAccessHandle(own);
    EXPECT_NE(other, own);
    CYString name;
    EXPECT_TRUE(second.GetPrinterName(name));
    EXPECT_EQ(u8(name), "Both");

    // All access refused: the default access is the greatest allowed.
    Printer locked;
    EXPECT_THROW(locked.CreateAllAccessHandle(u"Locked"), ExceptionPrinterFailure);
    EXPECT_THROW(Printer(u"Locked", true), ExceptionPrinterFailure);
    const HANDLE h = locked.CreateGreatestAccessHandleAllowed(u"Locked");
    EXPECT_TRUE(Printer::IsValidHandle(h));
    EXPECT_FALSE(locked.SetPrinterDataW(u"v", REG_SZ, (void*)u"x", 4));
    EXPECT_THROW(locked.CreateGreatestAccessHandleAllowed(u"Nobody"), ExceptionPrinterFailure);

    // Taken over by the caller: the object no longer closes it.
    const HANDLE taken = locked.GetPrinterHandle(true);
    EXPECT_FALSE(locked.ClosePrinterHandleIfOwned());
    EXPECT_TRUE(ClosePrinter(taken));
}

TEST_F(PrinterTest, TheSecondPortLookupIsAnsweredFromTheCache) {
    Printer p(u"Both", false);
    CYString port;
    DWORD calls = BpSpoolCalls();
    ASSERT_TRUE(p.GetPrinterPort(port));
    const DWORD first = BpSpoolCalls() - calls;
    EXPECT_EQ(u8(port), "LPT1:");
    // The port changes in the spooler; the cache still answers, with the name read alone
    // (its size query and its read), no level 2.
    std::string text = file_text(spool());
    text.replace(text.find("\"LPT1:\""), 7, "\"COM9:\"");
    std::ofstream(spool()) << text;
    calls = BpSpoolCalls();
    ASSERT_TRUE(p.GetPrinterPort(port));
    EXPECT_EQ(BpSpoolCalls() - calls, 2u);
    EXPECT_EQ(first, 4u);
    EXPECT_EQ(u8(port), "LPT1:");
    EXPECT_FALSE(Printer().GetPrinterPort(port));
    EXPECT_TRUE(port.IsEmpty());
}

// The cache is shared by every object of the process and the spooler calls them from many
// threads: lookups of many printers at once all keep their own ports.
TEST_F(PrinterTest, PortLookupsFromManyThreadsKeepEveryPort) {
    constexpr int printers = 96, threads = 8;
    {
        std::ofstream out(spool());
        for (int i = 0; i < printers; ++i)
            out << "[Printers\\Many" << i << "]\n\"Port\" = \"P" << i << "\"\n";
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([t, &wrong] {
            for (int round = 0; round < 2; ++round)
                for (int i = t; i < printers; i += threads) {
                    const std::u16string name = u"Many" + std::u16string(CYString(std::to_string(i).c_str()));
                    try {
                        Printer p(name.c_str(), false);
                        CYString port;
                        if (!p.GetPrinterPort(port) || u8(port) != "P" + std::to_string(i)) ++wrong;
                    } catch (...) {
                        ++wrong;
                    }
                }
        });
    for (auto& th : pool) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

namespace {

// Holds the level-2 query of printer "Gate A" until released.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false, finished = false, released = false;
    static void hook(const WCHAR* printer, DWORD level, void* context) {
        auto* g = static_cast<Gate*>(context);
        if (level != 2 || BpWcsCmp(printer, u"Gate A") != 0) return;
        std::unique_lock<std::mutex> hold(g->lock);
        g->entered = true;
        g->changed.notify_all();
        g->changed.wait(hold, [g] { return g->released; });
    }
};

}  // namespace

// While one thread fills the cache, another thread's lookup waits for it: the cache is
// one map shared by every thread of the process.
TEST_F(PrinterTest, APortLookupWaitsWhileAnotherThreadFillsTheCache) {
    // Printers of this test alone: the cache of the process knows none of them yet.
    std::ofstream(spool(), std::ios::app) << "[Printers\\Gate A]\n\"Port\" = \"LPT1:\"\n"
                                          << "[Printers\\Gate B]\n\"Port\" = \"IP_10.0.0.7\"\n";
    Gate gate;
    BpSpoolSetInfoHook(&Gate::hook, &gate);
    CYString first, second;
    std::thread filling([&] {
        Printer p(u"Gate A", false);
        p.GetPrinterPort(first);
        std::lock_guard<std::mutex> hold(gate.lock);
        gate.finished = true;
        gate.changed.notify_all();
    });
    bool entered = false;
    {
        std::unique_lock<std::mutex> hold(gate.lock);
        gate.changed.wait(hold, [&] { return gate.entered || gate.finished; });
        entered = gate.entered;
    }
    if (!entered) {  // answered from the cache: nothing to hold up
        filling.join();
        BpSpoolSetInfoHook(nullptr, nullptr);
        FAIL() << "Gate A was in the port cache already";
    }
    std::atomic<bool> done{false};
    std::thread looking([&] {
        Printer p(u"Gate B", false);
        p.GetPrinterPort(second);
        done = true;
    });
    // Only the absence of progress can be looked for here: a lookup that did not wait
    // would be done well within this time.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load());
    {
        std::lock_guard<std::mutex> hold(gate.lock);
        gate.released = true;
        gate.changed.notify_all();
    }
    filling.join();
    looking.join();
    BpSpoolSetInfoHook(nullptr, nullptr);
    EXPECT_EQ(u8(first), "LPT1:");
    EXPECT_EQ(u8(second), "IP_10.0.0.7");
}
