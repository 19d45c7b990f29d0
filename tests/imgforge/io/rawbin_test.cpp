// readraw, readbin and writebin against the NumPy judge: binary files and directories of
// separations it writes read as it wrote them (1004 bytes of 200-pixel records: 4 lines;
// the RGB, CMYK and grey sets), writebin's files decoded by it ("sep:i" 2: the green
// lines), readraw's layouts from arguments (100 x 10: rgbLinear, 300 bytes a line; 1-bit
// pixels: 13 bytes; "chunksizes:" 4 2: 4, 2, 2, 2) and over internal headers written by
// tests/support/intfile.py with "mod:"; the refusals; every allocation failing in turn.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "io_runner.h"
#include "optest.h"
#include "qeng_color.h"
#include "qeng_layout.h"
#include "writer_runner.h"

namespace {

using iotest::Bytes;
using iotest::Words;
using iotest::entry;
using iotest::operator+;

// The command that run_judge and unbin extend with a space and their arguments.
std::string judge() { return iotest::judge_script("rawbin_judge.py"); }

// Tests share no files: gtest builds a new fixture, and so a new dir_, for each test, and names
// such as "raw" can be used again elsewhere.
class RawBin : public optest::EngineTest {
protected:
    std::string at(const std::string& name) const { return (dir_ / name).string(); }
    // A judge that fails is reported with its output but does not stop the test, so a file it did
    // not write can show up again as a mismatch further down.
    void run_judge(const std::string& args) const {
        std::string log;
        EXPECT_EQ(testsupport::run(judge() + " " + args, &log), 0) << log;
    }
    // The judge's decoding of a binary file: its lines, and "L LINES".
    Bytes unbin(const std::string& file, std::string& shape) const {
        // The judge's output does two jobs here: it is the failure message, and when the run
        // succeeds it is the shape, compared as text once its trailing newlines are gone. The
        // decoded lines come back in a side file instead.
        EXPECT_EQ(testsupport::run(judge() + " unbin " + file, &shape), 0) << shape;
        while (!shape.empty() && shape.back() == '\n') shape.pop_back();
        return testsupport::read_file(file + ".lines");
    }
    testsupport::TempDir dir_;
};

TEST_F(RawBin, ReadbinFilesAndDirectories) {
    // A record is a two-byte length followed by the pixels, so 4 lines take 4 * 202 = 808 bytes.
    // The last argument adds 196 bytes, too few for a fifth record, which readbin must leave out
    // of the line count.
    run_judge("bin " + at("one.bin") + " 200 4 196");
    // Checking the size pins the arithmetic above: 808 + 196 = 1004. Without it a judge that wrote
    // no tail would let the test pass without trying the incomplete record.
    ASSERT_EQ(std::filesystem::file_size(at("one.bin")), 1004u);
    const auto one = iotest::read_all("readbin", entry("read:s", {at("one.bin").c_str()}));
    ASSERT_EQ(one.process, 1) << one.message;
    EXPECT_EQ(one.header.dims[0], 200u);
    EXPECT_EQ(one.header.dims[1], 4u);
    EXPECT_EQ(one.header.photometry, QENG_COLOR_GRAY_LINEAR);
    EXPECT_EQ(one.bytes, testsupport::read_file(at("one.bin.expect")));
    // 23 lines with nothing after them, to see how readbin divides a longer file into chunks.
    run_judge("bin " + at("long.bin") + " 31 23 0");
    const auto chunks = iotest::read_all("readbin", entry("read:s", {at("long.bin").c_str()}));
    EXPECT_EQ(chunks.bytes, testsupport::read_file(at("long.bin.expect")));
    ASSERT_EQ(chunks.chunks.size(), 3u);  // 10, 10 and 3 lines
    EXPECT_EQ(chunks.chunks[2].lines, 3);

    // Where names and reads differ, the directory holds a file that readbin has to pass over.
    struct Case {
        const char* what;
        const char* names;   // files the judge writes
        const char* reads;   // the set readbin takes, in part order
        int photometry;
    };
    const Case cases[] = {
        {"RGB beside a k file", "r.bin,g.bin,b.bin,k.bin", "r.bin,g.bin,b.bin", QENG_COLOR_RGB_LINEAR},
        {"CMYK", "c.bin,m.bin,y.bin,k.bin", "c.bin,m.bin,y.bin,k.bin", QENG_COLOR_CMYK_LINEAR},
        {"grey", "k.bin", "k.bin", QENG_COLOR_GRAY_LINEAR},
    };
    // Numbers the directories, so that each case starts in an empty one: a c.bin or k.bin left by
    // an earlier set could change which set readbin finds.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string d = at("set" + std::to_string(n++));
        // Writes the set to be read, 13 lines of 7 pixels in each file, along with the "expect"
        // file compared below.
        run_judge(std::string("bindir ") + d + " " + c.reads + " 7 13");
        // The files outside the set read (k.bin beside RGB) hold other lines.
        if (std::string(c.names) != c.reads) run_judge("bin " + d + "/k.bin 7 13 0");
        // A directory goes in under the same "read:s" keyword as a single file; readbin tells the
        // two apart itself.
        const auto r = iotest::read_all("readbin", entry("read:s", {d.c_str()}));
        ASSERT_EQ(r.process, 1) << r.message;
        EXPECT_EQ(r.header.photometry, c.photometry);
        EXPECT_EQ(r.header.interleave, QENG_INTERLEAVE_SCANLINE);
        EXPECT_EQ(r.bytes, testsupport::read_file(d + "/expect"));
    }
}

TEST_F(RawBin, WritebinJudgedByNumPy) {
    wtest::Raster rgb(8, 3, 11, 6, QENG_COLOR_RGB_LINEAR, true);
    auto part_lines = [&](const wtest::Raster& r, unsigned part, unsigned parts) {
        Bytes out;
        const unsigned w = r.h.dims[0];
        for (unsigned y = 0; y < r.h.dims[1]; ++y) out.insert(out.end(), r.data.begin() + (y * parts + part) * w, r.data.begin() + (y * parts + part + 1) * w);
        return out;
    };
    // "sep:i" counts from 1 while part_lines counts from 0, so separation 2 is compared with part
    // 1.
    int two = 2;
    const std::string green = at("green.bin");
    const auto w = wtest::write("writebin", entry("write:s", {green.c_str()}) + entry("sep:i", {&two}), rgb, 4);
    ASSERT_EQ(w.process, 1) << w.message;
    EXPECT_EQ(w.end, 1);
    std::string shape;
    EXPECT_EQ(unbin(green, shape), part_lines(rgb, 1, 3));
    EXPECT_EQ(shape, "11 6");

    // With three parts and no "sep:i" the name is taken as a directory, which receives one file
    // for each separation.
    const std::string folder = at("rgbdir");
    ASSERT_EQ(wtest::write("writebin", entry("write:s", {folder.c_str()}), rgb).process, 1);
    const char* names[] = {"r.bin", "g.bin", "b.bin"};
    for (unsigned p = 0; p < 3; ++p) EXPECT_EQ(unbin(folder + "/" + names[p], shape), part_lines(rgb, p, 3)) << names[p];
    // Reading the directory back must give the raster byte for byte, which ties writebin's file
    // names to the ones readbin looks for.
    const auto back = iotest::read_all("readbin", entry("read:s", {folder.c_str()}));
    EXPECT_EQ(back.bytes, rgb.data);

    // The CMYK set is checked only by reading it back, so this part relies on readbin, which
    // ReadbinFilesAndDirectories compares with the judge's own files.
    wtest::Raster cmyk(8, 4, 5, 3, QENG_COLOR_CMYK_LINEAR, true);
    const std::string cm = at("cmyk");
    ASSERT_EQ(wtest::write("writebin", entry("write:s", {cm.c_str()}), cmyk).process, 1);
    EXPECT_EQ(iotest::read_all("readbin", entry("read:s", {cm.c_str()})).bytes, cmyk.data);
    // A single part goes to a plain file under the given name, not to a directory, and its lines
    // are the raster's data as it stands.
    wtest::Raster grey(8, 1, 9, 4, QENG_COLOR_GRAY_LINEAR);
    const std::string g = at("grey.bin");
    ASSERT_EQ(wtest::write("writebin", entry("write:s", {g.c_str()}), grey).process, 1);
    EXPECT_EQ(unbin(g, shape), grey.data);
}

TEST_F(RawBin, WritebinRefusals) {
    const std::string f = at("x.bin");
    int zero = 0, four = 4;
    // One raster and the arguments that go with it. more is appended to the "write:s" entry, and
    // message must match in full.
    struct Case {
        const char* what;
        unsigned bits, parts, masks, width;
        int photometry;
        bool planar;
        Words more;
        const char* message;
    };
    const Case cases[] = {
        {"width past 16 bits", 8, 1, 0, 70000, QENG_COLOR_GRAY_LINEAR, true, {},
         "QE-04: QEngWriteBin: Lines of 70000 pixels do not fit a record (65535 at most)."},
        {"sep 0", 8, 3, 0, 5, QENG_COLOR_RGB_LINEAR, true, entry("sep:i", {&zero}), "QE-02: QEngWriteBin: Separation 0 is not one of the image's 3."},
        {"sep 4 of 3", 8, 3, 0, 5, QENG_COLOR_RGB_LINEAR, true, entry("sep:i", {&four}), "QE-02: QEngWriteBin: Separation 4 is not one of the image's 3."},
        {"two RGB parts", 8, 2, 0, 5, QENG_COLOR_RGB_LINEAR, true, {}, "QE-04: QEngWriteBin: 2 parts do not match the 3 files of the color space."},
        {"Lab", 8, 3, 0, 5, QENG_COLOR_CIELAB, true, {}, "QE-04: QEngWriteBin: Unsupported input image color space."},
        {"a mask", 8, 1, 1, 5, QENG_COLOR_GRAY_LINEAR, true, {}, "QE-04: QEngWriteBin: Mask channels are not supported."},
        {"pixel interleave", 8, 3, 0, 5, QENG_COLOR_RGB_LINEAR, false, {}, "QE-04: QEngWriteBin: Input image must be scanline interleaved."},
        {"16 bits", 16, 1, 0, 5, QENG_COLOR_GRAY_LINEAR, true, {}, "QE-04: QEngWriteBin: Requires an 8 bit input image."},
    };
    // Each of these must be refused by init, before any line is fed, which is why only init and
    // the message are checked.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wtest::Raster r(c.bits, c.parts, c.width, 2, c.photometry, c.planar, c.masks);
        const auto w = wtest::write("writebin", entry("write:s", {f.c_str()}) + c.more, r);
        EXPECT_EQ(w.init, -1);
        EXPECT_EQ(w.message, c.message);
    }
    wtest::Raster ok(8, 1, 5, 2, QENG_COLOR_GRAY_LINEAR);
    // On Linux /dev/full can be opened but every write to it fails for lack of space, so the error
    // comes up while the image is processed and process is 0.
    const auto full = wtest::write("writebin", entry("write:s", {"/dev/full"}), ok);
    EXPECT_EQ(full.process, 0);
    EXPECT_EQ(full.message, "QE-08: QEngWriteBin:  Error writing the output stream.");
    // wtest::write passes a raster along, so the case without input headers calls the engine
    // directly. The argument list then has to be closed by hand with QENG_ARGV_END.
    Words none = entry("write:s", {f.c_str()});
    none.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    EXPECT_EQ(QEngCallInitByName("writebin", none.data(), &st), -1);
    // The message is read from the state, so this has to come before QEngCallEnd, which is called
    // even though init failed.
    EXPECT_EQ(iotest::message_of(st), "QE-120: QEngWriteBin:  Requires input headers.");
    QEngCallEnd(st);
}

TEST_F(RawBin, ReadbinRefusals) {
    // The first two bytes are the record length, here 0. Such a record would never move the reader
    // forward, so it is refused by name.
    testsupport::write_file(dir_ / "zero.bin", Bytes{0, 0, 1, 2});
    EXPECT_EQ(iotest::read_all("readbin", entry("read:s", {at("zero.bin").c_str()})).message,
              "QE-04: The binary file " + at("zero.bin") + " has records of length 0.");
    // The length is stored low byte first: 9, 0 announces 9 pixels, but only 2 bytes follow.
    testsupport::write_file(dir_ / "short.bin", Bytes{9, 0, 1, 2});
    EXPECT_EQ(iotest::read_all("readbin", entry("read:s", {at("short.bin").c_str()})).message, "QE-04: The binary file holds no whole record.");
    // The directory exists but has no separation in it, which gives a different message from the
    // missing path below.
    std::filesystem::create_directory(dir_ / "empty");
    EXPECT_EQ(iotest::read_all("readbin", entry("read:s", {at("empty").c_str()})).message, "QE-05: Unable to open a separation file(1)");
    EXPECT_EQ(iotest::read_all("readbin", entry("read:s", {at("nothing").c_str()})).message, "QE-05: Error opening input file");
    // Leaving out "read:s" altogether ends in the same message as a file that does not exist.
    EXPECT_EQ(iotest::read_all("readbin", {}).message, "QE-05: Error opening input file");
    // The order matters: bindir writes a matching set of 7-pixel records first, then g.bin is
    // replaced by one with 8-pixel records.
    run_judge("bindir " + at("odd") + " r.bin,g.bin,b.bin 7 3");
    run_judge("bin " + at("odd") + "/g.bin 8 3 0");
    EXPECT_EQ(iotest::read_all("readbin", entry("read:s", {at("odd").c_str()})).message,
              "QE-04: The separation files have records of 7 and 8 bytes.");
    // A separation file shorter than the first: its missing lines fail the chunk.
    run_judge("bindir " + at("cut") + " c.bin,m.bin,y.bin,k.bin 7 3");
    // The record length still matches, so the comparison of lengths has nothing to object to;
    // y.bin just ends after 2 of the 3 lines.
    run_judge("bin " + at("cut") + "/y.bin 7 2 0");
    const auto cut = iotest::read_all("readbin", entry("read:s", {at("cut").c_str()}));
    EXPECT_EQ(cut.process, 0);
    EXPECT_EQ(cut.message, "QE-04: Expected more input than was received");
}

TEST_F(RawBin, ReadrawLayouts) {
    // The k / 7 term keeps the pattern from repeating every 256 bytes: byte 256 is 36 where k * 13
    // alone would give 0 again, as at byte 0. A read from the wrong offset therefore shows. The
    // 4000 bytes are more than any layout below takes.
    Bytes data(4000);
    for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<unsigned char>(k * 13 + k / 7);
    testsupport::write_file(dir_ / "raw", data);
    const std::string raw = at("raw");
    int pixels = 100, lines = 10, one = 1;
    // Only the size is given, so this pins the defaults: three 8-bit parts, scanline interleaved,
    // one line a chunk. 10 lines of 300 bytes use the first 3000 bytes of the file.
    const auto rgb = iotest::read_all("readraw", entry("filename:s", {raw.c_str()}) + entry("pixels:i", {&pixels}) + entry("scanlines:i", {&lines}));
    ASSERT_EQ(rgb.process, 1) << rgb.message;
    EXPECT_EQ(rgb.header.photometry, QENG_COLOR_RGB_LINEAR);
    EXPECT_EQ(rgb.header.imageParts, 3u);
    EXPECT_EQ(rgb.header.interleave, QENG_INTERLEAVE_SCANLINE);
    EXPECT_EQ(rgb.header.bytesPerLine[0] + rgb.header.bytesPerLine[1] + rgb.header.bytesPerLine[2], 300u);
    EXPECT_EQ(rgb.chunks.size(), 10u);
    EXPECT_EQ(rgb.bytes, Bytes(data.begin(), data.begin() + 3000));

    const char* p = "p";
    // One part of 1 bit: 100 pixels need 12.5 bytes, rounded up to 13 a line, so 10 lines take 130
    // bytes.
    const auto bits = iotest::read_all("readraw", entry("filename:s", {raw.c_str()}) + entry("pixels:i", {&pixels}) + entry("scanlines:i", {&lines}) +
                                                      entry("imageparts:i", {&one}) + entry("interleave:s", {p}) + entry("bits:#i", {&one}));
    ASSERT_EQ(bits.process, 1) << bits.message;
    EXPECT_EQ(bits.header.bytesPerLine[0], 13u);
    EXPECT_EQ(bits.header.photometry, QENG_COLOR_GRAY_LINEAR);
    EXPECT_EQ(bits.header.interleave, QENG_INTERLEAVE_PIXEL);
    EXPECT_EQ(bits.bytes, Bytes(data.begin(), data.begin() + 130));

    // The parts get line lengths of their own, 100 and 120 bytes, though both have 100 pixels; a
    // line of the image is then 220 bytes.
    int four = 4, two = 2, two_parts = 2, skip = 7, hundred = 100, wide = 120;
    const auto sized = iotest::read_all("readraw", entry("filename:s", {raw.c_str()}) + entry("pixels:i", {&pixels}) + entry("scanlines:i", {&lines}) +
                                                       entry("chunksizes:#i", {&four, &two}) + entry("skipbytes:i", {&skip}) +
                                                       entry("imageparts:i", {&two_parts}) + entry("bytes:#i", {&hundred, &wide}));
    ASSERT_EQ(sized.process, 1) << sized.message;
    ASSERT_EQ(sized.chunks.size(), 4u);
    // The last chunk size given repeats until the lines run out: 4 + 2 + 2 + 2 = 10.
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(sized.chunks[k].lines, k == 0 ? 4 : 2);
    EXPECT_EQ(sized.header.bytesPerLine[1], 120u);
    EXPECT_EQ(sized.header.photometry, 0);  // two parts name no colour space
    // After the 7 skipped bytes come 10 * 220 = 2200 bytes. The 20 extra bytes in each line of the
    // second part are delivered too, not trimmed to the pixel count.
    EXPECT_EQ(sized.bytes, Bytes(data.begin() + 7, data.begin() + 7 + 2200));
}

TEST_F(RawBin, ReadrawOverInternalHeaders) {
    for (const char* kind : {"pixel", "planar"}) {
        SCOPED_TRACE(kind);
        const std::string file = at(std::string(kind) + ".int");
        // Writes both the file with its internal header and the ".expect" file with the image
        // bytes alone.
        run_judge("mod " + file + " " + kind);
        const Bytes expect = testsupport::read_file(file + ".expect");
        // No pixels or scanlines are given, although readraw refuses to run without them
        // otherwise: with "mod:" they come from the header.
        const auto r = iotest::read_all("readraw", entry("filename:s", {file.c_str()}) + entry("mod:", {}));
        ASSERT_EQ(r.init, 1) << r.message;
        ASSERT_EQ(r.process, 1) << r.message;
        EXPECT_EQ(r.bytes, expect);
        // The judge's file vouches only for the image bytes, so the header fields are compared
        // with what readint makes of the same file.
        const auto w = iotest::read_all("readint", entry("filename:s", {file.c_str()}));
        EXPECT_EQ(r.header.imageParts, w.header.imageParts);
        EXPECT_EQ(r.header.maskParts, w.header.maskParts);
        EXPECT_EQ(r.header.interleave, w.header.interleave);
        EXPECT_EQ(r.header.photometry, w.header.photometry);
        // The arguments override the header: fewer lines, more of them a chunk.
        int lines = 4, chunk = 3;
        const auto o = iotest::read_all("readraw", entry("filename:s", {file.c_str()}) + entry("mod:", {}) + entry("scanlines:i", {&lines}) +
                                                       entry("linesin:i", {&chunk}));
        ASSERT_EQ(o.init, 1) << o.message;
        ASSERT_EQ(o.process, 1) << o.message;
        // Bytes in one line of the image with all its parts, found from the whole image so that it
        // fits both kinds.
        const std::size_t line = expect.size() / r.header.dims[1];
        // The lines kept are the first four, so "scanlines:i" shortens the image from its end.
        EXPECT_EQ(o.bytes, Bytes(expect.begin(), expect.begin() + long(4 * line)));
        // Four lines at three a chunk: the first chunk is full, and one line is left.
        EXPECT_EQ(o.chunks.front().lines, 3);
    }
}

TEST_F(RawBin, ReadrawRefusals) {
    // 50 bytes hold one line of 10 RGB pixels (30 bytes) but not a second, which the case of more
    // lines than data relies on.
    testsupport::write_file(dir_ / "raw", Bytes(50, 7));
    const std::string raw = at("raw");
    // small is one byte short: 10 pixels of 24 bits need 30 bytes.
    int pixels = 10, lines = 10, zero = 0, minus = -1, one = 1, small = 29;
    const char* p = "p";
    // The entries are given addresses, so the string and the integers are named locals that live
    // until the loop below has run.
    const Words base = entry("filename:s", {raw.c_str()}) + entry("pixels:i", {&pixels}) + entry("scanlines:i", {&lines});
    // init is part of the case because one of them, too little data, passes init and fails only
    // while reading.
    struct Case {
        const char* what;
        Words args;
        int init;
        const char* message;
    };
    // The last case leaves out scanlines as well as naming a missing file, yet expects the open
    // error: the file has to be opened before the missing value is reported.
    const Case cases[] = {
        {"no pixels", entry("filename:s", {raw.c_str()}) + entry("scanlines:i", {&lines}), -1, "QE-02: readraw needs a value for pixels"},
        {"no scanlines", entry("filename:s", {raw.c_str()}) + entry("pixels:i", {&pixels}), -1, "QE-02: readraw needs a value for scanlines"},
        {"linesin and chunksizes", base + entry("linesin:i", {&one}) + entry("chunksizes:#i", {&one}), -1,
         "QE-02: QEngReadRaw: Please specify only linesin OR chunksizes."},
        {"chunk size 0", base + entry("chunksizes:#i", {&one, &zero}), -1, "QE-02: QEngReadRaw: Chunk sizes must be 1 or more (0 given)."},
        {"linesin 0", base + entry("linesin:i", {&zero}), -1, "QE-02: QEngReadRaw: linesin must be 1 or more (0 given)."},
        {"negative skip", base + entry("skipbytes:i", {&minus}), -1, "QE-02: QEngReadRaw: skipbytes must not be negative (-1)."},
        {"bytes below the pixels", base + entry("interleave:s", {p}) + entry("bytes:#i", {&small}), -1, "QE-02: 29 bytes per scanline cannot hold 10 pixels of 24 bits."},
        {"more lines than data", base, 1, "QE-04: Expected more input than was received"},
        {"no internal header", entry("filename:s", {raw.c_str()}) + entry("mod:", {}), -1, "QE-04: Unable to read the internal header"},
        {"no file", entry("filename:s", {"/nonexistent/raw"}) + entry("pixels:i", {&pixels}), -1, "QE-05: Error opening input file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = iotest::read_all("readraw", c.args);
        EXPECT_EQ(r.init, c.init);
        EXPECT_EQ(r.message, c.message);
    }
}

// Fed whole, by 1, 7 and an odd count of lines, writebin writes the same records.
TEST_F(RawBin, EveryFeedWritesTheSameFiles) {
    // 17 lines do not divide by 7, so that feed ends in a short one: 7, 7, 3.
    wtest::Raster r(8, 4, 9, 17, QENG_COLOR_CMYK_LINEAR, true);
    const std::string folder = at("feeds");
    // Every run writes to the same folder, so writebin also has to replace the files of the run
    // before. The check ignores the outcome it is handed and judges the files as readbin sees
    // them.
    optest::expect_feeds(optest::Op("writebin", optest::Args().text("write:s", folder)), {optest::Input{r.get(), r.data}},
                         [&](const optest::Outcome&) {
                             EXPECT_EQ(iotest::read_all("readbin", entry("read:s", {folder.c_str()})).bytes, r.data);
                         });
}

TEST_F(RawBin, AllocationFailures) {
    run_judge("mod " + at("walk.int") + " planar");
    // QEHdrRead_Header gives the same result for a header that memory ran out reading and a
    // malformed one, so those runs can only say the header could not be read.
    const optest::KnownFaults header_read{{"QE-04: Unable to read the internal header"}};
    // header_read lists the one message accepted although it does not speak of memory; the walks
    // over readbin and writebin below are given no such exception.
    const optest::Walk raw =
        optest::walk_allocations(optest::Op("readraw", optest::Args().text("filename:s", at("walk.int")).flag("mod:")), {}, 0, header_read);
    EXPECT_TRUE(raw.completed);
    // Without this a walk in which no allocation was made to fail would pass while testing
    // nothing.
    EXPECT_GT(raw.failed, 0);
    run_judge("bindir " + at("walkdir") + " r.bin,g.bin,b.bin 7 13");
    const optest::Walk rb = optest::walk_allocations(optest::Op("readbin", optest::Args().text("read:s", at("walkdir"))), {}, 0);
    EXPECT_TRUE(rb.completed);
    EXPECT_GT(rb.failed, 0);
    wtest::Raster r(8, 3, 9, 12, QENG_COLOR_RGB_LINEAR, true);
    // writebin needs a raster as input, unlike the two readers above, whose input lists are empty.
    const optest::Walk wb = optest::walk_allocations(optest::Op("writebin", optest::Args().text("write:s", at("walkout"))),
                                                     {optest::Input{r.get(), r.data}}, 5);
    EXPECT_TRUE(wb.completed);
    EXPECT_GT(wb.failed, 0);
}

}  // namespace
