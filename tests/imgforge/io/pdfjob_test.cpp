// The PDF job writer (writepdf with "xmljob:"): documents built from SCANDOC job files of
// internal image files, judged by qpdf, pdfinfo, pdfimages and pikepdf (pdf_judge.py).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "pdf_runner.h"

namespace {

using namespace pdftest;

// Builds small picture files and a job XML in a temporary folder, runs the writer on them and
// compares what outside tools report of the PDF with expected text. The free functions below nest
// strings into the XML, the fixture's image() supplies the files the XML names, and job() takes
// the writer from init through process to end. Pictures must be written before the job that names
// them, since their paths are opened while it runs. Each run uses the same job and output names,
// so the checks after it see the latest document only.
class PdfJob : public optest::EngineTest {
protected:
    std::string at(const std::string& name) const { return (dir_ / name).string(); }
    void text(const std::string& name, const std::string& body) const { std::ofstream(at(name)) << body; }
    // Writes a picture as an internal file.
    void image(const std::string& name, const Picture& p, long keep = -1) const {
        // A negative keep is the ordinary case; the test of a cut file passes a byte count below
        // the full size to get a shortened one.
        Header h(p, 0);
        write_int(at(name), h.get(), p.data, keep);
    }
    // Runs the job; the result of init, its message and the result of the end.
    WriteResult job(const std::string& xml) const {
        text("job.xml", xml);
        // Named strings rather than temporaries, because the argument list holds their c_str()
        // pointers and these must stay valid while the writer runs.
        const std::string job_file = at("job.xml"), pdf = at("out.pdf");
        Words args = entry("filename:s", {pdf.c_str()}) + entry("xmljob:s", {job_file.c_str()});
        // The writer receives a bare pointer without a length, so this end mark has to be the last
        // word.
        args.push_back(QENG_ARGV_END);
        WriteResult r;
        QEngState* st = nullptr;
        r.init = QEngCallInitByName("writepdf", args.data(), &st);
        // Read before QEngCallEnd, as the message is fetched through the state. A failed init can
        // leave a state too, so the end depends on the state alone, while process runs only after
        // an init of 1.
        r.message = iotest::message_of(st);
        if (st != nullptr) {
            if (r.init == 1) r.process = QEngCallProcess(st);
            r.end = QEngCallEnd(st);
        }
        return r;
    }

    testsupport::TempDir dir_;
};

std::string page(const std::string& body) { return "<PAGE>" + body + "</PAGE>"; }
// The rest goes inside IMAGE after FILE, and nothing is escaped, so both arguments must already be
// valid XML text.
std::string img(const std::string& file, const std::string& rest = "") {
    return "<IMAGE><FILE>" + file + "</FILE>" + rest + "</IMAGE>";
}
// Supplies the root element with its exact capitals; the cases about a wrong root or broken XML
// write their own text instead.
std::string scandoc(const std::string& body) { return "<?xml version=\"1.0\"?>\n<SCANDOC>" + body + "</SCANDOC>\n"; }

// Page 1 is a one-bit CCITT image at its own resolution and offset; page 2 holds a masked colour
// image and the same file again without filters, both naming the profile from COMMON.
TEST_F(PdfJob, TwoPagesWithSharedProfileFiltersTitleAndMask) {
    IMGF_REQUIRE_JUDGE("qpdf");
    IMGF_REQUIRE_JUDGE("pdfinfo");
    IMGF_REQUIRE_JUDGE("pdfimages");
    const Picture big{2400, 3000, 1, 1, 0, QENG_COLOR_GRAY_LINEAR, pattern(2400, 3000, 1, 1)};
    const Picture colour{16, 8, 8, 3, 0, QENG_COLOR_SRGB, pattern(16, 8, 8, 3)};
    const Picture mask{16, 8, 1, 1, 0, QENG_COLOR_GRAY_LINEAR, pattern(16, 8, 1, 1)};
    image("big.int", big);
    image("colour.int", colour);
    image("mask.int", mask);
    // Filters are applied in the order listed: Flate packs the samples, then ASCII85 encodes the
    // result. A PDF names them in decoding order, so the dump below must show ASCII85Decode first.
    const std::string filter = "<FILTER><TYPE>FLATE</TYPE></FILTER><FILTER><TYPE>ASCII85</TYPE></FILTER>";
    const WriteResult r = job(scandoc(
        "<COMMON><ICCPROFILE><NAME>rgb</NAME><PATH>/usr/share/color/icc/sRGB.icc</PATH></ICCPROFILE></COMMON>"
        "<INFO><Title>Two scanned pages</Title></INFO>" +
        page(img(at("big.int"), "<RES>300</RES><X>1</X><FILTER><TYPE>CCITT</TYPE><K>-1</K></FILTER>")) +
        page("<MASKED_IMAGE>" + img(at("colour.int"), "<ICCPROFILE>rgb</ICCPROFILE>" + filter) +
             "<MASK><FILE>" + at("mask.int") + "</FILE></MASK></MASKED_IMAGE>" +
             img(at("colour.int"), "<ICCPROFILE>rgb</ICCPROFILE><Y>2</Y>"))));
    ASSERT_EQ(r.init, 1) << r.message;
    EXPECT_EQ(r.process, 1);
    EXPECT_EQ(r.end, 1);
    const std::string pdf = at("out.pdf");
    EXPECT_EQ(run("qpdf --check " + pdf + " >/dev/null"), 0);
    const std::string info = output("pdfinfo " + pdf);
    EXPECT_NE(info.find("Pages:           2\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Title:           Two scanned pages\n"), std::string::npos) << info;
    // The mask is listed straight after the image that owns it. Only the first image gives RES, so
    // the others show 600.
    EXPECT_EQ(join(image_list(pdf)),
              "image 2400 3000 gray 1 1 ccitt 300 | image 16 8 icc 3 8 image 600 | mask 16 8 - 1 1 image 600 | "
              "image 16 8 icc 3 8 image 600");

    // Sizes follow from pixels / resolution * 72. Page 1: 2400 / 300 * 72 = 576 and 3000 / 300 *
    // 72 = 720 points, with X of 1 inch giving 72. The unmasked image on page 2: 16 / 600 * 72 =
    // 1.92 and 8 / 600 * 72 = 0.96, with Y of 2 inches giving 144. The dump shows line ends in the
    // contents as "|", and image names count on across pages.
    const std::string dump = output(judge() + "dump " + pdf);
    for (const char* want : {
             "page 1 MediaBox=[0 0 612 792] contents=    q|       576.000000 0.000000 0.000000 720.000000 72.000000 "
             "0.000000 cm|       /Im0 Do|    Q",
             "image Im0 Width=2400 Height=3000 BitsPerComponent=1 ColorSpace=[/CalGray <</WhitePoint [0.9642 1 "
             "0.8249]>>] Filter=/CCITTFaxDecode DecodeParms=<</BlackIs1 true /Columns 2400 /EncodedByteAlign false /K -1>>",
             "Filter=[/ASCII85Decode /FlateDecode]",
             "image Im2 Width=16 Height=8 BitsPerComponent=1 ImageMask=true",
             "/Im1 Do|    Q    q|       1.920000 0.000000 0.000000 0.960000 0.000000 144.000000 cm|       /Im3 Do",
         })
        EXPECT_NE(dump.find(want), std::string::npos) << want << "\nin\n" << dump;
    // Both colour images refer to the one profile stream.
    const auto first = dump.find("profile="), second = dump.find("profile=", first + 1);
    // This covers a dump with no profile at all: first is then npos, first + 1 wraps to 0, and the
    // second search fails as well.
    ASSERT_NE(second, std::string::npos) << dump;
    // Compares the rest of each line from "profile=" on, so the two images must report identical
    // text there.
    EXPECT_EQ(dump.substr(first, dump.find('\n', first) - first), dump.substr(second, dump.find('\n', second) - second));
    EXPECT_NE(dump.find("Mask=stream<<"), std::string::npos) << dump;
    // Both filters are lossless, so the decoded samples must equal the picture's bytes exactly.
    EXPECT_EQ(output(judge() + "data " + pdf + " 2 Im1"), hex(colour.data) + "\n");
}

// A generic space gets a profile of its gamma, as in direct mode; 16-bit samples take Flate.
TEST_F(PdfJob, GenericSpaceProfileAndSixteenBitFlate) {
    IMGF_REQUIRE_JUDGE("qpdf");
    IMGF_REQUIRE_JUDGE("pdfimages");
    const Picture gen{6, 4, 8, 3, 0, QENG_COLOR_GEN_RGB, pattern(6, 4, 8, 3)};
    const Picture grey16{6, 4, 16, 1, 0, QENG_COLOR_GRAY_LINEAR, pattern(6, 4, 16, 1)};
    {
        // The header is built here instead of through image(), because the Gamma field has to be
        // added before the file is written. The setter returns the field list, which must be
        // stored back.
        Header h(gen, 0);
        const double gamma = 1.8;
        h.get()->rest = QEHdrSetHeaderDoubles(h.get()->rest, "Photometry", "Gamma", &gamma, 1, 1);
        write_int(at("gen.int"), h.get(), gen.data);
    }
    image("grey16.int", grey16);
    const std::string flate = "<FILTER><TYPE>FLATE</TYPE></FILTER>";
    // The job names no profile for either image, so the ICC space expected for the first one has
    // to come from the writer.
    const WriteResult r = job(scandoc(page(img(at("gen.int"), flate)) + page(img(at("grey16.int"), flate))));
    ASSERT_EQ(r.init, 1) << r.message;
    EXPECT_EQ(r.end, 1);
    const std::string pdf = at("out.pdf");
    EXPECT_EQ(run("qpdf --check " + pdf + " >/dev/null"), 0);
    EXPECT_EQ(join(image_list(pdf)), "image 6 4 icc 3 8 image 600 | image 6 4 gray 1 16 image 600");
    const std::string dump = output(judge() + "dump " + pdf);
    EXPECT_NE(dump.find("ColorSpace=[/ICCBased stream<</Alternate /DeviceRGB /N 3>>]"), std::string::npos) << dump;
    EXPECT_NE(dump.find("BitsPerComponent=16 ColorSpace=[/CalGray"), std::string::npos) << dump;
    // The internal file holds 16-bit samples low byte first, while PDF wants the high byte first.
    // A sample stored as 34 12 must therefore come back as 12 34.
    Bytes big_endian = grey16.data;
    for (std::size_t i = 0; i + 1 < big_endian.size(); i += 2) std::swap(big_endian[i], big_endian[i + 1]);
    EXPECT_EQ(output(judge() + "data " + pdf + " 2 Im1"), hex(big_endian) + "\n");
}

TEST_F(PdfJob, BoxesRotationAndCmyk) {
    const Picture cmyk{4, 4, 8, 4, 0, QENG_COLOR_CMYK_LINEAR, pattern(4, 4, 8, 4)};
    image("cmyk.int", cmyk);
    // Page 1 has no properties and takes both document values. Page 2 replaces the rotation of 90
    // with 180 and adds a crop box.
    const WriteResult r = job(scandoc("<PROPERTIES><MEDIABOX>0 0 300 400</MEDIABOX><ROTATE>90</ROTATE></PROPERTIES>" +
                                      page(img(at("cmyk.int"))) +
                                      page("<PROPERTIES><ROTATE>180</ROTATE><CROPBOX>1 2 3 4</CROPBOX></PROPERTIES>" +
                                           img(at("cmyk.int")))));
    ASSERT_EQ(r.init, 1) << r.message;
    EXPECT_EQ(r.end, 1);
    const std::string dump = output(judge() + "dump " + at("out.pdf"));
    EXPECT_NE(dump.find("page 1 MediaBox=[0 0 300 400] Rotate=90"), std::string::npos) << dump;
    // A page's own boxes without a media box take the document's.
    EXPECT_NE(dump.find("page 2 MediaBox=[0 0 300 400] CropBox=[1 2 3 4] Rotate=180"), std::string::npos) << dump;
    EXPECT_NE(dump.find("ColorSpace=/DeviceCMYK"), std::string::npos) << dump;
}

// A mapped image of a job: its palette is written, and memory running out while its
// colormap loads is reported as memory.
TEST_F(PdfJob, MappedImageAndItsColormapUnderFailingAllocations) {
    IMGF_REQUIRE_JUDGE("qpdf");
    IMGF_REQUIRE_JUDGE("pdfimages");
    // The samples are indices, so with a colormap of 2 entries only 0 and 1 are valid here.
    const Picture indices{4, 2, 8, 1, 0, QENG_COLOR_BUILD_MAP, {0, 1, 1, 0, 1, 1, 0, 0}};
    Header h(indices, 0);
    give_colormap(h.get(), 2, 3, "rgbLinear", {255, 0, 0, 0, 0, 255});
    write_int(at("map.int"), h.get(), indices.data);
    const std::string xml = scandoc(page(img(at("map.int"))));
    // The callback runs the complete job and rewrites out.pdf, so the checks that follow need the
    // last run of the walk to have left a whole document.
    EXPECT_GT(walk_colormap_loads([&] { return job(xml); }), 0);
    EXPECT_EQ(run("qpdf --check " + at("out.pdf") + " >/dev/null"), 0);
    EXPECT_EQ(join(image_list(at("out.pdf"))), "image 4 2 index 1 8 image 600");
}

TEST_F(PdfJob, FailuresStopTheJobWithTheirMessage) {
    const Picture grey{8, 4, 8, 1, 0, QENG_COLOR_GRAY_LINEAR, pattern(8, 4, 8, 1)};
    const Picture ycc{4, 4, 8, 3, 0, QENG_COLOR_YCBCR, pattern(4, 4, 8, 3)};
    image("grey.int", grey);
    image("ycc.int", ycc);
    image("cut.int", grey);
    // The file is first written whole to learn its size, then written again with the last 10 bytes
    // left off.
    image("cut.int", grey, long(testsupport::read_file(at("cut.int")).size()) - 10);
    const std::string g = at("grey.int");
    struct Failure {
        const char* what;
        std::string xml;
        const char* message;
    };
    // Every row is a full job, and its message need only occur somewhere in the reported text. The
    // two profile rows expecting "before this image" show that the job is read in order: a COMMON
    // after the page comes too late for the image in it.
    const std::vector<Failure> failures = {
        {"root named in small letters", "<scandoc>" + page(img(g)) + "</scandoc>",
         "QE-09: QengWritePdf: Document must have root element of 'SCANDOC'."},
        {"not XML", "<SCANDOC><PAGE></SCANDOC>", "QE-09: QengWritePdf: xml parse error."},
        {"profile not in COMMON", scandoc(page(img(g, "<ICCPROFILE>none</ICCPROFILE>"))),
         "No ICC profile named \"none\" in COMMON before this image."},
        {"COMMON after the page", scandoc(page(img(g, "<ICCPROFILE>p</ICCPROFILE>")) +
                                          "<COMMON><ICCPROFILE><NAME>p</NAME><PATH>/usr/share/color/icc/Gray.icc"
                                          "</PATH></ICCPROFILE></COMMON>"),
         "No ICC profile named \"p\" in COMMON before this image."},
        {"profile without PATH", scandoc("<COMMON><ICCPROFILE><NAME>p</NAME></ICCPROFILE></COMMON>"),
         "QE-09: QengWritePdf: Error processing the ICC profile."},
        {"profile file missing", scandoc("<COMMON><ICCPROFILE><NAME>p</NAME><PATH>" + at("none.icc") +
                                         "</PATH></ICCPROFILE></COMMON>"),
         "QE-05: QEngWritePdf:  Error opening the ICC profile."},
        {"YCbCr without a profile", scandoc(page(img(at("ycc.int")))),
         "QE-04: QEngWritePdf: Image must be sRGB or rgblinear or have an ICCProfile."},
        {"an 8-bit mask", scandoc(page("<MASKED_IMAGE>" + img(g) + "<MASK><FILE>" + g + "</FILE></MASK></MASKED_IMAGE>")),
         "QE-04: QEngWritePdf: Mask needs to be 1 bpp."},
        {"MASKED_IMAGE without MASK", scandoc(page("<MASKED_IMAGE>" + img(g) + "</MASKED_IMAGE>")),
         "QE-09: QengWritePdf: Error traversing images."},
        {"RES 0", scandoc(page(img(g, "<RES>0</RES>"))), "QE-02: QEngWritePdf: RES must be an integer above 0"},
        {"a FILE readint cannot open", scandoc(page(img(at("none.int")))),
         "QE-05: QEngWritePdf: Error reading the image file"},
        {"a cut FILE", scandoc(page(img(at("cut.int")))), "QE-09: QEngWritePdf:  Error reading mask."},
        {"another element in PAGE", scandoc(page("<TEXT>hello</TEXT>")), "QE-09: QengWritePdf: Error traversing images."},
        {"a bad MEDIABOX", scandoc("<PROPERTIES><MEDIABOX>0 0 x</MEDIABOX></PROPERTIES>"),
         "QE-09: QengWritePdf: Error traversing the properties branch."},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.what);
        const WriteResult r = job(f.xml);
        // The document is built during init, so these errors appear there and process is never
        // called.
        EXPECT_EQ(r.init, -1);
        EXPECT_NE(r.message.find(f.message), std::string::npos) << r.message;
    }
    // A filter that does not fit the image is recorded, and the document is still made.
    const WriteResult unfit = job(scandoc(page(img(g, "<FILTER><TYPE>CCITT</TYPE></FILTER>"))));
    // A message can accompany a successful init, so the result and the text have to be checked
    // separately.
    EXPECT_EQ(unfit.init, 1);
    EXPECT_NE(unfit.message.find("QE-04: QEngWritePdf: Image must be 1 bpp for ccitt compression"), std::string::npos)
        << unfit.message;
    // A CCITT filter without its K on a one-bit image.
    const Picture bilevel{8, 4, 1, 1, 0, QENG_COLOR_GRAY_LINEAR, pattern(8, 4, 1, 1)};
    // One bit per sample gets past the depth check that the 8-bit image above ran into, so the
    // missing K is what is reported. Unlike the unfit filter, it stops the job.
    image("bilevel.int", bilevel);
    const WriteResult r = job(scandoc(page(img(at("bilevel.int"), "<FILTER><TYPE>CCITT</TYPE></FILTER>"))));
    EXPECT_EQ(r.init, -1);
    EXPECT_NE(r.message.find("QE-02: QEngWritePdf: A CCITT filter needs an integer K."), std::string::npos) << r.message;
    // A missing job file.
    const std::string pdf = at("x.pdf"), none = at("none.xml");
    // job() always writes the XML it is given, so the arguments for an absent job file are put
    // together by hand.
    Words args = entry("filename:s", {pdf.c_str()}) + entry("xmljob:s", {none.c_str()});
    args.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    EXPECT_EQ(QEngCallInitByName("writepdf", args.data(), &st), -1);
    EXPECT_EQ(iotest::message_of(st), "QE-05: QEngWritePdf:  Error opening job file.");
    QEngCallEnd(st);
}

}  // namespace
