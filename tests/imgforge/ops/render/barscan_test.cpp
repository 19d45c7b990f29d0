// The Code 39 reader: symbols drawn by zint (several module widths) and by the barcode
// operation, alone and pasted by ImageMagick into the sample scans at 1, 8 and 24 bits,
// read through the chain runner, whose info printer gives the records; the rules on
// counts, increments, quiet zones and order; the refusals; a noise line of more runs than
// are kept and a symbol whose text passes the record's field, clean under the sanitizers;
// and every allocation failure.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "optest.h"
#include "qeng_hdrmgr.h"
#include "testsupport.h"

namespace {

using optest::Outcome;
using testsupport::run;

const std::string qerun = QERUN_PATH;

// The "barcode" fields of the records a chain ending in barscan gives, in order.
std::vector<std::string> read_records(const std::string& chain, std::string* err = nullptr) {
    std::string out;
    const int rc = run(qerun + " " + chain + " : info 2>&1", &out);
    if (err != nullptr) *err = out;
    EXPECT_EQ(rc, 0) << out;
    std::vector<std::string> texts;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);)
        if (l.rfind("barcode: \"", 0) == 0) texts.push_back(l.substr(10, l.size() - 11));
    return texts;
}

using Texts = std::vector<std::string>;

class Barscan : public ::testing::Test {
protected:
    void SetUp() override {
        IMGF_REQUIRE_JUDGE("zint");
        IMGF_REQUIRE_JUDGE("convert");
        IMGF_REQUIRE_JUDGE("composite");
    }
    std::string at(const std::string& name) const { return (dir / name).string(); }
    // A zint Code 39 symbol of text at scale s, with a white border of b pixels (none: 0).
    std::string zint(const std::string& text, int s, int b, const std::string& name) {
        std::string err;
        EXPECT_EQ(run("zint -b 8 --notext --scale " + std::to_string(s) + " -d '" + text + "' -o " + at("z.png") + " 2>&1", &err), 0) << err;
        EXPECT_EQ(run("convert " + at("z.png") + " -bordercolor white -border " + std::to_string(b) + " " + at(name) + " 2>&1", &err), 0) << err;
        return at(name);
    }
    testsupport::TempDir dir;
};

TEST_F(Barscan, ZintSymbolsAtSeveralModuleWidths) {
    for (int s : {1, 2, 3, 5}) {
        SCOPED_TRACE(s);
        const std::string png = zint("AB12", s, 40, "s.png");
        EXPECT_EQ(read_records("readimage -filename " + png + " : barscan"), Texts{"AB12"});
    }
    // Every character of the set but "*", which starts and ends the symbol.
    const std::string png = zint("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%", 2, 40, "all.png");
    EXPECT_EQ(read_records("readimage -filename " + png + " : barscan"), Texts{"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%"});
}

TEST_F(Barscan, OurOwnSymbolsReadBack) {
    EXPECT_EQ(read_records("barcode -type Code39 -data AB12 : barscan"), Texts{"AB12"});
    EXPECT_EQ(read_records("barcode -type Code39 -data 'x-y z' -thickness 2 -height 30 : barscan"), Texts{"X-Y Z"});
    // A UPC symbol is not Code 39.
    EXPECT_EQ(read_records("barcode -data 036000291452 : barscan -times 1"), Texts{});
}

TEST_F(Barscan, PastedIntoTheSampleScans) {
    IMGF_REQUIRE_CORPUS();
    const std::string symbol = zint("AB12", 2, 20, "p.png");
    for (const char* page : {"feyn.tif", "lucasta.047.jpg", "1555.007.jpg"}) {
        SCOPED_TRACE(page);
        const std::string source = (testsupport::corpus_dir() / page).string();
        const std::string pasted = at(std::string("pasted-") + page);
        std::string err;
        ASSERT_EQ(run("composite -geometry +120+140 " + symbol + " " + source + " " + pasted + " 2>&1", &err), 0) << err;
        EXPECT_EQ(read_records("readimage -filename " + pasted + " : barscan"), Texts{"AB12"});
        EXPECT_EQ(read_records("readimage -filename " + source + " : barscan -times 1"), Texts{});
    }
}

TEST_F(Barscan, CountsIncrementsQuietZonesAndOrder) {
    // A symbol one line high is read once: reported with times 1 only.
    EXPECT_EQ(read_records("barcode -type Code39 -data AB12 -height 1 : barscan -increment 1"), Texts{});
    EXPECT_EQ(read_records("barcode -type Code39 -data AB12 -height 1 : barscan -increment 1 -times 1"), Texts{"AB12"});
    // Four lines under increment 5 are the unscanned tail; increment 1 scans each.
    EXPECT_EQ(read_records("barcode -type Code39 -data AB12 -height 4 : barscan -times 1"), Texts{});
    EXPECT_EQ(read_records("barcode -type Code39 -data AB12 -height 4 : barscan -increment 1 -times 4"), Texts{"AB12"});
    // Of ten lines, 0 and 5 are scanned: two reads. Of nine, line 0 only: the last four
    // are the unscanned tail.
    EXPECT_EQ(read_records("barcode -type Code39 -data AB12 -height 10 : barscan"), Texts{"AB12"});
    EXPECT_EQ(read_records("barcode -type Code39 -data AB12 -height 9 : barscan"), Texts{});
    // Dark on both sides of the symbol: no quiet zone, no read.
    std::string err;
    const std::string bare = zint("AB12", 2, 0, "bare.png");
    ASSERT_EQ(run("convert " + bare + " -bordercolor black -border 30 " + at("dark.png") + " 2>&1", &err), 0) << err;
    EXPECT_EQ(read_records("readimage -filename " + at("dark.png") + " : barscan -times 1"), Texts{});
    // Two symbols one above the other: the later found first.
    const std::string a = zint("AB12", 2, 20, "a.png"), b = zint("XY-9", 2, 20, "b.png");
    ASSERT_EQ(run("convert " + a + " " + b + " -append " + at("two.png") + " 2>&1", &err), 0) << err;
    EXPECT_EQ(read_records("readimage -filename " + at("two.png") + " : barscan"), (Texts{"XY-9", "AB12"}));
}

TEST_F(Barscan, NoisyLinesAndOverlongTextsOverflowNothing) {
    // Alternate pixels: 10,000 runs a line, more than the 4,096 kept.
    std::ofstream(at("noise.pgm"), std::ios::binary) << "P5 10000 12 255\n"
                                                     << [] {
                                                            std::string px(10000 * 12, '\0');
                                                            for (std::size_t k = 0; k < px.size(); ++k) px[k] = k % 2 ? '\xff' : '\0';
                                                            return px;
                                                        }();
    std::string err;
    ASSERT_EQ(run("convert " + at("noise.pgm") + " " + at("noise.png") + " 2>&1", &err), 0) << err;
    EXPECT_EQ(read_records("readimage -filename " + at("noise.png") + " : barscan -increment 1 -times 1"), Texts{});
    // A symbol of 300 characters decodes to more than the field holds: dropped.
    const std::string text(300, 'A');
    EXPECT_EQ(read_records("barcode -type Code39 -thickness 1 -data " + text + " : barscan -times 1"), Texts{});
    EXPECT_EQ(read_records("barcode -type Code39 -thickness 1 -data " + text.substr(0, 255) + " : barscan -times 1"),
              Texts{text.substr(0, 255)});
}

TEST_F(Barscan, Refusals) {
    const std::pair<std::string, std::string> cases[] = {
        {"barcode -type Code39 -data A : barscan -increment 0", "QE-02: Invalid arguments"},
        {"barcode -type Code39 -data A : barscan -times 0", "QE-02: Invalid arguments"},
        {"barcode -type Code39 -data A : barscan : barscan", "QE-02: Required image type not found"},
    };
    for (const auto& [chain, message] : cases) {
        SCOPED_TRACE(chain);
        std::string err;
        EXPECT_NE(run(qerun + " " + chain + " : info 2>&1", &err), 0);
        EXPECT_NE(err.find(message), std::string::npos) << err;
    }
}

// In the process: two inputs, and every allocation failure over a drawn symbol.
class BarscanEngine : public optest::EngineTest {};

Outcome drawn_symbol() {
    return optest::run(optest::Op("barcode", optest::Args().text("data:s", "AB").text("type:s", "Code39").ints("thickness:i", {2}).ints("height:i", {6})),
                       std::vector<optest::Input>{}, 0, [] {
                           optest::RunOptions o;
                           o.copy_headers = true;
                           return o;
                       }());
}

TEST_F(BarscanEngine, TwoInputsAndAllocationFailures) {
    Outcome symbol = drawn_symbol();
    ASSERT_TRUE(symbol.ok()) << symbol.message;
    QEngHeaderStruct* h = symbol.outputs.at(0).copy.get();
    const optest::Input in{h, symbol.rows()};
    Outcome two = optest::run(optest::Op("barscan", optest::Args().ints("times:i", {1})), {in, in}, 0);
    EXPECT_FALSE(two.ok());
    EXPECT_NE(two.message.find("QE-120: Requires only one input header."), std::string::npos) << two.message;
    const Outcome one = optest::run(optest::Op("barscan", optest::Args().ints("times:i", {1}).ints("increment:i", {1})), {in}, 0);
    ASSERT_TRUE(one.ok()) << one.message;
    EXPECT_EQ(one.rows().size(), 256u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(one.rows().data())), "AB");
    // Fed a few lines a call, the groups wait for their lines: the same record.
    for (std::size_t feed : {1u, 3u, 4u, 7u}) {
        SCOPED_TRACE(feed);
        const Outcome fed = optest::run(optest::Op("barscan", optest::Args().ints("times:i", {2}).ints("increment:i", {3})), {in}, feed);
        ASSERT_TRUE(fed.ok()) << fed.message;
        EXPECT_EQ(fed.rows(), one.rows());
    }
    const optest::Walk w = optest::walk_allocations(optest::Op("barscan", optest::Args().ints("times:i", {1})), {in}, 0);
    EXPECT_TRUE(w.completed);
}

}  // namespace
