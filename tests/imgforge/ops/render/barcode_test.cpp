// The barcode generator: the published character tables checked by their symbologies' own
// rules; UPC-A and Code 39 symbols drawn through the chain runner and judged by zbarimg and
// ZXingReader (after ImageMagick gives them white borders) and module by module against
// zint --dump; the image sizes; every refusal, as the chain runner prints it; and every
// allocation failure.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ops/render/barcode_tables.h"
#include "optest.h"
#include "qeng_color.h"
#include "testsupport.h"

namespace {

using optest::Outcome;
using testsupport::run;
namespace tables = imgforge::render::barcode_tables;

TEST(BarcodeTables, EveryEntryKeepsItsSymbologysRules) {
    // UPC-A set A: seven modules, two bars and two spaces, space first, odd parity, all distinct.
    std::set<std::string> seen;
    for (const char* p : tables::upc_left) {
        const std::string s(p);
        ASSERT_EQ(s.size(), 7u);
        EXPECT_EQ(s.front(), '0') << s;
        EXPECT_EQ(s.back(), '1') << s;
        int runs = 1, ones = 0;
        for (std::size_t k = 0; k < s.size(); ++k) {
            ones += s[k] == '1';
            if (k > 0 && s[k] != s[k - 1]) ++runs;
        }
        EXPECT_EQ(runs, 4) << s;
        EXPECT_EQ(ones % 2, 1) << s;
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 10u);
    // Code 39: nine elements of which three are wide; the four characters $ / + % have
    // their three wide elements all in spaces, every other character has one wide space.
    seen.clear();
    ASSERT_EQ(std::string(tables::code39_chars).size(), std::size_t(tables::code39_count));
    for (int k = 0; k < tables::code39_count; ++k) {
        const std::string w(tables::code39_widths[k]);
        ASSERT_EQ(w.size(), 9u);
        int wide = 0, wide_spaces = 0;
        for (std::size_t e = 0; e < 9; ++e) {
            ASSERT_TRUE(w[e] == '1' || w[e] == '2') << w;
            wide += w[e] == '2';
            wide_spaces += w[e] == '2' && e % 2 == 1;
        }
        EXPECT_EQ(wide, 3) << tables::code39_chars[k];
        EXPECT_EQ(wide_spaces, std::string("$/+%").find(tables::code39_chars[k]) != std::string::npos ? 3 : 1)
            << tables::code39_chars[k];
        seen.insert(w);
    }
    EXPECT_EQ(seen.size(), std::size_t(tables::code39_count));
    EXPECT_EQ(tables::code39_index('*'), 43);
    EXPECT_EQ(tables::code39_index('a'), -1);
}

Outcome draw(const optest::Args& args) { return optest::run(optest::Op("barcode", args), std::vector<optest::Input>{}, 0); }

class Barcode : public optest::EngineTest {};

TEST_F(Barcode, SizesAndGuardBars) {
    Outcome r = draw(optest::Args().text("data:s", "036000291452"));
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(r.header().dims[0], 475u);
    EXPECT_EQ(r.header().dims[1], 200u);
    EXPECT_EQ(r.header().bitsPerSample[0], 8u);
    EXPECT_EQ(r.header().photometry, QENG_COLOR_GRAY_LINEAR);
    const optest::Bytes& px = r.rows();
    ASSERT_EQ(px.size(), 475u * 200u);
    for (std::size_t y : {std::size_t(0), std::size_t(199)}) {
        EXPECT_EQ(px[y * 475], 0);
        EXPECT_EQ(px[y * 475 + 474], 0);
        EXPECT_EQ(px[y * 475 + 5], 255);  // the guard's space
    }
    r = draw(optest::Args().text("data:s", "abc").text("type:s", "Code39").ints("thickness:i", {2}).ints("height:i", {3}));
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(r.header().dims[0], 204u);  // (16 x 3 + 54) modules
    EXPECT_EQ(r.header().dims[1], 3u);
    EXPECT_EQ(r.rows()[0], 255);  // the quiet zone
    EXPECT_EQ(r.rows()[22], 0);   // "*" begins after ten modules of quiet zone and a gap
}

// Draws args as a PNG with a 50-pixel white border; returns its path.
std::string drawn_png(const testsupport::TempDir& dir, const std::string& args, int n) {
    const std::string tif = (dir / ("b" + std::to_string(n) + ".tif")).string();
    const std::string png = (dir / ("b" + std::to_string(n) + ".png")).string();
    std::string err;
    EXPECT_EQ(run(std::string(QERUN_PATH) + " barcode " + args + " : writetif -filename " + tif + " 2>&1", &err), 0) << err;
    EXPECT_EQ(run("convert " + tif + " -bordercolor white -border 50 " + png + " 2>&1", &err), 0) << err;
    return png;
}

std::string zbar(const std::string& png) {
    std::string out;
    run("zbarimg --raw -q " + png + " 2>/dev/null", &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string zxing(const std::string& png) {
    std::string out;
    run("ZXingReader " + png + " 2>/dev/null", &out);
    const auto at = out.find("Text:");
    if (at == std::string::npos) return "(none)";
    const auto open = out.find('"', at), close = out.find("\"\n", open + 1);
    return out.substr(open + 1, close - open - 1);
}

TEST(BarcodeJudged, UpcReadByZbarAndZxing) {
    IMGF_REQUIRE_JUDGE("zbarimg");
    IMGF_REQUIRE_JUDGE("ZXingReader");
    IMGF_REQUIRE_JUDGE("convert");
    testsupport::TempDir dir;
    int n = 0;
    for (const char* digits : {"036000291452", "012345678905", "999999999993"}) {
        SCOPED_TRACE(digits);
        const std::string png = drawn_png(dir, std::string("-data ") + digits, n++);
        EXPECT_EQ(zbar(png), std::string("0") + digits);  // zbar reports UPC-A as EAN-13
        EXPECT_EQ(zxing(png), digits);
    }
}

TEST(BarcodeJudged, Code39ReadByZbarAndZxing) {
    IMGF_REQUIRE_JUDGE("zbarimg");
    IMGF_REQUIRE_JUDGE("ZXingReader");
    IMGF_REQUIRE_JUDGE("convert");
    testsupport::TempDir dir;
    struct Case {
        std::string args, text;
    };
    // Every character of the set, "*" apart (a reader takes it as the stop character).
    const Case cases[] = {
        {"-type Code39 -data abc", "ABC"},
        {"-type Code39 -data 0123456789 -thickness 3", "0123456789"},
        {"-type Code39 -data ABCDEFGHIJKLM -thickness 3", "ABCDEFGHIJKLM"},
        {"-type Code39 -data NOPQRSTUVWXYZ -thickness 3", "NOPQRSTUVWXYZ"},
        {"-type Code39 -data '-. $/+%' -thickness 3", "-. $/+%"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string png = drawn_png(dir, c.args, n++);
        EXPECT_EQ(zbar(png), c.text);
        EXPECT_EQ(zxing(png), c.text);
    }
}

// zint --dump prints a linear symbol's modules as hex, the last byte padded with zeros.
std::vector<int> zint_modules(const std::string& args) {
    std::string out;
    EXPECT_EQ(run("zint " + args + " --dump", &out), 0);
    std::vector<int> m;
    for (char c : out) {
        if (c == ' ' || c == '\n') continue;
        const int v = c <= '9' ? c - '0' : c - 'A' + 10;
        for (int b = 3; b >= 0; --b) m.push_back((v >> b) & 1);
    }
    return m;
}

// The modules of a drawn line at one pixel a module.
std::vector<int> our_modules(const optest::Args& args) {
    const Outcome r = draw(args);
    EXPECT_TRUE(r.ok()) << r.message;
    std::vector<int> m;
    for (std::uint32_t x = 0; x < r.header().dims[0]; ++x) m.push_back(r.rows()[x] == 0);
    return m;
}

TEST_F(Barcode, ModulesEqualZint) {
    IMGF_REQUIRE_JUDGE("zint");
    std::vector<int> ours = our_modules(optest::Args().text("data:s", "036000291452").ints("thickness:i", {1}).ints("height:i", {1}));
    std::vector<int> theirs = zint_modules("-b 34 -d 03600029145");
    ASSERT_EQ(ours.size(), 95u);
    theirs.resize(95);
    EXPECT_EQ(ours, theirs);
    // Code 39: zint draws wide elements of two modules and no quiet zone; the element
    // sequences, narrow or wide, agree.
    const auto elements = [](const std::vector<int>& m) {
        std::string e;
        std::size_t k = 0;
        while (k < m.size() && m[k] == 0) ++k;
        std::size_t end = m.size();
        while (end > k && m[end - 1] == 0) --end;
        while (k < end) {
            std::size_t run = 1;
            while (k + run < end && m[k + run] == m[k]) ++run;
            e += run > 1 ? 'w' : 'n';
            k += run;
        }
        return e;
    };
    ours = our_modules(optest::Args().text("data:s", "AB12").text("type:s", "Code39").ints("thickness:i", {1}).ints("height:i", {1}));
    ASSERT_EQ(ours.size(), 16u * 4 + 54);
    EXPECT_EQ(elements(ours), elements(zint_modules("-b 8 --notext -d AB12")));
    EXPECT_EQ(elements(ours).size(), 6u * 10 - 1);
}

TEST(BarcodeRefusals, AsTheChainRunnerPrintsThem) {
    testsupport::TempDir dir;
    const std::pair<std::string, std::string> cases[] = {
        {"-data 03600029145", "QE-02: UPC Code must be 12 digits long."},
        {"-data 0360002914521", "QE-02: UPC Code must be 12 digits long."},
        {"-data 03600029145A", "QE-02: UPC Code must be 12 digits long."},
        {"-data 036000291453", "QE-02: UPC check digit does not match the other eleven digits."},
        {"-type Code39 -data a#b", "QE-02: Data must be [A-Z],[0-9],-,., ,$,/,+ or %"},
        {"-data 036000291452 -thickness 0", "QE-02: Thickness must be at least 1."},
        {"-data 036000291452 -height 0", "QE-02: Height must be at least 1."},
        {"-data 036000291452 -type upc", "QE-02: Type must be UPC, PDF417 or Code39."},
        {"-data 036000291452 -thickness 100000000", "QE-02: The barcode is too wide."},
        {"-type Code39 -thickness 1", "QE-02: No data entered."},
        {"-type PDF417 -data ''", "QE-02: No data entered to encode."},
        {"-type PDF417 -data 0123456789 -columns 31", "QE-02: PDF417 must have at least 1 column and no more than 30."},
        {"-type PDF417 -data 0123456789 -security 9", "QE-02: Security mode must be from 0 to 8."},
        {"-type PDF417 -data 0 -columns 30", "QE-02: PDF417 must have at least 3 rows. Decrease the number of columns per row."},
        {"-type PDF417 -columns 1 -data " + std::string(200, 'x'), "QE-02: PDF417 must have no more than 90 rows.  Increase the number of columns per row."},
        {"-type PDF417 -data 0123456789 -height 3", "QE-02: PDF417 height must be at least its row count."},
        {"-type PDF417 -columns 30 -data " + std::string(1100, 'x'), "QE-02: PDF417 holds no more than 928 codewords. Use less data or a lower security level."},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(args);
        std::string err;
        EXPECT_NE(run(std::string(QERUN_PATH) + " barcode " + args + " : writetif -filename " + (dir / "o.tif").string() + " 2>&1", &err), 0);
        EXPECT_NE(err.find(message), std::string::npos) << err;
    }
    // A "*" inside is the start/stop character, and accepted.
    std::string err;
    EXPECT_EQ(run(std::string(QERUN_PATH) + " barcode -type Code39 -data 'A*B' : writetif -filename " + (dir / "o.tif").string() + " 2>&1", &err), 0) << err;
}

TEST_F(Barcode, EveryAllocationFailure) {
    for (const optest::Args& a : {optest::Args().text("data:s", "036000291452").ints("height:i", {3}),
                                  optest::Args().text("data:s", "AB").text("type:s", "Code39").ints("height:i", {3})}) {
        const optest::Walk w = optest::walk_allocations(optest::Op("barcode", a), {}, 0);
        EXPECT_TRUE(w.completed);
    }
}

}  // namespace
