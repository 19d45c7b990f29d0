/*
 * Makes the benchmark pages, each set built once, on the first call, in a function-local static
 * and handed out by const reference. The drawn pages form a chain: the grey page takes its ink
 * from the text page, and the colour page is computed from the grey one. The scans and the glyph
 * pages come from outside, from libtiff reading the corpus and from a Python generator writing a
 * PBM file. The word pages copy the text page and the scans and repack their rows into 32-bit
 * words.
 */
#include "pages.h"

#include <tiffio.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "testsupport.h"

namespace benchsupport {

const BilevelPage& a4_text_page_300dpi() {
    static const BilevelPage page = [] {
        BilevelPage p;
        p.name = "a4_text";
        p.width = 2480;
        p.height = 3508;
        // Rounded up to whole bytes: 2480 pixels take 310 bytes, so the page holds 310 * 3508 =
        // 1087480.
        p.bytes_per_row = (std::size_t(p.width) + 7) / 8;
        p.bits.assign(p.bytes_per_row * std::size_t(p.height), 0);
        // The standard fixes the output sequence of mt19937, and the draws are reduced with % and
        // & rather than a library distribution, so the page doesn't depend on the standard
        // library. One draw added or moved changes all the ink after it.
        std::mt19937 rng(2024);
        // Pixel x = 10 is mask 0x20 of byte 1. There is no bounds check: the loops below stay
        // inside the page, with x at most 2179 + 7.
        auto set = [&](int x, int y) {
            p.bits[std::size_t(y) * p.bytes_per_row + std::size_t(x / 8)] |=
                std::uint8_t(0x80u >> (x % 8));
        };
        // Text lines 50 px apart with 30 px tall words, 300 px margins.
        for (int base = 300; base + 40 < p.height - 300; base += 50) {
            int x = 300;
            while (x < p.width - 300) {
                // Words are 40 to 199 px wide, made of 8 px blobs every 12 px. The blobs are 18 to
                // 29 px tall and share a baseline, and about one pixel in four is left white to
                // roughen them.
                const int word = 40 + int(rng() % 160);
                for (int cx = x; cx < x + word && cx < p.width - 300; cx += 12) {
                    const int glyph_h = 18 + int(rng() % 12);
                    for (int y = base + 30 - glyph_h; y < base + 30; ++y)
                        for (int gx = cx; gx < cx + 8; ++gx)
                            if ((rng() & 3) != 0) set(gx, y);
                }
                x += word + 20;
            }
        }
        return p;
    }();
    return page;
}

const GreyPage& a4_grey_page_300dpi() {
    static const GreyPage page = [] {
        GreyPage g;
        g.width = 2480;
        g.height = 3508;
        g.pixels.resize(std::size_t(g.width) * std::size_t(g.height));
        const BilevelPage& text = a4_text_page_300dpi();
        for (int y = 0; y < g.height; ++y)
            for (int x = 0; x < g.width; ++x) {
                const bool ink = text.bits[std::size_t(y) * text.bytes_per_row + std::size_t(x / 8)] &
                                 (0x80u >> (x % 8));
                // Paper runs from 200 to 255 and ink from 30 to 69, so the ranges never meet,
                // neither overflows a byte, and a threshold between them gives the text page back.
                const int paper = 200 + (x + y) % 56;
                g.pixels[std::size_t(y) * std::size_t(g.width) + std::size_t(x)] =
                    std::uint8_t(ink ? 30 + (x * 7 + y) % 40 : paper);
            }
        return g;
    }();
    return page;
}

const ColourPage& a4_colour_page_300dpi() {
    static const ColourPage page = [] {
        const GreyPage& grey = a4_grey_page_300dpi();
        ColourPage p;
        p.width = grey.width;
        p.height = grey.height;
        const std::size_t w = std::size_t(p.width);
        p.pixel.resize(grey.pixels.size() * 3);
        p.planes.resize(grey.pixels.size() * 3);
        for (std::size_t i = 0; i < grey.pixels.size(); ++i)
            for (std::size_t c = 0; c < 3; ++c) {
                // Pixel 3 of the top row is paper of value 203; its part 2 becomes 203 + 2 * 61 *
                // 3 = 569, stored as 57. Every fifth pixel stays neutral.
                const auto v = std::uint8_t(grey.pixels[i] + c * 61u * (i % 5));
                p.pixel[i * 3 + c] = v;
                p.planes[(i / w) * w * 3 + c * w + i % w] = v;
            }
        return p;
    }();
    return page;
}

const std::vector<BilevelPage>& sample_scan_pages() {
    static const std::vector<BilevelPage> pages = [] {
        std::vector<BilevelPage> out;
        const auto corpus = testsupport::corpus_dir();
        if (corpus.empty()) return out;
        // These handlers are global to libtiff, so its messages stay off for the rest of the
        // program, not just for these files.
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
        for (const char* name : {"feyn.tif", "pageseg1.tif", "scots-frag.tif", "witten.tif"}) {
            TIFF* t = TIFFOpen((corpus / name).string().c_str(), "r");
            // A missing scan is skipped, not kept as an empty page, so the index of a later scan
            // depends on which files exist.
            if (t == nullptr) continue;
            BilevelPage p;
            p.name = name;
            // A plain TIFFGetField leaves its variable alone when the tag is absent, so these
            // starting values are the fallbacks; a size left at 0 makes the file fail the test
            // below.
            std::uint32_t w = 0, h = 0;
            std::uint16_t bits = 1, photometric = PHOTOMETRIC_MINISWHITE;
            TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
            TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
            TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
            TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
            p.width = int(w);
            p.height = int(h);
            p.bytes_per_row = (std::size_t(w) + 7) / 8;
            p.bits.resize(p.bytes_per_row * h);
            // The rows were sized for one bit a pixel, so deeper samples must be refused before
            // any scanline is read.
            bool ok = bits == 1 && w > 0 && h > 0;
            for (std::uint32_t y = 0; ok && y < h; ++y)
                ok = TIFFReadScanline(t, p.bits.data() + std::size_t(y) * p.bytes_per_row, y) == 1;
            TIFFClose(t);
            // witten.tif is min-is-black: its ink is the zero bits.
            if (photometric == PHOTOMETRIC_MINISBLACK)
                for (std::size_t y = 0; y < h; ++y)
                    for (std::size_t i = 0; i < p.bytes_per_row; ++i) {
                        std::uint8_t& b = p.bits[y * p.bytes_per_row + i];
                        b = std::uint8_t(~b);
                        // Inverting also turned the padding bits to ink. With w % 8 = 3 the mask's
                        // low byte is 0xE0, which keeps the three real pixels and clears the other
                        // five.
                        if (i + 1 == p.bytes_per_row && w % 8) b &= std::uint8_t(0xFF << (8 - w % 8));
                    }
            if (ok) out.push_back(std::move(p));
        }
        return out;
    }();
    return pages;
}

namespace {

// Raw PBM packs its rows as BilevelPage does, so the bytes are read straight in. A size that
// doesn't parse leaves 0 or less and is refused; a short file also returns false, but by then *out
// has been overwritten.
bool load_pbm(const std::string& path, const std::string& name, BilevelPage* out) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int w = 0, h = 0;
    in >> magic >> w >> h;
    // Exactly one whitespace byte parts the height from the pixels; left unread, it would shift
    // the whole image by a byte.
    in.get();
    if (magic != "P4" || w <= 0 || h <= 0) return false;
    out->name = name;
    out->width = w;
    out->height = h;
    out->bytes_per_row = (std::size_t(w) + 7) / 8;
    out->bits.resize(out->bytes_per_row * std::size_t(h));
    in.read(reinterpret_cast<char*>(out->bits.data()), std::streamsize(out->bits.size()));
    return bool(in);
}

}  // namespace

const std::vector<BilevelPage>& glyph_a4_pages() {
    static const std::vector<BilevelPage> pages = [] {
        std::vector<BilevelPage> v;
        testsupport::TempDir dir;
        const std::string gen = testsupport::python() + " " +
                                (testsupport::source_dir() / "tests/imgforge/lib/jbig2/jbt/jbt_glyph_pages.py").string();
        // Both seeds are read from the same page.pbm, so each page is loaded before the generator
        // runs again.
        for (int seed : {1, 2}) {
            BilevelPage b;
            if (testsupport::run(gen + " " + dir.path().string() + " " + std::to_string(seed) + " noisy 4") != 0 ||
                !load_pbm((dir / "page.pbm").string(), "glyphs" + std::to_string(seed), &b))
                std::abort();
            v.push_back(std::move(b));
        }
        return v;
    }();
    return pages;
}

// Byte i of a row goes to word i / 4, the first byte on top: byte 5 is shifted left by 16 into
// word 1. Shifting gives the same word values on any byte order. A row of 2480 pixels has 310
// bytes in 78 words, so the last word's low 16 bits stay zero.
WordPage word_page(const BilevelPage& b) {
    WordPage p;
    static_cast<BilevelPage&>(p) = b;
    const std::size_t wpr = std::size_t(p.wpr());
    const std::size_t row_bytes = (std::size_t(p.width) + 7) / 8;
    p.words.assign(wpr * std::size_t(p.height), 0);
    for (std::size_t y = 0; y < std::size_t(p.height); ++y)
        for (std::size_t i = 0; i < row_bytes; ++i)
            p.words[y * wpr + i / 4] |= std::uint32_t(p.bits[y * p.bytes_per_row + i]) << (24 - 8 * (i % 4));
    return p;
}

const std::vector<WordPage>& word_bench_pages() {
    static const std::vector<WordPage> pages = [] {
        std::vector<WordPage> out;
        out.push_back(word_page(a4_text_page_300dpi()));
        for (const auto& scan : sample_scan_pages()) out.push_back(word_page(scan));
        return out;
    }();
    return pages;
}

}  // namespace benchsupport
