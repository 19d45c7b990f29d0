// Shared by the segment writers' tests: symbols and placements, a page writer that keeps
// the model of what it wrote, readers of the written fields, and the judge that runs
// jbig2dec on a batch of streams and compares each page with its NumPy painting.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <deque>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "jbt_enc_support.h"
#include "lib/jbig2/jbt/libjbig2/jb2segenc.h"
#include "optest.h"
#include "testsupport.h"

namespace jbtseg {

using Bytes = std::vector<uint8_t>;

// Needs four readable bytes. The casts come before the shifts because a plain byte promotes to
// int, where a top byte of 0x80 or more would reach the sign bit.
inline uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

// Bits most significant first from a byte offset.
struct BitReader {
    // Held by reference, so the byte vector has to outlive the reader.
    const Bytes& b;
    std::size_t bit;
    BitReader(const Bytes& bytes, std::size_t byte) : b(bytes), bit(byte * 8) {}
    // Bits past the end read as 0 while the position still advances, so a short stream gives wrong
    // values but no stray access. From byte 0xA5, get(3) gives 5 (101) and get(5) then gives 5
    // (00101).
    uint32_t get(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i, ++bit)
            v = v << 1 | (bit / 8 < b.size() ? (b[bit / 8] >> (7 - bit % 8)) & 1u : 0u);
        return v;
    }
};

// Values of the standard tables read with the library's table decoder.
struct StdReader {
    // A private copy of the tail of the stream. src is built on its buffer, so it must stay
    // unchanged for as long as bits is open.
    Bytes data;
    Jb2DataSource src;
    Jb2BitFile* bits = nullptr;
    StdReader(const Bytes& b, std::size_t from, JbtState* st) : data(b.begin() + std::ptrdiff_t(from), b.end()) {
        src = jb2_memSource(data.data(), intptr_t(data.size()), st);
        // A failed EXPECT does not stop the test, so bits may still be null afterwards; the
        // destructor checks for that.
        EXPECT_EQ(jb2BitFileOpenReader(&src, &bits), 0);
    }
    ~StdReader() {
        if (bits) jb2BitFileCloseReader(bits);
    }
    int32_t value(int table) {
        // The odd start value makes a decode that stored nothing stand out in the caller's
        // comparison.
        int32_t v = -999;
        int oob = 0;
        EXPECT_EQ(jb2_huffDecodeValue(jb2_standardHuffTable(table), bits, &v, &oob), 0);
        EXPECT_EQ(oob, 0);
        return v;
    }
    // Consumes one code just as value() does, but expects the out-of-band marker and drops any
    // number decoded with it.
    bool oob(int table) {
        int32_t v = 0;
        int oob = 0;
        EXPECT_EQ(jb2_huffDecodeValue(jb2_standardHuffTable(table), bits, &v, &oob), 0);
        return oob == 1;
    }
    void skip_bytes(int n) {
        // Aligning first drops what is left of a partly read byte, so n counts whole bytes from
        // the next byte boundary.
        jb2BitFileAlign(bits);
        uint32_t v;
        for (int i = 0; i < n; ++i) EXPECT_EQ(jb2BitFileReadBits(bits, 8, &v), 0);
    }
};

// A bitmap of 32-bit word rows, first pixel in the most significant bit.
struct Sym {
    int w = 0, h = 0;
    std::vector<uint32_t> words;
    // Counted in words, not bytes: a width of 32 gives 1, a width of 33 gives 2.
    int stride() const { return (w + 31) / 32; }
    // Only turns pixels on and checks no bounds, so words must already be sized and zeroed, as
    // blank_symbol does. Pixel x = 35 lands in word 1 of its row under mask 0x10000000.
    void set(int x, int y) { words[std::size_t(y * stride() + x / 32)] |= 0x80000000u >> (x % 32); }
    bool get(int x, int y) const { return words[std::size_t(y * stride() + x / 32)] >> (31 - x % 32) & 1u; }
    // Rows are padded to whole bytes here, not to words: a width of 10 gives four digits a row,
    // the last six bits being zero.
    std::string hex() const {
        static const char* digits = "0123456789abcdef";
        std::string s;
        for (int y = 0; y < h; ++y)
            for (int b = 0; b < (w + 7) / 8; ++b) {
                int v = 0;
                // The width test comes first so that get() is not asked for a pixel beyond the
                // row, which could lie in the next row or past the end.
                for (int i = 0; i < 8; ++i) v = v << 1 | (b * 8 + i < w && get(b * 8 + i, y));
                s += digits[v >> 4];
                s += digits[v & 15];
            }
        return s;
    }
};

inline Sym blank_symbol(int w, int h) {
    Sym s;
    s.w = w;
    s.h = h;
    s.words.assign(std::size_t(s.stride() * h), 0);
    return s;
}

inline Sym noise_symbol(int w, int h, std::mt19937& rng) {
    Sym s = blank_symbol(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (rng() & 1) s.set(x, y);
    // One pixel is forced on so that the symbol is not blank. This needs w and h of at least 1,
    // since an empty symbol has no word to write.
    s.set(0, 0);
    return s;
}

// Filled rectangles and strokes, which code like glyphs.
inline Sym blob_symbol(int w, int h, std::mt19937& rng) {
    Sym s = blank_symbol(w, h);
    // The count grows with the area: a 20 x 30 symbol gets 1 + 600 / 60 = 11 rectangles, a tiny
    // one gets 1.
    for (int k = 0; k < 1 + w * h / 60; ++k) {
        const int x0 = int(rng() % unsigned(w)), y0 = int(rng() % unsigned(h));
        // Sides run from 1 to about a third of the symbol; for w = 20 the width is 1 to 6. The
        // max() keeps the modulus from being zero when a side is under 3.
        const int bw = 1 + int(rng() % unsigned(std::max(1, w / 3))), bh = 1 + int(rng() % unsigned(std::max(1, h / 3)));
        // Rectangles start inside the symbol and are clipped at its right and bottom edges, so
        // each sets at least one pixel.
        for (int y = y0; y < std::min(h, y0 + bh); ++y)
            for (int x = x0; x < std::min(w, x0 + bw); ++x) s.set(x, y);
    }
    return s;
}

// Symbol records over Syms (which must outlive them).
struct SymbolSet {
    // A deque leaves earlier elements in place when it grows, so the pixel pointers in records
    // stay valid.
    std::deque<Sym> syms;
    std::vector<jb2EncSymbol> records;
    void add(const Sym& s) {
        syms.push_back(s);
        Sym& k = syms.back();
        // The record points at the stored copy k, not at the argument, whose pixels may be gone
        // once add() returns.
        records.push_back({k.w, k.h, k.words.data(), k.stride(), 0, nullptr});
    }
    // The segment borrows the records array. Call this after the last add(), because a later one
    // may move the array and leave the segment with a stale pointer.
    Jb2SegmentInfo segment(uint32_t page) {
        Jb2SegmentInfo seg{};
        seg.type = 0;
        seg.pageAssociation = page;
        seg.part.symDictEnc.count = int32_t(records.size());
        seg.part.symDictEnc.symbols = records.data();
        return seg;
    }
};

struct Region {
    uint32_t width, height;
    std::vector<jb2EncInstance> instances;
    Region(uint32_t w, uint32_t h) : width(w), height(h) {}
    // Keeps the symbol pointer, not a copy, so the record must outlive the region's encoding.
    void place(jb2EncSymbol* s, int x, int y) { instances.push_back({x, y, s, 0, nullptr}); }
    // Borrows the instances array, so every place() has to come first. The region sits at the page
    // origin, which makes instance positions page positions too.
    Jb2SegmentInfo segment(uint32_t page) {
        Jb2SegmentInfo seg{};
        seg.type = 6;
        seg.pageAssociation = page;
        seg.region = {width, height, 0, 0, 0};
        seg.part.textEnc.count = int32_t(instances.size());
        seg.part.textEnc.instances = instances.data();
        return seg;
    }
};

// Clears the pointers and the count along with the memory, so the segment no longer names freed
// arrays.
inline void free_refs(Jb2SegmentInfo* seg, JbtState* st) {
    st->free(seg->referredNumbers);
    st->free(seg->referredRetain);
    seg->referredNumbers = nullptr;
    seg->referredRetain = nullptr;
    seg->referredCount = 0;
}

// Writes one page of segments and keeps the model lines of what it drew.
struct PageWriter {
    jb2EncState* enc;
    // Borrowed, and used by the destructor, so it must outlive the writer.
    JbtState* st;
    std::deque<SymbolSet> dicts;
    std::deque<Jb2SegmentInfo> segs;  // dictionaries and regions, freed at the end
    // The index is the symbol id used in the model's "sym" and "place" lines. The pointers lead
    // into the records held by dicts, so those must not grow once listed here.
    std::vector<jb2EncSymbol*> by_id;
    Region region{0, 0};
    std::ostringstream lines;
    int32_t last_referred = 0;
    uint32_t page = 1;

    PageWriter(jb2EncState* e, JbtState* s, uint32_t page_number = 1)
        : enc(e), st(s), page(page_number) {}
    ~PageWriter() {
        for (auto& s : segs) free_refs(&s, st);
    }

    // Adds nothing to the model; the same size has to be given again to model().
    JbtResult page_info(int w, int h) {
        Jb2SegmentInfo seg{};
        seg.pageAssociation = page;
        seg.part.pageInfo = {uint32_t(w), uint32_t(h), 11811, 11811, 0, 0, 0};
        return jb2_encodePageInfo(enc, &seg);
    }
    // Symbols [0, split) in one dictionary, the rest in a second that refers to the first.
    JbtResult dictionaries(const std::vector<Sym>& syms, std::size_t split) {
        for (int part = 0; part < 2; ++part) {
            const std::size_t from = part == 0 ? 0 : split, to = part == 0 ? split : syms.size();
            // An empty part writes no dictionary, so a split of 0 or of syms.size() gives just
            // one. With 5 symbols and a split of 3, the parts hold 0 to 2 and 3 to 4. The split
            // must not exceed the number of symbols.
            if (from >= to) continue;
            dicts.emplace_back();
            for (std::size_t i = from; i < to; ++i) dicts.back().add(syms[i]);
            segs.push_back(dicts.back().segment(page));
            Jb2SegmentInfo* seg = &segs.back();
            std::vector<Jb2SegmentInfo*> before;
            // Gathers every earlier segment and leaves out the last, which is the new one itself.
            for (std::size_t k = 0; k + 1 < segs.size(); ++k) before.push_back(&segs[k]);
            JbtResult r = jb2_addReferredSegments(enc, seg, before.data(), int32_t(before.size()));
            if (r == 0) r = jb2_encodeSymbolDict(enc, seg, before.data(), nullptr, nullptr, 1);
            // The segment stays in segs on failure too, so the destructor still releases its
            // references.
            if (r != 0) return r;
        }
        // Ids follow dictionary order, which matches the order of syms whatever the split. The
        // loop covers all of dicts, so call dictionaries() once per writer or symbols would be
        // listed twice.
        for (auto& d : dicts)
            for (auto& rec : d.records) {
                lines << "sym " << by_id.size() << " " << rec.width << " " << rec.height << " "
                      << hex_of(rec) << "\n";
                by_id.push_back(&rec);
            }
        return 0;
    }
    int32_t refs() const { return int32_t(dicts.size()); }
    // Needs dictionaries() first, to fill by_id, and must come before text_region(), which encodes
    // the placements gathered so far. Region and model line are updated together so that they
    // cannot drift apart.
    void place(int id, int x, int y) {
        region.place(by_id[std::size_t(id)], x, y);
        lines << "place " << id << " " << x << " " << y << "\n";
    }
    JbtResult text_region(uint32_t w, uint32_t h, bool caller) {
        region.width = w;
        region.height = h;
        segs.push_back(region.segment(page));
        Jb2SegmentInfo* seg = &segs.back();
        std::vector<Jb2SegmentInfo*> refs;
        for (std::size_t k = 0; k + 1 < segs.size(); ++k) refs.push_back(&segs[k]);
        JbtResult r = jb2_addReferredSegments(enc, seg, refs.data(), int32_t(refs.size()));
        if (r == 0) r = jb2_encodeTextRegion(enc, seg, refs.data(), nullptr, nullptr, caller);
        // Recorded even when encoding failed, so a test can look at the count either way.
        last_referred = seg->referredCount;
        return r;
    }
    // Touches only the model; the caller writes the matching segment to the stream.
    void bitmap(const Sym& s, int x, int y) {
        lines << "bitmap " << x << " " << y << " " << s.w << " " << s.h << " " << s.hex() << "\n";
    }
    // A pattern dictionary of n patterns (pattern i: i pixels of a pw x ph cell, a grey
    // ramp) and a halftone region over a gw x gh grid, at (3, 2).
    JbtResult halftone(int n, int pw, int ph, int hrx, int hry, int rw, int rh, std::mt19937& rng) {
        std::vector<Sym> pats;
        for (int i = 0; i < n; ++i) {
            Sym p = blank_symbol(pw, ph);
            // Pixels fill row by row in proportion to i, from none to the full cell: 5 patterns of
            // 4 x 4 get 0, 4, 8, 12 and 16. The max() avoids dividing by zero for a single
            // pattern, which stays blank.
            for (int k = 0; k < i * pw * ph / std::max(1, n - 1) && k < pw * ph; ++k)
                p.set(k % pw, k / pw);
            pats.push_back(p);
            lines << "pattern " << pw << " " << ph << " " << p.hex() << "\n";
        }
        std::vector<Jb2Pattern> entries;
        for (auto& p : pats) entries.push_back({p.words.data(), p.stride()});
        segs.emplace_back();
        Jb2SegmentInfo* dict = &segs.back();
        dict->pageAssociation = page;
        dict->part.patternDict = {uint32_t(n), uint16_t(pw), uint16_t(ph), entries.data()};
        JbtResult r = jb2_encodePatternDict(enc, dict);
        if (r != 0) return r;
        // hrx is in 256ths of a pixel, so the shift gives whole pixels: 1024 is a step of 4, and
        // rw = 100 then needs 26 columns. The max() keeps steps under one pixel from dividing by
        // zero.
        const int step = std::max(1, (hrx >> 8));
        const int gw = rw / step + 1, gh = rh / step + 1;
        JbtImage* grid = nullptr;
        r = JbtImage_new(st, JBT_IMAGE_INT16, gw, gh, &grid);
        if (r != 0) return r;
        std::ostringstream vals;
        for (int y = 0; y < gh; ++y)
            for (int x = 0; x < gw; ++x) {
                // A diagonal ramp with a random bit, wrapped so that each value is a valid pattern
                // index. With n = 5, cell (3, 2) gets 0 or 1.
                const int v = (x + y + int(rng() % 2)) % n;
                static_cast<uint16_t*>(grid->rows[y])[x] = uint16_t(v);
                vals << " " << v;
            }
        // Growing the deque at its end leaves dict valid, and it is used again below as the
        // reference.
        segs.emplace_back();
        Jb2SegmentInfo* ht = &segs.back();
        ht->type = 22;
        ht->pageAssociation = page;
        ht->region = {uint32_t(rw), uint32_t(rh), 3, 2, 0};
        ht->part.halftone.grey = grid;
        // Also in 256ths: the grid starts half a pixel left and a quarter down from the region's
        // corner.
        ht->part.halftone.hgx = -128;
        ht->part.halftone.hgy = 64;
        ht->part.halftone.hrx = uint16_t(hrx);
        ht->part.halftone.hry = uint16_t(hry);
        r = jb2_addReferredSegments(enc, ht, &dict, 1);
        if (r == 0) r = jb2_encodeHalftoneRegion(enc, ht, &dict);
        // Freed on success and failure alike, then cleared in the segment, which lives on in segs.
        JbtImage_free(grid);
        ht->part.halftone.grey = nullptr;
        // The offsets 3 2 and -128 64 repeat the values set in the segment above; change both
        // together or the painting will differ from the stream.
        lines << "halftone 3 2 " << rw << " " << rh << " " << gw << " " << gh << " -128 64 "
              << hrx << " " << hry << vals.str() << "\n";
        return r;
    }
    JbtResult end_page() {
        Jb2SegmentInfo seg{};
        seg.pageAssociation = page;
        return jb2_encodeEndOfPage(enc, &seg);
    }
    // Lines keep the order of the calls that made them, so draw in the same order as the stream
    // does.
    std::string model(int w, int h) const {
        return "page " + std::to_string(w) + " " + std::to_string(h) + "\n" + lines.str();
    }
    static std::string hex_of(const jb2EncSymbol& rec) {
        Sym s = blank_symbol(rec.width, rec.height);
        // Copies whole rows by the record's own stride, which must not exceed (width + 31) / 32
        // words; records made by SymbolSet meet this.
        for (int y = 0; y < rec.height; ++y)
            for (int k = 0; k < rec.stride; ++k) s.words[std::size_t(y * s.stride() + k)] = rec.bitmap[y * rec.stride + k];
        return s.hex();
    }
};

// A random page: symbols of sizes 1 to max_size and where they go.
struct RandomPage {
    int width = 0, height = 0;
    std::vector<Sym> symbols;
    std::size_t split = 0;
    int columns = 0;
    // The writer's dictionaries() must already have run on these symbols, since ids drawn here
    // index its by_id. As few as no placements may result.
    void place(std::mt19937& rng, PageWriter& w, bool caller) {
        (void)caller;  // the array order is random either way
        const int n = int(rng() % 40);
        std::vector<int> cols;
        for (int c = 0; c < columns; ++c) cols.push_back(int(rng() % unsigned(width)));
        for (int i = 0; i < n; ++i) {
            const int id = int(rng() % symbols.size());
            const jb2EncSymbol* s = w.by_id[std::size_t(id)];
            // Not negative, because random_page makes the page at least as large as its widest and
            // tallest symbol.
            const int xr = width - s->width, yr = height - s->height;
            int x = int(rng() % unsigned(xr + 1)), y = int(rng() % unsigned(yr + 1));
            // Symbols take turns over the columns and so share x positions, pulled left where one
            // would cross the right edge.
            if (!cols.empty()) x = std::min(xr, cols[std::size_t(i) % cols.size()]);
            // Four draws in six push one coordinate to a page edge, overriding a column if need
            // be, so the borders are hit often.
            switch (rng() % 6) {
                case 0: x = 0; break;
                case 1: x = xr; break;
                case 2: y = 0; break;
                case 3: y = yr; break;
                default: break;
            }
            w.place(id, x, y);
        }
    }
};

inline RandomPage random_page(std::mt19937& rng, int max_size) {
    RandomPage p;
    const int n = 1 + int(rng() % 10);
    int mw = 1, mh = 1;
    for (int i = 0; i < n; ++i) {
        const int w = 1 + int(rng() % unsigned(max_size)), h = 1 + int(rng() % unsigned(max_size));
        p.symbols.push_back(rng() % 2 ? noise_symbol(w, h, rng) : blob_symbol(w, h, rng));
        mw = std::max(mw, w);
        mh = std::max(mh, h);
    }
    // One page in three draws a split from 0 to n - 1; the others put all symbols in one
    // dictionary, as does a drawn 0.
    p.split = rng() % 3 == 0 ? std::size_t(rng() % unsigned(n)) : std::size_t(n);
    p.width = mw + int(rng() % 300);
    p.height = mh + int(rng() % 300);
    p.columns = rng() % 4 == 0 ? 1 + int(rng() % 3) : 0;
    return p;
}

// Gathers streams and models; verdict() runs jbig2dec and the painting over all of them
// and gives "ok CASES PAGES", or the first case's difference. A "pbm NAME" line of a model
// takes the page from the file NAME in dir.
struct Judge {
    testsupport::TempDir dir;
    std::vector<optest::Case> cases;
    // Only stores the case; nothing is decoded or compared until verdict(). Without globals the
    // case has no "glob" entry.
    void add(const std::string& name, const Bytes& stream, const std::string& model,
             const Bytes* globals = nullptr) {
        optest::Case c;
        c.set("name", name);
        c.set("kind", "judge");
        c.put("jb2", stream);
        if (globals) c.put("glob", *globals);
        c.put("model", Bytes(model.begin(), model.end()));
        cases.push_back(std::move(c));
        // JBTSEG_KEEP=folder keeps a copy of every case for a look by hand.
        if (const char* keep = std::getenv("JBTSEG_KEEP")) {
            const std::filesystem::path k(keep);
            testsupport::write_file(k / (name + ".jb2"), stream);
            if (globals) testsupport::write_file(k / (name + ".glob"), *globals);
            std::ofstream(k / (name + ".txt")) << model;
        }
    }
    std::string verdict() {
        for (optest::Case& c : cases) {
            std::istringstream lines(std::string(c.bytes("model").begin(), c.bytes("model").end()));
            // The file is stored in the case under its own name, so "pbm a.pbm" adds an entry
            // "a.pbm". Files are read here, not in add(), so they may be written to dir any time
            // before verdict().
            for (std::string line; std::getline(lines, line);)
                if (line.rfind("pbm ", 0) == 0) c.put(line.substr(4), testsupport::read_file(dir / line.substr(4)));
        }
        const std::vector<optest::Case> judged =
            optest::model_answers("tests/imgforge/lib/jbig2/jbt/jbt_segenc_model.py", cases);
        // Checked before the answers, as a missing one would otherwise pass unnoticed.
        if (judged.size() != cases.size()) return "the judge answered " + std::to_string(judged.size()) + " cases";
        long pages = 0;
        for (const optest::Case& c : judged) {
            // Stops at the first case that differs, so the page total is reported only when all
            // agree, as in "ok 3 7" for three cases with seven pages.
            if (c.at("verdict") != "agrees") return c.name() + ": " + c.at("verdict");
            pages += c.number("pages");
        }
        return "ok " + std::to_string(judged.size()) + " " + std::to_string(pages);
    }
};

}  // namespace jbtseg
