// snmpquery against devsim, the stand-in device: snmpget judges that devsim speaks SNMPv1,
// then our client reads the same values from it; and the client's BER reader and writer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "briskplat.h"
#include "devsim.h"
#include "snmpquery.h"
#include "testsupport.h"
#include "workdir.h"

namespace fs = std::filesystem;

namespace {

// Runs a simulated device on loopback addresses and compares what snmpget and the
// CQuerySNMPPrinterInfo client read from it. The profile text is the device's whole store of
// values, and each DevSim is started with one. The client takes its port, timeout, retries,
// community and hosts file from environment variables: SetUp puts the common ones in place,
// identify sets the port for the device asked, and TearDown clears what a test may have added. The
// last test needs no device and checks the message encoder against the parser.
const char kProfile[] =
    "# a device of the family\n"
    "community public\n"
    "1.3.6.1.2.1.1.2.0 = OID: 1.3.6.1.4.1.59999.8.62.1.20.1.19.7\n"
    "1.3.6.1.2.1.2.2.1.6.1 = Hex-STRING: 00 1B 2C 3D 4E 5F\n";

std::string utf8(const WCHAR* s) {
    char out[256];
    BpWideToUtf8(s, out, sizeof out);
    return out;
}

// Fixed buffers are enough here, as the test's host names and addresses are far shorter than 256
// characters.
std::u16string wide(const std::string& s) {
    WCHAR out[256];
    BpUtf8ToWide(s.c_str(), out, 256);
    return out;
}

class SnmpTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testsupport::work_dir() / "snmp" /
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // A silent device then costs two tries of 300 ms, about 0.6 seconds, before the client
        // gives up.
        setenv("BRISKPLAT_SNMP_TIMEOUT_MS", "300", 1);
        setenv("BRISKPLAT_SNMP_RETRIES", "1", 1);
        // A value left in the environment would replace the community the client uses by default,
        // which the devices here answer.
        unsetenv("BRISKPLAT_SNMP_COMMUNITY");
    }
    void TearDown() override {
        unsetenv("BRISKPLAT_SNMP_PORT");
        unsetenv("BRISKPLAT_HOSTS");
    }
    int identify(const testsupport::DevSim& sim, const std::string& host, Printer* p) {
        // Set on every call because each device has its own port, and a test may run two of them.
        setenv("BRISKPLAT_SNMP_PORT", std::to_string(sim.port()).c_str(), 1);
        return CQuerySNMPPrinterInfo().GetIdentification(wide(host).c_str(), p);
    }
    fs::path dir_;
};

TEST_F(SnmpTest, SnmpgetReadsDevsimsValues) {
    IMGF_REQUIRE_JUDGE("snmpget");
    // Each device in these tests has its own loopback address, so a late reply cannot come from
    // another test's device.
    testsupport::DevSim sim(dir_, "127.0.0.21", kProfile);
    ASSERT_TRUE(sim.running());
    std::string out;
    // -On prints OIDs as numbers, so the output can be compared with the profile without depending
    // on installed MIB names.
    ASSERT_EQ(testsupport::run("snmpget -v1 -c public -On -t 2 -r 1 " + sim.target() +
                                   " 1.3.6.1.2.1.1.2.0 1.3.6.1.2.1.2.2.1.6.1",
                               &out),
              0)
        << out;
    EXPECT_NE(out.find(".1.3.6.1.2.1.1.2.0 = OID: .1.3.6.1.4.1.59999.8.62.1.20.1.19.7"), std::string::npos) << out;
    EXPECT_NE(out.find(".1.3.6.1.2.1.2.2.1.6.1 = Hex-STRING: 00 1B 2C 3D 4E 5F"), std::string::npos) << out;
    // An OID the profile lacks: v1's noSuchName, as snmpget reads it.
    EXPECT_NE(testsupport::run("snmpget -v1 -c public -On -t 2 -r 0 " + sim.target() + " 1.3.6.1.2.1.1.5.0 2>&1", &out),
              0);
    EXPECT_NE(out.find("noSuchName"), std::string::npos) << out;
}

TEST_F(SnmpTest, ClientReadsTheIdentificationByAddressAndByName) {
    testsupport::DevSim sim(dir_, "127.0.0.22", kProfile);
    ASSERT_TRUE(sim.running());
    Printer p{};
    p.szText[0][0] = u'x';  // fields the query does not fill stay
    ASSERT_EQ(identify(sim, "127.0.0.22", &p), 0);
    EXPECT_EQ(utf8(p.szText3[7]), "1.3.6.1.4.1.59999.8.62.1.20.1.19.7");
    EXPECT_EQ(utf8(p.szText[1]), "00:1B:2C:3D:4E:5F");
    EXPECT_EQ(p.szText[0][0], u'x');

    std::ofstream(dir_ / "hosts") << "# test names\n127.0.0.22 scanner-a Scanner-A.lan\n";
    setenv("BRISKPLAT_HOSTS", (dir_ / "hosts").c_str(), 1);
    Printer q{};
    // The name asked for is the line's second one in other letter case, so both aliases and
    // case-blind matching are covered.
    EXPECT_EQ(identify(sim, "SCANNER-A.LAN", &q), 0);
    EXPECT_EQ(utf8(q.szText[1]), "00:1B:2C:3D:4E:5F");
    // Two identifications make two requests: both values are asked for in a single get, as the
    // recorded text shows.
    EXPECT_EQ(sim.requests().size(), 2u);
    EXPECT_EQ(sim.requests()[0], "get 1.3.6.1.2.1.1.2.0 1.3.6.1.2.1.2.2.1.6.1");
}

TEST_F(SnmpTest, SilentOrRefusingDevicesLeaveTheFieldsEmpty) {
    testsupport::DevSim sim(dir_, "127.0.0.23", kProfile);
    ASSERT_TRUE(sim.running());
    Printer p{};
    // Fills both fields first, so that finding them empty after the failure proves that the query
    // cleared them.
    ASSERT_EQ(identify(sim, "127.0.0.23", &p), 0);
    setenv("BRISKPLAT_SNMP_COMMUNITY", "private", 1);  // devsim answers "public" only
    EXPECT_EQ(identify(sim, "127.0.0.23", &p), -1);
    EXPECT_EQ(p.szText3[7][0], 0);
    EXPECT_EQ(p.szText[1][0], 0);
    // Each try of the query is sent: the first and one retry.
    EXPECT_EQ(sim.requests().size(), 3u);
    // Back to the community the device accepts, so the next failure is due to the stopped device
    // alone.
    unsetenv("BRISKPLAT_SNMP_COMMUNITY");
    sim.stop();
    ASSERT_EQ(identify(sim, "127.0.0.23", &p), -1);

    testsupport::DevSim partial(dir_, "127.0.0.24", "1.3.6.1.2.1.1.2.0 = OID: 1.3.6.1.4.1.59999.1\n");
    ASSERT_TRUE(partial.running());
    // A partial answer has its own result, 1, apart from 0 for success and -1 for no usable reply.
    // The OID that was found is not kept either.
    EXPECT_EQ(identify(partial, "127.0.0.24", &p), 1);  // noSuchName for the address
    EXPECT_EQ(p.szText3[7][0], 0);
}

TEST(SnmpBer, GetRequestsReadBackAndMalformedOidsAreRefused) {
    // The second OID tries the edges of base-128 coding: 128 is the first number to need two
    // bytes, 16383 the last to fit in two and 16384 the first to need three. Its opening pair,
    // 2.999, is sent as one number, 2 * 40 + 999 = 1079.
    const auto bytes = snmpquery::encode_get("public", 0x12345, {"1.3.6.1.2.1.1.2.0", "2.999.128.16383.16384"});
    ASSERT_FALSE(bytes.empty());
    const auto m = snmpquery::parse_message(bytes.data(), bytes.size());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->pdu, snmpquery::tag_get_request);
    EXPECT_EQ(m->community, "public");
    EXPECT_EQ(m->request_id, 0x12345);
    ASSERT_EQ(m->bindings.size(), 2u);
    EXPECT_EQ(m->bindings[1].oid, "2.999.128.16383.16384");
    EXPECT_EQ(m->bindings[0].type, snmpquery::tag_null);
    // Besides broken syntax, these break the number rules: the first arc is at most 2, the second
    // stays below 40 when the first is 0 or 1, and 4294967296 is one more than 32 bits hold.
    for (const char* bad : {"", "1", "1.", "1..2", "3.1", "1.40", "1.3.x", "1.3.4294967296"})
        EXPECT_TRUE(snmpquery::encode_get("public", 1, {bad}).empty()) << bad;
    // Every cut of a well-formed message is refused, as is one byte more.
    for (size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(snmpquery::parse_message(bytes.data(), n)) << n;
    auto longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(snmpquery::parse_message(longer.data(), longer.size()));
}

}  // namespace
