// readtifop against libtiff's tools, ImageMagick and tifffile: files written by tiffcp and
// ImageMagick in many codings and layouts are read whole and through windows, and each
// output equals what a NumPy model (tiff_model.py) makes of the file's uncompressed copy
// (tiffcp -c none) read by tifffile. Then the header fields, chunking and the init errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "io_runner.h"
#include "optest.h"
#include "qeng_color.h"
#include "qeng_colormap.h"

namespace {

using namespace iotest;
namespace fs = std::filesystem;

// One way of making a TIFF and one way of reading it. The window and page are handed to the reader
// by address, so the table has to outlive the read, which it does as a constant at namespace
// scope.
struct TifCase {
    const char* what;
    const char* make;  // shell: $B base picture (PNG), $F the file to make
    int win[4];        // x y w h; w 0: no window
    int page;          // "page:i", 0 none
};

// The windows are placed to cut the storage units. With strips of 7, rows 3 to 35 start inside the
// first strip and take only the first row of the sixth. With 16 x 16 tiles, columns 19 to 48 and
// rows 21 to 33 cut tiles on all four sides. The 32946 case changes only the Compression value of
// a file already coded as deflate, so the same data must read under both numbers.
const TifCase tif_cases[] = {
    {"grey 8 lzw", "convert $B -colorspace Gray -depth 8 -compress LZW $F", {0, 0, 0, 0}, 0},
    {"grey 16 zip", "convert $B -colorspace Gray -depth 16 -compress Zip $F", {0, 0, 0, 0}, 0},
    {"grey 4 rle", "convert $B -colorspace Gray -depth 4 -compress RLE $F", {5, 3, 17, 9}, 0},
    {"grey 2", "convert $B -colorspace Gray -depth 2 $F", {3, 1, 30, 5}, 0},
    {"bilevel group4", "convert $B -type Bilevel -compress Group4 $F", {0, 0, 0, 0}, 0},
    {"bilevel fax x=3", "convert $B -type Bilevel -compress Fax $F", {3, 2, 40, 30}, 0},
    {"bilevel g3 2d fill", "convert $B -type Bilevel -compress Group4 $F.t.tif && tiffcp -c g3:2d:fill $F.t.tif $F", {0, 0, 0, 0}, 0},
    {"bilevel g4 by tiffcp", "convert $B -type Bilevel -compress Group4 $F.t.tif && tiffcp -c g4 $F.t.tif $F", {11, 0, 9, 43}, 0},
    // full-width windows from inside a strip to inside another: strips cut by the window
    // or a chunk beside whole ones
    {"bilevel g4 strips of 7", "convert $B -type Bilevel -compress Group4 $F.t.tif && tiffcp -c g4 -r 7 $F.t.tif $F", {0, 3, 61, 33}, 0},
    {"grey lzw strips of 8", "convert $B -colorspace Gray -depth 8 $F.t.tif && tiffcp -c lzw -r 8 $F.t.tif $F", {0, 5, 61, 30}, 0},
    {"palette 8", "convert $B -type Palette -colors 200 $F", {0, 0, 0, 0}, 0},
    {"palette 4", "convert $B -type Palette -colors 16 -depth 4 $F", {3, 2, 21, 7}, 0},
    {"palette 1", "convert $B -type Palette -colors 2 -depth 1 $F", {0, 0, 0, 0}, 0},
    {"rgb packbits", "convert $B $F.t.tif && tiffcp -c packbits $F.t.tif $F", {0, 0, 0, 0}, 0},
    {"rgb lzw predictor", "convert $B $F.t.tif && tiffcp -c lzw:2 $F.t.tif $F", {7, 5, 20, 20}, 0},
    {"rgb zip", "convert $B $F.t.tif && tiffcp -c zip $F.t.tif $F", {0, 0, 0, 0}, 0},
    {"rgb 32946", "convert $B $F.t.tif && tiffcp -c zip $F.t.tif $F && tiffset -s 259 32946 $F", {0, 0, 0, 0}, 0},
    {"rgb jpeg", "convert $B $F.t.tif && tiffcp -c jpeg $F.t.tif $F", {0, 0, 0, 0}, 0},
    {"rgb jpeg by magick", "convert $B -compress JPEG $F", {0, 0, 0, 0}, 0},
    {"rgb tiled by tiffcp", "convert $B $F.t.tif && tiffcp -t -w 16 -l 16 $F.t.tif $F", {19, 21, 30, 13}, 0},
    {"rgb tiled lzw", "convert $B -compress LZW -define tiff:tile-geometry=16x16 $F", {0, 0, 0, 0}, 0},
    {"grey 1 tiled window", "convert $B -type Bilevel -compress Group4 $F.t.tif && tiffcp -t -w 32 -l 16 $F.t.tif $F", {3, 5, 45, 20}, 0},
    {"rgb separate", "convert $B $F.t.tif && tiffcp -p separate -c lzw $F.t.tif $F", {4, 4, 33, 30}, 0},
    {"rgb plane interlace", "convert $B -interlace Plane -compress Zip $F", {0, 0, 0, 0}, 0},
    {"separate tiled", "convert $B $F.t.tif && tiffcp -p separate -t -w 16 -l 16 $F.t.tif $F", {17, 9, 25, 25}, 0},
    {"cmyk", "convert $B -colorspace CMYK -compress LZW $F", {2, 2, 50, 40}, 0},
    {"cielab", "convert $B -colorspace Lab $F", {0, 0, 0, 0}, 0},
    {"rgb alpha", "convert $B -alpha set -channel A -evaluate set 60% +channel $F", {0, 0, 0, 0}, 0},
    {"third page", "convert $B ( $B -negate ) ( $B -colorspace Gray ) -compress LZW $F", {0, 0, 0, 0}, 3},
};

class ReadTif : public optest::EngineTest {
protected:
    // Each test makes the base picture anew from a fixed seed. Its 61 x 43 size is deliberate in
    // effect: 61 pixels do not fill whole bytes at 1, 2 or 4 bits, nor whole 16-pixel tiles, so
    // row padding and partial tiles are met throughout.
    void SetUp() override {
        optest::EngineTest::SetUp();
        for (const char* tool : {"convert", "tiffcp", "tiffset", "tiffinfo", "exiftool"})
            ASSERT_TRUE(testsupport::have_tool(tool)) << testsupport::missing_judge(tool);
        ASSERT_EQ(testsupport::run("convert -seed 3 -size 61x43 plasma: -depth 8 " + at("base.png")), 0);
    }
    std::string at(const std::string& name) const { return (dir_ / name).string(); }
    // Fills a command template and runs it. The name given becomes the file name, so it must be
    // unique within a test and free of characters the shell would treat specially, since the paths
    // go into the command unquoted.
    std::string make(const std::string& what, const char* command) {
        const std::string f = at(what + ".tif");
        std::string cmd = command;
        // Replaces until no placeholder is left, which ends only because the inserted path does
        // not itself contain one.
        for (std::size_t p; (p = cmd.find("$B")) != std::string::npos;) cmd.replace(p, 2, at("base.png"));
        for (std::size_t p; (p = cmd.find("$F")) != std::string::npos;) cmd.replace(p, 2, f);
        // ImageMagick's grouping brackets have to be escaped for the shell. The search takes the
        // blanks on both sides, and the replacement puts a backslash between, so a replaced
        // bracket no longer matches and the loop ends.
        for (std::size_t p; (p = cmd.find(" ( ")) != std::string::npos;) cmd.replace(p, 3, " \\( ");
        for (std::size_t p; (p = cmd.find(" ) ")) != std::string::npos;) cmd.replace(p, 3, " \\) ");
        // A failing command is recorded but the path is still returned, since a function with a
        // return value cannot use gtest's fatal checks. The read that follows then fails as well.
        EXPECT_EQ(testsupport::run(cmd), 0) << cmd;
        return f;
    }
    // Computes the expected bytes by an independent route: tiffcp removes the coding, and the
    // Python model works out what the reader should deliver from that plain copy. The page counts
    // from 0 here, unlike the reader's "page:i", and a window of width 0 means the whole page.
    Bytes expect(const std::string& file, int page, const int* win, bool nounpack = false) {
        const std::string none = file + ".none.tif";
        EXPECT_EQ(testsupport::run("tiffcp -c none " + file + " " + none), 0);
        optest::Case c;
        // The model is given the original file under "name" as well as the uncompressed copy under
        // "file".
        c.set("name", file);
        c.set("file", none);
        c.set("page", long(page));
        c.set("window", std::vector<long>{win[0], win[1], win[2], win[3]});
        c.set("nounpack", long(nounpack));
        optest::write_cases(file + ".cases", {c});
        // If the model fails, the result is empty, and the comparison in the caller then fails
        // too, because a page that was read has bytes.
        if (!optest::run_model(optest::model_path("tests/imgforge/io/tiff_model.py"),
                               file + ".cases " + file + ".judged"))
            return {};
        const std::vector<optest::Case> judged = optest::read_cases(file + ".judged");
        // One case was written, so exactly one judged case has to come back. Any other count is
        // treated as no result.
        return judged.size() == 1 ? judged[0].bytes("out") : Bytes{};
    }
    testsupport::TempDir dir_;
};

// Returns a copy of the header value, so the string stays usable after the engine state is ended.
// A missing field reads as "-", which lets a test expect the absence of a field in the same way as
// a value.
std::string field(QEngState* st, const char* section, const char* name) {
    const char* v = QEHdrGetHeaderParam(st->outHeaders[0]->rest, section, name);
    return v != nullptr ? v : "-";
}

// Runs readtifop and keeps what the header says of a few fields too.
ReadResult read_tif(Words args, std::string* fields = nullptr) {
    ReadResult r;
    // The engine finds the end of the argument list by this terminator. The list was passed by
    // value, so the caller's own list stays without one and can still be extended.
    args.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    r.init = QEngCallInitByName("readtifop", args.data(), &st);
    // Without a state there is neither a message to fetch nor anything to end.
    if (st == nullptr) return r;
    if (r.init == 1) {
        keep_header(st, r);
        // The fields are taken between init and drain, while the state and its header exist, and
        // joined in this fixed order, on which the tests that compare the whole string depend.
        if (fields != nullptr)
            for (const char* f : {"page", "scanDir", "units", "date", "compression", "PageNum", "icc_profile"}) {
                // Of the fields listed, only scanDir is kept in the "Raster" section of the
                // header.
                const char* section = std::string(f) == "scanDir" ? "Raster" : "Origin";
                *fields += std::string(f) + "=" + field(st, section, f) + " ";
            }
        drain(st, r);
    } else {
        // The message is read from the state, so it has to be fetched before the state is ended
        // below.
        r.message = message_of(st);
    }
    // The state is ended after a failed init too, as long as one was handed out.
    EXPECT_EQ(QEngCallEnd(st), 1);
    return r;
}

TEST_F(ReadTif, EveryCodingAndLayoutEqualsTheModelOfItsUncompressedCopy) {
    // Numbers the files (case0.tif, case1.tif and so on), so the copies and model files made
    // beside each one do not collide.
    int n = 0;
    for (const TifCase& c : tif_cases) {
        SCOPED_TRACE(c.what);
        const std::string f = make("case" + std::to_string(n++), c.make);
        Words args = entry("filename:s", {f.c_str()});
        // The argument list keeps the address of this window, so it is declared outside the
        // condition and lives until the read is done.
        QEngWin win{c.win[0], c.win[1], c.win[2], c.win[3]};
        if (c.win[2] != 0) args = args + entry("window:wi", {&win});
        if (c.page != 0) args = args + entry("page:i", {&c.page});
        const ReadResult r = read_tif(args);
        ASSERT_EQ(r.init, 1) << r.message;
        ASSERT_EQ(r.process, 1) << r.message;
        // The reader counts pages from 1 and the model from 0: page 3 becomes index 2, and "no
        // page given" becomes the first page, index 0.
        const Bytes want = expect(f, c.page > 0 ? c.page - 1 : 0, c.win);
        EXPECT_EQ(r.bytes.size(), want.size());
        // Compared as a truth value so that a mismatch does not print thousands of bytes; an RGB
        // page alone has 61 x 43 x 3 = 7869. The size is checked separately above to tell a short
        // read from wrong samples.
        EXPECT_TRUE(r.bytes == want);
        EXPECT_EQ(r.header.dims[0], std::uint32_t(c.win[2] != 0 ? c.win[2] : 61));
        EXPECT_EQ(r.header.dims[1], std::uint32_t(c.win[2] != 0 ? c.win[3] : 43));
    }
}

// The model gets the same switch through its last argument, so both sides leave two palette
// indices in each byte. The four zeros of the window ask for the whole page.
TEST_F(ReadTif, NounpackKeepsFourBitPaletteSamplesPacked) {
    const std::string f = make("p4", "convert $B -type Palette -colors 16 -depth 4 $F");
    const int win[4] = {0, 0, 0, 0};
    const ReadResult r = read_tif(entry("filename:s", {f.c_str()}) + entry("nounpack:", {}));
    ASSERT_EQ(r.init, 1) << r.message;
    EXPECT_EQ(r.header.bitsPerSample[0], 4u);
    EXPECT_TRUE(r.bytes == expect(f, 0, win, true));
}

TEST_F(ReadTif, HeaderFieldsFromTheTags) {
    const std::string rgb = make("rgb", "convert $B -compress None -density 300x150 -units PixelsPerInch $F");
    // The tags set are Orientation (274), DateTime (306), WhitePoint (318) and PageNumber (297).
    // They are patched into a finished file, so the expected fields do not depend on what
    // ImageMagick would write for them.
    ASSERT_EQ(testsupport::run("tiffset -s 274 3 " + rgb + " && tiffset -s 306 '2004:05:06 10:11:12' " + rgb +
                               " && tiffset -s 318 0.3127 0.329 " + rgb + " && tiffset -s 297 5 9 " + rgb),
              0);
    std::string fields;
    ReadResult r = read_tif(entry("filename:s", {rgb.c_str()}), &fields);
    ASSERT_EQ(r.init, 1) << r.message;
    EXPECT_EQ(r.header.photometry, QENG_COLOR_DEVICE_RGB);
    // The aspect is the horizontal resolution over the vertical one: 300 / 150 = 2.
    EXPECT_EQ(r.rest, "resolution=300.000000 aspect=2.000000 ");
    // "page" gives the index from 0 and the number of pages. Orientation 3 gives the RLBT scan
    // direction, the colons of the date turn into blanks, and PageNum is the first of the two
    // PageNumber values. An uncompressed page has no compression field.
    EXPECT_EQ(fields, "page=0 1 scanDir=RLBT units=inch date=2004 05 06 10 11 12 compression=- PageNum=5 icc_profile=- ");

    // A white point stays with grey data, not with RGB; "unknown" in capitals is no date.
    const std::string grey = make("grey", "convert $B -colorspace Gray -compress Zip $F");
    ASSERT_EQ(testsupport::run("tiffset -s 318 0.3457 0.3585 " + grey + " && tiffset -s 306 UNKNOWN " + grey), 0);
    QEngState* st = nullptr;
    // Goes through the init call directly instead of read_tif, because the white point is not
    // among the fields that read_tif collects and has to be looked up while the state is open.
    for (const std::string& f : {rgb, grey}) {
        Words args = entry("filename:s", {f.c_str()});
        args.push_back(QENG_ARGV_END);
        ASSERT_EQ(QEngCallInitByName("readtifop", args.data(), &st), 1) << message_of(st);
        // One check covers both files: a white point must be present exactly when the file is the
        // grey one.
        EXPECT_EQ(field(st, "Photometry", "whitePoint") != "-", f == grey) << f;
        if (f == grey) {
            EXPECT_EQ(field(st, "Origin", "date"), "-");
            EXPECT_EQ(field(st, "Origin", "compression"), "adobe-deflate");
        }
        // Ended within the loop, since the next pass reuses the pointer for its own state.
        EXPECT_EQ(QEngCallEnd(st), 1);
    }
}

TEST_F(ReadTif, PagesProfilesColormapsAndChunks) {
    // The second and third pages are the base picture negated and flipped.
    const std::string pages = make("pages", "convert $B ( $B -negate ) ( $B -flip ) $F");
    std::string fields;
    const int three = 3;
    ReadResult r = read_tif(entry("filename:s", {pages.c_str()}) + entry("page:i", {&three}), &fields);
    ASSERT_EQ(r.init, 1) << r.message;
    // The first eleven characters are enough: index 2 of 3 pages, followed by the start of the
    // next field's name.
    EXPECT_EQ(fields.substr(0, 11), "page=2 3 sc");

    // The embedded profile, in the header and in the "saveicc" file, as exiftool extracts it.
    const std::string icc = make("icc", "convert $B -profile /usr/share/color/icc/sRGB.icc $F");
    const std::string saved = at("saved.icc"), judged = at("judged.icc");
    ASSERT_EQ(testsupport::run("exiftool -b -icc_profile " + icc + " > " + judged), 0);
    const Bytes profile = testsupport::read_file(judged);
    // Guards the comparisons below. If exiftool extracted nothing, an empty profile could equal an
    // empty result.
    ASSERT_GT(profile.size(), 100u);
    Words args = entry("filename:s", {icc.c_str()}) + entry("saveicc:s", {saved.c_str()});
    args.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    ASSERT_EQ(QEngCallInitByName("readtifop", args.data(), &st), 1) << message_of(st);
    int len = 0;
    const unsigned char* data = nullptr;
    ASSERT_EQ(QEHdrGetHeaderData(st->outHeaders[0]->rest, "Photometry", "iccprofile", &data, &len), 1);
    // The pointer leads to data of the header, so the bytes are compared before the state is
    // ended.
    EXPECT_TRUE(Bytes(data, data + len) == profile);
    EXPECT_EQ(field(st, "Origin", "icc_profile"), "true");
    EXPECT_EQ(QEngCallEnd(st), 1);
    // The saved file is read only after the state has ended, so it is examined in its finished
    // form.
    EXPECT_TRUE(testsupport::read_file(saved) == profile);

    // Colormap: the high bytes of the ColorMap entries, as tifffile reads them.
    const std::string pal = make("pal", "convert $B -type Palette -colors 16 -depth 8 $F");
    args = entry("filename:s", {pal.c_str()});
    args.push_back(QENG_ARGV_END);
    ASSERT_EQ(QEngCallInitByName("readtifop", args.data(), &st), 1) << message_of(st);
    // The colormap loaded here is the caller's to release, through its own free function, apart
    // from the state it came from.
    QEngColormap* cm = nullptr;
    ASSERT_EQ(QEngLoadColormap(st->outHeaders[0], &cm), 1);
    std::string ours;
    for (int i = 0; i < 4; ++i) {
        std::int32_t v[3];
        QEngGetColormapValue(cm, i, v);
        ours += std::to_string(v[0]) + "," + std::to_string(v[1]) + "," + std::to_string(v[2]) + " ";
    }
    cm->free(cm);
    EXPECT_EQ(QEngCallEnd(st), 1);
    std::string want;
    // Prints the first four entries in the form built above, including the blank after the last,
    // so the strings can be compared directly. The shift by 8 keeps the high byte of each 16-bit
    // entry.
    ASSERT_EQ(testsupport::run(testsupport::python() + " -c \"import tifffile,sys;m=tifffile.TiffFile(sys.argv[1]).pages[0].colormap>>8;"
                               "print(' '.join('%d,%d,%d' % tuple(m[:,i]) for i in range(4)),end=' ')\" " + pal, &want), 0);
    EXPECT_EQ(ours, want);

    // 100 rows per strip, compressed: whole strips per chunk.
    const std::string tall = make("tall", "convert $B -resize 61x250! $F.t.tif && tiffcp -c lzw -r 100 $F.t.tif $F");
    // Less than one strip is asked for, yet the chunks are expected to grow to the strip: 250 rows
    // in strips of 100 come as 100, 100 and 50.
    const int chunk = 32;
    r = read_tif(entry("filename:s", {tall.c_str()}) + entry("chunksize:i", {&chunk}));
    ASSERT_EQ(r.init, 1) << r.message;
    ASSERT_EQ(r.chunks.size(), 3u);
    EXPECT_EQ(r.chunks[0].lines, 100);
    EXPECT_EQ(r.chunks[1].lines, 100);
    EXPECT_EQ(r.chunks[2].lines, 50);

    // A Group 4 file that says black is zero stays as stored.
    const std::string bz = make("bz", "convert $B -type Bilevel -compress Group4 $F.t.tif && tiffcp -c g4 $F.t.tif $F && tiffset -s 262 1 $F");
    r = read_tif(entry("filename:s", {bz.c_str()}));
    const int whole[4] = {0, 0, 0, 0};
    Bytes want_bz = expect(bz, 0, whole);  // the model leaves photometric 1 as it is
    EXPECT_TRUE(r.bytes == want_bz);

    // Through a descriptor: the caller's stays open.
    const int fd = open(pal.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    r = read_tif(entry("fd:i", {&fd}));
    EXPECT_EQ(r.init, 1) << r.message;
    EXPECT_EQ(r.bytes.size(), 61u * 43u);
    // F_GETFD gives 0 for an open descriptor without the close-on-exec flag and -1 for a closed
    // one. The test opened the descriptor and closes it itself afterwards.
    EXPECT_EQ(fcntl(fd, F_GETFD), 0);
    close(fd);
}

TEST_F(ReadTif, InitErrors) {
    const std::string grey = make("g", "convert $B -colorspace Gray $F");
    // Only the tags say YCbCr with 2 x 2 subsampling; the samples are still plain RGB. That is
    // enough, since the reader must refuse the file at init, before any sample is read.
    const std::string ycc = make("ycc", "convert $B -colorspace Gray $F.g.tif && convert $B $F.t.tif && "
                                 "tiffcp -c none $F.t.tif $F && tiffset -s 262 6 $F && tiffset -s 530 2 2 $F");
    const std::string missing = at("nothing.tif");
    const int five = 5;
    QEngWin win{0, 0, 4, 4};
    QEngFWin fwin{0, 0, 0.5, 0.5};
    // The argument lists hold addresses of the strings, numbers and windows declared above, so
    // these must stay in scope until the loop is done.
    struct Err { const char* what; Words args; const char* message; };
    const Err errs[] = {
        {"no source", {}, "QE-02: QEngReadTifOp: Neither a filename nor a file descriptor was given."},
        {"no file", entry("filename:s", {missing.c_str()}), "QE-05: QEngReadTifOp: Can't open input file."},
        {"page 5", entry("filename:s", {grey.c_str()}) + entry("page:i", {&five}), "QE-05: QEngReadTifOp: Unknown image directory."},
        {"both windows", entry("filename:s", {grey.c_str()}) + entry("window:wi", {&win}) + entry("fwindow:wf", {&fwin}),
         "QE-02: QEngReadTifOp: Can't specify both window and fwindow."},
        {"subsampled ycbcr", entry("filename:s", {ycc.c_str()}), "QE-04: QEngReadTifOp: Subsampled YCbCr (2x2) is not supported."},
    };
    for (const Err& e : errs) {
        SCOPED_TRACE(e.what);
        const ReadResult r = read_tif(e.args);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, e.message);
    }
}

// The file keeps its length but loses its contents, so the failure has to come from the data and
// not from a missing end of file.
TEST_F(ReadTif, ACutFileFailsItsRead) {
    const std::string f = make("cut", "convert $B -compress LZW $F");
    Bytes b = testsupport::read_file(f);
    // ImageMagick writes the strips before the directory: cut into the strip data.
    Bytes cut(b.begin(), b.begin() + 8 + 200);
    // Zeros replace everything from byte 208 on, the directory included where it lies behind the
    // strips.
    cut.resize(b.size(), 0);
    testsupport::write_file(f, cut);
    const ReadResult r = read_tif(entry("filename:s", {f.c_str()}));
    // Refusing the file at init is accepted too. Only if init lets it through must the process
    // step fail.
    if (r.init == 1) {
        EXPECT_EQ(r.process, 0);
    }
}

}  // namespace

namespace {

using namespace iotest;

// JPEG-coded YCbCr comes out as RGB (libtiff converts), or as YCbCr with "rawcolor:" for
// 1 x 1 sampling.
TEST_F(ReadTif, JpegYcbcrIsRgbUnlessRawcolor) {
    // tiffcp makes the JPEG file whose colour conversion is checked by default, and ImageMagick
    // makes the one without subsampling that "rawcolor:" needs.
    const std::string sub = make("j22", "convert $B $F.t.tif && tiffcp -c jpeg $F.t.tif $F");
    const std::string one = make("j11", "convert $B -sampling-factor 1x1 -compress JPEG $F");
    ReadResult r = read_tif(entry("filename:s", {sub.c_str()}));
    ASSERT_EQ(r.init, 1) << r.message;
    EXPECT_EQ(r.header.photometry, QENG_COLOR_DEVICE_RGB);
    std::string info;
    ASSERT_EQ(testsupport::run("tiffinfo " + one, &info), 0);
    // Whether the file really holds YCbCr is up to the tool that wrote it, so tiffinfo is asked
    // first. If it does not, the raw colour part has nothing to show and is left out.
    if (info.find("YCbCr") != std::string::npos) {
        r = read_tif(entry("filename:s", {one.c_str()}) + entry("rawcolor:", {}));
        ASSERT_EQ(r.init, 1) << r.message;
        EXPECT_EQ(r.header.photometry, QENG_COLOR_YCBCR);
        // With 1 x 1 sampling each pixel has all three samples, so the size is the same as for
        // RGB.
        EXPECT_EQ(r.bytes.size(), 61u * 43u * 3u);
    }
}

}  // namespace
