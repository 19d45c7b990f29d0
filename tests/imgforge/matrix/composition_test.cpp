// Every registered operation behind the readers a user has: each operation in the registry
// at run time runs, in process through the chain runner, on ten page kinds made here from
// the corpus (bilevel G4 and uncompressed min-is-white TIFF, grey JPEG and TIFF, colour JPEG,
// RGB LZW and 16-bit TIFF, palette PNG, CMYK TIFF, grey PNG with an ICC profile), as
//   readimage -filename PAGE : OPERATION ARGUMENTS : writetif -filename OUT
// and must do what composition.txt beside this file says: give an image that ImageMagick's
// identify reads with the size, depth and channels promised, or refuse with the operation's
// own message. Each cell (an operation on a page kind) is a test case of its own. An
// operation the table does not name runs with no arguments and must give an image of the
// page's size, so one registered later joins by itself.
//
// With IMGF_MATRIX_RECORD set to a file name, what every cell did is appended there in the
// table's own form instead of being judged, which is how a new row is begun (run it
// unsharded, so that an operation's lines stay together).
#include <gtest/gtest.h>

#include <lcms2.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "optest.h"
#include "qeng.h"
#include "qeng_desc.h"
#include "qeng_flowops.h"
#include "qeng_memory.h"
#include "qeng_state.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using Word = QEngWord;

Word word(const void* p) { return reinterpret_cast<Word>(p); }

// ---- the page kinds ----

struct PageKind {
    const char* key;
    const char* file;
    const char* what;
};

const PageKind page_kinds[] = {
    {"g4", "g4.tif", "bilevel Group 4 TIFF"},
    {"bw", "bw.tif", "bilevel uncompressed min-is-white TIFF"},
    {"gjpg", "grey.jpg", "8-bit grey JPEG"},
    {"gtif", "grey.tif", "8-bit grey TIFF"},
    {"cjpg", "colour.jpg", "colour JPEG"},
    {"lzw", "rgb_lzw.tif", "RGB LZW TIFF"},
    {"rgb16", "rgb16.tif", "16-bit RGB TIFF"},
    {"pal", "palette.png", "palette PNG"},
    {"cmyk", "cmyk.tif", "CMYK TIFF"},
    {"gicc", "grey_icc.png", "grey PNG with an ICC profile"},
};
constexpr std::size_t kind_count = std::size(page_kinds);

// What identify says of an image file.
struct Seen {
    bool read = false;
    int width = 0, height = 0, depth = 0;
    std::string channels;
};

std::map<std::string, Seen> identify(const std::vector<std::string>& files) {
    std::map<std::string, Seen> seen;
    if (files.empty()) return seen;
    std::string command = "identify -format '%i %w %h %z %[channels]\\n'";
    for (const std::string& f : files) command += " '" + f + "[0]'";
    std::string out;
    testsupport::run(command + " 2>/dev/null", &out);
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string name;
        Seen s;
        if (in >> name >> s.width >> s.height >> s.depth >> s.channels) {
            s.read = true;
            seen[name] = s;
        }
    }
    return seen;
}

// A grey profile of lcms2's own making, to embed in the grey PNG.
bool write_grey_profile(const fs::path& path) {
    cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
    if (curve == nullptr) return false;
    cmsHPROFILE profile = cmsCreateGrayProfile(cmsD50_xyY(), curve);
    cmsFreeToneCurve(curve);
    if (profile == nullptr) return false;
    const bool ok = cmsSaveProfileToFile(profile, path.c_str()) != 0;
    cmsCloseProfile(profile);
    return ok;
}

// The pages, made once per process: 264 x 160 crops (33 bytes a bilevel line, as the skew
// analysis asks) that hold text (and the colour page
// red and black ink on yellowed paper).
class Pages {
public:
    Pages() {
        const fs::path corpus = testsupport::source_dir().parent_path() / "shared" / "corpus";
        const std::string bilevel = (corpus / "feyn.tif").string(), grey = (corpus / "w91frag.jpg").string(),
                          colour = (corpus / "1555.007.jpg").string();
        for (const std::string& f : {bilevel, grey, colour})
            if (!fs::exists(f)) {
                missing_ = f;
                return;
            }
        const std::string bcrop = " -crop 264x160+300+400 +repage ", gcrop = " -crop 264x160+200+200 +repage ",
                          ccrop = " -crop 264x160+300+500 +repage ";
        const std::string icc = at("grey.icc");
        const std::vector<std::string> commands = {
            "convert " + bilevel + bcrop + "-compress Group4 " + at("g4.tif"),
            "tiffcp -c none " + at("g4.tif") + " " + at("bw.tif"),  // keeps the G4 page's min-is-white
            "convert " + grey + gcrop + "-quality 90 " + at("grey.jpg"),
            "convert " + grey + gcrop + "-compress none " + at("grey.tif"),
            "convert " + colour + ccrop + "-quality 90 " + at("colour.jpg"),
            "convert " + colour + ccrop + "-compress lzw " + at("rgb_lzw.tif"),
            "convert " + colour + ccrop + "-depth 16 -compress none " + at("rgb16.tif"),
            "convert " + colour + ccrop + "-colors 16 PNG8:" + at("palette.png"),
            "convert " + colour + ccrop + "-colorspace CMYK -compress none " + at("cmyk.tif"),
            "convert " + grey + gcrop + "-profile " + icc + " " + at("grey_icc.png"),
        };
        if (!write_grey_profile(icc)) {
            failure_ = "lcms2 could not write a grey profile";
            return;
        }
        for (const std::string& c : commands)
            if (testsupport::run(c + " 2>&1") != 0) {
                failure_ = "could not make a page: " + c;
                return;
            }
        std::vector<std::string> files;
        for (const PageKind& k : page_kinds) files.push_back(at(k.file));
        const std::map<std::string, Seen> seen = identify(files);
        for (const PageKind& k : page_kinds) {
            const auto it = seen.find(at(k.file));
            if (it == seen.end()) {
                failure_ = std::string("identify cannot read the page ") + k.file;
                return;
            }
            size_[k.key] = it->second;
        }
    }
    std::string at(const std::string& name) const { return (dir_ / name).string(); }
    const std::string& missing() const { return missing_; }
    const std::string& failure() const { return failure_; }
    const Seen& page(const std::string& key) const { return size_.at(key); }

private:
    testsupport::TempDir dir_;
    std::string missing_, failure_;
    std::map<std::string, Seen> size_;
};

// ---- the table ----

struct Outcome {
    enum Kind { image, done, written, refused, gap } kind = image;
    std::string size = "same";  // "same", "swap", "any" or WxH
    std::string depth;          // empty: the depth writetif gives the page itself
    std::string channels;       // empty: as writetif gives the page itself; "any"
    std::string pixels;         // "plain": as writetif makes the page alone; "negate": its negative
    std::string message;        // refused, gap: text the message holds
    std::string reason;
};

struct Row {
    std::string op;
    std::string args;
    int inputs = 1;            // 0: the operation reads or makes its own image; 2: two copies of the page
    std::string sink = "tif";  // "tif": writetif; "devnull"; "none": the operation writes %out itself
    std::string out = "out.tif";
    Outcome outcomes[kind_count];
    bool listed = false;
};

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

int kind_index(const std::string& key) {
    for (std::size_t i = 0; i < kind_count; ++i)
        if (key == page_kinds[i].key) return static_cast<int>(i);
    return -1;
}

// One outcome text: image [size=..] [depth=..] [channels=..] | done | written |
// refused "text" -- reason | gap "text" -- reason.
bool parse_outcome(const std::string& text, Outcome& o, std::string& error) {
    std::istringstream in(text);
    std::string head;
    in >> head;
    if (head == "refused" || head == "gap") {
        o.kind = head == "refused" ? Outcome::refused : Outcome::gap;
        const auto open = text.find('"'), close = text.find('"', open + 1);
        const auto dash = text.find(" -- ", close == std::string::npos ? 0 : close);
        if (open == std::string::npos || close == std::string::npos || dash == std::string::npos) {
            error = "a refusal needs \"its message\" -- and its reason: " + text;
            return false;
        }
        o.message = text.substr(open + 1, close - open - 1);
        o.reason = trim(text.substr(dash + 4));
        return !o.reason.empty() || (error = "a refusal without a reason: " + text, false);
    }
    if (head == "done") return o.kind = Outcome::done, true;
    if (head == "written") return o.kind = Outcome::written, true;
    if (head != "image") return error = "unknown outcome: " + text, false;
    o.kind = Outcome::image;
    std::string item;
    while (in >> item) {
        const auto eq = item.find('=');
        const std::string name = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (name == "size") o.size = value;
        else if (name == "depth") o.depth = value;
        else if (name == "channels") o.channels = value;
        else if (name == "pixels" && (value == "plain" || value == "negate")) o.pixels = value;
        else return error = "unknown image item: " + item, false;
    }
    return true;
}

struct Table {
    std::map<std::string, Row> rows;
    std::string error;
};

Table read_table(const fs::path& path) {
    Table t;
    std::ifstream in(path);
    if (!in) {
        t.error = "cannot read " + path.string();
        return t;
    }
    std::string line;
    Row* row = nullptr;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::string l = trim(line);
        if (l.empty() || l[0] == '#') continue;
        const std::string where = path.filename().string() + ":" + std::to_string(number) + ": ";
        if (l.front() == '[' && l.back() == ']') {
            const std::string op = l.substr(1, l.size() - 2);
            if (t.rows.count(op) != 0) {
                t.error = where + "operation listed twice: " + op;
                return t;
            }
            row = &t.rows[op];
            row->op = op;
            row->listed = true;
            continue;
        }
        const auto colon = l.find(':');
        if (row == nullptr || colon == std::string::npos) {
            t.error = where + "not inside an operation's block: " + l;
            return t;
        }
        const std::string key = trim(l.substr(0, colon)), value = trim(l.substr(colon + 1));
        if (key == "args") {
            row->args = value;
        } else if (key == "inputs") {
            row->inputs = std::atoi(value.c_str());
        } else if (key == "sink") {
            row->sink = value;
        } else if (key == "out") {
            row->out = value;
        } else {
            Outcome o;
            std::string error;
            if (!parse_outcome(value, o, error)) {
                t.error = where + error;
                return t;
            }
            std::istringstream keys(key);
            std::string k;
            while (keys >> k) {
                if (k == "all") {
                    for (Outcome& each : row->outcomes) each = o;
                } else if (const int i = kind_index(k); i >= 0) {
                    row->outcomes[i] = o;
                } else {
                    t.error = where + "unknown page kind: " + k;
                    return t;
                }
            }
        }
    }
    return t;
}

const Table& table() {
    static const Table t = read_table(testsupport::source_dir() / "tests/imgforge/matrix/composition.txt");
    return t;
}

// ---- running a cell ----

struct ChainRun {
    bool ok = false;
    std::string message;
};

std::string message_of(QEngState* st) {
    const char* m = st != nullptr ? QEngGetErrorMsg(st) : nullptr;
    return m != nullptr ? m : "";
}

ChainRun run_chain(const std::string& command) {
    ChainRun r;
    QEngWord argv[] = {word("command:s"), word(command.c_str()), 0, QENG_ARGV_END};
    QEngState* st = nullptr;
    if (QERun(argv, &st) != 1) {
        r.message = message_of(st);
        if (st != nullptr) QEngAbsoluteCallEnd(st);
        return r;
    }
    int p = 1;
    // The runner without inputs or outputs runs the whole chain in a call; the bound only
    // stops a runner that would come back for ever.
    for (int calls = 0; p == 1 && calls < 100000; ++calls) p = QEngCallProcess(st);
    if (p != 2) r.message = message_of(st);
    int e = QEngCallEnd(st);
    if (e == -1) {
        if (r.message.empty()) r.message = message_of(st);
        for (int k = 0; k < 8 && e == -1; ++k) e = QEngCallEnd(st);
    }
    r.ok = p == 2 && e == 1 && r.message.empty();
    return r;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

std::string command_of(const Row& row, const std::string& page, const std::string& out) {
    const std::string args = replace_all(replace_all(row.args, "%page", page), "%out", out);
    std::string c;
    if (row.inputs >= 1) c = "readimage -filename " + page + " : ";
    if (row.inputs == 2) c += "nbranch -copies 2 : ";
    c += row.op + (args.empty() ? "" : " " + args);
    if (row.sink == "tif") c += " : writetif -filename " + out;
    else if (row.sink == "devnull") c += " : devnull";
    return c;
}

// A message on one line, as the table holds it.
std::string flat(std::string s) {
    for (char& c : s)
        if (c == '\n' || c == '\t' || c == '"') c = ' ';
    return s;
}

// The message in the words of the operation that refused: without the runner's frames
// round the stage's init, on one line.
std::string own_message(const std::string& m) {
    std::string s = m;
    for (const char* frame : {"QE-09: Error invoking init function <", "QE-09: Error invoking autoformat in <"})
        if (s.rfind(frame, 0) == 0) {
            const auto close = s.find('>');
            s = close == std::string::npos ? s : s.substr(close + 1);
            if (s.rfind(" = ", 0) == 0) s = s.substr(3);
        }
    s = flat(s);
    // Bytes a reader quotes from a file of another format are no text to compare.
    s = s.substr(0, static_cast<std::size_t>(std::find_if(s.begin(), s.end(), [](char c) {
                        return static_cast<unsigned char>(c) >= 0x80;
                    }) - s.begin()));
    s = trim(s);
    while (!s.empty() && (s[0] == ',' || s[0] == ' ')) s.erase(0, 1);
    // Nor are the numbers it reads there (a count, a block type): they change with the bytes
    // of a page that holds a date, as the ICC profile does. Cut before the first number.
    for (std::size_t i = 7; i < s.size(); ++i)
        if (std::isdigit(static_cast<unsigned char>(s[i])) && std::strchr(" (=", s[i - 1]) != nullptr) {
            s.resize(i);
            break;
        }
    // Long enough to tell the refusal, short enough to leave out the file names and
    // numbers a run adds after it.
    return s.substr(0, 70);
}

// What writetif makes of each page alone: the depth and channels an image outcome expects
// by default.
// Made once for each set of pages (each suite makes its own).
const std::map<std::string, Seen>& plain_pages(const Pages& pages) {
    static std::map<std::string, std::map<std::string, Seen>> made;
    std::map<std::string, Seen>& plain = made[pages.at("")];
    if (!plain.empty()) return plain;
    std::vector<std::string> files;
    for (const PageKind& k : page_kinds) {
        const std::string out = pages.at(std::string("plain_") + k.key + ".tif");
        run_chain("readimage -filename " + pages.at(k.file) + " : writetif -filename " + out);
        files.push_back(out);
    }
    const std::map<std::string, Seen> seen = identify(files);
    for (const PageKind& k : page_kinds) {
        const auto it = seen.find(pages.at(std::string("plain_") + k.key + ".tif"));
        plain[k.key] = it != seen.end() ? it->second : Seen{};
    }
    return plain;
}

std::string describe(const Seen& s) {
    return std::to_string(s.width) + "x" + std::to_string(s.height) + " depth " + std::to_string(s.depth) + " " +
           s.channels;
}

// The image items that say what a cell gave against the page and writetif's plain page.
std::string image_items(const Seen& got, const Seen& page, const Seen& plain) {
    std::string t = "image";
    if (got.width == page.height && got.height == page.width && page.width != page.height)
        t += " size=swap";
    else if (got.width != page.width || got.height != page.height)
        t += " size=" + std::to_string(got.width) + "x" + std::to_string(got.height);
    if (got.depth != plain.depth) t += " depth=" + std::to_string(got.depth);
    if (got.channels != plain.channels) t += " channels=" + got.channels;
    return t;
}

// The number of pixels in which compare finds two images differ; -1 when it cannot compare.
long differing_pixels(const std::string& a, const std::string& b) {
    std::string out;
    const int status = testsupport::run("compare -quiet -metric AE '" + a + "' '" + b + "' null: 2>&1", &out);
    if (status != 0 && status != 1) return -1;
    try {
        return std::lround(std::stod(out));
    } catch (const std::exception&) {
        return -1;
    }
}

// The negative of writetif's plain page, made by ImageMagick once per process.
std::string negated_page(const Pages& pages, const std::string& key) {
    const std::string plain = pages.at("plain_" + key + ".tif"), neg = pages.at("negated_" + key + ".tif");
    if (!fs::exists(neg)) testsupport::run("convert '" + plain + "' -negate '" + neg + "' 2>&1");
    return neg;
}

// Removes a cell's output once judged: two thousand of them would fill a small disk.
struct RemoveAll {
    std::vector<std::string>* files;
    ~RemoveAll() {
        std::error_code ec;
        for (const std::string& f : *files) fs::remove_all(f, ec);
    }
};

class CompositionPages : public optest::EngineTest {
protected:
    Pages pages_;
};

// One cell: an operation and a page kind.
struct Cell {
    std::string op;
    std::size_t kind;
};

void PrintTo(const Cell& c, std::ostream* os) { *os << c.op << " on " << page_kinds[c.kind].what; }

class Composition : public optest::EngineTest, public ::testing::WithParamInterface<Cell> {
protected:
    static void SetUpTestSuite() { pages_ = std::make_unique<Pages>(); }
    static void TearDownTestSuite() { pages_.reset(); }
    static std::unique_ptr<Pages> pages_;
};
std::unique_ptr<Pages> Composition::pages_;

TEST_P(Composition, Cell) {
    if (!pages_->missing().empty()) GTEST_SKIP() << "corpus page absent: " << pages_->missing();
    ASSERT_TRUE(pages_->failure().empty()) << pages_->failure();
    ASSERT_TRUE(table().error.empty()) << table().error;
    const std::string& op = GetParam().op;
    const PageKind& k = page_kinds[GetParam().kind];
    Row row;
    row.op = op;
    if (const auto it = table().rows.find(op); it != table().rows.end()) row = it->second;
    const Outcome& want = row.outcomes[GetParam().kind];
    const std::map<std::string, Seen>& plain = plain_pages(*pages_);

    const std::string out = pages_->at(op + "_" + k.key + "_" + row.out);
    fs::remove_all(out);
    std::vector<std::string> outs{out};
    const RemoveAll cleanup{&outs};
    const std::string command = command_of(row, pages_->at(k.file), out);
    const ChainRun run = run_chain(command);
    std::map<std::string, Seen> seen;
    if (run.ok && fs::exists(out)) seen = identify({out});
    const auto got = seen.find(out);
    // A writer of separations may make a folder of files in the output's place.
    std::error_code ec;
    const bool file = fs::is_directory(out, ec) ? !fs::is_empty(out, ec) : fs::file_size(out, ec) > 0 && !ec;

    if (const char* record = std::getenv("IMGF_MATRIX_RECORD")) {
        std::ofstream log(record, std::ios::app);
        std::string t;
        if (!run.ok) t = "refused \"" + own_message(run.message) + "\" -- ?";
        else if (got != seen.end()) t = image_items(got->second, pages_->page(k.key), plain.at(k.key));
        else t = file ? "written" : "done";
        if (GetParam().kind == 0) log << "[" << op << "]\n";
        log << k.key << ": " << t << "\n";
        return;
    }
    SCOPED_TRACE(std::string(k.what) + ": " + command);
    if (want.kind == Outcome::refused || want.kind == Outcome::gap) {
        EXPECT_FALSE(run.ok) << "expected the refusal \"" << want.message << "\" (" << want.reason << ")";
        EXPECT_NE(flat(run.message).find(want.message), std::string::npos)
            << "refused otherwise than the table says: " << run.message;
        return;
    }
    ASSERT_TRUE(run.ok) << "failed: " << run.message;
    if (want.kind == Outcome::done) return;
    // A chain that reports success has written what its writer was given.
    ASSERT_TRUE(file) << "success without an output file";
    if (want.kind == Outcome::written) return;
    ASSERT_NE(got, seen.end()) << "identify cannot read the output";
    const Seen& s = got->second;
    const Seen& page = pages_->page(k.key);
    const Seen& base = plain.at(k.key);
    if (want.size == "same") {
        EXPECT_EQ(s.width, page.width);
        EXPECT_EQ(s.height, page.height);
    } else if (want.size == "swap") {
        EXPECT_EQ(s.width, page.height);
        EXPECT_EQ(s.height, page.width);
    } else if (want.size != "any") {
        EXPECT_EQ(std::to_string(s.width) + "x" + std::to_string(s.height), want.size);
    }
    if (want.depth != "any") {
        EXPECT_EQ(std::to_string(s.depth), want.depth.empty() ? std::to_string(base.depth) : want.depth)
            << describe(s);
    }
    if (want.channels != "any") {
        EXPECT_EQ(s.channels, want.channels.empty() ? base.channels : want.channels) << describe(s);
    }
    if (!want.pixels.empty()) {
        const std::string model = want.pixels == "plain" ? pages_->at(std::string("plain_") + k.key + ".tif")
                                                         : negated_page(*pages_, k.key);
        EXPECT_EQ(differing_pixels(out, model), 0) << "pixels otherwise than " << want.pixels;
    }
}

// What writetif makes of each page alone is the page: the pixels compare finds in the page
// file, for the colour JPEG as djpeg decodes it without fancy upsampling (the engine's
// decoder upsamples by replication). The plain pages are the models of the matrix's pixel
// checks, so this holds them to the files.
TEST_F(CompositionPages, PlainPagesAreThePages) {
    if (!pages_.missing().empty()) GTEST_SKIP() << "corpus page absent: " << pages_.missing();
    ASSERT_TRUE(pages_.failure().empty()) << pages_.failure();
    IMGF_REQUIRE_JUDGE("djpeg");
    const std::map<std::string, Seen>& plain = plain_pages(pages_);
    for (const PageKind& k : page_kinds) {
        SCOPED_TRACE(k.what);
        ASSERT_TRUE(plain.at(k.key).read) << "identify cannot read writetif's page";
        const std::string made = pages_.at(std::string("plain_") + k.key + ".tif");
        const std::string key = k.key;
        std::string model = pages_.at(k.file);
        if (key == "cjpg") {
            model = pages_.at("cjpg_djpeg.ppm");
            ASSERT_EQ(testsupport::run("djpeg -nosmooth -outfile '" + model + "' '" + pages_.at(k.file) + "' 2>&1"), 0);
        }
        EXPECT_EQ(differing_pixels(made, model), 0);
    }
}

// The registry as the engine lists it at run time.
std::vector<std::string> registered_operations() {
    testsupport::TempDir empty;
    setenv("QE_DATA_PATH", empty.path().c_str(), 1);
    std::vector<std::string> names;
    if (QEngineInit() != 1) return names;
    QEngFuncDesc** list = nullptr;
    if (QEngFindAllFuncDesc(&list) == 1 && list != nullptr) {
        for (QEngFuncDesc** p = list; *p != nullptr; ++p)
            if ((*p)->name != nullptr) names.emplace_back((*p)->name);
        QEngFreeSmartArray(reinterpret_cast<QEngSmartArray>(list));
    }
    QEngineEnd();
    unsetenv("QE_DATA_PATH");
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

const std::vector<std::string>& operations() {
    static const std::vector<std::string> names = registered_operations();
    return names;
}

std::vector<Cell> cells() {
    std::vector<Cell> list;
    for (const std::string& op : operations())
        for (std::size_t k = 0; k < kind_count; ++k) list.push_back({op, k});
    return list;
}

std::string test_name(const ::testing::TestParamInfo<Cell>& info) {
    std::string n = info.param.op + "_" + page_kinds[info.param.kind].key;
    for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Registry, Composition, ::testing::ValuesIn(cells()), test_name);

TEST(CompositionTable, NamesOnlyRegisteredOperations) {
    ASSERT_TRUE(table().error.empty()) << table().error;
    const std::vector<std::string>& ops = operations();
    ASSERT_FALSE(ops.empty());
    for (const auto& [name, row] : table().rows)
        EXPECT_TRUE(std::binary_search(ops.begin(), ops.end(), name)) << "a row for no registered operation: " << name;
}

}  // namespace
