// The whole road of a stored scan, through the installed devlink.so as the still-image
// driver (sti_driver) loads it: devsim identified and given a template, a job filed by
// devsim into its share, the events, the listing, the conversions by the pipefront beside
// devlink (judged by qpdf, pdfimages, pdftoppm, tiffinfo, djpeg) and the deletion.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "device.h"
#include "devsim.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

const char kAlice[] = "S-1-5-21-7-8-9-1001";
const char kAdmin[] = "S-1-5-21-7-8-9-500";
const char kJob[] = "alice_OrvelPC\\Documents\\job1.qsm";

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

std::string sh(const std::string& command, int* status = nullptr) {
    std::string out;
    const int rc = testsupport::run(command, &out);
    if (status != nullptr) *status = rc;
    else EXPECT_EQ(rc, 0) << command;
    return out;
}

std::string backslashes(const fs::path& p) {
    std::string s = p.string(), out;
    for (char c : s) out += c == '/' ? std::string("\\\\") : std::string(1, c);
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string starting(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0) return l;
    return "";
}

// The strips of every page of a TIFF, as coded, concatenated (Pillow reads the tags).
std::string strips(const fs::path& tiff) {
    return sh(testsupport::python() + " -c \"\nfrom PIL import Image\nimport hashlib\nim = Image.open('" + tiff.string() +
              "')\nraw = open('" + tiff.string() + "', 'rb').read()\nfor i in range(im.n_frames):\n    im.seek(i)\n"
              "    t = im.tag_v2\n    data = b''.join(raw[o:o + n] for o, n in zip(t[273], t[279]))\n"
              "    print(i, hashlib.sha256(data).hexdigest())\n\"");
}

TEST(StoredScanRoad, FromTheDeviceToTheClientAndBack) {
    IMGF_REQUIRE_CORPUS();
    for (const char* tool : {"tiffcp", "tiffinfo", "cjpeg", "djpeg", "img2pdf", "qpdf", "pdfimages", "pdftoppm", "compare", "convert"}) {
        IMGF_REQUIRE_JUDGE(tool);
    }
    const fs::path dir = fs::path(IMGF_BINARY_DIR) / "tests-work" / "devlink-road";
    fs::remove_all(dir);
    const fs::path share = dir / "share", src = dir / "src", corpus = testsupport::corpus_dir();
    fs::create_directories(share);
    fs::create_directories(src);
    fs::create_directories(dir / "base");
    fs::copy_file(testsupport::source_dir() / "tests/fixtures/sil/default.qtp", dir / "base" / "default.qtp");
    std::ofstream(dir / "accounts") << "computer OrvelPC\naccount S-1-5-18 SYSTEM NT_AUTHORITY\n"
                                       "account S-1-5-21-7-8-9-500 admin ORVELPC S-1-5-32-544\n"
                                       "account S-1-5-21-7-8-9-1001 alice ORVELPC S-1-5-32-545\n";
    std::ofstream(dir / "hosts") << "127.0.0.51 scanner-r\n";
    // The scans: a three-page G4 TIFF of corpus pages, a grey JPEG, a PDF; each with a job log.
    sh("tiffcp -c g4 " + q(corpus / "feyn.tif") + " " + q(corpus / "witten.tif") + " " + q(corpus / "pageseg1.tif") + " " +
       q(src / "scan1.tif"));
    sh("djpeg -grayscale -pnm " + q(corpus / "w91frag.jpg") + " | cjpeg -grayscale -outfile " + q(src / "scan2.jpg"));
    sh("img2pdf -o " + q(src / "scan3.pdf") + " " + q(corpus / "lucasta.047.jpg"));
    {
        std::ofstream job(dir / "job.pending");
        job << "alice_OrvelPC\\Documents\\job1\n";
        for (const char* n : {"scan1.tif", "scan2.jpg", "scan3.pdf"})
            job << (src / n).string() << "\t" << (dir / "base" / "default.qtp").string() << "\n";
    }

    testsupport::DevSim sim(dir, "127.0.0.51",
                            "1.3.6.1.2.1.1.2.0 = OID: " + std::string(devlink::private_arc()) +
                                ".2.30.99.1\n1.3.6.1.2.1.2.2.1.6.1 = Hex-STRING: 00 1B 2C 3D 4E 5F\n",
                            120, true, {"--share", share.string(), "--job-trigger", (dir / "job.trigger").string()});
    ASSERT_TRUE(sim.running());
    std::ofstream(dir / "hive") << "[Dev]\n\"FriendlyName\" = \"Scanner R\"\n[Dev\\DeviceData]\n\"FilingPath\" = \""
                                << backslashes(share) << "\"\n\"TemplatePath\" = \"" << backslashes(dir / "base")
                                << "\"\n\"ShareName\" = \"scans\"\n\"Publisher\" = \"tmplpub\"\n[Dev\\DeviceData\\Destinations]\n\"A\" = dword:0\n"
                                   "\"B\" = dword:1\n\"C\" = dword:2\n";
    const std::string ref = std::string(kJob) + "\\";
    const fs::path docs = share / "alice_OrvelPC" / "Documents";
    const std::string env = "env -u BRISKPLAT_PROGRAM_FILES BRISKPLAT_SNMP_PORT=" + std::to_string(sim.port()) +
                            " TESTPUB_HTTP_PORT=" + std::to_string(sim.http_port()) + " BRISKPLAT_HOSTS=" + q(dir / "hosts") + " ";
    std::string calls = std::string(" host:scanner-r as:") + kAlice + " create:" + kAlice + " save:Invoice" +
                        " subscribe:1 subscribe:4 subscribe:8 subscribe:16 probe:" + (docs / "probe").string() + " move:" + (dir / "job.pending").string() + ":" +
                        (dir / "job.trigger").string() + " wait:16:20000 list:" + kAlice;
    calls += " 'convert:" + ref + "scan1.tif:1:" + (docs / "out.pdf").string() + "'";
    calls += " 'convert:" + ref + "scan1.tif:2:" + (docs / "out.tif").string() + "'";
    calls += " 'convert:" + ref + "scan2.jpg:3:" + (docs / "out.jpg").string() + "'";
    for (const char* n : {"scan1.tif", "scan2.jpg", "scan3.pdf"}) calls += " 'delete:" + ref + n + "'";
    calls += " wait:4:5000 release";
    const std::string out = sh(env + STI_DRIVER_PATH " " DEVLINK_INSTALL_DIR "/devlink.so " + q(dir / "hive") + " Dev " +
                               q(dir / "accounts") + " " + kAdmin + calls);
    const auto lines = lines_of(out);
    SCOPED_TRACE(out);

    EXPECT_TRUE(has(lines, "SaveDeviceSettings 0x00000000"));  // devsim identified
    EXPECT_TRUE(has(lines, "probe seen"));
    EXPECT_TRUE(has(lines, "CreateUser 0x00000000"));
    EXPECT_TRUE(has(lines, "SaveTicketItem 0x00000000"));
    EXPECT_TRUE(fs::exists(sim.store() / "Invoice.qtp"));  // the template landed on devsim
    EXPECT_TRUE(has(sim.requests(), std::string("job ") + kJob + " filed"));
    // JOB STARTED and JOB ENDED carry the job folder.
    EXPECT_TRUE(has(lines, "signal 8"));
    EXPECT_TRUE(has(lines, "signal 16"));
    EXPECT_GE(std::count(lines.begin(), lines.end(), std::string("event ") + kJob), 2);

    EXPECT_TRUE(has(lines, "GetUserStoredItemList 0x00000000 4"));
    const std::string tif_item = starting(lines, "item " + ref + "scan1.tif ");
    EXPECT_NE(tif_item.find("props=34 width=2528 height=3300 pages=3 "), std::string::npos) << tif_item;
    const std::string jpg_item = starting(lines, "item " + ref + "scan2.jpg ");
    EXPECT_NE(jpg_item.find("props=34 width=844 height=628 pages=1 "), std::string::npos) << jpg_item;
    const std::string pdf_item = starting(lines, "item " + ref + "scan3.pdf ");
    EXPECT_NE(pdf_item.find("props=34 width=1065 height=1879 pages=1"), std::string::npos) << pdf_item;
    for (const std::string& item : {tif_item, jpg_item, pdf_item})
        EXPECT_NE(item.find("thumb=0x00000000:19080:70x90"), std::string::npos) << item;

    // PDF: checked by qpdf, its images CCITT, each page equal to its scan.
    EXPECT_TRUE(has(lines, "convert " + ref + "scan1.tif 1 0x00000000 0"));
    EXPECT_NE(sh("qpdf --check " + q(docs / "out.pdf")).find("No syntax or stream encoding errors"), std::string::npos);
    const auto images = lines_of(sh("pdfimages -list " + q(docs / "out.pdf")));
    ASSERT_EQ(images.size(), 5u);
    for (size_t i = 2; i < images.size(); ++i) EXPECT_NE(images[i].find("ccitt"), std::string::npos) << images[i];
    // The pages as poppler decodes them equal the scans; poppler's renderer draws each page.
    // (Its scaled drawing of a 1-bit image moves edge pixels, so the rendering is not
    // compared pixel for pixel.)
    sh("pdfimages -tiff " + q(docs / "out.pdf") + " " + q(dir / "image"));
    sh("pdftoppm -r 72 -mono " + q(docs / "out.pdf") + " " + q(dir / "page"));
    const char* pages[] = {"feyn.tif", "witten.tif", "pageseg1.tif"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(pages[i]);
        EXPECT_EQ(sh("compare -metric AE " + q(corpus / pages[i]) + " " + q(dir / ("image-00" + std::to_string(i) + ".tif")) +
                     " null: 2>&1 || true"),
                  "0");
        EXPECT_TRUE(fs::exists(dir / ("page-" + std::to_string(i + 1) + ".pbm")));
    }
    // TIFF: the pages copied as they are coded.
    EXPECT_TRUE(has(lines, "convert " + ref + "scan1.tif 2 0x00000000 0"));
    int status = 0;
    const std::string d = sh("tiffinfo -D " + q(docs / "out.tif") + " 2>&1", &status);
    EXPECT_EQ(status, 0) << d;
    EXPECT_EQ(strips(docs / "out.tif"), strips(src / "scan1.tif"));
    // JPEG: read by djpeg.
    EXPECT_TRUE(has(lines, "convert " + ref + "scan2.jpg 3 0x00000000 0"));
    bool found = false;
    for (const auto& e : fs::directory_iterator(docs))
        if (e.path().extension() == ".jpg") {
            found = true;
            EXPECT_EQ(testsupport::run("djpeg " + q(e.path()) + " > /dev/null"), 0) << e.path();
        }
    EXPECT_TRUE(found);

    // Deletion takes each image with its job log and thumbnail; ITEM DELETED arrives.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("DeleteStoredItem 0x00000000")), 3);
    for (const char* n : {"scan1.tif", "scan1.qtp", "scan1_tif.tmb", "scan2.jpg", "scan2.qtp", "scan2_jpg.tmb", "scan3.pdf",
                          "scan3.qtp", "scan3_pdf.tmb"})
        EXPECT_FALSE(fs::exists(docs / "job1.qsm" / n)) << n;
    EXPECT_TRUE(has(lines, "signal 4"));
    EXPECT_NE(starting(lines, "event " + ref + "scan"), "");
    EXPECT_TRUE(has(lines, "live 0 0"));
    sim.stop();
    EXPECT_FALSE(sim.running());
}

// Every kind of scan a device or a user files, filed once each by devsim as one job: the
// listing gives each item its page facts, as tiffinfo, identify and pdfinfo read them, and
// a thumbnail of its first page as ImageMagick reduces the page; the one kind no reader
// gives as a page (16-bit RGB with alpha) is listed without facts or thumbnail, and PNG
// files, which are no stored items, are not listed.
TEST(StoredScanRoad, EveryKindFiledOnce) {
    IMGF_REQUIRE_CORPUS();
    for (const char* tool : {"tiffcp", "tiffinfo", "convert", "identify", "compare", "img2pdf", "gs", "pdfinfo", "pdfimages"}) {
        IMGF_REQUIRE_JUDGE(tool);
    }
    const fs::path dir = fs::path(IMGF_BINARY_DIR) / "tests-work" / "devlink-kinds";
    fs::remove_all(dir);
    const fs::path share = dir / "share", src = dir / "src", corpus = testsupport::corpus_dir();
    fs::create_directories(share);
    fs::create_directories(src);
    fs::create_directories(dir / "base");
    fs::copy_file(testsupport::source_dir() / "tests/fixtures/sil/default.qtp", dir / "base" / "default.qtp");
    std::ofstream(dir / "accounts") << "computer OrvelPC\naccount S-1-5-18 SYSTEM NT_AUTHORITY\n"
                                       "account S-1-5-21-7-8-9-500 admin ORVELPC S-1-5-32-544\n"
                                       "account S-1-5-21-7-8-9-1001 alice ORVELPC S-1-5-32-545\n";
    std::ofstream(dir / "hosts") << "127.0.0.52 scanner-k\n";
    struct Kind {
        const char* file;
        const char* make;  // in src, $C the corpus; none: made by the pipeline front from shown
        bool thumbnail;    // false: the kind no reader gives as a page
        const char* shown = nullptr;  // what ImageMagick reduces for a page it cannot read
        bool listed = true;           // false: an extension the stored-item listing passes over
    } kinds[] = {
        {"g4.tif", "convert $C/feyn.tif -crop 900x1000+600+600 +repage -type bilevel -compress Group4 g4.tif", true},
        {"raw.tif", "convert g4.tif -type bilevel -compress None raw.tif", true},
        {"grey.jpg", "convert $C/lucasta.047.jpg -resize 30% grey.jpg", true},
        {"colour.jpg", "convert $C/1555.007.jpg -resize 30% colour.jpg", true},
        {"cmyk.jpg", "convert $C/1555.007.jpg -resize 30% -colorspace CMYK cmyk.jpg", true},
        {"rgb.tif", "convert $C/1555.007.jpg -resize 30% -compress LZW rgb.tif", true},
        {"rgb16.tif", "convert $C/1555.007.jpg -resize 30% -depth 16 rgb16.tif", true},
        {"grey16.tif", "convert rgb16.tif -colorspace Gray grey16.tif", true},
        {"rgba16.tif", "convert rgb16.tif -alpha on -channel A -evaluate set 50% +channel rgba16.tif", false},
        {"cmyk.tif", "convert $C/1555.007.jpg -resize 30% -colorspace CMYK -compress LZW cmyk.tif", true},
        {"rgba.tif", "convert $C/1555.007.jpg -resize 30% -alpha on -channel A -fx 'i/w' +channel rgba.tif", true},
        // Stored items are JPEG, TIFF, PDF, BMP and GIF files only: a filed PNG is no item.
        {"grey.png", "convert $C/lucasta.047.jpg -resize 30% -colorspace Gray -define png:color-type=0 grey.png", true,
         nullptr, false},
        {"rgb.png", "convert $C/1555.007.jpg -resize 30% -define png:color-type=2 rgb.png", true, nullptr, false},
        // Profile C (ITULab JPEG), which ImageMagick cannot read: its thumbnail is judged
        // against the page it was made from.
        {"fx.tif", nullptr, true, "colour100.jpg"},
        {"pal4.tif", "convert $C/1555.007.jpg -resize 30% -colors 16 -type Palette -depth 4 -compress None pal4.tif", true},
        {"pal8.tif", "convert $C/1555.007.jpg -resize 30% -colors 200 -type Palette -depth 8 -compress LZW pal8.tif", true},
        {"page.gif", "convert $C/1555.007.jpg -resize 30% -colors 64 page.gif", true},
        {"page.bmp", "convert $C/1555.007.jpg -resize 30% BMP3:page.bmp", true},
        {"mixed.tif", "tiffcp g4.tif rgb.tif pal4.tif mixed.tif", true},
        {"i2p.pdf", "img2pdf -o i2p.pdf grey.jpg colour.jpg g4.tif", true},
        {"gs.pdf", "gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -o gs.pdf i2p.pdf", true},
    };
    for (const Kind& k : kinds) {
        if (k.make != nullptr) {
            sh("cd " + q(src) + " && C=" + q(corpus) + " && " + k.make);
            continue;
        }
        // The pipeline front installed beside devlink makes it, as a device filing fax pages.
        sh("convert " + q(src / "colour.jpg") + " -units PixelsPerInch -density 100 " + q(src / k.shown));
        void* pf = dlopen(DEVLINK_INSTALL_DIR "/pipefront.so", RTLD_NOW);
        ASSERT_NE(pf, nullptr) << dlerror();
        auto start = reinterpret_cast<void* (*)(const char*)>(dlsym(pf, "initPfntProcess"));
        auto open = reinterpret_cast<int32_t (*)(void*, int32_t, const char*)>(dlsym(pf, "initDocument"));
        auto convert = reinterpret_cast<int32_t (*)(void*, int32_t, const char*, const int32_t*)>(dlsym(pf, "convertDocument"));
        auto shutdown = reinterpret_cast<int32_t (*)(void*)>(dlsym(pf, "shutdownPfnt"));
        ASSERT_TRUE(start != nullptr && open != nullptr && convert != nullptr && shutdown != nullptr);
        void* process = start(nullptr);
        ASSERT_NE(process, nullptr);
        const int32_t fx = 5;
        EXPECT_EQ(open(process, 1, (src / k.shown).c_str()), 0);
        EXPECT_EQ(convert(process, 1, (src / k.file).c_str(), &fx), 0);
        shutdown(process);
        dlclose(pf);
    }
    {
        std::ofstream job(dir / "job.pending");
        job << "alice_OrvelPC\\Documents\\kinds\n";
        for (const Kind& k : kinds) job << (src / k.file).string() << "\t" << (dir / "base" / "default.qtp").string() << "\n";
    }
    testsupport::DevSim sim(dir, "127.0.0.52",
                            "1.3.6.1.2.1.1.2.0 = OID: " + std::string(devlink::private_arc()) +
                                ".2.30.99.1\n1.3.6.1.2.1.2.2.1.6.1 = Hex-STRING: 00 1B 2C 3D 4E 5F\n",
                            120, false, {"--share", share.string(), "--job-trigger", (dir / "job.trigger").string()});
    ASSERT_TRUE(sim.running());
    std::ofstream(dir / "hive") << "[Dev]\n\"FriendlyName\" = \"Scanner K\"\n[Dev\\DeviceData]\n\"FilingPath\" = \""
                                << backslashes(share) << "\"\n\"TemplatePath\" = \"" << backslashes(dir / "base") << "\"\n";
    const fs::path docs = share / "alice_OrvelPC" / "Documents";
    const std::string env = "env -u BRISKPLAT_PROGRAM_FILES BRISKPLAT_SNMP_PORT=" + std::to_string(sim.port()) +
                            " BRISKPLAT_HOSTS=" + q(dir / "hosts") + " ";
    const std::string calls = std::string(" host:scanner-k as:") + kAlice + " create:" + kAlice +
                              " subscribe:1 subscribe:16 probe:" + (docs / "probe").string() + " move:" + (dir / "job.pending").string() +
                              ":" + (dir / "job.trigger").string() + " wait:16:30000 list:" + kAlice + " release";
    const std::string out = sh(env + STI_DRIVER_PATH " " DEVLINK_INSTALL_DIR "/devlink.so " + q(dir / "hive") + " Dev " +
                               q(dir / "accounts") + " " + kAdmin + calls);
    const auto lines = lines_of(out);
    SCOPED_TRACE(out);
    ASSERT_TRUE(has(sim.requests(), "job alice_OrvelPC\\Documents\\kinds.qsm filed"));
    EXPECT_TRUE(has(lines, "probe seen"));  // the watch thread was reading before the job came
    EXPECT_TRUE(has(lines, "signal 16"));   // JOB ENDED: the listing comes after the filing
    const fs::path job = docs / "kinds.qsm";
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.file);
        const fs::path filed = job / k.file;
        const std::string item = starting(lines, "item alice_OrvelPC\\Documents\\kinds.qsm\\" + std::string(k.file) + " ");
        if (!k.listed) {
            EXPECT_TRUE(fs::exists(filed));
            EXPECT_EQ(item, "");
            continue;
        }
        ASSERT_NE(item, "");
        int width = 0, height = 0, pages = 0;
        ASSERT_EQ(std::sscanf(item.c_str() + item.find("width="), "width=%d height=%d pages=%d", &width, &height, &pages), 3);
        // The judges' facts of the first page and the page count.
        int w = 0, h = 0, n = 0;
        const std::string name = k.file;
        if (name.size() > 4 && name.substr(name.size() - 4) == ".pdf") {
            const auto images = lines_of(sh("pdfimages -list " + q(filed)));
            ASSERT_GE(images.size(), 3u);
            std::sscanf(images[2].c_str(), "%*d %*d %*s %d %d", &w, &h);
            std::sscanf(sh("pdfinfo " + q(filed) + " | grep Pages:").c_str(), "Pages: %d", &n);
        } else {
            for (const std::string& l : lines_of(sh("identify -ping -format '%w %h\\n' " + q(filed) + " 2>/dev/null"))) {
                if (n++ == 0) std::sscanf(l.c_str(), "%d %d", &w, &h);
            }
        }
        std::string thumb_name = k.file;
        thumb_name[thumb_name.rfind('.')] = '_';
        const fs::path thumb = job / (thumb_name + ".tmb");
        if (!k.thumbnail) {
            EXPECT_EQ(width, 0);
            EXPECT_EQ(height, 0);
            EXPECT_NE(item.find("thumb=0x80070006:0:0x0"), std::string::npos) << item;  // no thumbnail file
            EXPECT_FALSE(fs::exists(thumb));
            continue;
        }
        EXPECT_EQ(width, w);
        EXPECT_EQ(height, h);
        EXPECT_EQ(pages, n);
        EXPECT_NE(item.find(":70x90"), std::string::npos) << item;
        ASSERT_EQ(sh("identify -format '%m %w %h' " + q(thumb)), "BMP3 70 90");
        const fs::path theirs = dir / (thumb_name + ".png");
        const std::string first = name.size() > 4 && name.substr(name.size() - 4) == ".pdf"
                                      ? (sh("pdfimages -png -f 1 -l 1 " + q(filed) + " " + q(dir / thumb_name)),
                                         (dir / (thumb_name + "-000.png")).string())
                                      : k.shown != nullptr ? (src / k.shown).string() : filed.string() + "[0]";
        // A 1-bit page's thumbnail takes the majority of each area, a deeper page its mean.
        const bool bilevel = sh("identify -format '%z' " + q(first)) == "1";
        // A page with alpha as it shows on white paper.
        sh("convert " + q(first) + " -background white -alpha remove -colorspace sRGB -filter box -resize 70x90! " +
           (bilevel ? "-threshold 50% " : "") + q(theirs));
        int status = 0;
        const std::string psnr = sh("compare -metric PSNR " + q(theirs) + " " + q(thumb) + " null: 2>&1", &status);
        EXPECT_GE(psnr.rfind("inf", 0) == 0 ? 1000.0 : std::atof(psnr.c_str()), bilevel ? 14.0 : 30.0) << psnr;
    }
    EXPECT_TRUE(has(lines, "live 0 0"));
    sim.stop();
}

}  // namespace
