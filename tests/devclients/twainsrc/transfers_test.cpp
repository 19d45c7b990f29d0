// The source's transfers through twainapp and the installed devlink: a walk-up job of
// alice's ends while the source is enabled without its interface, and the application
// takes the job's stored scan by native, memory and file transfers. Pillow and NumPy judge
// the pixels (twain_judge.py), ImageMagick and cmp the files.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "machine.h"
#include "watched.h"

using namespace clienttest;

namespace {

const DeviceSpec kOne = {"0001", "Orvel Copperline/Pro TWAIN Scanner", "Scanner R"};

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

size_t journal_count(const Machine& m, const std::string& escape) {
    size_t n = 0;
    for (const auto& l : m.journal()) n += l.rfind("escape " + escape, 0) == 0;
    return n;
}

bool wait_journal(const Machine& m, const std::string& escape, int ms) {
    for (int t = 0; t < ms; t += 50) {
        if (journal_count(m, escape) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A machine whose user alice has one finished job folder holding the stored scan.
struct JobMachine {
    JobMachine(const std::string& name, const fs::path& scan_source, const std::string& scan_name)
        : m(name, {kOne}), job(m.filing("0001") / "alice_OrvelPC" / "Documents" / "job1.qsm"), scan(job / scan_name) {
        std::ofstream(m.machine_file, std::ios::app) << "accounts " << (m.dir / "accounts").string() << "\nuser "
                                                     << kAlice << "\n";
        fs::create_directories(job);
        fs::copy_file(scan_source, scan);
        set_owner(scan, kAlice);
        std::ofstream(input()).close();
    }
    fs::path input() const { return m.dir / "ui-input"; }
    fs::path out(const std::string& name) const { return m.dir / name; }

    // twainapp opens the source, enables it without the interface, runs `during` once the
    // job has ended (state 6), then disables and closes; `before` runs in state 4.
    std::vector<std::string> session(const std::string& before, const std::string& during) {
        const fs::path script = m.dir / "script";
        std::ofstream(script) << "open\n" << before << "enable noui\n" << during << "disable\nclose\n";
        std::string text;
        std::atomic<bool> done{false};
        int status = -1;
        std::thread app([&] {
            status = testsupport::run("TWAINSRC_UI_INPUT=" + q(input()) + " " + q(TWAINAPP_PATH) + " --source " +
                                          q(TWAINSRC_PATH) + " --script " + q(script) + " 2>&1",
                                      &text);
            done = true;
        });
        // The wait for the job begins once the template is published; its lock folder comes
        // and goes once the source's read watches Documents.
        const fs::path docs = job.parent_path();
        if (!wait_journal(m, "0x100B", 20000)) {
            ADD_FAILURE() << "the source never published its template";
        } else if (!testsupport::await_inotify_watch(docs)) {
            ADD_FAILURE() << "the source never watched " << docs;
        } else {
            fs::create_directories(docs / "job1.lck");
            fs::remove(docs / "job1.lck");
        }
        app.join();
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            if (l.rfind("callback", 0) != 0) lines.push_back(l.substr(0, l.find(" id=")));
        lines.push_back("exit " + std::to_string(status));
        return lines;
    }

    Machine m;
    fs::path job, scan;
};

std::string judge(const std::string& what, const fs::path& got, const fs::path& image, int page) {
    std::string verdict;
    testsupport::run(testsupport::python() + " " +
                         q(testsupport::source_dir() / "tests/devclients/twainsrc/twain_judge.py") + " " + what + " " +
                         q(got) + " " + q(image) + " " + std::to_string(page) + " 2>&1",
                     &verdict);
    while (!verdict.empty() && verdict.back() == '\n') verdict.pop_back();
    return verdict;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

std::string sha256(const fs::path& file) {
    std::string out;
    testsupport::run("sha256sum " + q(file), &out);
    return out.substr(0, 64);
}

// A 3-page bilevel TIFF 2550 pixels wide (a letter page at 300 dpi), G4-coded, made by
// ImageMagick from two corpus pages placed on white.
fs::path letter_pages(const fs::path& dir) {
    const fs::path corpus = testsupport::corpus_dir(), made = dir / "letter3.tif";
    const std::string page = " -background white -gravity northwest -extent 2550x3300 ";
    EXPECT_EQ(testsupport::run("convert \\( " + q(corpus / "feyn.tif") + page + "\\) \\( " + q(corpus / "witten.tif") +
                               page + "\\) \\( " + q(corpus / "feyn.tif") + " -flop" + page +
                               "\\) -type bilevel -compress group4 " + q(made)),
              0);
    return made;
}

}  // namespace

// The native block of each stored corpus page is a bitmap equal to Pillow's decode: 1-bit
// with its palette, 8-bit grey and 24-bit colour. The pipeline decodes colour JPEG without
// libjpeg's smoothing of the chroma planes, which Pillow always applies: that page is
// judged against djpeg -nosmooth, read by Pillow.
TEST(TwainTransfer, NativeBlocksAreTheDecodedPages) {
    IMGF_REQUIRE_CORPUS();
    IMGF_REQUIRE_JUDGE("setfattr");
    struct Case {
        const char* file;
        const char* info;  // what DAT_IMAGEINFO reports in inches
        bool unsmoothed;
    } cases[] = {
        {"feyn.tif", "width=2528 length=3300 spp=1 bps=1,0,0,-1 bpp=1 planar=0 pixeltype=0", false},
        {"witten.tif", "width=2293 length=3106 spp=1 bps=1,0,0,-1 bpp=1 planar=0 pixeltype=0", false},
        {"lucasta.047.jpg", "width=1065 length=1879 spp=1 bps=8,0,0,-1 bpp=8 planar=0 pixeltype=1", false},
        {"1555.007.jpg", "width=944 length=1472 spp=3 bps=8,8,8,-1 bpp=24 planar=0 pixeltype=2", true},
    };
    IMGF_REQUIRE_JUDGE("djpeg");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        JobMachine j("twain-native", testsupport::corpus_dir() / c.file, c.file);
        const auto lines = j.session("", "imageinfo\nnative " + j.out("native.dib").string() + "\npending endxfer\n");
        const std::string all = joined(lines);
        ASSERT_EQ(lines.size(), 8u) << all;
        EXPECT_EQ(lines[1], "enable noui -> rc=0 TWRC_SUCCESS");
        EXPECT_NE(lines[2].find(c.info), std::string::npos) << lines[2];
        EXPECT_EQ(lines[3].rfind("native " + j.out("native.dib").string() + " -> rc=6 TWRC_XFERDONE bytes=", 0), 0u)
            << lines[3];
        EXPECT_EQ(lines[4], "pending endxfer -> rc=0 TWRC_SUCCESS count=0");
        EXPECT_EQ(lines.back(), "exit 0") << all;
        fs::path reference = j.scan;
        if (c.unsmoothed) {
            reference = j.out("reference.ppm");
            ASSERT_EQ(testsupport::run("djpeg -nosmooth -pnm -outfile " + q(reference) + " " + q(j.scan)), 0);
        }
        EXPECT_EQ(judge("native", j.out("native.dib"), reference, 1), "ok");
    }
}

// Memory blocks of a letter page: 319 application bytes a row from 320-byte rows, 3276
// rows a 1 MiB block, the smallest buffer accepted and one byte less refused; three pages
// counted down by MSG_ENDXFER; the fixed layout, buffer sizes in states 4 and 6 and the
// image information in pixel units.
TEST(TwainTransfer, MemoryBlocksPagesAndSetup) {
    IMGF_REQUIRE_CORPUS();
    IMGF_REQUIRE_JUDGE("convert");
    IMGF_REQUIRE_JUDGE("setfattr");
    Machine scratch("twain-memory-pages", {});
    const fs::path pages = letter_pages(scratch.dir);
    JobMachine j("twain-memory", pages, "letter3.tif");
    const std::string rows1 = j.out("rows1").string(), rows2 = j.out("rows2").string(),
                      native3 = j.out("native3.dib").string();
    const auto lines = j.session("setupmem\nlayout get\nlayout set\nlayout reset\ncap set ICAP_UNITS onevalue TWTY_UINT16 5\n",
                                 "setupmem\nimageinfo\nlayout get\nlayout set\nstatus\n"
                                 "memory 25199 pointer " + rows1 + "\nstatus\n"
                                 "memory 25200 none " + rows1 + "\nstatus\n"
                                 "memory-page 1048576 pointer " + rows1 + "\npending get\npending endxfer\n"
                                 "memory-page 25200 handle " + rows2 + "\npending endxfer\n"
                                 "native " + native3 + "\npending endxfer\npending get\nblocks\n");
    const std::string layout = " frame=0.000,0.000,8.500,11.00 numbers=1,1,1";
    const std::vector<std::string> want = {
        "open -> rc=0 TWRC_SUCCESS",
        "setupmem -> rc=0 TWRC_SUCCESS min=25200 max=4294967295 preferred=1048576",
        "layout get -> rc=0 TWRC_SUCCESS" + layout,
        "layout set -> rc=2 TWRC_CHECKSTATUS frame=0.000,0.000,1.000,0.000 numbers=0,0,0",
        "layout reset -> rc=0 TWRC_SUCCESS" + layout,
        "cap set ICAP_UNITS onevalue TWTY_UINT16 5 -> rc=0 TWRC_SUCCESS",
        "enable noui -> rc=0 TWRC_SUCCESS",
        "setupmem -> rc=0 TWRC_SUCCESS min=25200 max=1051875 preferred=1048576",
        "imageinfo -> rc=0 TWRC_SUCCESS xres=2550 yres=3300 width=2550 length=3300 spp=1 bps=1,0,0,-1 bpp=1 "
        "planar=0 pixeltype=0 compression=0",
        "layout get -> rc=0 TWRC_SUCCESS" + layout,
        "layout set -> rc=1 TWRC_FAILURE frame=0.000,0.000,1.000,0.000 numbers=0,0,0",
        "status -> rc=0 TWRC_SUCCESS cc=11",
        "memory 25199 pointer " + rows1 + " -> rc=1 TWRC_FAILURE bytesperrow=0 columns=0 rows=0 yoffset=0 written=0 compression=0",
        "status -> rc=0 TWRC_SUCCESS cc=10",
        "memory 25200 none " + rows1 + " -> rc=1 TWRC_FAILURE bytesperrow=0 columns=0 rows=0 yoffset=0 written=0 compression=0",
        "status -> rc=0 TWRC_SUCCESS cc=10",
        "memory-page 1048576 pointer " + rows1 +
            " -> rc=0 TWRC_SUCCESS bytesperrow=319 columns=2550 rows=3276 yoffset=0 written=1045044 compression=0"
            " | rc=6 TWRC_XFERDONE bytesperrow=319 columns=2550 rows=24 yoffset=3276 written=7656 compression=0 blocks=2",
        "pending get -> rc=0 TWRC_SUCCESS count=3",
        "pending endxfer -> rc=0 TWRC_SUCCESS count=2",
        "memory-page 25200 handle " + rows2 +
            " -> rc=0 TWRC_SUCCESS bytesperrow=319 columns=2550 rows=78 yoffset=0 written=24882 compression=0"
            " | rc=6 TWRC_XFERDONE bytesperrow=319 columns=2550 rows=24 yoffset=3276 written=7656 compression=0 blocks=43",
        "pending endxfer -> rc=0 TWRC_SUCCESS count=1",
        "native " + native3 + " -> rc=6 TWRC_XFERDONE bytes=1056048",
        "pending endxfer -> rc=0 TWRC_SUCCESS count=0",
        "pending get -> rc=0 TWRC_SUCCESS count=65535",
        "blocks -> handles=0",
        "disable -> rc=0 TWRC_SUCCESS",
        "close -> rc=0 TWRC_SUCCESS",
        "exit 0"};
    EXPECT_EQ(joined(lines), joined(want));
    EXPECT_EQ(judge("rows", rows1, pages, 1), "ok");
    EXPECT_EQ(judge("rows", rows2, pages, 2), "ok");
    EXPECT_EQ(judge("native", native3, pages, 3), "ok");
}

// File transfers: a copy in the item's own format is the stored file; JFIF asked of a
// TIFF item is converted; SETUPFILEXFER2 in state 6 leaves no name, so the transfer
// fails; SETUPFILEXFER in state 6 names the stored scan itself, whose transfer leaves it
// as it was. A FileName without a terminator is refused.
TEST(TwainTransfer, FileTransfers) {
    IMGF_REQUIRE_CORPUS();
    IMGF_REQUIRE_JUDGE("convert");
    IMGF_REQUIRE_JUDGE("identify");
    IMGF_REQUIRE_JUDGE("setfattr");
    IMGF_REQUIRE_JUDGE("cmp");
    // Three small pages cut from a corpus page: the files, not their pixels, are judged.
    Machine scratch("twain-file-pages", {});
    const fs::path pages = scratch.dir / "letter3.tif";
    ASSERT_EQ(testsupport::run("convert " + q(testsupport::corpus_dir() / "feyn.tif") +
                               " -crop 640x480 +repage -delete 3--1 -type bilevel -compress group4 " + q(pages)),
              0);
    JobMachine j("twain-file", pages, "letter3.tif");
    const std::string copy = j.out("copy.tif").string(), jpeg = j.out("out.jpg").string();
    const std::string before_hash = sha256(j.scan);
    const auto lines = j.session("setupfile set-unterminated 6\nstatus\nsetupfile get\n",
                                 "setupfile set " + copy + " 6\nfilexfer\npending endxfer\n"
                                 "setupfile set " + jpeg + " 4\nfilexfer\npending endxfer\n"
                                 "setupfile set " + copy + " 6\nsetupfile2 get\nfilexfer\nstatus\n"
                                 "setupfile get\nfilexfer\npending endxfer\n");
    const std::string all = joined(lines);
    ASSERT_EQ(lines.size(), 21u) << all;
    EXPECT_EQ(lines[1].rfind("setupfile set-unterminated 6 -> rc=1 TWRC_FAILURE", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "status -> rc=0 TWRC_SUCCESS cc=10");
    EXPECT_NE(lines[3].find("TWAIN.tmp\" format="), std::string::npos) << lines[3];
    EXPECT_EQ(lines[6], "filexfer -> rc=6 TWRC_XFERDONE");
    EXPECT_EQ(lines[7], "pending endxfer -> rc=0 TWRC_SUCCESS count=2");
    EXPECT_EQ(lines[9], "filexfer -> rc=6 TWRC_XFERDONE");
    EXPECT_EQ(lines[10], "pending endxfer -> rc=0 TWRC_SUCCESS count=1");
    std::string stored = j.scan.string();
    for (char& ch : stored)
        if (ch == '/') ch = '\\';
    EXPECT_NE(lines[12].find("name=\"" + stored + "\" type=14 format=6 vref=0 parid=0"), std::string::npos) << lines[12];
    EXPECT_EQ(lines[13], "filexfer -> rc=1 TWRC_FAILURE");
    EXPECT_EQ(lines[14], "status -> rc=0 TWRC_SUCCESS cc=5");
    EXPECT_NE(lines[15].find("name=\"" + stored + "\" format=6"), std::string::npos) << lines[15];
    EXPECT_EQ(lines[16], "filexfer -> rc=6 TWRC_XFERDONE");
    EXPECT_EQ(lines[17], "pending endxfer -> rc=0 TWRC_SUCCESS count=0");
    EXPECT_EQ(lines.back(), "exit 0") << all;
    EXPECT_EQ(testsupport::run("cmp " + q(copy) + " " + q(j.scan)), 0);
    std::string format;
    EXPECT_EQ(testsupport::run("identify -format '%m' " + q(jpeg) + "[0]", &format), 0);
    EXPECT_EQ(format, "JPEG");
    EXPECT_EQ(sha256(j.scan), before_hash);
}
