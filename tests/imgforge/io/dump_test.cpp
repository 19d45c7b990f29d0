// dump and header judged by a Python formatter typed from their printed forms
// (dump_judge.py): image and info summaries, the column table of grey, RGB, packed, 16-bit
// and floating-point rows, blob ranges and info records, fed whole and in odd chunks; the
// header's field listing, its totals and its text read back by the engine; the "info:"
// record read with Python's struct; the refusals; every allocation failing in turn.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "optest.h"
#include "qeng_color.h"
#include "qeng_dump.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_infofield.h"
#include "qeng_io.h"

namespace {

using optest::Bytes;

// The directory belongs to the fixture object, so tests do not see each other's files; within one
// test, the cases reuse the same names.
class DumpTest : public optest::EngineTest {
protected:
    std::string at(const std::string& name) const { return (dir_ / name).string(); }
    testsupport::TempDir dir_;
};

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Two lower-case digits per byte, high half first (0x3F gives "3f"), so binary rows can travel
// inside the JSON text.
std::string hex(const Bytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// getline gives the same lines for text with and without a final newline; line_difference makes up
// for that with a comparison of the full texts.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// The first line where got and want differ, or "".
std::string line_difference(const std::string& got, const std::string& want) {
    const auto g = lines_of(got), w = lines_of(want);
    for (std::size_t k = 0; k < std::max(g.size(), w.size()); ++k) {
        const std::string a = k < g.size() ? g[k] : "<none>", b = k < w.size() ? w[k] : "<none>";
        if (a != b) return "line " + std::to_string(k + 1) + ": got [" + a + "] want [" + b + "]";
    }
    // Here all lines agree, so texts that still differ can do so only in the final newline.
    return got == want ? "" : "line ends differ";
}

// Returns "" when the judge fails, which callers must rule out before comparing. The two files are
// overwritten for each case.
std::string judged(const std::string& dir, const std::string& json) {
    const std::string in = dir + "/case.json", out = dir + "/want.txt";
    // The temporary stream is closed at the end of this statement, so the JSON is completely on
    // disk before the judge starts.
    std::ofstream(in) << json;
    if (!optest::run_model(optest::model_path("tests/imgforge/io/dump_judge.py"), in + " " + out)) return "";
    return text_of(testsupport::read_file(out));
}

// Doubles as a JSON array: {2, 1} gives "[2,1]", and an empty vector "[]".
std::string ints(const std::vector<int>& v) {
    std::string s = "[";
    for (std::size_t k = 0; k < v.size(); ++k) s += (k ? "," : "") + std::to_string(v[k]);
    return s + "]";
}

// The marker values for "not given" leave the argument out of both the operation call and the
// judge's JSON, which tests the defaults on both sides.
struct ImageCase {
    const char* what;
    unsigned bits, parts, pixels, lines;
    int interleave;
    std::vector<int> window;  // empty: none
    int numcolumns;           // 0: not given
    std::vector<int> blobs;   // empty: not given
};

// Several windows sit on boundaries. The 1-bit one covers pixels 5 to 13 and so crosses from byte
// 0 into byte 1. The clipped one asks for 10 by 10 at 6, 4 of an 8 by 6 image, where only 2 by 2
// remains. The wide one covers columns 95 to 104, where column numbers grow from two digits to
// three.
const ImageCase image_cases[] = {
    {"8-bit grey: 10 columns in 80", 8, 1, 23, 20, QENG_INTERLEAVE_SCANLINE, {}, 0, {}},
    {"8-bit grey in 40 columns", 8, 1, 23, 5, QENG_INTERLEAVE_SCANLINE, {}, 40, {}},
    {"numcolumns raised to 20", 8, 1, 23, 5, QENG_INTERLEAVE_SCANLINE, {}, 3, {}},
    {"RGB pixels", 8, 3, 9, 4, QENG_INTERLEAVE_PIXEL, {2, 1, 5, 3}, 0, {}},
    {"RGB scanline parts", 8, 3, 9, 4, QENG_INTERLEAVE_SCANLINE, {}, 0, {}},
    {"1-bit across a byte", 1, 1, 37, 3, QENG_INTERLEAVE_SCANLINE, {5, 0, 9, 3}, 0, {}},
    {"4-bit pixels", 4, 2, 7, 3, QENG_INTERLEAVE_PIXEL, {}, 0, {}},
    {"16-bit grey", 16, 1, 6, 3, QENG_INTERLEAVE_SCANLINE, {}, 0, {}},
    {"32-bit floats", 32, 1, 3, 2, QENG_INTERLEAVE_SCANLINE, {}, 0, {}},
    {"64-bit pairs", 64, 1, 2, 2, QENG_INTERLEAVE_SCANLINE, {}, 0, {}},
    {"window clipped", 8, 1, 8, 6, QENG_INTERLEAVE_SCANLINE, {6, 4, 10, 10}, 0, {}},
    {"wide column numbers", 1, 1, 120, 2, QENG_INTERLEAVE_SCANLINE, {95, 0, 10, 2}, 0, {}},
    {"blobs 5 1 prints blob 0", 8, 1, 5, 3, QENG_INTERLEAVE_SCANLINE, {}, 0, {5, 1}},
};

// Samples that fill every depth's range; floats stay small and exact.
Bytes image_rows(const ImageCase& c, std::size_t bytes) {
    // 64-bit samples are filled as pairs of floats, so both wide depths share one branch.
    Bytes rows(bytes);
    if (c.bits == 32 || c.bits == 64) {
        for (std::size_t k = 0; k < rows.size() / 4; ++k) {
            // Steps of 1.25 from -3.5 (-3.5, -2.25, -1, ...) are exact in binary, so the two
            // formatters cannot disagree through rounding of the input.
            const float f = float(k) * 1.25f - 3.5f;
            std::memcpy(&rows[k * 4], &f, 4);
        }
    } else {
        // k * 37 alone would repeat after 256 bytes; the k / 7 term shifts the pattern so that
        // misplaced rows or columns are noticed.
        for (std::size_t k = 0; k < rows.size(); ++k) rows[k] = static_cast<unsigned char>(k * 37 + k / 7);
    }
    return rows;
}

TEST_F(DumpTest, ImagesEqualTheFormatter) {
    for (const ImageCase& c : image_cases) {
        SCOPED_TRACE(c.what);
        QEngGenericHeader h = optest::raster(c.bits, c.parts, c.pixels, c.lines, c.interleave);
        // The photometry follows the part count alone, so the two-part 4-bit case is labelled grey
        // as well.
        h.photometry = c.parts == 3 ? QENG_COLOR_RGB_LINEAR : QENG_COLOR_GRAY_LINEAR;
        const std::size_t line = optest::line_bytes(h);
        const Bytes rows = image_rows(c, line * c.lines);
        // Pixel interleave keeps all parts in one line and has a single entry; otherwise there is
        // one entry per part. The judge gets only these entries.
        const unsigned entries = c.interleave == QENG_INTERLEAVE_PIXEL ? 1 : c.parts;
        std::vector<int> bits, bytes;
        for (unsigned e = 0; e < entries; ++e) {
            bits.push_back(int(h.bitsPerSample[e]));
            bytes.push_back(int(h.bytesPerLine[e]));
        }
        // The closing brace is left off so that optional keys can still be appended; it is added
        // in the call to judged.
        std::string json = "{\"kind\":\"image\",\"pixels\":" + std::to_string(c.pixels) + ",\"lines\":" +
                           std::to_string(c.lines) + ",\"interleave\":" + std::to_string(c.interleave) + ",\"parts\":[" +
                           std::to_string(c.parts) + ",0,0],\"bits\":" + ints(bits) + ",\"bytes\":" + ints(bytes) +
                           ",\"color\":\"" + QEngClr2Str(QEngColor(h.photometry)) + "\",\"rows\":\"" + hex(rows) + "\"";
        // These three conditions are repeated below for the operation's own arguments. The two
        // lists must stay in step, or the judge formats a different request from the one dump
        // receives.
        if (!c.window.empty()) json += ",\"window\":" + ints(c.window);
        if (c.numcolumns) json += ",\"numcolumns\":" + std::to_string(c.numcolumns);
        if (!c.blobs.empty()) json += ",\"blobs\":" + ints(c.blobs);
        const std::string want = judged(dir_.path().string(), json + "}");
        ASSERT_FALSE(want.empty());
        // The judge runs once per case and its text is compared for each feed: how the rows are
        // cut into chunks must not show in the output.
        for (std::size_t feed : optest::feeds(c.lines)) {
            SCOPED_TRACE(optest::feed_name(feed));
            const std::string file = at("dump.txt");
            optest::Args args;
            args.text("filename:s", file);
            if (!c.window.empty()) args.ints("window:wi", c.window);
            if (c.numcolumns) args.ints("numcolumns:i", {c.numcolumns});
            if (!c.blobs.empty()) args.ints("blobs:ii", c.blobs);
            const optest::Outcome r = optest::run(optest::Op("dump", args), optest::Input{optest::hs(h), rows}, feed);
            ASSERT_TRUE(r.ok()) << r.message;
            ASSERT_EQ(r.end, 1);
            EXPECT_EQ(line_difference(text_of(testsupport::read_file(file)), want), "");
        }
    }
}

TEST_F(DumpTest, InfoRecordsEqualTheFormatter) {
    struct Case {
        const char* what;
        std::vector<const char*> fields;
        int record_bytes;
        std::vector<int> entries;  // "entries:ii"; empty: not given
    };
    // The first layout uses 8 + 2 * 4 = 16 of 20 bytes, so four bytes at the end of each record
    // must be skipped. In the second, f is an 8-byte double: 4 + 8 + 24 = 36, with the doubles
    // starting at offset 4, not aligned to their size. The third range starts inside the five
    // records and asks for more than there are.
    const Case cases[] = {
        {"8 characters and 2 integers in 20 bytes", {"name:8c", "v:2i"}, 20, {}},
        {"doubles, a range", {"id:i", "mean:f", "sum:3f"}, 36, {1, 2}},
        {"range past the end", {"name:4c"}, 4, {3, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        optest::HeaderPtr h = optest::info_header(c.fields, std::size_t(c.record_bytes));
        const int count = 5;
        // For info records the second dimension is the number of records.
        h->dims[1] = count;
        Bytes rows(std::size_t(c.record_bytes) * count);
        // Letters from A to W, with a zero at offsets 3, 14, 25 and so on. The zeros land inside
        // character fields: the first 8-character name holds "ABC", a zero and four more letters,
        // which tests where its text ends.
        for (std::size_t k = 0; k < rows.size(); ++k) rows[k] = static_cast<unsigned char>(k % 11 == 3 ? 0 : 'A' + k % 23);
        std::string fields = "[";
        for (std::size_t k = 0; k < c.fields.size(); ++k) fields += std::string(k ? "," : "") + "\"" + c.fields[k] + "\"";
        // "entries" is the number of records in the data; the range to print goes in separately as
        // "entries_arg".
        std::string json = "{\"kind\":\"info\",\"entries\":" + std::to_string(count) + ",\"fields\":" + fields +
                           "],\"record_bytes\":" + std::to_string(c.record_bytes) + ",\"rows\":\"" + hex(rows) + "\"";
        if (!c.entries.empty()) json += ",\"entries_arg\":" + ints(c.entries);
        const std::string want = judged(dir_.path().string(), json + "}");
        ASSERT_FALSE(want.empty());
        for (std::size_t feed : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
            SCOPED_TRACE(optest::feed_name(feed));
            const std::string file = at("info.txt");
            optest::Args args;
            args.text("filename:s", file);
            if (!c.entries.empty()) args.ints("entries:ii", c.entries);
            const optest::Outcome r = optest::run(optest::Op("dump", args), optest::Input{h.get(), rows, std::size_t(c.record_bytes)}, feed);
            ASSERT_TRUE(r.ok()) << r.message;
            EXPECT_EQ(line_difference(text_of(testsupport::read_file(file)), want), "");
        }
    }
}

TEST_F(DumpTest, DumpRefusals) {
    QEngGenericHeader h = optest::raster(8, 1, 4, 2);
    // 8 characters and two 4-byte integers need 16 bytes, against a record declared as 12.
    optest::HeaderPtr bad_info = optest::info_header({"name:8c", "v:2i"}, 12);
    // The argument list stores only the address of this array, so it has to outlive the runs
    // below.
    static const double fwin[4] = {0, 0, 0.5, 0.5};
    QEngGenericHeader pixr = optest::raster(8, 1, 4, 2);
    // Only the type differs from the valid header above, so nothing else can cause the refusal.
    pixr.type = QENG_HDR_TYPE_PIXR;
    struct Case {
        const char* what;
        optest::Args args;
        QEngHeaderStruct* header;
        // Null means that only the failing return value is checked, not the text.
        const char* message;
    };
    const Case cases[] = {
        {"both windows", optest::Args().ints("window:wi", {0, 0, 1, 1}).raw({reinterpret_cast<QEngWord>("fwindow:wf"), reinterpret_cast<QEngWord>(fwin), 0}),
         optest::hs(h), nullptr},
        {"fields past the record", optest::Args(), bad_info.get(),
         "QE-09: dump: Fields define more data(16 bytes) then available(12 bytes)."},
        {"another header kind", optest::Args(), optest::hs(pixr), "QE-04: Unsupported header type."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case is const, so its arguments are copied before the file name is appended.
        const optest::Outcome r = optest::run(optest::Op("dump", optest::Args(c.args).text("filename:s", at("x.txt"))),
                                              optest::Input{c.header, Bytes(64)}, 0);
        // These are refused at init, before any row is fed.
        EXPECT_EQ(r.init, -1);
        if (c.message != nullptr) {
            EXPECT_EQ(r.message, c.message);
        }
    }
}

// A real internal-format header (the manager's own structure) of an 8-bit grey image.
optest::HeaderPtr internal_header(unsigned pixels, unsigned lines) {
    // EXPECT rather than ASSERT, because this function returns a value; a failure is recorded and
    // the code carries on.
    QEHdrMethods m{};
    EXPECT_EQ(QEHdrGetManager_Str("internal", "2.1", &m), 1);
    QEngHeaderStruct* h = nullptr;
    EXPECT_EQ(QEHdrCreateHeader(m, &h), 1);
    // Serves only to supply the line size, so that it follows the same helper as the other test
    // images.
    QEngGenericHeader g = optest::raster(8, 1, pixels, lines);
    h->imageParts = 1;
    h->bitsPerSample[0] = 8;
    h->dimCount = 2;
    h->dims[0] = pixels;
    h->dims[1] = lines;
    h->bytesPerLine[0] = g.bytesPerLine[0];
    h->interleave = QENG_INTERLEAVE_SCANLINE;
    h->photometry = QENG_COLOR_GRAY_LINEAR;
    // Ownership passes to the HeaderPtr; callers hand out get() and must keep the pointer alive
    // through the run.
    return optest::HeaderPtr(h);
}

TEST_F(DumpTest, HeaderListsTextFieldsAndTotals) {
    optest::HeaderPtr h = internal_header(13, 100);
    const Bytes rows(13 * 100, 9);
    // Whole header: its text, which the engine reads back, then the totals.
    const std::string file = at("header.txt");
    const optest::Outcome whole = optest::run(optest::Op("header", optest::Args().text("filename:s", file)),
                                              optest::Input{h.get(), rows}, 32);
    ASSERT_TRUE(whole.ok()) << whole.message;
    ASSERT_EQ(whole.end, 1);
    const std::string text = text_of(testsupport::read_file(file));
    const std::string total = "Total of 1 blob(s) with 1300 bytes/100 entry lines\n";
    // Guards the subtraction below: with a shorter text it would wrap round and substr would
    // throw.
    ASSERT_GE(text.size(), total.size());
    EXPECT_EQ(text.substr(text.size() - total.size()), total);
    {
        // The file still ends with the totals line, so the reader has to get the header out of it
        // with that extra text in place.
        QEngIO* in = QEngIO_FileName(file.c_str(), "rb");
        ASSERT_NE(in, nullptr);
        QEHdrMethods m{};
        QEngHeaderStruct* back = nullptr;
        EXPECT_EQ(QEHdrRead_Header(in, &m, &back), 1);
        // Closed before the ASSERT, which leaves the test at once when no header came back.
        in->close(in);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->dims[0], 13u);
        EXPECT_EQ(back->dims[1], 100u);
        back->free(back);
    }
    // Verbose: a line per blob before the totals.
    const optest::Outcome verbose = optest::run(
        optest::Op("header", optest::Args().text("filename:s", file).flag("verbose:")), optest::Input{h.get(), rows}, 7);
    ASSERT_TRUE(verbose.ok()) << verbose.message;
    const auto vlines = lines_of(text_of(testsupport::read_file(file)));
    // Keeps the index from the end within the vector.
    ASSERT_GE(vlines.size(), 2u);
    // There is a single blob, so its line stands directly before the totals.
    EXPECT_EQ(vlines[vlines.size() - 2], "Blob 0: Total of 1300 bytes/100 entry lines");

    struct Case {
        const char* what;
        std::vector<std::string> entries;
        bool verbose;
        const char* want;
    };
    // An entry is written as field:group, but verbose output prints the group first. Without
    // verbose, the bare values come one per line in the order asked. An unknown field and an
    // unknown group print the same "(null)" and are not errors.
    const Case cases[] = {
        {"-entry pixels:Raster -verbose", {"pixels:Raster"}, true, "Raster:pixels:  13\n"},
        {"two fields", {"pixels:Raster", "scanlines:Raster"}, false, "13\n100\n"},
        {"a missing field prints (null)", {"nothing:Raster", "pixels:Nowhere"}, false, "(null)\n(null)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        optest::Args args;
        args.text("filename:s", file).texts("entry:#s", c.entries);
        if (c.verbose) args.flag("verbose:");
        const optest::Outcome r = optest::run(optest::Op("header", args), optest::Input{h.get(), rows}, 32);
        ASSERT_TRUE(r.ok()) << r.message;
        // The entire file is compared, which also shows that neither header text nor totals are
        // written when entries are asked for.
        EXPECT_EQ(text_of(testsupport::read_file(file)), c.want);
    }
}

TEST_F(DumpTest, HeaderInfoRecordReadByStruct) {
    optest::HeaderPtr h = internal_header(13, 5);
    const Bytes rows(13 * 5, 1);
    optest::RunOptions copy;
    // Keeps a copy of the output header, whose "Info" parameters are searched after the run.
    copy.copy_headers = true;
    for (std::size_t feed : {std::size_t{0}, std::size_t{2}}) {
        SCOPED_TRACE(optest::feed_name(feed));
        const optest::Outcome r = optest::run(optest::Op("header", optest::Args().flag("info:")), optest::Input{h.get(), rows},
                                              feed, copy);
        ASSERT_TRUE(r.ok()) << r.message;
        ASSERT_EQ(r.outputs.size(), 1u);
        const optest::Output& o = r.outputs[0];
        EXPECT_EQ(o.header.type, QENG_HDR_TYPE_INFO);
        // One record describes the header however many chunks the rows arrive in.
        EXPECT_EQ(o.lines, 1);
        EXPECT_TRUE(o.ended);
        // The output is exactly one record, with nothing before or after it.
        ASSERT_EQ(o.rows.size(), std::size_t(o.header.bytesPerLine[0]));
        // The field descriptions the header carries lay the record out as struct reads it.
        std::string specs;
        // Fields are numbered from 0 without gaps; the first number that is missing ends the list.
        for (int k = 0;; ++k) {
            const char* s = QEHdrGetHeaderParam(o.copy->rest, "Info", ("field-" + std::to_string(k)).c_str());
            if (s == nullptr) break;
            specs += std::string(k ? " " : "") + s;
        }
        // The order and counts here fix the struct format used below. With 4-byte integers they
        // add up to 32 + 4 + 128 + 12 + 32 + 128 + 128 + 48 + 32 = 544 bytes, the length the
        // script prints last.
        EXPECT_EQ(specs, "type:32c dimensions:1i size:32i parts:3i interleave:32c bits:32i bytes:32i photometry:48c "
                         "compression:32c");
        const std::string rec = at("record.bin");
        testsupport::write_file(rec, o.rows);
        std::string out;
        // "<" turns off padding. Each text is one value and each integer its own, so size starts
        // at v[2], parts at v[34], bits at v[38] and bytes at v[70]. The script sits inside double
        // quotes on the command line, so it uses only single quotes, and bytes(1) makes the zero
        // byte without a backslash.
        const std::string script =
            "import struct,sys; d=open(sys.argv[1],'rb').read(); "
            "v=struct.unpack('<32si32i3i32s32i32i48s32s', d); c=lambda b: b.split(bytes(1))[0].decode(); "
            "print(c(v[0]), v[1], v[2:5], v[34:37], c(v[37]), v[38], v[70], c(v[102]), c(v[103]), len(d))";
        ASSERT_EQ(testsupport::run(testsupport::python() + " -c \"" + script + "\" " + rec, &out), 0) << out;
        const char* interleave = QEngInterleave2Str(QENG_INTERLEAVE_SCANLINE);
        const char* comp = QEngComp2Str(0);
        // The 2 is the number of dimensions; the third size and the unused parts read as 0. The
        // names of interleave, photometry and compression are taken from the engine, so only their
        // place in the record is tested.
        EXPECT_EQ(out, std::string("image 2 (13, 5, 0) (1, 0, 0) ") + interleave + " 8 13 " +
                           QEngClr2Str(QENG_COLOR_GRAY_LINEAR) + " " + comp + " 544\n");
    }
}

TEST_F(DumpTest, HeaderRefusals) {
    optest::HeaderPtr h = internal_header(4, 2);
    // The directories a and b are not created, so opening the file for writing has to fail.
    const optest::Outcome none = optest::run(optest::Op("header", optest::Args().text("filename:s", at("a/b/c.txt"))),
                                             optest::Input{h.get(), Bytes(8)}, 0);
    EXPECT_EQ(none.init, -1);
    EXPECT_EQ(none.message, "QE-05: header: Unable to open the output.");
}

TEST_F(DumpTest, EveryAllocationFailing) {
    optest::HeaderPtr h = internal_header(13, 5);
    const Bytes rows(13 * 5, 3);
    QEngGenericHeader rgb = optest::raster(8, 3, 9, 4, QENG_INTERLEAVE_PIXEL);
    // One record is enough here: the 20 bytes passed below fill it exactly.
    optest::HeaderPtr info = optest::info_header({"name:8c", "v:2i"}, 20);
    const std::string file = at("walk.txt");
    optest::walk_allocations(optest::Op("dump", optest::Args().text("filename:s", file)),
                             {optest::Input{optest::hs(rgb), Bytes(27 * 4, 5)}}, 1);
    optest::walk_allocations(optest::Op("dump", optest::Args().text("filename:s", file)),
                             {optest::Input{info.get(), Bytes(20, 65)}}, 0);
    // The header operation is walked in three forms, the full listing, a single entry and the info
    // record, since each produces a different output and one walk would not cover the others.
    optest::walk_allocations(optest::Op("header", optest::Args().text("filename:s", file)), {optest::Input{h.get(), rows}}, 2);
    optest::walk_allocations(optest::Op("header", optest::Args().texts("entry:#s", {"pixels:Raster"}).text("filename:s", file)),
                             {optest::Input{h.get(), rows}}, 0);
    optest::walk_allocations(optest::Op("header", optest::Args().flag("info:")), {optest::Input{h.get(), rows}}, 2);
}

}  // namespace
