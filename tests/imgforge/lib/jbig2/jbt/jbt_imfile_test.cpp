// Image files of the JBIG2 library judged by netpbm and ImageMagick (P4, P5, P6 written by
// us and read from their tools), the "Q" forms by Python's big-endian struct, raw rows,
// comments, hostile headers, and point lists.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "jbt_image.h"
#include "jbt_test_support.h"
#include "lib/jbig2/jbt/libimage/image_internal.h"
#include "optest.h"
#include "testsupport.h"

namespace {

using imgforge::jbt::packed_row;
using imgforge::jbt::row_of_index;
using jbttest::StateFixture;

// Loads an image from bytes in memory.
int load_bytes(JbtState* st, uint32_t type, const std::string& bytes, JbtImage** out) {
    // fmemopen reads straight from the string's buffer, which must outlive the stream; the cast is
    // needed because it takes a non-const pointer. The explicit size lets zero bytes inside the
    // data through.
    FILE* f = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
    int r = JbtImage_pLoadF(st, type, f, out);
    std::fclose(f);
    return r;
}

std::string saved(JbtImage* im) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    EXPECT_EQ(JbtImage_pSaveF(im, f), 0);
    // Closing comes before buf and len are used, because open_memstream settles them only on a
    // flush or close. The buffer then belongs to the caller and is released with free.
    std::fclose(f);
    // The length is given because pixel data can hold zero bytes, at which a plain C string would
    // stop.
    std::string s(buf, len);
    std::free(buf);
    return s;
}

std::string tool_output(const std::string& cmd) {
    std::string out;
    // A failing command marks the test as failed but does not stop it, and the caller still gets
    // whatever was printed.
    EXPECT_EQ(testsupport::run(cmd, &out), 0) << cmd;
    return out;
}

TEST(JbtImageFiles, ToolFilesReadAndWrittenBack) {
    for (const char* tool : {"pamfile", "compare", "convert", "pbmmake"}) IMGF_REQUIRE_JUDGE(tool);
    testsupport::TempDir dir;
    StateFixture fx;
    // Width 45 leaves 3 padding bits in the sixth byte of a row, while 64 fills two words exactly.
    // Bitmaps are loaded both as bytes, type 5, and as packed words, type 100.
    const struct {
        const char* name;
        const char* make;  // ImageMagick writes the source
        uint32_t type;
        const char* pam;   // what pamfile says of our file
    } cases[] = {
        {"bits.pbm", "-size 45x13 xc: +noise Random -threshold 50% -set comment \"two words\"", 5,
         "PBM raw, 45 by 13"},
        {"packed.pbm", "-size 64x9 xc: +noise Random -threshold 40%", 100, "PBM raw, 64 by 9"},
        {"grey.pgm", "-size 41x17 xc: +noise Random -colorspace gray -depth 8 -set comment \"scan"
                     " of a page\"",
         1, "PGM raw, 41 by 17  maxval 255"},
        {"colour.ppm", "-size 23x11 xc: +noise Random -depth 8", 3, "PPM raw, 23 by 11  maxval 255"},
    };
    // Each source is loaded and saved again, then judged twice: pamfile confirms the header of our
    // file, and compare confirms that its pixels equal the source.
    for (const auto& c : cases) {
        std::string src = (dir / (std::string("src_") + c.name)).string();
        std::string ours = (dir / c.name).string();
        ASSERT_EQ(testsupport::run(std::string("convert ") + c.make + " " + src), 0) << c.name;
        JbtImage* im = nullptr;
        ASSERT_EQ(JbtImage_load(fx.st, c.type, src.c_str(), &im), 0) << c.name;
        EXPECT_EQ(im->h.type, c.type);
        ASSERT_EQ(JbtImage_save(im, ours.c_str()), 0);
        EXPECT_NE(tool_output("pamfile " + ours).find(c.pam), std::string::npos) << c.name;
        std::string ae;
        // compare prints its count of differing pixels on standard error, hence the redirection.
        // The exit status is not looked at; the printed count decides.
        testsupport::run("compare -metric AE " + src + " " + ours + " null: 2>&1", &ae);
        EXPECT_EQ(ae, "0") << c.name;
        JbtImage_free(im);
    }
    // ImageMagick's comments arrive as the image's comment, written back as comment lines.
    JbtImage* im = nullptr;
    ASSERT_EQ(JbtImage_load(fx.st, 1, (dir / "src_grey.pgm").c_str(), &im), 0);
    // The comment is stored without its hash sign and with a newline at the end of the line.
    EXPECT_STREQ(im->h.comment, "scan of a page\n");
    // 19 characters are the magic line, 3, and the comment line, 1 + 14 + 1.
    EXPECT_EQ(saved(im).substr(0, 19), "P5\n#scan of a page\n");
    JbtImage_free(im);
    ASSERT_EQ(JbtImage_load(fx.st, 5, (dir / "src_bits.pbm").c_str(), &im), 0);
    EXPECT_STREQ(im->h.comment, "two words\n");
    JbtImage_free(im);

    // pbmmake's checkerboard, raw and plain, as bytes and packed.
    for (uint32_t type : {5u, 100u}) {
        // Without the pipe the file has the raw form, with it the same picture as text digits, so
        // both readers must give the same pixels.
        for (const char* form : {"", " | pnmtoplainpnm"}) {
            std::string file = tool_output(std::string("pbmmake -gray 37 5") + form);
            ASSERT_EQ(load_bytes(fx.st, type, file, &im), 0) << form;
            ASSERT_EQ(im->h.width, 37);
            for (int y = 0; y < 5; ++y)
                for (int x = 0; x < 37; ++x) {
                    int v = type == 5 ? row_of_index(im, y)[x]
                                      : (packed_row(im, y)[x / 32] >> (31 - x % 32)) & 1;
                    // The board starts with 0 at the top left, and a pixel is set where x + y is
                    // odd.
                    ASSERT_EQ(v, (x + y) % 2) << type << form << " at " << x << "," << y;
                }
            if (type == 100) {
                // 37 pixels use the top 5 bits of the second word; the mask covers the other 27,
                // which must be clear.
                EXPECT_EQ(packed_row(im, 0)[1] & 0x07FFFFFFu, 0u);  // past the width
            }
            JbtImage_free(im);
        }
    }
}

TEST(JbtImageFiles, GreyLevelsRescaled) {
    IMGF_REQUIRE_JUDGE("pgmramp");
    IMGF_REQUIRE_JUDGE("pnmdepth");
    StateFixture fx;
    std::string file = tool_output("pgmramp -lr 16 2 | pnmdepth 15");
    // The same picture as text supplies the original levels, so the expected values come from the
    // tool and not from our reader.
    std::istringstream plain(tool_output("pgmramp -lr 16 2 | pnmdepth 15 | pnmtoplainpnm"));
    std::string magic;
    int w, h, maxval;
    plain >> magic >> w >> h >> maxval;
    ASSERT_EQ(maxval, 15);
    JbtImage* im = nullptr;
    ASSERT_EQ(load_bytes(fx.st, 1, file, &im), 0);
    // This stays false if level 8 does not turn up in the ramp, so the last check also proves that
    // a middle level was tested.
    bool saw_eight = false;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int v;
            plain >> v;
            // The step is exactly 255 / 15 = 17, so no rounding is involved: level 8 becomes 136
            // and level 15 becomes 255.
            ASSERT_EQ(row_of_index(im, y)[x], v * 255 / 15) << x;
            if (v == 8) saw_eight = row_of_index(im, y)[x] == 136;
        }
    EXPECT_TRUE(saw_eight);
    JbtImage_free(im);
    // The same through the plain form's reader, and promoted to integers on the way.
    ASSERT_EQ(load_bytes(fx.st, 6, tool_output("pgmramp -lr 16 2 | pnmdepth 15 | pnmtoplainpnm"), &im), 0);
    EXPECT_EQ(im->h.type, 6);
    // Column 15 is the end of the ramp, level 15. It must arrive as 255, so rescaling applies to
    // an integer image as well.
    EXPECT_EQ(reinterpret_cast<int32_t*>(row_of_index(im, 1))[15], 255);
    JbtImage_free(im);
}

TEST(JbtImageFiles, QFormsAgainstPythonStruct) {
    testsupport::TempDir dir;
    StateFixture fx;
    // The values show up mistakes in width and byte order: 258 is the bytes 1, 2 and would read as
    // 513 if swapped, and 4294967296.5 needs a double. Type 9 lists nine numbers because a pixel
    // has three.
    const struct {
        uint32_t type;
        const char* magic;
        std::vector<double> values;  // 3 x 1 pixels
    } cases[] = {
        {2, "Q1", {1.5, -0.25, 3e7}},
        {4, "Q2", {1.0 / 3, -1e300, 4294967296.5}},
        {6, "Q3", {1, -1, -2147483648.0}},
        {8, "Q4", {-32768, 32767, 258}},
        {9, "Q5", {0.5, 1, 2, -3, 4.25, 5, 6, 7, 8}},
    };
    std::vector<optest::Case> asked;
    for (const auto& c : cases) {
        JbtImage* im = nullptr;
        ASSERT_EQ(JbtImage_new(fx.st, c.type, 3, 1, &im), 0);
        // The image has a single row, so indexing from here reaches all its elements, nine floats
        // in the type 9 case.
        unsigned char* p = row_of_index(im, 0);
        for (size_t i = 0; i < c.values.size(); ++i) {
            double v = c.values[i];
            switch (c.type) {
                case 2: case 9: reinterpret_cast<float*>(p)[i] = static_cast<float>(v); break;
                case 4: reinterpret_cast<double*>(p)[i] = v; break;
                case 6: reinterpret_cast<int32_t*>(p)[i] = static_cast<int32_t>(v); break;
                case 8: reinterpret_cast<int16_t*>(p)[i] = static_cast<int16_t>(v); break;
            }
        }
        std::string path = (dir / (std::string(c.magic) + ".q")).string();
        ASSERT_EQ(JbtImage_save(im, path.c_str()), 0);
        JbtImage_free(im);
        optest::Case q;
        q.set("name", c.magic);
        q.set("magic", c.magic);
        q.set("width", 3L);
        q.set("height", 1L);
        std::string values;
        char num[64];
        for (double v : c.values) {
            // 17 significant digits are enough for a double to survive the trip through text
            // unchanged, which the exact comparisons below depend on.
            std::snprintf(num, sizeof num, "%.17g", v);
            values += (values.empty() ? "" : ",") +
                      ((c.type == 6 || c.type == 8) ? std::to_string(static_cast<long>(v)) : std::string(num));
        }
        q.set("values", values);
        // The model gets our file along with the values. It answers with what it read from the
        // file and with a file of its own, \"made\", which is loaded further down.
        q.put("file", testsupport::read_file(path));
        asked.push_back(std::move(q));
    }
    const std::vector<optest::Case> model = optest::model_answers("tests/imgforge/lib/jbig2/jbt/jbt_qfile_model.py", asked);
    ASSERT_EQ(model.size(), asked.size());
    for (size_t k = 0; k < model.size(); ++k) {
        const auto& c = cases[k];
        const optest::Case& m = model[k];
        ASSERT_FALSE(m.has("error")) << c.magic << ": " << m.at("error");
        EXPECT_EQ(m.at("read_magic"), c.magic);
        EXPECT_EQ(m.number("read_width"), 3);
        EXPECT_EQ(m.number("read_height"), 1);
        const std::vector<std::string> read = m.list("read_values");
        ASSERT_EQ(read.size(), c.values.size()) << c.magic;
        for (size_t i = 0; i < read.size(); ++i) {
            double got;
            std::istringstream(read[i]) >> got;
            const double v = c.values[i];
            // Floats were rounded when stored, so the expected value is rounded the same way
            // before the exact comparison.
            double want = (c.type == 2 || c.type == 9) ? static_cast<float>(v) : v;
            EXPECT_EQ(got, want) << c.magic;
        }
    }
    // Files written by the struct model read back to the same values.
    for (size_t k = 0; k < model.size(); ++k) {
        const auto& c = cases[k];
        // The model's file gets a name of its own so that our Q3.q survives for the byte check at
        // the end.
        std::string path = (dir / (std::string(c.magic) + "_py.q")).string();
        testsupport::write_file(path, model[k].bytes("made"));
        JbtImage* im = nullptr;
        ASSERT_EQ(JbtImage_load(fx.st, c.type, path.c_str(), &im), 0) << c.magic;
        unsigned char* p = row_of_index(im, 0);
        for (size_t i = 0; i < c.values.size(); ++i) {
            double got = c.type == 2 || c.type == 9 ? reinterpret_cast<float*>(p)[i]
                         : c.type == 4             ? reinterpret_cast<double*>(p)[i]
                         : c.type == 6             ? reinterpret_cast<int32_t*>(p)[i]
                                                   : reinterpret_cast<int16_t*>(p)[i];
            double want = (c.type == 2 || c.type == 9) ? static_cast<float>(c.values[i]) : c.values[i];
            EXPECT_EQ(got, want) << c.magic << " " << i;
        }
        JbtImage_free(im);
    }
    // A Q3 value of 1 is the bytes 0, 0, 0, 1.
    auto bytes = testsupport::read_file(dir / "Q3.q");
    ASSERT_GE(bytes.size(), 4u);
    // The pixel data ends the file: three 4-byte integers are its last 12 bytes, so the first
    // value lies from end - 12 to end - 8.
    EXPECT_EQ(std::vector<unsigned char>(bytes.end() - 12, bytes.end() - 8),
              (std::vector<unsigned char>{0, 0, 0, 1}));
}

TEST(JbtImageFiles, HeadersCommentsAndRefusals) {
    StateFixture fx;
    JbtImage* im = nullptr;
    // Comments before and after the size line, in file order.
    ASSERT_EQ(load_bytes(fx.st, 1, "P2\n# first\n3 1\n#second one\n255\n1 2 3\n", &im), 0);
    // The text after the hash sign is kept as it stands, including the leading blank of the first
    // comment.
    EXPECT_STREQ(im->h.comment, " first\nsecond one\n");
    JbtImage_free(im);
    // A plain pixmap with maxval 15.
    ASSERT_EQ(load_bytes(fx.st, 3, "P3 1 1 15 15 8 0", &im), 0);
    // The middle sample is rescaled from 8 to 8 * 255 / 15 = 136.
    EXPECT_EQ(row_of_index(im, 0)[1], 136);
    JbtImage_free(im);
    // P4 of width 10: the file's padding bits do not reach the image.
    ASSERT_EQ(load_bytes(fx.st, 100, std::string("P4\n10 1\n\xFF\xFF", 10), &im), 0);
    // The two file bytes hold 16 set bits, but only the top ten belong to the row, which gives
    // 0xFFC00000.
    EXPECT_EQ(packed_row(im, 0)[0], 0xFFC00000u);
    JbtImage_free(im);
    ASSERT_EQ(load_bytes(fx.st, 5, std::string("P4\n10 1\n\xFF\xFF", 10), &im), 0);
    // Pixel 9 is the last in the row, the second bit of the second byte.
    EXPECT_EQ(row_of_index(im, 0)[9], 1);
    JbtImage_free(im);

    // Promotion on loading, or 10004.
    ASSERT_EQ(load_bytes(fx.st, 6, std::string("P5 2 1 255 \x07\xFF", 13), &im), 0);
    EXPECT_EQ(reinterpret_cast<int32_t*>(row_of_index(im, 0))[1], 255);
    JbtImage_free(im);
    // Turning grey into bilevel is not a promotion, so the loader refuses although the file itself
    // is well formed.
    EXPECT_EQ(load_bytes(fx.st, 5, std::string("P5 2 1 255 \x07\xFF", 13), &im), 10004);

    // The sizes are picked at the limits: 2147483648 is one past the largest 31-bit number, and
    // 16384 * 16384 doubles are 2^31 bytes. Width 9 takes two bytes a row, so two rows need four
    // bytes and three are given. A greymap asked for as type 100 answers 10000 here, whereas type
    // 5 above gave 10004.
    const struct {
        const char* what;
        std::string file;
        uint32_t type;
    } bad[] = {
        {"empty", "", 1},
        {"unknown magic", "P7 1 1 255 x", 1},
        {"long magic", "P55 1 1 255 x", 1},
        {"number past 31 bits", "P5 2147483648 1 255 x", 1},
        {"size past the cap", "P5 65536 65536 255 x", 1},
        {"doubles past the cap", "Q2 16384 16384 x", 4},
        {"maxval 0", std::string("P5 1 1 0 \x01", 10), 1},
        {"wide samples", std::string("P5 1 1 65535 \x01\x02", 15), 1},
        {"short data", "P6 2 2 255 abc", 3},
        {"short packed rows", "P4 9 2 \x01\x02\x03", 100},
        {"sign in a header", "P2 -1 1 255 0", 1},
        {"bad pixel token", "P1 2 1 0 2", 5},
        {"comment to the end", "P2 1 1 # no end", 1},
        {"text after a number", "P2 1x 1 255 0", 1},
        {"packed from a greymap", "P5 1 1 255 x", 100},
    };
    for (const auto& b : bad) {
        // Cleared before each load so that the check below shows that a failed load hands out no
        // image.
        im = nullptr;
        EXPECT_EQ(load_bytes(fx.st, b.type, b.file, &im), 10000) << b.what;
        EXPECT_EQ(im, nullptr) << b.what;
    }
    // The report has the same wording for a malformed file as its code suggests for a missing one,
    // so it does not tell the cause.
    EXPECT_EQ(fx.reports.lines.back(), "10000:File not found");
    EXPECT_EQ(JbtImage_pLoadF(fx.st, 1, nullptr, &im), 10003);
    // A path that cannot be opened gives 118, different from the 10000 for bad contents.
    EXPECT_EQ(JbtImage_load(fx.st, 1, "/nonexistent/x.pgm", &im), 118);

    // Writing: comment lines broken at 70 characters.
    ASSERT_EQ(JbtImage_new(fx.st, 1, 1, 1, &im), 0);
    std::string hundred(100, 'a');
    // 60 + 1 + 14 characters make 75, too long for one line, with a blank inside at which the line
    // can be broken.
    std::string spaced = std::string(60, 'b') + " " + std::string(14, 'c');
    ASSERT_EQ(JbtImage_setComment(im, (hundred + "\n\n" + spaced).c_str()), 0);
    // The hash sign counts towards the 70, leaving 69 for text: the hundred letters without a
    // blank split into 69 and 31. The empty line becomes a lone hash sign, and the blank at the
    // last break is dropped. The closing zero byte is the pixel of the new image.
    EXPECT_EQ(saved(im), "P5\n#" + std::string(69, 'a') + "\n#" + std::string(31, 'a') + "\n#\n#" +
                             std::string(60, 'b') + "\n#" + std::string(14, 'c') + "\n1 1\n255\n" +
                             std::string(1, '\0'));
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    ASSERT_EQ(JbtImage_pSaveHeaderF(im, f), 0);
    std::fclose(f);
    // The header call puts size and maxval on one line, where the full save above puts them on
    // two.
    EXPECT_EQ(std::string(buf, len).substr(len - 8), "1 1 255\n");
    std::free(buf);
    JbtImage_free(im);
    ASSERT_EQ(JbtImage_new(fx.st, 7, 1, 1, &im), 0);
    f = open_memstream(&buf, &len);
    EXPECT_EQ(JbtImage_pSaveF(im, f), 10004);
    // Type 7 has no file form; the raw writer reports that as 12, while the save call above
    // returns 10004.
    EXPECT_EQ(JbtImage_saveRawF_(im, 7, f, 0, fx.st), 12);
    EXPECT_EQ(fx.reports.lines.back(), "12:Invalid image type");
    std::fclose(f);
    std::free(buf);
    JbtImage_free(im);

    // A bilevel image read back as grey: black 0, white 255.
    ASSERT_EQ(JbtImage_new(fx.st, 5, 2, 1, &im), 0);
    // Pixel 0 is set and pixel 1 stays clear, so both colours are covered below.
    row_of_index(im, 0)[0] = 1;
    std::string p4 = saved(im);
    JbtImage_free(im);
    ASSERT_EQ(load_bytes(fx.st, 1, p4, &im), 0);
    EXPECT_EQ(row_of_index(im, 0)[0], 0);
    EXPECT_EQ(row_of_index(im, 0)[1], 255);
    JbtImage_free(im);
}

TEST(JbtImageFiles, RawRows) {
    testsupport::TempDir dir;
    StateFixture fx;
    JbtImage* im = nullptr;
    ASSERT_EQ(JbtImage_new(fx.st, 8, 3, 2, &im), 0);
    auto* v = reinterpret_cast<int16_t*>(row_of_index(im, 0));
    v[0] = 0x0102;
    // A plain row of three 16-bit pixels is 6 bytes with no padding, so index 5 is row 1, column
    // 2, where it is read back below.
    v[5] = -2;
    std::string path = (dir / "rows.raw").string();
    // 0x100 asks for the high byte first: 0x0102 must be written as 1, 2. Saving takes it as a
    // separate argument, loading takes it added to the type.
    ASSERT_EQ(JbtImage_saveRaw_(im, 8, path.c_str(), 0x100, fx.st), 0);
    auto bytes = testsupport::read_file(path);
    ASSERT_EQ(bytes.size(), 12u);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[1], 2);
    JbtImage* back = nullptr;
    ASSERT_EQ(JbtImage_loadRaw(8 | 0x100, 3, 2, path.c_str(), &back, fx.st), 0);
    EXPECT_EQ(reinterpret_cast<int16_t*>(row_of_index(back, 1))[2], -2);
    JbtImage_free(back);
    ASSERT_EQ(JbtImage_loadRaw(8, 3, 2, path.c_str(), &back, fx.st), 0);  // machine order
    // Without the flag the bytes 1, 2 are taken in machine order, which gives 0x0201 on a
    // little-endian machine.
    EXPECT_EQ(reinterpret_cast<int16_t*>(row_of_index(back, 0))[0], 0x0201);
    JbtImage_free(back);
    // Three rows need 18 bytes and the file has 12.
    EXPECT_EQ(JbtImage_loadRaw(8, 3, 3, path.c_str(), &back, fx.st), 2000);  // short
    // This would be 2^41 bytes, and it must give the same answer as a short file.
    EXPECT_EQ(JbtImage_loadRaw(8, 1 << 20, 1 << 20, path.c_str(), &back, fx.st), 2000);
    EXPECT_EQ(JbtImage_loadRaw(7, 3, 2, path.c_str(), &back, fx.st), 12);
    // A file that cannot be opened is 10000 for raw rows, not the 118 of JbtImage_load.
    EXPECT_EQ(JbtImage_loadRaw(8, 3, 2, "/nonexistent/r", &back, fx.st), 10000);
    JbtImage_free(im);

    // Bilevel rows: ceil(width / 8) bytes, read back as bytes and as words.
    ASSERT_EQ(JbtImage_new(fx.st, 5, 10, 2, &im), 0);
    row_of_index(im, 1)[9] = 1;
    ASSERT_EQ(JbtImage_saveRaw_(im, 5, path.c_str(), 0, fx.st), 0);
    // Ten pixels take two bytes a row, and pixel 9 is the second bit of the second byte, 0x40.
    EXPECT_EQ(testsupport::read_file(path), (std::vector<unsigned char>{0, 0, 0, 0x40}));
    ASSERT_EQ(JbtImage_loadRaw(5, 10, 2, path.c_str(), &back, fx.st), 0);
    EXPECT_EQ(row_of_index(back, 1)[9], 1);
    JbtImage_free(back);
    ASSERT_EQ(JbtImage_loadRaw(100, 10, 2, path.c_str(), &back, fx.st), 0);
    // The same pixel in a word is bit 31 - 9 = 22.
    EXPECT_EQ(packed_row(back, 1)[0], 0x00400000u);
    ASSERT_EQ(JbtImage_saveRaw_(back, 100, path.c_str(), 0, fx.st), 0);
    // A packed row is a 4-byte word in memory, but two bytes of it go to the file, leftmost pixel
    // first, so both types write the same file.
    EXPECT_EQ(testsupport::read_file(path), (std::vector<unsigned char>{0, 0, 0, 0x40}));
    JbtImage_free(back);
    JbtImage_free(im);
}

// The packed flag picks which of the two readers runs, and they differ in the type of image built.
// im may be null when the list of points is enough. On success the caller owns the points and must
// release them through the state's free.
int read_points(JbtState* st, const std::string& text, int32_t* w, int32_t* h, int32_t* n,
                JbtPoint** pts, JbtImage** im, bool packed = false) {
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
    int r = packed ? JbtImage_read_pts_packed(f, w, h, n, im, pts, st)
                   : JbtImage_read_pts(f, w, h, n, im, pts, st);
    std::fclose(f);
    return r;
}

TEST(JbtImageFiles, PointLists) {
    StateFixture fx;
    int32_t w, h, n;
    JbtPoint* pts = nullptr;
    JbtImage* im = nullptr;
    // The text is width and height, then the count, then that many x y pairs.
    ASSERT_EQ(read_points(fx.st, "4 3\n2\n0 0\n3 2\n", &w, &h, &n, &pts, &im), 0);
    EXPECT_EQ(w, 4);
    EXPECT_EQ(h, 3);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(pts[1].x, 3);
    EXPECT_EQ(pts[1].y, 2);
    // A point x, y sets column x of row y.
    EXPECT_EQ(row_of_index(im, 2)[3], 1);
    EXPECT_EQ(row_of_index(im, 0)[0], 1);
    JbtImage_free(im);
    // The points come from the state's allocator and go back through it, apart from the image,
    // which has its own free.
    fx.st->free(pts);
    ASSERT_EQ(read_points(fx.st, "4 3 2 0 0 3 2", &w, &h, &n, &pts, &im, true), 0);
    // x = 3 is bit 31 - 3 = 28 of the first word, 0x10000000.
    EXPECT_EQ(packed_row(im, 2)[0], 0x10000000u);
    JbtImage_free(im);
    fx.st->free(pts);

    // The black pixels of an image file, row by row.
    ASSERT_EQ(read_points(fx.st, "P1 3 2 0 1 0 1 0 1", &w, &h, &n, &pts, nullptr), 0);
    // The rows are 0 1 0 and 1 0 1, so the list is (1,0), (0,1), (2,1).
    ASSERT_EQ(n, 3);
    EXPECT_EQ(pts[0].x, 1);
    EXPECT_EQ(pts[2].x, 2);
    EXPECT_EQ(pts[2].y, 1);
    fx.st->free(pts);
    ASSERT_EQ(read_points(fx.st, "P1 3 2 0 1 0 1 0 1", &w, &h, &n, &pts, nullptr, true), 0);
    EXPECT_EQ(n, 3);
    fx.st->free(pts);

    // x = 4 is one past the last column of width 4, and 4294967296 is 2^32, which would wrap to a
    // valid 0 in 32 bits. The others lack numbers, carry a minus sign or overflow.
    for (const char* bad : {"4 3 2 0 0 4 0", "4 3 2 0 0", "4 3", "-4 3 0", "4 3 -1",
                            "4 3 1 4294967296 0", "9999999999999999999999 1 0", "4 3 1 -1 0"}) {
        pts = nullptr;
        EXPECT_EQ(read_points(fx.st, bad, &w, &h, &n, &pts, nullptr), 10000) << bad;
        // A list that fails partway, as after its first point, must not leave a pointer behind for
        // the caller to free.
        EXPECT_EQ(pts, nullptr);
    }
    EXPECT_EQ(read_points(fx.st, "", &w, &h, &n, &pts, nullptr), 10000);

    // The frame starts at (10, 20), so the point (12, 21) lands in column 2 of row 1.
    JbtPoint frame[] = {{10, 20}, {12, 21}};
    ASSERT_EQ(JbtImage_pts_to_bim(3, 2, 10, 20, 2, frame, &im, fx.st), 0);
    EXPECT_EQ(row_of_index(im, 1)[2], 1);
    JbtImage_free(im);
    // x = 9 lies one column left of the frame's origin and would give column -1.
    JbtPoint outside[] = {{9, 20}};
    EXPECT_EQ(JbtImage_pts_to_pim(3, 2, 10, 20, 1, outside, &im, fx.st), 10003);
    // No points and no list is refused too, rather than giving an empty image.
    EXPECT_EQ(JbtImage_pts_to_bim(3, 2, 0, 0, 0, nullptr, &im, fx.st), 10003);

    JbtPoint one[] = {{1, 2}};
    // Lists of one point and of none are accepted and have nothing to exchange.
    EXPECT_EQ(JbtImage_shuffle_pts(one, 1), 0);
    EXPECT_EQ(one[0].x, 1);
    EXPECT_EQ(JbtImage_shuffle_pts(one, 0), 0);
    std::vector<JbtPoint> many;
    // y is tied to x so that a shuffle that moved the coordinates separately would be noticed.
    for (int i = 0; i < 50; ++i) many.push_back(JbtPoint{i, -i});
    ASSERT_EQ(JbtImage_shuffle_pts(many.data(), 50), 0);
    long sum = 0;
    for (const auto& p : many) {
        sum += p.x;
        EXPECT_EQ(p.y, -p.x);
    }
    // The x values 0 to 49 must still add up to 1225 after the shuffle. The resulting order is not
    // checked, since an unchanged one would also be a valid outcome.
    EXPECT_EQ(sum, 49 * 50 / 2);
}

}  // namespace
