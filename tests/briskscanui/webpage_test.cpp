// The settings page for the browser: the request parts a request's bytes reach, the
// thumbnail file as ImageMagick reads it, and the real program over the installed devlink
// with the page opened by "Display UI" in headless Chromium (webpage_browser.py, through
// selenium), whose template lands in the profile store, whose copy reaches the folder
// (cmp judges the bytes) and whose send reaches the SMTP sink.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <regex>
#include <thread>

#include "bpui.h"
#include "machine.h"
#include "profilestore.h"
#include "quickscan.h"
#include "smtpsink.h"
#include "webpage.h"
#include "winpost.h"
#include "workdir.h"

using namespace clienttest;
namespace web = briskscanui::web;

namespace {

constexpr char kTwain[] = "Orvel Copperline/Pro TWAIN Scanner";

// Wraps a path in single quotes so that the shell takes blanks and most special characters in it
// literally. A path that holds a single quote itself would end the quoting early, so the paths
// passed here must have none.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// Tries ok before looking at the clock, so it runs at least once even with ms at 0, then again
// about every 10 ms. The steady clock keeps a change of the system time from stretching or cutting
// the wait. Conditions may have effects of their own: end_program() reaps the child inside one.
bool eventually(const std::function<bool()>& ok, int ms = 30000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!ok()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// sha256sum prints 64 hexadecimal digits and then the file name, so the first 64 characters are
// the digest. If the tool prints nothing, the result is empty and the comparison in the test
// fails.
std::string sha256(const fs::path& file) {
    std::string out;
    testsupport::run("sha256sum " + q(file), &out);
    return out.substr(0, 64);
}

}  // namespace

TEST(WebPageProtocol, FormValuesDecodeOrAreRefused) {
    struct Case {
        const char* what;
        const char* body;
        bool ok;
        std::vector<std::pair<std::string, std::string>> pairs;
    };
    // Worked values: %40 becomes byte 0x40, an @, and %C3%A9 becomes two bytes that are passed on
    // as they are. In "&&a&b=" the empty parts give no pair, while "a" without an equals sign
    // gives a pair with an empty value. An escape needs two hexadecimal digits inside its own
    // pair, and one that yields a zero byte refuses the whole body.
    const Case cases[] = {
        {"plain pairs", "a=1&b=two", true, {{"a", "1"}, {"b", "two"}}},
        {"plus and escapes", "name=Lee+Kim&to=lee%40orvel.test", true, {{"name", "Lee Kim"}, {"to", "lee@orvel.test"}}},
        {"repeated name keeps order", "row=1&row=2", true, {{"row", "1"}, {"row", "2"}}},
        {"empty parts and a bare name", "&&a&b=", true, {{"a", ""}, {"b", ""}}},
        {"UTF-8 bytes", "t=%C3%A9", true, {{"t", "\xC3\xA9"}}},
        {"escape cut at the end", "a=%4", false, {}},
        {"escape cut by the end of a pair", "a=%&b=1", false, {}},
        {"not hexadecimal", "a=%G1", false, {}},
        {"NUL", "folder=C%3A%00evil", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<std::string, std::string>> got;
        EXPECT_EQ(web::parse_form(c.body, &got), c.ok);
        // The pairs are compared only for a body that was accepted; what a refused body leaves in
        // the vector is not part of the contract.
        if (c.ok) {
            EXPECT_EQ(got, c.pairs);
        }
    }
    // Both kinds of quote are replaced, so the text fits an attribute quoted either way, and the
    // ampersands of the entities just made are not escaped a second time.
    EXPECT_EQ(web::html_escape("<img src=x onerror='a'>&\"b\""),
              "&lt;img src=x onerror=&#39;a&#39;&gt;&amp;&quot;b&quot;");
}

// The head of a request as the checks read it, and the heads refused before any check.
TEST(WebPageProtocol, RequestHeadsParsedOrRefused) {
    web::RequestHead h;
    // A null result means the head was accepted; refusals give a non-null pointer. This head mixes
    // what must be evened out: a header name in capitals, blanks around the host, a content type
    // in mixed case, and a target whose query is split from the path at the question mark.
    ASSERT_EQ(web::parse_head("POST /send?x=1 HTTP/1.1\r\nHOST:  127.0.0.1:4711 \r\nOrigin: http://127.0.0.1:4711\r\n"
                              "Content-Type: Application/X-WWW-Form-Urlencoded\r\nContent-Length: 12\r\n"
                              "Cookie: a=1; bsq_session=00ff;b=2",
                              &h),
              nullptr);
    EXPECT_EQ(h.method, "POST");
    EXPECT_EQ(h.path, "/send");
    EXPECT_EQ(h.query, "x=1");
    EXPECT_EQ(h.host, "127.0.0.1:4711");
    EXPECT_EQ(h.hosts, 1);
    EXPECT_EQ(h.origin, "http://127.0.0.1:4711");
    EXPECT_EQ(h.content_type, "application/x-www-form-urlencoded");
    EXPECT_EQ(h.content_length, 12u);
    EXPECT_EQ(web::cookie_value(h.cookie, "bsq_session"), "00ff");
    // A cookie's name must match whole: one name here has an extra letter in front, the other one
    // behind, and neither may pass for the session.
    EXPECT_EQ(web::cookie_value("xbsq_session=1; bsq_sessionx=2", "bsq_session"), "");
    // The same h is filled again after a head with one Host line. A count of 2 and not 3 shows
    // that parsing starts the record afresh.
    ASSERT_EQ(web::parse_head("GET / HTTP/1.1\r\nHost: a\r\nHost: b", &h), nullptr);
    EXPECT_EQ(h.hosts, 2);  // refused by the host check, which wants exactly one
    // One reason for refusal in each: an absolute address as target, another protocol version, no
    // version, two differing lengths, a length with a letter behind it, a length too large for 64
    // bits, a transfer encoding, a line without a colon, and a header without a name.
    const char* refused[] = {
        "GET http://rebound.example/ HTTP/1.1\r\nHost: rebound.example",
        "GET / HTTP/2\r\nHost: a",
        "GET /\r\nHost: a",
        "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6",
        "POST / HTTP/1.1\r\nContent-Length: 5x",
        "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999",
        "POST / HTTP/1.1\r\nTransfer-Encoding: chunked",
        "GET / HTTP/1.1\r\nno colon here",
        "GET / HTTP/1.1\r\n: empty name",
    };
    for (const char* r : refused) {
        SCOPED_TRACE(r);
        EXPECT_NE(web::parse_head(r, &h), nullptr);
    }
}

// A 3 x 2 bitmap (rows bottom-up, padded to 4 bytes) as a BMP file that ImageMagick reads
// back pixel for pixel; a bitmap of another depth gives no file.
TEST(WebPageProtocol, ThumbnailFileReadByImageMagick) {
    IMGF_REQUIRE_JUDGE("convert");
    // The bytes of a pixel go blue, green, red, so {0, 0, 255} is red. Three pixels take 9 bytes,
    // and 3 bytes of padding bring the row to 12.
    const uint8_t rows[2][12] = {{0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0, 0},  // bottom: red green blue
                                 {255, 255, 255, 0, 0, 0, 128, 128, 128, 0, 0, 0}};
    HBITMAP b = CreateBitmap(3, 2, 1, 24, rows);
    ASSERT_NE(b, nullptr);
    const std::vector<uint8_t> file = web::bitmap_file(b);
    DeleteObject(b);
    // 54 bytes are the 14 of the BMP file header and the 40 of the info header; 24 are the two
    // padded rows of 12.
    ASSERT_EQ(file.size(), 54u + 24u);
    const fs::path dir = testsupport::work_dir() / "briskscanui-webpage";
    fs::create_directories(dir);
    testsupport::write_file(dir / "thumb.bmp", file);
    std::string out;
    ASSERT_EQ(testsupport::run("convert " + q(dir / "thumb.bmp") + " -depth 8 txt:- 2>&1", &out), 0) << out;
    // ImageMagick's txt form prints one line for each pixel and counts y from the top, so the
    // second row of the array is expected at y 0 and the red, green and blue row at y 1.
    for (const char* pixel : {"0,0: (255,255,255)", "1,0: (0,0,0)", "2,0: (128,128,128)", "0,1: (255,0,0)",
                              "1,1: (0,255,0)", "2,1: (0,0,255)"})
        EXPECT_NE(out.find(pixel), std::string::npos) << pixel << "\n" << out;
    HBITMAP grey = CreateBitmap(3, 2, 1, 8, nullptr);
    EXPECT_TRUE(web::bitmap_file(grey).empty());
    DeleteObject(grey);
}

// The shell opens an http or https address in the browser (journalled here) and nothing
// else that looks like one: another scheme, or blanks and controls, stays a file path.
TEST(WebPageProtocol, AddressOpenedThroughTheShell) {
    const fs::path dir = testsupport::work_dir() / "briskscanui-webpage";
    fs::create_directories(dir);
    const fs::path journal = dir / "shell";
    // The journal is compared whole at the end, so lines left by an earlier run have to go first.
    fs::remove(journal);
    setenv("BRISKPLAT_SHELL_JOURNAL", journal.c_str(), 1);
    struct Case {
        const char* what;
        const char16_t* verb;
        const char16_t* path;
        BOOL opened;
        DWORD error;
    };
    const Case cases[] = {
        {"the page's address", u"open", u"http://127.0.0.1:4711/?token=00ff", 1, 0},
        {"https", u"open", u"https://127.0.0.1:4711/", 1, 0},
        {"open with another program", u"openas", u"http://127.0.0.1:4711/", 0, ERROR_NO_ASSOCIATION},
        {"a blank inside", u"open", u"http://127.0.0.1:4711/ --new-window", 0, ERROR_FILE_NOT_FOUND},
        {"a line break inside", u"open", u"http://127.0.0.1:4711/\n", 0, ERROR_FILE_NOT_FOUND},
        {"another scheme", u"open", u"javascript:alert(1)", 0, ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the thread's last error so that the code left by the case before cannot satisfy
        // this one.
        SetLastError(0);
        EXPECT_EQ(BpShellOpen(nullptr, c.verb, c.path), c.opened);
        if (!c.opened) {
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
    unsetenv("BRISKPLAT_SHELL_JOURNAL");
    // Comparing all the lines also catches an address that was reported as refused and yet reached
    // the browser.
    EXPECT_EQ(lines_of(journal),
              (std::vector<std::string>{"open http://127.0.0.1:4711/?token=00ff", "open https://127.0.0.1:4711/"}));
}

namespace {

// Runs the real program as a child process. A test calls start(), then put_scan() for its scans,
// then launch(); from there it reads the program's journal file and writes to its drive file, both
// found through pid_, and finishes with end_program().
class WebPageProgram : public ::testing::Test {
protected:
    void TearDown() override {
        // pid_ is positive only while a child is still to be reaped, as after a test that stopped
        // early. The check matters because kill() with -1 would signal every process the user may
        // signal. The store is dropped before the machine it was opened on.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        briskscanui::CProfileStore::Destroy();
        unsetenv("BRISKPLAT_SHELL_JOURNAL");
        m_.reset();
    }
    void start(const std::string& name) {
        m_ = std::make_unique<Machine>(name, std::vector<DeviceSpec>{{"0000", kTwain, "R"}});
        // The stream is a temporary, closed at the end of the statement, so the lines are in the
        // file before the program reads it.
        std::ofstream(m_->machine_file, std::ios::app) << "version 5.1.2600\naccounts " << (m_->dir / "accounts").string()
                                                       << "\nuser " << kAlice << "\n";
        job_ = m_->filing("0000") / "alice_OrvelPC" / "Documents" / "job1.qsm";
        fs::create_directories(job_);
    }
    // A scan on the device whose item time is seconds since 1970.
    fs::path put_scan(const std::string& name, const std::string& corpus_file, long seconds) {
        fs::copy_file(testsupport::corpus_dir() / corpus_file, job_ / name);
        set_owner(job_ / name, kAlice);
        // The item time is set as an extended attribute, so the order of the scans does not depend
        // on when the files were copied.
        EXPECT_EQ(testsupport::run("setfattr -n user.briskplat.ctime -v " + std::to_string(seconds) + " " + q(job_ / name)),
                  0);
        return job_ / name;
    }
    void launch() {
        shell_journal_ = m_->dir / "shell";
        // The child gets the environment as it stands at the spawn, so the journal's path must be
        // set before it.
        setenv("BRISKPLAT_SHELL_JOURNAL", shell_journal_.c_str(), 1);
        std::string path = BRISKSCANUI_PATH, mode = "1";
        char* argv[] = {path.data(), mode.data(), nullptr};
        ASSERT_EQ(posix_spawn(&pid_, BRISKSCANUI_PATH, nullptr, nullptr, argv, environ), 0);
        // Waits for the tray icon's line, since messages to the program make sense only once it
        // has its icon. A failed ASSERT leaves only this function, not the test that called it.
        ASSERT_TRUE(eventually([&] { return journal_has("tray add"); })) << "the program did not start";
    }
    std::vector<std::string> journal() const {
        char path[4096];
        if (!BpUiFilePath(DWORD(pid_), ".ui", path, sizeof path)) return {};
        return lines_of(path);
    }
    // rfind with position 0 matches only at the start of a line, so the caller can leave out the
    // parts of a line that vary.
    bool journal_has(const std::string& start) const {
        for (const auto& l : journal())
            if (l.rfind(start, 0) == 0) return true;
        return false;
    }
    void drive(const std::string& line) const {
        char path[4096];
        ASSERT_TRUE(BpUiFilePath(DWORD(pid_), ".drive", path, sizeof path));
        std::ofstream(path, std::ios::app) << line << "\n";
    }
    // Posts WM_CLOSE to the handle built from the process id and returns the exit status. A death
    // by signal gives 128 plus its number, so signal 11 reads 139 and never 0. After a timeout the
    // result is -1 and pid_ is kept, so TearDown() kills the child.
    int end_program() {
        if (pid_ <= 0 || !PostMessageW(reinterpret_cast<HWND>(intptr_t(pid_)), WM_CLOSE, 0, 0)) return -1;
        int status = -1;
        const bool ended = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
        if (!ended) return -1;
        // The successful waitpid has reaped the child and the system may give its number to
        // another process, so TearDown() must not signal it.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::unique_ptr<Machine> m_;
    fs::path job_, shell_journal_;
    pid_t pid_ = -1;
};

}  // namespace

// "Display UI" opens the page with the session's token; in Chromium it lists the scans
// newest first with thumbnails and refuses what lacks the token, names another host or
// comes from another origin; its template, copy and send reach the store, the folder and
// the SMTP sink.
TEST_F(WebPageProgram, BrowserSeesScansSavesCopiesAndSends) {
    IMGF_REQUIRE_CORPUS();
    IMGF_REQUIRE_JUDGE("cmp");
    IMGF_REQUIRE_JUDGE("chromium");
    IMGF_REQUIRE_JUDGE("chromedriver");
    IMGF_REQUIRE_JUDGE("sha256sum");
    start("bsui-webpage");
    // The times put abd_2.jpg after abc_1.jpg, which is why the script is told to expect abd_2.jpg
    // first.
    const fs::path older = put_scan("abc_1.jpg", "w91frag.jpg", 1600000000),
                   newer = put_scan("abd_2.jpg", "lucasta.047.jpg", 1700000000);
    const fs::path copies = m_->dir / "copies";
    fs::create_directories(copies);
    // The sink comes up before the program because its port is written into the mail profile
    // below.
    SmtpSink sink(m_->dir);
    ASSERT_GT(sink.port(), 0);
    const fs::path profile = m_->root / "Users/alice/AppData/Roaming/briskplat";
    fs::create_directories(profile);
    std::ofstream(profile / "mailprofile") << "relay 127.0.0.1 " << sink.port() << "\nsender alice@orvel.test\n";
    launch();

    // The tray icon's double click is "Display UI".
    ASSERT_TRUE(BpPostWindowMessage(reinterpret_cast<HWND>(intptr_t(pid_)), briskscanui::WM_QUICKSCAN_TRAYCMD, 0,
                                    WM_LBUTTONDBLCLK));
    std::string address;
    // The condition itself stores the address: "open " is 5 characters, and substr(5) leaves the
    // rest of the line.
    ASSERT_TRUE(eventually([&] {
        for (const auto& l : lines_of(shell_journal_))
            if (l.rfind("open http://", 0) == 0) address = l.substr(5);
        return !address.empty();
    })) << "no address was opened";
    std::smatch m;
    // The captured group is the port, compared next with the one the program says it listens on.
    // The match points into address, so that string must stay unchanged while m is used.
    ASSERT_TRUE(std::regex_match(address, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=[0-9a-f]{64})"))) << address;
    EXPECT_TRUE(journal_has("webpage listening 127.0.0.1:" + m[1].str()));
    ASSERT_TRUE(eventually([&] { return journal_has("sheet open"); }));

    const std::string folder = utf8(testsupport::backslash_path(copies).c_str());
    std::string out;
    const int failures = testsupport::run(
        testsupport::python() + " " + q(testsupport::source_dir() / "tests/briskscanui/webpage_browser.py") +
            " --address " + q(address) + " --names '[\"abd_2.jpg\", \"abc_1.jpg\"]' --copy-folder " + q(folder) +
            " --send abd_2.jpg --to lee.kim@orvel.test 2>&1",
        &out);
    EXPECT_EQ(failures, 0) << out;

    drive("button ok");
    ASSERT_TRUE(eventually([&] { return journal_has("sheet close"); }));
    // The program has to end before the store is opened here, so that this process reads what the
    // finished program left behind.
    EXPECT_EQ(end_program(), 0);

    // The template as the store holds it; the form of another origin saved nothing.
    briskscanui::CProfileStore* store = briskscanui::CProfileStore::Instance();
    ASSERT_TRUE(store->OpenProfileKeys());
    DWORD count = 0;
    ASSERT_TRUE(store->GetTemplateCount(&count));
    ASSERT_EQ(count, 1u);
    std::unique_ptr<briskscanui::UserTemplate> t;
    ASSERT_TRUE(store->LoadTemplate(0, &t));
    EXPECT_EQ(utf8(t->Name), "Invoices");
    EXPECT_EQ(t->DocumentFormat, 3);
    EXPECT_EQ(t->Resolution, 2);
    EXPECT_EQ(t->OriginalSize, 20);
    EXPECT_EQ(t->ColorMode, 3);
    EXPECT_EQ(t->Preview, 0);

    // The copies are numbered from the older scan upwards, although the page lists the newer one
    // first.
    EXPECT_EQ(testsupport::run("cmp " + q(copies / "Memo_1.jpg") + " " + q(older)), 0);
    EXPECT_EQ(testsupport::run("cmp " + q(copies / "Memo_2.jpg") + " " + q(newer)), 0);
    EXPECT_TRUE(fs::exists(older) && fs::exists(newer));  // a copy leaves the scans on the device

    const auto mails = sink.mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(with_prefix(mails[0], "rcpt"), std::vector<std::string>{"lee.kim@orvel.test"});
    // The subject arrives with its plain <b>: escaping belongs to the page's HTML, not to the
    // mail.
    EXPECT_EQ(with_prefix(mails[0], "subject"), std::vector<std::string>{"From the page <b>"});
    // The line holds the digest and then the name, so it ties the name Page_2.jpg to the newer
    // scan's bytes.
    EXPECT_EQ(with_prefix(mails[0], "attachment"), std::vector<std::string>{sha256(newer) + " Page_2.jpg"});
}
