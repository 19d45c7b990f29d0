// The classic enhancement analysis: its defaults text and reader, the four analyzers against
// NumPy models (aieclassic_model.py) on generated and corpus pages, JPEG detection judged by
// libjpeg's own coder, the analyzers' log channels, and "aieinfoClassic" with its record read
// by a Python reader, its chain driven through a stand-in scaler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../flow/standins.h"
#include "enhance/aie_classic.h"
#include "optest.h"
#include "qeng_color.h"
#include "qeng_hdrmgr.h"
#include "qeng_io.h"
#include "qeng_layout.h"
#include "qeng_memory.h"
#include "qeng_state.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;
using imgforge::enhance::AIEInfoClassicParams;

// Turns an address into the integer word that the engine's argument lists carry. Only the address
// is passed, so the variable behind it has to outlive the run; the helpers below therefore point
// at members of a result struct that is returned only after the run.
QEngWord word(const void* p) { return reinterpret_cast<QEngWord>(p); }

// A pixel-interleaved 8-bit page of c channels.
struct Page {
    // Samples lie row by row from the top, the channels of a pixel side by side, with no padding:
    // sample k of pixel (x, y) is at (y * w + x) * c + k. On a 64 pixel wide RGB page, the green
    // of pixel (2, 1) is at (64 + 2) * 3 + 1 = 199.
    int w = 0, h = 0, c = 1;
    Bytes pix;
};

// Calls value(x, y, k) once for each sample in storage order, which matters to callers whose
// function draws random numbers. The result is narrowed to a byte without clamping, so a value of
// 256 would be stored as 0; functions that can leave 0..255 clamp or take a remainder themselves.
template <class F>
Page page_of(int w, int h, int c, F value) {
    Page p{w, h, c, {}};
    p.pix.reserve(std::size_t(w) * h * c);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < c; ++k) p.pix.push_back(static_cast<unsigned char>(value(x, y, k)));
    return p;
}

// A smooth picture with detail: a few waves and a little noise, as a photograph has.
Page photo(int w, int h, int c, unsigned seed) {
    // The same seed gives the same page on each call within one build. The standard fixes the
    // generator's sequence but not how the distributions use it, so another standard library may
    // give other pixels. That is why pages from here are compared with the model's answer for the
    // same bytes, not with literal numbers.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> f(0.01, 0.09), ph(0, 6.28);
    std::normal_distribution<double> noise(0, 3);
    double fx[3], fy[3], p0[3];
    // Frequencies and phases are drawn for three channels even when c is 1, so the noise starts at
    // the same point of the sequence for any channel count. The comma operators fix the order of
    // the draws; as separate function arguments their order would be open.
    for (int k = 0; k < 3; ++k) fx[k] = f(rng), fy[k] = f(rng), p0[k] = ph(rng);
    return page_of(w, h, c, [&](int x, int y, int k) {
        // The waves alone stay within 128 - 90 = 38 and 128 + 90 = 218, so clipping at 0 or 255
        // could come only from an extreme noise value.
        double v = 128 + 60 * std::sin(fx[k] * x + p0[k]) * std::cos(fy[k] * y) + 30 * std::sin(0.3 * fx[0] * (x + y)) +
                   noise(rng);
        return std::clamp(int(v), 0, 255);
    });
}

// The raster is made with all parts, mask included, and the split into image and mask parts is set
// afterwards. A grey page with a mask has p.c = 1 and two parts a pixel. A negative photometry
// means choose by channel count: RGB for three channels, grey for anything else.
QEngGenericHeader header_of(const Page& p, int photometry = -1, bool mask = false) {
    const unsigned parts = unsigned(p.c) + (mask ? 1 : 0);
    QEngGenericHeader h = optest::raster(8, parts, unsigned(p.w), unsigned(p.h), QENG_INTERLEAVE_PIXEL);
    h.imageParts = unsigned(p.c);
    h.maskParts = mask ? 1 : 0;
    h.photometry = photometry >= 0 ? photometry : p.c == 3 ? QENG_COLOR_RGB_LINEAR : QENG_COLOR_GRAY_LINEAR;
    return h;
}

// Lines of "key values...", as the model writes them.
using Values = std::map<std::string, std::vector<std::string>>;

// Splits each line at white space: the first word is the key, the others are appended to its list,
// so a key on several lines collects the values of all of them. A key without values makes no
// entry and then looks to num and ints just like a key that was never written.
Values values_of(const Bytes& text) {
    Values v;
    std::istringstream in(std::string(text.begin(), text.end()));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string key, t;
        s >> key;
        while (s >> t) v[key].push_back(t);
    }
    return v;
}

// A missing value is reported here with its key and index, and the NaN returned equals nothing, so
// an EXPECT_EQ on it fails as well. The callers compare doubles exactly, which works only while
// the model writes enough digits to read back to the same double.
double num(const Values& v, const std::string& key, std::size_t k = 0) {
    const auto it = v.find(key);
    if (it == v.end() || k >= it->second.size()) {
        ADD_FAILURE() << "no value " << key << "[" << k << "]";
        return NAN;
    }
    return std::strtod(it->second[k].c_str(), nullptr);
}

// Unlike num, an absent key is not reported here but gives an empty list. The caller's comparison
// with a filled table then fails; comparing two absent keys would pass, so at least one side
// should be known to hold values.
std::vector<int> ints(const Values& v, const std::string& key) {
    std::vector<int> out;
    const auto it = v.find(key);
    if (it == v.end()) return out;
    for (const std::string& t : it->second) out.push_back(std::stoi(t));
    return out;
}

// The table that changes nothing, entry i holding i. It is the starting curve for the analyzers
// and the expected curve where an analysis must leave the image as it is.
std::vector<int> identity(int n) {
    std::vector<int> t(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) t[std::size_t(i)] = i;
    return t;
}

// A binary PGM or PPM as djpeg writes it.
Page read_pnm(const std::string& path) {
    // The header is read as words from at most the first 40 bytes, and the pixels are taken as the
    // last w * h * c bytes of the file. This way the exact end of the header need not be found.
    // For "P5 600 400 255" the samples are the final 240000 bytes.
    const Bytes b = testsupport::read_file(path);
    std::istringstream head(std::string(b.begin(), b.begin() + std::min<std::size_t>(b.size(), 40)));
    std::string magic;
    Page p;
    int max = 0;
    head >> magic >> p.w >> p.h >> max;
    p.c = magic == "P6" ? 3 : 1;
    const std::size_t n = std::size_t(p.w) * p.h * p.c;
    // A header that does not parse leaves the sizes at 0, and a file shorter than its pixels is
    // caught by n. Both give an empty page, which callers recognise by its empty pix.
    if (p.w <= 0 || p.h <= 0 || n > b.size()) return Page{};
    p.pix.assign(b.end() - std::ptrdiff_t(n), b.end());
    return p;
}

// The grey scans of the corpus, and its colour one decoded to grey.
struct Scan {
    const char* name;
    // True for a scan that has to be decoded with -grayscale, because the exposure and sharpness
    // runs need one channel.
    bool to_grey;
};
const Scan grey_scans[] = {{"w91frag.jpg", false}, {"lucasta.047.jpg", false}, {"1555.007.jpg", true}};

// Shared ground of the analyzer tests: it makes configuration files in a temporary directory and
// puts the same page and configuration to the Python model. A typical test builds a page, asks
// model for the values once, runs the engine with several feeds and compares each run with that
// single answer.
class AieClassic : public optest::EngineTest {
public:
    testsupport::TempDir dir;
    // Appended to every name from file, whatever the stem, so two files of one test cannot
    // collide: "cfg0" may be followed by "sharp1". GoogleTest makes a new fixture object for each
    // test, so the count starts at 0 again.
    int files = 0;

    std::string file(const std::string& stem) { return (dir / (stem + std::to_string(files++))).string(); }
    // Returns the path of a new file holding text. The stream is a temporary that dies at the end
    // of its statement, so the text is flushed and the file closed before the path reaches an
    // analyzer or the model.
    std::string config(const std::string& text) {
        const std::string path = file("cfg") + ".dat";
        std::ofstream(path) << text;
        return path;
    }
    // A question for the model: the page, and the configuration file cfg (empty or "-":
    // none) with the sharp table data file it names.
    static optest::Case question(const std::string& kind, const Page& p, const std::string& cfg) {
        // The model is sent the contents of the files, not their paths. With no configuration the
        // "config" entry is left out altogether, which is different from sending an empty one.
        optest::Case q = question(kind);
        q.set("w", long(p.w));
        q.set("h", long(p.h));
        q.set("c", long(p.c));
        q.put("image", p.pix);
        if (cfg.empty() || cfg == "-") return q;
        const Bytes text = testsupport::read_file(cfg);
        q.put("config", text);
        std::istringstream lines(std::string(text.begin(), text.end()));
        // Only a line that starts with "sharp_table_file:" counts; a "sharp_table:" line differs
        // before the colon and is passed over. The first word after the colon is taken as the
        // path, and the contents of that file go along as a separate entry.
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("sharp_table_file:", 0) == 0) {
                std::istringstream words(line.substr(line.find(':') + 1));
                std::string table;
                words >> table;
                q.put("sharp_table_file", testsupport::read_file(table));
            }
        return q;
    }
    // The bare question, named after its kind. Tests that need other entries, such as "text",
    // "record" or the curves to compose, start from this one and add them.
    static optest::Case question(const std::string& kind) {
        optest::Case q;
        q.set("name", kind);
        q.set("kind", kind);
        return q;
    }
    // The model's answer to a question.
    static optest::Case answer(const optest::Case& q) {
        // Runs the model script for this one question. No answer at all becomes an empty Case, so
        // a caller has to check that the entry it wants is there, as model does for "values" and
        // the defaults test does for "verdict".
        const std::vector<optest::Case> a = optest::model_answers("tests/imgforge/enhance/aieclassic_model.py", {q});
        return a.empty() ? optest::Case{} : a[0];
    }
    // The model's values for a question.
    static Values model(const optest::Case& q) {
        // For the kinds that answer with text lines. An answer without them is recorded as a
        // failure with the question's name, and the empty map returned lets the test go on to its
        // own comparisons instead of throwing.
        const optest::Case a = answer(q);
        if (a.data.count("values") == 0) {
            ADD_FAILURE() << "the model gave no values for " << q.name();
            return {};
        }
        return values_of(a.bytes("values"));
    }
    // A path inside the test's directory at which nothing is ever written: names from file carry a
    // number, so none of them can be "none.dat". Tests hand it to an analyzer to run it without a
    // configuration file while still giving the argument.
    std::string none_config() { return (dir / "none.dat").string(); }
    // A corpus scan decoded by djpeg, to grey when asked; empty when the scan is absent.
    Page corpus_page(const char* name, bool grey = false) {
        // An absent corpus or scan is no failure: the empty page tells the caller to pass over it.
        // A djpeg that returns anything but 0 is a failure, since the scan was there to be
        // decoded.
        const std::filesystem::path scan = testsupport::corpus_dir() / name;
        if (testsupport::corpus_dir().empty() || !std::filesystem::exists(scan)) return Page{};
        const std::string back = file("corpus") + ".pnm";
        EXPECT_EQ(testsupport::run(std::string("djpeg ") + (grey ? "-grayscale " : "") + "-pnm -outfile " + back + " " +
                                   scan.string()),
                  0);
        return read_pnm(back);
    }
};

// ---------------- the defaults text ----------------

TEST_F(AieClassic, DefaultsTextIsTheTableAndTheInstalledFile) {
    // Two separate checks. The model judges the built-in text as written to a file in binary mode,
    // and the data file in the build tree must equal that text byte for byte. Changing a default
    // in one of the two places alone therefore fails here.
    const std::string text = __QEngGetAIEInfoClassicFile_aieinfo();
    const std::string path = file("defaults");
    std::ofstream(path, std::ios::binary) << text;
    optest::Case q = question("defaults");
    q.put("text", testsupport::read_file(path));
    const optest::Case checked = answer(q);
    EXPECT_EQ(checked.has("verdict") ? checked.at("verdict") : "no verdict", "ok");
    const Bytes installed = testsupport::read_file(std::filesystem::path(IMGF_BINARY_DIR) / "data" / "aieClassic.dat");
    EXPECT_EQ(std::string(installed.begin(), installed.end()), text);
}

TEST_F(AieClassic, DefaultsReadBackAsGiven) {
    // The table size is set to 7 first, a value no default has, so the 256 expected below proves
    // that the reading wrote the field and did not merely leave it alone.
    AIEInfoClassicParams p;
    p.table_size = 7;
    QEngState* st = nullptr;
    ASSERT_EQ(QEngAllocState(&st, sizeof(QEngState)), 1);
    // The data path is empty: the built-in text is the source.
    ASSERT_EQ(imgforge::enhance::AIEInfoInit(st, p, nullptr, false), 1);
    EXPECT_EQ(p.table_size, 256);
    // The bits follow from the size: 256 is 2 to the 8th, and the 2048 read further down gives 11.
    EXPECT_EQ(p.table_bits, 8);
    EXPECT_EQ(std::vector<double>(p.crop, p.crop + 4), (std::vector<double>{0.05, 0.05, 0.9, 0.9}));
    EXPECT_EQ(p.scale[0], 512);
    EXPECT_EQ(p.scale[1], 512);
    EXPECT_EQ(p.jpeg_detect_minimum, 0.4);
    EXPECT_EQ(std::vector<double>(p.noise, p.noise + 5), (std::vector<double>{8, 8, 2, 2, 0.25}));
    EXPECT_EQ(std::vector<double>(p.noise_threshold, p.noise_threshold + 3), (std::vector<double>{2, 2, 4}));
    EXPECT_EQ(p.contrast_power, 0.2);
    EXPECT_FALSE(p.sharp_symmetric);
    EXPECT_TRUE(p.sharp_phantom);

    // A given file is the only source: without noise lines their values are 0.
    ASSERT_EQ(imgforge::enhance::AIEInfoInit(st, p, config("table_size: 2048\n").c_str(), false), 1);
    EXPECT_EQ(p.table_bits, 11);
    EXPECT_EQ(std::vector<double>(p.noise, p.noise + 5), std::vector<double>(5, 0.0));
    EXPECT_EQ(std::vector<double>(p.noise_threshold, p.noise_threshold + 3), std::vector<double>(3, 0.0));
    // A given name that does not exist reads the built-in text.
    ASSERT_EQ(imgforge::enhance::AIEInfoInit(st, p, none_config().c_str(), false), 1);
    EXPECT_EQ(p.noise[0], 8);
    QEngFreeState(st);
}

TEST_F(AieClassic, DefaultLinesAndKeys) {
    // One text and the four settings expected after reading it. Settings the text does not touch
    // are expected at their defaults: asymmetric, phantom on, power 0.2 and size 256.
    struct Row {
        const char* what;
        const char* text;
        bool symmetric, phantom;
        double power;
        int table_size;
    };
    // The rows fix how keys and values are matched. A key has to match as a whole, so
    // "contrast_power1" does not set contrast_power. Case does not matter in keys or mode words,
    // but the mode word must be complete: "sym" changes nothing. Text after # is dropped, and of
    // two lines with one key the later counts.
    const Row rows[] = {
        {"prefix of a known key", "table_size: 512\ncontrast_power: 0.7\n", false, true, 0.7, 512},
        {"longer names are others", "contrast_power1: 0.5\ncontrast_power_offset: 3\n", false, true, 0.2, 256},
        {"phantom names", "sharp_phantom_spacing: 0\nsharp_phantom_offset: 0\n", false, true, 0.2, 256},
        {"mode in capitals", "SHARP_MODE: Symmetric\n", true, true, 0.2, 256},
        {"mode word sym", "sharp_mode: sym\n", false, true, 0.2, 256},
        {"asymmetric after symmetric", "sharp_mode: symmetric\nsharp_mode: ASYMMETRICAL\n", false, true, 0.2, 256},
        {"phantom off", "sharp_phantom: 2\n", false, false, 0.2, 256},
        {"commented", "#table_size: 1024\n   # table_size: 2048\n\ncontrast_power: 0.3 # note\n", false, true, 0.3, 256},
        {"last line wins", "contrast_power: 0.3\ncontrast_power: 0.4\n", false, true, 0.4, 256},
        {"an unreadable value", "contrast_power: x\n", false, true, 0.2, 256},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        AIEInfoClassicParams p;
        // The state is null here because none of these texts is refused; the case further down
        // that expects an error text passes a real state. Each row gets fresh parameters, so
        // nothing carries over from the row before.
        EXPECT_EQ(imgforge::enhance::AIEInfoClassicReadText(nullptr, p, r.text), 1);
        EXPECT_EQ(p.sharp_symmetric, r.symmetric);
        EXPECT_EQ(p.sharp_phantom, r.phantom);
        EXPECT_EQ(p.contrast_power, r.power);
        EXPECT_EQ(p.table_size, r.table_size);
    }
    // Values read in order stop at the first that does not read.
    AIEInfoClassicParams p;
    // The first two crop values are read, "x" ends the line, and the 0.4 behind it is not used:
    // entries 2 and 3 stay at 0.9. In the same way a single scale value changes the first entry
    // and leaves the second at 512.
    EXPECT_EQ(imgforge::enhance::AIEInfoClassicReadText(nullptr, p, "auto_crop: 0.1 0.2 x 0.4\nauto_scale: 300\n"), 1);
    EXPECT_EQ(std::vector<double>(p.crop, p.crop + 4), (std::vector<double>{0.1, 0.2, 0.9, 0.9}));
    EXPECT_EQ(p.scale[0], 300);
    EXPECT_EQ(p.scale[1], 512);
    // A line past 255 characters goes on as a line of its own.
    const std::string long_line = "# " + std::string(253, 'x') + "contrast_power: 0.9\n";
    EXPECT_EQ(imgforge::enhance::AIEInfoClassicReadText(nullptr, p, long_line), 1);
    EXPECT_EQ(p.contrast_power, 0.9);

    QEngState* st = nullptr;
    ASSERT_EQ(QEngAllocState(&st, sizeof(QEngState)), 1);
    AIEInfoClassicParams q;
    // 1000 is no power of two, so it has no number of table bits and the reading ends with 0. The
    // valid line after it is not reached, which the unchanged 0.2 shows.
    EXPECT_EQ(imgforge::enhance::AIEInfoClassicReadText(st, q, "table_size: 1000\ncontrast_power: 0.5\n"), 0);
    EXPECT_STREQ(QEngGetErrorMsg(st), "QE-133: Error setting table_bits.");
    EXPECT_EQ(q.contrast_power, 0.2);  // the reading stopped
    // The error text is reached through the state, so it has to be freed while the state still
    // exists.
    qeng_internal_free(st->errorMsg);
    QEngFreeState(st);
}

// ---------------- exposure ----------------

struct ExposureRun {
    // What one exposure run wrote. The plain members are handed to the engine by address; the two
    // curves are vectors whose storage is sized before the run, since the engine gets only a
    // pointer to their first entry.
    Outcome outcome;
    double suggest = 0, g90 = 0, g100 = 0, o90 = 0, o100 = 0;
    int h90 = 0, h100 = 0, a90[4] = {}, a100[4] = {};
    std::vector<int> trc, gamma_trc;
};

// Runs the "exposure" op over the page. n is the table size and must match the length of both
// curves, which is why they are made from n here. feed is the number of lines a process call
// brings, and 0 brings the whole page in one call.
ExposureRun run_exposure(const Page& p, const std::string& cfg, int n, std::size_t feed = 0) {
    ExposureRun r;
    r.trc = identity(n);
    r.gamma_trc = identity(n);
    optest::Args args;
    args.text("config:s", cfg);
    args.ints("table_size:i", {n});
    // The arguments come in threes: the name, the address of the variable to fill, and a 0. Arrays
    // and vectors give the address of their first entry, so arr_90 and arr_100 need room for four
    // ints and the curves for n.
    args.raw({word("gamma_suggest:v"), word(&r.suggest), 0, word("gamma_90:v"), word(&r.g90), 0,
              word("gamma_100:v"), word(&r.g100), 0, word("orig_gamma_90:v"), word(&r.o90), 0,
              word("orig_gamma_100:v"), word(&r.o100), 0, word("hint_90:v"), word(&r.h90), 0,
              word("hint_100:v"), word(&r.h100), 0, word("arr_90:v"), word(r.a90), 0, word("arr_100:v"),
              word(r.a100), 0, word("trc:v"), word(r.trc.data()), 0, word("gamma_trc:v"),
              word(r.gamma_trc.data()), 0});
    QEngGenericHeader h = header_of(p);
    r.outcome = optest::run(optest::Op("exposure", args), optest::Input{optest::hs(h), p.pix}, feed);
    return r;
}

// All comparisons are exact, for the doubles too, so a change in the order of the floating-point
// operations on either side can fail this check. The model gives one curve, and since both engine
// tables start from the identity, that one stands for both.
void expect_exposure_model(const ExposureRun& got, const Values& want) {
    EXPECT_EQ(got.h90, num(want, "hint90"));
    EXPECT_EQ(got.h100, num(want, "hint100"));
    EXPECT_EQ(got.g90, num(want, "gamma90"));
    EXPECT_EQ(got.g100, num(want, "gamma100"));
    EXPECT_EQ(got.o90, num(want, "orig90"));
    EXPECT_EQ(got.o100, num(want, "orig100"));
    EXPECT_EQ(got.suggest, num(want, "suggest"));
    EXPECT_EQ(std::vector<int>(got.a90, got.a90 + 4), ints(want, "arr90"));
    EXPECT_EQ(std::vector<int>(got.a100, got.a100 + 4), ints(want, "arr100"));
    EXPECT_EQ(got.trc, ints(want, "trc"));
    EXPECT_EQ(got.gamma_trc, got.trc);  // both tables from the identity
}

TEST_F(AieClassic, ExposureAgreesWithTheModel) {
    std::mt19937 rng(5);
    struct Row {
        const char* what;
        Page page;
        std::string cfg;
        int n;
    };
    // The pages are picked by their darkest and lightest values. For example 60 + v % 196 covers
    // 60 to 255, and 40 + v % 161 covers 40 to 200, while the flat page has a single level. The
    // table sizes differ so that curves of more than 256 entries are compared as well.
    const Row rows[] = {
        {"60..255: too light", page_of(64, 40, 1, [](int x, int y, int) { return 60 + (x * 3 + y) % 196; }), "", 256},
        {"40..200: bad", page_of(50, 30, 1, [](int x, int y, int) { return 40 + (x * 7 + y * 3) % 161; }), "", 1024},
        {"full range", page_of(80, 20, 1, [](int x, int y, int) { return (x * 16 + y) % 256; }), "", 256},
        {"dark", page_of(33, 17, 1, [](int x, int y, int) { return (x + 2 * y) % 80; }), "", 2048},
        {"flat", page_of(20, 20, 1, [](int, int, int) { return 77; }), "", 256},
        {"mirrored override", photo(40, 30, 1, 2), "exposure: 1 3.8\n", 256},
        {"weights and multiplier", page_of(64, 40, 1, [](int x, int, int) { return 60 + x; }),
         "gamma_confidence_range: 0.1 0.2\ngamma_confidence_90: 1 2 3\ngamma_confidence_100: 3\ngamma_multiplier: 1.5\n", 512},
        {"ranges", photo(45, 45, 1, 9), "gamma_range_90: 70 180\ngamma_range_100: 90\ngamma_90: 0.8 1.5\n", 256},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string cfg = r.cfg.empty() ? none_config() : config(r.cfg);
        optest::Case q = question("exposure", r.page, r.cfg.empty() ? "" : cfg);
        q.set("n", long(r.n));
        const Values want = model(q);
        // A feed of 7 cuts the 40 line page into five chunks of 7 lines and one of 5. Both feeds
        // are compared with the same answer, so the analysis must not depend on where the chunks
        // end.
        for (std::size_t feed : {std::size_t(0), std::size_t(7)}) {
            const ExposureRun got = run_exposure(r.page, cfg, r.n, feed);
            ASSERT_TRUE(got.outcome.ok()) << got.outcome.message;
            expect_exposure_model(got, want);
        }
    }
    // The cases the analysis is known by.
    const ExposureRun light = run_exposure(rows[0].page, none_config(), 256);
    EXPECT_NEAR(light.o100, std::log(25.0 / 255) / std::log(60.0 / 255), 1e-12);
    EXPECT_NEAR(light.g100, 1.60, 0.01);
    EXPECT_EQ(light.h100, 2);
    // A page that is neither clearly dark nor clearly light gets the hint 666, and then nothing is
    // corrected: the gammas stay at 1 and the curve stays the identity.
    const ExposureRun bad = run_exposure(rows[1].page, none_config(), 256);
    EXPECT_EQ(bad.h90, 666);
    EXPECT_EQ(bad.g90, 1.0);
    EXPECT_EQ(bad.suggest, 1.0);
    EXPECT_EQ(bad.trc, identity(256));
    const ExposureRun flat = run_exposure(rows[4].page, none_config(), 256);
    EXPECT_EQ(flat.h90, -1);
    EXPECT_EQ(flat.h100, -1);
    // The mirrored curve applies the power to the distance from white. Entry 245 is 10 below 255,
    // and 255 * (10 / 255)^3.8 is about 0.001, which is cut to 0, so the entry stays at 255. An
    // unmirrored power of 3.8 would have darkened it.
    const ExposureRun mirrored = run_exposure(rows[5].page, config("exposure: 1 3.8\n"), 256);
    EXPECT_EQ(mirrored.suggest, 3.8);
    EXPECT_EQ(mirrored.trc[255 - 10], 255 - int(255 * std::pow(10 / 255.0, 3.8)));
}

TEST_F(AieClassic, ExposureAgreesWithTheModelOnCorpusPages) {
    if (testsupport::corpus_dir().empty()) GTEST_SKIP() << "no corpus";
    IMGF_REQUIRE_JUDGE("djpeg");
    // This configuration narrows the ranges, weights and multiplier together, so that real pages
    // also pass through the settings the built-in values would leave at rest.
    const std::string narrow = config("gamma_range_90: 70 180\ngamma_range_100: 40 250\ngamma_confidence_range: 0.1 0.4\n"
                                      "gamma_confidence_90: 0.2 0.6 0.9\ngamma_multiplier: 1.1\n");
    for (const Scan& scan : grey_scans) {
        const Page p = corpus_page(scan.name, scan.to_grey);
        // A scan that is not in the corpus is passed over and the others are still checked. The
        // channel count is asserted next, because a colour page would otherwise reach the model
        // and the engine as something other than grey.
        if (p.pix.empty()) continue;
        ASSERT_EQ(p.c, 1) << scan.name;
        for (const std::string& cfg : {std::string(), narrow}) {
            SCOPED_TRACE(std::string(scan.name) + (cfg.empty() ? ", no configuration" : ", narrow ranges"));
            optest::Case q = question("exposure", p, cfg);
            q.set("n", 1024L);
            const Values want = model(q);
            // The second feed is 97 lines, a prime, so chunk ends fall at line numbers that share
            // no factor with widths, heights or powers of two.
            for (std::size_t feed : {std::size_t(0), std::size_t(97)}) {
                const ExposureRun got = run_exposure(p, cfg.empty() ? none_config() : cfg, 1024, feed);
                ASSERT_TRUE(got.outcome.ok()) << got.outcome.message;
                expect_exposure_model(got, want);
            }
        }
    }
}

TEST_F(AieClassic, ExposureChangesGivenTablesInPlace) {
    // The gamma works on the value held in each entry, not on the entry's index, which is why an
    // inverted table is used. Entry 128 holds 127, and 127 squared over 255 is 63.25, cut to 63.
    // Entry 3 holds 900, is held to 255 first and so stays at 255.
    std::vector<int> table(256);
    for (int i = 0; i < 256; ++i) table[std::size_t(i)] = 255 - i;
    table[3] = 900;  // outside the table: held to its end
    imgforge::enhance::ExposureApplyGamma(256, 2.0, table.data(), false);
    EXPECT_EQ(table[0], 255);
    EXPECT_EQ(table[3], 255);
    // Written as scale times power, in this order, because the result is cut to an int: another
    // order of the same operations could round to the other side of a whole number.
    EXPECT_EQ(table[128], int(255.0 / std::pow(255.0, 2.0) * std::pow(127.0, 2.0)));
    EXPECT_EQ(table[255], 0);
}

// ---------------- sharpness ----------------

struct SharpRun {
    // Both outputs start at -5, which no test expects as a result, so an output the engine did not
    // write shows up in the comparison.
    Outcome outcome;
    double factor = -5;
    int index = -5;
};

// Runs "sharp" on a grey page, or on pairs of grey and mask samples when mask is set. A masked
// page is made with c = 2, but header_of counts image channels only, so the header is taken from a
// copy with c set to 1 and the mask is added to it as the second part. The pixels come from the
// page as given.
SharpRun run_sharp(const Page& p, const std::string& cfg, bool mask = false, std::size_t feed = 0) {
    SharpRun r;
    optest::Args args;
    args.text("config:s", cfg);
    args.raw({word("edge_factor:v"), word(&r.factor), 0, word("edge_factor_index:v"), word(&r.index), 0});
    Page q = p;
    q.c = 1;
    QEngGenericHeader h = header_of(q, -1, mask);
    r.outcome = optest::run(optest::Op("sharp", args), optest::Input{optest::hs(h), p.pix}, feed);
    return r;
}

TEST_F(AieClassic, SharpAgreesWithTheModel) {
    const std::string table = file("sharp");
    // The data file is a 3 followed by three pairs of numbers. The last row below uses it and
    // expects the factor 1.0, which is none of the factors in the file: it is the result for an
    // index the file does not define.
    std::ofstream(table) << "3\n 10 2.5\n 120 1.7\n 300 9\n";
    struct Row {
        const char* what;
        Page page;  // grey, or grey and mask pairs
        bool mask;
        std::string cfg;
        // 0 works as a mark here, since no row expects a real factor of 0: the run is then
        // compared with the model only.
        double factor;  // expected; 0: the model's only
    };
    Page pair = page_of(6, 4, 1, [](int x, int y, int) { return x == 2 && y == 1 ? 0 : 255; });
    // Grey goes from 20 to 240 between columns 5 and 6, and the mask is 0 in column 6 alone. The
    // only step of the page, 220, touches a masked pixel, and on both sides of that column the
    // grey is constant.
    Page masked = page_of(12, 6, 2, [](int x, int, int k) { return k == 0 ? (x < 6 ? 20 : 240) : (x == 6 ? 0 : 255); });
    const Row rows[] = {
        {"uniform", page_of(30, 20, 1, [](int, int, int) { return 90; }), false, "", 3.0},
        {"black next to white", pair, false, "", 1.0},
        {"one scanline", page_of(40, 1, 1, [](int x, int, int) { return x * 6; }), false, "", 3.0},
        {"one column", page_of(1, 40, 1, [](int, int y, int) { return y * 6; }), false, "", 3.0},
        {"lut offset", page_of(8, 8, 1, [](int x, int, int) { return x == 4 ? 250 : 0; }), false, "sharp_lut_offset: 10\n", 0},
        {"override", photo(30, 30, 1, 1), false, "sharp: 2.7\n", 2.0},
        {"photo", photo(50, 40, 1, 3), false, "sharp_multiplier: 1.2\nsharp_offset: 0.1\n", 0},
        {"masked edge", masked, true, "", 0},
        {"data file, undefined entry", photo(20, 20, 1, 4), false, "sharp_table: " + table + "\nsharp_table_file: " + table + "\n", 1.0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string cfg = r.cfg.empty() ? none_config() : config(r.cfg);
        optest::Case q = question("sharp", r.page, r.cfg.empty() ? "" : cfg);
        q.set("mask", r.mask ? 1L : 0L);
        const Values want = model(q);
        // With one line a call, any comparison between neighbouring rows spans two process calls,
        // so the analyzer has to keep what it needs of the row before. Three lines a call mixes
        // rows within a chunk and across chunks.
        for (std::size_t feed : {std::size_t(0), std::size_t(1), std::size_t(3)}) {
            const SharpRun got = run_sharp(r.page, cfg, r.mask, feed);
            ASSERT_TRUE(got.outcome.ok()) << got.outcome.message;
            EXPECT_EQ(got.index, num(want, "index"));
            EXPECT_EQ(got.factor, num(want, "factor"));
            if (r.factor != 0) {
                EXPECT_EQ(got.factor, r.factor);
            }
        }
    }
    // The step of 250 plus the offset of 10 would give 260, past the last entry of a 256 entry
    // table, and is held at 255.
    EXPECT_EQ(run_sharp(rows[4].page, config("sharp_lut_offset: 10\n")).index, 255);
    EXPECT_EQ(run_sharp(rows[7].page, none_config(), true).index, 0);  // the masked column hides the step
    // With the limits opened to 0 and 9, the uniform page gives the table's own 3.738. The 3.0 the
    // first row expects for the same page is therefore the effect of the default upper limit, not
    // a table entry.
    EXPECT_EQ(run_sharp(rows[0].page, config("sharp_min_edge: 0\nsharp_max_edge: 9\n")).factor, 3.75 - 0.012);
}

TEST_F(AieClassic, SharpAgreesWithTheModelOnCorpusPages) {
    if (testsupport::corpus_dir().empty()) GTEST_SKIP() << "no corpus";
    IMGF_REQUIRE_JUDGE("djpeg");
    // Unlimited factors, the index moved past the table's defined part; a negative offset is held at 0.
    const std::string shifted = config("sharp_lut_offset: 30\nsharp_max_define: 200\nsharp_min_edge: 0\nsharp_max_edge: 9\n");
    const std::string negative = config("sharp_lut_offset: -120\nsharp_min_define: 60\n");
    for (const Scan& scan : grey_scans) {
        const Page p = corpus_page(scan.name, scan.to_grey);
        if (p.pix.empty()) continue;
        for (const std::string& cfg : {std::string(), shifted, negative}) {
            SCOPED_TRACE(std::string(scan.name) + ", " + (cfg.empty() ? "no configuration" : cfg));
            optest::Case q = AieClassic::question("sharp", p, cfg);
            q.set("mask", 0L);
            const Values want = model(q);
            // Feeds of the whole page and of 61 lines must give the same index and factor as the
            // one answer asked for above. Both are compared, since a wrong index can still lead to
            // the right factor once the factor is held at a limit.
            for (std::size_t feed : {std::size_t(0), std::size_t(61)}) {
                const SharpRun got = run_sharp(p, cfg.empty() ? none_config() : cfg, false, feed);
                ASSERT_TRUE(got.outcome.ok()) << got.outcome.message;
                EXPECT_EQ(got.index, num(want, "index"));
                EXPECT_EQ(got.factor, num(want, "factor"));
            }
        }
    }
}

// ---------------- JPEG detection ----------------

struct DetectRun {
    // The outputs of one detection run. Both start at -1, below any confidence or weight expected
    // here. The weight is a 32-bit integer by type, because the engine writes through the address
    // it is given.
    Outcome outcome;
    double confidence = -1;
    std::int32_t weight = -1;
};

// Runs "jpegdetect". With pass the output is the image itself, and the results come only through
// the two addresses; without it the output is a 12 byte record instead of the image. The page is
// kept pixel-interleaved in memory, so a scanline-interleaved run has to rearrange a copy first.
DetectRun run_detect(const Page& p, const std::string& cfg, bool pass, std::size_t feed = 0, int interleave = QENG_INTERLEAVE_PIXEL) {
    DetectRun r;
    optest::Args args;
    args.text("config:s", cfg);
    if (pass) args.flag("pass:");
    args.raw({word("confidence:v"), word(&r.confidence), 0, word("weight:v"), word(&r.weight), 0});
    QEngGenericHeader h = optest::raster(8, unsigned(p.c), unsigned(p.w), unsigned(p.h), interleave);
    h.photometry = p.c == 3 ? QENG_COLOR_RGB_LINEAR : QENG_COLOR_GRAY_LINEAR;
    Bytes rows = p.pix;
    // Each row becomes its red samples, then its green, then its blue. On an 80 pixel wide page,
    // the green of pixel (5, 2) moves from (2 * 80 + 5) * 3 + 1 = 496 to 2 * 240 + 80 + 5 = 565. A
    // grey page has the same bytes in both layouts and is left alone.
    if (interleave == QENG_INTERLEAVE_SCANLINE && p.c == 3) {
        rows.clear();
        for (int y = 0; y < p.h; ++y)
            for (int k = 0; k < 3; ++k)
                for (int x = 0; x < p.w; ++x) rows.push_back(p.pix[std::size_t((y * p.w + x) * 3 + k)]);
    }
    r.outcome = optest::run(optest::Op("jpegdetect", args), optest::Input{optest::hs(h), rows}, feed);
    return r;
}

// Asks the model for one page, with "-" or an empty cfg for no configuration. The weight is
// written only if the caller gives somewhere to put it.
double model_confidence(const Page& p, const std::string& cfg, int* weight = nullptr) {
    const Values v = AieClassic::model(AieClassic::question("jpegdetect", p, cfg));
    if (weight != nullptr) *weight = int(num(v, "weight"));
    return num(v, "confidence");
}

TEST_F(AieClassic, JpegDetectAgreesWithTheModel) {
    const std::string cfg = config("sigma_jpeg_detect: 0.09 0.3 0.5\nsigma_jpeg_map: 32 16 8 4\n");
    // Block edges every 8 pixels, as coding leaves them, and smooth pages.
    const Page blocky = page_of(64, 48, 1, [](int x, int y, int) { return 100 + 20 * ((x / 8 + y / 8) % 2) + (x * y) % 3; });
    const Page rows[] = {photo(61, 47, 1, 1), photo(80, 64, 3, 2), blocky, photo(16, 16, 1, 3)};
    for (const Page& p : rows) {
        SCOPED_TRACE(std::to_string(p.w) + " x " + std::to_string(p.h) + " x " + std::to_string(p.c));
        int weight = 0;
        const double conf = model_confidence(p, cfg, &weight);
        // Feeds of 1 and 5 lines do not divide the rows into groups of 8 or 16, so the detector
        // has to collect lines over several calls before it can judge blocks. The 61 x 47 page
        // also leaves incomplete blocks at its right and lower edges.
        for (std::size_t feed : {std::size_t(0), std::size_t(1), std::size_t(5)}) {
            const DetectRun got = run_detect(p, cfg, true, feed);
            ASSERT_TRUE(got.outcome.ok()) << got.outcome.message;
            EXPECT_EQ(got.confidence, conf);
            EXPECT_EQ(got.weight, weight);
            EXPECT_EQ(got.outcome.rows(), p.pix);  // passed on unchanged
        }
        if (p.c == 3) {
            // The same pixels in scanline layout have to give the same confidence. Only the
            // confidence is compared, because the output rows of this run are in the rearranged
            // order and differ from p.pix.
            const DetectRun planes = run_detect(p, cfg, true, 0, QENG_INTERLEAVE_SCANLINE);
            EXPECT_EQ(planes.confidence, conf);
        }
    }
    // The green part of an RGB page is the one analysed.
    const Page rgb = photo(64, 64, 3, 7);
    const Page green = page_of(64, 64, 1, [&](int x, int y, int) { return rgb.pix[std::size_t((y * 64 + x) * 3 + 1)]; });
    EXPECT_EQ(run_detect(rgb, cfg, true).confidence, run_detect(green, cfg, true).confidence);
    // Under 16 rows no band is complete; a ramp has no second differences.
    const DetectRun short_page = run_detect(page_of(64, 15, 1, [](int x, int y, int) { return (x * 37 + y * 11) % 256; }), cfg, true);
    EXPECT_EQ(short_page.confidence, 0);
    EXPECT_EQ(short_page.weight, 32);
    // The ramp reaches 63 + 2 * 63 = 189 at most, so it never wraps at 256; a wrap would put jumps
    // into it and spoil the case.
    EXPECT_EQ(run_detect(page_of(64, 64, 1, [](int x, int y, int) { return x + 2 * y; }), cfg, true).confidence, 0);
    EXPECT_GT(run_detect(blocky, cfg, true).confidence, 0.09);
}

// A page of confidence 0.2 exactly: five blocks whose middle differences are all 60, and
// corner differences of 0 in the first block and 60 in the others, put 1/5 in bin 0 of one
// histogram only.
Page one_fifth_page() {
    // In row 3 the columns 3, 11, 19, 27, 35 and 43 are 60. In row 7 the columns 15, 23, 31, 39
    // and 47 are 60, and x > 8 leaves out column 7, the corner of the first block. That one pixel
    // is what separates the two histograms.
    return page_of(48, 16, 1, [](int x, int y, int) { return (y == 3 && x % 8 == 3) || (y == 7 && x % 8 == 7 && x > 8) ? 60 : 0; });
}

TEST_F(AieClassic, JpegDetectWeightsAndRecord) {
    // A page whose corner differences all differ from its block middles gives the largest
    // distance; the weight follows the band of the confidence.
    const std::string cfg = config("sigma_jpeg_detect: 0.09 0.3 0.5\nsigma_jpeg_map: 32 16 8 4\n");
    const Page blocky = page_of(64, 48, 1, [](int x, int y, int) { return 100 + 20 * ((x / 8 + y / 8) % 2); });
    const DetectRun info = run_detect(blocky, cfg, false);
    ASSERT_TRUE(info.outcome.ok()) << info.outcome.message;
    const Bytes& rec = info.outcome.rows();
    // Without pass the output is a fixed record: the confidence as 8 bytes, then the weight as 4,
    // both with the lowest byte first.
    ASSERT_EQ(rec.size(), 12u);
    double conf = 0;
    std::uint64_t bits = 0;
    // The bytes are put together by shifts, so the check reads the record as little-endian on any
    // host. The 64 bits are then copied into the double, because reading them through a cast
    // pointer would break the aliasing rules.
    for (int k = 0; k < 8; ++k) bits |= std::uint64_t(rec[std::size_t(k)]) << (8 * k);
    std::memcpy(&conf, &bits, 8);
    EXPECT_EQ(conf, info.confidence);
    EXPECT_EQ(int(rec[8] | rec[9] << 8 | rec[10] << 16 | rec[11] << 24), info.weight);
    EXPECT_TRUE(info.outcome.outputs[0].ended);
    struct Band {
        const char* limits;
        int weight;
    };
    // The confidence of the blocky page, c: limits around it pick each weight.
    const double c = info.confidence;
    // Builds a configuration with three limits given as numbers. std::to_string keeps six
    // decimals, so the steps of 0.01 between the limits and c survive the rounding. The map has
    // 32.9 and 16.5 where 32 and 16 are expected: weights are cut to whole numbers, not rounded.
    auto limits = [&](double a, double b, double d) {
        return config("sigma_jpeg_detect: " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(d) +
                      "\nsigma_jpeg_map: 32.9 16.5 8 4\n");
    };
    // The four runs move c through the bands one at a time. Below all limits it takes the first
    // weight, above the first limit the second, above the first two the third, and above all three
    // the last.
    EXPECT_EQ(run_detect(blocky, limits(c + 0.01, c + 0.02, c + 0.03), false).weight, 32);
    EXPECT_EQ(run_detect(blocky, limits(c - 0.01, c + 0.02, c + 0.03), false).weight, 16);
    EXPECT_EQ(run_detect(blocky, limits(c - 0.02, c - 0.01, c + 0.03), false).weight, 8);
    EXPECT_EQ(run_detect(blocky, limits(c - 0.03, c - 0.02, c - 0.01), false).weight, 4);
    // Without a configuration every limit and weight is 1.
    EXPECT_EQ(run_detect(blocky, none_config(), false).weight, c <= 1.0 ? 1 : 1);

    // A limit is the top of its band.
    const Page fifth = one_fifth_page();
    // The same confidence of 0.2 is judged with five sets of limits. With "0.2 0.3 0.5" it still
    // belongs to the first band and gets 32, and with "0.1 0.2 0.5" to the second and gets 16.
    // Only limits that all lie below 0.2 lead to the last weight, 4.
    const struct {
        const char* limits;
        int weight;
    } bands[] = {{"0.09 0.3 0.5", 16}, {"0.2 0.3 0.5", 32}, {"0.1 0.2 0.5", 16}, {"0.05 0.1 0.2", 8}, {"0.05 0.1 0.15", 4}};
    for (const auto& b : bands) {
        SCOPED_TRACE(b.limits);
        const std::string text = std::string("sigma_jpeg_detect: ") + b.limits + "\nsigma_jpeg_map: 32 16 8 4\n";
        const DetectRun got = run_detect(fifth, config(text), false);
        ASSERT_TRUE(got.outcome.ok()) << got.outcome.message;
        // Exact equality is meant: if the confidence came out a rounding step above 0.2, the rows
        // with a limit of 0.2 would fall into the next band.
        EXPECT_EQ(got.confidence, 0.2);
        EXPECT_EQ(got.weight, b.weight);
        int weight = 0;
        EXPECT_EQ(model_confidence(fifth, config(text), &weight), 0.2);
        EXPECT_EQ(weight, b.weight);
    }
}

TEST_F(AieClassic, JpegDetectRefusesChunksShorterThanTheirLines) {
    const Page p = photo(40, 32, 1, 1);
    QEngGenericHeader h = header_of(p);
    optest::Args args;
    args.flag("pass:");
    optest::Input in{optest::hs(h), p.pix};
    // The header still promises lines of 40 bytes. The rows are rebuilt from the first 39 bytes of
    // each line, so the data agrees with line_bytes and only the header contradicts it.
    in.line_bytes = 39;  // lines fed shorter than the header says
    Bytes rows;
    for (int y = 0; y < p.h; ++y) rows.insert(rows.end(), p.pix.begin() + y * 40, p.pix.begin() + y * 40 + 39);
    in.rows = rows;
    const Outcome r = optest::run(optest::Op("jpegdetect", args), in, 4);
    // The refusal comes from the process call and not from the start, since the header alone is in
    // order. The result is 0 with the detector's own text; inside the classic analysis the same
    // text arrives with the result -1.
    EXPECT_EQ(r.process, 0);
    EXPECT_EQ(r.message, "QE-09: QEngJPEGDetect: Unexpected chunk layout.");
}

// JPEG coding by libjpeg raises the confidence of every page above its source's.
TEST_F(AieClassic, JpegDetectJudgedByLibjpeg) {
    IMGF_REQUIRE_JUDGE("cjpeg");
    IMGF_REQUIRE_JUDGE("djpeg");
    const std::string cfg = none_config();
    // Writes the page in the binary format cjpeg reads, P6 for three channels and P5 for one. The
    // stream is closed as the lambda returns, so the file is complete before cjpeg is started on
    // it.
    auto write_pnm = [&](const Page& p) {
        const std::string path = file("src") + (p.c == 3 ? ".ppm" : ".pgm");
        std::ofstream out(path, std::ios::binary);
        out << (p.c == 3 ? "P6\n" : "P5\n") << p.w << " " << p.h << "\n255\n";
        out.write(reinterpret_cast<const char*>(p.pix.data()), std::streamsize(p.pix.size()));
        return path;
    };
    // Sends a page through lossy coding at quality q and back. The decoded page has the size of
    // the source but carries the block structure the detector looks for.
    auto coded = [&](const std::string& src, int q) {
        const std::string jpg = file("coded") + ".jpg", back = file("back") + ".pnm";
        EXPECT_EQ(testsupport::run("cjpeg -quality " + std::to_string(q) + " -outfile " + jpg + " " + src + " 2>/dev/null"), 0);
        EXPECT_EQ(testsupport::run("djpeg -pnm -outfile " + back + " " + jpg), 0);
        return read_pnm(back);
    };
    std::vector<std::pair<std::string, Page>> sources;
    // Twenty pages with seeds of their own: widths from 96 to 128 in steps of 8, heights from 80
    // to 88 in steps of 4, and every second one in colour.
    for (unsigned k = 0; k < 20; ++k) {
        const Page p = photo(96 + 8 * int(k % 5), 80 + 4 * int(k % 3), k % 2 ? 3 : 1, 100 + k);
        sources.emplace_back("photo " + std::to_string(k), p);
    }
    // These scans have been JPEG coded already, so their own confidence may be high before the
    // test codes them again. They are decoded without conversion to grey, and those not in the
    // corpus are left out.
    for (const char* name : {"w91frag.jpg", "lucasta.047.jpg", "1555.007.jpg"}) {
        Page scan = corpus_page(name);
        if (!scan.pix.empty()) sources.emplace_back(name, std::move(scan));
    }
    const double minimum = 0.4;  // "jpeg_detect_minimum" of the defaults
    int above_coded = 0, above_source = 0, pages = 0;
    for (const auto& [name, p] : sources) {
        SCOPED_TRACE(name);
        const std::string src = write_pnm(p);
        const DetectRun base = run_detect(p, cfg, true);
        ASSERT_TRUE(base.outcome.ok()) << base.outcome.message;
        above_source += base.confidence >= minimum;
        for (int q : {10, 30, 50}) {
            const DetectRun c = run_detect(coded(src, q), cfg, true);
            // The comparison is strict and within one source. No fixed threshold is demanded of a
            // coded page, because the starting confidence depends on the picture.
            EXPECT_GT(c.confidence, base.confidence) << "quality " << q;
            above_coded += c.confidence >= minimum;
            ++pages;
        }
        // Our own reading of the model agrees on the coded page too.
        EXPECT_EQ(run_detect(p, cfg, true).confidence, model_confidence(p, "-"));
    }
    // The counts against the default minimum are printed for the reader and are not asserted. Each
    // source adds one to the sources and three to the coded pages, one for each quality.
    std::printf("JPEG detection: %d of %d coded pages and %d of %zu sources reach %.1f\n", above_coded, pages,
                above_source, sources.size(), minimum);
}

// ---------------- colour balance ----------------

struct BalanceRun {
    // The outputs start at values the tests can recognise: -9 for the offs and the saturation, -1
    // for the locations. Several cases rely on finding them again, because the analyzer must leave
    // them alone on a grey page or when only the saturation is asked for.
    Outcome outcome;
    double white_off = -9, black_off = -9, gray_off = -9, saturation = -9;
    int white_loc[2] = {-1, -1}, black_loc[2] = {-1, -1};
    int colors = 0, grays = 0;
    std::vector<int> r, g, b;
};

// start is the curve all three channels begin with, the identity when it is empty, and it needs n
// entries. args is taken by value, so a caller can pass extra arguments such as the exposure hints
// and use its own copy again.
BalanceRun run_balance(const Page& p, const std::string& cfg, int n, const std::vector<std::string>& flags,
                       const std::vector<int>& start = {}, std::size_t feed = 0, optest::Args args = {}) {
    BalanceRun r;
    r.r = start.empty() ? identity(n) : start;
    r.g = r.r;
    r.b = r.r;
    // The two counts are passed as the address of a pointer to the counter, unlike the other
    // outputs, so each needs a pointer variable that lives until the run is over.
    int* colors = &r.colors;
    int* grays = &r.grays;
    args.text("config:s", cfg);
    args.ints("table_size:i", {n});
    for (const std::string& f : flags) args.flag(f == "colorbalance" ? "colorbalance:" : "saturation:");
    args.raw({word("white_off:v"), word(&r.white_off), 0, word("black_off:v"), word(&r.black_off), 0,
              word("gray_off:v"), word(&r.gray_off), 0, word("saturation_value:v"), word(&r.saturation), 0,
              word("white_location:v"), word(r.white_loc), 0, word("black_location:v"), word(r.black_loc), 0,
              word("trc_r:v"), word(r.r.data()), 0, word("trc_g:v"), word(r.g.data()), 0, word("trc_b:v"),
              word(r.b.data()), 0, word("color_count:pi"), word(&colors), 0, word("gray_count:pi"), word(&grays), 0});
    QEngGenericHeader h = header_of(p);
    r.outcome = optest::run(optest::Op("colorbalance", args), optest::Input{optest::hs(h), p.pix}, feed);
    return r;
}

// The model's values for a colour page under flags.
Values balance_model(const Page& p, const std::string& cfg, int n, const std::vector<std::string>& flags) {
    // The channel count is set again to 3 after the page's own, and the flags travel as one word
    // joined by commas, for example "colorbalance,saturation". No flags gives an empty word.
    optest::Case q = AieClassic::question("colorbalance", p, cfg);
    q.set("c", 3L);
    q.set("n", long(n));
    std::string words;
    for (const std::string& f : flags) words += (words.empty() ? "" : ",") + f;
    q.set("flags", words);
    return AieClassic::model(q);
}

// What may be compared depends on the flags. Without flags, or with "colorbalance" among them, the
// offs, locations and curves must match the model. With "saturation" alone they must be untouched,
// and the saturation is checked only when it was asked for.
void expect_balance_model(const BalanceRun& got, const Values& want, int n, const std::vector<std::string>& flags) {
    if (!(flags.size() == 1 && flags[0] == "saturation")) {
        EXPECT_EQ(got.white_off, num(want, "white_off"));
        EXPECT_EQ(got.black_off, num(want, "black_off"));
        EXPECT_EQ(got.gray_off, num(want, "gray_off"));
        EXPECT_EQ(std::vector<int>(got.white_loc, got.white_loc + 2), ints(want, "white_location"));
        EXPECT_EQ(std::vector<int>(got.black_loc, got.black_loc + 2), ints(want, "black_location"));
        // The model leaves out the curves when it does not balance the page. The engine's curve
        // must then still be the one it was given, and all callers of this check start from the
        // identity.
        if (want.count("curves0") == 0) {
            EXPECT_EQ(got.r, identity(n));
        } else {
            EXPECT_EQ(got.r, ints(want, "curves0"));
            EXPECT_EQ(got.g, ints(want, "curves1"));
            EXPECT_EQ(got.b, ints(want, "curves2"));
        }
    } else {
        EXPECT_EQ(got.white_off, -9);  // offs are not written
        EXPECT_EQ(got.r, identity(n));
    }
    if (std::find(flags.begin(), flags.end(), "saturation") != flags.end()) {
        EXPECT_EQ(got.saturation, num(want, "saturation"));
    }
    EXPECT_EQ(got.colors, 128);
}

TEST_F(AieClassic, ColorbalanceAgreesWithTheModel) {
    // A warm cast: red raised, blue lowered, with dark and light corners.
    const Page cast = page_of(40, 30, 3, [](int x, int y, int k) {
        const int v = 30 + (x * 5 + y * 3) % 190;
        return std::clamp(v + (k == 0 ? 25 : k == 2 ? -20 : 0), 0, 255);
    });
    const Page grey_rgb = page_of(30, 20, 3, [](int x, int y, int) { return 20 + (x * 7 + y) % 200; });
    // Only green is raised, and by 4, to give a cast far weaker than the one above. The same page
    // is used again with a maximum white off of 0, so that the two rows differ in the
    // configuration alone.
    const Page slight = page_of(36, 24, 3, [](int x, int y, int k) { return std::clamp(40 + (x * 5 + y * 2) % 180 + (k == 1 ? 4 : 0), 0, 255); });
    struct Row {
        const char* what;
        Page page;
        std::string cfg;
        int n;
        std::vector<std::string> flags;
    };
    const Row rows[] = {
        {"cast, defaults", cast, "", 256, {}},
        {"cast, both", cast, "", 1024, {"colorbalance", "saturation"}},
        {"cast, no limits", cast, "colorbalance_max_gray_off: -1\ncolorbalance_max_white_off: -1\n", 256, {}},
        {"cast, Yw", cast, "colorbalance_max_gray_off: -1\ncolorbalance_mode: Yw\n", 512, {}},
        {"grey RGB", grey_rgb, "", 256, {"colorbalance", "saturation"}},
        {"slight cast", slight, "", 256, {}},
        {"white off zero max", slight, "colorbalance_max_white_off: 0.0\n", 256, {}},
        {"photo", photo(48, 40, 3, 11), "saturate_point: 1.3\nsaturate_multiplier: 1.1\nsaturate_offset: 0.05\n", 256,
         {"colorbalance", "saturation"}},
        {"saturation only", photo(30, 30, 3, 12), "", 256, {"saturation"}},
        {"limits", cast, "saturate_white: 200 210\nsaturate_black: 40\n", 256, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string cfg = r.cfg.empty() ? none_config() : config(r.cfg);
        const Values want = balance_model(r.page, r.cfg.empty() ? "-" : cfg, r.n, r.flags);
        // The curves are made anew in each run_balance call. Using the tables of the first feed
        // again would compose the second run's curves onto them, and both feeds could not match
        // one answer.
        for (std::size_t feed : {std::size_t(0), std::size_t(7)}) {
            const BalanceRun got = run_balance(r.page, cfg, r.n, r.flags, {}, feed);
            ASSERT_TRUE(got.outcome.ok()) << got.outcome.message;
            expect_balance_model(got, want, r.n, r.flags);
        }
    }
}

TEST_F(AieClassic, ColorbalanceAgreesWithTheModelOnACorpusPage) {
    if (testsupport::corpus_dir().empty()) GTEST_SKIP() << "no corpus";
    IMGF_REQUIRE_JUDGE("djpeg");
    const Page p = corpus_page("1555.007.jpg");
    // A checkout with a corpus but without this one colour scan skips the test, while a scan that
    // decodes to anything but three channels fails it.
    if (p.pix.empty()) GTEST_SKIP() << "no colour scan";
    ASSERT_EQ(p.c, 3);
    struct Row {
        const char* what;
        std::string cfg;
        int n;
        std::vector<std::string> flags;
    };
    const Row rows[] = {
        {"defaults", "", 256, {}},
        {"no limits, both", "colorbalance_max_gray_off: -1\ncolorbalance_max_white_off: -1\n", 1024, {"colorbalance", "saturation"}},
        {"Yw, limits", "colorbalance_max_gray_off: -1\ncolorbalance_mode: Yw\nsaturate_white: 240 240 230\nsaturate_black: 30\n", 512,
         {"colorbalance"}},
        {"saturation only", "saturate_point: 1.2\n", 256, {"saturation"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string cfg = r.cfg.empty() ? none_config() : config(r.cfg);
        const Values want = balance_model(p, r.cfg.empty() ? "-" : cfg, r.n, r.flags);
        for (std::size_t feed : {std::size_t(0), std::size_t(113)}) {
            const BalanceRun got = run_balance(p, cfg, r.n, r.flags, {}, feed);
            ASSERT_TRUE(got.outcome.ok()) << got.outcome.message;
            expect_balance_model(got, want, r.n, r.flags);
        }
    }
}

TEST_F(AieClassic, ColorbalanceCases) {
    // A pure grey RGB page: both offs 0, the balance applied with unchanged points.
    const Page grey_rgb = page_of(30, 20, 3, [](int x, int y, int) { return 20 + (x * 7 + y) % 200; });
    BalanceRun g = run_balance(grey_rgb, none_config(), 256, {});
    ASSERT_TRUE(g.outcome.ok()) << g.outcome.message;
    EXPECT_EQ(g.gray_off, 0);
    EXPECT_EQ(g.white_off, 0);
    EXPECT_EQ(g.r, identity(256));

    // Equal channel sums with a tinted white point: the median sum scales, no channel goes black.
    const Page equal = page_of(4, 1, 3, [](int x, int, int k) {
        static const int px[4][3] = {{100, 100, 100}, {120, 130, 110}, {140, 130, 150}, {60, 60, 60}};
        return px[x][k];
    });
    g = run_balance(equal, config("colorbalance_max_gray_off: -1\ncolorbalance_max_white_off: -1\n"), 256, {});
    ASSERT_TRUE(g.outcome.ok());
    EXPECT_EQ(g.gray_off, 0);
    // Entry 200 of each curve must stay above 100. A channel scaled by a zero or a wrong sum would
    // collapse toward 0 here.
    EXPECT_GT(g.r[200], 100);
    EXPECT_GT(g.g[200], 100);
    EXPECT_GT(g.b[200], 100);

    // No white point (every pixel clipped at 255 somewhere): the balance is skipped.
    const Page clipped = page_of(10, 10, 3, [](int x, int y, int k) { return k == 0 ? 255 : (x * 20 + y) % 200 + 10; });
    g = run_balance(clipped, none_config(), 256, {});
    ASSERT_TRUE(g.outcome.ok());
    EXPECT_EQ(g.white_off, 0);
    EXPECT_EQ(g.gray_off, 0);
    EXPECT_EQ(g.r, identity(256));
    EXPECT_EQ(g.b, identity(256));

    // White off 0.3: each white channel moves 40 % toward its grey.
    const Page warm = page_of(2, 1, 3, [](int x, int, int k) {
        static const int px[2][3] = {{130, 100, 110}, {20, 10, 20}};
        return px[x][k];
    });
    g = run_balance(warm, none_config(), 256, {});
    ASSERT_TRUE(g.outcome.ok());
    EXPECT_DOUBLE_EQ(g.white_off, 0.3);
    // The grey of the white point is 32.88 + 68.45 + 6.89 = 108.21. Red 130 then becomes 0.6 * 130
    // + 0.4 * 108.21 + 0.5 = 121.79, cut to 121, and green 100 becomes 103.79, cut to 103. The
    // channels draw together but keep part of the tint.
    const double lum = 0.252939 * 130 + 0.684458 * 100 + 0.062603 * 110;
    EXPECT_EQ(g.r[130], int(std::trunc(0.6 * 130 + 0.4 * lum + 0.5)));
    EXPECT_EQ(g.g[100], int(std::trunc(0.6 * 100 + 0.4 * lum + 0.5)));

    // Curves compose onto the caller's.
    std::vector<int> start(256);
    for (int i = 0; i < 256; ++i) start[std::size_t(i)] = 255 - i;
    const BalanceRun plain = run_balance(warm, none_config(), 256, {});
    const BalanceRun composed = run_balance(warm, none_config(), 256, {}, start);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(composed.r[std::size_t(i)], plain.r[std::size_t(255 - i)]);

    // A grey image: levels and points only; offs, curves and saturation untouched.
    const Page grey = page_of(20, 10, 1, [](int x, int y, int) { return 30 + x * 9 + y; });
    g = run_balance(grey, none_config(), 256, {"colorbalance", "saturation"});
    ASSERT_TRUE(g.outcome.ok()) << g.outcome.message;
    EXPECT_EQ(g.white_off, -9);
    EXPECT_EQ(g.saturation, -9);
    EXPECT_EQ(g.grays, 64);
    EXPECT_EQ(g.white_loc[0], 19);
    EXPECT_EQ(g.black_loc[0], 0);

    // The exposure hint lowers the saturation of a dark image.
    const Page vivid = page_of(20, 20, 3, [](int x, int, int k) { return k == 0 ? 150 : 60 + x; });
    // The hints are what an exposure run would have handed on: dark at both levels, with a gamma
    // of 3.0 at 90. They are passed in front of the usual arguments, and the two runs below differ
    // in nothing else.
    optest::Args hints;
    hints.ints("hint_90:i", {1});
    hints.ints("hint_100:i", {1});
    double g90 = 3.0, g100 = 1.0;
    hints.raw({word("gamma_90:f"), word(&g90), 0, word("gamma_100:f"), word(&g100), 0});
    const BalanceRun hinted = run_balance(vivid, config("saturate_point: 1.5\n"), 256, {"saturation"}, {}, 0, hints);
    const BalanceRun unhinted = run_balance(vivid, config("saturate_point: 1.5\n"), 256, {"saturation"});
    ASSERT_TRUE(hinted.outcome.ok()) << hinted.outcome.message;
    // The expected factor of 0.9 is held at 1.0 from below, so the hint may take back an increase
    // of the saturation but never make the colours paler than the original.
    EXPECT_DOUBLE_EQ(hinted.saturation, std::max(1.0, unhinted.saturation * 0.9));
    EXPECT_EQ(run_balance(vivid, config("saturation: 1.7\n"), 256, {"saturation"}).saturation, 1.7);

    // Refusals.
    EXPECT_EQ(run_balance(grey_rgb, config("colorbalance_color_check: 0\n"), 256, {}).outcome.message,
              "QE-06: QEngColorbalance: Can't allocate color buffers.");
    // Only the photometry differs from a page that was accepted above; the pixels are the same
    // bytes. The refusal is therefore due to the colour space alone.
    QEngGenericHeader lab = header_of(grey_rgb, QENG_COLOR_CIELAB);
    EXPECT_EQ(optest::run(optest::Op("colorbalance"), optest::Input{optest::hs(lab), grey_rgb.pix}, 0).message,
              "QE-04: QEngColorbalance:  Photometry must be either gray scale or RGB.");
}

// ---------------- the classic analysis ----------------

struct ClassicRun {
    // The outcome as the engine gave it and the same record as read by the model script. record is
    // empty when the run failed, so tests assert the outcome before they look at it.
    Outcome outcome;
    Values record;  // read by the Python reader
};

class Classic : public AieClassic {
protected:
    // Runs "aieinfoClassic" and turns its output into a file the Python reader can take: the
    // output header is written first, then the record bytes. A run that failed or left no header
    // returns early with an empty record.
    ClassicRun run(const Page& p, optest::Args args, std::size_t feed = 0, int photometry = -1) {
        ClassicRun r;
        QEngGenericHeader h = header_of(p, photometry);
        optest::RunOptions keep;
        // The output header is needed after the run, to write the file. This option has the run
        // keep a copy of it, which is read back below as outputs[0].copy.
        keep.copy_headers = true;
        r.outcome = optest::run(optest::Op("aieinfoClassic", args), optest::Input{optest::hs(h), p.pix}, feed, keep);
        if (!r.outcome.ok() || r.outcome.outputs.empty() || !r.outcome.outputs[0].copy) return r;
        const std::string path = file("record");
        QEngIO* io = QEngIO_FileName(path.c_str(), "wb");
        QEngHeaderStruct* out = r.outcome.outputs[0].copy.get();
        EXPECT_EQ(QEHdrWrite_Header(out, out->methods, io), 1);
        EXPECT_EQ(QEngIOWriteBytes(io, r.outcome.rows().data(), int(r.outcome.rows().size())),
                  int(r.outcome.rows().size()));
        // Closing comes before reading the file again, since bytes still in the stream's buffer
        // would not be in it yet.
        io->close(io);
        optest::Case q = question("record");
        q.put("record", testsupport::read_file(path));
        r.record = model(q);
        return r;
    }
    // A text field, its words joined again.
    static std::string text(const Values& v, const std::string& key) {
        std::string all;
        const auto it = v.find(key);
        if (it != v.end())
            for (const std::string& t : it->second) all += (all.empty() ? "" : " ") + t;
        return all;
    }
};

TEST_F(Classic, RecordLayout) {
    for (int c : {1, 3}) {
        SCOPED_TRACE(c);
        const Page p = photo(120, 90, c, 4);
        optest::Args args;
        // The table size is appended to the complete defaults text. That text sets the size to 256
        // already, and the later line wins, so the record is laid out for 2048 entries.
        args.text("config:s", config(std::string(__QEngGetAIEInfoClassicFile_aieinfo()) + "table_size: 2048\n"));
        const ClassicRun r = run(p, args);
        ASSERT_TRUE(r.outcome.ok()) << r.outcome.message;
        const Values& v = r.record;
        // A fixed part of 160 bytes is followed by the curves with 4 bytes an entry: 160 + 4 *
        // 2048 = 8352 for grey and 160 + 12 * 2048 = 24736 for the three curves of a colour page.
        // The keys ending in @ give the offsets of fields, so a field that moves fails even if its
        // value still reads well.
        const std::size_t size = 160 + (c == 1 ? 4 : 12) * 2048;
        EXPECT_EQ(num(v, "size"), double(size));
        EXPECT_EQ(num(v, "bytes"), double(size));
        EXPECT_EQ(text(v, "photometry"), c == 1 ? "grayLinear" : "rgbLinear");
        EXPECT_EQ(num(v, "bits"), 11);
        EXPECT_EQ(num(v, "edge@"), 100);
        EXPECT_EQ(num(v, "saturation@"), 132);
        EXPECT_EQ(num(v, "noise_suppression@"), 140);
        EXPECT_EQ(num(v, (c == 1 ? "gray_trc@" : "red_trc@")), 160);
        EXPECT_EQ(text(v, "edge_symmetry"), "asymmetric");
        EXPECT_EQ(text(v, "edge_phantom"), "phantom");
        EXPECT_EQ(v.at(c == 1 ? "gray_trc" : "blue_trc").size(), 2048u);
        EXPECT_TRUE(r.outcome.outputs[0].ended);
        // The whole record comes out as one chunk, however many calls the image needed.
        EXPECT_EQ(r.outcome.outputs[0].chunk_bytes, std::vector<std::size_t>{size});
    }
}

// With only "exposure" the grey curve is exposure's, and the model's on the whole page.
TEST_F(Classic, ExposureAloneGivesTheModelsCurve) {
    const Page p = page_of(64, 40, 1, [](int x, int y, int) { return 60 + (x * 3 + y) % 196; });
    // The crop covers the whole page. With the default crop, the analysis would see only the inner
    // part, while the model's question above has the page uncut.
    const std::string cfg = config("auto_crop: 0 0 1 1\n");
    optest::Case q = question("exposure", p, cfg);
    q.set("n", 256L);
    const Values want = model(q);
    optest::Args args;
    args.text("config:s", cfg);
    // "EXPOSURE" is given in capitals and "sigma" shortened, so this run also checks that stage
    // names may be written either way.
    args.texts("analyze:#s", {"EXPOSURE"});
    args.texts("disable:#s", {"sigma"});
    for (std::size_t feed : {std::size_t(0), std::size_t(1), std::size_t(7)}) {
        const ClassicRun r = run(p, args, feed);
        ASSERT_TRUE(r.outcome.ok()) << r.outcome.message;
        EXPECT_EQ(ints(r.record, "gray_trc"), ints(want, "trc"));
        EXPECT_EQ(text(r.record, "operations"), "TRC + SATURATION");
        // With the sigma filter disabled all five noise entries are 0, and the list of operations
        // holds no filter.
        EXPECT_EQ(ints(r.record, "noise_suppression"), std::vector<int>(5, 0));
    }
}

// The final curves are contrast(exposure(colour balance)): the same analyzers run one by
// one through the engine on the same crop give the curves NumPy composes.
TEST_F(Classic, FinalCurvesComposeTheStages) {
    const Page p = page_of(60, 45, 3, [](int x, int y, int k) {
        return std::clamp(40 + (x * 5 + y * 3) % 170 + (k == 0 ? 20 : k == 2 ? -15 : 0), 0, 255);
    });
    // The table size is fixed at 256 so that the curves made by hand below have the same length,
    // and the crop covers the page because the stages run by hand see all of it.
    const std::string cfg = config("auto_crop: 0 0 1 1\ntable_size: 256\ncolorbalance_max_gray_off: -1\n");
    optest::Args args;
    args.text("config:s", cfg);
    args.texts("disable:#s", {"SIGMAF"});
    const ClassicRun r = run(p, args, 5);
    ASSERT_TRUE(r.outcome.ok()) << r.outcome.message;

    // The stages by hand: colour balance on the page, then exposure and contrast on its grey.
    const BalanceRun cb = run_balance(p, cfg, 256, {"colorbalance", "saturation"});
    ASSERT_TRUE(cb.outcome.ok()) << cb.outcome.message;
    QEngGenericHeader h = header_of(p);
    optest::Args to_grey;
    to_grey.flag("expert:");
    to_grey.text("outspace:s", "grayLinear");
    const Outcome grey_run = optest::run(optest::Op("cspace", to_grey), optest::Input{optest::hs(h), p.pix}, 0);
    ASSERT_TRUE(grey_run.ok()) << grey_run.message;
    const Page grey{p.w, p.h, 1, grey_run.rows()};
    ASSERT_EQ(grey.pix.size(), std::size_t(p.w * p.h));
    const ExposureRun ex = run_exposure(grey, cfg, 256);
    ASSERT_TRUE(ex.outcome.ok());
    SharpRun sh = run_sharp(grey, cfg);
    // The contrast curve starts from the identity and not from the curves before it, so that it
    // holds contrast's part alone. The composition is left to the model, which would otherwise
    // apply the earlier curves twice.
    std::vector<int> contrast_trc = identity(256), gamma_trc = identity(256);
    double power = 0;
    optest::Args ca;
    ca.text("config:s", cfg);
    ca.ints("table_size:i", {256});
    double wo = cb.white_off, bo = cb.black_off;
    int arr[4] = {ex.a100[0], ex.a100[1], ex.a100[2], ex.a100[3]};
    // Contrast gets the exposure curve as its gamma_trc, in a copy, so that ex.trc is still
    // unchanged when it is sent to the model as curve1.
    gamma_trc = ex.trc;
    ca.raw({word("white_off:v"), word(&wo), 0, word("black_off:v"), word(&bo), 0, word("edge_factor_index:v"),
            word(&sh.index), 0, word("arr_100:v"), word(arr), 0, word("black_location:v"), word(cb.black_loc), 0,
            word("white_location:v"), word(cb.white_loc), 0, word("trc:v"), word(contrast_trc.data()), 0,
            word("gamma_trc:v"), word(gamma_trc.data()), 0, word("contrast_power:v"), word(&power), 0});
    QEngGenericHeader gh = header_of(grey);
    const Outcome co = optest::run(optest::Op("contrast", ca), optest::Input{optest::hs(gh), grey.pix}, 0);
    ASSERT_TRUE(co.ok()) << co.message;

    // Packs a curve as its raw 4 byte integers, 1024 bytes for 256 entries. The result is unpacked
    // with the same memcpy further down, so both directions use the layout of the host.
    auto curve = [](const std::vector<int>& c) {
        Bytes b(4 * c.size());
        std::memcpy(b.data(), c.data(), b.size());
        return b;
    };
    const std::vector<std::vector<int>> balance = {cb.r, cb.g, cb.b};
    const char* names[] = {"red_trc", "green_trc", "blue_trc"};
    for (int c = 0; c < 3; ++c) {
        // curve0 is applied first and curve2 last. Only curve0 differs between the channels, since
        // exposure and contrast are each worked out once, on the grey page.
        optest::Case q = question("compose");
        q.set("curves", 3L);
        q.put("curve0", curve(balance[std::size_t(c)]));
        q.put("curve1", curve(ex.trc));
        q.put("curve2", curve(contrast_trc));
        const optest::Case composed = answer(q);
        ASSERT_TRUE(composed.data.count("out"));
        const Bytes& b = composed.bytes("out");
        ASSERT_EQ(b.size(), 1024u);
        std::vector<int> want(256);
        std::memcpy(want.data(), b.data(), 1024);
        EXPECT_EQ(ints(r.record, names[c]), want) << names[c];
    }
    EXPECT_EQ(num(r.record, "saturation"), cb.saturation);
    EXPECT_EQ(num(r.record, "edge"), sh.factor);
    // Guards against an empty success: if all stages had left their curves alone, the comparisons
    // above would hold without showing any composition.
    EXPECT_NE(ints(r.record, "red_trc"), identity(256));
}

// A 600 x 400 page is analysed whole, a 600 x 600 one scaled to fit 512: a triangle wave of
// steps of 3 keeps its largest step (the edge factor index) only unscaled.
TEST_F(Classic, LargePagesAreScaled) {
    const std::string cfg = config("auto_crop: 0 0 1 1\nsharp_min_define: 0\nsharp_max_edge: 9\n");
    double table[256];
    // The unlimited table is fetched so that the expected factor can be named by its index: entry
    // 3 for steps of 3. The configuration lowers sharp_min_define to 0 and raises the upper limit
    // to 9, so that the entry comes through as it is.
    imgforge::enhance::SharpBuiltinTable(table);
    for (int h : {400, 600}) {
        SCOPED_TRACE(h);
        const Page p = page_of(600, h, 1, [](int x, int, int) {
            // One period is 170 pixels: up from 0 to 255 in steps of 3, then down to 3, and the
            // next period starts at 0. All neighbouring columns differ by exactly 3, also where
            // one period meets the next, so any resampling that averages pixels changes the
            // largest step.
            const int t = x % 170;
            return t < 85 ? 3 * t : 3 * (170 - t);
        });
        optest::Args args;
        args.text("config:s", cfg);
        args.texts("analyze:#s", {"sharpness"});
        // The single letter "s" is enough, being a prefix of "sigmafilter".
        args.texts("disable:#s", {"s"});
        for (std::size_t feed : {std::size_t(0), std::size_t(1), std::size_t(7)}) {
            const ClassicRun r = run(p, args, feed);
            ASSERT_TRUE(r.outcome.ok()) << r.outcome.message;
            if (h == 400) {
                EXPECT_EQ(num(r.record, "edge"), table[3]);
            } else {
                EXPECT_NE(num(r.record, "edge"), table[3]);
            }
        }
    }
}

TEST_F(Classic, DisableAnalyzeAndNoise) {
    // A dark page: hint 1, and an original gamma 100 near 12.
    const Page dark = page_of(100, 80, 1, [](int x, int y, int) { return (x * 3 + y) % 46; });
    // The thresholds of 100 lie far above the page's gamma, and the rows then steer the mode by
    // the JPEG minimum: 2 keeps the JPEG branch from being taken, 0 lets any confidence reach it.
    // The strength 8.7 comes back as 8, so the record holds it cut to a whole number.
    const std::string base = "noise_suppression: 8.7 8 2 2 0.25\nnoise_gamma_threshold: 100 100 100\n";
    struct Row {
        const char* what;
        std::string cfg;
        std::vector<std::string> disable;
        std::vector<int> noise;
        const char* ops_start;
    };
    // The five noise numbers start with the mode. Mode 1 takes the others from the
    // noise_suppression line, and mode 2 takes its centre weight from the JPEG map, hence the 5.
    // In the last row no noise lines are given, so the thresholds and strengths are 0, yet the
    // mode is still 1.
    const Row rows[] = {
        {"mode 1 by the original gamma", base + "jpeg_detect_minimum: 2\n", {}, {1, 8, 8, 2, 2}, "SIGMA_FILTER + TRC"},
        {"mode 2 by the JPEG confidence", base + "jpeg_detect_minimum: 0\nsigma_jpeg_map: 5 5 5 5\n", {}, {2, 32, 5, 0, 0}, "TRC"},
        {"sigma filter off", base + "jpeg_detect_minimum: 0\n", {"sigmafilter"}, {0, 0, 0, 0, 0}, "TRC"},
        {"no thresholds: every dark page", "jpeg_detect_minimum: 2\n", {}, {1, 0, 0, 0, 0}, "SIGMA_FILTER + TRC"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        optest::Args args;
        args.text("config:s", config(r.cfg));
        if (!r.disable.empty()) args.texts("disable:#s", r.disable);
        const ClassicRun got = run(dark, args);
        ASSERT_TRUE(got.outcome.ok()) << got.outcome.message;
        EXPECT_EQ(ints(got.record, "noise_suppression"), r.noise);
        const std::string all = text(got.record, "operations");
        EXPECT_EQ(all.rfind(r.ops_start, 0), 0u) << all;
        // The filter must be listed exactly when the mode is not 0. Its place also depends on the
        // mode: at the start of the list for mode 1, and at the end for mode 2, where the last 15
        // characters are compared, the length of " + SIGMA_FILTER".
        EXPECT_EQ(all.find("SIGMA_FILTER") != std::string::npos, r.noise[0] != 0) << all;
        if (r.noise[0] == 2) {
            EXPECT_EQ(all.substr(all.size() - 15), " + SIGMA_FILTER");
        }
    }
    // "disable" takes prefixes of "sigmafilter" only.
    optest::Args sharp_off;
    sharp_off.texts("disable:#s", {"sharp"});
    EXPECT_EQ(run(dark, sharp_off).outcome.message, "QEngAIEInfoClassic:  Error parsing arguments.");
    // "analyze saturation": one colour balance stage with only the saturation flag.
    const Page colour = photo(80, 60, 3, 21);
    optest::Args sat;
    // "nothing" names no stage and is accepted without an error. Both curves below stay the
    // identity, because neither the balance, the exposure nor the contrast was asked for.
    sat.texts("analyze:#s", {"Saturation", "nothing"});
    const ClassicRun s = run(colour, sat);
    ASSERT_TRUE(s.outcome.ok()) << s.outcome.message;
    EXPECT_EQ(ints(s.record, "red_trc"), identity(256));
    EXPECT_EQ(ints(s.record, "blue_trc"), identity(256));
    EXPECT_GE(num(s.record, "saturation"), 1.0);
    // A JPEG confidence equal to the minimum is mode 2, its weight the centre weight.
    optest::Args jpeg;
    // The confidence of this page is 0.2, the same as the minimum, so reaching the minimum is
    // enough. 0.2 lies between 0.09 and 0.3, which is the second band, and its weight 16 appears
    // as the third noise entry.
    jpeg.text("config:s", config("jpeg_detect_minimum: 0.2\nsigma_jpeg_detect: 0.09 0.3 0.5\nsigma_jpeg_map: 32 16 8 4\n"));
    const ClassicRun j = run(one_fifth_page(), jpeg);
    ASSERT_TRUE(j.outcome.ok()) << j.outcome.message;
    EXPECT_EQ(ints(j.record, "noise_suppression"), (std::vector<int>{2, 32, 16, 0, 0}));
}

TEST_F(Classic, Refusals) {
    const Page p = photo(80, 60, 3, 1);
    struct Row {
        const char* what;
        // Adds to the arguments what makes the run fail. The two configurations are written before
        // the table because the lambdas only hold references to these paths, which must outlive
        // the loop.
        std::function<void(optest::Args&)> set;
        const char* message;
    };
    const std::string bad_table = config("table_size: 1000\n");
    const std::string no_check = config("colorbalance_color_check: 0\n");
    const Row rows[] = {
        {"table size", [&](optest::Args& a) { a.text("config:s", bad_table); },
         "QE-133: Error setting table_bits., QEngAIEInfoClassic:  Error Calling AIEInfoInit()."},
        {"scale", [](optest::Args& a) { a.ints("scale:i", {3}); }, "QEngAIEInfoClassic:  Error parsing arguments."},
        {"save stage", [](optest::Args& a) { a.texts("save:#s", {"gamma", "x.trc"}); }, "QEngAIEInfoClassic:  Error parsing arguments."},
        {"load without file", [](optest::Args& a) { a.texts("load:#s", {"FIN"}); }, "QEngAIEInfoClassic:  Error parsing arguments."},
        {"log", [](optest::Args& a) { a.text("log:s", "/nonexistent/dir/log.txt"); }, "QE-05: QEngAIEInfoClassic:  Can't open log file."},
        {"an analyzer that fails", [&](optest::Args& a) { a.text("config:s", no_check); }, "QEngAIEInfoClassic:  Unable to init QEngColorbalance."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        optest::Args args;
        r.set(args);
        const ClassicRun got = run(p, args);
        // All these refusals come at the start, before any line of the image is processed. An
        // analyzer that refuses its configuration counts among them, since the analysis starts its
        // stages during its own start.
        EXPECT_EQ(got.outcome.init, -1);
        EXPECT_EQ(got.outcome.message, r.message);
    }
    optest::Args fine;
    // Pairs of stage and file name are accepted with shortened names in either case, several at
    // once for "save". Together with the scale of 2, these are the counterparts of the refused
    // values 3, "gamma" and a "load" without a file.
    fine.texts("save:#s", {"EXP", "a.trc", "final", "b.trc"});
    fine.texts("load:#s", {"colorb", "c.trc"});
    fine.ints("scale:i", {2});
    fine.text("correct:s", "anything");
    EXPECT_TRUE(run(p, fine).outcome.ok());
    const Page deep = page_of(10, 10, 1, [](int, int, int) { return 0; });
    // 10 x 10 samples of 16 bits make the 200 bytes given below, so the data fits the header and
    // only the depth is left to object to.
    QEngGenericHeader h16 = optest::raster(16, 1, 10, 10);
    h16.photometry = QENG_COLOR_GRAY_LINEAR;
    EXPECT_EQ(optest::run(optest::Op("aieinfoClassic"), optest::Input{optest::hs(h16), Bytes(200, 0)}, 0).message,
              "QEngAIEInfoClassic:  Only 8 bit images are supported.");
    (void)deep;
}

}  // namespace

namespace {

// ---------------- a stand-in scaler ----------------

// Registered as "scale", it stands in for the scaler inside the classic analysis: the image
// goes on unscaled, but its last lines are held back and released one a call that brings
// no lines, as the real scaler keeps lines until it is called again; or it fails its first
// call as told.
struct ScaleBend {
    int hold = 0;          // lines held back at the end of the image
    bool release = true;   // released by calls without lines, or never
    std::string fail;      // "", "message", "quiet" or "memory"
};
// The engine calls the scaler through plain function pointers, which cannot carry a test's
// settings. The settings therefore live in this one shared object; a test sets it before its run,
// and the process function reads it at each call.
ScaleBend& scale_bend() {
    static ScaleBend b;
    return b;
}
// Counts the starts of the replacement scaler. Tests set it to 0 and expect 1 afterwards, which
// proves that the analysis really put a scaling stage into its chain and did not pass the test
// without one.
int& scale_inits() {
    static int n = 0;
    return n;
}

// The engine hands back a QEngState pointer that is cast to this struct, so state has to stay the
// first member. The memory comes from QEngAllocState by size and no constructor runs, which is why
// the two buffers are pointers made in the init and deleted in the end function.
struct HeldScale {
    QEngState state;
    QEngChunk in, out;
    QEngChunk* in_list[2];
    QEngChunk* out_list[2];
    QEngHeaderStruct* headers[2];
    int out_flags[1];
    Bytes* sent;  // this call's output
    Bytes* held;
    std::uint32_t line_bytes, height, seen;
};

int held_scale_process(QEngState* st) {
    auto& op = *reinterpret_cast<HeldScale*>(st);
    const ScaleBend& bend = scale_bend();
    if (bend.fail == "message") return QEngSetError(st, 0, "QE-09: scale: cannot scale this page");
    if (bend.fail == "memory") return QEngSetError(st, 0, "QE-06: scale: out of memory");
    if (bend.fail == "quiet") return 0;
    // The chunk given out by the previous call points into this buffer, so its lines are valid
    // only until the next call.
    op.sent->clear();
    const QEngChunk& in = op.in;
    if (in.data != nullptr && in.lines > 0) {
        // The distance between lines is taken from the chunk and may be larger than a line; only
        // line_bytes of each are copied, so padding is dropped and the output lines are packed.
        const std::size_t stride = std::size_t(in.bytes / in.lines);
        for (int l = 0; l < in.lines; ++l, ++op.seen) {
            const unsigned char* line = in.data + std::size_t(l) * stride;
            Bytes& to = op.seen + std::uint32_t(bend.hold) >= op.height ? *op.held : *op.sent;
            to.insert(to.end(), line, line + op.line_bytes);
        }
    } else if (bend.release && !op.held->empty()) {
        // One line is released for each call that brings none, so three held lines need three such
        // calls. When release is false they stay in held and are freed with it at the end.
        op.sent->assign(op.held->begin(), op.held->begin() + op.line_bytes);
        op.held->erase(op.held->begin(), op.held->begin() + op.line_bytes);
    }
    op.out = QEngChunk{};
    // A call with nothing to give still succeeds, with a null data pointer and 0 lines. The
    // division by line_bytes relies on the init having refused a header whose lines have no
    // length.
    op.out.data = op.sent->empty() ? nullptr : op.sent->data();
    op.out.bytes = int(op.sent->size());
    op.out.lines = int(op.sent->size() / op.line_bytes);
    return 1;
}

// The copied header and both buffers belong to this operation and are released first, because they
// are reached through the state that QEngFreeState releases last.
int held_scale_end(QEngState* st) {
    auto& op = *reinterpret_cast<HeldScale*>(st);
    flowtest::detail::free_header(op.headers[0]);
    delete op.sent;
    delete op.held;
    return QEngFreeState(st);
}

int held_scale_init(QEngArgv argv, QEngState** state) {
    ++scale_inits();
    int has_window = 0, has_input = 0, width = 0, height = 0;
    void* input = nullptr;
    // The arguments are parsed before there is a state, but a bad result is reported only further
    // down, because QEngSetError needs a state to put the text in.
    const int parsed = QEngParseArgs(argv, "window:ii", &has_window, &width, &height, "input:h", &has_input, &input,
                                     QENG_ARGV_END);
    if (QEngAllocState(state, sizeof(HeldScale)) != 1) return 0;
    auto& op = *reinterpret_cast<HeldScale*>(*state);
    // The process and end functions are wired and both buffers made before the first error return,
    // so a failed start leaves a state whose end function can delete them.
    flowtest::detail::wire_own_state(op, "scale", held_scale_process, held_scale_end, &op.in);
    op.sent = new Bytes();
    op.held = new Bytes();
    QEngHeaderStruct* in = flowtest::detail::first_input(input);
    if (parsed != 1 || !has_window || in == nullptr) return QEngSetError(*state, -1, "QE-02: scale: bad arguments");
    op.headers[0] = flowtest::detail::copy_header(in);
    if (op.headers[0] == nullptr) return QEngSetError(*state, -1, "QE-06: scale: cannot copy the header");
    op.line_bytes = flowtest::detail::line_bytes_of(in);
    // The height is that of the incoming page. It is also the output height, since nothing is
    // scaled, and it tells the process function which lines are the last.
    op.height = in->dims[1];
    return op.line_bytes > 0 ? 1 : QEngSetError(*state, -1, "QE-04: scale: not a raster");
}

// The argument names offered to the engine. They have to agree with the formats parsed in
// held_scale_init, and the null ends the list.
const char* const held_scale_args[] = {"window:ii", "input:h", nullptr};

// The stand-in registered over the real scaler while it lives; the bend starts afresh.
class HeldScaleRegistration {
public:
    // The description is built first, because members are initialised in the order they are
    // declared and the registration is made from it. Swapping the two members would register a
    // description not yet filled in.
    HeldScaleRegistration() : desc_(describe()), reg_(desc_) {
        scale_bend() = ScaleBend{};
        scale_inits() = 0;
    }
    ~HeldScaleRegistration() { scale_bend() = ScaleBend{}; }
    bool ok() const { return reg_.ok(); }

private:
    static QEngFuncDesc describe() {
        QEngFuncDesc d = standin::describe("scale", held_scale_init, held_scale_args);
        // Both layouts are accepted, so the replacement takes pixel-interleaved and
        // scanline-interleaved pages alike.
        d.interleaveMask = QENG_DESC_SCANLINE | QENG_DESC_PIXEL;
        return d;
    }
    QEngFuncDesc desc_;
    standin::StandInRegistration reg_;
};

// After the last input the chain is called with empty chunks until the crop is complete; a
// call that adds nothing to it fails the analysis.
TEST_F(Classic, TheChainIsCalledUntilTheCropIsComplete) {
    const Page p = photo(64, 48, 3, 8);
    // The same page analysed without a scaling stage (64 x 48 is not larger than itself).
    optest::Args whole;
    whole.text("config:s", config("auto_crop: 0 0 1 1\nauto_scale: 64 48\n"));
    const ClassicRun plain = run(p, whole);
    ASSERT_TRUE(plain.outcome.ok()) << plain.outcome.message;
    optest::Args scaled;
    // The page is larger than 32 x 32, so a scaling stage is added, but the replacement ignores
    // the window and passes on all 48 lines. The record must therefore equal the one made without
    // that stage. A single lost, doubled or misplaced line could change it.
    scaled.text("config:s", config("auto_crop: 0 0 1 1\nauto_scale: 32 32\n"));

    HeldScaleRegistration standin;
    ASSERT_TRUE(standin.ok());
    for (int hold : {1, 3}) {
        for (std::size_t feed : {std::size_t(0), std::size_t(5)}) {
            SCOPED_TRACE("hold " + std::to_string(hold) + ", feed " + std::to_string(feed));
            // With hold 3 and the whole page in one call, 45 lines go through at once and three
            // empty calls fetch the others. With a feed of 5 the last input call brings only 3
            // lines, all of which are held.
            scale_bend() = ScaleBend{hold, true, ""};
            scale_inits() = 0;
            const ClassicRun r = run(p, scaled, feed);
            ASSERT_TRUE(r.outcome.ok()) << r.outcome.message;
            EXPECT_EQ(scale_inits(), 1);
            EXPECT_EQ(r.outcome.rows(), plain.outcome.rows());
            EXPECT_TRUE(r.outcome.outputs[0].ended);
        }
    }
    // Lines held for good: the call of the last input fails, and no record comes.
    for (std::size_t feed : {std::size_t(0), std::size_t(5)}) {
        SCOPED_TRACE(feed);
        scale_bend() = ScaleBend{2, false, ""};
        const ClassicRun r = run(p, scaled, feed);
        EXPECT_EQ(r.outcome.process, -1);
        EXPECT_EQ(r.outcome.message, "QEngAIEInfoClassic:  Error calling QEngCallProcess().");
        // The number of calls shows where the failure came. 48 lines in chunks of 5 make ten
        // calls, and it is the tenth, the one with the last input, that fails; the nine before it
        // passed.
        EXPECT_EQ(r.outcome.codes.size(), feed == 0 ? 1u : 10u);
        EXPECT_TRUE(r.outcome.rows().empty());
    }
}

// With no debug or log setting a standalone exposure or sharpness run prints its analysis on
// the standard output stream; handed the caller's tables or factor, as the classic analysis
// hands them, it is silent, and JPEG detection is silent in either mode.
TEST_F(Classic, LogChannelsWithoutSettings) {
    const Page p = page_of(64, 40, 1, [](int x, int y, int) { return 60 + (x * 3 + y) % 196; });
    struct Printed {
        Outcome outcome;
        std::string out, err;
    };
    // Runs one op with both output streams captured, feeding 7 lines a call. Nothing may leave the
    // lambda between the start of a capture and the fetching of its text, so the outcome is
    // asserted by the callers.
    auto go = [&](const char* op, optest::Args args, const Page& page) {
        QEngGenericHeader ph = header_of(page);
        Printed r;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        r.outcome = optest::run(optest::Op(op, args), optest::Input{optest::hs(ph), page.pix}, 7);
        r.out = testing::internal::GetCapturedStdout();
        r.err = testing::internal::GetCapturedStderr();
        return r;
    };
    const std::string cfg = none_config();
    optest::Args plain;
    plain.text("config:s", cfg);

    const ExposureRun exposure = run_exposure(p, cfg, 256);
    Printed e = go("exposure", plain, p);
    ASSERT_TRUE(e.outcome.ok()) << e.outcome.message;
    char suggested[64];
    // The number to look for comes from a run that received the gamma through an address. The
    // printed text is thus checked against the value itself, rounded to four places.
    std::snprintf(suggested, sizeof suggested, "Suggested Gamma = %.4f\n", exposure.suggest);
    // Parts of the text are looked for, not the whole of it. The range of 196 counts both ends:
    // 255 - 60 + 1.
    for (const std::string& line : {std::string("/****************************************/\n/* Exposure Analysis                    */\n"),
                                    std::string("100% - low  60, high 255, range 196\n"), std::string("Image is too light\n"),
                                    std::string(suggested)})
        EXPECT_NE(e.out.find(line), std::string::npos) << line << " in\n" << e.out;
    EXPECT_EQ(e.err, "");
    std::vector<int> trc = identity(256);
    // The curve is the only output handed over, which is enough to mark the run as part of a
    // chain. The sharpness run below is silenced in the same way by edge_factor alone.
    optest::Args chained_exposure = plain;
    chained_exposure.ints("table_size:i", {256});
    chained_exposure.raw({word("trc:v"), word(trc.data()), 0});
    e = go("exposure", chained_exposure, p);
    ASSERT_TRUE(e.outcome.ok()) << e.outcome.message;
    EXPECT_EQ(e.out, "");

    const SharpRun sharp = run_sharp(p, cfg);
    Printed s = go("sharp", plain, p);
    ASSERT_TRUE(s.outcome.ok()) << s.outcome.message;
    for (const std::string& line : {std::string("/* Edge Analysis                        */\n"),
                                    "Edge factor index = " + std::to_string(sharp.index) + "\n"})
        EXPECT_NE(s.out.find(line), std::string::npos) << line << " in\n" << s.out;
    EXPECT_EQ(s.err, "");
    double factor = 0;
    optest::Args chained_sharp = plain;
    chained_sharp.raw({word("edge_factor:v"), word(&factor), 0});
    s = go("sharp", chained_sharp, p);
    ASSERT_TRUE(s.outcome.ok()) << s.outcome.message;
    EXPECT_EQ(s.out, "");

    const Page colour = photo(48, 40, 3, 6);
    for (bool pass : {true, false}) {
        SCOPED_TRACE(pass ? "pass" : "info");
        optest::Args detect = plain;
        if (pass) detect.flag("pass:");
        const Printed d = go("jpegdetect", detect, colour);
        ASSERT_TRUE(d.outcome.ok()) << d.outcome.message;
        EXPECT_EQ(d.out, "");
        EXPECT_EQ(d.err, "");
    }
    // The whole analysis, its analyzers chained, prints nothing.
    const Printed whole = go("aieinfoClassic", plain, colour);
    ASSERT_TRUE(whole.outcome.ok()) << whole.outcome.message;
    EXPECT_EQ(whole.out, "");
    EXPECT_EQ(whole.err, "");
}

// A stage whose process call fails hands its own text to the analysis, or the analysis
// gives its own when the stage has none.
TEST_F(Classic, AFailingStageGivesItsText) {
    const Page p = photo(40, 32, 1, 1);
    QEngGenericHeader h = header_of(p);
    optest::Input in{optest::hs(h), {}};
    // The lines are cut to 39 bytes under a header that says 40. The detector refuses them with
    // its own text, and the analysis passes that text on unchanged but gives -1 as the result,
    // where the detector alone gives 0.
    in.line_bytes = 39;  // lines shorter than the header says: JPEG detection refuses them
    for (int y = 0; y < p.h; ++y) in.rows.insert(in.rows.end(), p.pix.begin() + y * 40, p.pix.begin() + y * 40 + 39);
    const Outcome r = optest::run(optest::Op("aieinfoClassic"), in, 4);
    EXPECT_EQ(r.process, -1);
    EXPECT_EQ(r.message, "QE-09: QEngJPEGDetect: Unexpected chunk layout.");

    HeldScaleRegistration standin;
    ASSERT_TRUE(standin.ok());
    optest::Args scaled;
    // The page of 40 x 32 is larger than 16 x 16, so the analysis needs a scaler and meets the
    // replacement, which fails in its process call.
    scaled.text("config:s", config("auto_scale: 16 16\n"));
    // A stage out of memory makes the call's result the engine's out-of-memory 0.
    const struct {
        const char* fail;
        int result;
        const char* message;
    } rows[] = {{"message", -1, "QE-09: scale: cannot scale this page"},
                {"quiet", -1, "QEngAIEInfoClassic:  Error calling QEngCallProcess()."},
                {"memory", 0, "QE-06: scale: out of memory"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fail);
        // Set before each run, as the process function reads the setting when it is called. The
        // init ignores it, so the analysis starts well, and each row fails in its first process
        // call, which the single result code confirms.
        scale_bend().fail = row.fail;
        scale_inits() = 0;
        const ClassicRun got = run(p, scaled, 4);
        EXPECT_EQ(scale_inits(), 1);
        EXPECT_EQ(got.outcome.init, 1);
        EXPECT_EQ(got.outcome.process, row.result);
        EXPECT_EQ(got.outcome.codes.size(), 1u);
        EXPECT_EQ(got.outcome.message, row.message);
    }
}

// Every allocation failure fails cleanly, with no leak.
TEST_F(Classic, AllocationWalks) {
    const Page grey = photo(24, 20, 1, 2), colour = photo(24, 20, 3, 3);
    QEngGenericHeader gh = header_of(grey), ch = header_of(colour);
    const std::vector<optest::Input> g{{optest::hs(gh), grey.pix}}, c{{optest::hs(ch), colour.pix}};
    std::vector<int> trc = identity(256);
    double d = 0;
    int i = 0;
    optest::Args ex, sh, cb;
    // A curve or factor is handed over so that the runs act as part of a chain and print nothing,
    // however often the walk repeats them. Colour balance gets only the red curve, so it also has
    // to manage without the other two.
    ex.raw({word("trc:v"), word(trc.data()), 0});
    ex.ints("table_size:i", {256});
    sh.raw({word("edge_factor:v"), word(&d), 0, word("edge_factor_index:v"), word(&i), 0});
    cb.raw({word("trc_r:v"), word(trc.data()), 0});
    cb.ints("table_size:i", {256});
    cb.flag("saturation:");
    cb.flag("colorbalance:");
    optest::Args pass;
    pass.flag("pass:");
    optest::Args small;
    // Detection appears twice, passing on a colour page and writing its record for a grey one,
    // since the two modes produce different outputs. The classic analysis runs last, with no
    // arguments at all.
    const struct {
        const char* op;
        optest::Args args;
        const std::vector<optest::Input>* in;
    } rows[] = {{"exposure", ex, &g}, {"sharp", sh, &g}, {"jpegdetect", pass, &c}, {"jpegdetect", {}, &g},
                {"colorbalance", cb, &c}, {"aieinfoClassic", small, &c}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.op);
        // Out of memory, the header manager's creation and the record's buffer report the
        // texts the analysis gives them.
        const optest::KnownFaults known{{"QE-09: Error creating header.", "QEngAIEInfoClassic: Can't allocate info buffer.",
                                         "QEngAIEInfoClassic: Can't allocate trc."}};
        // Pages of 20 lines at 7 a call need three process calls, so allocations made after the
        // first chunk are walked too. completed has to be true at the end, or the walk did not get
        // through to its finish.
        const optest::Walk w = optest::walk_allocations(optest::Op(r.op, r.args), *r.in, 7, known);
        EXPECT_TRUE(w.completed);
    }
}

}  // namespace
