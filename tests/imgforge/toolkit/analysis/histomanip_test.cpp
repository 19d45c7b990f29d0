// The histogram manipulation run by name through the operation test kit: flatten, stretch,
// enhance, log, cube roots, powers, empty histograms, depths past the histogram field and
// matching with curve files (resampled to 16 bits) against the NumPy model in
// histomanip_model.py, from info entries in every feed and from histogram text files (named,
// with a bits line, CRLF or LF); the running separations; the refusals and the file errors.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "optest.h"
#include "qeng_infofield.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;

// Loaded once, on the first call, and then shared by the tests that walk the cases; the reference
// stays valid after the call returns.
const std::vector<optest::Case>& model_cases() {
    static const std::vector<optest::Case> cases =
        optest::model_cases("tests/imgforge/toolkit/analysis/histomanip_model.py");
    return cases;
}

// Reads n 32-bit integers starting at integer number at. Both are counted in integers, not bytes:
// at = 2 starts at byte 8. The caller must make sure that (at + n) x 4 does not pass the end of b.
// Copying with memcpy avoids any demand on the alignment of the bytes.
std::vector<std::int32_t> ints_of(const Bytes& b, std::size_t at, std::size_t n) {
    std::vector<std::int32_t> v(n);
    std::memcpy(v.data(), b.data() + at * 4, n * 4);
    return v;
}

// Writes head exactly as given, so it must bring its own line ends, and then one value per line
// followed by eol. The file is opened in binary so that "\n" and "\r\n" reach the disk unchanged
// on any platform, which the line-end cases rely on.
void write_values(const std::string& path, const std::string& head, const std::vector<std::int32_t>& v,
                  const char* eol) {
    std::ofstream f(path, std::ios::binary);
    f << head;
    for (std::int32_t x : v) f << x << eol;
}

// The entries of a case as the histogram operation lays them out, and their header.
struct Entries {
    // Owns the header. The tests hand its raw pointer to an input, so this struct must live until
    // the run is over.
    optest::HeaderPtr header;
    Bytes rows;
    std::size_t bytes = 0;
};

Entries entries_of(const optest::Case& c) {
    Entries e;
    const std::size_t t = std::size_t(c.number("t")), count = std::size_t(c.number("count"));
    const std::string field = "histogram:" + std::to_string(t) + "i";
    // An entry starts with separation (4 bytes), bits (4) and a 32-character style, 40 bytes in
    // all, followed by t 32-bit counts. With t = 256 that makes 1064 bytes.
    e.bytes = 40 + 4 * t;
    e.header = optest::info_header({"separation:i", "bits:i", "style:32c", field.c_str()}, e.bytes);
    e.header->dims[1] = std::uint32_t(count);
    const std::vector<long> bits = c.numbers("bits");
    for (std::size_t k = 0; k < count; ++k) {
        Bytes rec(e.bytes, 0);
        // The separation is deliberately 99 in all entries. The operation must number its output
        // itself, and a number merely copied from the input would show up as 99.
        const std::int32_t head[2] = {99, std::int32_t(bits[k])};
        std::memcpy(rec.data(), head, 8);
        // Each histogram takes t counts in the case's data, however few its bits need, so entry k
        // starts at k x t x 4 bytes. The style stays zero from the creation of the record.
        std::memcpy(rec.data() + 40, c.bytes("hists").data() + k * t * 4, t * 4);
        e.rows.insert(e.rows.end(), rec.begin(), rec.end());
    }
    return e;
}

// Holds the power next to the options because the options carry its address. Copying or moving the
// struct after add_options would leave them pointing at the old place, so the tests create it
// first and pass it by reference.
struct CaseArgs {
    optest::Args args;
    double power = 0;
};

// Adds the options a case asks for and writes its curve files into dir. The options then name
// those files, so dir must outlive the run.
void add_options(const optest::Case& c, CaseArgs& a, const testsupport::TempDir& dir) {
    for (const char* f : {"log", "enhance", "flatten", "cuberoot", "stretch"})
        if (c.has(f) && c.number(f) != 0) a.args.flag((std::string(f) + ":").c_str());
    if (c.has("power")) {
        a.power = std::stod(c.at("power"));
        // The value goes in by address, and the 0 closes the list of words.
        a.args.raw({reinterpret_cast<QEngWord>("power:f"), reinterpret_cast<QEngWord>(&a.power), 0});
    }
    std::vector<std::string> curves;
    for (long k = 0; k < c.number("curves"); ++k) {
        curves.push_back((dir / ("curve" + std::to_string(k) + ".txt")).string());
        // A curve is 256 values, so curve k starts at integer k x 256 of the targets. The two
        // accepted layouts alternate: even curves are bare values with LF, odd ones have a name
        // line and a bits line with CRLF. A case with two or more curves therefore reads both.
        write_values(curves.back(), k % 2 == 0 ? "" : "target\r\nbits 8\r\n",
                     ints_of(c.bytes("targets"), std::size_t(k) * 256, 256), k % 2 == 0 ? "\n" : "\r\n");
    }
    // The option is left out when there are no curves, because its presence would ask for
    // matching.
    if (!curves.empty()) a.args.texts("curve:#s", curves);
}

class Histomanip : public optest::EngineTest {};

TEST_F(Histomanip, EntriesAgainstNumPyModel) {
    const auto& cases = model_cases();
    ASSERT_EQ(cases.size(), 16u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        testsupport::TempDir dir;
        CaseArgs a;
        add_options(c, a, dir);
        Entries e = entries_of(c);
        const Outcome r = optest::expect_feeds(optest::Op("histomanip", a.args),
                                               {optest::Input{e.header.get(), e.rows, e.bytes}}, c.bytes("out"));
        // An output entry keeps separation and bits but has no style, so it is 8 + 4t bytes: 1032
        // for t = 256, against 1064 going in.
        EXPECT_EQ(r.header().bytesPerLine[0], 8 + 4 * std::size_t(c.number("t")));
        const Bytes& out = r.rows();
        const std::size_t rec = 2 + std::size_t(c.number("t"));
        // rec is the entry length in integers, and the first integer of entry k must be k, not the
        // 99 that was sent.
        for (std::size_t k = 0; k * rec * 4 < out.size(); ++k) EXPECT_EQ(ints_of(out, k * rec, 1)[0], int(k));
        if (c.name() == "flatten spike") {
            // Integers 0 and 1 are the separation and the bits, so reading from 2 makes v[i] the
            // curve value for level i.
            const auto v = ints_of(out, 2, 256);
            // All the samples sit on one level, so the flattened curve jumps from 0 to 255 between
            // level 99 and level 100.
            EXPECT_EQ(v[99], 0);
            EXPECT_EQ(v[100], 255);
        } else if (c.name() == "stretch 50..149") {
            // The checked points lie on a straight line from level 59 to level 139, cut down to
            // whole numbers: level 60 gives 1 x 255 / 80 = 3.19, so 3, and level 138 gives 79 x
            // 255 / 80 = 251.8, so 251. Both ends lie inside the occupied range 50 to 149, as a
            // share of the samples is clipped at either side.
            const auto v = ints_of(out, 2, 256);
            EXPECT_EQ(v[59], 0);
            EXPECT_EQ(v[60], 3);
            EXPECT_EQ(v[138], 251);
            EXPECT_EQ(v[139], 255);
        } else if (c.name() == "empty histogram") {
            // A histogram without samples must give the identity, level 77 staying 77, and not a
            // division by zero.
            EXPECT_EQ(ints_of(out, 2 + 77, 1)[0], 77);
        }
    }
}

TEST_F(Histomanip, FilesAgainstNumPyModel) {
    int tried = 0;
    for (const optest::Case& c : model_cases()) {
        const std::vector<long> bits = c.numbers("bits");
        long top = 0;
        for (long b : bits) top = std::max(top, b);
        // Files carry no common table length, so the operation takes it from the deepest one: 8
        // bits give 256. The model's output applies only where 1 << top equals t. The limit of
        // 4096 keeps the text files small.
        if ((1L << top) != c.number("t") || c.number("t") > 4096) continue;  // T from the files differs
        SCOPED_TRACE(c.name());
        ++tried;
        testsupport::TempDir dir;
        CaseArgs a;
        add_options(c, a, dir);
        std::vector<std::string> files;
        const std::size_t t = std::size_t(c.number("t"));
        for (std::size_t k = 0; k < bits.size(); ++k) {
            files.push_back((dir / ("h" + std::to_string(k) + ".txt")).string());
            // Reads from the slot of t counts but takes just the 1 << bits values the file's own
            // depth calls for. With t = 1024, a second histogram of 8 bits starts at 1024 and
            // supplies 256 values.
            const std::vector<std::int32_t> v = ints_of(c.bytes("hists"), k * t, std::size_t(1) << bits[k]);
            const std::string bits_line = "bits " + std::to_string(bits[k]);
            // Named with a bits line in CRLF, a bare bits line, or (8 bits) values alone.
            const std::string head = k % 3 == 0 ? "scan " + std::to_string(k) + "\r\n" + bits_line + "\r\n"
                                     : k % 3 == 1 || bits[k] != 8 ? bits_line + "\n"
                                                                   : "";
            write_values(files.back(), head, v, k % 3 == 0 ? "\r\n" : "\n");
        }
        a.args.texts("file:#s", files);
        const Outcome r = optest::run(optest::Op("histomanip", a.args), std::vector<optest::Input>{}, 0);
        // No input: the kit runs one process call per entry to collect.
        ASSERT_TRUE(r.ok()) << r.message;
        // The files must lead to the same bytes as the info entries did, so one model output
        // covers both sources.
        EXPECT_EQ(optest::first_difference(r.rows(), c.bytes("out")), "");
    }
    // The filter above skips cases, so this makes sure that enough of them were really run.
    EXPECT_GE(tried, 8);
}

TEST_F(Histomanip, FileErrors) {
    testsupport::TempDir dir;
    const std::string good = (dir / "good.txt").string(), bits40 = (dir / "bits40.txt").string(),
                      bits4 = (dir / "bits4.txt").string(), garbled = (dir / "garbled.txt").string(),
                      empty = (dir / "empty.txt").string(), big = (dir / "big.txt").string();
    // 256 values without a bits line form a valid 8-bit file. It serves as the sound half of the
    // cases where something else must be the cause of the error.
    write_values(good, "", std::vector<std::int32_t>(256, 3), "\n");
    write_values(bits40, "bits 40\n", {1, 2, 3}, "\n");
    // Consistent in itself, 16 values for 4 bits, so it is refused as a curve for its length and
    // not for its format.
    write_values(bits4, "bits 4\n", std::vector<std::int32_t>(16, 1), "\n");
    // The first line can pass as a name, but the second is neither a bits line nor a number, so no
    // values can be read.
    write_values(garbled, "name\nnot a number\n", {1, 2}, "\n");
    write_values(empty, "", {}, "\n");
    // 70000 is above 65535, the largest value 16 bits can hold.
    write_values(big, "", {1, 70000}, "\n");
    struct Case {
        const char* what;
        std::vector<std::string> files, curves;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"missing file", {(dir / "none.txt").string()}, {}, "QE-08: QEngHistomanip: IO: Bad IO - missing file?\n"},
        {"bits 40", {bits40}, {}, "QE-08: QEngHistomanip: IO: Bad IO - missing file?\n"},
        {"missing curve", {good}, {(dir / "none.txt").string()}, "QE-08: QEngHistomanip: IO: Bad IO - missing file?\n"},
        {"4-bit curve", {good}, {bits4}, "QE-08: QEngHistomanip: IO: 256 curve values required.\n"},
        {"name then text", {garbled}, {}, ("QE-08: QEngHistomanip: IO: Can't read the values of " + garbled + ".\n")},
        {"empty file", {empty}, {}, ("QE-08: QEngHistomanip: IO: Can't read the values of " + empty + ".\n")},
        {"value past 16 bits", {big}, {}, ("QE-08: QEngHistomanip: IO: Can't read the values of " + big + ".\n")},
        {"37 files", std::vector<std::string>(37, good), {}, "QE-02: 37 histogram files given; at most 36 are read."},
        {"37 curves", {good}, std::vector<std::string>(37, good), "QE-02: 37 curve files given; at most 36 are read."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        optest::Args a;
        a.texts("file:#s", c.files);
        // Curves are passed only where the case lists some, so the other errors come from the
        // histogram files alone.
        if (!c.curves.empty()) a.texts("curve:#s", c.curves);
        const Outcome r = optest::run(optest::Op("histomanip", a), std::vector<optest::Input>{}, 0);
        // Files are read during init, so each of these errors must appear there and not at the
        // first process call.
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
}

TEST_F(Histomanip, SourceAndFieldRefusals) {
    testsupport::TempDir dir;
    const std::string good = (dir / "good.txt").string();
    write_values(good, "", std::vector<std::int32_t>(256, 3), "\n");
    const char* source = "QE-120: Requires one input header (info object) or the -file option to specify a histogram.";
    // The size is the sum of the fields: 4 + 4 + 256 x 4 = 1032 bytes.
    optest::HeaderPtr ok = optest::info_header({"separation:i", "bits:i", "histogram:256i"}, 1032);
    const Outcome both = optest::run(optest::Op("histomanip", optest::Args().texts("file:#s", {good})),
                                     optest::Input{ok.get(), Bytes(1032), 1032}, 0);
    // An input together with a file is refused with the same message as having neither, because
    // exactly one source must be given.
    EXPECT_EQ(both.message, source);
    const Outcome neither = optest::run(optest::Op("histomanip"), std::vector<optest::Input>{}, 0);
    EXPECT_EQ(neither.message, source);
    struct Case {
        std::vector<const char*> specs;
        std::size_t bytes;
        const char* message;
    };
    // Each header lacks one required field or has it in the wrong type, and the fields before it
    // in the order separation, bits, histogram are sound, so the message names the one at fault.
    // In the second row "f" takes 8 bytes, which gives 4 + 8 + 1024 = 1036.
    const Case cases[] = {
        {{"bits:i", "histogram:256i"}, 1028, "QE-04: Error no integer separation field found."},
        {{"separation:i", "bits:f", "histogram:256i"}, 1036, "QE-04: Error no integer bits field found."},
        {{"separation:i", "bits:i"}, 8, "QE-04: Error no integer histogram field found."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        optest::HeaderPtr h = optest::info_header(c.specs, c.bytes);
        const Outcome r = optest::run(optest::Op("histomanip"), optest::Input{h.get(), Bytes(c.bytes), c.bytes}, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
    // An entry whose bits no table can hold fails its process call.
    Bytes entry(1032, 0);
    const std::int32_t bits = 40;
    // Bits follow the 4-byte separation, hence offset 4. The header itself is valid, so the value
    // 40 can be noticed only when the entry is read.
    std::memcpy(entry.data() + 4, &bits, 4);
    const Outcome r = optest::run(optest::Op("histomanip"), optest::Input{ok.get(), entry, 1032}, 0);
    EXPECT_EQ(r.process, 0);
    EXPECT_EQ(r.message, "QE-04: Error no integer histogram field found.");
}

TEST_F(Histomanip, AllocationWalk) {
    for (const optest::Case& c : model_cases()) {
        // This case covers the most kinds of work at once: entries from an input as well as curve
        // files that must be read. The folder, options and entries are kept in this scope because
        // the walk uses them throughout.
        if (c.name() != "matching, curve per entry") continue;
        testsupport::TempDir dir;
        CaseArgs a;
        add_options(c, a, dir);
        Entries e = entries_of(c);
        EXPECT_TRUE(optest::walk_allocations(optest::Op("histomanip", a.args),
                                             {optest::Input{e.header.get(), e.rows, e.bytes}}, 1)
                        .completed);
    }
}

}  // namespace
