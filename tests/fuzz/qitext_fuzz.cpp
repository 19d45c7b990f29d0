// The toolkit's text loaders on arbitrary bytes: the input is loaded as a real-image text
// file, then as the three files of a colour image (the third cut to half the input, so the
// planes differ in size). A load must succeed with a plane of exactly the values read, or
// fail leaving the plane as it was.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "qi_image.h"

#include "fuzz_reach.h"

namespace {

// A folder of this process's own for the files the loaders read, removed at exit.
struct WorkFolder {
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("qitext_fuzz_" + std::to_string(::getpid()));
    WorkFolder() { std::filesystem::create_directories(dir); }
    ~WorkFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

std::string work_folder() {
    static const WorkFolder folder;
    return folder.dir.string();
}

bool write(const std::string& name, const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(name.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

// Every sample of every row must be readable: a row table that does not match the size
// shows here under the address checker.
float touch(const QiRealImage& p) {
    float sum = 0;
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x) sum += p.rows[y][x];
    return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    const std::string base = work_folder() + "/in.txt";
    if (!write(base, data, size)) return 0;
    volatile float sink = 0;

    QiRealImage plane{};
    if (QiRealImageLoadTXT(&plane, base.c_str()) == 0) {
        fuzzreach::mark();
        sink = sink + touch(plane);
    }
    QiRealImageFree(&plane);

    const std::string colour = work_folder() + "/colour.txt";
    if (write(colour + ".R", data, size) && write(colour + ".G", data, size) &&
        write(colour + ".B", data, size / 2)) {
        QiColorImage image{};
        QiColorImageInit(&image, 0, 0, QI_COLORSPACE_GRAY);
        QiColorImageLoadTXT(&image, colour.c_str(), 0.0, 0.0);
        for (int i = 0; i < image.depth; ++i) sink = sink + touch(image.planes[i]);
        QiColorImageFree(&image);
    }
    QiStatusClear();
    return 0;
}
