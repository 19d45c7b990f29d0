// Writes a mixed raster content (TIFF-FX profile M) file through the layered TIFF library's
// writer, for tests that run outside the library's process: no outside tool makes these.
//
//   mrc_writer OUT --page LAYER:RES:X:Y:FILE ... [--page ...]
//
// Each --page starts a page; each image of it names its layer (the page's first image is
// layer 1 or 2), its resolution in dots per inch, its offset on the page in pixels of the
// first image's grid, and a binary PNM file: P4 a bilevel image (G4-coded), P5 grey, P6 RGB
// (both uncompressed).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "layered_tiff.h"

namespace {

bool number(std::FILE* f, std::uint32_t* v) {
    int c = std::fgetc(f);
    while (c == '#' || c == ' ' || c == '\n' || c == '\r' || c == '\t') {
        if (c == '#')
            while (c != '\n' && c != EOF) c = std::fgetc(f);
        c = std::fgetc(f);
    }
    if (c < '0' || c > '9') return false;
    std::uint64_t n = 0;
    for (; c >= '0' && c <= '9'; c = std::fgetc(f)) {
        n = n * 10 + std::uint64_t(c - '0');
        if (n > 1u << 20) return false;
    }
    *v = std::uint32_t(n);
    return true;  // the one white-space character after the number is taken
}

bool read_pnm(const std::string& path, testsupport::LayerImage* im) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    struct Close {
        std::FILE* f;
        ~Close() { std::fclose(f); }
    } close{f};
    if (std::fgetc(f) != 'P') return false;
    const int kind = std::fgetc(f);
    std::uint32_t max = 1;
    if ((kind != '4' && kind != '5' && kind != '6') || !number(f, &im->width) || !number(f, &im->height) ||
        (kind != '4' && !number(f, &max)) || max != (kind == '4' ? 1u : 255u) || im->width == 0 || im->height == 0)
        return false;
    im->type = kind == '4' ? TFX_TYPE_BILEVEL : kind == '5' ? TFX_TYPE_GREY8 : TFX_TYPE_RGB8;
    im->compression = kind == '4' ? TFX_COMP_G4 : TFX_COMP_NONE;
    const std::size_t row = kind == '4' ? (im->width + 7) / 8 : std::size_t(im->width) * (kind == '6' ? 3 : 1);
    im->rows.resize(row * im->height);
    return std::fread(im->rows.data(), 1, im->rows.size(), f) == im->rows.size();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || std::strcmp(argv[2], "--page") != 0) {
        std::fprintf(stderr, "usage: mrc_writer OUT --page LAYER:RES:X:Y:FILE ... [--page ...]\n");
        return 2;
    }
    std::vector<std::vector<testsupport::LayerImage>> pages;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--page") == 0) {
            pages.emplace_back();
            continue;
        }
        char path[4096] = {};
        unsigned layer = 0, res = 0;
        int x = 0, y = 0;
        testsupport::LayerImage im;
        if (std::sscanf(argv[i], "%u:%u:%d:%d:%4095s", &layer, &res, &x, &y, path) != 5 || layer == 0 || res == 0 ||
            !read_pnm(path, &im)) {
            std::fprintf(stderr, "mrc_writer: bad image %s\n", argv[i]);
            return 1;
        }
        im.layer = layer;
        im.res = res;
        im.x = x;
        im.y = y;
        pages.back().push_back(std::move(im));
    }
    const std::string error = testsupport::write_layered_tiff(argv[1], pages);
    if (!error.empty()) {
        std::fprintf(stderr, "mrc_writer: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
