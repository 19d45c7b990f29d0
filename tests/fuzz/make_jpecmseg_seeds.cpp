// Writes the seeds of the jpecmseg fuzz target: the JPEG toolkit's coding-cost maps of the
// grey corpus scans, and small maps made here, each behind the target's nine bytes (map
// size, mode, page size) and followed by a "JpEcm" section. Built on request and run by hand:
//   cmake --build build --target make_jpecmseg_seeds
//   build/bin/make_jpecmseg_seeds ../shared/corpus tests/fuzz/seeds/jpecmseg
#include <cstdio>
#include <string>
#include <vector>

#include "codecs/jpegtk.h"
#include "qeng_jpegtk.h"

namespace {

using Bytes = std::vector<unsigned char>;

void write_seed(const std::string& path, int w, int h, int mode, int pw, int ph, const Bytes& map,
                const std::string& tail) {
    Bytes b = {static_cast<unsigned char>(w & 255),        static_cast<unsigned char>(w >> 8),
               static_cast<unsigned char>(h & 255),        static_cast<unsigned char>(h >> 8),
               static_cast<unsigned char>(mode),           static_cast<unsigned char>((pw - 1) & 255),
               static_cast<unsigned char>((pw - 1) >> 8),  static_cast<unsigned char>((ph - 1) & 255),
               static_cast<unsigned char>((ph - 1) >> 8)};
    b.insert(b.end(), map.begin(), map.end());
    b.insert(b.end(), tail.begin(), tail.end());
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
}

// The map of a grey JPEG as the toolkit writes it: the bytes after its header's form feed.
bool corpus_map(const std::string& jpeg, int& w, int& h, Bytes& map) {
    const std::string tmp = jpeg + ".ecm.tmp";
    FILE* in = std::fopen(jpeg.c_str(), "rb");
    FILE* out = std::fopen(tmp.c_str(), "wb");
    if (in == nullptr || out == nullptr) return false;
    imgforge::jpegtk::StatePtr s = imgforge::jpegtk::new_state();
    const bool ok = imgforge::jpegtk::open_input(*s, in) == 0 && (s->outfile = out, JP_write_ecm(s.get(), 0) == 0);
    std::fclose(in);
    std::fclose(out);
    if (!ok) return false;
    w = s->mcu_cols, h = s->mcu_rows;
    FILE* f = std::fopen(tmp.c_str(), "rb");
    Bytes all;
    for (int c; (c = std::fgetc(f)) != EOF;) all.push_back(static_cast<unsigned char>(c));
    std::fclose(f);
    std::remove(tmp.c_str());
    const std::size_t n = std::size_t(w) * std::size_t(h);
    if (all.size() < n) return false;
    map.assign(all.end() - long(n), all.end());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string corpus = argv[1], dir = argv[2];
    for (const char* name : {"lucasta.047.jpg", "w91frag.jpg"}) {
        int w = 0, h = 0;
        Bytes map;
        if (!corpus_map(corpus + "/" + name, w, h, map)) return 1;
        // Half the scan's size, so that the scaled plane stays within the target's bound.
        const std::string section = "[JpEcm]\npixels: " + std::to_string(w * 4) + "\nscanlines: " + std::to_string(h * 4);
        write_seed(dir + "/" + name + ".noscale", w, h, 1 | 3 << 4, 1, 1, map, "");
        write_seed(dir + "/" + name + ".section", w, h, 5 << 4, 1, 1, map, section);
    }
    // A text block, a ring around a text block, and a region over half the map.
    Bytes m(40 * 30, 2);
    auto block = [&](int t, int l, int r, int c, unsigned char v) {
        for (int y = t; y < t + r; ++y)
            for (int x = l; x < l + c; ++x) m[std::size_t(y * 40 + x)] = v;
    };
    block(2, 2, 5, 8, 50);
    block(10, 2, 2, 9, 80);
    block(14, 20, 14, 14, 120);
    block(18, 24, 4, 6, 220);
    write_seed(dir + "/regions.dimensions", 40, 30, 2, 800, 1000, m, "");
    write_seed(dir + "/regions.section", 40, 30, 0, 1, 1, m, "[JpEcm]\npixels: 320\nscanlines: 240");
    return 0;
}
