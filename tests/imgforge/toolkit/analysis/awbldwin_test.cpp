// The auto-window build step run by name after awlineseg on the same page: the awBldWin
// plane against the NumPy model of awbldwin_model.py in every feed, in a free bit (other
// bits kept) and in an appended part; the halftone share past 32 bits; corrupted and mixed
// segment sets refused; the refusals; every allocation failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "analysis_support.h"
#include "optest.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_tags.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;
namespace fs = std::filesystem;

class AwBldWin : public optest::EngineTest {
protected:
    testsupport::TempDir dir_;
};

enum class Layout { free_bit, full_parts };

// A grey part and tag parts. free_bit: one tag part, bit 0 nonBackgnd.yes, bit 1
// awLineFilt.yes, bit 2 htProtect.yes, the high bits noise. full_parts: the three tags each
// fill a part of their own (the byte equals 1), so awBldWin needs a part of its own.
std::unique_ptr<analysis_test::Image> page(const Bytes& filt, const Bytes& ht, unsigned w, unsigned lines,
                                           Layout layout) {
    const unsigned tag_parts = layout == Layout::free_bit ? 1 : 3;
    Bytes s;
    for (unsigned y = 0; y < lines; ++y)
        for (unsigned part = 0; part <= tag_parts; ++part)
            for (unsigned x = 0; x < w; ++x) {
                const std::size_t k = std::size_t(y) * w + x;
                std::int32_t v = std::int32_t(k * 7 % 256);
                if (part > 0 && layout == Layout::free_bit) v = filt[k] | filt[k] << 1 | ht[k] << 2 | (k % 5) << 5;
                if (part == 1 && layout == Layout::full_parts) v = filt[k] != 0 ? 1 : 3;
                if (part == 2 && layout == Layout::full_parts) v = filt[k] != 0 ? 1 : 2;
                if (part == 3 && layout == Layout::full_parts) v = ht[k] != 0 ? 1 : 0;
                for (int i = 0; i < 4; ++i) s.push_back(static_cast<unsigned char>(v >> (8 * i)));
            }
    auto im = std::make_unique<analysis_test::Image>(std::vector<unsigned>(tag_parts + 1, 8), 1, 0, w, lines,
                                                     QENG_INTERLEAVE_SCANLINE, false, s);
    auto& h = im->header();
    h.rest = QEngSetHeaderTagDefs(h.rest, "nonBackgnd", 1, "yes", static_cast<const char*>(nullptr));
    h.rest = QEngSetHeaderTagDefs(h.rest, "awLineFilt", 1, "yes", static_cast<const char*>(nullptr));
    h.rest = QEngSetHeaderTagDefs(h.rest, "htProtect", 1, "yes", static_cast<const char*>(nullptr));
    if (layout == Layout::free_bit) {
        h.rest = QEHdrSetHeaderParam(h.rest, "OmegaSegmentation", "ch0.bit0", "nonBackgnd.yes");
        h.rest = QEHdrSetHeaderParam(h.rest, "OmegaSegmentation", "ch0.bit1", "awLineFilt.yes");
        h.rest = QEHdrSetHeaderParam(h.rest, "OmegaSegmentation", "ch0.bit2", "htProtect.yes");
    } else {
        h.rest = QEHdrSetHeaderParam(h.rest, "OmegaSegmentation", "ch0..val1", "nonBackgnd.yes");
        h.rest = QEHdrSetHeaderParam(h.rest, "OmegaSegmentation", "ch1..val1", "awLineFilt.yes");
        h.rest = QEHdrSetHeaderParam(h.rest, "OmegaSegmentation", "ch2..val1", "htProtect.yes");
    }
    return im;
}

optest::Args seg_args(const std::string& prefix, bool lfht) {
    optest::Args a;
    a.text("prefix:s", prefix);
    if (lfht) a.flag("lfht:");
    return a;
}

optest::Args win_args(const std::string& prefix, long lpp = -1, long mw = -1, long fill = -1) {
    optest::Args a;
    a.text("prefix:s", prefix);
    if (lpp >= 0) a.ints("lpp:i", {int(lpp)});
    if (mw >= 0) a.ints("mw:i", {int(mw)});
    if (fill >= 0) a.ints("fillholes:i", {int(fill)});
    return a;
}

// Writes the segment files of a page under prefix.
void segment(analysis_test::Image& im, const std::string& prefix, bool lfht) {
    const Outcome r = optest::run(optest::Op("awlineseg", seg_args(prefix, lfht)), im.input(), 0);
    ASSERT_TRUE(r.ok()) << r.message;
    ASSERT_EQ(r.end, 1) << r.message;
}

// Where the output header places awBldWin.yes: the byte offset of its part in a line, and
// its bits.
struct Placed {
    std::size_t offset = 0, line = 0;
    unsigned char mask = 0, bits = 0;
};
Placed placed(const Outcome& r) {
    Placed p;
    const QEngHeaderStruct* h = r.outputs.at(0).copy.get();
    EXPECT_NE(h, nullptr);
    if (h == nullptr) return p;
    int channel = -1, start = -1, width = -1, value = -1;
    QEngGetOmegaTagUsage(h->rest, "awBldWin", "yes", &channel, &start, &width, &value);
    EXPECT_GE(channel, 0);
    unsigned char keep = 0;
    QEngTagNameToMaskID(h->rest, "awBldWin", "yes", &keep, &p.bits);
    p.mask = static_cast<unsigned char>(~keep);
    const unsigned parts = h->imageParts + h->maskParts + h->extraParts;
    const unsigned tag_part = h->imageParts + h->maskParts + unsigned(channel);
    for (unsigned k = 0; k < parts; ++k) {
        if (k < tag_part) p.offset += h->bytesPerLine[k];
        p.line += h->bytesPerLine[k];
    }
    return p;
}

TEST_F(AwBldWin, AgainstNumPyModelInEveryFeedAndLayout) {
    const auto cases = optest::model_cases("tests/imgforge/toolkit/analysis/awbldwin_model.py");
    ASSERT_EQ(cases.size(), 8u);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const optest::Case& c = cases[k];
        const unsigned w = unsigned(c.number("width")), lines = unsigned(c.number("lines"));
        const Bytes& want = c.bytes("want");
        for (const Layout layout : {Layout::free_bit, Layout::full_parts}) {
            SCOPED_TRACE(c.name() + (layout == Layout::free_bit ? ", free bit" : ", appended part"));
            auto im = page(c.bytes("filt"), c.bytes("ht"), w, lines, layout);
            const std::string prefix = (dir_ / (std::to_string(k) + "_")).string();
            segment(*im, prefix, c.number("lfht") != 0);
            const optest::Op op("awbldwin", win_args(prefix, c.number("lpp"), c.number("mw"), c.number("fillholes")));
            optest::RunOptions keep;
            keep.copy_headers = true;
            const Outcome r = optest::run(op, im->input(), 0, keep);
            ASSERT_TRUE(r.ok()) << r.message;
            const Placed p = placed(r);
            const Bytes& in = im->input().rows;
            const std::size_t in_line = in.size() / lines;
            ASSERT_EQ(r.rows().size(), std::size_t(p.line) * lines);
            EXPECT_EQ(p.line == in_line, layout == Layout::free_bit);
            std::size_t wrong = 0, changed = 0;
            for (unsigned y = 0; y < lines; ++y)
                for (std::size_t b = 0; b < p.line; ++b) {
                    const unsigned char got = r.rows()[std::size_t(y) * p.line + b];
                    const bool tag_byte = b >= p.offset && b < p.offset + w;
                    const std::size_t x = b - p.offset;
                    const unsigned char was = b < in_line ? in[std::size_t(y) * in_line + b] : 0;
                    if (tag_byte) {
                        const bool set = (got & p.mask) == p.bits;
                        wrong += set != (want[std::size_t(y) * w + x] != 0);
                        changed += (got & static_cast<unsigned char>(~p.mask)) != (was & static_cast<unsigned char>(~p.mask));
                    } else {
                        changed += got != was;
                    }
                }
            EXPECT_EQ(wrong, 0u);
            EXPECT_EQ(changed, 0u);
            for (const std::size_t feed : optest::feeds(lines)) {
                const Outcome f = optest::run(op, im->input(), feed);
                ASSERT_TRUE(f.ok()) << optest::feed_name(feed) << ": " << f.message;
                EXPECT_EQ(optest::first_difference(f.rows(), r.rows()), "") << optest::feed_name(feed);
            }
        }
    }
}

// A header and zero rows without the int32 staging of analysis_test::Image: a 1-bit part and
// one tag part carrying the two families the step requires.
struct BigPage {
    BigPage(unsigned w, unsigned lines) {
        h = optest::raster(1, 2, w, lines);
        h.imageParts = 1;
        h.extraParts = 1;
        h.bitsPerSample[1] = 8;
        EXPECT_GE(QEngHeaderFillInBytes(optest::hs(h)), 0);
        h.rest = QEngSetHeaderTagDefs(h.rest, "nonBackgnd", 1, "yes", static_cast<const char*>(nullptr));
        h.rest = QEngSetHeaderTagDefs(h.rest, "awLineFilt", 1, "yes", static_cast<const char*>(nullptr));
        h.rest = QEHdrSetHeaderParam(h.rest, "OmegaSegmentation", "ch0.bit0", "nonBackgnd.yes");
        h.rest = QEHdrSetHeaderParam(h.rest, "OmegaSegmentation", "ch0.bit1", "awLineFilt.yes");
        rows.assign(optest::line_bytes(h) * lines, 0);
    }
    ~BigPage() {
        if (h.rest != nullptr) QEHdrFree(h.rest);
    }
    optest::Input input() { return optest::Input{optest::hs(h), rows}; }
    QEngGenericHeader h{};
    Bytes rows;
};

void write_text(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary);
    f << text;
}
std::string read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST_F(AwBldWin, HalftoneSharePastThirtyTwoBits) {
    // 43.2 M pixels, all halftone: halftone x 100 passes 2^32, which in 32 bits leaves a
    // share of 0 %.
    const unsigned w = 8000, lines = 5400;
    BigPage big(w, lines);
    const std::string pre = (dir_ / "big_").string();
    std::string lsif;
    for (unsigned y = 0; y < lines; ++y) lsif += "1 2 8000\n";
    write_text(pre + "LSIF.dat", lsif + "0 0 0\n");
    write_text(pre + "SIZE.dat", "8000 5400 5400\n");
    write_text(pre + "LSET.dat", "0 1 0 0\n1 2 43200000 43200000\n0 0 0 0\n");
    const Outcome r = optest::run(optest::Op("awbldwin", win_args(pre)), big.input(), 0);
    ASSERT_TRUE(r.ok()) << r.message;
    const std::size_t line = optest::line_bytes(big.h);
    ASSERT_EQ(r.rows().size(), line * lines);
    std::size_t tagged = 0;
    for (std::size_t k = big.h.bytesPerLine[0]; k < r.rows().size(); k += line)  // the tag part of each line
        for (std::size_t x = 0; x < w; ++x) tagged += (r.rows()[k + x] & 0x04) != 0;
    EXPECT_EQ(tagged, std::size_t(w) * lines);
}

TEST_F(AwBldWin, CorruptedAndMixedSetsRefused) {
    // Two pages of one size whose sets can be mixed.
    const unsigned w = 60, lines = 40;
    Bytes a(std::size_t(w) * lines), b(a.size()), ht(a.size(), 1);
    for (unsigned y = 0; y < lines; ++y)
        for (unsigned x = 0; x < w; ++x) {
            a[std::size_t(y) * w + x] = ((x / 7) % 2) && y > 3 && y < 35;
            b[std::size_t(y) * w + x] = ((x / 5 + y / 6) % 2);
        }
    auto pa = page(a, ht, w, lines, Layout::free_bit);
    auto pb = page(b, ht, w, lines, Layout::free_bit);
    const fs::path good = dir_ / "a_", other = dir_ / "b_";
    segment(*pa, good.string(), true);
    segment(*pb, other.string(), true);
    const optest::Op clean("awbldwin", win_args(good.string(), 0, 1));
    ASSERT_TRUE(optest::run(clean, pa->input(), 0).ok());

    const std::string lsif = read_text(good.string() + "LSIF.dat"), lset = read_text(good.string() + "LSET.dat"),
                      size = read_text(good.string() + "SIZE.dat");
    auto replace_first = [](std::string text, const std::string& what, const std::string& with) {
        return text.replace(text.find(what), what.size(), with);
    };
    auto drop_last_run = [](std::string text) {
        const std::size_t end = text.rfind("0 0 0\n");
        const std::size_t start = text.rfind('\n', end - 2) + 1;
        return text.erase(start, end - start);
    };
    auto second_root = [](std::string text, const std::string& root) {
        const std::size_t start = text.find('\n') + 1;
        return text.replace(start, text.find(' ', start) - start, root);
    };
    const std::string first_run = lsif.substr(0, lsif.find('\n') + 1);
    std::istringstream fr(first_run);
    long label = 0, value = 0, length = 0;
    fr >> label >> value >> length;
    struct Bad {
        const char* name;
        std::string lsif, lset, size;
    };
    const std::vector<Bad> bad = {
        {"label 9000", "9000" + lsif.substr(lsif.find(' ')), lset, size},
        {"label past the table", replace_first(lsif, first_run, "200 " + std::to_string(value) + " " +
                                                                    std::to_string(length) + "\n"),
         lset, size},
        {"root 9000", lsif, second_root(lset, "9000"), size},
        {"root past the table", lsif, second_root(lset, "300"), size},
        {"wider SIZE.dat", lsif, lset, std::to_string(w + 1) + size.substr(size.find(' '))},
        {"short runs", drop_last_run(lsif), lset, size},
        {"a run past the width", replace_first(lsif, first_run, std::to_string(label) + " " + std::to_string(value) +
                                                                    " " + std::to_string(length + 1) + "\n"),
         lset, size},
        {"LSET of another page", lsif, read_text(other.string() + "LSET.dat"), size},
        {"LSIF of another page", read_text(other.string() + "LSIF.dat"), lset, read_text(other.string() + "SIZE.dat")},
        {"SIZE of another page", lsif, lset, read_text(other.string() + "SIZE.dat")},
        {"no SIZE.dat", lsif, lset, ""},
    };
    for (std::size_t k = 0; k < bad.size(); ++k) {
        SCOPED_TRACE(bad[k].name);
        const std::string pre = (dir_ / ("bad" + std::to_string(k) + "_")).string();
        write_text(pre + "LSIF.dat", bad[k].lsif);
        write_text(pre + "LSET.dat", bad[k].lset);
        if (!bad[k].size.empty()) write_text(pre + "SIZE.dat", bad[k].size);
        const Outcome r = optest::run(optest::Op("awbldwin", win_args(pre, 0, 1)), pa->input(), 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, "QE-05: Error Opening Run Length Input");
    }
    const std::string no_lset = (dir_ / "nolset_").string();
    write_text(no_lset + "LSIF.dat", lsif);
    write_text(no_lset + "SIZE.dat", size);
    const Outcome r = optest::run(optest::Op("awbldwin", win_args(no_lset)), pa->input(), 0);
    EXPECT_EQ(r.init, -1);
    EXPECT_EQ(r.message, "QE-05: Error reading line segment equivilance table.");
}

TEST_F(AwBldWin, Refusals) {
    const unsigned w = 20, lines = 6;
    Bytes filt(std::size_t(w) * lines, 1), ht(filt.size(), 0);
    auto im = page(filt, ht, w, lines, Layout::free_bit);
    const fs::path folder = dir_ / "refused";
    fs::create_directories(folder);
    const std::string p247 = (folder / std::string(247 - (folder.string().size() + 1), 'p')).string();
    ASSERT_EQ(p247.size(), 247u);
    segment(*im, p247, true);
    const Outcome taken = optest::run(optest::Op("awbldwin", win_args(p247)), im->input(), 0);
    EXPECT_TRUE(taken.ok()) << taken.message;
    const Outcome long_prefix = optest::run(optest::Op("awbldwin", win_args(p247 + "q")), im->input(), 0);
    EXPECT_EQ(long_prefix.init, -1);
    EXPECT_EQ(long_prefix.message, "QE-06: QEngAwBldWin: Illegal file prefix (too many chars)\n");

    struct Header {
        const char* name;
        std::vector<std::pair<const char*, const char*>> placed;  // field, tag
        const char* message;
    };
    const std::vector<Header> headers = {
        {"no tags", {}, "QE-04: QEngAwBldWin:  Image must contain Omega Tags. Error creating Omega Structure."},
        {"no nonBackgnd",
         {{"ch0.bit1", "awLineFilt.yes"}},
         "QE-04: QEngAwBldWin:  Omega must contain nonBackgnd and awLineFilt tag families."},
        {"already built",
         {{"ch0.bit0", "nonBackgnd.yes"}, {"ch0.bit1", "awLineFilt.yes"}, {"ch0.bit3", "awBldWin.yes"}},
         "QE-04: QEngAwBldWin:  awBldWin tag is already in the image."},
    };
    for (const Header& c : headers) {
        SCOPED_TRACE(c.name);
        analysis_test::Image bare({8, 8}, 1, 0, w, lines, QENG_INTERLEAVE_SCANLINE, false, Bytes(2 * w * lines * 4, 0));
        auto& h = bare.header();
        for (const auto& [field, tag] : c.placed) {
            const std::string t = tag;
            const std::string family = t.substr(0, t.find('.'));
            h.rest = QEngSetHeaderTagDefs(h.rest, family.c_str(), 1, "yes", static_cast<const char*>(nullptr));
            h.rest = QEHdrSetHeaderParam(h.rest, "OmegaSegmentation", field, tag);
        }
        const Outcome r = optest::run(optest::Op("awbldwin", win_args(p247)), bare.input(), 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
}

TEST_F(AwBldWin, AllocationWalk) {
    const unsigned w = 30, lines = 12;
    Bytes filt(std::size_t(w) * lines), ht(filt.size(), 1);
    for (std::size_t k = 0; k < filt.size(); ++k) filt[k] = (k % w) > 3 && (k % w) < 25 && k / w > 1;
    filt[5 * w + 10] = 0;  // a hole to fill
    auto im = page(filt, ht, w, lines, Layout::free_bit);
    const std::string pre = (dir_ / "walk_").string();
    segment(*im, pre, true);
    optest::walk_allocations(optest::Op("awbldwin", win_args(pre, 10, 10, 5)), {im->input()}, 4);
}

// Runs op on input, keeping the output header for the next step.
Outcome step(const optest::Op& op, const optest::Input& input) {
    optest::RunOptions keep;
    keep.copy_headers = true;
    return optest::run(op, input, 64, keep);
}

TEST_F(AwBldWin, ChainFindsThePhotographs) {
    const fs::path cases_file = dir_ / "pages";
    ASSERT_TRUE(optest::run_model(optest::model_path("tests/imgforge/toolkit/analysis/awbldwin_pages.py"),
                                  cases_file.string() + " " + dir_.path().string()));
    const auto cases = optest::read_cases(cases_file);
    ASSERT_EQ(cases.size(), 6u);
    const std::string hist = (dir_ / "hist.bin").string();
    std::string runs;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const optest::Case& c = cases[k];
        SCOPED_TRACE(c.name());
        const std::string pre = (dir_ / ("chain" + std::to_string(k) + "_")).string();
        if (c.at("kind") == "continuous") {
            // Through qerun: the segment files in one run, the windows in a second over the
            // same steps (awbldwin reads what awlineseg writes at its end).
            const std::string head = std::string("QE_DATA_PATH= ") + QERUN_PATH + " readimage -filename " +
                                     (dir_ / ("page" + std::to_string(k) + ".png")).string() +
                                     " : cspace -outspace cielab : bkgdetect -histogram " + hist + " : awlinefilt";
            std::string out;
            ASSERT_EQ(testsupport::run(head + " : awlineseg -lfht -prefix " + pre + " 2>&1", &out), 0) << out;
            ASSERT_EQ(testsupport::run(head + " : awbldwin -prefix " + pre + " : writeint -filename " +
                                           (dir_ / ("out" + std::to_string(k) + ".int")).string() + " 2>&1",
                                       &out),
                      0)
                << out;
            continue;
        }
        // In the engine, with the halftone detector's stand-in placing htProtect.yes in a
        // tag part of the grey page.
        const unsigned w = unsigned(c.number("width")), lines = unsigned(c.number("lines"));
        const Bytes& grey = c.bytes("grey");
        const Bytes& ht = c.bytes("ht");
        Bytes s;
        s.reserve(std::size_t(w) * lines * 8);
        for (unsigned y = 0; y < lines; ++y)
            for (unsigned part = 0; part < 2; ++part)
                for (unsigned x = 0; x < w; ++x) {
                    const std::size_t i = std::size_t(y) * w + x;
                    const std::int32_t v = part == 0 ? grey[i] : ht[i];
                    for (int b = 0; b < 4; ++b) s.push_back(static_cast<unsigned char>(v >> (8 * b)));
                }
        analysis_test::Image im({8, 8}, 1, 0, w, lines, QENG_INTERLEAVE_SCANLINE, false, s);
        auto& h = im.header();
        h.rest = QEngSetHeaderTagDefs(h.rest, "htProtect", 1, "yes", static_cast<const char*>(nullptr));
        h.rest = QEHdrSetHeaderParam(h.rest, "OmegaSegmentation", "ch0.bit0", "htProtect.yes");
        const Outcome bkg = step(optest::Op("bkgdetect", optest::Args().text("histogram:s", hist)), im.input());
        ASSERT_TRUE(bkg.ok()) << bkg.message;
        const Outcome filt = step(optest::Op("awlinefilt"), {bkg.outputs[0].copy.get(), bkg.rows()});
        ASSERT_TRUE(filt.ok()) << filt.message;
        const optest::Input filtered{filt.outputs[0].copy.get(), filt.rows()};
        const Outcome seg = optest::run(optest::Op("awlineseg", seg_args(pre, false)), filtered, 64);
        ASSERT_TRUE(seg.ok() && seg.end == 1) << seg.message;
        const Outcome win = step(optest::Op("awbldwin", win_args(pre)), filtered);
        ASSERT_TRUE(win.ok()) << win.message;
        const Placed p = placed(win);
        Bytes plane(std::size_t(w) * lines);
        for (std::size_t i = 0; i < plane.size(); ++i)
            plane[i] = (win.rows()[i / w * p.line + p.offset + i % w] & p.mask) == p.bits;
        write_text(dir_ / ("win" + std::to_string(k) + ".raw"), std::string(plane.begin(), plane.end()));
    }
    EXPECT_TRUE(optest::run_model(optest::model_path("tests/imgforge/toolkit/analysis/awbldwin_pages.py"),
                                  "judge " + cases_file.string() + " " + dir_.path().string()));
}

}  // namespace
