// The TIFF IFD toolkit against libtiff: files that tiffcp wrote read as tiffdump lists
// them (tags, types, counts, values) with strips and tiles equal to libtiff's raw data;
// files the toolkit writes pass tiffinfo -D and tiffdump's order and alignment, and copy
// pixel-identical through tiffcp; hostile trees end without a crash or a hang.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cmath>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "qeng_tiff7.h"
#include "qeng_hdr.h"
#include "qeng_memory.h"
#include "qeng_tiffql.h"
#include "testsupport.h"

namespace {

using testsupport::run;

struct Closer {
    void operator()(TIFF7File* f) const { __CloseTIFQL(f); }
};
using File = std::unique_ptr<TIFF7File, Closer>;

File open_read(const std::string& path) {
    TIFF7File* f = nullptr;
    if (__Open2ReadTIFQL(path.c_str(), -1, &f) != 1) return nullptr;
    return File(f);
}

// One entry as tiffdump prints it.
struct DumpEntry {
    unsigned tag, type, count;
    std::string values;
};
struct DumpIfd {
    std::uint32_t offset;
    std::vector<DumpEntry> entries;
};

std::vector<DumpIfd> tiffdump(const std::string& path) {
    std::string out;
    EXPECT_EQ(run("tiffdump -m 1000000 '" + path + "'", &out), 0);
    std::vector<DumpIfd> ifds;
    std::istringstream in(out);
    std::string line;
    const std::regex dir(R"(^Directory \d+: offset (\d+))");
    const std::regex entry(R"(^.* \((\d+)\) \w+ \((\d+)\) (\d+)<(.*)>$)");
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, dir)) ifds.push_back({std::uint32_t(std::stoul(m[1])), {}});
        else if (std::regex_match(line, m, entry) && !ifds.empty())
            ifds.back().entries.push_back({unsigned(std::stoul(m[1])), unsigned(std::stoul(m[2])),
                                           unsigned(std::stoul(m[3])), m[4]});
    }
    return ifds;
}

// Our value of an entry in tiffdump's form, compared with its text.
void expect_entry(TIFF7File* f, const TIFF7IfdEntry* e, const DumpEntry& d) {
    SCOPED_TRACE("tag " + std::to_string(d.tag));
    EXPECT_EQ(e->tag, d.tag);
    EXPECT_EQ(e->type, d.type);
    EXPECT_EQ(e->count, d.count);
    void* raw = TIFF7ReadIfdEntryValue(f, e);
    ASSERT_NE(raw, nullptr);
    std::unique_ptr<void, decltype(&std::free)> own(raw, &std::free);
    const auto* b = static_cast<const unsigned char*>(raw);
    if (e->type == TIFF7_ASCII) {
        std::string ours;
        for (std::uint32_t i = 0; i < e->count; ++i) ours += b[i] == 0 ? std::string("\\0") : std::string(1, char(b[i]));
        if (d.values.find('\\') == std::string::npos || d.values.find("\\0") != std::string::npos) {
            EXPECT_EQ(ours, d.values);
        }
        return;
    }
    std::vector<double> want;
    std::istringstream in(d.values);
    std::string w;
    while (in >> w) want.push_back(e->type == TIFF7_RATIONAL ? std::strtod(w.c_str(), nullptr) : double(std::strtoul(w.c_str(), nullptr, 0)));
    ASSERT_EQ(want.size(), e->count);
    for (std::uint32_t i = 0; i < e->count; ++i) {
        double v = 0;
        switch (e->type) {
        case TIFF7_SHORT: v = reinterpret_cast<const std::uint16_t*>(raw)[i]; break;
        case TIFF7_LONG:
        case TIFF7_IFD: v = reinterpret_cast<const std::uint32_t*>(raw)[i]; break;
        case TIFF7_RATIONAL: {
            const auto* p = reinterpret_cast<const std::uint32_t*>(raw);
            v = p[2 * i + 1] ? double(p[2 * i]) / p[2 * i + 1] : 0;
            break;
        }
        default: v = b[i]; break;
        }
        EXPECT_NEAR(v, want[i], std::fabs(want[i]) * 1e-5 + 1e-9) << "value " << i;
    }
}

// Strips or tiles of every page, read by us and by libtiff's raw reads.
void expect_raw_data(const std::string& path, TIFF7File* f) {
    TIFF* t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    int dir = 0;
    for (TIFF7Ifd* ifd = f->firstIfd; ifd != nullptr; ifd = ifd->next, ++dir) {
        ASSERT_EQ(TIFFSetDirectory(t, tdir_t(dir)), 1);
        if (TIFFIsTiled(t)) {
            std::uint32_t w = 0, l = 0;
            ASSERT_EQ(TIFF7GetImageSize(f, ifd, &w, &l), 0);
            TIFF7TileReader* r = TIFF7StartReadTileData(f, ifd, w, l);
            ASSERT_NE(r, nullptr);
            ASSERT_EQ(r->tileCount, TIFFNumberOfTiles(t));
            for (std::uint32_t i = 0; i < r->tileCount; ++i) {
                std::uint8_t* buf = nullptr;
                std::uint32_t n = 0;
                ASSERT_EQ(TIFF7ReadNextTileData(r, &buf, &n), 0);
                std::vector<unsigned char> theirs(n + 16);
                ASSERT_EQ(TIFFReadRawTile(t, i, theirs.data(), tmsize_t(theirs.size())), tmsize_t(n));
                EXPECT_EQ(0, std::memcmp(buf, theirs.data(), n)) << "tile " << i;
            }
            TIFF7EndReadTileData(r);
            continue;
        }
        TIFF7StripReader* r = TIFF7StartReadStripData(f, ifd, 0);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(r->stripCount, TIFFNumberOfStrips(t));
        std::uint32_t total_rows = 0;
        for (std::uint32_t i = 0; i < r->stripCount; ++i) {
            std::uint8_t* buf = nullptr;
            std::uint32_t n = 0, rows = 0;
            ASSERT_EQ(TIFF7ReadNextStripData(r, &buf, 0, &n, &rows), 0);
            total_rows += rows;
            std::vector<unsigned char> theirs(n + 16);
            ASSERT_EQ(TIFFReadRawStrip(t, i, theirs.data(), tmsize_t(theirs.size())), tmsize_t(n));
            EXPECT_EQ(0, std::memcmp(buf, theirs.data(), n)) << "strip " << i;
        }
        std::uint32_t length = 0;
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &length);
        EXPECT_EQ(total_rows, length);
        std::uint8_t* buf = nullptr;
        std::uint32_t n = 0, rows = 0;
        EXPECT_EQ(TIFF7ReadNextStripData(r, &buf, 0, &n, &rows), -1);
        TIFF7EndReadStripData(r);
    }
    TIFFClose(t);
}

class Tiff7LibtiffFiles : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    std::string src8, src1, wide;
    void SetUp() override {
        if (!testsupport::have_tool("tiffcp") || !testsupport::have_tool("tiffdump") || !testsupport::have_tool("convert"))
            GTEST_FAIL() << testsupport::missing_judge("tiffcp, tiffdump, convert");
        src8 = (dir / "src8.tif").string();
        src1 = (dir / "src1.tif").string();
        wide = (dir / "wide.tif").string();
        ASSERT_EQ(run("convert -size 131x77 plasma:fractal -seed 3 -depth 8 -compress none '" + src8 + "'"), 0);
        ASSERT_EQ(run("convert -size 301x97 pattern:checkerboard -type bilevel -depth 1 -compress none '" + src1 + "'"), 0);
        // libtiff writes a width that fits 16 bits as SHORT.
        const auto pgm = dir / "wide.pgm";
        std::vector<unsigned char> bytes{'P', '5', ' ', '4', '0', '0', '0', '0', ' ', '2', ' ', '2', '5', '5', '\n'};
        bytes.resize(bytes.size() + 80000, 0x80);
        testsupport::write_file(pgm, bytes);
        ASSERT_EQ(run("ppm2tiff '" + pgm.string() + "' '" + wide + "'"), 0);
    }
};

struct CopyCase {
    const char* what;
    const char* options;
    bool bilevel;
};
const CopyCase copy_cases[] = {
    {"none", "-c none -r 7", false},  {"LZW", "-c lzw -r 9", false},    {"ZIP", "-c zip", false},
    {"big-endian", "-B -c none -r 5", false}, {"little-endian", "-L -c lzw", false},
    {"tiled", "-c zip -t -w 32 -l 48", false}, {"G3", "-c g3 -r 16", true}, {"G3 2-D", "-c g3:2d -r 20", true},
    {"G4", "-c g4", true},
};

TEST_F(Tiff7LibtiffFiles, TreeValuesAndDataEqualLibtiff) {
    for (const auto& c : copy_cases) {
        SCOPED_TRACE(c.what);
        const std::string out = (dir / (std::string("copy_") + std::to_string(&c - copy_cases) + ".tif")).string();
        // Two pages, so the chain is followed too.
        const std::string in = c.bilevel ? src1 : src8;
        ASSERT_EQ(run(std::string("tiffcp ") + c.options + " '" + in + "' '" + in + "' '" + out + "'"), 0);
        File f = open_read(out);
        ASSERT_TRUE(f);
        const auto dump = tiffdump(out);
        std::size_t k = 0;
        for (TIFF7Ifd* ifd = f->firstIfd; ifd != nullptr; ifd = ifd->next, ++k) {
            ASSERT_LT(k, dump.size());
            EXPECT_EQ(ifd->offset, dump[k].offset);
            ASSERT_EQ(std::size_t(ifd->list.count), dump[k].entries.size());
            std::size_t i = 0;
            for (const TIFF7IfdEntry* e = ifd->list.first; e != nullptr; e = e->next, ++i)
                expect_entry(f.get(), e, dump[k].entries[i]);
        }
        EXPECT_EQ(k, dump.size());
        expect_raw_data(out, f.get());
    }
}

TEST_F(Tiff7LibtiffFiles, ShortWidthOf40000) {
    File f = open_read(wide);
    ASSERT_TRUE(f);
    const TIFF7IfdEntry* e = TIFF7GetEntryByTag(f->firstIfd, 256);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->type, TIFF7_SHORT);
    std::uint32_t w = 0, l = 0;
    ASSERT_EQ(TIFF7GetImageSize(f.get(), f->firstIfd, &w, &l), 0);
    EXPECT_EQ(w, 40000u);
    // The caller's buffer is checked against the strip's size.
    TIFF7StripReader* r = TIFF7StartReadStripData(f.get(), f->firstIfd, 0);
    ASSERT_NE(r, nullptr);
    std::vector<std::uint8_t> small(r->byteCounts[0] - 1);
    std::uint8_t* buf = small.data();
    std::uint32_t n = 0, rows = 0;
    EXPECT_EQ(TIFF7ReadNextStripData(r, &buf, std::uint32_t(small.size()), &n, &rows), -1);
    TIFF7EndReadStripData(r);
}

// ---- files the toolkit writes ----

struct WriterCloser {
    void operator()(TIFF7File* f) const { __CloseTIFQL(f); }
};

TIFF7Ifd* gray_page(TIFF7File* f, std::uint16_t page, std::uint16_t total) {
    TIFF7Ifd* ifd = TIFF7CreateNewIfd();
    TIFF7SetLongValueByTag(f, ifd, 254, 0);
    TIFF7SetShortValueByTag(f, ifd, 256, 37);
    TIFF7SetShortValueByTag(f, ifd, 257, 40);
    TIFF7SetShortValueByTag(f, ifd, 258, 8);
    TIFF7SetShortValueByTag(f, ifd, 259, 1);
    TIFF7SetShortValueByTag(f, ifd, 262, 1);
    TIFF7SetShortValueByTag(f, ifd, 277, 1);
    TIFF7SetRationalValueByTag(f, ifd, 282, 200, 1);
    TIFF7SetRationalValueByTag(f, ifd, 283, 200, 1);
    TIFF7SetShortValueByTag(f, ifd, 296, 2);
    const std::uint16_t pn[2] = {page, total};
    TIFF7SetTagValues(f, ifd, 297, 2, pn, TIFF7_SHORT);
    const char text[] = "toolkit page";
    TIFF7SetTagValues(f, ifd, 270, sizeof text, text, TIFF7_ASCII);
    return ifd;
}

std::vector<unsigned char> rows_of(std::uint32_t first, std::uint32_t rows, unsigned seed) {
    std::vector<unsigned char> v(std::size_t(rows) * 37);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<unsigned char>((i + first * 37) * 7 + seed);
    return v;
}

// The strip writer writes where the caller stands: at the end of the file.
int seek_end(TIFF7File* f) { return f->io->seek(f->io, 0, 2, nullptr); }

void write_strips(TIFF7File* f, TIFF7Ifd* ifd, const std::vector<std::uint32_t>& rows, unsigned seed) {
    TIFF7StripWriter* w = TIFF7StartWriteStripData(f, ifd);
    ASSERT_NE(w, nullptr);
    std::uint32_t at = 0;
    for (std::uint32_t r : rows) {
        auto data = rows_of(at, r, seed);
        ASSERT_EQ(seek_end(f), 0);
        ASSERT_EQ(TIFF7WriteNextStripData(w, data.data(), std::uint32_t(data.size()), r), 0);
        at += r;
    }
    ASSERT_EQ(TIFF7EndWriteStripData(w), 0);
}

TEST(Tiff7Writer, LayeredTreePassesLibtiffToolsAndCopiesExactly) {
    for (const char* tool : {"tiffinfo", "tiffdump", "tiffcp", "tiffcmp"}) IMGF_REQUIRE_JUDGE(tool);
    testsupport::TempDir dir;
    const std::string path = (dir / "tk.tif").string();
    {
        TIFF7File* f = nullptr;
        ASSERT_EQ(__Open2WriteTIFQL(path.c_str(), &f, 0x4d4d, 0), 1);
        std::unique_ptr<TIFF7File, WriterCloser> own(f);
        TIFF7Ifd* page = gray_page(f, 0, 1);
        TIFF7SetLongValueByTag(f, page, 400, 0);
        ASSERT_EQ(TIFF7SetFirstPrimaryIfd(f, page), 0);
        write_strips(f, page, {16, 16, 8}, 1);
        // A child image with strips of unequal height and a hints plane, and an empty IFD.
        TIFF7Ifd* child = nullptr;
        ASSERT_EQ(TIFF7AddNewSubIfd(page, &child), 0);
        TIFF7SetShortValueByTag(f, child, 256, 37);
        TIFF7SetShortValueByTag(f, child, 257, 40);
        const std::uint16_t layer[2] = {3, 1};
        TIFF7SetTagValues(f, child, 34732, 2, layer, TIFF7_SHORT);
        write_strips(f, child, {16, 8, 16}, 2);
        TIFF7Ifd* hints = TIFF7CreateNewIfd();
        TIFF7SetLongValueByTag(f, hints, 254, 32);
        const char dict[] = "0 text\n1 photo";
        TIFF7SetTagValues(f, hints, 34693, sizeof dict, dict, TIFF7_ASCII);
        ASSERT_EQ(TIFF7LinkHintsIfd(child, hints), 0);
        // libtiff refuses directories without entries, so the empty one follows the hints
        // IFD, where libtiff's tools do not look.
        TIFF7Ifd* empty = TIFF7CreateNewIfd();
        ASSERT_EQ(TIFF7LinkNextIfd(hints, empty), 0);
        TIFF7GPIfd* gp = TIFF7CreateGPIfd();
        TIFF7SetLongValueByTag(f, gp, 401, 1);
        const std::uint8_t profile = 6;
        TIFF7SetTagValues(f, gp, 402, 1, &profile, TIFF7_BYTE);
        TIFF7SetLongValueByTag(f, gp, 403, 8 | 32);
        TIFF7SetTagValues(f, gp, 404, 4, "1999", TIFF7_BYTE);
        page->gp = gp;
        ASSERT_EQ(TIFF7WriteAllIfd(f), 0);
        TIFF7DestroyGPIfd(gp);
        page->gp = nullptr;
    }
    {
        // A second page appended to the file written before, and the totals updated.
        TIFF7File* f = nullptr;
        ASSERT_EQ(__Open2WriteTIFQL(path.c_str(), &f, 0, 1), 1);
        std::unique_ptr<TIFF7File, WriterCloser> own(f);
        ASSERT_EQ(f->swap, 1);
        TIFF7Ifd* page = gray_page(f, 1, 2);
        write_strips(f, page, {40}, 3);
        ASSERT_EQ(TIFF7LinkNextIfd(f->firstIfd, page), 0);
        ASSERT_EQ(TIFF7WriteIfdAndChildren(f, page), 0);
        ASSERT_EQ(TIFF7UpdateNumOfPages(f, 2), 0);
    }
    std::string out, err;
    EXPECT_EQ(run("tiffinfo -D '" + path + "' 2>&1", &out), 0) << out;
    EXPECT_EQ(out.find("rror"), std::string::npos) << out;
    const auto dump = tiffdump(path);
    ASSERT_EQ(dump.size(), 2u);
    for (const auto& d : dump) {
        EXPECT_EQ(d.offset % 4, 0u);
        for (std::size_t i = 1; i < d.entries.size(); ++i) EXPECT_LT(d.entries[i - 1].tag, d.entries[i].tag);
    }
    auto page_values = [](const DumpIfd& d) {
        for (const auto& e : d.entries)
            if (e.tag == 297) return e.values;
        return std::string();
    };
    EXPECT_EQ(page_values(dump[0]), "0 2");
    EXPECT_EQ(page_values(dump[1]), "1 2");
    // tiffcp copies both pages; tiffcmp finds the pixels equal.
    const std::string copy = (dir / "copy.tif").string();
    ASSERT_EQ(run("tiffcp '" + path + "' '" + copy + "'"), 0);
    EXPECT_EQ(run("tiffcmp '" + path + "' '" + copy + "'", &out), 0) << out;
    // The pixels are the ones written.
    TIFF* t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    std::vector<unsigned char> row(37);
    ASSERT_EQ(TIFFReadScanline(t, row.data(), 17, 0), 1);
    EXPECT_EQ(row, rows_of(17, 1, 1));
    TIFFClose(t);

    // Our reader sees the children that libtiff does not follow.
    File f = open_read(path);
    ASSERT_TRUE(f);
    TIFF7Ifd* p = f->firstIfd;
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->subIfdCount, 1);
    TIFF7Ifd* child = p->subIfds[0];
    ASSERT_NE(child, nullptr);
    ASSERT_NE(child->hints, nullptr);
    char* dict = nullptr;
    ASSERT_EQ(TIFF7GetRenderingHints(f.get(), child->hints, &dict), 0);
    EXPECT_STREQ(dict, "0 text\n1 photo");
    std::free(dict);
    std::uint32_t n = 0, *rc = nullptr;
    ASSERT_EQ(TIFF7GetStripRowCounts(f.get(), child, &n, &rc), 0);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(rc[1], 8u);
    std::free(rc);
    EXPECT_EQ(TIFF7DoesTagExist(nullptr, child, 278), -1);
    TIFF7Ifd* empty = child->hints->next;
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->list.count, 0);
    EXPECT_EQ(empty->offset % 4, 0u);
    GPIfdInfo* gp = nullptr;
    ASSERT_EQ(__ParseGPIFD(&gp, f.get()), 1);
    EXPECT_EQ(gp->profileType, 1u);
    EXPECT_EQ(gp->faxProfile, 6);
    EXPECT_EQ(gp->codingMethods, 40u);
    EXPECT_EQ(std::string(gp->versionYear, 4), "1999");
    qeng_internal_free(gp);
    ASSERT_NE(p->next, nullptr);
    EXPECT_EQ(p->next->next, nullptr);
}

// The shared data table of a GP IFD is read where it lies; the reader's position after it
// is where the directory's entries left it, so a caller reading on is not thrown off.
TEST(Tiff7Reader, SharedTableReadAndThePositionGivenBack) {
    testsupport::TempDir dir;
    const std::string path = (dir / "shared.tif").string();
    {
        TIFF7File* f = nullptr;
        ASSERT_EQ(__Open2WriteTIFQL(path.c_str(), &f, 0x4949, 0), 1);
        std::unique_ptr<TIFF7File, WriterCloser> own(f);
        TIFF7Ifd* page = gray_page(f, 0, 1);
        TIFF7SetLongValueByTag(f, page, 400, 0);
        ASSERT_EQ(TIFF7SetFirstPrimaryIfd(f, page), 0);
        write_strips(f, page, {40}, 1);
        TIFF7GPIfd* gp = TIFF7CreateGPIfd();
        TIFF7SetLongValueByTag(f, gp, 401, 1);
        TIFF7SetLongValueByTag(f, gp, 34689, 0);
        TIFF7SharedRecord** tail = &gp->shared;
        for (std::uint16_t items : {std::uint16_t(2), std::uint16_t(1)}) {
            auto* r = static_cast<TIFF7SharedRecord*>(std::calloc(1, sizeof(TIFF7SharedRecord)));
            r->itemCount = items;
            r->items = static_cast<TIFF7SharedItem*>(std::calloc(items, sizeof(TIFF7SharedItem)));
            for (std::uint16_t i = 0; i < items; ++i) r->items[i] = {10u + i, 20u + i, 1, 4, 1000u * items + i};
            *tail = r;
            tail = &r->next;
        }
        page->gp = gp;
        ASSERT_EQ(TIFF7WriteAllIfd(f), 0);
        TIFF7DestroyGPIfd(gp);
        page->gp = nullptr;
    }
    File f = open_read(path);
    ASSERT_TRUE(f);
    TIFF7GPIfd* gp = nullptr;
    ASSERT_EQ(TIFF7ReadGPIFD(f.get(), &gp), 0);
    std::unique_ptr<TIFF7GPIfd, void (*)(TIFF7GPIfd*)> own(gp, TIFF7DestroyGPIfd);
    ASSERT_NE(gp->shared, nullptr);
    ASSERT_NE(gp->shared->next, nullptr);
    EXPECT_EQ(gp->shared->next->next, nullptr);
    EXPECT_EQ(gp->shared->itemCount, 2);
    EXPECT_EQ(gp->shared->items[1].value, 2001u);
    EXPECT_EQ(gp->shared->next->items[0].second, 20u);
    EXPECT_EQ(gp->shared->next->nextOffset, 0u);
    std::uint32_t pos = 0;
    ASSERT_EQ(f->io->tell(f->io, &pos), 0);
    EXPECT_EQ(pos, gp->offset + 2 + 12 * std::uint32_t(gp->list.count));
}

TEST(Tiff7Writer, StripRowCountsOnlyWhenIrregular) {
    struct Case {
        const char* what;
        std::vector<std::uint32_t> rows;
        bool row_counts;
    };
    const Case cases[] = {{"64 64 64 10", {64, 64, 64, 10}, false}, {"64 32 64", {64, 32, 64}, true}, {"one", {5}, false}};
    testsupport::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = (dir / "s.tif").string();
        TIFF7File* f = nullptr;
        ASSERT_EQ(__Open2WriteTIFQL(path.c_str(), &f, 0, 0), 1);
        std::unique_ptr<TIFF7File, WriterCloser> own(f);
        TIFF7Ifd* ifd = TIFF7CreateNewIfd();
        TIFF7SetFirstPrimaryIfd(f, ifd);
        TIFF7StripWriter* w = TIFF7StartWriteStripData(f, ifd);
        for (std::uint32_t r : c.rows) ASSERT_EQ(TIFF7WriteNextStripData(w, "abcd", 4, r), 0);
        ASSERT_EQ(TIFF7EndWriteStripData(w), 0);
        EXPECT_EQ(TIFF7DoesTagExist(nullptr, ifd, 559) == 0, c.row_counts);
        EXPECT_EQ(TIFF7DoesTagExist(nullptr, ifd, 278) == 0, !c.row_counts);
    }
}

TEST(Tiff7Tiles, TotalRules) {
    std::uint32_t a = 0, d = 0;
    EXPECT_EQ(TIFF7CalculateTileTotal(1000, 10, 100, 16, &a, &d), 0u);
    EXPECT_EQ(TIFF7CalculateTileTotal(900, 10, 1000, 16, &a, &d), 1u);
    EXPECT_EQ(TIFF7CalculateTileTotal(100, 100, 32, 48, &a, &d), 12u);
    EXPECT_EQ(a, 4u);
    EXPECT_EQ(d, 3u);
    EXPECT_EQ(TIFF7CalculateTileTotal(100, 100, 0, 16, &a, &d), 0u);
}

// ---- hostile trees ----

struct Bytes {
    std::vector<unsigned char> b;
    void u16(unsigned v) {
        b.push_back(static_cast<unsigned char>(v));
        b.push_back(static_cast<unsigned char>(v >> 8));
    }
    void u32(std::uint32_t v) {
        for (int k = 0; k < 4; ++k) b.push_back(static_cast<unsigned char>(v >> (8 * k)));
    }
    void entry(unsigned tag, unsigned type, std::uint32_t count, std::uint32_t value) {
        u16(tag);
        u16(type);
        u32(count);
        u32(value);
    }
};

Bytes header() {
    Bytes x;
    x.b = {'I', 'I', 42, 0};
    x.u32(8);
    return x;
}

TEST(Tiff7Hostile, LoopsCyclesAndSizesPastTheFile) {
    struct Case {
        const char* what;
        Bytes file;
        int ifds;
    };
    std::vector<Case> cases;
    {
        Bytes x = header();  // an IFD whose next offset is itself
        x.u16(1);
        x.entry(256, 3, 1, 5);
        x.u32(8);
        cases.push_back({"chain loop", x, 1});
    }
    {
        Bytes x = header();  // a SubIFD that points back to its parent
        x.u16(1);
        x.entry(330, 4, 1, 8);
        x.u32(0);
        cases.push_back({"SubIFD cycle", x, 1});
    }
    {
        Bytes x = header();  // an entry count past the file
        x.u16(60000);
        x.entry(256, 3, 1, 5);
        x.u32(0);
        cases.push_back({"entry count past the file", x, 0});
    }
    {
        Bytes x = header();  // value counts and offsets past the file and near 2^32
        x.u16(3);
        x.entry(273, 4, 0x40000000u, 0xfffffff0u);
        x.entry(279, 4, 2, 0xfffffffcu);
        x.entry(330, 4, 0x3fffffffu, 26);
        x.u32(0xfffffff8u);
        cases.push_back({"counts and offsets past the file", x, 1});
    }
    testsupport::TempDir dir;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir / "h.tif";
        testsupport::write_file(path, c.file.b);
        TIFF7File* f = nullptr;
        const int r = __Open2ReadTIFQL(path.c_str(), -1, &f);
        if (c.ifds == 0) {
            EXPECT_EQ(r, -1);
            continue;
        }
        ASSERT_EQ(r, 1);
        File own(f);
        int n = 0;
        for (TIFF7Ifd* i = f->firstIfd; i != nullptr; i = i->next) ++n;
        EXPECT_EQ(n, c.ifds);
        for (const TIFF7IfdEntry* e = f->firstIfd->list.first; e != nullptr; e = e->next)
            if (e->tag == 273 || e->tag == 279) {
                EXPECT_EQ(TIFF7ReadIfdEntryValue(f, e), nullptr);
            }
        EXPECT_EQ(TIFF7StartReadStripData(f, f->firstIfd, 0), nullptr);
    }
}

// A back end that counts the reads and seeks made through it.
struct CountingIO {
    TIFFFileIO io;
    int (*read)(TIFFFileIO*, void*, int32_t*);
    int (*seek)(TIFFFileIO*, int64_t, int, uint32_t*);
    int reads, seeks;
};
int counting_read(TIFFFileIO* io, void* b, int32_t* n) {
    auto* t = reinterpret_cast<CountingIO*>(io);
    ++t->reads;
    return t->read(io, b, n);
}
int counting_seek(TIFFFileIO* io, int64_t off, int origin, uint32_t* pos) {
    auto* t = reinterpret_cast<CountingIO*>(io);
    ++t->seeks;
    return t->seek(io, off, origin, pos);
}

// A value that would end past the file is refused from its entry alone: no seek, no read
// (and so no buffer for it). One that ends exactly at the end of the file is read.
TEST(Tiff7Hostile, ValueEndingPastTheFileIsRefusedBeforeAnyRead) {
    struct Case {
        const char* what;
        std::uint16_t type;
        std::int64_t past_end_bytes;  // where the value ends against the end of the file
        std::uint32_t count;          // 0: as many elements as that leaves
        bool readable;
    };
    const Case cases[] = {
        {"LONG values ending at the end", 4, 0, 0, true},
        {"LONG values one element past the end", 4, 4, 0, false},
        {"SHORT values one element past the end", 3, 2, 0, false},
        {"BYTE values one past the end", 1, 1, 0, false},
        {"RATIONAL value one element past the end", 5, 8, 0, false},
        {"a count of 2^30 LONGs", 4, 0, 0x40000000u, false},
    };
    testsupport::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint32_t unit = c.type == 5 ? 8 : c.type == 4 ? 4 : c.type == 3 ? 2 : 1;
        Bytes x = header();
        x.u16(1);
        // The value area follows the IFD: 8 + 2 + 12 + 4 = 26; 24 bytes of values lie there.
        const std::uint32_t value_at = 26, value_bytes = 24;
        const std::uint32_t count =
            c.count != 0 ? c.count : std::uint32_t((value_bytes + std::uint32_t(c.past_end_bytes)) / unit);
        x.entry(269, c.type, count, value_at);
        x.u32(0);
        for (std::uint32_t i = 0; i < value_bytes; ++i) x.b.push_back(static_cast<unsigned char>(i + 1));
        const auto path = dir / "v.tif";
        testsupport::write_file(path, x.b);

        CountingIO t{};
        InitDefaultIO(&t.io);
        t.io.handle = -1;
        t.read = t.io.read;
        t.seek = t.io.seek;
        t.io.read = counting_read;
        t.io.seek = counting_seek;
        // The table is ours (on the stack): TIFF7Close closes its file and leaves it.
        struct Close {
            void operator()(TIFF7File* h) const { TIFF7Close(h); }
        };
        std::unique_ptr<TIFF7File, Close> f(TIFF7Open(path.c_str(), "r", &t.io));
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(TIFF7Read(f.get()), 0);
        ASSERT_NE(f->firstIfd, nullptr);
        const TIFF7IfdEntry* e = TIFF7GetEntryByTag(f->firstIfd, 269);
        ASSERT_NE(e, nullptr);
        t.reads = t.seeks = 0;
        void* v = TIFF7ReadIfdEntryValue(f.get(), e);
        if (c.readable) {
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(static_cast<unsigned char*>(v)[0], 1);
            EXPECT_EQ(static_cast<unsigned char*>(v)[value_bytes - 1], value_bytes);
            EXPECT_GT(t.reads, 0);
        } else {
            EXPECT_EQ(v, nullptr);
            EXPECT_EQ(t.reads, 0);
            EXPECT_EQ(t.seeks, 0);
        }
        std::free(v);
    }
}

TEST(Tiff7Hostile, TwoUnsupportedEntriesDropTheIfd) {
    for (int bad : {1, 2}) {
        Bytes x = header();
        x.u16(3);
        x.entry(256, 3, 1, 5);
        x.entry(300, 11, 1, 0);
        x.entry(301, bad == 2 ? 11 : 3, 1, 0);
        x.u32(0);
        testsupport::TempDir dir;
        testsupport::write_file(dir / "u.tif", x.b);
        TIFF7File* f = nullptr;
        const int r = __Open2ReadTIFQL((dir / "u.tif").c_str(), -1, &f);
        File own(f);
        if (bad == 1) {
            ASSERT_EQ(r, 1);
            EXPECT_EQ(f->firstIfd->list.count, 2);
        } else {
            EXPECT_EQ(r, -1);
        }
    }
}

TEST(Tiff7Glue, BitReverseAndHeaderTexts) {
    unsigned char* table = nullptr;
    unsigned char b[2] = {0x01, 0xF0};
    ASSERT_EQ(__BitReverse(&table, b, 2), 1);
    EXPECT_EQ(b[0], 0x80);
    EXPECT_EQ(b[1], 0x0F);
    qeng_internal_free(table);

    ImageInfo* ii = __AllocImageInfo();
    ii->width = 10;
    ii->height = 2;
    ii->bitsPerSample = 1;
    ii->samplesPerPixel = 1;
    ii->photometric = QL_PHOTO_BLACK_IS_ZERO;
    ii->coding = QL_CODING_NONE;
    ii->xres = 200;
    ii->yres = 100;
    ii->dateTime = static_cast<char*>(qeng_internal_malloc(20));
    std::strcpy(ii->dateTime, "2004:05:06 07:08:09");
    ii->hints = static_cast<char*>(qeng_internal_malloc(16));
    std::strcpy(ii->hints, "say \"hi\"");
    QEngHeaderStruct* h = __CreateHdrStructFromII(ii);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(QEHdrGetHeaderParam(h->rest, "Origin", "datetime"), "2004 05 06 07 08 09");
    EXPECT_STREQ(QEHdrGetHeaderParam(h->rest, "Origin", "resolution"), "200.000000 100.000000");
    EXPECT_STREQ(QEHdrGetHeaderParam(h->rest, "QLBHints", "dictionary"), "say \"hi\"");
    EXPECT_EQ(h->extraParts, 1u);
    h->free(h);
    ii->photometric = QL_PHOTO_CIEL;
    EXPECT_EQ(__CreateHdrStructFromII(ii), nullptr);
    __FreeImageInfo(ii);
    EXPECT_EQ(__Open2ReadTIFQL(nullptr, -1, nullptr), -1);
}

}  // namespace

namespace {

// The engine's back end: "b" truncates an older, longer file; positions stay below 2^32:
// a seek past it fails, and so does a write that would cross it.
TEST(Tiff7BackEnds, TruncateAndFourGigabyteLimit) {
    testsupport::TempDir dir;
    const auto path = dir / "old.tif";
    testsupport::write_file(path, std::vector<unsigned char>(5000, 0xAB));
    for (int back : {0, 1}) {
        SCOPED_TRACE(back == 0 ? "handle streams" : "C run-time");
        TIFFFileIO io{};
        if (back == 0) InitDefaultWinIO(&io);
        else InitDefaultIO(&io);
        io.handle = -1;
        ASSERT_EQ(io.open(&io, path.c_str(), "b"), 0);
        std::uint32_t pos = 1;
        ASSERT_EQ(io.seek(&io, 0, 2, &pos), 0);
        EXPECT_EQ(pos, 0u);
        EXPECT_EQ(io.seek(&io, 0x100000000LL, 0, &pos), -1);
        ASSERT_EQ(io.seek(&io, 0xfffffff0LL, 0, &pos), 0);
        const std::vector<unsigned char> bytes(32, 1);
        EXPECT_EQ(io.write(&io, bytes.data(), 32), -1);
        EXPECT_EQ(io.write(&io, bytes.data(), 16), 0);
        // The file now ends at 2^32, a position a classic TIFF offset cannot name.
        EXPECT_EQ(io.tell(&io, &pos), -1);
        io.close(&io);
        EXPECT_EQ(io.handle, -1);
        // A closed table refuses every call.
        EXPECT_EQ(io.seek(&io, 0, 0, &pos), -1);
        std::filesystem::resize_file(path, 5000);
    }
}

}  // namespace

namespace {

// A back end whose writes fail once a byte budget is spent.
struct Budget {
    TIFFFileIO io;
    int (*write)(TIFFFileIO*, const void*, int32_t);
    std::int64_t left;
};
int budget_write(TIFFFileIO* io, const void* b, int32_t n) {
    auto* t = reinterpret_cast<Budget*>(io);
    if (n > t->left) return -1;
    t->left -= n;
    return t->write(io, b, n);
}

// Every write of a directory tree, its value data, padding and patched offsets included,
// reports a failure of the back end: whatever the byte at which the disk fills, writing
// the tree returns -1, and it returns 0 once the budget suffices.
TEST(Tiff7Writer, FailedWritesOfValuesPaddingAndPatchesReturnMinusOne) {
    testsupport::TempDir dir;
    const std::string path = (dir / "w.tif").string();
    std::int64_t needed = -1;
    for (std::int64_t budget = 8; budget < 400 && needed < 0; ++budget) {
        Budget t{};
        InitDefaultIO(&t.io);
        t.io.handle = -1;
        t.write = t.io.write;
        t.io.write = budget_write;
        t.left = budget;
        TIFF7File* f = TIFF7Open(path.c_str(), "b", &t.io);
        ASSERT_NE(f, nullptr);
        TIFF7Ifd* page = TIFF7CreateNewIfd();
        TIFF7SetFirstPrimaryIfd(f, page);
        TIFF7SetShortValueByTag(f, page, 256, 5);
        const std::uint16_t bits[3] = {8, 8, 8};  // 6 bytes of value data, padded to 8
        TIFF7SetTagValues(f, page, 258, 3, bits, TIFF7_SHORT);
        TIFF7Ifd* sub = nullptr;
        TIFF7AddNewSubIfd(page, &sub);
        TIFF7SetShortValueByTag(f, sub, 256, 7);
        const char text[] = "abcdefg";  // 8 bytes of ASCII with its end
        TIFF7SetTagValues(f, sub, 270, sizeof text, text, TIFF7_ASCII);
        TIFF7Ifd* hints = TIFF7CreateNewIfd();
        TIFF7SetShortValueByTag(f, hints, 256, 9);
        TIFF7LinkHintsIfd(page, hints);
        const int r = TIFF7WriteAllIfd(f);
        TIFF7Close(f);
        if (r == 0) needed = budget;
        else EXPECT_EQ(r, -1) << budget;
    }
    ASSERT_GT(needed, 0);
    // Patches rewrite bytes already written: the file is no longer than what was written,
    // and libtiff reads it.
    EXPECT_LE(std::int64_t(std::filesystem::file_size(path)), needed);
    IMGF_REQUIRE_JUDGE("tiffdump");
    EXPECT_EQ(run("tiffdump '" + path + "' > /dev/null"), 0);
}

}  // namespace
