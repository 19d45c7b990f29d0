// The JBIG2 decoder: every page of mkfixtures.py rendered through JbtDec into a zeroed
// framed buffer equals jbig2dec's page; the stream drivers' placements; crafted streams
// refused with their texts; the handle's lists; the page-descriptor moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bilevel_pages.h"
#include "jbt_dec.h"
#include "jbt_test_support.h"
#include "lib/jbig2/jbt/libjbig2/jb2decode.h"
#include "lib/jbig2/jbt/libjbig2/jbtpagedesc.h"
#include "qeng_memory.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using namespace imgforge::jbt;

namespace {

fs::path fixtures() { return testsupport::source_dir() / "tests/imgforge/lib/jbig2/jbt/jb2fixtures"; }
fs::path cases() { return fixtures() / "symbols/cases"; }
Bytes load(const fs::path& p) { return testsupport::read_file(p); }

// A decoder over the counting allocator, closed at the end of the scope.
struct Decoder {
    JbtDecoder* dec = nullptr;
    JbtAdtList* list = nullptr;
    jbttest::Reports reports;
    Decoder() {
        jbttest::CountingAlloc::reset();
        JbtAllocOps ops = jbttest::CountingAlloc::ops();
        EXPECT_EQ(JbtDec_init(&dec, &ops, nullptr), 0);
        // Keep the reports instead of printing them.
        dec->state->reporter->data = &reports;
        dec->state->reporter->printer = jbttest::Reports::printer;
    }
    ~Decoder() {
        if (dec) JbtDec_close(&dec);
    }
    std::string last() const { return reports.lines.empty() ? "" : reports.lines.back(); }
};

// A rendered page in packed rows: getSimPixrBuff, JbtDec_renderBinaryImage as both users
// call it, stripAndFlip.
struct Packed {
    std::vector<uint8_t> rows;
    int32_t rowBytes = 0;
    bool black(int x, int y) const { return rows[size_t(y) * size_t(rowBytes) + size_t(x / 8)] >> (7 - x % 8) & 1; }
};

JbtResult render(Decoder& d, const std::vector<Bytes>& pages, int32_t w, int32_t h, Packed* out) {
    void* buf = nullptr;
    int32_t stride = 0;
    if (!getSimPixrBuff(&buf, w, h, &stride)) return -1;
    JbtResult r = 0;
    for (const Bytes& page : pages) {
        r = JbtDec_renderBinaryImage(d.dec, d.list, page.data(), page.size(),
                                     reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(buf) + 32 * stride + 4),
                                     w + 32, h + 32, stride / 4);
        if (r) break;
    }
    int32_t size = 0;
    EXPECT_EQ(stripAndFlip(&buf, w, h, 1, stride, &size, &out->rowBytes), 1);
    out->rows.assign(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + size);
    qeng_internal_free(buf);
    return r;
}

long differing(const Packed& ours, const bilevel::Page& want) {
    long wrong = 0;
    for (int y = 0; y < want.height; ++y)
        for (int x = 0; x < want.width; ++x) wrong += ours.black(x, y) != want.black(x, y);
    return wrong;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Every page: ours rendered through the decoder interface against jbig2dec's (bits past
// the width ignored). jbig2dec draws no intermediate region, starts halftone regions from
// 0 and keeps no coding contexts between dictionaries: those pages are judged by a twin
// that codes the same page without the feature.
TEST(Jb2Decode, EveryFixturePageEqualsJbig2decsPage) {
    IMGF_REQUIRE_JUDGE("jbig2dec");
    testsupport::TempDir tmp;
    std::vector<fs::path> files;
    for (const fs::path& dir : {fixtures(), fixtures() / "symbols"})
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".jb2") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 70u);
    for (const fs::path& file : files) {
        const std::string name = file.stem().string();
        std::string judged = name;
        if (ends_with(judged, "_inter")) judged.erase(judged.size() - 6);
        if (judged == "text_reused_contexts") judged = "text_fresh_contexts";
        const fs::path dir = file.parent_path();
        const fs::path globals = dir / (name + ".jb2g");
        fs::path pbm = dir / (name + ".pbm");
        if (!fs::exists(pbm)) {
            pbm = tmp / (name + ".pbm");
            const fs::path jg = dir / (judged + ".jb2g");
            std::string args = "'" + (dir / (judged + ".jb2")).string() + "'";
            if (fs::exists(jg)) args = "'" + jg.string() + "' " + args;
            ASSERT_EQ(testsupport::run("jbig2dec -e -t pbm -o '" + pbm.string() + "' " + args + " 2>/dev/null"), 0)
                << name;
        }
        bilevel::Page want;
        ASSERT_TRUE(bilevel::read_pbm(pbm.string(), want)) << name;
        const long live = jbttest::CountingAlloc::live;
        {
            Decoder d;
            void* dict = nullptr;
            if (fs::exists(globals)) {
                const Bytes g = load(globals);
                ASSERT_EQ(JbtDec_decodeDict(d.dec, g.data(), g.size(), &dict), 0) << name << d.last();
            }
            ASSERT_EQ(JbtDec_buildDictList(d.dec, &d.list, dict), 0);
            Packed out;
            ASSERT_EQ(render(d, {load(file)}, want.width, want.height, &out), 0) << name << ": " << d.last();
            EXPECT_EQ(differing(out, want), 0) << name;
        }
        EXPECT_EQ(jbttest::CountingAlloc::live, live) << name << " leaks";
    }
}

// The driver's records for the small streams of the fixture script.
struct Driven {
    jbttest::StateFixture f;
    Jb2SegmentInfo* dict = nullptr;
    JbtAdtList* list = nullptr;
    Jb2Placement* placements = nullptr;
    int32_t count = 0;
    JbtResult code = 0;
    Driven(const char* dictName, const char* pageName) {
        if (dictName) {
            const Bytes d = load(cases() / dictName);
            code = jb2_decodeTokDictSeg(&dict, d.data(), intptr_t(d.size()), f.st);
        }
        JbtAdt_liNew(&list, f.st);
        if (dict) JbtAdt_liAdd(list, dict, nullptr);
        if (pageName && code == 0) {
            const Bytes p = load(cases() / pageName);
            code = jb2_decodeTokPositions(&placements, 0, 0, 0, 0, p.data(), intptr_t(p.size()), list, &count, f.st);
        }
    }
    ~Driven() {
        bool owned = false;
        for (JbtAdtListNode* n = list->head; n; n = n->next) {
            auto* seg = static_cast<Jb2SegmentInfo*>(n->data);
            if ((seg->type == 6 || seg->type == 4) && seg->part.text.placements == placements) owned = true;
            jb2FreeSegmentInfo(seg, f.st);
            f.st->free(seg);
        }
        if (!owned) f.st->free(placements);
        JbtAdt_liFree(list);
    }
    std::string last() const { return f.reports.lines.empty() ? "" : f.reports.lines.back(); }
};

TEST(Jb2Drivers, DictionaryExportsAndCollectiveBitmaps) {
    {  // Export runs 0, 2 of three symbols: the first two leave, and no run is read after.
        Driven d("export_0_n.jb2", nullptr);
        ASSERT_EQ(d.code, 0) << d.last();
        ASSERT_EQ(d.dict->part.symbolDict.numExported, 2u);
        EXPECT_EQ(d.dict->part.symbolDict.exported[0].width, 4);
        EXPECT_EQ(d.dict->part.symbolDict.exported[1].width, 6);
    }
    {  // A one-symbol height class 40 wide keeps the two-word collective bitmap.
        Driven d("class_w40.jb2", nullptr);
        ASSERT_EQ(d.code, 0) << d.last();
        const Jb2Symbol& s = d.dict->part.symbolDict.exported[0];
        EXPECT_EQ(s.width, 40);
        EXPECT_EQ(s.stride, 2);
        for (int y = 0; y < s.height; ++y) EXPECT_EQ(s.data[y * 2 + 1] & 0x00FFFFFFu, 0u) << "bits past 40";
    }
    {  // A tables segment before the dictionary that uses it: decoded, and kept with it.
        Driven d("tables_dict.jb2", nullptr);
        ASSERT_EQ(d.code, 0) << d.last();
        EXPECT_EQ(d.dict->part.symbolDict.numExported, 3u);
        ASSERT_NE(d.dict->part.symbolDict.companions, nullptr);
        EXPECT_EQ(d.dict->part.symbolDict.companions->count, 2);
    }
}

TEST(Jb2Drivers, PlacementsOfTextRegionsStripesAndRegions) {
    {  // BOTTOMLEFT: the 10 x 8 symbol at S 5, T 20 lands at (5, 13); CURS becomes 14, so
       // IDS 3 with SBDSOFFSET 11111 (-1) puts the next at x 16.
        Driven d("dict_10x8.jb2", "bottomleft.jb2");
        ASSERT_EQ(d.code, 0) << d.last();
        ASSERT_EQ(d.count, 2);
        EXPECT_EQ(d.placements[0].x, 5);
        EXPECT_EQ(d.placements[0].y, 13);
        EXPECT_EQ(d.placements[1].x, 16);
        EXPECT_EQ(d.placements[1].y, 13);
    }
    {  // Twelve instances in two strips: one owner, twelve placements.
        Driven d("dict_10x8.jb2", "twelve.jb2");
        ASSERT_EQ(d.code, 0) << d.last();
        EXPECT_EQ(d.count, 12);
        Jb2SegmentInfo* owner = static_cast<Jb2SegmentInfo*>(d.list->head->next->data);
        EXPECT_EQ(owner->part.text.placements, d.placements);
    }
    {  // An end of stripe at row 99 shifts the second region by 99; without it, nothing.
        Driven with("dict_10x8.jb2", "stripe99.jb2"), without("dict_10x8.jb2", "stripe_none.jb2");
        ASSERT_EQ(with.code, 0) << with.last();
        ASSERT_EQ(without.code, 0);
        ASSERT_EQ(with.count, 2);
        ASSERT_EQ(without.count, 2);
        EXPECT_EQ(with.placements[1].y, with.placements[0].y + 99);
        EXPECT_EQ(without.placements[1].y, without.placements[0].y);
    }
    // A generic region at (100, 200), intermediate or immediate, whatever its operator,
    // is one placement there; a refinement region adds none.
    for (const char* name : {"generic_at_36.jb2", "generic_at_38.jb2", "refine_noplace.jb2"}) {
        Driven d(nullptr, name);
        ASSERT_EQ(d.code, 0) << name << d.last();
        ASSERT_EQ(d.count, 1) << name;
        EXPECT_EQ(d.placements[0].x, 100);
        EXPECT_EQ(d.placements[0].y, 200);
        EXPECT_EQ(d.placements[0].symbol->width, 16);
        EXPECT_EQ(d.placements[0].symbol->height, 8);
    }
    {  // Nothing after the end of page is read.
        Driven d("dict_10x8.jb2", "after_eop.jb2");
        EXPECT_EQ(d.code, 0) << d.last();
        EXPECT_EQ(d.count, 1);
    }
}

TEST(Jb2Drivers, CraftedStreamsAreRefusedWithTheirTexts) {
    struct Case {
        const char* dict;
        const char* page;
        JbtResult code;
        const char* text;
    } table[] = {
        {"err_dw2.jb2", nullptr, 107, "bad SDHUFFDW table choice"},
        {nullptr, "err_refpage.jb2", 107, "bad referenced segment type"},
        {"err_ctx_tables.jb2", nullptr, 107, "non-Huffman symbol dictionary referencing non-symbol dictionary segment"},
        {"err_numnew.jb2", nullptr, 107, "too many symbols"},
        {"err_numinst.jb2", nullptr, 107, "too many symbol instances"},
        {"err_iax_range.jb2", nullptr, 107, "integer outside 32 bits"},
        {nullptr, "err_refine_too_large.jb2", 107, "refinement bitmaps larger than their data can code"},
    };
    for (const Case& c : table) {
        const long live = jbttest::CountingAlloc::live;
        {
            Driven d(c.dict, c.page);
            EXPECT_EQ(d.code, c.code) << (c.dict ? c.dict : c.page);
            EXPECT_NE(d.last().find(c.text), std::string::npos) << d.last();
            EXPECT_EQ(d.count, 0);
        }
        EXPECT_EQ(jbttest::CountingAlloc::live, live);
    }
    // Every cut of a dictionary stream and of a page stream fails cleanly or decodes.
    const Bytes dict = load(fixtures() / "symbols/huff_dict_custom.jb2");
    for (size_t n = 0; n < dict.size(); n += 3) {
        Decoder d;
        ASSERT_EQ(JbtDec_buildDictList(d.dec, &d.list, nullptr), 0);
        Packed out;
        render(d, {Bytes(dict.begin(), dict.begin() + long(n))}, 64, 48, &out);
    }
}

TEST(JbtDec, HandleListsAndRendering) {
    const Bytes g = load(fixtures() / "symbols/globals_two_dicts.jb2g");
    const Bytes page = load(fixtures() / "symbols/globals_two_dicts.jb2");
    const Bytes plain = load(fixtures() / "generic_t0.jb2");
    const long live = jbttest::CountingAlloc::live;
    {
        Decoder d;
        // An empty list renders pages that need no dictionary; rendering twice ORs.
        ASSERT_EQ(JbtDec_buildDictList(d.dec, &d.list, nullptr), 0);
        ASSERT_NE(d.list, nullptr);
        EXPECT_EQ(d.list->count, 0);
        Packed once, twice, both;
        ASSERT_EQ(render(d, {plain}, 67, 41, &once), 0);
        void* dict = nullptr;
        ASSERT_EQ(JbtDec_decodeDict(d.dec, g.data(), g.size(), &dict), 0) << d.last();
        ASSERT_EQ(JbtDec_buildDictList(d.dec, &d.list, dict), 0);
        ASSERT_EQ(render(d, {page}, 67, 41, &twice), 0) << d.last();
        ASSERT_EQ(render(d, {plain, page}, 67, 41, &both), 0);
        for (size_t i = 0; i < both.rows.size(); ++i) EXPECT_EQ(both.rows[i], once.rows[i] | twice.rows[i]);
        // A dictionary destroyed leaves no list naming it; a page needing it then fails.
        EXPECT_EQ(JbtDec_destroyDict(d.dec, &dict), 0);
        EXPECT_EQ(dict, nullptr);
        EXPECT_EQ(d.list->count, 0);
        Packed after;
        EXPECT_EQ(render(d, {page}, 67, 41, &after), JBT_ERR_NULL_POINTER);
        void* stranger = d.list;
        EXPECT_EQ(JbtDec_destroyDict(d.dec, &stranger), JBT_ERR_BAD_PARAMETER);
        JbtAdtList* spare = nullptr;
        ASSERT_EQ(JbtDec_buildDictList(d.dec, &spare, nullptr), 0);
        EXPECT_EQ(JbtDec_destroyDictList(d.dec, &spare), 0);
        EXPECT_EQ(spare, nullptr);
        EXPECT_EQ(d.dec->dictLists->count, 1);
    }  // close frees the list it made and the dictionary nothing twice
    EXPECT_EQ(jbttest::CountingAlloc::live, live);
    JbtDecoder* none = nullptr;
    EXPECT_EQ(JbtDec_init(nullptr, nullptr, nullptr), JBT_ERR_BAD_PARAMETER);
    ASSERT_EQ(JbtDec_init(&none, nullptr, nullptr), 0);
    EXPECT_EQ(JbtDec_close(&none), 0);
    EXPECT_EQ(none, nullptr);
}

TEST(JbtPageDesc, PackedRowsAndFramedRasters) {
    for (int32_t w : {1, 9, 33, 100}) {
        const int32_t h = 5, row = (w + 7) / 8;
        Bytes src(size_t(row * h));
        for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 37 + 11);
        for (int y = 0; y < h; ++y)
            if (w % 8) src[size_t(y * row + row - 1)] &= uint8_t(0xFF << (8 - w % 8));
        JbtPageDesc desc{};
        ASSERT_EQ(convertBuffToJbtPageDesc(&desc, w, h, row, src.data()), 1);
        EXPECT_EQ(desc.xResolution, 300);
        EXPECT_EQ(desc.yResolution, 300);
        EXPECT_EQ(desc.width, w);
        // The first image pixel is bit 31 of the word at byte 4 of row 32.
        const auto* first = reinterpret_cast<const uint32_t*>(static_cast<uint8_t*>(desc.data) + 32 * desc.bytesPerRow + 4);
        EXPECT_EQ(*first >> 31, uint32_t(src[0] >> 7));
        void* buf = desc.data;
        int32_t size = 0, rowBytes = 0;
        ASSERT_EQ(stripAndFlip(&buf, w, h, 1, desc.bytesPerRow, &size, &rowBytes), 1);
        EXPECT_EQ(rowBytes, row) << w;  // widths 1 and 9: rows of 1 and 2 bytes
        EXPECT_EQ(size, row * h);
        EXPECT_EQ(Bytes(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + size), src) << w;
        qeng_internal_free(buf);
    }
    JbtPageDesc desc{};
    uint8_t byte = 0xFF;
    EXPECT_EQ(convertBuffToJbtPageDesc(&desc, 4, 1, 2, &byte), 0);  // more bytes than the width
}

}  // namespace
