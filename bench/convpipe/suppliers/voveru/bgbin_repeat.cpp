// Repeatability of the background-estimate binarization: runs it (contrast 50, as the grey
// morphology benchmark does) on every bilevel and grey scan of the corpus several times in
// one process and prints one hash of the output's image pixels (pad bits left out) per page
// and width. Run it again under other MALLOC_PERTURB_ values, kernel paths and processes and
// compare the lines: they must not change. Usage: bench_bgbin_repeat [runs [file name]]
#include "corpus_jpeg.h"
#include "ipw_lept.h"
#include "pages.h"
#include "testsupport.h"

#include "pixr_binarize_background.h"

#include <leptonica/allheaders.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using benchsupport::image_row;
using benchsupport::ipw_state;

struct GreyScan {
    std::string name;
    int width = 0, height = 0;
    std::vector<std::uint8_t> px;
};

// The grey morphology benchmark's page: ink 40 on paper 215 with a light ramp and a texture.
template <typename Ink>
GreyScan from_bilevel(const std::string& name, int w, int h, const Ink& ink) {
    GreyScan g{name, w, h, std::vector<std::uint8_t>(std::size_t(w) * std::size_t(h))};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            g.px[std::size_t(y) * std::size_t(w) + std::size_t(x)] =
                std::uint8_t((ink(x, y) ? 40u : 215u) - unsigned(y) * 30u / unsigned(h) + unsigned(x * 5 + y * 11) % 17u);
    return g;
}

std::vector<GreyScan> scans() {
    std::vector<GreyScan> v;
    for (const auto& p : benchsupport::sample_scan_pages())
        v.push_back(from_bilevel(p.name, p.width, p.height, [&p](int x, int y) {
            return p.bits[std::size_t(y) * p.bytes_per_row + std::size_t(x / 8)] >> (7 - x % 8) & 1;
        }));
    const auto corpus = testsupport::corpus_dir();
    if (PIX* pix = corpus.empty() ? nullptr : pixRead((corpus / "rabi.png").string().c_str())) {
        if (pixGetDepth(pix) == 1) {
            const l_uint32* data = pixGetData(pix);
            const int wpl = pixGetWpl(pix);
            v.push_back(from_bilevel("rabi.png", pixGetWidth(pix), pixGetHeight(pix), [&](int x, int y) {
                return GET_DATA_BIT(data + y * wpl, x) != 0;
            }));
        }
        pixDestroy(&pix);
    }
    for (const char* name : {"lucasta.047.jpg", "w91frag.jpg", "1555.007.jpg"}) {
        const auto j = testsupport::read_corpus_jpeg(name, true);
        if (j.width > 0 && j.channels == 1) v.push_back({name, j.width, j.height, j.pixels});
    }
    return v;
}

// The scan's left `w` columns as a framed 8-bit raster at 300 dpi.
Pixr* raster(const GreyScan& g, int w) {
    Pixr* r = nullptr;
    if (pixrCreate(ipw_state(), w, g.height, 8, 300 << 16, 300 << 16, 32, 1, 5, nullptr, &r)) std::abort();
    for (int y = 0; y < g.height; ++y) {
        uint32_t* row = image_row(r->u.body, y);
        for (int x = 0; x < w; ++x)
            row[x / 4] |= uint32_t(g.px[std::size_t(y) * std::size_t(g.width) + std::size_t(x)]) << (24 - 8 * (x % 4));
    }
    return r;
}

// FNV-1a over the 1-bit output's image words, pad bits of each row's last word cleared.
std::uint64_t pixel_hash(const Pixr* out) {
    const PixrBody& b = out->u.body;
    std::uint64_t h = 0xcbf29ce484222325u;
    const int words = (b.width + 31) / 32;
    const uint32_t last = b.width % 32 ? ~0u << (32 - b.width % 32) : ~0u;
    for (int y = 0; y < b.height; ++y) {
        const uint32_t* row = image_row(b, y);
        for (int k = 0; k < words; ++k) {
            h = (h ^ (k == words - 1 ? row[k] & last : row[k])) * 0x100000001b3u;
        }
    }
    return h ^ std::uint64_t(b.width) << 32 ^ std::uint64_t(b.height);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    const std::string only = argc > 2 ? argv[2] : "";
    int differing = 0;
    for (const GreyScan& g : scans()) {
        if (!only.empty() && g.name != only) continue;
        // Widths that end a row at every kind of word and byte boundary.
        for (int w : {g.width, g.width - 1, g.width - 5, g.width - 17, g.width - 30}) {
            Pixr* src = raster(g, w);
            std::uint64_t first = 0;
            bool same = true;
            for (int k = 0; k < runs; ++k) {
                Pixr* out = nullptr;
                if (pixrBinarizeBackground(ipw_state(), src, 50, &out)) {
                    std::fprintf(stderr, "%s %d: pixrBinarizeBackground failed\n", g.name.c_str(), w);
                    return 2;
                }
                const std::uint64_t h = pixel_hash(out);
                pixrDestroy(ipw_state(), &out);
                if (k == 0) first = h;
                same = same && h == first;
            }
            pixrDestroy(ipw_state(), &src);
            std::printf("%-16s %5d x %4d  %016" PRIx64 "%s\n", g.name.c_str(), w, g.height, first,
                        same ? "" : "  DIFFERS BETWEEN RUNS");
            differing += !same;
        }
    }
    return differing ? 1 : 0;
}
