// aie: the nodes it adds under a node of the test's own graph for each input form and
// list (the table typed from the operation's definition), the configuration keys it reads
// (defaults, clamps, the last file deciding), the lists' refusals, and its built-in
// defaults text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "aie_standins.h"
#include "composite_nodes.h"
#include "aie_scans.h"
#include "enhance/aie_params.h"
#include "optest.h"
#include "qeng_color.h"
#include "qeng_io.h"
#include "qeng_textdata.h"
#include "testsupport.h"

extern "C" const char* __QEngGetAIEFile_aie(void);

namespace {

using compositenodes::nodes_of;
using compositenodes::Nodes;
using optest::Args;

// Values of text arguments stand in quotes in the rows, so expected rows with paths made at run
// time are put together with this.
const std::string q = "\"";
// The bare name "aie.dat" is what the analyses get when no such file is found in the data
// directory. Once a test writes one there, the row holds its full path instead and this constant
// no longer matches.
const std::string detect = "jpegdetect info= config=\"aie.dat\"";
const std::string scale = "scale window=512 512 lessthan=";
const std::string crop_whole = "crop fwindow=0.000000 0.000000 1.000000 1.000000";
const std::string info = "aieinfo config=\"aie.dat\"";
// Ends in "simple=", a flag without a value: this is the row for a configuration that names no
// method. A localcontrast_trc_method of tiletrc takes the flag away.
const std::string tiles =
    "tiletrc fieldname_trc=red_trc green_trc blue_trc fieldname_strips=strips fieldname_tile_trc=tile_trc simple=";
const std::string floyd = "floyd fieldname_edge=edge fieldname_symmetry=symmetry fieldname_phantom=phantom levels=256";
const std::string tv = "tvcolor fieldname_chroma=saturation";
const std::string sigma = "sigmafilter fieldname_centerweight=sigmafilter_weight";

// Makes a 40 by 30 header. Tests that change dims afterwards must call QEngHeaderFillInBytes
// before they run pixels through it.
QEngGenericHeader image(unsigned depth, unsigned parts, int photometry, int interleave = QENG_INTERLEAVE_SCANLINE) {
    QEngGenericHeader h = optest::raster(depth, parts, 40, 30, interleave);
    h.photometry = photometry;
    return h;
}

// The engine over a data path of the test's own (empty unless files are written there).
class Aie : public optest::EngineTest {
protected:
    // The engine is ended first and started again only after the variable is set, so that it
    // starts with the test's own directory in place. The last argument of setenv replaces a value
    // that is already there. A failed ASSERT here makes gtest skip the test body.
    void SetUp() override {
        optest::EngineTest::SetUp();
        ASSERT_EQ(QEngineEnd(), 1);
        setenv("QE_DATA_PATH", data.path().c_str(), 1);
        ASSERT_EQ(QEngineInit(), 1);
    }
    // Returns the bare name, not the path, so a caller that passes it on also tests the search
    // along the data path. The stream is a temporary that closes at the end of its statement, so
    // the file is complete when the name comes back.
    std::string file(const std::string& name, const std::string& text) {
        std::ofstream(data / name) << text;
        return name;
    }
    // The header is taken by value, which gives nodes_of a private, writable copy; the cases' own
    // headers stay as they were.
    Nodes nodes(const Args& args, QEngGenericHeader h = image(8, 3, QENG_COLOR_SRGB)) {
        return nodes_of("aie", args, optest::hs(h));
    }
    // Lives as long as the fixture object, so the directory is still there while TearDown runs.
    testsupport::TempDir data;
};

// Each case lists the whole graph. In the sources "in" is the graph's input and "#k" the node of
// row k, counted from 0. A corrector has two sources: first the aieinfo record, then the image
// left by the step before it.
TEST_F(Aie, NodeTable) {
    struct Case {
        const char* what;
        Args args;
        QEngGenericHeader in;
        // Runs parallel to sources: entry k of one belongs to entry k of the other, and a case
        // needs both at the same length.
        std::vector<std::string> rows;
        std::vector<std::vector<std::string>> sources;
    };
    const auto srgb = image(8, 3, QENG_COLOR_SRGB);
    // Reading the first case: jpegdetect (#0) and scale (#1) both take the input, crop (#2) takes
    // #1, and aieinfo (#3) takes the crop and then the detection. With sigmafilter disabled there
    // is no #0 detection, so scale becomes #0, aieinfo #2, and aieinfo has one source. Conversions
    // go in front and move everything up; both the analysis and the first corrector then read the
    // last conversion rather than "in".
    const Case cases[] = {
        {"no configuration: the whole chain on 8-bit sRGB",
         Args{},
         srgb,
         {detect, scale, crop_whole, info, tiles, floyd, tv, sigma},
         {{"in"}, {"in"}, {"#1"}, {"#2", "#0"}, {"#3", "in"}, {"#3", "#4"}, {"#3", "#5"}, {"#3", "#6"}}},
        {"sat disables saturation, passed on",
         Args{}.texts("disable:#s", {"sat"}),
         srgb,
         {detect, scale, crop_whole, "aieinfo config=\"aie.dat\" disable=\"sat\"", tiles, floyd, sigma},
         {{"in"}, {"in"}, {"#1"}, {"#2", "#0"}, {"#3", "in"}, {"#3", "#4"}, {"#3", "#5"}}},
        {"lce: trc of the table bits in place of tiletrc",
         Args{}.texts("disable:#s", {"lce"}),
         srgb,
         {detect, scale, crop_whole, "aieinfo config=\"aie.dat\" disable=\"lce\"",
          "trc fieldname_trc=red_trc green_trc blue_trc length=8", floyd, tv, sigma},
         {{"in"}, {"in"}, {"#1"}, {"#2", "#0"}, {"#3", "in"}, {"#3", "#4"}, {"#3", "#5"}, {"#3", "#6"}}},
        {"sigmafilter: no jpegdetect, one analysis input, no sigma filter; not passed on",
         Args{}.texts("disable:#s", {"sigmafilter"}),
         srgb,
         {scale, crop_whole, info, tiles, floyd, tv},
         {{"in"}, {"#0"}, {"#1"}, {"#2", "in"}, {"#2", "#3"}, {"#2", "#4"}}},
        {"sharp, co and con: sharpness off, colorbalance and contrast passed on",
         Args{}.texts("disable:#s", {"sharp", "co", "con"}),
         srgb,
         {detect, scale, crop_whole, "aieinfo config=\"aie.dat\" disable=\"sharp\" \"co\" \"con\"", tiles, tv, sigma},
         {{"in"}, {"in"}, {"#1"}, {"#2", "#0"}, {"#3", "in"}, {"#3", "#4"}, {"#3", "#5"}}},
        {"an empty name selects smartunmap: not passed on",
         Args{}.texts("disable:#s", {""}),
         image(8, 1, QENG_COLOR_BUILD_MAP),
         {"unmap", "cspace outspace=sRGB expert=", detect, scale, crop_whole, info, tiles, floyd, tv, sigma},
         {{"in"}, {"#0"}, {"#1"}, {"#1"}, {"#3"}, {"#4", "#2"}, {"#5", "#1"}, {"#5", "#6"}, {"#5", "#7"},
          {"#5", "#8"}}},
        {"16-bit BuildMap in pixel interleave: convert, interleave, degif, cspace",
         Args{},
         image(16, 1, QENG_COLOR_BUILD_MAP, QENG_INTERLEAVE_PIXEL),
         {"convert to=8", "interleave scanline=", "degif", "cspace outspace=sRGB expert=", detect, scale, crop_whole,
          info, tiles, floyd, tv, sigma},
         {{"in"}, {"#0"}, {"#1"}, {"#2"}, {"#3"}, {"#3"}, {"#5"}, {"#6", "#4"}, {"#7", "#3"}, {"#7", "#8"},
          {"#7", "#9"}, {"#7", "#10"}}},
        {"klinear grey: cspace alone",
         Args{},
         image(8, 1, QENG_COLOR_K_LINEAR),
         {"cspace outspace=sRGB expert=", detect, scale, crop_whole, info, tiles, floyd, tv, sigma},
         {{"in"}, {"#0"}, {"#0"}, {"#2"}, {"#3", "#1"}, {"#4", "#0"}, {"#4", "#5"}, {"#4", "#6"}, {"#4", "#7"}}},
        {"grayLinear and rgbLinear need no conversion",
         Args{}.texts("disable:#s", {"sigmafilter", "sat", "sharpness"}),
         image(8, 1, QENG_COLOR_GRAY_LINEAR),
         {scale, crop_whole, "aieinfo config=\"aie.dat\" disable=\"sat\" \"sharpness\"", tiles},
         {{"in"}, {"#0"}, {"#1"}, {"#2", "in"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Nodes n = nodes(c.args, c.in);
        // A failed init leaves no graph worth comparing, so the test stops here and prints the
        // operation's message.
        ASSERT_EQ(n.init, 1) << n.message;
        EXPECT_EQ(n.rows, c.rows);
        EXPECT_EQ(n.sources, c.sources);
        // The graph's output must be the last row's node: eight rows give "#7". A corrector that
        // was added but not used as the output would show up here.
        EXPECT_EQ(n.output, "#" + std::to_string(c.rows.size() - 1));
    }
}

// The rows of the analysis branch and the first corrector a configuration gives.
TEST_F(Aie, ConfigurationKeys) {
    struct Case {
        const char* what;
        std::vector<std::string> texts;  // one configuration file each, in order
        std::vector<std::string> rows;   // the rows from scale (or crop) to the first corrector
    };
    // The part of the tiletrc row that does not depend on the two keys localcontrast_tiletrc_store
    // and localcontrast_trc_method. The first adds a fieldname argument, the second the "simple="
    // flag, and either may be missing.
    const std::string store_trc = "tiletrc fieldname_trc=red_trc green_trc blue_trc fieldname_strips=strips ";
    // "@info" stands for the aieinfo row, whose paths are known only once the files are written.
    // For the curve length, table_size 1024 is 2 to the 10th, hence length=10. In the case of two
    // files with a short second one, "0.2 0.3" is filled up to 0.2 0.3 -1 -1, not with the first
    // file's 0.5 0.5, and that is taken as the whole image.
    const Case cases[] = {
        {"auto_scale -1 512: no scale, crop reads the converted image",
         {"auto_scale: -1 512\n"},
         {"crop fwindow=0.000000 0.000000 1.000000 1.000000", "@info", tiles}},
        {"auto_scale 300 200, auto_crop of four",
         {"auto_scale: 300 200\nauto_crop: 0.1 0.2 0.5 0.25\n"},
         {"scale window=300 200 lessthan=", "crop fwindow=0.100000 0.200000 0.500000 0.250000", "@info", tiles}},
        {"auto_crop of three values: the whole image",
         {"auto_crop: 0.1 0.2 0.5\n"},
         {scale, crop_whole, "@info", tiles}},
        {"two files: the second decides all four",
         {"auto_crop: 0.1 0.1 0.5 0.5\n", "auto_crop: 0.2 0.3 0.4 0.6\n"},
         {scale, "crop fwindow=0.200000 0.300000 0.400000 0.600000", "@info", tiles}},
        {"two files, the second giving two: the other two are -1, the whole image",
         {"auto_crop: 0.1 0.1 0.5 0.5\n", "auto_crop: 0.2 0.3\n"},
         {scale, crop_whole, "@info", tiles}},
        {"local contrast off, table_size 1024: trc of 10 bits",
         {"localcontrast_enabled: FALSE\ntable_size: 1024\n"},
         {scale, crop_whole, "@info", "trc fieldname_trc=red_trc green_trc blue_trc length=10"}},
        {"a table_size of no number in the second file: the first's 1024 stands",
         {"localcontrast_enabled: false\ntable_size: 1024\n", "table_size: big\n"},
         {scale, crop_whole, "@info", "trc fieldname_trc=red_trc green_trc blue_trc length=10"}},
        {"store knot, method tiletrc",
         {"localcontrast_tiletrc_store: Knot\nlocalcontrast_trc_method: tiletrc\n"},
         {scale, crop_whole, "@info", store_trc + "fieldname_tile_trc_knots=tile_trc_knots"}},
        {"store neither, method Simple",
         {"localcontrast_tiletrc_store: none\nlocalcontrast_trc_method: Simple\n"},
         {scale, crop_whole, "@info", store_trc + "simple="}},
        {"localcontrast_enabled true of any case",
         {"localcontrast_enabled: True\n"},
         {scale, crop_whole, "@info", tiles}},
    };
    // Runs on across the cases, because they share one directory: restarting it would make a later
    // case overwrite files of an earlier one.
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> names, paths;
        for (const std::string& t : c.texts) {
            names.push_back(file("c" + std::to_string(serial++) + ".dat", t));
            paths.push_back((data / names.back()).string());
        }
        // Files are given by bare name while the expected row holds full paths, so the lookup is
        // tested too. Disabling sigmafilter removes the jpegdetect row, which puts scale, or crop
        // when there is no scale, at row 0.
        const Nodes n = nodes(Args{}.texts("config:#s", names).texts("disable:#s", {"sigmafilter"}));
        ASSERT_EQ(n.init, 1) << n.message;
        std::string config;
        // Builds the list as the row prints it: every path in quotes, one blank between two of
        // them, none before the first.
        for (const std::string& p : paths) config += (config.empty() ? "" : " ") + q + p + q;
        std::vector<std::string> want;
        for (const std::string& r : c.rows) want.push_back(r == "@info" ? "aieinfo config=" + config : r);
        // Guards the next line, where begin() plus want.size() would run past the end of a shorter
        // list.
        ASSERT_GE(n.rows.size(), want.size());
        EXPECT_EQ(std::vector<std::string>(n.rows.begin(), n.rows.begin() + long(want.size())), want);
    }
}

// The two analyses treat a list of files differently: jpegdetect is given one file, aieinfo the
// whole list.
TEST_F(Aie, ConfiguredFilesReachBothAnalyses) {
    const std::string a = file("a.dat", "black: 0\n"), b = file("b.dat", "white: 255\n");
    const Nodes n = nodes(Args{}.texts("config:#s", {a, b}));
    ASSERT_EQ(n.init, 1) << n.message;
    const std::string pa = q + (data / a).string() + q, pb = q + (data / b).string() + q;
    // With a.dat and b.dat given, jpegdetect gets b.dat, the last one, in line with the rule that
    // the last file decides.
    EXPECT_EQ(n.rows[0], "jpegdetect info= config=" + pb);
    // Row 3 because detection, scale and crop come before it. The files keep the order in which
    // they were given.
    EXPECT_EQ(n.rows[3], "aieinfo config=" + pa + " " + pb);
    // Without a config list, "aie.dat" found along the data path is handed on by its path.
    file("aie.dat", "auto_scale: 100 100\n");
    // No argument names the file here; the scale of 100 100 in row 1 shows that its contents were
    // read as well as its path found.
    const Nodes d = nodes(Args{});
    ASSERT_EQ(d.init, 1) << d.message;
    EXPECT_EQ(d.rows[1], "scale window=100 100 lessthan=");
    EXPECT_EQ(d.rows[3], "aieinfo config=" + q + (data / "aie.dat").string() + q);
}

// Each refusal must give an init of -1 and exactly this message. A failure inside the
// configuration reading carries two messages joined by a comma: the particular cause first, then
// the general "Error Parsing Config file(s)".
TEST_F(Aie, Refusals) {
    const std::string readable = file("exposure.tbl", "0 1 2\n");
    // The brace is opened and not closed, so the file is found but cannot be parsed, which sets
    // this case apart from the missing file.
    file("bad.dat", "key: {\n");
    struct Case {
        const char* what;
        Args args;
        int init;
        std::string message;
    };
    // In the load list the keyword decides how many values follow it: sigmafilter takes two, so
    // "5" alone is refused, while sharp and colorbalance take one. A table_size of 300 is no power
    // of two and fails where the 256 and 1024 used elsewhere give 8 and 10 bits.
    const Case cases[] = {
        {"a disable name of no keyword", Args{}.texts("disable:#s", {"speckle"}), -1,
         "QE-02: Error trying to disable speckle."},
        {"an analyze name of no keyword", Args{}.texts("analyze:#s", {"sat", "noise"}), -1,
         "QE-02: Error trying to analyze noise."},
        {"a load name of no keyword", Args{}.texts("load:#s", {"gamma", "1"}), -1,
         "QE-02: Error attempting to load invalid state gamma."},
        {"sigmafilter 5: the weight is missing", Args{}.texts("load:#s", {"sigmafilter", "5"}), -1,
         "QE-02: Error trying to load state for sigmafilter analysis."},
        {"sharp without its value", Args{}.texts("load:#s", {"sharp"}), -1,
         "QE-02: Error trying to load state for sharpness analysis."},
        {"colorbalance without its value", Args{}.texts("load:#s", {"colorbalance"}), -1,
         "QE-02: Error trying to load state for colorbalance analysis."},
        {"an exposure file that does not open", Args{}.texts("load:#s", {"exposure", "/nonexistent/e.tbl"}), -1,
         "QE-02: Error opening exposure data file /nonexistent/e.tbl."},
        {"a save name of no keyword", Args{}.texts("save:#s", {"noise"}), -1,
         "QE-02: Error trying to save state for noise analysis."},
        {"a config file not found", Args{}.texts("config:#s", {"missing.dat"}), -1,
         "QE-02: Error opening config file missing.dat., QE-02: Error Parsing Config file(s)."},
        {"a config file that does not parse", Args{}.texts("config:#s", {"bad.dat"}), -1,
         "QE-02: Error parsing config file bad.dat., QE-02: Error Parsing Config file(s)."},
        {"table_size 300", Args{}.texts("config:#s", {"c300.dat"}), -1,
         "QE-133: Error setting table_bits., QE-02: Error Parsing Config file(s)."},
        {"a log that does not open", Args{}.text("log:s", "/nonexistent/dir/aie.log"), -1,
         "QE-02: Error opening log file /nonexistent/dir/aie.log."},
        {"an extra table not found", Args{}.texts("tables:#s", {"nocurve.trc"}), -1,
         "QE-111: Error adding extra table:  nocurve.trc"},
    };
    // Written after the table that names it, which is early enough: the case holds only the name,
    // and the file is opened when the loop runs it.
    file("c300.dat", "table_size: 300\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Nodes n = nodes(c.args);
        // EXPECT and not ASSERT, so one wrong message does not hide the results of the cases after
        // it.
        EXPECT_EQ(n.init, c.init);
        EXPECT_EQ(n.message, c.message);
    }
    // Two input headers.
    auto h = image(8, 3, QENG_COLOR_SRGB);
    const Nodes two = nodes_of("aie", Args{}, optest::hs(h), 2);
    EXPECT_EQ(two.init, -1);
    EXPECT_EQ(two.message, "QE-04: Requires one input image.");
}

TEST_F(Aie, LoadListReachesTheAnalysis) {
    const std::string exposure = (data / file("exposure.tbl", "0 1 2\n")).string();
    // sigmafilter's pair stays here; only the exposure pair, as written, is handed on.
    const Nodes n = nodes(Args{}.texts("load:#s", {"sigmafilter", "5", "7", "exposure", exposure}));
    ASSERT_EQ(n.init, 1) << n.message;
    EXPECT_EQ(n.rows[3], info + " load=\"exposure\" " + q + exposure + q);
    // sharp and sat are both analysis states, so the list reaches aieinfo whole, with its values
    // still as text: "1.5", not a reformatted number.
    const Nodes s = nodes(Args{}.texts("load:#s", {"sharp", "1.5", "sat", "0.8"}));
    ASSERT_EQ(s.init, 1) << s.message;
    EXPECT_EQ(s.rows[3], info + " load=\"sharp\" \"1.5\" \"sat\" \"0.8\"");
    // Save prints the state after the load list.
    testing::internal::CaptureStderr();
    // "sig" is accepted as a short form of sigmafilter. The save list is given together with the
    // load list, so the printed state shows that loading comes first.
    const Nodes v = nodes(Args{}.texts("load:#s", {"sigmafilter", "5", "7"}).texts("save:#s", {"sig", "sharp"}));
    // Fetched before the ASSERT below: an early return with the capture still running would
    // swallow the error output of later tests.
    const std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_EQ(v.init, 1) << v.message;
    // Sigma and weight are the loaded 5 and 7. Nothing loaded a value for sharp, so its factor
    // prints as zero.
    EXPECT_EQ(printed, "SAVE SIGMAFILTER SIGMA:  5   WEIGHT:  7\nSAVE SHARP FACTOR:  0.000000\n");
}

TEST_F(Aie, ExtraTablesFollowTheMainCorrection) {
    const std::string a = file("a.trc", "GrayLinear\nbits 8\n"), b = file("b.trc", "GrayLinear\nbits 8\n");
    // With sigmafilter, sharp and sat disabled the graph is scale #0, crop #1, aieinfo #2, tiletrc
    // #3, and the two extra tables become #4 and #5.
    const Nodes n = nodes(Args{}.texts("tables:#s", {a, b}).texts("disable:#s", {"sigmafilter", "sharp", "sat"}));
    ASSERT_EQ(n.init, 1) << n.message;
    const std::vector<std::string> tail(n.rows.end() - 2, n.rows.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"trc trc=" + q + (data / a).string() + q,
                                              "trc trc=" + q + (data / b).string() + q}));
    // An extra table has a single source, the image, because its curve comes from its own file and
    // not from the analysis record. The first follows the main corrector #3 and the second follows
    // the first, in list order.
    EXPECT_EQ(n.sources[n.sources.size() - 2], std::vector<std::string>{"#3"});
    EXPECT_EQ(n.sources.back(), std::vector<std::string>{"#4"});
}

// More configuration files than a fixed list of 127 would hold: all are read, the last
// deciding.
TEST_F(Aie, ManyConfigurationFiles) {
    std::vector<std::string> names;
    // Every file has its own width, 100 + k, so the row tells which file decided: the last one has
    // k = 199 and gives 299.
    for (int k = 0; k < 200; ++k)
        names.push_back(file("m" + std::to_string(k) + ".dat", "auto_scale: " + std::to_string(100 + k) + " 64\n"));
    const Nodes n = nodes(Args{}.texts("config:#s", names));
    ASSERT_EQ(n.init, 1) << n.message;
    // Row 1, since jpegdetect takes row 0 when sigmafilter is left on.
    EXPECT_EQ(n.rows[1], "scale window=299 64 lessthan=");
}

// Parses the built-in text by hand instead of with the engine's reader, so the order of the keys
// and their repeats can be checked, which a lookup by key would not show.
TEST_F(Aie, DefaultsText) {
    const std::string text = __QEngGetAIEFile_aie();
    std::istringstream lines(text);
    std::vector<std::string> keys;
    std::map<std::string, std::string> value;
    int count = 0;
    // The count goes up in the loop header, so it also covers the comment and blank lines that the
    // body leaves with continue.
    for (std::string l; std::getline(lines, l); ++count) {
        if (l.empty() || l[0] == '#') continue;
        const auto colon = l.find(':');
        ASSERT_NE(colon, std::string::npos) << l;
        keys.push_back(l.substr(0, colon));
        std::string v = l.substr(colon + 1);
        // Cuts a trailing remark. Without a '#' find gives npos, and substr then keeps the whole
        // value.
        v = v.substr(0, v.find('#'));
        // Needs a value after the colon: for a blank one find_first_not_of gives npos and substr
        // throws.
        v = v.substr(v.find_first_not_of(' '));
        v = v.substr(0, v.find_last_not_of(' ') + 1);
        // Some keys, such as contrast_power and saturate_max, occur twice. The map keeps the first
        // value, while the list of keys keeps both places.
        if (value.count(keys.back()) == 0) value[keys.back()] = v;
    }
    EXPECT_EQ(count, 286);
    const std::vector<std::string> want = {
        "black", "white", "table_size", "auto_scale", "auto_roi", "auto_crop", "confidence", "gray_confidence",
        "rgb_confidence", "noise_gamma_threshold", "noise_suppression", "jpeg_detect_minimum", "sigma_jpeg_detect",
        "sigma_jpeg_map", "despeckle_elements", "despeckle_sigma", "sharp_min_edge", "sharp_max_edge",
        "sharp_multiplier", "sharp_offset", "sharp_levels", "sharp_table", "sharp_min_define", "sharp_max_define",
        "sharp_mode", "sharp_phantom", "gamma_range_90", "gamma_range_100", "gamma_90", "gamma_100",
        "gamma_confidence_range", "gamma_confidence_90", "gamma_confidence_100", "localcontrast_tiletrc_store",
        "localcontrast_trc_method", "localcontrast_num_vertical_strips", "localcontrast_num_horizontal_strips",
        "localcontrast_num_segments", "localcontrast_alpha", "localcontrast_max_gain", "localcontrast_k",
        "localcontrast_cutoff_min_gain", "localcontrast_max_knot_size", "contrast_region", "contrast_weights",
        "contrast_average", "contrast_min_valid", "contrast_variance", "contrast_power", "contrast_power1",
        "contrast_power2", "contrast_power3", "contrast_power", "contrast_max_variance", "contrast_max_variance1",
        "contrast_max_variance2", "contrast_factor3", "contrast_confidence_power", "colorbalance_mode",
        "colorbalance_max_gray_off", "colorbalance_max_white_off", "colorbalance_max_black_off",
        "colorbalance_white_off_mult", "colorbalance_black_off_mult", "colorbalance_black_weight",
        "colorbalance_white_weight", "colorbalance_gray_check", "colorbalance_color_check",
        "colorbalance_color_check", "saturate_min", "saturate_max", "saturate_point", "saturate_offset",
        "saturate_epsilon", "saturate_black", "saturate_white", "saturate_max"};
    EXPECT_EQ(keys, want);
    EXPECT_EQ(value["table_size"], "256");
    EXPECT_EQ(value["auto_scale"], "512 512");
    EXPECT_EQ(value["auto_crop"], "0.0 0.0 1.0 1.0");
    EXPECT_EQ(value["localcontrast_tiletrc_store"], "trc");
    EXPECT_EQ(value["localcontrast_trc_method"], "tiletrc");
    // The text leaves this key out, yet the graph below still gets the tile corrector: an absent
    // key counts as enabled.
    EXPECT_EQ(value.count("localcontrast_enabled"), 0u);
    // Installed as "aie.dat", the text gives the graph of its values: the tile corrector
    // without the simple method.
    file("aie.dat", text);
    // Closes the circle: the text is read back by the engine as a real file. Its method, tiletrc,
    // is why row 4 here lacks the "simple=" that the graph without any file has.
    const Nodes n = nodes(Args{});
    ASSERT_EQ(n.init, 1) << n.message;
    EXPECT_EQ(n.rows[4], "tiletrc fieldname_trc=red_trc green_trc blue_trc fieldname_strips=strips "
                         "fieldname_tile_trc=tile_trc");
}

}  // namespace

namespace {

using optest::Bytes;
using optest::Outcome;

// Raw argument lists are arrays of QEngWord, so pointers to names and values are cast into them,
// and a 0 ends the list. Only the address goes in: the value behind it has to live until the
// operation has run.
QEngWord word(const void* p) { return reinterpret_cast<QEngWord>(p); }

// A photograph-like page: smooth colour ramps with a few edges.
Bytes photo(int w, int h) {
    // Three bytes per pixel, rows packed without padding; the index below puts the three channel
    // values of a pixel side by side.
    Bytes b(std::size_t(w * h * 3));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                // The product is taken before the remainder, so the ramp stays within 0 to 149 and
                // the sum within 40 to 229. At x=10, y=5, c=1: (30+10)*2 is 80, 80 % 150 is 80,
                // the checker term (1+0) % 2 adds 40, and v is 160. The factor c + 1 gives the
                // channels different slopes, so a mix-up between them changes the result.
                int v = 40 + (x * 3 + y * 2) * (c + 1) % 150 + ((x / 9 + y / 7) % 2) * 40;
                b[std::size_t((y * w + x) * 3 + c)] = static_cast<unsigned char>(std::min(v, 255));
            }
    return b;
}

// Runs one operation with its input fed whole. It uses EXPECT because gtest's ASSERT macros need a
// function that returns void; a failed step is reported and its outcome still handed back.
Outcome step(const optest::Op& op, const std::vector<optest::Input>& in) {
    Outcome o = optest::run(op, in, 0);
    EXPECT_TRUE(o.ok()) << op.name << ": " << o.message;
    return o;
}

// A 256-entry curve that starts at a and climbs by about b, in integer steps and capped at 255.
// ramp(20, 220) ends at 20 + 255*220/256 = 239. Even ramp(0, 255) is no identity: the division
// rounds down, so entry 255 is 254.
std::vector<int> ramp(int a, int b) {
    std::vector<int> c(256, 0);
    for (int i = 0; i < 256; ++i) c[std::size_t(i)] = std::min(255, a + i * b / 256);
    return c;
}

// The engine's aie over stand-in analyses whose records the test sets.
class AieRecords : public Aie {
protected:
    void SetUp() override {
        Aie::SetUp();
        // The descriptors and the list are static because the engine is handed pointers to them;
        // they must not vanish when SetUp returns. A null pointer ends the list.
        static const QEngFuncDesc d[] = {
            aiestandin::describe("aieinfo", aiestandin::aieinfo_init, aiestandin::aieinfo_args, -1),
            aiestandin::describe("jpegdetect", aiestandin::jpegdetect_init, aiestandin::jpegdetect_args, 1)};
        static const QEngFuncDesc* list[] = {&d[0], &d[1], nullptr};
        ASSERT_EQ(QEngRegisterFuncDescList(list, &handle_), 1);
        aiestandin::given().clear();
        aiestandin::RecordBuilder().reals("confidence", {0.7}).ints("weight", {3}).install(
            aiestandin::named_record("jpegdetect"));
    }
    // Unregisters before the base class tears down, while the engine is still the one the handle
    // came from. gtest calls TearDown even when SetUp failed, hence the test for a handle that was
    // never set.
    void TearDown() override {
        if (handle_ != 0) QEngUnregisterFuncDescList(handle_);
        Aie::TearDown();
    }
    QEngFuncDescHandle handle_ = 0;
};

// aie's graph against its correctors run one by one on the analysis record.
TEST_F(AieRecords, OutputEqualsItsCorrectorsOnTheRecord) {
    // The field names must match the fieldname arguments in aie's rows, because the correctors
    // find their values in the record by name.
    aiestandin::RecordBuilder rec;
    rec.reals("edge", {1.6})
        .text("symmetry", "asymmetric", 16)
        .text("phantom", "phantom", 16)
        .reals("saturation", {1.3})
        .reals("sigmafilter_confidence", {0.7})
        .ints("sigmafilter_weight", {4})
        .ints("bits", {8})
        .ints("red_trc", ramp(20, 220))
        .ints("green_trc", ramp(0, 255))
        .ints("blue_trc", ramp(35, 200));
    rec.install(aiestandin::named_record("aieinfo"));
    const aiestandin::Record& r = aiestandin::named_record("aieinfo");
    auto h = image(8, 3, QENG_COLOR_SRGB);
    h.dims[0] = 96;
    h.dims[1] = 64;
    // The byte counts in the header follow from its dimensions, which were just changed from 40 by
    // 30.
    ASSERT_GE(QEngHeaderFillInBytes(optest::hs(h)), 0);
    const Bytes rows = photo(96, 64);
    const optest::Input img{optest::hs(h), rows};
    // Wraps the record's bytes as an input of its own, described by its field specs, so it can be
    // the first input of a corrector just as aieinfo's output is in the graph.
    optest::HeaderPtr info_h = optest::info_header(r.specs, r.bytes.size());
    const optest::Input record{info_h.get(), r.bytes, r.bytes.size()};
    // The four steps repeat the graph's order when lce is disabled: trc, floyd, tvcolor,
    // sigmafilter. Each takes the record first and the rows of the step before second. A length of
    // 8 bits fits the 256 entries of the curves.
    const Outcome curved = step(optest::Op("trc", Args{}
                                                      .texts("fieldname_trc:#s", {"red_trc", "green_trc", "blue_trc"})
                                                      .ints("length:i", {8})),
                                {record, img});
    static int levels = 256;
    const Outcome floyd_out = step(optest::Op("floyd", Args{}
                                                           .text("fieldname_edge:s", "edge")
                                                           .text("fieldname_symmetry:s", "symmetry")
                                                           .text("fieldname_phantom:s", "phantom")
                                                           .raw({word("levels:#i"), word(&levels), 0})),
                                   {record, optest::Input{optest::hs(h), curved.rows()}});
    const Outcome tv_out = step(optest::Op("tvcolor", Args{}.text("fieldname_chroma:s", "saturation")),
                            {record, optest::Input{optest::hs(h), floyd_out.rows()}});
    const Outcome want = step(optest::Op("sigmafilter", Args{}.text("fieldname_centerweight:s", "sigmafilter_weight")),
                              {record, optest::Input{optest::hs(h), tv_out.rows()}});
    EXPECT_EQ(want.rows().size(), rows.size()) << curved.rows().size() << " " << floyd_out.rows().size() << " " << tv_out.rows().size();
    // Makes the comparison mean something: if the correctors left the page unchanged, a graph that
    // merely copies its input would pass too.
    EXPECT_NE(want.rows(), rows);
    // Fed whole and in pieces of 7 lines, which do not divide the 64 rows evenly, so the last
    // piece is shorter.
    for (std::size_t feed : {std::size_t(0), std::size_t(7)}) {
        SCOPED_TRACE(optest::feed_name(feed));
        aiestandin::given().clear();
        // lce must be disabled, as the record holds plain curves and none of the tile fields that
        // tiletrc would ask for.
        const Outcome got = optest::run(optest::Op("aie", Args{}.texts("disable:#s", {"lce"})), img, feed);
        ASSERT_TRUE(got.ok()) << got.message;
        EXPECT_EQ(optest::first_difference(got.rows(), want.rows()), "");
        // What the analyses were given.
        EXPECT_EQ(aiestandin::given(), (std::vector<std::string>{"jpegdetect info config=aie.dat inputs=1",
                                                                 "aieinfo config=aie.dat disable=lce inputs=2"}));
    }
    // The log goes to aieinfo as a stream of the graph's own scope, never as text.
    const std::string log = (data / "aie.log").string();
    aiestandin::given().clear();
    const Outcome logged =
        optest::run(optest::Op("aie", Args{}.text("log:s", log).texts("disable:#s", {"lce", "sigmafilter"})), img, 0);
    ASSERT_TRUE(logged.ok()) << logged.message;
    // Disabling sigmafilter removes the jpegdetect entry and leaves aieinfo with one input. The
    // name itself does not reach aieinfo; only lce does.
    EXPECT_EQ(aiestandin::given(),
              (std::vector<std::string>{"aieinfo logfptr=stream config=aie.dat disable=lce inputs=1"}));
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("stand-in analysis\n"), std::string::npos) << text;
    // A graph text cannot give the stream: a "logfptr" of text is refused by the graph.
}

}  // namespace

namespace {

// The getters aie reads its keys with, over sets read from texts: the last set holding the
// key decides; integers are clamped; arrays fill what the deciding set leaves out with the
// default; words are the value's first.
TEST_F(Aie, GettersOfTheConfiguration) {
    // Owns the sets for one case: read in the constructor, freed in the destructor, so a failed
    // ASSERT that leaves the test early does not leak them.
    struct Sets {
        std::vector<QEngUserCMData*> list;
        explicit Sets(const std::vector<std::string>& texts) {
            for (const std::string& t : texts) {
                // The stream reads straight from the string's buffer, so the text has to stay
                // alive until the stream is closed. The cast only satisfies the parameter type.
                QEngIO* io = QEngIO_Str(const_cast<char*>(t.data()), intptr_t(t.size()));
                QEngUserCMData* s = nullptr;
                EXPECT_EQ(QEngReadUserCMData(io, &s, 0), 1) << t;
                io->close(io);
                // A failed read leaves a null pointer here, which would end the list early for the
                // getters; the EXPECT above reports it.
                list.push_back(s);
            }
            // The getters take no count and stop at this null pointer.
            list.push_back(nullptr);
        }
        ~Sets() {
            for (QEngUserCMData* s : list)
                if (s != nullptr) QEngFreeUserCMData(s);
        }
    };
    using namespace imgforge::enhance;
    struct IntCase {
        const char* what;
        std::vector<std::string> texts;
        int want;
    };
    // The getter looks from the last set back: with 512 and then "big", the last set has no
    // number, so 512 from the set before stands. Only when no set gives a number does the default
    // of 256 apply. A value of -5 is a number, and is raised to the minimum of 0.
    const IntCase ints[] = {
        {"absent: the default", {"black: 0\n"}, 256},
        {"the last set decides", {"table_size: 512\n", "table_size: 1024\n"}, 1024},
        {"leading blanks skipped", {"table_size:    \t2048\n"}, 2048},
        {"clamped at the minimum", {"table_size: -5\n"}, 0},
        {"key without regard to case", {"TABLE_SIZE: 4096\n"}, 4096},
        {"a value that is no number keeps the set before's", {"table_size: 512\n", "table_size: big\n"}, 512},
        {"no number in the only set: the default", {"table_size: big\n"}, 256},
    };
    for (const IntCase& c : ints) {
        SCOPED_TRACE(c.what);
        Sets s(c.texts);
        EXPECT_EQ(aieGetParamInt(s.list.data(), "table_size", 256, 0, 2147483647), c.want);
    }
    struct ArrayCase {
        const char* what;
        std::vector<std::string> texts;
        std::vector<int> want;
    };
    // Here one set supplies the whole array. From "1 2" and then "7" the result is 7 512: the
    // missing second value comes from the default, not from the earlier set's 2.
    const ArrayCase arrays[] = {
        {"absent: both defaults", {}, {512, 512}},
        {"one value: the second the default", {"auto_scale: 300\n"}, {300, 512}},
        {"the last set decides every position", {"auto_scale: 1 2\n", "auto_scale: 7\n"}, {7, 512}},
        {"at most n values", {"auto_scale: 1 2 3\n"}, {1, 2}},
    };
    for (const ArrayCase& c : arrays) {
        SCOPED_TRACE(c.what);
        Sets s(c.texts);
        int* got = aieGetParamIntArray(s.list.data(), "auto_scale", 512, 2);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::vector<int>(got, got + 2), c.want);
        // The caller owns the array and must release it with the engine's own free function.
        qeng_internal_free(got);
    }
    {
        Sets s({"auto_crop: 0.1 0.2 0.3 0.4 0.5\n"});
        double* got = aieGetParamRealArray(s.list.data(), "auto_crop", -1, 4);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::vector<double>(got, got + 4), (std::vector<double>{0.1, 0.2, 0.3, 0.4}));
        qeng_internal_free(got);
        // Asking for no values gives a null pointer even though the key is present, so there is
        // nothing to free.
        EXPECT_EQ(aieGetParamRealArray(s.list.data(), "auto_crop", -1, 0), nullptr);
    }
    {
        // The two keys are in different sets, so the first lookup has to pass over the last set,
        // which lacks its key. "knot trc" gives only its first word.
        Sets s({"localcontrast_tiletrc_store: knot trc\n", "localcontrast_trc_method:   tiletrc\n"});
        char* w = aieGetParamString(s.list.data(), "localcontrast_tiletrc_store", "trc");
        EXPECT_STREQ(w, "knot");
        qeng_internal_free(w);
        w = aieGetParamString(s.list.data(), "localcontrast_trc_method", "simple");
        EXPECT_STREQ(w, "tiletrc");
        qeng_internal_free(w);
        w = aieGetParamString(s.list.data(), "localcontrast_enabled", "true");
        EXPECT_STREQ(w, "true");
        // The default comes back as memory the caller frees, just like a value that was found, so
        // a caller need not tell the two apart.
        qeng_internal_free(w);
        // A null default lets a caller see that a key is absent, which any text as default would
        // hide.
        EXPECT_EQ(aieGetParamString(s.list.data(), "localcontrast_enabled", nullptr), nullptr);
    }
}

}  // namespace

namespace {

using optest::Bytes;
using optest::Outcome;
using aiescans::alone;
using aiescans::corpus_scan;
using aiescans::Scan;
using aiescans::output_of;

// aie's graph run step by step as its table gives it: the analysis of the reduced copy,
// then its correctors on the full image, each reading the analysis's record.
Bytes aie_by_hand(const optest::Input& page) {
    // The argument lists below carry the addresses of these three, so they have to outlive the
    // operations that read them.
    static int levels = 256;
    static const int window[2] = {512, 512};
    static const QEngFWin whole{0, 0, 1, 1};
    // Detection reads the full page and not the reduced copy, as its source "in" in the node table
    // says.
    const Outcome detected = alone(optest::Op("jpegdetect", Args{}.flag("info:").text("config:s", "aie.dat")), {page});
    const Outcome reduced = alone(
        optest::Op("scale", Args{}.raw({word("window:ii"), word(&window[0]), word(&window[1]), 0}).flag("lessthan:")),
        {page});
    const Outcome cropped = alone(optest::Op("crop", Args{}.raw({word("fwindow:wf"), word(&whole), 0})), {output_of(reduced)});
    // The order of the inputs matters: the cropped image first, the detection's result second.
    const Outcome analysed = alone(optest::Op("aieinfo", Args{}.texts("config:#s", {"aie.dat"})),
                               {output_of(cropped), output_of(detected)});
    const optest::Input record = output_of(analysed);
    // With no configuration file in the directory the graph uses the simple method, so the flag
    // has to be set here as well.
    const Outcome tiled = alone(optest::Op("tiletrc", Args{}
                                                         .texts("fieldname_trc:#s", {"red_trc", "green_trc", "blue_trc"})
                                                         .text("fieldname_strips:s", "strips")
                                                         .text("fieldname_tile_trc:s", "tile_trc")
                                                         .flag("simple:")),
                                {record, page});
    // The page's own header goes with the rows of the step before: the correctors change sample
    // values and leave size and layout alone.
    const Outcome sharp = alone(optest::Op("floyd", Args{}
                                                        .text("fieldname_edge:s", "edge")
                                                        .text("fieldname_symmetry:s", "symmetry")
                                                        .text("fieldname_phantom:s", "phantom")
                                                        .raw({word("levels:#i"), word(&levels), 0})),
                                {record, optest::Input{page.header, tiled.rows()}});
    const Outcome saturated = alone(optest::Op("tvcolor", Args{}.text("fieldname_chroma:s", "saturation")),
                                    {record, optest::Input{page.header, sharp.rows()}});
    const Outcome smoothed = alone(optest::Op("sigmafilter", Args{}.text("fieldname_centerweight:s", "sigmafilter_weight")),
                                   {record, optest::Input{page.header, saturated.rows()}});
    return smoothed.rows();
}

// Over the real analyses, on a colour and a grey scan: aie's output is its correctors' on
// the record the analysis gives, fed whole and by 7 lines.
TEST_F(Aie, RealAnalysesOnCorpusScans) {
    IMGF_REQUIRE_CORPUS();
    for (const char* name : {"1555.007.jpg", "w91frag.jpg"}) {
        SCOPED_TRACE(name);
        Scan s = corpus_scan(name);
        ASSERT_FALSE(s.rows.empty());
        const optest::Input page = s.input();
        const Bytes want = aie_by_hand(page);
        // Checked before the graph runs, since a chain by hand that lost rows would make a useless
        // reference.
        ASSERT_EQ(want.size(), s.rows.size());
        EXPECT_NE(want, s.rows);
        for (std::size_t feed : {std::size_t(0), std::size_t(7)}) {
            SCOPED_TRACE(optest::feed_name(feed));
            // aie runs without arguments here, so all its steps and default settings take part,
            // which the hand-run chain has to match.
            const Outcome got = optest::run(optest::Op("aie"), page, feed);
            ASSERT_TRUE(got.ok()) << got.message;
            EXPECT_EQ(optest::first_difference(got.rows(), want), "");
        }
    }
}

}  // namespace

namespace {

// Every allocation failure through aie's graph, over the stand-in analyses. The graph calls
// say no more than that a node could not be added, initialised or run, so memory running
// out inside them surfaces as their "QE-09" and "QE-10" or as aie's own node messages, not
// as "QE-06" (and crop's pass-through set-up calls a header copy that fails "Error handling
// the output header"); results and leaks are still judged.
TEST_F(AieRecords, EveryAllocationFailure) {
    // Holds just the fields that the correctors of this graph name. With lce disabled the three
    // plain curves are enough and no tile fields are needed.
    aiestandin::RecordBuilder()
        .reals("edge", {1.4})
        .text("symmetry", "symmetric", 16)
        .text("phantom", "phantom", 16)
        .reals("saturation", {1.2})
        .ints("sigmafilter_weight", {3})
        .ints("red_trc", ramp(10, 230))
        .ints("green_trc", ramp(0, 255))
        .ints("blue_trc", ramp(20, 210))
        .install(aiestandin::named_record("aieinfo"));
    auto h = image(8, 3, QENG_COLOR_SRGB);
    h.dims[0] = 24;
    h.dims[1] = 16;
    ASSERT_GE(QEngHeaderFillInBytes(optest::hs(h)), 0);
    // Beginnings of messages that count as a proper report of a failed allocation in this graph,
    // besides the usual one. A new kind of node with its own message would need an entry here.
    const optest::KnownFaults graph = {{"QE-09: ", "QE-10: ", "QE-111: ", "QE-201: ", "QE-203: ", "QE-205: ",
                                         "Error handling the output header"}};
    const optest::Walk w = optest::walk_allocations(optest::Op("aie", Args{}.texts("disable:#s", {"lce"})),
                                                    {optest::Input{optest::hs(h), photo(24, 16)}}, 0, graph);
    // Both checks are needed: a walk in which no allocation failed would prove nothing, and one
    // that did not complete would leave later allocations untried.
    EXPECT_GT(w.failed, 0);
    EXPECT_TRUE(w.completed);
}

}  // namespace

namespace {

// A mapped image goes to the analysis and the correctors as degif (or, without smart
// unmapping, unmap) and then cspace to sRGB give it: aie over the real analyses on the
// mapped image equals aie on those steps' output.
TEST_F(Aie, MappedInputThroughDegifOrUnmap) {
    aiescans::Mapped m(64, 48);
    for (const char* unmapping : {"degif", "unmap"}) {
        SCOPED_TRACE(unmapping);
        const Outcome unmapped = aiescans::alone(optest::Op(unmapping), {m.input()});
        const Outcome converted =
            aiescans::alone(optest::Op("cspace", Args{}.text("outspace:s", "sRGB").flag("expert:")), {aiescans::output_of(unmapped)});
        // The converted image is already sRGB, so aie adds no conversion of its own to it. This
        // makes it a fair reference for the run on the mapped image, where aie must do those steps
        // itself.
        const Outcome want = optest::run(optest::Op("aie"), aiescans::output_of(converted), 0);
        ASSERT_TRUE(want.ok()) << want.message;
        EXPECT_EQ(want.header().photometry, QENG_COLOR_SRGB);
        // Smart unmapping is on by default and picks degif; disabling it by name switches the
        // graph to unmap.
        const Args args = std::string(unmapping) == "unmap" ? Args{}.texts("disable:#s", {"smartunmap"}) : Args{};
        for (std::size_t feed : {std::size_t(0), std::size_t(7)}) {
            SCOPED_TRACE(optest::feed_name(feed));
            const Outcome got = optest::run(optest::Op("aie", args), m.input(), feed);
            ASSERT_TRUE(got.ok()) << got.message;
            EXPECT_EQ(optest::first_difference(got.rows(), want.rows()), "");
            // The mapped input has one part per pixel, so three parts show that the output is the
            // converted colour image and not map indices.
            EXPECT_EQ(got.header().imageParts, 3u);
        }
    }
}

}  // namespace
