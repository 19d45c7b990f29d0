// Bilevel pages for the fax codec's tests and fuzz seeds: packed rows (1 black, first pixel
// in the most significant bit), their framed-raster form, the codec driven in one call or
// in pieces, and libtiff's view of them through tiffcp and tifffile.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "faxcodec.h"
#include "testsupport.h"

namespace faxtest {

struct Page {
    int w = 0, h = 0;
    std::vector<std::uint8_t> bits;  // (w + 7) / 8 bytes a row
    int row_bytes() const { return (w + 7) / 8; }
    bool px(int x, int y) const { return bits[std::size_t(y) * row_bytes() + x / 8] >> (7 - x % 8) & 1; }
    void set(int x, int y) { bits[std::size_t(y) * row_bytes() + x / 8] |= std::uint8_t(0x80 >> (x % 8)); }
    bool operator==(const Page& o) const { return w == o.w && h == o.h && bits == o.bits; }
};

inline Page blank(int w, int h) {
    Page p;
    p.w = w;
    p.h = h;
    p.bits.assign(std::size_t(p.row_bytes()) * h, 0);
    return p;
}

// A deterministic page of random blocks and specks, with a long run or two when wide.
inline Page generated(int w, int h, std::uint32_t seed) {
    Page p = blank(w, h);
    std::uint32_t s = seed;
    auto next = [&] { return s = s * 1664525u + 1013904223u; };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w;) {
            const std::uint32_t r = next();
            const int len = 1 + int((r >> 8) % (r & 1 ? 9u : 40u));
            if ((r >> 3) % 3 == 0)
                for (int i = x; i < std::min(w, x + len); ++i) p.set(i, y);
            x += len;
        }
    if (w > 2700)
        for (int y = 0; y < h; y += 3)
            for (int x = 5; x < w - 7 - y % 5; ++x) p.set(x, y);  // black runs past 2560
    return p;
}

// The framed raster of a page: a 32-pixel frame all round, pixel 0 in bit 31 of a word.
struct Framed {
    int w = 0, h = 0, stride = 0;
    std::vector<std::uint32_t> words;
    explicit Framed(int width, int height) : w(width), h(height), stride((width + 64 + 31) / 32 * 4) {
        words.assign(std::size_t(stride / 4) * (height + 64), 0);
    }
    void* base() { return words.data(); }
    std::uint32_t& word(int x, int y) { return words[std::size_t(y + 32) * (stride / 4) + 1 + x / 32]; }
};

// Rows move a byte at a time: packed byte i of a row is bits 31 - 8 (i % 4) down of word i / 4.
inline Framed framed(const Page& p) {
    Framed f(p.w, p.h);
    for (int y = 0; y < p.h; ++y) {
        const std::uint8_t* src = p.bits.data() + std::size_t(y) * p.row_bytes();
        for (int i = 0; i < p.row_bytes(); ++i) f.word(i * 8, y) |= std::uint32_t(src[i]) << (24 - 8 * (i % 4));
    }
    return f;
}

inline Page unframed(Framed& f) {
    Page p = blank(f.w, f.h);
    for (int y = 0; y < p.h; ++y) {
        std::uint8_t* dst = p.bits.data() + std::size_t(y) * p.row_bytes();
        for (int i = 0; i < p.row_bytes(); ++i) dst[i] = std::uint8_t(f.word(i * 8, y) >> (24 - 8 * (i % 4)));
        if (p.w % 8) dst[p.row_bytes() - 1] &= std::uint8_t(0xFF00 >> (p.w % 8));
    }
    return p;
}

enum class Coding { mh, t4, t6 };

struct FaxSetup {
    Coding coding;
    int two_d = 0, k = 2, align = FAX_ALIGN_NONE;
};

// Encodes every row; room > 0 gives the output that many bytes a call. The held bits are
// flushed at the end; no end-of-block code is written.
inline std::vector<std::uint8_t> encode(const Page& p, FaxSetup s, std::size_t room = 0) {
    Framed f = framed(p);
    std::size_t size = 0;
    EXPECT_EQ(faxEncoderSize(nullptr, p.w + 64, &size), 0);
    std::vector<std::uint64_t> block(size / 8 + 1);
    auto* e = reinterpret_cast<FaxEncoder*>(block.data());
    EXPECT_EQ(faxEncoderInit(nullptr, e, p.w + 64, s.two_d, s.k, s.align, size), 0);
    std::vector<std::uint8_t> out;
    const std::size_t step = room ? room : std::size_t(p.w + 8) * 4 * std::size_t(p.h + 1) + 64;
    std::vector<std::uint8_t> buf(step);
    int complete = 0, full = 0, pct = 0, first = 1;
    while (!complete) {
        std::size_t n = 0;
        int r = 0;
        if (s.coding == Coding::mh)
            r = faxEncodeMH(nullptr, e, f.base(), p.w + 64, 32, p.h, f.stride, buf.data(), step, !first, !first, 0,
                            &complete, &full, &pct, &n);
        else if (s.coding == Coding::t4)
            r = faxEncodeT4(nullptr, e, f.base(), p.w + 64, 32, p.h, f.stride, buf.data(), step, !first, !first,
                            &complete, &full, &pct, &n);
        else
            r = faxEncodeT6(nullptr, e, f.base(), p.w + 64, 32, p.h, f.stride, buf.data(), step, !first, !first,
                            &complete, &full, &pct, &n);
        EXPECT_EQ(r, 0);
        if (r) return out;
        out.insert(out.end(), buf.begin(), buf.begin() + std::ptrdiff_t(n));
        first = 0;
        if (!complete && !full) {
            ADD_FAILURE() << "the encoder stopped without finishing or filling";
            return out;
        }
    }
    for (;;) {
        std::size_t n = 0;
        const int r = faxEncodeFlush(nullptr, e, buf.data(), step, &n);
        out.insert(out.end(), buf.begin(), buf.begin() + std::ptrdiff_t(n));
        if (r != IPS_BUFFER_OVERFLOW) {
            EXPECT_EQ(r, 0);
            break;
        }
    }
    return out;
}

struct Decoded {
    int result = -1;
    int complete = 0;
    std::size_t used = 0;
    Page page;
};

// Decodes h rows of width w; cuts lists the sizes of the pieces the input is handed in (the
// last repeats; empty: one call), final set on the last piece only.
inline Decoded decode(const std::vector<std::uint8_t>& bytes, int w, int h, FaxSetup s,
                      std::vector<std::size_t> cuts = {}) {
    Decoded d;
    Framed f(w, h);
    std::size_t size = 0;
    EXPECT_EQ(faxDecoderSize(nullptr, w + 64, &size), 0);
    std::vector<std::uint64_t> block(size / 8 + 1);
    auto* dec = reinterpret_cast<FaxDecoder*>(block.data());
    EXPECT_EQ(faxDecoderInit(nullptr, dec, w + 64, s.two_d, s.align, size), 0);
    IPWState* st = nullptr;  // the painter only passes the state on
    std::size_t pos = 0, piece = 0;
    int first = 1;
    static const std::uint8_t none = 0;
    for (;;) {
        std::size_t n = bytes.size() - pos;
        if (!cuts.empty()) n = std::min(n, cuts[std::min(piece, cuts.size() - 1)]);
        const int final = pos + n == bytes.size();
        int complete = 0, used_up = 0, pct = 0;
        std::size_t used = 0;
        const std::uint8_t* in = n ? bytes.data() + pos : &none;
        if (s.coding == Coding::mh)
            d.result = faxDecodeMH(st, dec, f.base(), 32, h, f.stride, 0, in, n, !first, !first, final, &complete,
                                   &used_up, &pct, &used);
        else if (s.coding == Coding::t4)
            d.result = faxDecodeT4(st, dec, f.base(), 32, h, f.stride, 0, in, n, !first, !first, final, &complete,
                                   &used_up, &pct, &used);
        else
            d.result = faxDecodeT6(st, dec, f.base(), 32, h, f.stride, 0, in, n, !first, !first, final, &complete,
                                   &used_up, &pct, &used);
        pos += used;
        first = 0;
        ++piece;
        if (d.result || complete || final) {
            d.complete = complete;
            break;
        }
    }
    d.used = pos;
    d.page = unframed(f);
    return d;
}

// ---- libtiff's view ----

inline std::string script(const char* name) {
    return (testsupport::source_dir() / "tests/convpipe/iolib/tifffx" / name).string();
}

// The strips of a TIFF as tifffile hands them out, joined.
inline std::vector<std::uint8_t> strip_bytes(const std::filesystem::path& tif, int* w = nullptr, int* h = nullptr) {
    std::string out;
    EXPECT_EQ(testsupport::run(testsupport::python() + " " + script("tfx_judge.py") + " " + tif.string(), &out), 0);
    std::istringstream in(out);
    std::string word, hex;
    std::vector<std::uint8_t> bytes;
    while (in >> word) {
        if (word == "page") {
            std::string index;
            int pw = 0, ph = 0;
            in >> index >> pw >> ph;
            for (int i = 0; i < 5; ++i) in >> hex;
            if (w) *w = pw;
            if (h) *h = ph;
            continue;
        }
        std::string i, j;
        in >> i >> j >> hex;
        if (hex == "-") continue;
        auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        for (std::size_t k = 0; k + 1 < hex.size(); k += 2)
            bytes.push_back(std::uint8_t(nibble(hex[k]) << 4 | nibble(hex[k + 1])));
    }
    return bytes;
}

// Wraps a strip into a one-strip TIFF (fax_wrap.py).
inline void wrap(const std::filesystem::path& tif, const std::vector<std::uint8_t>& strip, int w, int h,
                 int compression, int t4options) {
    const auto bin = tif.string() + ".bin";
    testsupport::write_file(bin, strip);
    const std::string cmd = testsupport::python() + " " + script("fax_wrap.py") + " " + tif.string() + " " +
                            std::to_string(w) + " " + std::to_string(h) + " " + std::to_string(compression) + " " +
                            std::to_string(t4options) + " " + bin;
    EXPECT_EQ(testsupport::run(cmd), 0) << cmd;
}

// The page libtiff decodes from a TIFF: tiffcp -c none into one strip.
inline Page libtiff_pixels(const std::filesystem::path& tif, int w, int h, const testsupport::TempDir& dir) {
    const auto plain = dir / "plain.tif";
    std::filesystem::remove(plain);
    const std::string cmd = "tiffcp -c none -r 1000000 " + tif.string() + " " + plain.string() + " 2>&1";
    std::string msg;
    EXPECT_EQ(testsupport::run(cmd, &msg), 0) << cmd << "\n" << msg;
    Page p = blank(w, h);
    const auto bytes = strip_bytes(plain);
    EXPECT_EQ(bytes.size(), p.bits.size());
    if (bytes.size() == p.bits.size()) p.bits = bytes;
    return p;
}

// A sample page of the corpus as libtiff decodes it; an empty page when the corpus is
// absent.
inline Page corpus_page(const std::string& name, const testsupport::TempDir& dir) {
    const auto file = testsupport::corpus_dir() / name;
    if (testsupport::corpus_dir().empty() || !std::filesystem::exists(file)) return Page{};
    const auto plain = dir / "corpus.tif";
    std::filesystem::remove(plain);
    EXPECT_EQ(testsupport::run("tiffcp -c none -r 1000000 " + file.string() + " " + plain.string()), 0);
    Page p;
    p.bits = strip_bytes(plain, &p.w, &p.h);
    EXPECT_EQ(p.bits.size(), std::size_t(p.row_bytes()) * p.h);
    return p;
}

// libtiff's coding of a page (tiffcp -c g4, g3:1d, g3:2d:fill, ...), as one strip.
inline std::vector<std::uint8_t> libtiff_strip(const Page& p, const std::string& coding,
                                               const testsupport::TempDir& dir) {
    const auto src = dir / "src.tif", out = dir / "coded.tif";
    std::filesystem::remove(out);
    wrap(src, p.bits, p.w, p.h, 1, 0);
    const std::string cmd = "tiffcp -c " + coding + " -r 1000000 " + src.string() + " " + out.string() + " 2>&1";
    std::string msg;
    EXPECT_EQ(testsupport::run(cmd, &msg), 0) << cmd << "\n" << msg;
    return strip_bytes(out);
}

}  // namespace faxtest
