// The whole road of a stored scan, through the installed devlink.so as the still-image
// driver (sti_driver) loads it: devsim identified and given a template, a job filed by
// devsim into its share, the events, the listing, the conversions by the pipefront beside
// devlink (judged by qpdf, pdfimages, pdftoppm, tiffinfo, djpeg) and the deletion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "device.h"
#include "devsim.h"
#include "testsupport.h"
#include "workdir.h"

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
    const fs::path dir = testsupport::work_dir() / "devlink-road";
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

}  // namespace
