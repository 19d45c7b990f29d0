// aieClassic: with a stand-in analysis whose record each test controls, its output against
// the recommended correctors (trc of the same curves, floyd, tvcolor, sigmafilter) run by
// hand on the same image; the curve file it writes (colour, grey, none) and its removal;
// the parameters the analysis gets; its batches; its refusals and its defaults text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/descriptors.h"
#include "optest.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_desc.h"
#include "qeng_hdrmgr.h"
#include "qeng_infofield.h"
#include "qeng_state.h"
#include "aie_scans.h"
#include "aie_standins.h"
#include "testsupport.h"

// Declared by hand with C linkage, since the name has to match the engine's symbol exactly.
// DefaultsText builds a std::string straight from the result, so it has to be a non-null,
// null-terminated text.
extern "C" const char* __QEngGetAIEClassicFile_aieClassic(void);

namespace {

using optest::Args;
using optest::Bytes;

using aiestandin::given;
using aiestandin::RecordBuilder;

// Integer division truncates, and i stops at n - 1, so the last entry falls short of a + b. For
// curve(256, 10, 230), entry 0 is 10, entry 128 is 10 + 115 = 125 and entry 255 is 10 + 229 = 239.
std::vector<int> curve(int n, int a, int b) {  // entry i: a + i * b / n, held to 0..255
    std::vector<int> c(static_cast<std::size_t>(n), 0);
    for (int i = 0; i < n; ++i) c[std::size_t(i)] = std::min(255, std::max(0, a + i * b / n));
    return c;
}

class AieClassic : public optest::RegisteredEngineTest {
protected:
    void SetUp() override {
        optest::RegisteredEngineTest::SetUp();
        setenv("QENG_TEMP", temp.path().c_str(), 1);
        // Static, because the registration lasts until TearDown and the descriptor and its
        // null-terminated list must outlive this call.
        static const QEngFuncDesc d = aiestandin::describe("aieinfoClassic", aiestandin::classic_init,
                                                           aiestandin::classic_args, 1);
        static const QEngFuncDesc* list[] = {&d, nullptr};
        ASSERT_EQ(QEngRegisterFuncDescList(list, &handle_), 1);
        given().clear();
    }
    void TearDown() override {
        // TearDown runs even when an assertion in SetUp failed. handle_ is still 0 if registration
        // never filled it in, and then there is nothing to unregister.
        if (handle_ != 0) QEngUnregisterFuncDescList(handle_);
        // The folder is deleted with the fixture's members, after TearDown, so the variable is
        // cleared first and does not go on naming a folder that is gone.
        unsetenv("QENG_TEMP");
        optest::RegisteredEngineTest::TearDown();
    }
    bool temp_empty() const { return std::filesystem::is_empty(temp.path()); }
    // Two folders on purpose: temp is the one the engine is pointed at, while files holds what the
    // test itself writes or names. Putting a test's own curve file in temp would make temp_empty()
    // fail.
    testsupport::TempDir temp, files;
    QEngFuncDescHandle handle_ = 0;
};

// A repeatable pattern over samples, not pixels, so the parts of one pixel differ. Sample 1 is 37;
// sample 7 is 7 * 37 + 11 = 270, which wraps to 14.
Bytes photo(int w, int h, int parts) {
    Bytes b(std::size_t(w * h * parts));
    for (std::size_t k = 0; k < b.size(); ++k) b[k] = static_cast<unsigned char>((k * 37 + (k / 7) * 11) % 256);
    return b;
}

// feed is the number of lines handed over at a time; 0 hands over the whole image at once.
optest::Outcome run_one(const optest::Op& op, QEngGenericHeader& h, const Bytes& rows, std::size_t feed = 0) {
    return optest::run(op, optest::Input{optest::hs(h), rows}, feed);
}

// trc of a curve file, then floyd, then tvcolor, each run alone on the one before's output.
Bytes by_hand(QEngGenericHeader h, const Bytes& rows, const std::string& curve_file, double edge, double chroma,
              bool grey) {
    // cur carries the image from one corrector to the next while h stays the same, which relies on
    // the correctors keeping size, depth and parts unchanged.
    Bytes cur = rows;
    optest::Outcome o = run_one(optest::Op("trc", Args{}.texts("trc:#s", {curve_file})), h, cur);
    EXPECT_TRUE(o.ok()) << o.message;
    cur = o.rows();
    static int levels = 256;
    // The raw list holds addresses, not values: each keyword is followed by the address of its
    // value and a 0. edge and levels must therefore stay alive until run_one returns.
    optest::Words ew{reinterpret_cast<QEngWord>("edge:f"), reinterpret_cast<QEngWord>(&edge), 0,
                     reinterpret_cast<QEngWord>("levels:#i"), reinterpret_cast<QEngWord>(&levels), 0};
    o = run_one(optest::Op("floyd", Args{}.raw(ew)), h, cur);
    EXPECT_TRUE(o.ok()) << o.message;
    cur = o.rows();
    // A grey image has no colour to strengthen, so tvcolor is left out and the chroma argument
    // goes unused.
    if (!grey) {
        optest::Words cw{reinterpret_cast<QEngWord>("chroma:f"), reinterpret_cast<QEngWord>(&chroma), 0};
        o = run_one(optest::Op("tvcolor", Args{}.raw(cw)), h, cur);
        EXPECT_TRUE(o.ok()) << o.message;
        cur = o.rows();
    }
    return cur;
}

// The operations text mixes '+' and a space as separators, and both must split it into three
// names. "sharp" stands for floyd and "saturation" for tvcolor, in the order by_hand runs them.
TEST_F(AieClassic, RecommendedChainEqualsTheCorrectorsByHand) {
    const auto red = curve(256, 10, 230), green = curve(256, 0, 255), blue = curve(256, 30, 200);
    RecordBuilder()
        .text("operations", "trc+sharp saturation", 64)
        .ints("bits", {8})
        .ints("red_trc", red)
        .ints("green_trc", green)
        .ints("blue_trc", blue)
        .reals("saturation", {1.4})
        .reals("edge", {1.5})
        .text("edge_phantom", "phantom", 12)
        .install();
    // The expected curve file is kept outside the engine's temporary folder, so that the
    // temp_empty() checks below see only what aieClassic leaves behind.
    const std::string file = (files / "curves.trc").string();
    {
        // The inner block closes the stream, and so flushes it, before trc opens the file in
        // by_hand. The format is a kind line, a bits line, then one line per entry; the first
        // triple here is "10 0 30".
        std::ofstream f(file);
        f << "RGBLinear\nbits 8\n";
        for (int i = 0; i < 256; ++i) f << red[std::size_t(i)] << " " << green[std::size_t(i)] << " " << blue[std::size_t(i)] << "\n";
    }
    auto h = optest::raster(8, 3, 41, 100);
    h.photometry = QENG_COLOR_RGB_LINEAR;
    const Bytes rows = photo(41, 100, 3);
    // 1.5 and 1.4 repeat the record's edge and saturation; they have to be changed together with
    // it.
    const Bytes want = by_hand(h, rows, file, 1.5, 1.4, false);
    // The output must not depend on how the lines arrive: whole, one by one, or by 7, where 100
    // lines make 14 full feeds and a last one of 2.
    for (std::size_t feed : {std::size_t(0), std::size_t(1), std::size_t(7)}) {
        SCOPED_TRACE(optest::feed_name(feed));
        const optest::Outcome o = run_one(optest::Op("aieClassic"), h, rows, feed);
        ASSERT_TRUE(o.ok()) << o.message;
        EXPECT_EQ(optest::first_difference(o.rows(), want), "");
        EXPECT_TRUE(o.outputs[0].ended);
        EXPECT_TRUE(temp_empty());
    }
    // The bare name shows that aieClassic, given no arguments, passes none on to the analysis.
    EXPECT_EQ(given().front(), "aieinfoClassic");
}

TEST_F(AieClassic, GreyCurveAndUnequalCurves) {
    // One curve for the single grey part: entry 0 is 40, entry 128 is 40 + 90 = 130, entry 255 is
    // 40 + 179 = 219.
    const auto grey = curve(256, 40, 180);
    RecordBuilder()
        .text("operations", "trc sharp", 16)
        .ints("bits", {8})
        .ints("gray_trc", grey)
        .reals("edge", {1.2})
        .install();
    const std::string file = (files / "grey.trc").string();
    {
        std::ofstream f(file);
        // A grey curve file differs from the colour one in its kind line and in having one value
        // per line instead of three.
        f << "GrayLinear\nbits 8\n";
        for (int v : grey) f << v << "\n";
    }
    auto h = optest::raster(8, 1, 33, 20);
    h.photometry = QENG_COLOR_GRAY_LINEAR;
    const Bytes rows = photo(33, 20, 1);
    const optest::Outcome o = run_one(optest::Op("aieClassic"), h, rows);
    ASSERT_TRUE(o.ok()) << o.message;
    // The last argument leaves tvcolor out, so the chroma of 1.0 has no effect on the expected
    // image.
    EXPECT_EQ(optest::first_difference(o.rows(), by_hand(h, rows, file, 1.2, 1.0, true)), "");
    EXPECT_TRUE(temp_empty());

    // Colour curves of unequal counts and no grey curve: no file, trc skipped; floyd alone.
    RecordBuilder()
        .text("operations", "trc+sharp", 16)
        .ints("bits", {8})
        .ints("red_trc", curve(256, 0, 255))
        .ints("green_trc", curve(128, 0, 255))
        .ints("blue_trc", curve(256, 0, 255))
        .reals("edge", {1.2})
        .install();
    // The second install has replaced the first record, while header and pixels are reused. The
    // record still names trc, so a match with floyd alone proves that a missing curve file drops
    // that step without failing the run.
    const optest::Outcome u = run_one(optest::Op("aieClassic"), h, rows);
    ASSERT_TRUE(u.ok()) << u.message;
    static int levels = 256;
    double edge = 1.2;
    optest::Words ew{reinterpret_cast<QEngWord>("edge:f"), reinterpret_cast<QEngWord>(&edge), 0,
                     reinterpret_cast<QEngWord>("levels:#i"), reinterpret_cast<QEngWord>(&levels), 0};
    const optest::Outcome f = run_one(optest::Op("floyd", Args{}.raw(ew)), h, rows);
    EXPECT_EQ(optest::first_difference(u.rows(), f.rows()), "");
    EXPECT_TRUE(temp_empty());
}

TEST_F(AieClassic, SigmaFilterNamedWithCapitals) {
    // Names are matched whatever their case, and "unknown" is passed over without an error. Of the
    // three noise_suppression values the second is sigma and the third is weight; the first does
    // not reach sigmafilter.
    RecordBuilder()
        .text("operations", "Sigma_Filter+unknown", 32)
        .ints("noise_suppression", {0, 6, 3})
        .install();
    auto h = optest::raster(8, 1, 30, 24);
    h.photometry = QENG_COLOR_GRAY_LINEAR;
    const Bytes rows = photo(30, 24, 1);
    // 24 lines fed by 5 end with a short feed of 4, while the expected image below is made from a
    // whole feed.
    const optest::Outcome o = run_one(optest::Op("aieClassic"), h, rows, 5);
    ASSERT_TRUE(o.ok()) << o.message;
    const optest::Outcome s = run_one(optest::Op("sigmafilter", Args{}.ints("sigma:i", {6}).ints("weight:i", {3})), h, rows);
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_EQ(optest::first_difference(o.rows(), s.rows()), "");
}

TEST_F(AieClassic, BatchesOfTheChunkSize) {
    // An empty recommendation runs no corrector, so the pixels must come out unchanged and only
    // the batching is under test.
    RecordBuilder().text("operations", "", 8).install();
    auto h = optest::raster(8, 3, 16, 100);
    h.photometry = QENG_COLOR_RGB_LINEAR;
    const Bytes rows = photo(16, 100, 3);
    // Fed whole: 100 lines out in batches of at most 32, the last flagged.
    optest::Op op("aieClassic");
    const optest::Outcome o = run_one(op, h, rows);
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(o.rows(), rows);
    const std::size_t line = 16 * 3;
    // A line is 16 * 3 = 48 bytes, so 100 lines give three batches of 1536 bytes and a remainder
    // of 4 lines, 192 bytes.
    EXPECT_EQ(o.outputs[0].chunk_bytes, (std::vector<std::size_t>{32 * line, 32 * line, 32 * line, 4 * line}));
    EXPECT_TRUE(o.outputs[0].ended);
    // chunksize counts lines, not bytes: 60 splits the 100 lines into 60 and 40, that is 2880 and
    // 1920 bytes.
    const optest::Outcome c = run_one(optest::Op("aieClassic", Args{}.ints("chunksize:i", {60})), h, rows);
    EXPECT_EQ(c.outputs[0].chunk_bytes, (std::vector<std::size_t>{60 * line, 40 * line}));
}

TEST_F(AieClassic, AnalysisParameters) {
    RecordBuilder().text("operations", "", 8).install();
    auto h = optest::raster(8, 3, 8, 4);
    h.photometry = QENG_COLOR_SRGB;
    const Bytes rows = photo(8, 4, 3);
    const std::string log = (files / "classic.log").string();
    const optest::Outcome o = run_one(
        optest::Op("aieClassic",
                   Args{}.flag("debug:").text("config:s", "my.dat").text("log:s", log).texts("disable:#s", {"sig", "smart"})),
        h, rows);
    ASSERT_TRUE(o.ok()) << o.message;
    // Comparing the whole list also shows that the analysis was called exactly once. Of the two
    // disabled names only "sig" is handed on; "smart" is accepted by aieClassic but does not
    // appear among the analysis's parameters.
    EXPECT_EQ(given(), (std::vector<std::string>{"aieinfoClassic debug config=my.dat log=" + log + " disable=sig"}));
}

TEST_F(AieClassic, Refusals) {
    // A usable record is installed so that each refusal comes from the input or the arguments and
    // not from a missing recommendation.
    RecordBuilder().text("operations", "", 8).install();
    // One refused call: the arguments, the input's bits per sample, and the expected init result
    // and message. The message is compared whole, so its double spaces matter.
    struct Case {
        const char* what;
        Args args;
        unsigned depth;
        int init;
        std::string message;
    };
    const Case cases[] = {
        {"16-bit input", Args{}, 16, -1, "QE-04: QEngAIEClassic:  Only 8 bit images are supported."},
        {"a disable name of neither", Args{}.texts("disable:#s", {"sharp"}), 8, -1,
         "QE-02: QEngAIEClassic:  Error parsing arguments."},
        {"scale 3", Args{}.ints("scale:i", {3}), 8, -1, "QE-02: QEngAIEClassic:  Error parsing arguments."},
        {"a load name without its value", Args{}.texts("load:#s", {"exposure"}), 8, -1,
         "QE-02: QEngAIEClassic:  Error parsing arguments."},
        {"a save name of no keyword", Args{}.texts("save:#s", {"sharp", "x"}), 8, -1,
         "QE-02: QEngAIEClassic:  Error parsing arguments."},
        {"a log that does not open", Args{}.text("log:s", "/nonexistent/dir/c.log"), 8, -1,
         "QE-05: QEngAIEClassic: Cannot open log /nonexistent/dir/c.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto h = optest::raster(c.depth, 3, 8, 4);
        h.photometry = QENG_COLOR_RGB_LINEAR;
        // The blank image is sized from the header because the depth varies by case; photo() makes
        // one byte per sample, too few for the 16-bit case.
        const optest::Outcome o = run_one(optest::Op("aieClassic", c.args), h, Bytes(optest::line_bytes(h) * 4));
        EXPECT_EQ(o.init, c.init);
        EXPECT_EQ(o.message, c.message);
    }
}

TEST_F(AieClassic, TooManyRecommendedNames) {
    std::string ops;
    // 130 names of two characters make 260, which fits the 300-character field below, so it is the
    // number of names that is too great and not the length of the text.
    for (int k = 0; k < 130; ++k) ops += "x ";
    RecordBuilder().text("operations", ops, 300).install();
    auto h = optest::raster(8, 1, 8, 4);
    h.photometry = QENG_COLOR_GRAY_LINEAR;
    const Bytes rows = photo(8, 4, 1);
    // The reading fails with its message; the image passes uncorrected.
    const optest::Outcome o = run_one(optest::Op("aieClassic"), h, rows);
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(o.rows(), rows);
}

// Every allocation failure, over the stand-in analysis: the recommendation read, the curve
// file written and removed, the correctors run in batches. "trc" is left out of the
// recommendation: trc itself refuses with "QE-05" and -1 when memory runs out as it opens
// its curve file.
TEST_F(AieClassic, EveryAllocationFailure) {
    // The three curves stay in the record although "trc" is not among the operations, because the
    // curve file is written from the curves and its removal is part of what is tested.
    RecordBuilder()
        .text("operations", "sharp saturation sigma_filter", 48)
        .ints("bits", {8})
        .ints("red_trc", curve(256, 10, 230))
        .ints("green_trc", curve(256, 0, 255))
        .ints("blue_trc", curve(256, 30, 200))
        .reals("saturation", {1.3})
        .reals("edge", {1.5})
        .text("edge_phantom", "normal", 12)
        .ints("noise_suppression", {0, 6, 3})
        .install();
    auto h = optest::raster(8, 3, 24, 40);
    h.photometry = QENG_COLOR_SRGB;
    const Bytes rows = photo(24, 40, 3);
    // Feeding 40 lines by 7 makes five full feeds and one of 5, so failures can also fall between
    // feeds.
    const optest::Walk w = optest::walk_allocations(optest::Op("aieClassic"), {optest::Input{optest::hs(h), rows}}, 7);
    // Without this check the test would pass even if the walk had not made a single allocation
    // fail.
    EXPECT_GT(w.failed, 0);
    EXPECT_TRUE(w.completed);
    // Checked after the whole walk: a run cut short by a failed allocation must remove its curve
    // file too.
    EXPECT_TRUE(temp_empty());
}

TEST_F(AieClassic, DefaultsText) {
    const std::string text = __QEngGetAIEClassicFile_aieClassic();
    std::istringstream lines(text);
    std::vector<std::string> keys;
    int count = 0;
    std::string crop;
    // The count goes up in the loop header, so comment and blank lines skipped by continue are
    // counted as well. That is why 303 lines yield only 70 keys.
    for (std::string l; std::getline(lines, l); ++count) {
        if (l.empty() || l[0] == '#') continue;
        // The key is the text before the first colon; a line without one would be taken whole.
        keys.push_back(l.substr(0, l.find(':')));
        // Keeps what lies between the colon and the trailing '#' remark. Without a '#', the length
        // wraps to a huge value and substr stops at the end of the line.
        if (keys.back() == "auto_crop") crop = l.substr(l.find(':') + 1, l.find('#') - l.find(':') - 1);
    }
    EXPECT_EQ(count, 303);
    // An assertion, not an expectation, because the fixed indexes and keys.end() - 3 below need
    // that many keys.
    ASSERT_EQ(keys.size(), 70u);
    EXPECT_EQ(keys[3], "auto_crop");
    EXPECT_EQ(keys[4], "auto_scale");
    // rfind with position 0 tries only the start of the string, so it is a prefix test.
    for (const std::string& k : keys) EXPECT_EQ(k.rfind("localcontrast_", 0), std::string::npos) << k;
    // The same key closes the text three times in a row, which is why the keys are kept in a
    // vector with their duplicates and order.
    EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
              (std::vector<std::string>(3, "colorbalance_cb_mode")));
    EXPECT_NE(crop.find("0.05 0.05 0.9 0.9"), std::string::npos) << crop;
}

}  // namespace

namespace {

using aiescans::alone;
using aiescans::corpus_scan;
using aiescans::output_of;
using aiescans::Scan;
using optest::Outcome;

// The engine's own aieinfoClassic, the curve file written in a temporary folder.
class AieClassicReal : public optest::RegisteredEngineTest {
protected:
    void SetUp() override {
        optest::RegisteredEngineTest::SetUp();
        setenv("QENG_TEMP", temp.path().c_str(), 1);
    }
    void TearDown() override {
        unsetenv("QENG_TEMP");
        optest::RegisteredEngineTest::TearDown();
    }
    testsupport::TempDir temp, files;
};

// The parsed fields are one engine-allocated array of pointers, which must go back through
// QEngFreeSmartArray and not delete.
struct FieldsFree {
    void operator()(QEngInfoField** f) const { QEngFreeSmartArray(reinterpret_cast<QEngSmartArray>(f)); }
};

// The values of a record's field by name (none when absent).
template <class T>
std::vector<T> field(const optest::Input& record, const char* name) {
    // The header describes the fields, and the values lie in the record's rows at each field's
    // offset. T must match the stored type, since nothing here checks it.
    QEngInfoField** raw = nullptr;
    EXPECT_EQ(QEngParseInfoFieldsFromHdr(record.header, &raw), 1);
    // Takes ownership before any return. If parsing left raw null, the deleter is not called and
    // the lookup below gives -1, hence an empty vector.
    const std::unique_ptr<QEngInfoField*, FieldsFree> fields(raw);
    std::vector<T> v;
    const int k = raw != nullptr ? QEngFindInfoField(raw, name) : -1;
    if (k < 0) return v;
    v.resize(std::size_t(raw[k]->count));
    // count is in elements, so three ints copy 12 bytes. memcpy is used because the offset need
    // not be aligned for T.
    std::memcpy(v.data(), record.rows.data() + raw[k]->offset, v.size() * sizeof(T));
    return v;
}

// The recommended correctors run one by one on the kept image, as the record names them.
Bytes classic_by_hand(const optest::Input& page, const optest::Input& record, const std::string& curve_file) {
    // The field may be padded with zero bytes, so the text is cut at the first one; if there is
    // none, the whole field is used.
    const std::vector<char> text = field<char>(record, "operations");
    std::string ops(text.begin(), std::find(text.begin(), text.end(), '\0'));
    // Turns "TRC + SHARP" into "trc   sharp"; the stream extraction below skips the run of spaces.
    // The cast keeps tolower from getting a negative value.
    for (char& c : ops) c = (c == '+') ? ' ' : char(std::tolower(static_cast<unsigned char>(c)));
    const std::vector<int> bits = field<int>(record, "bits"), red = field<int>(record, "red_trc"),
                           green = field<int>(record, "green_trc"), blue = field<int>(record, "blue_trc"),
                           grey = field<int>(record, "gray_trc"), noise = field<int>(record, "noise_suppression");
    const std::vector<double> edge = field<double>(record, "edge"), chroma = field<double>(record, "saturation");
    const std::vector<char> phantom = field<char>(record, "edge_phantom");
    // Colour needs three curves of the same non-zero length; otherwise the grey curve is written.
    // This mirrors the choice aieClassic makes for its own file.
    const bool colour = !red.empty() && red.size() == green.size() && red.size() == blue.size();
    {
        std::ofstream f(curve_file);
        f << (colour ? "RGBLinear" : "GrayLinear") << "\nbits " << bits.at(0) << "\n";
        for (std::size_t i = 0; i < (colour ? red.size() : grey.size()); ++i) {
            if (colour) f << red[i] << " " << green[i] << " " << blue[i] << "\n";
            else f << grey[i] << "\n";
        }
    }
    static int levels = 256;
    // Copied into locals because the argument lists below hold their addresses throughout the
    // loop. at(0) throws if the record lacks either field, even when the operations do not name
    // its corrector.
    double edge0 = edge.at(0), chroma0 = chroma.at(0);
    const auto w = [](const void* p) { return reinterpret_cast<QEngWord>(p); };
    Bytes cur = page.rows;
    std::istringstream names(ops);
    for (std::string name; names >> name;) {
        SCOPED_TRACE(name);
        optest::Args a;
        std::string op;
        if (name == "trc") {
            op = "trc";
            a.texts("trc:#s", {curve_file});
        } else if (name == "sharp") {
            op = "floyd";
            a.raw({w("edge:f"), w(&edge0), 0, w("levels:#i"), w(&levels), 0});
            // The value "normal" is the one that switches phantoms off; any other text leaves
            // floyd without the flag.
            if (std::string(phantom.begin(), std::find(phantom.begin(), phantom.end(), '\0')) == "normal")
                a.flag("nophantom:");
        } else if (name == "saturation") {
            op = "tvcolor";
            a.raw({w("chroma:f"), w(&chroma0), 0});
        } else if (name == "sigma_filter") {
            op = "sigmafilter";
            a.ints("sigma:i", {noise.at(1)}).ints("weight:i", {noise.at(2)});
        } else {
            // Stricter than aieClassic, which ignores unknown names: here one fails the test, as
            // the expected image could no longer be vouched for.
            ADD_FAILURE() << "a recommendation the test does not know";
            continue;
        }
        // Each step gets the page's original header with the previous step's pixels, so the order
        // of names in the record decides the result.
        cur = alone(optest::Op(op, a), {optest::Input{page.header, cur}}).rows();
    }
    return cur;
}

// Over the real analysis, on a colour and a grey scan: aieClassic's output is the
// recommended correctors' on the analysis's record, fed whole and by 7 lines, and its
// curve file is gone afterwards.
TEST_F(AieClassicReal, CorpusScansEqualTheRecommendedCorrectors) {
    IMGF_REQUIRE_CORPUS();
    for (const char* name : {"1555.007.jpg", "w91frag.jpg"}) {
        SCOPED_TRACE(name);
        Scan s = corpus_scan(name);
        ASSERT_FALSE(s.rows.empty());
        // The analysis is run on its own to obtain the record. The comparison holds as long as
        // aieClassic's inner call on the same scan, with no arguments, yields the same
        // recommendation.
        const Outcome info = alone(optest::Op("aieinfoClassic"), {s.input()});
        // Both scans get every corrector.
        const std::vector<char> ops = field<char>(output_of(info), "operations");
        // Pinning the text guarantees that each branch of classic_by_hand is exercised; a changed
        // recommendation shows up here first.
        EXPECT_EQ(std::string(ops.begin(), std::find(ops.begin(), ops.end(), '\0')),
                  "TRC + SHARP + SATURATION + SIGMA_FILTER");
        const Bytes want = classic_by_hand(s.input(), output_of(info), (files / "curves.trc").string());
        ASSERT_EQ(want.size(), s.rows.size());
        // Guards against an empty proof: if the correctors changed nothing, an aieClassic that
        // merely copied its input would pass.
        EXPECT_NE(want, s.rows);
        for (std::size_t feed : {std::size_t(0), std::size_t(7)}) {
            SCOPED_TRACE(optest::feed_name(feed));
            const Outcome got = optest::run(optest::Op("aieClassic"), s.input(), feed);
            ASSERT_TRUE(got.ok()) << got.message;
            EXPECT_EQ(optest::first_difference(got.rows(), want), "");
            EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
        }
    }
}

// A mapped image is kept, analysed and corrected as degif (scale 1) or, without smart
// unmapping, unmap gives it: aieClassic on the mapped image equals aieClassic on that
// step's output, and its output header is that step's. Both steps pass an image labelled
// "Map" on as it is, which the analysis then refuses.
TEST_F(AieClassicReal, MappedInputThroughDegifOrUnmap) {
    aiescans::Mapped m(64, 48);
    for (const char* unmapping : {"degif", "unmap"}) {
        SCOPED_TRACE(unmapping);
        // degif is told scale 1 explicitly to match what aieClassic does on its own; unmap needs
        // no arguments.
        const Args step = std::string(unmapping) == "degif" ? Args{}.ints("scale:i", {1}) : Args{};
        const Outcome unmapped = alone(optest::Op(unmapping, step), {m.input()});
        EXPECT_EQ(unmapped.header().photometry, QENG_COLOR_RGB_LINEAR);
        // The expected image comes from an input that is already RGB, so no unmapping is left for
        // aieClassic to do and only the correction is added.
        const Outcome want = optest::run(optest::Op("aieClassic"), output_of(unmapped), 0);
        ASSERT_TRUE(want.ok()) << want.message;
        EXPECT_NE(want.rows(), unmapped.rows());
        // degif is the default way; disabling smartunmap is what makes aieClassic use unmap
        // instead.
        const Args args = std::string(unmapping) == "unmap" ? Args{}.texts("disable:#s", {"smartunmap"}) : Args{};
        for (std::size_t feed : {std::size_t(0), std::size_t(7)}) {
            SCOPED_TRACE(optest::feed_name(feed));
            const Outcome got = optest::run(optest::Op("aieClassic", args), m.input(), feed);
            ASSERT_TRUE(got.ok()) << got.message;
            EXPECT_EQ(optest::first_difference(got.rows(), want.rows()), "");
            EXPECT_EQ(got.header().imageParts, 3u);
            EXPECT_EQ(got.header().photometry, QENG_COLOR_RGB_LINEAR);
            EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
        }
    }
    // The same kind of image, labelled as a plain map this time. The refusal comes from the
    // analysis, and its own message is carried inside SubState within aieClassic's.
    aiescans::Mapped map(64, 48, QENG_COLOR_MAP);
    const Outcome refused = optest::run(optest::Op("aieClassic"), map.input(), 0);
    EXPECT_EQ(refused.init, -1);
    EXPECT_EQ(refused.message, "QE-09: QEngAIEClassic:  Error calling QEngAIEInfoClassic()., "
                               "QE-09: QEngAIEClassic: SubState[QE-04: Image is not grayLinear or rgbLinear]");
}

}  // namespace
