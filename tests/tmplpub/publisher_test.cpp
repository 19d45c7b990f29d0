// tmplpub against devsim's template store over HTTPS with a certificate made by openssl
// req: what reaches the store is judged by devsim's log and its stored files.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devsim.h"
#include "service.h"
#include "testsupport.h"
#include "tmplpub.h"
#include "wide.h"
#include "workdir.h"

namespace {

namespace fs = std::filesystem;
using briskplat::wide;

constexpr char kAddress[] = "127.0.0.61";

// A file that cannot be opened gives no lines instead of a failure, so a log not yet written reads
// as an empty one. A last line without its newline is returned as well.
std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// A self-signed certificate for address, which a client trusts by naming it as its CA.
void make_certificate(const fs::path& dir, const std::string& stem, const std::string& address) {
    // The address goes into subjectAltName as an IP entry because a client that connects by
    // address checks it there. -nodes leaves the key without a passphrase, so nothing stops to ask
    // for one.
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + address +
                            " -addext subjectAltName=IP:" + address + " -keyout '" + (dir / (stem + ".key")).string() +
                            "' -out '" + (dir / (stem + ".pem")).string() + "' 2>/dev/null";
    // ASSERT_EQ returns from the function it stands in, which is why this helper returns void.
    ASSERT_EQ(testsupport::run(cmd), 0) << cmd;
}

// Gives each test its own folder, certificates and devsim, and points tmplpub at them through two
// environment variables. These belong to the whole process: a test may change them between calls,
// and programs it starts inherit them.
class Publisher : public ::testing::Test {
protected:
    void SetUp() override {
        IMGF_REQUIRE_JUDGE("openssl");
        dir = testsupport::work_dir() / "tmplpub" /
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The folder can outlive an earlier run, and the tests compare the whole log and look for
        // files in the store, so leftovers must go first.
        fs::remove_all(dir);
        fs::create_directories(dir / "templates");
        make_certificate(dir, "device", kAddress);
        // Made for the same address as the device's certificate, so that when a test trusts this
        // one instead, the refusal comes from the key and not from a name that does not match.
        make_certificate(dir, "other", kAddress);
        sim = std::make_unique<testsupport::DevSim>(
            dir, kAddress, "", 60, true,
            std::vector<std::string>{"--tls-cert", (dir / "device.pem").string(), "--tls-key", (dir / "device.key").string()});
        ASSERT_TRUE(sim->running());
        // The port is asked of the running devsim, so this has to follow its start. setenv copies
        // the text, so the temporary string may go.
        setenv("TMPLPUB_HTTPS_PORT", std::to_string(sim->http_port()).c_str(), 1);
        setenv("TMPLPUB_CA_FILE", (dir / "device.pem").c_str(), 1);
        api = InitTicketMgrInterface();
    }
    // Keeps a later test in this process from inheriting the port of a devsim that has ended. It
    // also runs when SetUp failed early; unsetting a variable that is not set does no harm.
    void TearDown() override {
        unsetenv("TMPLPUB_HTTPS_PORT");
        unsetenv("TMPLPUB_CA_FILE");
    }

    // Writes name.qtp into the folder Publish hands over, replacing an earlier one of that name.
    // The unnamed stream closes at the end of its statement, so the file is complete on return.
    fs::path Template(const std::string& name, const std::string& content) {
        const fs::path p = dir / "templates" / (name + ".qtp");
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    HRESULT Publish(const std::u16string& host, const std::u16string& name, int32_t* word = nullptr) {
        // Stands in when the test does not want the result word, so that PublishTicket still gets
        // a place to write it.
        int32_t w = 77;
        const HRESULT hr = api->PublishTicket(host.c_str(), name.c_str(), testsupport::backslash_path(dir / "templates").c_str(),
                                              word != nullptr ? word : &w);
        return hr;
    }
    // devsim's log lines of the store. An HTTP request is logged before its reply, but a
    // refused handshake only once devsim's side of it fails, which can be after the client
    // has returned: at_least waits, for 10 s at most, until that many lines are in.
    std::vector<std::string> Requests(std::size_t at_least = 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            std::vector<std::string> out;
            for (const auto& l : lines_of(dir / ("devsim-" + std::string(kAddress) + ".log")))
                if (l.rfind("http ", 0) == 0 || l == "tls refused") out.push_back(l);
            // The time is looked at only after a read, so a timeout still returns what the log
            // holds and the caller's comparison shows which lines are absent. With at_least 0 the
            // first read is returned.
            if (out.size() >= at_least || std::chrono::steady_clock::now() > deadline) return out;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    fs::path dir;
    std::unique_ptr<testsupport::DevSim> sim;
    TicketMgrInterface* api = nullptr;
};

TEST_F(Publisher, AddsThenReplacesThenRemoves) {
    EXPECT_EQ(InitTicketMgrInterface(), api);
    EXPECT_EQ(api->iSize, 12u);
    // The line ending, the control byte and 0xff, which no UTF-8 text contains, would show in cmp
    // if the content were handled as text on its way.
    Template("Scan to PC", "<template name=\"Scan to PC\">\r\n\x01\xff</template>");
    int32_t word = 77;
    EXPECT_EQ(Publish(u"127.0.0.61", u"Scan to PC", &word), S_OK);
    EXPECT_EQ(word, 0);
    EXPECT_EQ(Requests(), (std::vector<std::string>{"http PUT Scan to PC.qtp 201"}));
    const fs::path stored = sim->store() / "Scan to PC.qtp";
    EXPECT_EQ(testsupport::run("cmp -s '" + stored.string() + "' '" + (dir / "templates/Scan to PC.qtp").string() + "'"), 0);

    Template("Scan to PC", "second version");
    EXPECT_EQ(Publish(u"127.0.0.61", u"Scan to PC"), S_OK);
    // The log is read from its start, so the first publish's line comes first. The second publish
    // adds three: a PUT answered 412 because the name is already stored, a GET, and the PUT that
    // replaces the file.
    EXPECT_EQ(Requests(), (std::vector<std::string>{"http PUT Scan to PC.qtp 201", "http PUT Scan to PC.qtp 412",
                                                    "http GET Scan to PC.qtp 200", "http PUT Scan to PC.qtp 200"}));
    EXPECT_EQ(testsupport::run("cmp -s '" + stored.string() + "' '" + (dir / "templates/Scan to PC.qtp").string() + "'"), 0);

    EXPECT_EQ(api->RemoveTicket(u"127.0.0.61", u"Scan to PC"), S_OK);
    EXPECT_FALSE(fs::exists(stored));
    EXPECT_EQ(api->RemoveTicket(u"127.0.0.61", u"Scan to PC"), E_FAIL);
    const auto r = Requests();
    // Four lines come from the two publishes and three from the two removals. The last is the
    // second removal's GET, answered 404, with no DELETE after it.
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r[5], "http DELETE Scan to PC.qtp 200");
    EXPECT_EQ(r[6], "http GET Scan to PC.qtp 404");
}

// Malformed hosts and names give E_INVALIDARG; a well-formed name whose file is missing or empty
// gives E_FAIL. The empty log at the end shows that the file, too, is checked before the device is
// contacted.
TEST_F(Publisher, RefusesBadInputBeforeAnyRequest) {
    Template("ok", "x");
    Template("empty", "");
    struct Case {
        const char16_t* host;
        const char16_t* name;
        HRESULT expected;
    } cases[] = {
        {u"127.0.0.61/evil", u"ok", E_INVALIDARG}, {u"dev ice", u"ok", E_INVALIDARG},
        {u"127.0.0.61:443", u"ok", E_INVALIDARG},  {u"", u"ok", E_INVALIDARG},
        {u"127.0.0.61", u"../ok", E_INVALIDARG},   {u"127.0.0.61", u"a/b", E_INVALIDARG},
        {u"127.0.0.61", u"a\\b", E_INVALIDARG},    {u"127.0.0.61", u"", E_INVALIDARG},
        {u"127.0.0.61", u"missing", E_FAIL},       {u"127.0.0.61", u"empty", E_FAIL},
    };
    for (const auto& c : cases) EXPECT_EQ(Publish(c.host, c.name), c.expected) << briskplat::utf8(c.host) << " " << briskplat::utf8(c.name);
    EXPECT_EQ(api->RemoveTicket(u"127.0.0.61", u"x/../y"), E_INVALIDARG);
    EXPECT_EQ(api->PublishTicket(u"127.0.0.61", u"ok", u"C:\\t", nullptr), E_INVALIDARG);
    // An overlong name has a code of its own, distinct from a malformed name's and a missing
    // file's.
    EXPECT_EQ(Publish(u"127.0.0.61", std::u16string(260, u'n')), E_OUTOFMEMORY);
    EXPECT_TRUE(Requests().empty());
}

TEST_F(Publisher, AnotherCertificateIsRefusedBeforeAnyRequest) {
    Template("ok", "x");
    // Set after SetUp fetched the interface, and still expected to count: the variable has to be
    // read at the call, not at InitTicketMgrInterface.
    setenv("TMPLPUB_CA_FILE", (dir / "other.pem").c_str(), 1);
    EXPECT_EQ(Publish(u"127.0.0.61", u"ok"), E_FAIL);
    unsetenv("TMPLPUB_CA_FILE");  // the system's store knows no such device either
    EXPECT_EQ(api->RemoveTicket(u"127.0.0.61", u"ok"), E_FAIL);
    // One refusal for the publish and one for the removal, waited for because devsim may log them
    // late.
    EXPECT_EQ(Requests(2), (std::vector<std::string>{"tls refused", "tls refused"}));
    EXPECT_FALSE(fs::exists(sim->store() / "ok.qtp"));
}

// Sent raw, % would start an escape, ? a query and # a fragment. Encoded, the name is
// 50%25%20%231%3F, and the store must hold the file under the plain name again.
TEST_F(Publisher, NameIsPercentEncoded) {
    Template("50% #1?", "odd name");
    EXPECT_EQ(Publish(u"127.0.0.61", u"50% #1?"), S_OK);
    EXPECT_TRUE(fs::exists(sim->store() / "50% #1?.qtp"));
}

// devlink saving a template for its user hands it to the real tmplpub.so beside it, which
// puts it on the device; with another CA's certificate trusted the save fails, nothing sent.
TEST_F(Publisher, DevlinkSaveTicketItemReachesTheDevice) {
    const fs::path share = dir / "share", base = dir / "base";
    fs::create_directories(share);
    fs::create_directories(base);
    fs::copy_file(testsupport::source_dir() / "tests/fixtures/sil/default.qtp", base / "default.qtp");
    std::ofstream(dir / "accounts") << "computer OrvelPC\naccount S-1-5-18 SYSTEM NT_AUTHORITY\n"
                                       "account S-1-5-21-7-8-9-500 admin ORVELPC S-1-5-32-544\n"
                                       "account S-1-5-21-7-8-9-1001 alice ORVELPC S-1-5-32-545\n";
    // Writes each slash as two backslash characters, since a backslash in the hive's quoted text
    // is itself escaped: /a/b is written \\a\\b and stands for \a\b.
    auto hive_path = [](const fs::path& p) {
        std::string out;
        for (char c : p.string()) out += c == '/' ? std::string("\\\\") : std::string(1, c);
        return out;
    };
    std::ofstream(dir / "hive") << "[Dev]\n\"FriendlyName\" = \"Scanner T\"\n[Dev\\DeviceData]\n\"FilingPath\" = \""
                                << hive_path(share) << "\"\n\"TemplatePath\" = \"" << hive_path(base)
                                << "\"\n\"Publisher\" = \"tmplpub\"\n\"HostName\" = \"" << kAddress << "\"\n";
    // Returns what the driver prints; its exit status is not looked at, so the tests judge the
    // printed result code. The port and CA file are not in the hive but reach the child through
    // the environment. The name goes into the command unquoted, so it must be a plain word.
    auto save = [&](const std::string& name) {
        std::string out;
        testsupport::run("env -u BRISKPLAT_PROGRAM_FILES " STI_DRIVER_PATH " " TMPLPUB_INSTALL_DIR "/devlink.so '" +
                             (dir / "hive").string() + "' Dev '" + (dir / "accounts").string() +
                             "' S-1-5-21-7-8-9-500 as:S-1-5-21-7-8-9-1001 create:S-1-5-21-7-8-9-1001 save:" + name + " release",
                         &out);
        return out;
    };
    const std::string out = save("Invoice");
    EXPECT_NE(out.find("SaveTicketItem 0x00000000\n"), std::string::npos) << out;
    EXPECT_EQ(Requests(), (std::vector<std::string>{"http PUT Invoice.qtp 201"}));
    // The folder name joins the user the driver acts as, alice, and the computer name, both from
    // the accounts file.
    const fs::path written = share / "alice_OrvelPC/Templates/Invoice.qtp";
    ASSERT_TRUE(fs::exists(written)) << out;
    EXPECT_EQ(testsupport::run("cmp -s '" + (sim->store() / "Invoice.qtp").string() + "' '" + written.string() + "'"), 0);

    setenv("TMPLPUB_CA_FILE", (dir / "other.pem").c_str(), 1);
    const std::string refused = save("Receipt");
    // 0x80004005 is E_FAIL, so the publisher's failure comes back as the save's own result.
    EXPECT_NE(refused.find("SaveTicketItem 0x80004005\n"), std::string::npos) << refused;
    EXPECT_EQ(Requests(), (std::vector<std::string>{"http PUT Invoice.qtp 201", "tls refused"}));
    EXPECT_FALSE(fs::exists(sim->store() / "Receipt.qtp"));
}

TEST(ServiceText, HostsAndReplyHeads) {
    for (const char* h : {"127.0.0.1", "scanner.example.com", "dev-1", "::1", "[fe80::1]", "host."})
        EXPECT_TRUE(tmplpub::IsHostName(h)) << h;
    for (const char* h : {"", "a b", "a/b", "a:80", "-a", "a..b", "256.1.1.1", "1.2.3", "a@b", "x?y", "01.2.3.4"})
        EXPECT_FALSE(tmplpub::IsHostName(h)) << h;
    // One head collects the lines of a reply in turn: the final 412 replaces the interim 100, and
    // the length is read whatever the case of the header's name and the spaces around its value.
    tmplpub::ReplyHead head;
    EXPECT_TRUE(tmplpub::ReadReplyLine("HTTP/1.1 100 Continue\r\n", &head));
    EXPECT_TRUE(tmplpub::ReadReplyLine("HTTP/1.1 412 Precondition Failed\r\n", &head));
    EXPECT_TRUE(tmplpub::ReadReplyLine("content-length:  12 \r\n", &head));
    EXPECT_EQ(head.status, 412);
    EXPECT_EQ(head.content_length, 12);
    EXPECT_FALSE(tmplpub::ReadReplyLine("HTTP/1.1 2x0 OK", &head));
    EXPECT_FALSE(tmplpub::ReadReplyLine("Content-Length: -1", &head));
    EXPECT_FALSE(tmplpub::ReadReplyLine("no colon", &head));
    // The refused status line has not overwritten the status read before it.
    EXPECT_EQ(head.status, 412);
}

}  // namespace
